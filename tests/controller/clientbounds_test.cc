// Root's tqdctl against owners and servers that try to hold it: a client-command child that its
// owner stops, a server that answers a little at a time or an owner whose net.maxwait wraps, a
// start stopped by its owner while it holds the service's lock, an owner that traces the
// writability probe, and floods of output at -v (an owner's agent that leaves writers on its
// standard error while root's own stream is read slowly, another user's process at the port
// that answers with 100 MB). Each tqdctl ends, and goes on as for a server that does not answer.
// Runs as root, each tqdctl in a private mount namespace.
#include "controller/clientcommand_e2e.h"
#include "controller/server.h"
#include "controller/servicecontroller.h"
#include "controller/tracedchild.h"
#include "support/settingstable.h"

namespace e2e {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// How long a test lets a tqdctl run before it counts as held for ever (the controller's own
// bound is 40 s when it has no net.maxwait).
constexpr int kHeldMs = 100000;

std::string CommandLine(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& w : words)
        line += ShellQuote(w) + " ";
    return line;
}

// The client-command children of a tqdctl: its children that hold a socket (unlike the owner's
// other short steps).
std::vector<int> ClientChildren(int tqdctl)
{
    std::vector<int> out;
    DIR* d = opendir("/proc");
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        int pid = std::atoi(e->d_name);
        if (pid <= 1 || std::atoi(StatusField(pid, "PPid").c_str()) != tqdctl)
            continue;
        for (const auto& [fd, target] : Descriptors(pid))
            if (target.rfind("socket:", 0) == 0) {
                out.push_back(pid);
                break;
            }
    }
    if (d)
        closedir(d);
    return out;
}

