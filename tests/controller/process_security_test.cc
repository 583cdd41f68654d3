// tqdctl end to end, the refusals: callers that may not choose files, owners
// acting on services not theirs, root-owned services, links planted at the
// gateway's stop marker, pid files that must never reach kill, the caller's
// umask, a copy without the set-user-id bit, and the FTP gateway that runs as
// root. Each refused call must leave every file and process as it was. Runs
// as root; cases that could signal the wrong processes run in a private pid
// namespace, so that a fault cannot reach beyond it.
#include "controller/process_e2e.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

class ProcessSecurityTest : public ProcessE2eTest {
protected:
    std::string DtgRoot() const { return D() + "/dtg"; }
    std::string StopMarker() const { return DtgRoot() + "/repl/stop-m1"; }
    std::string RootFile() const { return D() + "/rootfile"; }
    std::string RootOnlyDir() const { return D() + "/rootonly"; }

    // svc1 (tqtproc1), svc2 (tqtproc2), rootsvc (root) and the gateway g1
    // (tqtproc1) whose stand-in does not watch its marker.
    void WriteServices()
    {
        Account owner = LookUp(kOwner1);
        mkdir(DtgRoot().c_str(), 0755);
        mkdir((DtgRoot() + "/repl").c_str(), 0755);
        RunProgram({ "chown", "-R", owner.name, DtgRoot() });
        WriteFile(RootFile(), "precious\n", 0600);
        mkdir(RootOnlyDir().c_str(), 0700);
        WriteConf(OtherService("svc1", kOwner1) + OtherService("svc2", kOwner2) +
                  OtherService("rootsvc", "root") +
                  "tqdtg g1 {\n"
                  "    Execute = \"" + Standin() + "\"\n"
                  "    Owner = " + kOwner1 + "\n"
                  "    Environment {\n"
                  "        STANDIN_DIR = \"" + Rec() + "\"\n"
                  "        TQDTGROOT = \"" + DtgRoot() + "\"\n"
                  "        TQDTGMAPPING = \"m1\"\n"
                  "    }\n"
                  "}\n");
    }

    int StartAsRoot(const std::string& service, const std::string& type)
    {
        RunResult r = Tqdctl(Root(), { "start", service });
        EXPECT_EQ(r.status, 0) << r.err;
        int pid = PidIn(PidFile(type, service));
        EXPECT_TRUE(Alive(pid)) << service;
        return pid;
    }
};

// What each refused call must leave alone, checked after it.
struct Untouched {
    std::vector<int> alive;             // processes still running, with no SIGTERM
    std::map<std::string, std::string> files;  // path -> content
    Strings absent;                     // paths that must not exist
};

