// Harness of the end-to-end tests of tqdctl's service processes: a private tree
// per test (configuration, pid directory, stand-in program, set-user-id copy of
// the binary, the stand-ins' records), callers as root or as test users through
// the set-user-id copy, always inside a private mount namespace, and views of a
// started process from /proc. One test thread; TearDown kills what a test started.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"

extern char** environ;

namespace e2e {

inline const char* const kOwner1 = "tqtproc1";  // has a supplementary group
inline const char* const kOwner2 = "tqtproc2";
inline const char* const kGroup = "tqtprocgrp";
// A variable of the caller's environment that no service may inherit.
inline const char* const kCanary = "TQT_CANARY=from-the-caller";
// Every tqdctl run is cut off after this long (the gateway's stop takes ~32 s).
inline const int kRunLimitSeconds = 150;

struct Account {
    std::string name;
    int uid = -1;
    int gid = -1;
    std::string home;
    std::string shell;
};

inline Account LookUp(const std::string& name)
{
    Account a;
    if (struct passwd* pw = getpwnam(name.c_str())) {
        a.name = pw->pw_name;
        a.uid = int(pw->pw_uid);
        a.gid = int(pw->pw_gid);
        a.home = pw->pw_dir;
        a.shell = pw->pw_shell;
    }
    return a;
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

inline std::vector<std::string> NulFields(const std::string& text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c) {
            cur += c;
        } else {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

inline std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Reads a file without failing the test when it is missing.
inline std::string Slurp(const std::string& path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fd);
    return out;
}

inline void SleepMillis(int ms)
{
    struct timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    nanosleep(&t, nullptr);
}

// Polls `done` every 50 ms for at most `limitMs`.
inline bool WaitFor(const std::function<bool()>& done, int limitMs = 10000)
{
    for (int waited = 0; waited <= limitMs; waited += 50) {
        if (done())
            return true;
        SleepMillis(50);
    }
    return done();
}

// A field of /proc/PID/status without its name, e.g. "1005\t1005\t1005\t1005".
inline std::string StatusField(int pid, const std::string& field)
{
    for (const std::string& line : Lines(Slurp("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind(field + ":", 0) == 0)
            return Trim(line.substr(field.size() + 1));
    return "";
}

// A live process: present and not a zombie.
inline bool Alive(int pid)
{
    if (pid <= 1 || kill(pid, 0) < 0)
        return false;
    std::string state = StatusField(pid, "State");
    return !state.empty() && state[0] != 'Z' && state[0] != 'X';
}

// The fields of /proc/PID/stat after the command name: state, ppid, pgrp,
// session, tty_nr ...
inline std::vector<std::string> StatFields(int pid)
{
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    std::vector<std::string> out;
    if (close == std::string::npos)
        return out;
    std::istringstream in(stat.substr(close + 1));
    std::string f;
    while (in >> f)
        out.push_back(f);
    return out;
}

// Descriptor number -> what it points at.
inline std::map<int, std::string> Descriptors(int pid)
{
    std::map<int, std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[4096];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        out[std::atoi(e->d_name)] = target;
    }
    closedir(d);
    return out;
}

inline std::string ReadLink(const std::string& path)
{
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : "";
}

// Who calls tqdctl: root (user empty) running the built binary, or a test user
// running the set-user-id copy (or the plain copy); `setup` is shell text run
// first in the caller's shell (e.g. "umask 000;").
struct Caller {
    std::string user;
    std::string setup;
    bool plainCopy = false;
    // Words run just before tqdctl itself, e.g. { "prlimit", "--fsize=0", "--" }:
    // what they change reaches tqdctl alone, not the namespace set-up.
    std::vector<std::string> wrap = {};
};

inline Caller Root() { return Caller{}; }
inline Caller User(const std::string& name) { return Caller{ name, "", false, {} }; }

class ProcessE2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        EnsureTestUser(kOwner1, kGroup);
        EnsureTestUser(kOwner2);
    }

    void SetUp() override { MakeTree(); }

    void TearDown() override { KillLeftovers(); }

    // A fresh tree for the next row of a table (the old one's processes end).
    void Fresh()
    {
        KillLeftovers();
        dir.reset();
        MakeTree();
    }

    std::string D() const { return dir->Path(); }
    std::string Conf() const { return D() + "/conf"; }
    std::string Run() const { return D() + "/run"; }
    std::string Rec() const { return D() + "/rec"; }
    std::string Standin() const { return D() + "/bin/standin"; }
    std::string SuidCopy() const { return D() + "/bin/tqdctl-suid"; }
    std::string PlainCopy() const { return D() + "/bin/tqdctl-plain"; }
    std::string PidFile(const std::string& type, const std::string& name) const
    {
        return Run() + "/" + type + "." + name + ".pid";
    }
    std::string ProcessName(const std::string& service) const
    {
        return Standin() + " [" + service + "]";
    }

    void WriteConf(const std::string& text) { WriteFile(Conf() + "/tqdctl.conf", text); }

    // An `other` service running the stand-in with Args "-x y". `env` and
    // `settings` are further lines of its Environment block and settings.
    std::string OtherService(const std::string& name, const std::string& owner,
                             const std::string& env = "", const std::string& settings = "") const
    {
        return "other " + name + " {\n"
               "    Execute = \"" + Standin() + "\"\n"
               "    Owner = " + owner + "\n"
               "    Args = \"-x y\"\n" +
               settings +
               "    Environment {\n"
               "        STANDIN_DIR = \"" + Rec() + "\"\n" +
               env +
               "    }\n"
               "}\n";
    }

    // The command that runs tqdctl for `caller` inside the private namespace,
    // with the canary descriptors 7, 200 and 300 open and the canary variable set.
    std::vector<std::string> Command(const Caller& caller, const std::vector<std::string>& args,
                                     bool limited) const
    {
        std::vector<std::string> cmd = { "/bin/bash", "-c",
            caller.setup + " exec 7<" + ShellQuote(D() + "/canary") + " 200<" +
                ShellQuote(D() + "/canary") + " 300<" + ShellQuote(D() + "/canary") + "; exec \"$@\"",
            "tqdctl-caller" };
        if (limited)
            cmd.insert(cmd.end(), { "timeout", "-k", "5", std::to_string(kRunLimitSeconds) });
        cmd.insert(cmd.end(), { std::string(TQ_SOURCE_DIR "/scripts/nsrun.sh"), Conf(), Run() });
        if (caller.user.empty()) {
            cmd.insert(cmd.end(), caller.wrap.begin(), caller.wrap.end());
            cmd.push_back(TqdctlBinary());
        } else {
            Account a = LookUp(caller.user);
            cmd.insert(cmd.end(), { "setpriv", "--reuid=" + std::to_string(a.uid),
                                    "--regid=" + std::to_string(a.gid), "--init-groups" });
            // A set-user-id process may not be traced, not even by the leak
            // checker of a sanitizer build, which would then fail every run.
            if (!caller.plainCopy) {
                const char* asan = getenv("ASAN_OPTIONS");
                cmd.insert(cmd.end(), { "env", std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                                   (asan && *asan ? ":" : "") + "detect_leaks=0" });
            }
            cmd.insert(cmd.end(), caller.wrap.begin(), caller.wrap.end());
            cmd.push_back(caller.plainCopy ? PlainCopy() : SuidCopy());
        }
        cmd.insert(cmd.end(), args.begin(), args.end());
        return cmd;
    }

    RunOptions CallerOptions() const
    {
        RunOptions o;
        for (char** e = environ; *e; ++e)
            o.env.push_back(*e);
        o.env.push_back(kCanary);
        return o;
    }

    RunResult Tqdctl(const Caller& caller, const std::vector<std::string>& args) const
    {
        return RunProgram(Command(caller, args, true), CallerOptions());
    }

    // Starts tqdctl without waiting; its streams go to files out/err under D().
    int SpawnTqdctl(const Caller& caller, const std::vector<std::string>& args)
    {
        std::vector<std::string> cmd = Command(caller, args, false);
        RunOptions o = CallerOptions();
        std::vector<char*> argv, envp;
        for (std::string& s : cmd)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (std::string& s : o.env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string out = D() + "/spawn.out", err = D() + "/spawn.err";
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int o1 = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int o2 = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o1, 1);
            dup2(o2, 2);
            signal(SIGINT, SIG_DFL);
            signal(SIGPIPE, SIG_DFL);
            environ = envp.data();
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (pid > 0)
            children.push_back(pid);
        return int(pid);
    }

    // Waits at most `limitMs` for a child of this test; its exit status, or
    // 128 + signal, or -1 when it had to be killed.
    int WaitChild(int pid, int limitMs)
    {
        int status = 0;
        for (int waited = 0; waited <= limitMs; waited += 50) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                children.erase(std::remove(children.begin(), children.end(), pid), children.end());
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            SleepMillis(50);
        }
        return -1;
    }

    // A `sleep` of another user (or root), started by the test itself.
    int StartSleeper(const std::string& user, int seconds = 300)
    {
        Account a = LookUp(user.empty() ? "root" : user);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            if (setgroups(0, nullptr) < 0 || setgid(gid_t(a.gid)) < 0 || setuid(uid_t(a.uid)) < 0)
                _exit(126);
            execl("/bin/sleep", "sleep", std::to_string(seconds).c_str(), (char*)nullptr);
            _exit(127);
        }
        if (pid > 0)
            children.push_back(pid);
        WaitFor([&] { return StatusField(pid, "Uid").rfind(std::to_string(a.uid), 0) == 0; }, 5000);
        return int(pid);
    }

