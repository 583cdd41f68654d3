// tqdctl end to end: services started, checked, stopped, restarted and exec'd
// through the real binary, as root and as their owners (through a set-user-id
// copy), each run inside a private mount namespace; what a started program got
// is read from /proc. Runs as root.
#include "controller/process_e2e.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

class ProcessTest : public ProcessE2eTest {};

std::set<std::string> GroupsOf(const std::string& user)
{
    std::set<std::string> out;
    std::istringstream in(RunProgram({ "id", "-G", user }).out);
    std::string g;
    while (in >> g)
        out.insert(g);
    return out;
}

std::set<std::string> Words(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        out.insert(w);
    return out;
}

// Everything a started program got, checked from outside, for each kind of
// caller; then status, a second start, stop and status again.
TEST_F(ProcessTest, StartedServiceSeenFromOutside)
{
    struct Row {
        const char* label;
        Caller caller;
    };
    const Row rows[] = {
        { "root", Root() },
        { "owner through the set-user-id copy", User(kOwner1) },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Fresh();
        if (!row.caller.user.empty() && !setuidUsable)
            GTEST_SKIP() << D() << " is mounted nosuid";
        WriteConf("Environment {\n"
                  "    PATH = \"/usr/bin:/bin\"\n"
                  "    GLOBALVAR = \"g1\"\n"
                  "    SHARED = \"global\"\n"
                  "}\n" +
                  OtherService("svc1", kOwner1, "        SHARED = \"own\"\n        SVCVAR = \"s1\"\n",
                               "    Umask = 027\n"));
        Account owner = LookUp(kOwner1);

        RunResult r = Tqdctl(row.caller, { "start", "-o", "-v 3", "svc1" });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Started 'svc1' other service.\nStarted 1 services.\n");

        // The pid file: the decimal pid and a newline, root's, 0644.
        std::string pidText = Slurp(PidFile("other", "svc1"));
        int pid = PidIn(PidFile("other", "svc1"));
        ASSERT_GT(pid, 1) << "pid file: '" << pidText << "'";
        EXPECT_EQ(pidText, std::to_string(pid) + "\n");
        struct stat st;
        ASSERT_EQ(stat(PidFile("other", "svc1").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        ASSERT_TRUE(Alive(pid));
        ASSERT_TRUE(WaitFor([&] { return HasRecord("argv", pid); }));

        // Ids, groups and umask.
        std::string u = std::to_string(owner.uid), g = std::to_string(owner.gid);
        EXPECT_EQ(StatusField(pid, "Uid"), u + "\t" + u + "\t" + u + "\t" + u);
        EXPECT_EQ(StatusField(pid, "Gid"), g + "\t" + g + "\t" + g + "\t" + g);
        EXPECT_EQ(Words(StatusField(pid, "Groups")), GroupsOf(kOwner1));
        EXPECT_EQ(Words(StatusField(pid, "Groups")).count(
                      std::to_string(getgrnam(kGroup) ? getgrnam(kGroup)->gr_gid : 0)),
                  1u)
            << "the supplementary group";
        EXPECT_EQ(StatusField(pid, "Umask"), "0027");

        // Working directory: the owner's home.
        EXPECT_EQ(ReadLink("/proc/" + std::to_string(pid) + "/cwd"), owner.home);

        // Descriptors: 0-2 on /dev/null, the caller's 7, 200 and 300 gone.
        std::map<int, std::string> fds = Descriptors(pid);
        std::map<int, std::string> want = { { 0, "/dev/null" }, { 1, "/dev/null" }, { 2, "/dev/null" } };
        EXPECT_EQ(fds, want);

        // A session of its own, no terminal; ps agrees with /proc.
        std::vector<std::string> stat = StatFields(pid);
        ASSERT_GE(stat.size(), 5u);
        EXPECT_EQ(stat[3], std::to_string(pid)) << "session";
        EXPECT_EQ(stat[2], std::to_string(pid)) << "process group";
        EXPECT_EQ(stat[4], "0") << "controlling terminal";
        EXPECT_EQ(Trim(RunProgram({ "ps", "-o", "sid=", "-p", std::to_string(pid) }).out),
                  std::to_string(pid));

        // The environment is exactly the one built for it.
        Strings env = NulFields(Slurp("/proc/" + std::to_string(pid) + "/environ"));
        std::sort(env.begin(), env.end());
        Strings wantEnv = {
            "HOME=" + owner.home, "SHELL=" + owner.shell, "USER=" + owner.name,
            "LOGNAME=" + owner.name, "LANG=C", "LC_ALL=C", "PATH=/usr/bin:/bin",
            "GLOBALVAR=g1", "SHARED=own", "SVCVAR=s1", "STANDIN_DIR=" + Rec(),
        };
        std::sort(wantEnv.begin(), wantEnv.end());
        EXPECT_EQ(env, wantEnv);

        // The process name, the configured arguments, then the -o options.
        Strings argv = { ProcessName("svc1"), "-x", "y", "-v", "3" };
        EXPECT_EQ(NulFields(Slurp("/proc/" + std::to_string(pid) + "/cmdline")), argv);
        EXPECT_EQ(RecordedArgv(pid), argv);

        r = Tqdctl(row.caller, { "status", "svc1" });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "'svc1' other service is running.\n");

        // Already running: a warning with header, not a failure.
        r = Tqdctl(row.caller, { "start", "svc1" });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "tqdctl warning:\n\t'svc1' other service already running.\n"
                         "Started 0 services.\n");
        EXPECT_EQ(PidIn(PidFile("other", "svc1")), pid);

        r = Tqdctl(row.caller, { "stop", "svc1" });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Stopped 'svc1' other service.\nStopped 1 services.\n");
        EXPECT_TRUE(WaitFor([&] { return HasRecord("term", pid); })) << "no SIGTERM arrived";
        EXPECT_TRUE(Gone(pid));
        EXPECT_FALSE(Exists(PidFile("other", "svc1")));

        r = Tqdctl(row.caller, { "status", "svc1" });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "'svc1' other service not running.\n");
    }
}

