// tqdctl end to end, what a caller of the set-user-id copy hands over and what
// root then acts on: a file-size limit, ignored and blocked signals, a pid
// that another process has taken over, and starts of one service that race
// each other. Runs as root; the callers are test users through the copy.
#include "controller/process_e2e.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

class ProcessCallerStateTest : public ProcessE2eTest {
protected:
    void SetUp() override
    {
        ProcessE2eTest::SetUp();
        if (!setuidUsable)
            GTEST_SKIP() << D() << " is mounted nosuid";
    }

    // Processes running the tree's stand-in (the path is unique per tree).
    std::vector<int> Standins() const
    {
        std::vector<int> pids;
        DIR* d = opendir("/proc");
        while (struct dirent* e = d ? readdir(d) : nullptr) {
            int pid = std::atoi(e->d_name);
            if (pid > 0 && ReadLink("/proc/" + std::to_string(pid) + "/exe") == Standin() && Alive(pid))
                pids.push_back(pid);
        }
        if (d)
            closedir(d);
        return pids;
    }

    void KillStandins()
    {
        for (int pid : Standins())
            kill(pid, SIGKILL);
    }

    void TearDown() override
    {
        KillStandins();
        ProcessE2eTest::TearDown();
    }

    // Names in the pid directory other than pid files.
    Strings Leftovers() const
    {
        Strings out;
        for (const std::string& n : Lines(RunProgram({ "ls", "-A", Run() }).out))
            if (n.size() < 4 || n.compare(n.size() - 4, 4, ".pid") != 0)
                out.push_back(n);
        return out;
    }

    // A service of tqtproc1 running the stand-in; `records` false leaves it
    // without STANDIN_DIR, so that it writes nothing (a file-size limit of
    // the caller applies to it too). An FTP port makes it a tqftp service.
    std::string Service(const std::string& name, bool records, const std::string& ftpPort = "",
                        const std::string& env = "") const
    {
        return std::string(ftpPort.empty() ? "other " : "tqftp ") + name + " {\n"
               "    Execute = \"" + Standin() + "\"\n"
               "    Owner = " + kOwner1 + "\n"
               "    Environment {\n"
               "        STANDIN_LIFE = \"120\"\n" +
               (records ? "        STANDIN_DIR = \"" + Rec() + "\"\n" : std::string()) +
               (ftpPort.empty() ? std::string()
                                : "        TQPORT = \"1666\"\n        TQFTPPORT = \"" + ftpPort + "\"\n") +
               env +
               "    }\n"
               "}\n";
    }

    // A shell script line that runs tqdctl as `caller` with `args`, its
    // streams and exit status kept as $W/<tag>.out, .err and .rc.
    std::string ScriptCall(const Caller& caller, const Strings& args, const std::string& tag) const
    {
        std::string line;
        for (const std::string& word : Command(caller, args, true))
            line += ShellQuote(word) + " ";
        return line + "> $W/" + tag + ".out 2> $W/" + tag + ".err; echo $? > $W/" + tag + ".rc\n";
    }

    std::string W() const { return D() + "/w"; }
};