// The owner stops every client-command child of its service as soon as it appears.
TEST_F(ClientCommandTest, StoppedChildIsKilled)
{
    struct Row {
        const char* command;
        std::string err;          // exact
        size_t fallbacks;         // runs of the server program's own flag
    };
    const Row rows[] = {
        { "status", "'main' tqd service is running but not responding.\n", 0 },
        { "checkpoint", "Checkpointing 'main' service...\n", 1 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        Fresh();
        Prepare();
        // Each child would wait long on the silent server without being stopped.
        WriteFile(D() + "/enviro", "net.maxwait=60\n");
        Configure(Service{ "tqd", "silent", "", "0" });
        Start(Root(), "tqd");
        int tqdctl = SpawnTqdctl(Root(), { row.command, "main" });
        int stopped = 0;
        int status = -1;
        for (int waited = 0; waited < kHeldMs && status < 0; waited += 50) {
            for (int pid : ClientChildren(tqdctl)) {
                std::vector<std::string> stat = StatFields(pid);
                if (!stat.empty() && stat[0] != "T" && stat[0] != "Z" && kill(pid, SIGSTOP) == 0)
                    ++stopped;
            }
            status = WaitChild(tqdctl, 50);
        }
        EXPECT_GE(stopped, 1);
        ASSERT_GE(status, 0) << "tqdctl waits for a stopped child";
        EXPECT_EQ(Slurp(D() + "/spawn.err"), row.err);
        EXPECT_EQ(Records("fallback").size(), row.fallbacks) << Slurp(Log());
        EXPECT_TRUE(ClientChildren(tqdctl).empty()) << "a stopped child was left behind";
    }
}

// An owner's net.maxwait whose milliseconds do not fit an int: the child's waits stay limited,
// and root's parent ends the command at its own deadline.
TEST_F(ClientCommandTest, OverflowingMaxWaitEndsAtTheDeadline)
{
    WriteFile(D() + "/enviro", "net.maxwait=2147484\n");
    Configure(Service{ "tqd", "silent", "", "0" });
    Start(Root(), "tqd");
    RunResult r = Tqdctl(Root(), { "status", "main" });
    EXPECT_EQ(r.err, "'main' tqd service is running but not responding.\n") << r.out;
    EXPECT_EQ(r.status, 0);
}

// A server that answers "admin stop" with a line every 1.5 s keeps each wait short: the whole
// command still ends, and the stop falls back to SIGTERM.
TEST_F(ClientCommandTest, DrippingServerEndsAtTheDeadline)
{
    Configure(Service{ "tqd", "drip", "", "0" });
    int pid = Start(Root(), "tqd");
    RunResult r = Tqdctl(Root(), { "stop", "main" });
    EXPECT_EQ(r.err, "Stopped 'main' tqd service.\nStopped 1 services.\n") << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(Command("user-admin").is_null()) << Slurp(Log());
    ASSERT_EQ(Records("signal").size(), 1u) << Slurp(Log());
    EXPECT_EQ(Records("signal")[0]["signal"], SIGTERM);
    EXPECT_TRUE(Gone(pid));
    EXPECT_FALSE(Exists(PidFile("tqd", "main")));
}

// The owner stops its own start while that holds the service's lock (inside the running check):
// root's start and stop both end with "busy" instead of waiting on the lock for ever, and touch
// nothing of the service.
TEST_F(ClientCommandTest, HeldLockMakesTheServiceBusy)
{
    if (!setuidUsable)
        GTEST_SKIP() << D() << " is mounted nosuid";
    WriteFile(D() + "/enviro", "net.maxwait=60\n");
    Configure(Service{ "tqd", "silent", "", "0" });
    int server = Start(Root(), "tqd");
    // The client child of its running check runs while it holds the lock.
    int holder = SpawnTqdctl(User(kOwner1), { "start", "main" });
    ASSERT_TRUE(WaitFor([&] { return !ClientChildren(holder).empty(); }, 30000));
    ASSERT_EQ(kill(holder, SIGSTOP), 0);
    std::string busy = "'main' tqd service is busy: another tqdctl is starting or stopping it. Try again later.";

    // Both at once, so that the test waits for one bound only.
    std::string w = D() + "/busy";
    ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
    std::string script;
    for (const char* cmd : { "start", "stop" })
        script += "( " + CommandLine(ProcessE2eTest::Command(Root(), { cmd, "main" }, true)) + "> " + w + "/" + cmd + ".out 2> " + w +
                  "/" + cmd + ".err; echo $? > " + w + "/" + cmd + ".rc ) &\n";
    script += "wait\n";
    RunResult r = RunProgram({ "/bin/bash", "-c", script }, CallerOptions());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* cmd : { "start", "stop" }) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(Slurp(w + "/" + cmd + ".rc"), "1\n");
        EXPECT_NE(Slurp(w + "/" + cmd + ".err").find(busy), std::string::npos) << Slurp(w + "/" + cmd + ".err");
    }
    EXPECT_TRUE(Alive(server));
    EXPECT_EQ(PidIn(PidFile("tqd", "main")), server);
    EXPECT_TRUE(Records("signal").empty()) << Slurp(Log());
    for (int pid : ClientChildren(holder))
        kill(pid, SIGKILL);
}

// The owner has a process of its own trace the writability probe that root runs as the owner
// (a "touch" on the service's PATH that has itself traced, standing for an owner who attaches
// to the real one) and never let go of it: root cannot see the probe end. Root's status and
// start give the probe up a short grace after it ended, find the directory not writable and
// end, instead of waiting until the tracer lets go.
TEST_F(ClientCommandTest, TracedProbeIsGivenUp)
{
    if (!traced::OwnerMayTrace())
        GTEST_SKIP() << "Yama forbids a user to trace its own processes here";
    std::string program = TQ_TEST_HELPER_DIR "/tracedchild_prog";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << "build the target tracedchild_prog first";
    std::string trap = D() + "/trap", touch = trap + "/touch", rec = D() + "/traced";
    ASSERT_EQ(mkdir(trap.c_str(), 0755), 0);
    ASSERT_EQ(RunProgram({ "cp", program, touch }).status, 0);
    ASSERT_EQ(mkdir(rec.c_str(), 0755), 0);
    chmod(rec.c_str(), 01777);
    Service service;
    service.path = trap + ":/usr/bin:/bin";
    service.environment = "        TRACED_DIR = \"" + rec + "\"\n";
    Configure(service);

    // Both at once, so that the test waits for one bound only.
    std::string w = D() + "/held";
    ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
    std::string script;
    for (const char* cmd : { "status", "start" })
        script += "( " + CommandLine(ProcessE2eTest::Command(Root(), { cmd, "main" }, true)) + "> " + w + "/" + cmd +
                  ".out 2> " + w + "/" + cmd + ".err; echo $? > " + w + "/" + cmd + ".rc ) &\n";
    script += "wait\n";
    auto start = std::chrono::steady_clock::now();
    RunResult r = RunProgram({ "/bin/bash", "-c", script }, CallerOptions());
    auto took = std::chrono::steady_clock::now() - start;
    bool refused = !traced::Recorded(rec, "refused").empty();
    size_t tracers = traced::EndTracers(rec, touch);
    if (refused)
        GTEST_SKIP() << "the owner may not trace its own process here";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tracers, 2u);
    // The controller's deadline (40 s without its own net.maxwait), the grace and a margin.
    EXPECT_LT(took, std::chrono::seconds(40 + 3 + 20)) << "held until the tracer let go";
    std::string notWritable = "Service 'main' tqd: Directory '" + D() + "/root' does not appear to be writable.";
    for (const char* cmd : { "status", "start" }) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(Slurp(w + "/" + cmd + ".rc"), "1\n");
        EXPECT_NE(Slurp(w + "/" + cmd + ".err").find(notWritable), std::string::npos) << Slurp(w + "/" + cmd + ".err");
    }
    EXPECT_FALSE(Exists(PidFile("tqd", "main")));
}

