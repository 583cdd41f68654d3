/*
 * Runs child programs with their streams captured and sets up the files, directories, users and
 * ports that tests need around them. RunProgram forks with three pipes, lets Pump feed and drain
 * them, and then waits for the child; RunShell and TempDir's destructor go through it. Some
 * helpers record a gtest failure and return, while others throw, so a caller can get an empty
 * result back.
 */
#include "common/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace {

// The pointers refer into words, which must stay alive and unchanged while the result is used; the
// closing null marks the end for exec.
std::vector<char*> CStrings(const std::vector<std::string>& words) {
    std::vector<char*> out;
    for (const std::string& w : words) out.push_back(const_cast<char*>(w.c_str()));
    out.push_back(nullptr);
    return out;
}

// Moves data between the parent's buffers and the child's three pipes until
// the child closes its output streams.
void Pump(int in, int out, int err, const std::string& input, RunResult* result) {
    size_t written = 0;
    if (input.empty()) {
        close(in);
        in = -1;
    }
    // A descendant that holds a copy of an output pipe keeps this loop going even after the child
    // itself has exited.
    while (out >= 0 || err >= 0) {
        pollfd fds[3];
        int n = 0;
        if (in >= 0) fds[n++] = {in, POLLOUT, 0};
        if (out >= 0) fds[n++] = {out, POLLIN, 0};
        if (err >= 0) fds[n++] = {err, POLLIN, 0};
        if (poll(fds, nfds_t(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == in) {
                ssize_t k = write(in, input.data() + written, input.size() - written);
                if (k > 0) written += size_t(k);
                // A failed write, such as EPIPE when the child has stopped reading, only ends the
                // feeding; its output is still collected.
                if (k < 0 || written == input.size()) {
                    close(in);
                    in = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0) {
                (fd == out ? result->out : result->err).append(buf, size_t(k));
            } else if (k == 0 || errno != EINTR) {
                close(fd);
                (fd == out ? out : err) = -1;
            }
        }
    }
    if (in >= 0) close(in);
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    int pin[2], pout[2], perr[2];
    // Close-on-exec drops these descriptors in the new program, while the copies that dup2 puts on
    // 0, 1 and 2 survive.
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    std::vector<char*> args = CStrings(argv);
    std::vector<char*> envp = CStrings(options.env);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        // An ignored signal stays ignored across exec, and the parent ignores SIGPIPE from its
        // first run on, so the child has to reset it.
        signal(SIGPIPE, SIG_DFL);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        // An empty env with keepEnv false leaves the child no variables at all. The switch comes
        // before execvp, which searches the PATH of the new environment.
        if (!options.env.empty() || !options.keepEnv) environ = envp.data();
        execvp(args[0], args.data());
        dprintf(2, "exec %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(pin[0]);
    // If the parent kept the write ends open, its reads would never reach end of file.
    close(pout[1]);
    close(perr[1]);
    // Without this, writing to a child that has closed its input would kill the test process. The
    // setting stays in force after the call.
    signal(SIGPIPE, SIG_IGN);
    Pump(pin[1], pout[0], perr[0], options.input, &result);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult RunShell(const std::string& command, const RunOptions& options) {
    return RunProgram({"/bin/sh", "-c", command}, options);
}

// Inside single quotes only the quote itself is special, so it's becomes 'it'\''s' and an empty
// word becomes ''.
std::string ShellQuote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out.good()) << "cannot write " << path;
        out << text;
    }
    // The stream is closed by now, so the text is written before the mode changes. chmod gives the
    // exact mode whatever the umask, on an existing file too.
    chmod(path.c_str(), mode_t(mode));
}

TempDir::TempDir(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path = buf.data();
    // mkdtemp makes the directory for its owner alone; this lets other users enter and list it.
    chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
    // Mount points left by a failed namespace test never reach here: the
    // namespaces die with their processes.
    RunProgram({"rm", "-rf", "--one-file-system", path});
}

int EnsureTestUser(const std::string& name, const std::string& extraGroup) {
    // Users are made once before the tests (scripts/testusers.sh from the
    // list in tests/common/testusers.txt): creating them here, from test
    // programs running in parallel, raced on the user database.
    const std::string hint = " (listed in tests/common/testusers.txt? run scripts/testusers.sh)";
    if (name.rfind("tqt", 0) != 0) throw std::runtime_error("test users start with tqt: " + name);
    struct passwd* pw = getpwnam(name.c_str());
    if (!pw) {
        ADD_FAILURE() << "test user " << name << " does not exist" << hint;
        throw std::runtime_error("test user " + name + " does not exist" + hint);
    }
    int uid = int(pw->pw_uid);
    if (!extraGroup.empty()) {
        struct group* gr = getgrnam(extraGroup.c_str());
        bool member = false;
        // gr_mem holds supplementary members, so a user who has the group only as primary group is
        // not found, and an unknown group has no members.
        for (char** m = gr ? gr->gr_mem : nullptr; m && *m && !member; ++m) member = name == *m;
        if (!member) {
            ADD_FAILURE() << "test user " << name << " is not in group " << extraGroup << hint;
            throw std::runtime_error("test user " + name + " is not in group " + extraGroup + hint);
        }
    }
    return uid;
}

std::vector<std::string> EnvironmentWithoutLeakCheck() {
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    for (char** v = environ; *v; ++v) {
        std::string var = *v;
        // The later option wins: ASAN_OPTIONS=verbosity=1 becomes
        // ASAN_OPTIONS=verbosity=1:detect_leaks=0.
        if (var.rfind("ASAN_OPTIONS=", 0) == 0) asan = var + ":detect_leaks=0";
        else env.push_back(var);
    }
    env.push_back(asan);
    return env;
}

// The colon keeps Seccomp from matching Seccomp_filters. The tab after it stays in the result, and
// a process that is gone gives an empty string.
std::string ProcStatusField(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return "";
}

std::string TqdctlBinary() { return TQ_TQDCTL_BINARY; }

HeldPort::HeldPort(int family)
{
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
    // back.
    sockaddr_storage a = {};
    socklen_t n = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    a.ss_family = sa_family_t(family);
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
        reinterpret_cast<sockaddr_in6&>(a).sin6_addr = in6addr_loopback;
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    if (port < 0)
        throw std::runtime_error("no free loopback port");
}

HeldPort::~HeldPort()
{
    if (fd >= 0)
        close(fd);
}