// A file-size limit fails the pid file's write with EFBIG instead of killing
// tqdctl while it holds root: the failure is reported with its own cause, no
// temporary file stays in the pid directory, and the program that could not
// be recorded is ended, also when it runs as root (an FTP gateway on port 21)
// and the caller is its owner.
TEST_F(ProcessCallerStateTest, FileSizeLimitFailsTheStartCleanly)
{
    struct Row {
        const char* label;
        std::string limit;
        std::string ftpPort;
    };
    const Row rows[] = {
        { "limit 0, owner's service", "--fsize=0", "" },
        { "limit 0, FTP gateway run as root", "--fsize=0", "21" },
        { "limit 1 byte (short write)", "--fsize=1", "" },
        { "limit 1 byte, FTP gateway run as root", "--fsize=1", "21" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Fresh();
        WriteConf(Service("svc1", false, row.ftpPort));
        Caller caller = User(kOwner1);
        caller.wrap = { "prlimit", row.limit, "--" };
        RunResult r = Tqdctl(caller, { "start", "svc1" });
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("No such file or directory"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Started 0 services.\n"), std::string::npos) << r.err;
        EXPECT_EQ(Leftovers(), Strings{}) << "a temporary pid file is left";
        EXPECT_EQ(RunProgram({ "ls", "-A", Run() }).out, "");
        EXPECT_TRUE(WaitFor([&] { return Standins().empty(); }, 5000)) << "the unrecorded program runs on";
    }
}

// A caller that closes the standard descriptors: tqdctl's own files never take their numbers,
// so a start, status and stop work as usual, the service's streams are /dev/null, and only the
// pid file is left in the pid directory, holding the pid alone.
TEST_F(ProcessCallerStateTest, ClosedStandardDescriptorsTakeNoFile)
{
    for (const Caller& base : { Root(), User(kOwner1) }) {
        SCOPED_TRACE(base.user.empty() ? "root" : base.user);
        Fresh();
        WriteConf(Service("svc1", false));
        Caller caller = base;
        caller.wrap = { "/bin/sh", "-c", "exec \"$@\" 0<&- 1>&- 2>&-", "closed" };
        EXPECT_EQ(Tqdctl(caller, { "-v", "1", "start", "svc1" }).status, 0);
        std::vector<int> pids = Standins();
        ASSERT_EQ(pids.size(), 1u);
        for (int fd = 0; fd <= 2; ++fd)
            EXPECT_EQ(ReadLink("/proc/" + std::to_string(pids[0]) + "/fd/" + std::to_string(fd)), "/dev/null")
                << "descriptor " << fd;
        EXPECT_EQ(Slurp(PidFile("other", "svc1")), std::to_string(pids[0]) + "\n");
        EXPECT_EQ(Tqdctl(caller, { "-v", "1", "status", "svc1" }).status, 0);
        EXPECT_EQ(RunProgram({ "ls", "-A", Run() }).out, "other.svc1.pid\n");
        EXPECT_EQ(Tqdctl(caller, { "stop", "svc1" }).status, 0);
        EXPECT_TRUE(WaitFor([&] { return Standins().empty(); }, 5000));
    }
}

// Signals that the caller ignores or blocks do not reach tqdctl's waits nor
// the programs it runs: with SIGCHLD ignored the writability probe of a proxy
// and a foreground exec still see their children end well (and the probe
// file is removed), and a started service has no signal ignored or blocked.
TEST_F(ProcessCallerStateTest, IgnoredAndBlockedSignalsStayWithTheCaller)
{
    std::string cache = D() + "/cache";
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
    Account owner = LookUp(kOwner1);
    ASSERT_EQ(chown(cache.c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
    WriteConf(Service("svc1", true) + Service("once", true, "", "        STANDIN_EXIT = \"0\"\n") +
              "tqp proxy {\n"
              "    Execute = \"" + Standin() + "\"\n"
              "    Owner = " + kOwner1 + "\n"
              "    Environment {\n"
              "        STANDIN_DIR = \"" + Rec() + "\"\n"
              "        TQPORT = \"1999\"\n"
              "        TQTARGET = \"localhost:1666\"\n"
              "        TQPCACHE = \"" + cache + "\"\n"
              "        PATH = \"/usr/bin:/bin\"\n"
              "    }\n"
              "}\n");
    Caller caller = User(kOwner1);
    caller.wrap = { "env", "--ignore-signal=CHLD,HUP,USR1,PIPE,TERM,XFSZ", "--block-signal=USR2,INT,ALRM" };

    RunResult r = Tqdctl(caller, { "start", "svc1" });
    EXPECT_EQ(r.status, 0) << r.err;
    int pid = PidIn(PidFile("other", "svc1"));
    ASSERT_TRUE(Alive(pid)) << r.err;
    EXPECT_EQ(StatusField(pid, "SigIgn"), "0000000000000000");
    EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");

    r = Tqdctl(caller, { "start", "proxy" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Started 'proxy' tqp service.\nStarted 1 services.\n");
    EXPECT_EQ(RunProgram({ "ls", "-A", cache }).out, "") << "the writability probe is left behind";

    r = Tqdctl(caller, { "exec", "-t", "other", "once", "--" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// After a service has ended, another process takes its pid (placed there
// through ns_last_pid in a private pid namespace): status must not call it
// the service, and a stop must leave it alone. For an FTP gateway on port 21
// the new process is root's, which passes the check of whose process it is;
// for another service it is the owner's own.
TEST_F(ProcessCallerStateTest, ReusedPidIsNotTheService)
{
    struct Row {
        const char* label;
        std::string service;
        std::string type;
        std::string ftpPort;
        std::string reuser;  // whose process takes the pid; "" root
    };
    const Row rows[] = {
        { "FTP gateway on port 21, root's process", "ftp1", "tqftpd", "21", "" },
        { "owner's service, owner's process", "svc1", "other", "", kOwner1 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Fresh();
        ASSERT_EQ(mkdir(W().c_str(), 0755), 0);
        WriteConf(Service(row.service, true, row.ftpPort));
        std::string asReuser;
        if (!row.reuser.empty()) {
            Account a = LookUp(row.reuser);
            asReuser = "setpriv --reuid=" + std::to_string(a.uid) + " --regid=" + std::to_string(a.gid) +
                       " --init-groups ";
        }
        std::string script =
            "set -u\n"
            "W=" + ShellQuote(W()) + "\n"
            "PF=" + ShellQuote(PidFile(row.type, row.service)) + "\n" +
            ScriptCall(User(kOwner1), { "start", row.service }, "start") +
            "P=$(cat $PF)\n"
            "kill -KILL $P\n"
            "for i in $(seq 200); do [ -e /proc/$P ] || break; sleep 0.05; done\n"
            // Nothing else forks in this namespace: the next process gets P.
            "for try in 1 2 3 4 5; do\n"
            "  echo $((P - 1)) > /proc/sys/kernel/ns_last_pid\n"
            "  " + asReuser + "sleep 300 &\n"
            "  R=$!\n"
            "  [ $R = $P ] && break\n"
            "  kill -KILL $R\n"
            "done\n"
            "echo $R > $W/reuser.pid; echo $P > $W/service.pid\n"
            "sleep 0.2\n" +
            ScriptCall(User(kOwner1), { "status", row.service }, "status") +
            ScriptCall(Root(), { "stop", "-a" }, "stop") +
            ScriptCall(Root(), { "stop", row.service }, "stop1") +
            "if [ -e /proc/$R ] && ! grep -q '^State:[[:space:]]*Z' /proc/$R/status; then echo yes; else echo no; fi"
            " > $W/reuser.alive\n";
        WriteFile(D() + "/pidns.sh", script, 0755);
        RunResult ns = RunProgram({ "timeout", "-k", "5", "300", "unshare", "--pid", "--fork", "--mount-proc",
                                    "/bin/bash", D() + "/pidns.sh" },
                                  CallerOptions());
        ASSERT_EQ(ns.status, 0) << ns.err;
        EXPECT_EQ(Slurp(W() + "/start.rc"), "0\n") << Slurp(W() + "/start.err");
        ASSERT_EQ(Slurp(W() + "/reuser.pid"), Slurp(W() + "/service.pid")) << "the pid was not taken over";
        std::string svc = "'" + row.service + "' " + row.type + " service";
        EXPECT_EQ(Slurp(W() + "/status.err"), svc + " not running.\n");
        EXPECT_EQ(Slurp(W() + "/status.rc"), "1\n");
        EXPECT_EQ(Slurp(W() + "/stop.err"), svc + " not running.\nStopped 0 services.\n");
        EXPECT_EQ(Slurp(W() + "/stop1.err"), svc + " not running.\nStopped 0 services.\n");
        EXPECT_EQ(Slurp(W() + "/reuser.alive"), "yes\n") << "the process on the reused pid was signalled";
    }
}

// Five starts of one service at once leave one instance, named by the pid
// file; the others wait for the first and then find it running.
TEST_F(ProcessCallerStateTest, ConcurrentStartsLeaveOneInstance)
{
    ASSERT_EQ(mkdir(W().c_str(), 0755), 0);
    WriteConf(Service("svc1", true));
    std::string script = "W=" + ShellQuote(W()) + "\n";
    for (int i = 1; i <= 5; ++i) {
        std::string call = ScriptCall(User(kOwner1), { "start", "svc1" }, "start" + std::to_string(i));
        call.pop_back();
        script += "( " + call + " ) &\n";
    }
    script += "wait\n";
    RunResult run = RunProgram({ "/bin/bash", "-c", script }, CallerOptions());
    ASSERT_EQ(run.status, 0) << run.err;

    int started = 0, running = 0;
    for (int i = 1; i <= 5; ++i) {
        std::string tag = W() + "/start" + std::to_string(i);
        std::string err = Slurp(tag + ".err");
        EXPECT_EQ(Slurp(tag + ".rc"), "0\n") << err;
        if (err == "Started 'svc1' other service.\nStarted 1 services.\n")
            ++started;
        else if (err == "tqdctl warning:\n\t'svc1' other service already running.\nStarted 0 services.\n")
            ++running;
        else
            ADD_FAILURE() << "unexpected report: " << err;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(running, 4);
    std::vector<int> instances = Standins();
    ASSERT_EQ(instances.size(), 1u) << "instances left running";
    EXPECT_EQ(PidIn(PidFile("other", "svc1")), instances[0]);
    EXPECT_EQ(Leftovers(), Strings{});
}

} // namespace
} // namespace e2e