// What a run of tqdctl wrote, and how long it took to end.
struct TimedRun {
    RunResult result;
    std::chrono::steady_clock::duration took;
};

class RelayBoundsTest : public ClientCommandTest {
protected:
    // Runs tqdctl as root with its standard error read the way a slow terminal takes it, a
    // piece at a time with a pause after each, until it ends (its standard output goes to a
    // file). What it wrote to standard error is kept up to kKeptErr bytes.
    TimedRun RunReadSlowly(const std::vector<std::string>& args)
    {
        constexpr size_t kPiece = 4096;
        constexpr int kPauseMs = 20;
        constexpr size_t kKeptErr = 16 << 20;
        std::vector<std::string> cmd = ProcessE2eTest::Command(Root(), args, true);
        std::vector<std::string> env = CallerOptions().env;
        std::vector<char*> argv, envp;
        for (std::string& w : cmd)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string& v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string out = D() + "/slow.out";
        int err[2];
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int o1 = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o1, 1);
            dup2(err[1], 2);
            signal(SIGPIPE, SIG_DFL);
            environ = envp.data();
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        children.push_back(pid);
        TimedRun run;
        char piece[kPiece];
        for (ssize_t n; (n = read(err[0], piece, sizeof piece)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            if (run.result.err.size() < kKeptErr)
                run.result.err.append(piece, size_t(n));
            SleepMillis(kPauseMs);
        }
        close(err[0]);
        run.result.status = WaitChild(pid, kHeldMs);
        run.took = std::chrono::steady_clock::now() - start;
        run.result.out = Slurp(out);
        return run;
    }
};

// The controller's deadline (40 s without its own net.maxwait), the grace and a margin: a -v
// run that goes past it was held by what it copies.
constexpr auto kRelayBound = std::chrono::seconds(40 + 3 + 20);

// The owner's alt-sync agent, asked by the owner's own service, leaves a process behind that
// floods its standard error (the child's, which root copies at -v) for ever, while root's own
// standard error is read slowly. Root's status ends within its deadline and grace, with a part of
// the flood shown and the rest said to be left out.
TEST_F(RelayBoundsTest, FloodingAgentEndsWithinTheBound)
{
    std::string tools = D() + "/tools";
    ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
    WriteFile(tools + "/altsync",
              "#!/bin/sh\n"
              "yes 'flood from the agent' >&2 &\n"
              "read request\n"
              "echo '{\"result\":\"success\"}'\n",
              0755);
    json script = json::array({
        { { "func", "client-AltSync" }, { "altSync", "status" }, { "confirm", "dm-AltSync" } },
    });
    WriteFile(D() + "/script.json", json::array({ script }).dump());
    Service service{ "tqd", "script", "", "0" };
    service.environment = "        STANDIN_SCRIPT = \"" + D() + "/script.json\"\n"
                          "        TQALTSYNC = \"" + tools + "/altsync\"\n";
    Configure(service);
    Start(Root(), "tqd");

    TimedRun run = RunReadSlowly({ "-v", "1", "status", "main" });
    EXPECT_LT(run.took, kRelayBound) << "held while the agent's writer floods";
    EXPECT_NE(run.result.err.find("flood from the agent\n"), std::string::npos) << run.result.out;
    EXPECT_NE(run.result.err.find(" bytes of output left out\n"), std::string::npos) << run.result.out;
    EXPECT_LT(run.result.err.size(), size_t(4 << 20));
    EXPECT_FALSE(Command("dm-AltSync").is_null()) << Slurp(Log());
}