    // Stand-in process ids that left a record of this kind, in no order.
    std::vector<int> Recorded(const std::string& kind) const
    {
        std::vector<int> pids;
        DIR* d = opendir(Rec().c_str());
        if (!d)
            return pids;
        std::string prefix = kind + ".";
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(prefix, 0) == 0 && n.find(".tmp") == std::string::npos)
                pids.push_back(std::atoi(n.c_str() + prefix.size()));
        }
        closedir(d);
        return pids;
    }
    bool HasRecord(const std::string& kind, int pid) const
    {
        return Exists(Rec() + "/" + kind + "." + std::to_string(pid));
    }
    // The arguments that the stand-in `pid` received, argv[0] first.
    std::vector<std::string> RecordedArgv(int pid) const
    {
        return Lines(Slurp(Rec() + "/argv." + std::to_string(pid)));
    }

    // The pid written in a pid file; 0 when there is none.
    static int PidIn(const std::string& path)
    {
        std::string text = Slurp(path);
        return text.empty() ? 0 : std::atoi(text.c_str());
    }

    // Waits for the stand-in `pid` to be gone.
    bool Gone(int pid, int limitMs = 10000)
    {
        return WaitFor([&] { return !Alive(pid); }, limitMs);
    }

    bool setuidUsable = true;
    std::unique_ptr<TempDir> dir;
    std::vector<int> children;

