// A program that another process traces from the moment it runs, the way an owner may attach
// to a program that root runs as the owner: a child of its own seizes it (PTRACE_SEIZE, no
// options) and never waits for it, so that its parent can neither see it end nor collect it
// while the tracer lives. Named "touch" on a service's PATH it stands for the writability probe.
// Its behaviour comes from the environment:
//   TRACED_DIR=D    the tracer records itself as D/tracer.PID (PID: the tracer's own; the file
//                   holds the traced program's pid), or as D/refused.PID when it may not trace
//                   the program (the program then exits 9)
//   TRACED_MODE=exit   (default) exit 0 once traced
//               hold   keep running
//               stop   stop itself; the tracer lets the stop through once, so that the parent
//                      sees the program stopped
//   TRACED_HOLD=S   how long the tracer lives (default 300 s)
// The tracer keeps the program's standard streams open as long as it lives.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>

namespace {

// D/KIND.PID holding the traced program's pid, written whole before it appears.
void Record(const std::string& dir, const char* kind, pid_t traced)
{
    if (dir.empty())
        return;
    std::string name = dir + "/" + kind + "." + std::to_string(getpid());
    std::string temp = dir + "/tmp." + std::to_string(getpid());
    std::string text = std::to_string(traced) + "\n";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    bool whole = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (whole)
        rename(temp.c_str(), name.c_str());
}

[[noreturn]] void Trace(pid_t traced, int ready, const std::string& dir, const std::string& mode,
                        unsigned hold)
{
    if (ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) < 0) {
        Record(dir, "refused", traced);
        _exit(1);
    }
    Record(dir, "tracer", traced);
    char yes = 'y';
    if (write(ready, &yes, 1) != 1)
        _exit(1);
    close(ready);
    if (mode == "stop") {
        // Its SIGSTOP reaches us first; passed on, it becomes the stop its parent sees.
        int status = 0;
        if (waitpid(traced, &status, __WALL) == traced && WIFSTOPPED(status))
            ptrace(PTRACE_CONT, traced, nullptr, reinterpret_cast<void*>(long(WSTOPSIG(status))));
    }
    while (hold > 0)
        hold = sleep(hold);
    _exit(0);
}

} // namespace

int main()
{
    const char* d = std::getenv("TRACED_DIR");
    const char* m = std::getenv("TRACED_MODE");
    const char* h = std::getenv("TRACED_HOLD");
    std::string dir = d ? d : "";
    std::string mode = m && *m ? m : "exit";
    unsigned hold = h && *h ? unsigned(std::strtoul(h, nullptr, 10)) : 300;

    // Where Yama asks for it, the tracer (not an ancestor) is let in.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    int ready[2];
    if (pipe(ready) < 0)
        return 9;
    pid_t self = getpid();
    pid_t tracer = fork();
    if (tracer < 0)
        return 9;
    if (tracer == 0) {
        close(ready[0]);
        Trace(self, ready[1], dir, mode, hold);
    }
    close(ready[1]);
    char got = 0;
    while (read(ready[0], &got, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (got != 'y')
        return 9;

    if (mode == "stop")
        raise(SIGSTOP);
    if (mode == "hold" || mode == "stop") {
        for (;;)
            pause();
    }
    // Without the exit handlers: a sanitizer's leak check at exit would try to trace it again.
    _exit(0);
}