// Another user's process at the port of a stopped service answers root's "info" with 100 MB of
// output. Root's -v status ends within its deadline and grace, shows the first 64 KiB of it and
// says how much was left out.
TEST_F(RelayBoundsTest, FloodingStrangerIsCut)
{
    constexpr long long kFlood = 100LL << 20;
    constexpr long long kPiece = 65536;
    json script = json::array({ { { "func", "!flood" }, { "bytes", std::to_string(kFlood) } } });
    WriteFile(D() + "/script.json", json::array({ script }).dump());
    Configure(Service{ "tqd", "script", "", "0" });
    StartAtPort(kOwner2);

    auto start = std::chrono::steady_clock::now();
    RunResult r = Tqdctl(Root(), { "-v", "1", "status", "main" });
    EXPECT_LT(std::chrono::steady_clock::now() - start, kRelayBound);
    ASSERT_FALSE(Command("user-info").is_null()) << Slurp(Log());
    // Each message's text and the newline after it; the first message is what is kept.
    long long written = kFlood + kFlood / kPiece;
    std::string said = "\n... " + std::to_string(written - kPiece) + " bytes of output left out\n";
    EXPECT_NE(r.out.find("Output: " + std::string(size_t(kPiece), 'x') + said), std::string::npos)
        << r.out.substr(0, 200) << "..." << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    EXPECT_LT(r.out.size(), size_t(kPiece * 2));
}

// The owner's own server at the port answers each "info" with a failure just before the
// controller's deadline (a line every half second keeps each wait short), so that the status
// question asks it again: the whole question still ends within one deadline and the grace.
// Asked in this process, whose net.maxwait of 1 s makes the deadline 11 s.
TEST_F(ClientCommandTest, SlowFailingServerHoldsStatusForOneDeadline)
{
    struct Maxwait {
        long long saved = SettingsTable::Value(TuneNetMaxwait);
        Maxwait() { SettingsTable::SetValue(TuneNetMaxwait, 1); }
        ~Maxwait() { SettingsTable::SetValue(TuneNetMaxwait, saved); }
    } maxwait;
    const long long deadlineMs = Server::ChildDeadlineMs();
    // The controller's grace for a killed child, and room for a loaded machine, well short of a
    // second deadline.
    const long long graceMs = 3000, slackMs = 2000;
    json slow = json::array();
    for (long long ms = 0; ms < deadlineMs - 2000; ms += 500) {
        slow.push_back({ { "func", "client-OutputInfo" }, { "level", "0" }, { "data", "Still working." } });
        slow.push_back({ { "func", "!sleep" }, { "seconds", "0.5" } });
    }
    slow.push_back({ { "func", "!close" } });
    WriteFile(D() + "/script.json", json::array({ slow }).dump());
    Configure(Service{ "tqd", "script", "", "0" });
    StartAtPort(kOwner1);

    ServiceController controller;
    controller.SetPidDirectory(Run().c_str());
    Error e;
    controller.LoadConfig((Conf() + "/tqdctl.conf").c_str(), &e);
    ASSERT_FALSE(e.Test());
    Server* s = controller.FindServer("main", ServiceTQD);
    ASSERT_NE(s, nullptr);
    auto start = std::chrono::steady_clock::now();
    int running = s->IsRunning(&e);
    auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(running, 0);
    EXPECT_FALSE(Records("closed").empty()) << "the server was not asked again; " << Slurp(Log());
    EXPECT_LT(tookMs.count(), deadlineMs + graceMs + slackMs) << "each question to the server had its own deadline";
}

} // namespace
} // namespace e2e