TEST_F(ProcessSecurityTest, RefusedCallsTouchNothing)
{
    const std::string unsafe =
        "tqdctl error:\n\tNot safe to use configuration file or pid location from command line\n"
        "\twhen running as root.\n";
    struct Row {
        const char* label;
        Caller caller;
        // Prepares the tree; returns what must stay untouched.
        std::function<Untouched()> prepare;
        Strings args;
        int status;
        std::string err;         // exact, unless empty
        Strings errContains;     // pieces of the error output
    };
    auto nothing = [] { return Untouched{}; };
    auto otherOwnersService = [this] {
        int pid = StartAsRoot("svc2", "other");
        return Untouched{ { pid }, { { PidFile("other", "svc2"), std::to_string(pid) + "\n" } }, {} };
    };
    // The gateway runs; its stop marker is a link planted by the owner.
    auto linkedMarker = [this](const std::string& target) {
        return [this, target] {
                int pid = StartAsRoot("g1", "tqdtg");
            std::string to = target == "file" ? RootFile() : RootOnlyDir() + "/created";
            Account owner = LookUp(kOwner1);
            EXPECT_EQ(symlink(to.c_str(), StopMarker().c_str()), 0);
            EXPECT_EQ(lchown(StopMarker().c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
            Untouched u{ { pid }, { { PidFile("tqdtg", "g1"), std::to_string(pid) + "\n" },
                                    { RootFile(), "precious\n" } }, {} };
            if (target != "file")
                u.absent.push_back(to);
            return u;
        };
    };

    // The gateway's repl directory is a link to a sticky directory shared
    // with root, where root keeps a file of the run marker's name: only the
    // owner's rights may apply to it, so the start fails and the file stays.
    auto linkedReplDirectory = [this] {
        std::string shared = D() + "/shared";
        EXPECT_EQ(mkdir(shared.c_str(), 0755), 0);
        EXPECT_EQ(chmod(shared.c_str(), 01777), 0);
        WriteFile(shared + "/run-m1", "keep\n", 0644);
        EXPECT_EQ(rmdir((DtgRoot() + "/repl").c_str()), 0);
        EXPECT_EQ(symlink(shared.c_str(), (DtgRoot() + "/repl").c_str()), 0);
        return Untouched{ {}, { { shared + "/run-m1", "keep\n" } }, { PidFile("tqdtg", "g1") } };
    };

    const Row rows[] = {
        { "-c from a caller that is not root", User(kOwner1), nothing,
          { "-c", "/etc/thessel/tqdctl.conf", "start", "-a" }, 255, unsafe, {} },
        { "-p from a caller that is not root", User(kOwner1), nothing,
          { "-p", "/tmp", "start", "-a" }, 255, unsafe, {} },
        { "-c and -p from root", Root(), nothing,
          { "-c", "/etc/thessel/tqdctl.conf", "-p", "/tmp", "start", "-a" }, 255, unsafe, {} },
        { "stop of another owner's service", User(kOwner1), otherOwnersService, { "stop", "svc2" }, 0,
          "Skipped 'svc2' other service, owned by system user 'tqtproc2'.\nStopped 0 services.\n", {} },
        { "restart of another owner's service", User(kOwner1), otherOwnersService,
          { "restart", "svc2" }, 0,
          "Skipped 'svc2' other service, owned by system user 'tqtproc2'.\nStopped 0 services.\n"
          "Skipped 'svc2' other service, owned by system user 'tqtproc2'.\nStarted 0 services.\n",
          {} },
        { "a root-owned service", Root(), nothing, { "start", "rootsvc" }, 1,
          "tqdctl error:\n\tServices owned by root are not permitted.\nStarted 0 services.\n"
          "tqdctl error:\n\tNot all services started successfully.\n",
          {} },
        { "stop marker linked to a root file, root stops", Root(), linkedMarker("file"),
          { "stop", "g1" }, 1, "", { "stop-m1", "Not all services stopped successfully." } },
        { "stop marker linked to a root file, owner stops", User(kOwner1), linkedMarker("file"),
          { "stop", "g1" }, 1, "", { "stop-m1", "Not all services stopped successfully." } },
        { "stop marker linked into a root-only directory", Root(), linkedMarker("dangling"),
          { "stop", "g1" }, 1, "", { "stop-m1", "Not all services stopped successfully." } },
        { "run marker of root's in a linked directory", Root(), linkedReplDirectory,
          { "start", "g1" }, 1, "", { "run-m1", "Not all services started successfully." } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Fresh();
        if (!row.caller.user.empty() && !setuidUsable)
            GTEST_SKIP() << D() << " is mounted nosuid";
        WriteServices();
        Untouched keep = row.prepare();
        std::vector<int> startedBefore = Recorded("argv");

        RunResult r = Tqdctl(row.caller, row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, "");
        if (!row.err.empty()) {
            EXPECT_EQ(r.err, row.err);
        }
        for (const std::string& piece : row.errContains)
            EXPECT_NE(r.err.find(piece), std::string::npos) << piece << " in:\n" << r.err;

        EXPECT_EQ(Recorded("argv").size(), startedBefore.size()) << "a program was started";
        for (int pid : keep.alive) {
            EXPECT_TRUE(Alive(pid)) << pid;
            EXPECT_FALSE(HasRecord("term", pid)) << pid << " was signalled";
        }
        for (const auto& [path, content] : keep.files)
            EXPECT_EQ(Slurp(path), content) << path;
        for (const std::string& path : keep.absent)
            EXPECT_FALSE(Exists(path)) << path;
        struct stat st;
        if (stat(RootFile().c_str(), &st) == 0) {
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        for (const char* svc : { "svc1", "rootsvc" })
            EXPECT_FALSE(Exists(PidFile("other", svc))) << svc;
    }
}

// The caller's umask does not reach the pid file: 0644, owned by root.
TEST_F(ProcessSecurityTest, PidFileModeIgnoresTheCallersUmask)
{
    const Caller callers[] = { Caller{ "", "umask 000;", false, {} }, Caller{ kOwner1, "umask 000;", false, {} } };
    for (const Caller& caller : callers) {
        SCOPED_TRACE((caller.user.empty() ? "root" : caller.user) + " " + caller.setup);
        Fresh();
        if (!caller.user.empty() && !setuidUsable)
            GTEST_SKIP() << D() << " is mounted nosuid";
        WriteConf(OtherService("svc1", kOwner1));
        RunResult r = Tqdctl(caller, { "start", "svc1" });
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(lstat(PidFile("other", "svc1").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 0u);
        // Only the pid file is left in the pid directory.
        EXPECT_EQ(RunProgram({ "ls", "-A", Run() }).out, "other.svc1.pid\n");
    }
}

// Pid files whose content must never be signalled: -1 and 0 address groups
// of processes, 1 is init, text is no pid, and the pids of root's and another
// user's processes are not the service's. The last row is the control: the
// owner's own process is seen running and stopped. Each row runs in a private
// pid namespace with two witnesses (a sleep of root's and one of tqtproc2's)
// that must survive.
TEST_F(ProcessSecurityTest, PidFileContentsThatMustNotBeSignalled)
{
    struct Row {
        const char* kind;
        bool owners;  // the pid file names a process of the owner
    };
    const Row rows[] = {
        { "minus1", false }, { "zero", false }, { "one", false }, { "text", false },
        { "empty", false }, { "negative", false }, { "foreign", false }, { "root", false },
        { "own", true },
    };
    const Caller callers[] = { Root(), User(kOwner1) };
    Account foreign = LookUp(kOwner2), owner = LookUp(kOwner1);

    for (const Caller& caller : callers) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.kind) + " as " + (caller.user.empty() ? "root" : caller.user));
            Fresh();
            if (!caller.user.empty() && !setuidUsable)
                GTEST_SKIP() << D() << " is mounted nosuid";
            WriteConf(OtherService("svc1", kOwner1));
            std::string w = D() + "/w";
            ASSERT_EQ(mkdir(w.c_str(), 0755), 0);

            std::string prefix;
            for (const std::string& word : Command(caller, {}, true))
                prefix += ShellQuote(word) + " ";
            auto sleeper = [](const Account& a, const std::string& file) {
                return "setpriv --reuid=" + std::to_string(a.uid) + " --regid=" + std::to_string(a.gid) +
                       " --init-groups sleep 300 & echo $! > " + file + "\n"
                       "for i in $(seq 100); do grep -q \"^Uid:[[:space:]]*" + std::to_string(a.uid) +
                       "[[:space:]]\" /proc/$(cat " + file + ")/status && break; sleep 0.05; done\n";
            };
            std::string script =
                "set -u\n"
                "W=" + ShellQuote(w) + "\n"
                "PF=" + ShellQuote(PidFile("other", "svc1")) + "\n"
                "sleep 300 & echo $! > $W/root.pid\n" +
                sleeper(foreign, "$W/foreign.pid") + sleeper(owner, "$W/own.pid") +
                // Written well after the processes started, as the controller writes its own.
                "sleep 0.1\n"
                "case " + row.kind + " in\n"
                "  minus1) printf -- '-1\\n' ;;\n"
                "  zero) printf '0\\n' ;;\n"
                "  one) printf '1\\n' ;;\n"
                "  text) printf 'abc\\n' ;;\n"
                "  empty) : ;;\n"
                "  negative) printf -- '-%s\\n' $(cat $W/foreign.pid) ;;\n"
                "  foreign) cat $W/foreign.pid ;;\n"
                "  root) cat $W/root.pid ;;\n"
                "  own) cat $W/own.pid ;;\n"
                "esac > $PF\n"
                "alive() { s=$(sed -n 's/^State:[[:space:]]*\\([A-Z]\\).*/\\1/p' /proc/$(cat $1)/status 2>/dev/null);"
                " [ -n \"$s\" ] && [ \"$s\" != Z ]; }\n"
                "for cmd in status stop; do\n"
                "  " + prefix + "$cmd svc1 > $W/$cmd.out 2> $W/$cmd.err; echo $? > $W/$cmd.rc\n"
                "done\n"
                "if [ " + row.kind + " = own ]; then\n"
                "  for i in $(seq 100); do alive $W/own.pid || break; sleep 0.05; done\n"
                "fi\n"
                "for who in root foreign own; do\n"
                "  if alive $W/$who.pid; then echo yes; else echo no; fi > $W/$who.alive\n"
                "done\n";
            WriteFile(D() + "/pidns.sh", script, 0755);
            RunResult ns = RunProgram({ "timeout", "-k", "5", "300", "unshare", "--pid", "--fork",
                                        "--mount-proc", "/bin/bash", D() + "/pidns.sh" },
                                      CallerOptions());
            ASSERT_EQ(ns.status, 0) << ns.err;

            if (row.owners) {
                EXPECT_EQ(Slurp(w + "/status.rc"), "0\n");
                EXPECT_EQ(Slurp(w + "/status.err"), "'svc1' other service is running.\n");
                EXPECT_EQ(Slurp(w + "/stop.rc"), "0\n");
                EXPECT_EQ(Slurp(w + "/stop.err"), "Stopped 'svc1' other service.\nStopped 1 services.\n");
                EXPECT_EQ(Slurp(w + "/own.alive"), "no\n") << "the owner's process was not stopped";
            } else {
                EXPECT_EQ(Slurp(w + "/status.rc"), "1\n");
                EXPECT_EQ(Slurp(w + "/status.err"), "'svc1' other service not running.\n");
                EXPECT_EQ(Slurp(w + "/stop.rc"), "0\n");
                EXPECT_EQ(Slurp(w + "/stop.err"), "'svc1' other service not running.\nStopped 0 services.\n");
                EXPECT_EQ(Slurp(w + "/own.alive"), "yes\n");
            }
            EXPECT_EQ(Slurp(w + "/root.alive"), "yes\n") << "root's witness was signalled";
            EXPECT_EQ(Slurp(w + "/foreign.alive"), "yes\n") << "tqtproc2's witness was signalled";
            EXPECT_EQ(Slurp(w + "/status.out") + Slurp(w + "/stop.out"), "");
        }
    }
}

// A copy without the set-user-id bit, run by an owner with -c and -p: the
// child cannot take root to become the owner, so every start fails in it.
TEST_F(ProcessSecurityTest, CopyWithoutSetUserIdCannotStart)
{
    WriteConf(OtherService("svc1", kOwner1) + OtherService("svc3", kOwner1));
    Caller caller{ kOwner1, "", true, {} };
    RunResult r = Tqdctl(caller, { "-c", "/etc/thessel/tqdctl.conf", "-p", "/var/run", "start", "-a" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string want;
    for (const char* svc : { "svc1", "svc3" })
        want += "tqdctl error:\n\tseteuid: root: Operation not permitted\n"
                "tqdctl error:\n\t'" + std::string(svc) + "' other: '" + Standin() +
                " -x y' exited with status 1.\n";
    want += "Started 0 services.\ntqdctl error:\n\tNot all services started successfully.\n";
    EXPECT_EQ(r.err, want);
    EXPECT_TRUE(Recorded("argv").empty());
    EXPECT_FALSE(Exists(PidFile("other", "svc1")));
    EXPECT_FALSE(Exists(PidFile("other", "svc3")));
}

// The FTP gateway on a port up to 1023 is started as root with "-u owner";
// since whatever is appended runs as root, -o options are taken from root
// only. On a higher port it runs as the owner and takes the owner's options.
TEST_F(ProcessSecurityTest, FtpGatewayOnAPrivilegedPort)
{
    struct Row {
        const char* label;
        std::string port;
        Caller caller;
        std::string options;
        bool started;
        bool asRoot;
        Strings argv;  // after the process name
    };
    const Row rows[] = {
        { "owner, port 21", "21", User(kOwner1), "", true, true, { "-x", "y", "-u", kOwner1 } },
        { "owner, port 21, -o", "21", User(kOwner1), "-x evil", false, true, {} },
        { "root, port 21, -o", "21", Root(), "-v 3", true, true, { "-x", "y", "-u", kOwner1, "-v", "3" } },
        { "owner, port 2121, -o", "2121", User(kOwner1), "-v 3", true, false, { "-x", "y", "-v", "3" } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Fresh();
        if (!row.caller.user.empty() && !setuidUsable)
            GTEST_SKIP() << D() << " is mounted nosuid";
        WriteConf("tqftp ftp1 {\n"
                  "    Execute = \"" + Standin() + "\"\n"
                  "    Owner = " + kOwner1 + "\n"
                  "    Args = \"-x y\"\n"
                  "    Environment {\n"
                  "        STANDIN_DIR = \"" + Rec() + "\"\n"
                  "        TQPORT = \"1666\"\n"
                  "        TQFTPPORT = \"" + row.port + "\"\n"
                  "    }\n"
                  "}\n");
        Strings args = { "start", "ftp1" };
        if (!row.options.empty())
            args.insert(args.begin() + 1, { "-o", row.options });
        RunResult r = Tqdctl(row.caller, args);
        std::string pidFile = PidFile("tqftpd", "ftp1");
        if (!row.started) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("'ftp1' tqftpd"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Started 0 services.\n"), std::string::npos) << r.err;
            EXPECT_TRUE(Recorded("argv").empty()) << "started as root with the caller's options";
            EXPECT_FALSE(Exists(pidFile));
            continue;
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "Started 'ftp1' tqftpd service.\nStarted 1 services.\n");
        int pid = PidIn(pidFile);
        ASSERT_TRUE(Alive(pid));
        Strings argv = { "tqftpd [ftp1/" + row.port + "]" };
        argv.insert(argv.end(), row.argv.begin(), row.argv.end());
        EXPECT_EQ(RecordedArgv(pid), argv);
        std::string uid = std::to_string(row.asRoot ? 0 : LookUp(kOwner1).uid);
        EXPECT_EQ(StatusField(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);

        // The owner sees it running, also when it runs as root (kill(pid, 0)
        // then fails with EPERM).
        r = Tqdctl(User(kOwner1), { "status", "ftp1" });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "'ftp1' tqftpd service is running.\n");

        // An owner's stop either delivers SIGTERM or leaves the pid file: a
        // pid file must never be dropped while its process lives.
        r = Tqdctl(User(kOwner1), { "stop", "ftp1" });
        bool signalled = WaitFor([&] { return HasRecord("term", pid); }, row.asRoot ? 1000 : 10000);
        if (signalled) {
            EXPECT_TRUE(Gone(pid));
        }
        EXPECT_EQ(Exists(pidFile), Alive(pid)) << r.err;
        EXPECT_EQ(r.status, signalled ? 0 : 1) << r.err;
        if (!row.asRoot) {
            EXPECT_TRUE(signalled) << r.err;
        }

        if (Alive(pid)) {
            r = Tqdctl(Root(), { "stop", "ftp1" });
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "Stopped 'ftp1' tqftpd service.\nStopped 1 services.\n");
            EXPECT_TRUE(Gone(pid));
            EXPECT_FALSE(Exists(pidFile));
        }
    }
}

} // namespace
} // namespace e2e