// Programs that end within the first second: status 0 counts as started (with
// a pid file), status 2 is an exec failure, any other status is reported.
TEST_F(ProcessTest, ProgramsEndingWithinTheFirstSecond)
{
    struct Row {
        const char* label;
        std::string env;
        bool missingProgram;
        int status;
        std::string err;  // %EXE% stands for the stand-in's path
        bool pidFile;
    };
    const Row rows[] = {
        { "exit 3", "        STANDIN_EXIT = \"3\"\n", false, 1,
          "tqdctl error:\n\t'svc1' other: '%EXE% -x y' exited with status 3.\n"
          "Started 0 services.\ntqdctl error:\n\tNot all services started successfully.\n",
          false },
        { "exit 0", "        STANDIN_EXIT = \"0\"\n", false, 0,
          "Started 'svc1' other service.\nStarted 1 services.\n", true },
        { "no such program", "", true, 1,
          "tqdctl error:\n\tFailed to exec() %EXE%.missing -x y.\n"
          "Started 0 services.\ntqdctl error:\n\tNot all services started successfully.\n",
          false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Fresh();
        std::string conf = OtherService("svc1", kOwner1, row.env);
        if (row.missingProgram) {
            size_t at = conf.find(Standin());
            conf.replace(at, Standin().size(), Standin() + ".missing");
        }
        WriteConf(conf);
        RunResult r = Tqdctl(Root(), { "start", "svc1" });
        std::string want = row.err;
        for (size_t at; (at = want.find("%EXE%")) != std::string::npos;)
            want.replace(at, 5, Standin());
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(Exists(PidFile("other", "svc1")), row.pidFile);
        if (!row.missingProgram) {
            ASSERT_EQ(Recorded("argv").size(), 1u);
            EXPECT_EQ(RecordedArgv(Recorded("argv")[0]), Strings({ ProcessName("svc1"), "-x", "y" }));
        }
    }
}

// A pid file whose process has gone reads as "not running"; stop leaves the
// file alone, and the next start replaces it.
TEST_F(ProcessTest, StalePidFile)
{
    WriteConf(OtherService("svc1", kOwner1));
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    WriteFile(PidFile("other", "svc1"), std::to_string(gone) + "\n");

    RunResult r = Tqdctl(Root(), { "status", "svc1" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "'svc1' other service not running.\n");

    r = Tqdctl(Root(), { "stop", "svc1" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "'svc1' other service not running.\nStopped 0 services.\n");

    r = Tqdctl(Root(), { "start", "svc1" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Started 'svc1' other service.\nStarted 1 services.\n");
    int pid = PidIn(PidFile("other", "svc1"));
    EXPECT_NE(pid, gone);
    EXPECT_TRUE(Alive(pid));
    EXPECT_EQ(StatusField(pid, "Uid").substr(0, std::to_string(LookUp(kOwner1).uid).size()),
              std::to_string(LookUp(kOwner1).uid));
}

// The stand-in holds a lock for as long as it lives and takes about two
// seconds to exit after SIGTERM, as a server holds its port; a new instance
// that finds the lock taken exits with status 3. Restart must wait for the
// old process before it starts the new one.
TEST_F(ProcessTest, RestartWaitsForTheOldProcess)
{
    WriteConf(OtherService("svc1", kOwner1,
                           "        STANDIN_LOCK = \"" + Rec() + "/svc1.lock\"\n"
                           "        STANDIN_TERM_DELAY_MS = \"2000\"\n"));
    RunResult r = Tqdctl(Root(), { "start", "svc1" });
    ASSERT_EQ(r.status, 0) << r.err;
    int old = PidIn(PidFile("other", "svc1"));
    ASSERT_TRUE(Alive(old));

    r = Tqdctl(Root(), { "restart", "svc1" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Stopped 'svc1' other service.\nStopped 1 services.\n"
                     "Started 'svc1' other service.\nStarted 1 services.\n");
    EXPECT_TRUE(HasRecord("term", old));
    EXPECT_TRUE(Recorded("busy").empty()) << "the new instance met the old one still running";
    int fresh = PidIn(PidFile("other", "svc1"));
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(Alive(fresh));
    EXPECT_TRUE(Gone(old));
}

// exec runs the program in the foreground with the extra arguments after the
// configured ones; an interrupt of the controller reaches the program, and
// the controller exits with 255. Run by root, the program has a session of its own.
TEST_F(ProcessTest, ExecPassesInterruptToItsChild)
{
    WriteConf(OtherService("svc1", kOwner1));
    int controller = SpawnTqdctl(Root(), { "exec", "-t", "other", "svc1", "--", "a", "b c" });
    ASSERT_GT(controller, 0);
    int child = 0;
    ASSERT_TRUE(WaitFor([&] {
        std::vector<int> pids = Recorded("argv");
        child = pids.empty() ? 0 : pids[0];
        return child != 0;
    })) << "the program never started: " << Slurp(D() + "/spawn.err");
    EXPECT_EQ(RecordedArgv(child), Strings({ Standin(), "-x", "y", "a", "b c" }));
    // In the foreground, as the owner, in a session of its own.
    EXPECT_EQ(StatFields(child).at(3), std::to_string(child));
    EXPECT_EQ(StatusField(child, "Uid").rfind(std::to_string(LookUp(kOwner1).uid), 0), 0u);

    ASSERT_EQ(kill(controller, SIGINT), 0);
    int status = WaitChild(controller, 20000);
    EXPECT_EQ(status, 255) << Slurp(D() + "/spawn.err");
    EXPECT_TRUE(WaitFor([&] { return HasRecord("int", child); })) << "SIGINT was not passed on";
    EXPECT_TRUE(Gone(child));
    EXPECT_FALSE(Exists(PidFile("other", "svc1")));
}

// exec -n prints the command it would run and fails; nothing runs.
TEST_F(ProcessTest, ExecWithoutRunPrintsTheCommand)
{
    WriteConf(OtherService("svc1", kOwner1));
    struct Row {
        Strings args;
        std::string out;
    };
    const Row rows[] = {
        { { "exec", "-n", "-t", "other", "svc1", "--", "a", "b c" }, Standin() + " -x y a b c\n" },
        { { "exec", "-n", "-r", "-t", "other", "svc1", "--", "z" }, Standin() + " z\n" },
    };
    for (const Row& row : rows) {
        RunResult r = Tqdctl(Root(), row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(Recorded("argv").empty());
}

// A pid file that cannot be written fails the start with the file's error,
// and the program that cannot be recorded does not stay behind, also when it
// had stopped itself: a stopped program acts on SIGTERM only once continued.
TEST_F(ProcessTest, UnwritablePidFileFailsTheStart)
{
    struct Row {
        const char* label;
        std::string env;
    };
    const Row rows[] = {
        { "running program", "" },
        { "program that stopped itself", "        STANDIN_STOP_SELF = \"1\"\n" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Fresh();
        WriteConf(OtherService("svc1", kOwner1, row.env));
        ASSERT_EQ(mkdir(PidFile("other", "svc1").c_str(), 0755), 0);
        RunResult r = Tqdctl(Root(), { "start", "svc1" });
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("/var/run/other.svc1.pid"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Started 0 services.\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Started 'svc1'"), std::string::npos) << r.err;
        std::vector<int> started = Recorded("argv");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_TRUE(Gone(started[0])) << "the unrecorded program is still running";
        // Nothing but the directory is left in the pid directory.
        std::string left = RunProgram({ "ls", "-A", Run() }).out;
        EXPECT_EQ(left, "other.svc1.pid\n");
    }
}

// A child that cannot enter its owner's home (here hidden by a mount the owner may not search,
// inside tqdctl's own namespace) is reported as the child said it, with its header, before the
// exit status that follows from it, at every debug level: the child holds none of the caller's
// streams by then, so the report travels through tqdctl.
TEST_F(ProcessTest, ChildThatCannotEnterTheHomeIsReported)
{
    std::string home = LookUp(kOwner1).home;
    for (const Strings& args : { Strings{ "start", "svc1" }, Strings{ "-v", "1", "start", "svc1" } }) {
        SCOPED_TRACE(args.size() > 2 ? "-v 1" : "-v 0");
        Fresh();
        WriteConf(OtherService("svc1", kOwner1));
        Caller caller = Root();
        caller.wrap = { "/bin/sh", "-c", "mount -t tmpfs -o mode=000 hidden " + ShellQuote(home) + " && exec \"$@\"",
                        "hide-home" };
        RunResult r = Tqdctl(caller, args);
        EXPECT_EQ(r.status, 1);
        std::string said = "chdir: " + home + ": Permission denied";
        size_t at = r.err.find(said);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(r.err.find("tqdctl error:\n"), std::string::npos) << r.err;
        size_t status = r.err.find("exited with status 1.");
        EXPECT_NE(status, std::string::npos) << r.err;
        if (at != std::string::npos && status != std::string::npos) {
            EXPECT_LT(at, status) << r.err;
        }
        EXPECT_TRUE(Recorded("argv").empty());
    }
}

// The defect-tracking gateway: a start removes old run and stop markers (as
// the owner), a stop creates the stop marker, and a gateway that obeys it
// ends without a signal.
TEST_F(ProcessTest, GatewayStopsThroughItsMarker)
{
    Account owner = LookUp(kOwner1);
    std::string root = D() + "/dtg";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/repl").c_str(), 0755), 0);
    ASSERT_EQ(RunProgram({ "chown", "-R", owner.name, root }).status, 0);
    std::string stopMarker = root + "/repl/stop-m1", runMarker = root + "/repl/run-m1";
    WriteFile(stopMarker, "");
    WriteFile(runMarker, "");
    ASSERT_EQ(chown(stopMarker.c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
    ASSERT_EQ(chown(runMarker.c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
    WriteConf("tqdtg g1 {\n"
              "    Execute = \"" + Standin() + "\"\n"
              "    Owner = " + kOwner1 + "\n"
              "    Args = \"-x y\"\n"
              "    Environment {\n"
              "        STANDIN_DIR = \"" + Rec() + "\"\n"
              "        TQDTGROOT = \"" + root + "\"\n"
              "        TQDTGMAPPING = \"m1\"\n"
              "        STANDIN_STOP_MARKER = \"" + stopMarker + "\"\n"
              "    }\n"
              "}\n");

    RunResult r = Tqdctl(Root(), { "start", "g1" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Started 'g1' tqdtg service.\nStarted 1 services.\n");
    EXPECT_FALSE(Exists(stopMarker));
    EXPECT_FALSE(Exists(runMarker));
    int pid = PidIn(PidFile("tqdtg", "g1"));
    ASSERT_TRUE(Alive(pid));
    EXPECT_EQ(RecordedArgv(pid), Strings({ "tqdtg [g1]", "-x", "y", "m1", root }));

    r = Tqdctl(Root(), { "stop", "g1" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Stopped 'g1' tqdtg service.\nStopped 1 services.\n");
    EXPECT_TRUE(HasRecord("marker", pid));
    EXPECT_FALSE(HasRecord("term", pid)) << "a gateway that obeys its marker gets no signal";
    EXPECT_TRUE(Gone(pid));
    EXPECT_FALSE(Exists(PidFile("tqdtg", "g1")));
    struct stat st;
    ASSERT_EQ(lstat(stopMarker.c_str(), &st), 0);
    EXPECT_EQ(int(st.st_uid), owner.uid) << "the marker is created as the owner";
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A gateway that ignores its stop marker gets SIGTERM after the 32 checks
// (about half a minute).
TEST_F(ProcessTest, GatewayIgnoringItsMarkerGetsSigterm)
{
    Account owner = LookUp(kOwner1);
    std::string root = D() + "/dtg";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/repl").c_str(), 0755), 0);
    ASSERT_EQ(RunProgram({ "chown", "-R", owner.name, root }).status, 0);
    WriteConf("tqdtg g1 {\n"
              "    Execute = \"" + Standin() + "\"\n"
              "    Owner = " + kOwner1 + "\n"
              "    Environment {\n"
              "        STANDIN_DIR = \"" + Rec() + "\"\n"
              "        TQDTGROOT = \"" + root + "\"\n"
              "        TQDTGMAPPING = \"m1\"\n"
              "    }\n"
              "}\n");
    RunResult r = Tqdctl(Root(), { "start", "g1" });
    ASSERT_EQ(r.status, 0) << r.err;
    int pid = PidIn(PidFile("tqdtg", "g1"));
    ASSERT_TRUE(Alive(pid));

    r = Tqdctl(Root(), { "stop", "g1" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Stopped 'g1' tqdtg service.\nStopped 1 services.\n");
    EXPECT_TRUE(Exists(root + "/repl/stop-m1"));
    EXPECT_TRUE(WaitFor([&] { return HasRecord("term", pid); })) << "no SIGTERM arrived";
    EXPECT_TRUE(Gone(pid));
    EXPECT_FALSE(Exists(PidFile("tqdtg", "g1")));
}

} // namespace
} // namespace e2e
