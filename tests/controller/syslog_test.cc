// "-q" sends the controller's reports to syslog. The real binary runs in a
// private mount namespace whose /dev/log is a datagram socket of this test;
// the host's /dev is left alone.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/process.h"

namespace {

const char* const kUser = "tqtsys1";

struct SyslogRun {
    RunResult run;
    std::vector<std::string> records;  // time and process id masked
};

// A private /dev (keeping /dev/null) with a socket at /dev/log that every
// user may write to; returns the socket or -1.
int PrivateDevLog(const std::string& stage) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
    mkdir(stage.c_str(), 0700);
    if (mount("/dev", stage.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return -1;
    close(open("/dev/null", O_WRONLY | O_CREAT, 0666));
    if (mount((stage + "/null").c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) return -1;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/dev/log");
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    chmod("/dev/log", 0666);
    return s;
}

// "<28>Dec 16 23:27:53 tqdctl[123]: x" becomes "<28>TIME tqdctl[PID]: x".
std::string Mask(const std::string& record) {
    static const std::regex stamp("^(<[0-9]+>)[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} ([^\\[]+)\\[[0-9]+\\]");
    return std::regex_replace(record, stamp, "$1TIME $2[PID]", std::regex_constants::format_first_only);
}

// Runs tqdctl as the test user with `args`, collecting what reaches /dev/log.
SyslogRun RunWithSyslog(const std::vector<std::string>& args) {
    TempDir dir("tqsyslog");
    struct passwd* pw = getpwnam(kUser);
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=" + std::to_string(pw->pw_uid),
                                     "--regid=" + std::to_string(pw->pw_gid),
                                     "--clear-groups",
                                     TqdctlBinary()};
    argv.insert(argv.end(), args.begin(), args.end());

    pid_t child = fork();
    if (child == 0) {
        int s = PrivateDevLog(dir / "dev");
        if (s < 0) _exit(99);
        RunResult r = RunProgram(argv);
        WriteFile(dir / "out", r.out);
        WriteFile(dir / "err", r.err);
        WriteFile(dir / "status", std::to_string(r.status));
        std::string records;
        char buf[8192];
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) >= 0) records.append(buf, size_t(n)).push_back('\0');
        WriteFile(dir / "records", records);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    SyslogRun result;
    EXPECT_EQ(status, 0) << "no private /dev/log";
    if (status != 0) return result;
    result.run.out = ReadFile(dir / "out");
    result.run.err = ReadFile(dir / "err");
    result.run.status = std::stoi(ReadFile(dir / "status"));
    std::string all = ReadFile(dir / "records");
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        result.records.push_back(Mask(all.substr(start, end - start)));
        start = end + 1;
    }
    return result;
}

TEST(QuietFlag, ReportsGoToSyslogOnceACommandRuns) {
    EnsureTestUser(kUser);
    TempDir dir("tqsyslogcfg");
    std::string conf = dir / "tqdctl.conf";
    WriteFile(conf, "other spare {\n  Execute = /bin/true\n  Owner = tqtsys1\n  Enabled = false\n}\n");
    std::string empty = dir / "empty.conf";
    WriteFile(empty, "# nothing here\n");
    std::string missing = dir / "missing.conf";

    struct Row {
        std::vector<std::string> args;
        std::string err;
        int status;
        std::vector<std::string> records;
    } rows[] = {
        // Success lines are plain, at the warning priority of the daemon facility.
        {{"-q", "-c", empty, "-p", dir.Path(), "start", "-a"},
         "",
         0,
         {"<28>TIME tqdctl[PID]: Started 0 services.\nNo services configured.\n"}},
        // A failure carries its severity word and goes out at LOG_WARNING
        // unless fatal.
        {{"-q", "-c", conf, "-p", dir.Path(), "status", "nosuch"},
         "",
         1,
         {"<28>TIME tqdctl[PID]: warning: \tService 'nosuch' does not exist in config file. Ignored.\n"}},
        {{"-q", "-c", conf, "-p", dir.Path(), "start", "spare"},
         "",
         0,
         {"<28>TIME tqdctl[PID]: warning: \t'spare' other service disabled in config file. Ignored.\n",
          "<28>TIME tqdctl[PID]: Started 0 services.\n"}},
        // Start-up failures come before "-q" takes effect: standard error.
        {{"-q", "-c", missing, "list"},
         "tqdctl error:\n\tfopen: " + missing + ": No such file or directory\n",
         255,
         {}},
        // Without a command word "-q" never takes effect either.
        {{"-q", "-c", empty}, "", 0, {}},
    };
    for (const Row& r : rows) {
        std::string line;
        for (const std::string& a : r.args) line += a + " ";
        SyslogRun got = RunWithSyslog(r.args);
        EXPECT_EQ(got.run.out, "") << line;
        if (r.args.size() == 3) {
            EXPECT_NE(got.run.err.find("Usage: tqdctl"), std::string::npos) << line;
        } else {
            EXPECT_EQ(got.run.err, r.err) << line;
        }
        EXPECT_EQ(got.run.status, r.status) << line;
        EXPECT_EQ(got.records, r.records) << line;
    }
}

}  // namespace
