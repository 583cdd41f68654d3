// Service processes run for real as a test user: what a started program gets
// (ids, groups, umask, directory, session, descriptors, environment), pid files
// and their refusals, stop and status, exec, the gateway's marker files, the
// FTP gateway started as root, and the checkpoint and journal fallbacks.
// Runs as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/values.h"
#include "controller/server.h"
#include "controller/servers.h"
#include "controller/servicecontroller.h"
#include "controller/tracedchild.h"
#include "support/settingstable.h"

namespace {

std::vector<std::string> NulSplit(const std::string& text)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c) {
            cur += c;
        } else {
            parts.push_back(cur);
            cur.clear();
        }
    }
    return parts;
}

// While one lives, the controller's net.maxwait is 1 s: its deadline for a child that runs as the
// owner is 11 s (net.maxwait and ten seconds). Its grace for a child killed or seen to end is 3 s.
struct ShortDeadline {
    static constexpr int kDeadlineMs = 11000;
    static constexpr int kGraceMs = 3000;
    long long saved = SettingsTable::Value(TuneNetMaxwait);
    ShortDeadline() { SettingsTable::SetValue(TuneNetMaxwait, 1); }
    ~ShortDeadline() { SettingsTable::SetValue(TuneNetMaxwait, saved); }
};

// Ends a started service and everything in its session, and reaps it.
void Kill(int pid)
{
    if (pid <= 1)
        return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Runs fn in a child whose real and effective user is `uid` while root stays
// in its saved set, as in a set-user-id installation; returns fn's result.
template <typename Fn>
int AsSetuidCaller(int uid, Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setresuid(uid_t(uid), uid_t(uid), 0) < 0)
            _exit(99);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "these tests run as root";
        ownerUid = EnsureTestUser("tqtsrv1", "tqtsrvgrp");
        struct passwd* pw = getpwnam("tqtsrv1");
        ASSERT_NE(pw, nullptr);
        ownerGid = int(pw->pw_gid);
        home = pw->pw_dir;
        runDir = tmp / "run";
        mkdir(runDir.c_str(), 0755);
        controller.SetPidDirectory(runDir.c_str());
    }

    Server* Add(int type, const char* name, const Vars& settings, const Vars& env)
    {
        Server* s = Server::Create(&controller, StrPtr(name), type, MakeDict(settings), MakeDict(env));
        s->Configure(controller.GlobalSettings());
        return s;
    }

    std::string PidFile(const char* type, const char* name)
    {
        return runDir + "/" + type + "." + name + ".pid";
    }

    std::string OwnedDir(const std::string& path)
    {
        mkdir(path.c_str(), 0755);
        chown(path.c_str(), uid_t(ownerUid), gid_t(ownerGid));
        return path;
    }

    ServiceController controller;
    TempDir tmp{"tqtproc"};
    std::string runDir;
    std::string home;
    int ownerUid = -1;
    int ownerGid = -1;
};

