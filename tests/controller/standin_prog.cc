// A stand-in for a service program in end-to-end tests of tqdctl. It records
// what it was given and what happened to it as files in $STANDIN_DIR, named
// after its process id, so that a test can watch it from outside:
//   argv.PID   its arguments, one per line (written once it has started)
//   term.PID   a SIGTERM arrived            int.PID    a SIGINT arrived
//   marker.PID its stop marker appeared     exit.PID   it is about to exit
// Its behaviour comes from its environment (the service's Environment block):
//   STANDIN_EXIT=N          exit with status N at once
//   STANDIN_LOCK=PATH       hold an exclusive lock on PATH; exit 3 when it is
//                           taken (the way a server fails on a busy port)
//   STANDIN_TERM_DELAY_MS=N take N ms to exit after SIGTERM
//   STANDIN_IGNORE_TERM=1   record SIGTERM but keep running
//   STANDIN_STOP_MARKER=P   exit once P exists (the gateway's stop marker)
//   STANDIN_STOP_SELF=1     stop (SIGSTOP) once started, unless a SIGTERM has
//                           come already; a SIGTERM sent while it is stopped
//                           is acted on only once it continues
//   STANDIN_LIFE=S          exit after S seconds whatever happens (default
//                           120), so that a failed test leaves nothing behind
// Single-threaded; the signal handlers only set flags.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t gotTerm = 0;
volatile sig_atomic_t gotInt = 0;

std::string recordDir;

void OnTerm(int) { gotTerm = 1; }
void OnInt(int) { gotInt = 1; }

long EnvNumber(const char* name, long fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// Written beside its final name and renamed, so that a watcher never reads a
// half-written record.
void Record(const char* kind, const std::string& text)
{
    if (recordDir.empty())
        return;
    std::string name = recordDir + "/" + kind + "." + std::to_string(getpid());
    std::string temp = name + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
    rename(temp.c_str(), name.c_str());
}

void SleepMillis(long ms)
{
    struct timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    while (nanosleep(&t, &t) < 0 && !gotTerm && !gotInt) {
    }
}

[[noreturn]] void Exit(int status)
{
    Record("exit", std::to_string(status) + "\n");
    _exit(status);
}

// SIGTERM is held while the stop is decided, so that one sent meanwhile is
// seen pending instead of being slept through.
void StopSelf()
{
    sigset_t term, old, pending;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    sigpending(&pending);
    if (!gotTerm && !sigismember(&pending, SIGTERM))
        raise(SIGSTOP);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* d = std::getenv("STANDIN_DIR"))
        recordDir = d;

    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    sigemptyset(&act.sa_mask);
    act.sa_handler = OnTerm;
    sigaction(SIGTERM, &act, nullptr);
    act.sa_handler = OnInt;
    sigaction(SIGINT, &act, nullptr);

    int lockFd = -1;
    if (const char* lock = std::getenv("STANDIN_LOCK")) {
        lockFd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) < 0) {
            Record("busy", "lock taken\n");
            Exit(3);
        }
    }

    std::string args;
    for (int i = 0; i < argc; ++i)
        args += std::string(argv[i]) + "\n";
    Record("argv", args);

    if (const char* code = std::getenv("STANDIN_EXIT"))
        Exit(std::atoi(code));
    if (EnvNumber("STANDIN_STOP_SELF", 0))
        StopSelf();

    long life = EnvNumber("STANDIN_LIFE", 120) * 1000;
    long termDelay = EnvNumber("STANDIN_TERM_DELAY_MS", 0);
    bool ignoreTerm = EnvNumber("STANDIN_IGNORE_TERM", 0) != 0;
    const char* marker = std::getenv("STANDIN_STOP_MARKER");

    const long step = 50;
    for (long waited = 0; waited < life; waited += step) {
        if (gotInt) {
            Record("int", "SIGINT\n");
            Exit(130);
        }
        if (gotTerm) {
            gotTerm = 0;
            Record("term", "SIGTERM\n");
            if (!ignoreTerm) {
                SleepMillis(termDelay);
                Exit(143);
            }
        }
        struct stat st;
        if (marker && *marker && lstat(marker, &st) == 0) {
            Record("marker", "stop marker\n");
            Exit(0);
        }
        SleepMillis(step);
    }
    Exit(0);
}