private:
    void MakeTree()
    {
        dir = std::make_unique<TempDir>("tqtproc");
        for (const char* sub : { "conf", "run", "bin", "rec" })
            ASSERT_EQ(mkdir((D() + "/" + sub).c_str(), 0755), 0) << sub;
        chmod(Rec().c_str(), 01777);
        WriteFile(D() + "/canary", "canary\n");

        std::string standin = std::string(TQ_TEST_HELPER_DIR "/standin_prog");
        ASSERT_EQ(access(standin.c_str(), X_OK), 0) << "build the target standin_prog first";
        ASSERT_EQ(RunProgram({ "cp", standin, Standin() }).status, 0);
        ASSERT_EQ(RunProgram({ "cp", TqdctlBinary(), SuidCopy() }).status, 0);
        ASSERT_EQ(RunProgram({ "cp", TqdctlBinary(), PlainCopy() }).status, 0);
        ASSERT_EQ(chown(SuidCopy().c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(SuidCopy().c_str(), 04755), 0);
        ASSERT_EQ(chmod(PlainCopy().c_str(), 0755), 0);
        ASSERT_EQ(chmod(Standin().c_str(), 0755), 0);

        // The set-user-id copy only works where the file system honours it.
        struct statvfs vfs;
        setuidUsable = statvfs(D().c_str(), &vfs) == 0 && !(vfs.f_flag & ST_NOSUID);
    }

    // Ends every stand-in that this tree's records name (checked by its
    // program path, since pids of other namespaces may mean other processes
    // here) and every child the test started itself.
    void KillLeftovers()
    {
        if (dir) {
            for (int pid : Recorded("argv")) {
                std::string exe = ReadLink("/proc/" + std::to_string(pid) + "/exe");
                if (exe == Standin())
                    kill(pid, SIGKILL);
            }
        }
        for (int pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        children.clear();
    }
};

} // namespace e2e