TEST_F(ServerProcessTest, StartedProgramBecomesTheOwner)
{
    controller.GlobalEnvironment()->SetVar("GLOBALV", "g");
    controller.GlobalEnvironment()->SetVar("LANG", "en");
    Server* s = Add(ServiceOther, "main", { { "Execute", "/bin/sleep" }, { "Owner", "tqtsrv1" },
                                            { "Args", "1000" }, { "Umask", "027" } },
                    { { "PATH", "/usr/bin:/bin" }, { "LANG", "fr" }, { "SVC", "s v" } });
    setenv("TQT_CANARY", "leak", 1);
    int canary = open("/dev/null", O_RDONLY);
    ASSERT_GE(dup2(canary, 7), 0);
    mode_t oldMask = umask(0);

    Error e;
    int started = s->Start("", 0, &e);
    umask(oldMask);
    close(7);
    close(canary);
    unsetenv("TQT_CANARY");
    ASSERT_TRUE(started) << Messages(e);

    std::string pidText = ReadFile(PidFile("other", "main"));
    int pid = std::atoi(pidText.c_str());
    ASSERT_GT(pid, 1);
    EXPECT_EQ(pidText, std::to_string(pid) + "\n");
    struct stat st;
    ASSERT_EQ(stat(PidFile("other", "main").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "whatever the caller's umask";
    EXPECT_EQ(st.st_uid, 0u);

    std::string ids = std::to_string(ownerUid);
    EXPECT_EQ(ProcStatusField(pid, "Uid"), "\t" + ids + "\t" + ids + "\t" + ids + "\t" + ids);
    std::string gids = std::to_string(ownerGid);
    EXPECT_EQ(ProcStatusField(pid, "Gid"), "\t" + gids + "\t" + gids + "\t" + gids + "\t" + gids);
    RunResult groups = RunProgram({ "id", "-G", "tqtsrv1" });
    std::istringstream want(groups.out), got(ProcStatusField(pid, "Groups"));
    std::vector<std::string> wantGroups{ std::istream_iterator<std::string>(want), {} };
    std::vector<std::string> gotGroups{ std::istream_iterator<std::string>(got), {} };
    std::sort(wantGroups.begin(), wantGroups.end());
    std::sort(gotGroups.begin(), gotGroups.end());
    EXPECT_EQ(gotGroups, wantGroups);
    EXPECT_EQ(ProcStatusField(pid, "Umask"), "\t0027");
    EXPECT_EQ(RunProgram({ "readlink", "/proc/" + std::to_string(pid) + "/cwd" }).out, home + "\n");
    EXPECT_EQ(RunShell("ps -o sid= -p " + std::to_string(pid) + " | tr -d ' '").out, std::to_string(pid) + "\n");
    EXPECT_EQ(RunShell("ls /proc/" + std::to_string(pid) + "/fd | sort -n | tr '\\n' ' '").out, "0 1 2 ");
    EXPECT_EQ(RunProgram({ "readlink", "/proc/" + std::to_string(pid) + "/fd/1" }).out, "/dev/null\n");

    std::vector<std::string> env = NulSplit(ReadFile("/proc/" + std::to_string(pid) + "/environ"));
    std::sort(env.begin(), env.end());
    std::vector<std::string> expected = {
        "GLOBALV=g", "HOME=" + home, "LANG=fr", "LC_ALL=C", "LOGNAME=tqtsrv1", "PATH=/usr/bin:/bin",
        "SHELL=/bin/sh", "SVC=s v", "USER=tqtsrv1",
    };
    EXPECT_EQ(env, expected);
    EXPECT_EQ(NulSplit(ReadFile("/proc/" + std::to_string(pid) + "/cmdline")),
              (std::vector<std::string>{ "/bin/sleep [main]", "1000" }));

    EXPECT_EQ(s->IsRunning(&e), 1);
    EXPECT_EQ(s->Start("", 0, &e), 0);
    EXPECT_EQ(Messages(e), "'main' other service already running.");
    e.Clear();

    EXPECT_EQ(s->Stop(&e), 1) << Messages(e);
    EXPECT_NE(access(PidFile("other", "main").c_str(), F_OK), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(s->IsRunning(&e), 0);
}

TEST_F(ServerProcessTest, OptionsAreAppendedToArguments)
{
    Server* s = Add(ServiceOther, "opt", { { "Execute", "/bin/sh" }, { "Owner", "tqtsrv1" },
                                           { "Args", "-c \"sleep 1000; :\" x -r /srv" } },
                    { { "PATH", "/usr/bin:/bin" } });
    Error e;
    ASSERT_TRUE(s->Start("-v 3", 1, &e)) << Messages(e);
    int pid = std::atoi(ReadFile(PidFile("other", "opt")).c_str());
    EXPECT_EQ(NulSplit(ReadFile("/proc/" + std::to_string(pid) + "/cmdline")),
              (std::vector<std::string>{ "/bin/sh [opt]", "-c", "sleep 1000; :", "x", "-r", "/srv", "-v", "3" }));
    Kill(pid);
}

TEST_F(ServerProcessTest, FailedStartsLeaveNoPidFile)
{
    struct Row {
        const char* execute;
        const char* args;
        const char* message;
    } rows[] = {
        { "/bin/sh", "-c \"exit 3\"", "'bad' other: '/bin/sh -c exit 3' exited with status 3." },
        { "/nonexistent/tqt", "-r /srv", "Failed to exec() /nonexistent/tqt -r /srv." },
        { "/bin/sh", "-c \"kill -9 $$\"", "exited on signal 9." },
    };
    for (const Row& r : rows) {
        ServiceController c;
        c.SetPidDirectory(runDir.c_str());
        Server* s = Server::Create(&c, StrPtr("bad"), ServiceOther,
                                   MakeDict({ { "Execute", r.execute }, { "Owner", "tqtsrv1" }, { "Args", r.args } }),
                                   MakeDict({ { "PATH", "/usr/bin:/bin" } }));
        Error e;
        EXPECT_EQ(s->Start("", 0, &e), 0) << r.execute;
        std::string text = Messages(e);
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
        EXPECT_NE(access(PidFile("other", "bad").c_str(), F_OK), 0);
    }

    // A program that ends at once with status 0 counts as started.
    Server* quick = Add(ServiceOther, "quick", { { "Execute", "/bin/true" }, { "Owner", "tqtsrv1" } }, {});
    Error e;
    EXPECT_EQ(quick->Start("", 0, &e), 1) << Messages(e);
    EXPECT_EQ(access(PidFile("other", "quick").c_str(), F_OK), 0);
    // Its pid has ended: not running, and stop signals nothing.
    EXPECT_EQ(quick->IsRunning(&e), 0);
}

TEST_F(ServerProcessTest, UnwritablePidFileFailsTheStart)
{
    ServiceController c;
    c.SetPidDirectory((tmp / "missing").c_str());
    Server* s = Server::Create(&c, StrPtr("nopid"), ServiceOther,
                               MakeDict({ { "Execute", "/bin/sleep" }, { "Owner", "tqtsrv1" }, { "Args", "1000" } }),
                               nullptr);
    Error e;
    EXPECT_EQ(s->Start("", 0, &e), 0);
    EXPECT_NE(Messages(e).find("open for write"), std::string::npos) << Messages(e);
    // The started program was told to stop again.
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(ServerProcessTest, CallerWithoutRootCannotStart)
{
    // A copy that is not set-user-id root, run by the owner: the child cannot
    // take root back and says so on standard error.
    std::string errFile = tmp / "err";
    int result = AsSetuidCaller(0, [&] {
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(fd, 2);
        if (setresuid(uid_t(ownerUid), uid_t(ownerUid), uid_t(ownerUid)) < 0)
            return 98;
        Server* s = Server::Create(&controller, StrPtr("noroot"), ServiceOther,
                                   MakeDict({ { "Execute", "/bin/sleep" }, { "Owner", "tqtsrv1" }, { "Args", "1000" } }),
                                   nullptr);
        Error e;
        if (s->Start("", 0, &e))
            return 1;
        return Messages(e).find("exited with status 1.") != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
    EXPECT_NE(ReadFile(errFile).find("error:\n\tseteuid: root: Operation not permitted"), std::string::npos)
        << ReadFile(errFile);
    EXPECT_NE(access(PidFile("other", "noroot").c_str(), F_OK), 0);
}

TEST_F(ServerProcessTest, CallerWithoutRootStillSeesAndStopsItsOwnService)
{
    // The owner's own process, recorded in a pid file that everyone may read,
    // in a pid directory the owner may write.
    runDir = OwnedDir(tmp / "ownrun");
    controller.SetPidDirectory(runDir.c_str());
    pid_t service = fork();
    if (service == 0) {
        if (setresgid(gid_t(ownerGid), gid_t(ownerGid), gid_t(ownerGid)) < 0 ||
            setresuid(uid_t(ownerUid), uid_t(ownerUid), uid_t(ownerUid)) < 0)
            _exit(97);
        execl("/bin/sleep", "sleep", "1000", (char*)nullptr);
        _exit(1);
    }
    Server* s = Add(ServiceOther, "mine", { { "Execute", "/bin/sleep" }, { "Owner", "tqtsrv1" } }, {});
    std::string pidFile = PidFile("other", "mine");
    // Wait until the child runs as the owner.
    for (int i = 0; i < 200 && ProcStatusField(service, "Uid").find(std::to_string(ownerUid)) != 0; ++i)
        usleep(10000);
    // As the controller does, the file is written well after the start: file
    // times come from a coarse clock, and a file written within the same tick
    // could look older than its process, which then counts as a later one.
    usleep(50000);
    WriteFile(pidFile, std::to_string(service) + "\n", 0644);

    // A copy that is not set-user-id root, run by the owner: root cannot be
    // taken back, yet the file is read and removed with the owner's rights.
    int result = AsSetuidCaller(0, [&] {
        if (setresuid(uid_t(ownerUid), uid_t(ownerUid), uid_t(ownerUid)) < 0)
            return 98;
        Error e;
        if (s->ReadPid(&e) != service)
            return 1;
        if (s->IsRunning(&e) != 1)
            return 2;
        if (!s->Stop(&e))
            return 3;
        return 0;
    });
    EXPECT_EQ(result, 0) << "1: not read, 2: not seen running, 3: not stopped";
    if (result != 0)
        kill(service, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(service, &status, 0), service);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the service was not stopped";
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0) << "the pid file stayed";
}

// Process start times are counted in clock ticks, up to a tick before the real start: a process
// whose counted start lies within the tick before the pid file's time may have started after the
// file was written (taken the id over), and is not the service. The file's time is set here
// against the process's counted start; the controller's own files are a second late.
TEST_F(ServerProcessTest, PidFileWrittenWithinATickOfTheStartIsNoProof)
{
    pid_t p = fork();
    if (p == 0) {
        execl("/bin/sleep", "sleep", "1000", (char*)nullptr);
        _exit(1);
    }
    ASSERT_GT(p, 0);
    // One reading: the child may be in its exec, which renames it, and the fields of one reading
    // cut at the name's end in another are shifted.
    std::string text = ReadFile("/proc/" + std::to_string(p) + "/stat");
    std::istringstream stat(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields{ std::istream_iterator<std::string>(stat), {} };
    ASSERT_GT(fields.size(), 20u);
    long hz = sysconf(_SC_CLK_TCK);
    long long ticks = std::stoll(fields[19]);
    // The boot-time clock is read after the wall clock: a delay between the readings puts the
    // file's times earlier on the boot-time clock, the side the rows leave room for.
    timespec wall, boot;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    long long tickNs = 1000000000LL / hz;
    long long startWallNs = ticks * tickNs + (wall.tv_sec - boot.tv_sec) * 1000000000LL + (wall.tv_nsec - boot.tv_nsec);

    Server* s = Add(ServiceOther, "tick", { { "Execute", "/bin/sleep" }, { "Owner", "tqtsrv1" } }, {});
    struct Row {
        long long afterCountedStartNs;  // the file's time
        int reads;
        const char* why;
    } rows[] = {
        { -1000000000LL, 0, "written before the process started" },
        { tickNs / 2, 0, "written within the tick of the counted start" },
        { 1000000000LL, int(p), "written a second after, as the controller writes" },
    };
    for (const Row& r : rows) {
        WriteFile(PidFile("other", "tick"), std::to_string(p) + "\n", 0644);
        long long at = startWallNs + r.afterCountedStartNs;
        timespec times[2] = { { at / 1000000000LL, at % 1000000000LL }, { at / 1000000000LL, at % 1000000000LL } };
        ASSERT_EQ(utimensat(AT_FDCWD, PidFile("other", "tick").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        Error e;
        EXPECT_EQ(s->ReadPid(&e), r.reads) << r.why;
    }
    Kill(p);
}

TEST_F(ServerProcessTest, PidFileContentIsCheckedBeforeSignalling)
{
    // A root process that a bad pid file might name: it must survive.
    pid_t bystander = fork();
    if (bystander == 0) {
        execl("/bin/sleep", "sleep", "1000", (char*)nullptr);
        _exit(1);
    }
    // Pid files are written well after their process started (the controller's a second after);
    // one written within a clock tick of the start may name a process that took the id over.
    usleep(100000);
    // A process of the owner that really is the service.
    Server* s = Add(ServiceOther, "pf", { { "Execute", "/bin/sleep" }, { "Owner", "tqtsrv1" } }, {});

    struct Row {
        std::string content;
        int reads;  // what ReadPid gives
        const char* why;
    } rows[] = {
        { "-1\n", 0, "negative" },
        { "0\n", 0, "zero" },
        { "1\n", 0, "init" },
        { "", 0, "empty" },
        { "abc\n", 0, "text" },
        { "12x\n", 0, "trailing text" },
        { " 5\n", 0, "leading blank" },
        { "99999999999\n", 0, "too large" },
        { std::to_string(bystander) + "\n", bystander, "another user's process" },
    };
    for (const Row& r : rows) {
        WriteFile(PidFile("other", "pf"), r.content, 0644);
        Error e;
        EXPECT_EQ(s->ReadPid(&e), r.reads) << r.why;
        EXPECT_EQ(s->IsRunning(&e), 0) << r.why;
        EXPECT_EQ(s->Stop(&e), 0) << r.why;
        EXPECT_EQ(kill(bystander, 0), 0) << r.why << ": the bystander was signalled";
        EXPECT_EQ(ProcStatusField(bystander, "State").find("Z"), std::string::npos) << r.why;
    }
    Kill(bystander);

    // A link planted at the pid file's name is neither read nor written through.
    std::string victim = tmp / "victim";
    WriteFile(victim, "12345\n", 0644);
    unlink(PidFile("other", "pf").c_str());
    ASSERT_EQ(symlink(victim.c_str(), PidFile("other", "pf").c_str()), 0);
    Error e;
    EXPECT_EQ(s->ReadPid(&e), 0);
    EXPECT_TRUE(e.Test());
    e.Clear();
    s->WritePid(4242, &e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    EXPECT_EQ(ReadFile(victim), "12345\n");
    struct stat st;
    ASSERT_EQ(lstat(PidFile("other", "pf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(PidFile("other", "pf")), "4242\n");
    EXPECT_EQ(RunShell("ls -A " + ShellQuote(runDir)).out, "other.pf.pid\n") << "no temporary file left";
}

TEST_F(ServerProcessTest, FtpGatewayOnPrivilegedPort)
{
    struct Row {
        const char* port;
        bool asRoot;
    } rows[] = {
        { "21", true }, { "1023", true }, { "2121", false }, { "1024", false },
        // Only a plain number names a low port: no other text starts a root process.
        { "ftp", false }, { "", false }, { "-1", false }, { "localhost:21", false }, { " 21", false },
        { "0x15", false },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("TQFTPPORT '") + r.port + "'");
        ServiceController c;
        c.SetPidDirectory(runDir.c_str());
        Server* s = Server::Create(&c, StrPtr("ftp"), ServiceTQFtp,
                                   MakeDict({ { "Execute", "/bin/sh" }, { "Owner", "tqtsrv1" },
                                              { "Args", "-c \"sleep 1000; :\" x" } }),
                                   MakeDict({ { "TQPORT", "1666" }, { "TQFTPPORT", r.port }, { "PATH", "/usr/bin:/bin" } }));
        Error e;
        ASSERT_TRUE(s->Start("", 0, &e)) << Messages(e);
        int pid = std::atoi(ReadFile(PidFile("tqftpd", "ftp")).c_str());
        std::string uid = r.asRoot ? "0" : std::to_string(ownerUid);
        EXPECT_EQ(ProcStatusField(pid, "Uid").substr(0, uid.size() + 1), "\t" + uid) << r.port;
        std::vector<std::string> cmd = NulSplit(ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
        bool hasUser = std::find(cmd.begin(), cmd.end(), "-u") != cmd.end();
        EXPECT_EQ(hasUser, r.asRoot) << r.port;

        if (r.asRoot) {
            // The owner (a set-user-id caller) sees its root process as running:
            // kill(pid, 0) fails with EPERM, which means the process exists.
            ServiceController view;
            view.SetPidDirectory(runDir.c_str());
            Server::Create(&view, StrPtr("ftp"), ServiceTQFtp, MakeDict({ { "Owner", "tqtsrv1" } }),
                           MakeDict({ { "TQFTPPORT", r.port } }));
            int running = AsSetuidCaller(ownerUid, [&] {
                Server* seen = view.GetServer(0);
                Error ce;
                return seen->IsRunning(&ce);
            });
            EXPECT_EQ(running, 1);
        }
        Kill(pid);
        unlink(PidFile("tqftpd", "ftp").c_str());
    }

    // Options for a service that runs as root come only from root.
    int result = AsSetuidCaller(ownerUid, [&] {
        ServiceController c;
        c.SetPidDirectory(runDir.c_str());
        Server* s = Server::Create(&c, StrPtr("ftp2"), ServiceTQFtp,
                                   MakeDict({ { "Execute", "/bin/true" }, { "Owner", "tqtsrv1" } }),
                                   MakeDict({ { "TQPORT", "1666" }, { "TQFTPPORT", "21" } }));
        Error ce;
        if (s->Start("-x evil", 1, &ce))
            return 1;
        return Messages(ce) == "'ftp2' tqftpd service runs as root: options may only be added by root." ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
    EXPECT_NE(access(PidFile("tqftpd", "ftp2").c_str(), F_OK), 0);
}

TEST_F(ServerProcessTest, GatewayMarkers)
{
    std::string root = OwnedDir(tmp / "dtg");
    std::string repl = OwnedDir(root + "/repl");
    std::string script = tmp / "dtg.sh";
    // Runs until its stop marker appears; the controller appends mapping and root.
    WriteFile(script, "#!/bin/sh\nwhile [ ! -e \"$2/repl/stop-$1\" ]; do sleep 0.1; done\n", 0755);
    Server* s = Add(ServiceTQDtg, "gw", { { "Execute", script }, { "Owner", "tqtsrv1" } },
                    { { "TQDTGROOT", root }, { "TQDTGMAPPING", "m1" }, { "PATH", "/usr/bin:/bin" } });
    for (const char* kind : { "run", "stop" }) {
        std::string marker = repl + "/" + kind + "-m1";
        WriteFile(marker, "", 0644);
        chown(marker.c_str(), uid_t(ownerUid), gid_t(ownerGid));
    }

    Error e;
    ASSERT_TRUE(s->Start("", 0, &e)) << Messages(e);
    EXPECT_NE(access((repl + "/run-m1").c_str(), F_OK), 0);
    EXPECT_NE(access((repl + "/stop-m1").c_str(), F_OK), 0);
    int pid = std::atoi(ReadFile(PidFile("tqdtg", "gw")).c_str());
    EXPECT_EQ(s->IsRunning(&e), 1);

    // A link planted at the stop marker is not followed.
    std::string victim = tmp / "victim";
    WriteFile(victim, "keep", 0644);
    ASSERT_EQ(symlink(victim.c_str(), (repl + "/stop-m1").c_str()), 0);
    EXPECT_EQ(s->Stop(&e), 0);
    EXPECT_NE(Messages(e).find("open for write"), std::string::npos) << Messages(e);
    EXPECT_EQ(ReadFile(victim), "keep");
    e.Clear();
    unlink((repl + "/stop-m1").c_str());

    // Stopped through the marker, which the owner creates.
    EXPECT_EQ(s->Stop(&e), 1) << Messages(e);
    struct stat st;
    ASSERT_EQ(lstat((repl + "/stop-m1").c_str(), &st), 0);
    EXPECT_EQ(int(st.st_uid), ownerUid);
    EXPECT_NE(access(PidFile("tqdtg", "gw").c_str(), F_OK), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "left on its own, not by a signal";

    // A stop marker that is there already is emptied, as a new one is empty.
    WriteFile(repl + "/stop-m1", "left from before\n", 0644);
    chown((repl + "/stop-m1").c_str(), uid_t(ownerUid), gid_t(ownerGid));
    EXPECT_EQ(s->Stop(&e), 1) << Messages(e);
    EXPECT_EQ(ReadFile(repl + "/stop-m1"), "");
}

TEST_F(ServerProcessTest, ExecPrintsOrRuns)
{
    Server* s = Add(ServiceOther, "ex", { { "Execute", "/opt/x/tqd" }, { "Owner", "tqtsrv1" }, { "Args", "-r /srv" } }, {});
    Error e;
    testing::internal::CaptureStdout();
    EXPECT_EQ(s->Exec("", 0, 0, 0, 0, &e), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "/opt/x/tqd -r /srv\n");

    std::string out = tmp / "out";
    std::string script = tmp / "rec.sh";
    WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + ShellQuote(out) + "\nid -u >> " +
                          ShellQuote(out) + "\n", 0755);
    chown(tmp.Path().c_str(), uid_t(ownerUid), gid_t(ownerGid));
    Server* r = Add(ServiceOther, "run", { { "Execute", script }, { "Owner", "tqtsrv1" }, { "Args", "-r /srv" } },
                    { { "PATH", "/usr/bin:/bin" } });
    EXPECT_EQ(r->Exec("-jr \"/tmp/my ckp\"", 1, 1, 0, 0, &e), 1) << Messages(e);
    EXPECT_EQ(ReadFile(out), "-r\n/srv\n-jr\n/tmp/my ckp\n" + std::to_string(ownerUid) + "\n");
    EXPECT_EQ(r->Exec("-x", 1, 1, 1, 0, &e), 1) << Messages(e);
    EXPECT_EQ(ReadFile(out), "-x\n" + std::to_string(ownerUid) + "\n");
}

// exec's program is the caller's own foreground program: it runs as long as it likes, past the
// deadline of the owner's other children (the controller's net.maxwait and ten seconds).
TEST_F(ServerProcessTest, ExecRunsPastTheDeadline)
{
    // The controller's deadline becomes 11 s.
    struct Maxwait {
        int saved = SettingsTable::Value(TuneNetMaxwait);
        Maxwait() { SettingsTable::SetValue(TuneNetMaxwait, 1); }
        ~Maxwait() { SettingsTable::SetValue(TuneNetMaxwait, saved); }
    } maxwait;
    std::string dir = OwnedDir(tmp / "slow");
    std::string out = dir + "/out";
    std::string script = dir + "/slow.sh";
    WriteFile(script, "#!/bin/sh\nsleep 12\necho done > " + ShellQuote(out) + "\n", 0755);
    Server* s = Add(ServiceOther, "slow", { { "Execute", script }, { "Owner", "tqtsrv1" } },
                    { { "PATH", "/usr/bin:/bin" } });
    Error e;
    EXPECT_EQ(s->Exec("", 0, 1, 0, 0, &e), 1) << Messages(e);
    EXPECT_EQ(Messages(e), "");
    EXPECT_EQ(ReadFile(out), "done\n");
}

TEST_F(ServerProcessTest, CheckpointAndJournalFallbacks)
{
    std::string out = OwnedDir(tmp / "ckp") + "/args";
    std::string script = tmp / "tqd.sh";
    WriteFile(script, "#!/bin/sh\necho \"$*\" > " + ShellQuote(out) + "\n[ \"$TQT_FAIL\" != 1 ]\n", 0755);
    struct Row {
        Vars settings;
        bool journal;
        const char* args;
    } rows[] = {
        { {}, false, "-jc -Z" },
        { { { "CompressJnl", "true" } }, false, "-jc -z" },
        { { { "CompressCkp", "false" } }, false, "-jc" },
        { { { "CompressCkp", "false" }, { "CompressJnl", "true" } }, false, "-jc" },
        { { { "Prefix", "pfx" } }, false, "-jc -Z pfx" },
        { {}, true, "-jj" },
        { { { "CompressJnl", "true" }, { "Prefix", "p" } }, true, "-jj -z p" },
    };
    for (const Row& r : rows) {
        ServiceController c;
        Vars settings = r.settings;
        settings.push_back({ "Execute", script });
        settings.push_back({ "Owner", "tqtsrv1" });
        settings.push_back({ "Args", "-r ignored" });
        Server* s = Server::Create(&c, StrPtr("main"), ServiceTQD, MakeDict(settings), MakeDict({ { "PATH", "/bin" } }));
        Error e;
        bool ok = r.journal ? s->RotateJournal(&e) : s->Checkpoint(&e);
        EXPECT_TRUE(ok) << Messages(e);
        EXPECT_EQ(ReadFile(out), std::string(r.args) + "\n");
    }

    ServiceController c;
    Server* s = Server::Create(&c, StrPtr("main"), ServiceTQD,
                               MakeDict({ { "Execute", script }, { "Owner", "tqtsrv1" } }),
                               MakeDict({ { "TQT_FAIL", "1" } }));
    Error e;
    EXPECT_FALSE(s->RotateJournal(&e));
    EXPECT_EQ(Messages(e).substr(0, Messages(e).find('\n')),
              "Journal rotation for 'main' service failed. This needs investigation!");
    e.Clear();
    EXPECT_FALSE(s->Checkpoint(&e));
    EXPECT_EQ(Messages(e).substr(0, Messages(e).find('\n')),
              "Checkpointing 'main' service failed. This needs investigation!");
}

// A versioning service whose operations as the owner a test may name.
class OwnerOpService : public TQD {
public:
    using TQD::TQD;
    using Server::OwnerOpFailed;
    using Server::RunAsOwner;
};

// An owner's process traces what root runs as the owner and never lets go of it, so that root
// never sees it end: the writability probe and an operation as the owner (each ends at once),
// the port discovery's captured run (it outlasts the deadline while the tracer holds its output
// pipe) and the checkpoint fallback (it stops itself). Each is given up a short grace after it
// ended, stopped or was killed at its deadline, and reported as failed; none holds root until
// the tracer lets go, and none is waited for to its deadline when it has ended already.
TEST_F(ServerProcessTest, TracedChildIsGivenUp)
{
    if (!traced::OwnerMayTrace())
        GTEST_SKIP() << "Yama forbids a user to trace its own processes here";
    std::string program = TQ_TEST_HELPER_DIR "/tracedchild_prog";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << "build the target tracedchild_prog first";
    ShortDeadline bound;
    using Ms = std::chrono::milliseconds;
    const Ms deadline(ShortDeadline::kDeadlineMs), grace(ShortDeadline::kGraceMs);
    // Room for a loaded machine: less than the deadline that a child seen to end is spared, and
    // less than a second deadline.
    const Ms slack(5000);

    std::string trap = OwnedDir(tmp / "trap");
    std::string touch = trap + "/touch";
    ASSERT_EQ(RunProgram({ "cp", program, touch }).status, 0);
    std::string root = OwnedDir(tmp / "root");
    std::string rec = tmp / "traced";
    ASSERT_EQ(mkdir(rec.c_str(), 0755), 0);
    chmod(rec.c_str(), 01777);

    struct Row {
        const char* what;
        const char* mode;
        bool outlasts;  // runs until it is killed at the deadline
        std::function<void(OwnerOpService*, Error*)> act;
        const char* message;
    } rows[] = {
        { "probe", "exit", false,
          [&](OwnerOpService* s, Error* e) { s->CheckWritable(StrPtr(root.c_str()), e); },
          "does not appear to be writable" },
        { "operation as the owner", "exit", false,
          [](OwnerOpService* s, Error* e) {
              auto run = [](const char*, StrBuf*) {
                  execlp("touch", "touch", static_cast<char*>(nullptr));
                  return errno;
              };
              EXPECT_EQ(s->RunAsOwner(run, StrPtr("-"), nullptr, "touch", e), OwnerOpService::OwnerOpFailed);
          },
          "was not seen to end" },
        { "discovery", "hold", true, [](OwnerOpService* s, Error* e) { s->Validate(e, 0); },
          "missing required parameter TQPORT" },
        { "fallback", "stop", false, [](OwnerOpService* s, Error* e) { s->Checkpoint(e); }, "was not seen to end" },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // No TQPORT: the port is discovered, and a checkpoint goes to the fallback at once.
        auto* s = new OwnerOpService(&controller, StrPtr(r.what),
                                     MakeDict({ { "Execute", touch }, { "Owner", "tqtsrv1" } }),
                                     MakeDict({ { "PATH", trap + ":/usr/bin:/bin" }, { "TQROOT", root },
                                                { "TRACED_DIR", rec }, { "TRACED_MODE", r.mode },
                                                { "TRACED_HOLD", "120" } }));
        controller.AddServer(s);
        s->Configure(controller.GlobalSettings());
        Error e;
        auto start = std::chrono::steady_clock::now();
        r.act(s, &e);
        auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
        bool refused = !traced::Recorded(rec, "refused").empty();
        size_t tracers = traced::EndTracers(rec, touch);
        if (refused)
            GTEST_SKIP() << "the owner may not trace its own process here";
        EXPECT_EQ(tracers, 1u);
        Ms limit = (r.outlasts ? deadline : Ms(0)) + grace + slack;
        EXPECT_LT(took.count(), limit.count()) << "held past its grace";
        EXPECT_NE(Messages(e).find(r.message), std::string::npos) << Messages(e);
        RunProgram({ "sh", "-c", "rm -f " + ShellQuote(rec) + "/*" });
    }
}

// A captured run (the port discovery's) whose program ends at once but leaves a descendant that
// keeps its output pipe open: root reads the pipe for the grace after the end, not until the
// deadline, and goes on with what it got (no port).
TEST_F(ServerProcessTest, CapturedRunEndsAtTheGraceWhileADescendantHoldsItsOutput)
{
    ShortDeadline bound;
    std::string rec = tmp / "rec";
    ASSERT_EQ(mkdir(rec.c_str(), 01777), 0);
    chmod(rec.c_str(), 01777);
    std::string script = tmp / "tqd.sh";
    WriteFile(script, "#!/bin/sh\nsleep 60 &\necho $! > " + ShellQuote(rec + "/descendant") + "\n", 0755);
    std::string root = OwnedDir(tmp / "root");
    Server* s = Add(ServiceTQD, "held", { { "Execute", script }, { "Owner", "tqtsrv1" } },
                    { { "PATH", "/usr/bin:/bin" }, { "TQROOT", root } });
    Error e;
    auto start = std::chrono::steady_clock::now();
    s->Validate(&e, 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    int descendant = std::atoi(ReadFile(rec + "/descendant").c_str());
    if (descendant > 1 && ReadFile("/proc/" + std::to_string(descendant) + "/cmdline").rfind("sleep", 0) == 0)
        kill(descendant, SIGKILL);
    EXPECT_GT(descendant, 1) << "the program left no descendant";
    EXPECT_NE(Messages(e).find("missing required parameter TQPORT"), std::string::npos) << Messages(e);
    // Room for a loaded machine, short of the deadline.
    EXPECT_LT(took.count(), ShortDeadline::kGraceMs + 5000) << "read until the deadline";
}

// A checkpoint that the server program itself writes (the fallback) may take long: it runs past
// the controller's deadline and succeeds, as long as it does not stop.
TEST_F(ServerProcessTest, CheckpointFallbackMayOutlastTheDeadline)
{
    ShortDeadline bound;
    std::string out = OwnedDir(tmp / "ckp") + "/done";
    std::string script = tmp / "tqd.sh";
    std::string runs = std::to_string(ShortDeadline::kDeadlineMs / 1000 + 1);
    WriteFile(script, "#!/bin/sh\nsleep " + runs + "\necho \"$*\" > " + ShellQuote(out) + "\n", 0755);
    // No TQPORT: the checkpoint goes to the fallback at once.
    Server* s = Add(ServiceTQD, "slow", { { "Execute", script }, { "Owner", "tqtsrv1" } },
                    { { "PATH", "/usr/bin:/bin" } });
    Error e;
    EXPECT_TRUE(s->Checkpoint(&e)) << Messages(e);
    EXPECT_EQ(ReadFile(out), "-jc -Z\n");
}

} // namespace
