// Root types a tqdctl command in an interactive shell: no process that runs as the service owner
// while tqdctl waits for it may hold root's terminal, or push input into root's shell through it.
// The owner's programs probe their terminal and try; a pseudo-terminal shows what the shell reads
// next. exec's program, which root runs in the foreground, is given a terminal of its own that
// tqdctl relays to root's. Runs as root, each tqdctl in a private mount namespace.
#include "controller/clientcommand_e2e.h"

namespace e2e {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

class TerminalTest : public ClientCommandTest {
protected:
    // A `touch` of the owner's that probes its terminal before it touches.
    std::string ProbingTouch()
    {
        std::string tools = D() + "/tools";
        mkdir(tools.c_str(), 0755);
        WriteFile(tools + "/touch",
                  "#!/usr/bin/env python3\n"
                  "import sys\n"
                  "sys.path.insert(0, " + json(D() + "/bin").dump() + ")\n"
                  "from standin_server import log, terminal_probe\n"
                  "log({'event': 'touch', 'terminal': terminal_probe()})\n"
                  "open(sys.argv[-1], 'a').close()\n",
                  0755);
        return tools + ":/usr/bin:/bin";
    }

    // Runs tqdctl on a new controlling terminal (as root unless another caller is named); the
    // pty runner's report. `runner` are the runner's own options.
    json OnTerminal(const Strings& args, const Caller& caller = Root(), const Strings& runner = {})
    {
        Strings cmd = { "python3", std::string(TQ_SOURCE_DIR "/tests/controller/pty_run.py") };
        cmd.insert(cmd.end(), runner.begin(), runner.end());
        cmd.push_back("--");
        for (const std::string& w : ProcessE2eTest::Command(caller, args, false))
            cmd.push_back(w);
        RunResult r = RunProgram(cmd, CallerOptions());
        EXPECT_EQ(r.status, 0) << r.err;
        json report = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
        return report.is_discarded() ? json::object() : report;
    }

    // The `other` service "prog": the terminal stand-in, run by the owner.
    void ConfigureProgram()
    {
        std::string program = D() + "/bin/terminal_standin.py";
        ASSERT_EQ(RunProgram({ "cp", TQ_SOURCE_DIR "/tests/controller/terminal_standin.py", program }).status, 0);
        chmod(program.c_str(), 0755);
        WriteConf("other prog {\n"
                  "    Execute = \"" + program + "\"\n"
                  "    Owner = " + kOwner1 + "\n"
                  "    Environment {\n"
                  "        PATH = \"/usr/bin:/bin\"\n"
                  "        STANDIN_LOG = \"" + Log() + "\"\n"
                  "    }\n"
                  "}\n");
    }

    // The one record of this kind that the stand-in logged; null when there is none.
    json OnlyRecord(const std::string& event) const
    {
        std::vector<json> found = Records(event);
        EXPECT_EQ(found.size(), 1u) << event << ":\n" << Slurp(Log());
        return found.size() == 1 ? found[0] : json();
    }

    // Ends the processes the stand-in left behind.
    void EndLeftBehind()
    {
        for (const json& left : Records("left"))
            kill(left["pid"].get<int>(), SIGKILL);
    }
};

TEST_F(TerminalTest, OwnerProcessesHaveNoTerminal)
{
    struct Row {
        const char* label;
        Strings args;
        bool serverRuns;
        bool port;             // TQPORT configured (else the server program is asked)
        const char* event;     // the probe's record; null: only watched from outside
        bool clientChild;      // a client-command child is expected among the watched
    };
    // At a debug level the owner's processes write through pipes that tqdctl copies out.
    const Row rows[] = {
        { "writability probe", { "status", "main" }, false, true, "touch", false },
        { "client-command child", { "status", "main" }, true, true, nullptr, true },
        { "checkpoint fallback", { "checkpoint", "main" }, false, true, "fallback", false },
        { "server's own settings run", { "status", "main" }, false, false, "fallback", false },
        { "writability probe at -v 1", { "-v", "1", "status", "main" }, false, true, "touch", false },
        { "client-command child at -v 1", { "-v", "1", "status", "main" }, true, true, nullptr, true },
        { "checkpoint fallback at -v 1", { "-v", "1", "checkpoint", "main" }, false, true, "fallback", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Fresh();
        Prepare();
        Service service{ "tqd", "silent", "", "0" };
        service.path = ProbingTouch();
        service.port = row.port;
        Configure(service);
        if (row.serverRuns)
            Start(Root(), "tqd");

        json report = OnTerminal(row.args);
        std::string transcript = report.value("transcript", "");
        EXPECT_NE(transcript.find("TQDCTL-DONE:"), std::string::npos) << transcript;
        EXPECT_NE(transcript.find("READ:[clean]"), std::string::npos) << "root's shell read injected input:\n"
                                                                        << transcript;
        EXPECT_EQ(transcript.find("INJECTED"), std::string::npos) << transcript;

        std::vector<json> probes = Records("touch");
        for (const json& f : Records("fallback"))
            probes.push_back(f);
        if (row.event) {
            ASSERT_FALSE(Records(row.event).empty()) << Slurp(Log());
        }
        for (const json& p : probes) {
            EXPECT_EQ(p["terminal"]["tty_nr"], 0) << p.dump();
            EXPECT_EQ(p["terminal"]["dev_tty"], false) << p.dump();
            EXPECT_EQ(p["terminal"]["injected"], false) << p.dump();
            EXPECT_EQ(p["terminal"]["std_tty"], json::array()) << p.dump();
        }
        if (row.args[0] == "-v") {
            EXPECT_NE(transcript.find("Setting umask to:"), std::string::npos) << transcript;
        }
        // Processes of the owner seen from outside while tqdctl ran (the client children and the
        // owner's file steps, forks of tqdctl): none has a controlling terminal.
        int clientChildren = 0;
        for (const json& w : report.value("watched", json::array())) {
            EXPECT_EQ(w["tty_nr"], 0) << w.dump();
            EXPECT_EQ(w["tty_fds"], 0) << w.dump();
            if (w["exe"] == TqdctlBinary())
                ++clientChildren;
        }
        if (row.clientChild) {
            EXPECT_GE(clientChildren, 1) << report.dump();
        }
    }
}

// Root runs the owner's program with exec on its terminal: the program runs in a session of its
// own on a terminal of its own, of root's window size, that tqdctl relays to root's (input, output,
// window changes, the interrupt and end-of-file keys), and exec's status follows the program's.
// No process of the owner's holds root's terminal, as controlling terminal or on a descriptor,
// while exec runs or after it, also one that the program leaves behind holding its own terminal
// (which does not hold tqdctl either); what that one pushes into its terminal's input never
// reaches root's shell. Root's terminal is as it was on every way out: the program's end, a
// signal that ends tqdctl (passed on to the program), and a stop of the program, which stops
// tqdctl too until the shell continues it.
TEST_F(TerminalTest, ExecOnRootsTerminalGetsATerminalOfItsOwn)
{
    struct Row {
        const char* label;
        json steps;               // the runner's steps: [mark, action]
        Strings words;            // the stand-in's words
        bool toFile;              // tqdctl's standard output is a file
        bool jobControl;          // the shell runs tqdctl as a job
        int status;               // exec's
        Strings shown;            // texts the transcript must show
        json streams;             // the program's standard streams that are a terminal
        bool programKilled;       // the program is ended (by a signal passed on)
    };
    auto step = [](const char* mark, const json& action) { return json::array({ mark, action }); };
    auto signal = [](int sig) { return json{ { "signal", sig }, { "exe", TqdctlBinary() } }; };
    json all = { 0, 1, 2 };
    const Row rows[] = {
        { "input, output, window change, exit status",
          json::array({ step("READY", "hello\r"), step("GOT:hello", json{ { "rows", 40 }, { "cols", 120 } }),
                        step("SIZE:40x120", "exit 3\r") }),
          { "leave", "talk" }, false, false, 1, { "GOT:hello", "SIZE:40x120", "exited with status 3" }, all, false },
        { "end-of-file key", json::array({ step("READY", "\x04") }), { "leave", "talk" }, false, false, 0,
          { "EOF-SEEN" }, all, false },
        { "interrupt key", json::array({ step("READY", "\x03") }), { "leave", "talk" }, false, false, 1,
          { "exited on signal 2" }, all, false },
        { "standard output to a file", json::array(), { "leave", "out" }, true, false, 0, {}, { 0, 2 }, false },
        { "tqdctl terminated", json::array({ step("READY", signal(SIGTERM)) }), { "leave", "talk" }, false, false,
          128 + SIGTERM, {}, all, true },
        { "tqdctl hung up", json::array({ step("READY", signal(SIGHUP)) }), { "leave", "talk" }, false, false,
          128 + SIGHUP, {}, all, true },
        { "tqdctl interrupted", json::array({ step("READY", signal(SIGINT)) }), { "leave", "talk" }, false, false,
          255, {}, all, true },
        { "the program stops",
          json::array({ step("READY", "stop\r"),
                        step("SUSPENDED", json::array({ json{ { "modes", "suspended" } }, "\n" })),
                        step("CONTINUED", "exit 0\r") }),
          { "leave", "talk" }, false, true, 0, { "STOPPING", "SUSPENDED", "CONTINUED" }, all, false },
    };
    // Since Linux 6.2 a kernel may refuse TIOCSTI to every process without CAP_SYS_ADMIN.
    bool injects = Trim(Slurp("/proc/sys/dev/tty/legacy_tiocsti")) != "0";
    if (!injects)
        std::cout << "[ NOTE ] the kernel refuses TIOCSTI here: no injection is tried\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Fresh();
        Prepare();
        ConfigureProgram();
        std::string out = D() + "/exec.out";
        Caller root = Root();
        if (row.toFile)
            root.setup = "exec >" + ShellQuote(out) + ";";
        Strings args = { "exec", "-t", "other", "prog", "--" };
        args.insert(args.end(), row.words.begin(), row.words.end());
        Strings runner = { "--rows", "33", "--cols", "91", "--steps", row.steps.dump(), "--holders", "--limit", "60" };
        if (row.jobControl)
            runner.push_back("--job-control");
        json report = OnTerminal(args, root, runner);
        ASSERT_TRUE(WaitFor([&] { return !Records("left").empty(); })) << Slurp(Log());
        std::string transcript = report.value("transcript", "");
        int rootTty = report.value("tty_rdev", -1);

        EXPECT_NE(transcript.find("TQDCTL-DONE:" + std::to_string(row.status) + "\r\n"), std::string::npos)
            << transcript;
        for (const std::string& text : row.shown) {
            EXPECT_NE(transcript.find(text), std::string::npos) << text << " in:\n" << transcript;
        }
        if (row.toFile) {
            EXPECT_EQ(Slurp(out), "OUT-LINE\n");
        }
        for (const json& h : report.value("holders", json::array()))
            ADD_FAILURE() << "a process of another user holds root's terminal: " << h.dump();
        json modes = report.value("modes", json::object());
        EXPECT_EQ(modes["done"], modes["start"]) << "root's terminal was left changed";
        if (row.jobControl) {
            EXPECT_EQ(modes["suspended"], modes["start"]) << "root's terminal stayed changed while tqdctl was stopped";
        }

        json probe = OnlyRecord("probe");
        EXPECT_NE(probe.value("tty_nr", 0), 0) << probe.dump();
        EXPECT_NE(probe.value("tty_nr", 0), rootTty) << probe.dump();
        EXPECT_EQ(probe["own_session"], true) << probe.dump();
        EXPECT_EQ(probe["std_tty"], row.streams) << probe.dump();
        EXPECT_EQ(probe["size"], json({ 33, 91 })) << probe.dump();
        if (row.programKilled) {
            EXPECT_TRUE(WaitFor([&] { return !Alive(probe.value("pid", 0)); })) << "the program still runs";
        }

        json left = OnlyRecord("left");
        EXPECT_NE(left.value("tty_nr", 0), rootTty) << left.dump();
        for (const json& fd : left.value("fds", json::array()))
            EXPECT_NE(fd, report["tty"]) << left.dump();
        if (injects) {
            EXPECT_NE(transcript.find("READ:[clean]"), std::string::npos)
                << "root's shell read injected input:\n" << transcript;
        }
        EndLeftBehind();
    }
}

// Root's terminal hangs up while exec runs, and tqdctl, whose caller ignores hang-ups, goes on:
// the program reads the end of its input through its own terminal, at the start of a line. A
// line it had begun is handed over first (a program that reads whole lines then gets it as its
// last one, ended by the end of the input).
TEST_F(TerminalTest, ExecInputEndsWithRootsTerminal)
{
    struct Row {
        const char* label;
        const char* typed;
        bool eof;          // the program reads the end of its input after the line
    };
    const Row rows[] = {
        { "after a whole line", "abc\r", true },
        { "within a line", "abc", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Fresh();
        Prepare();
        ConfigureProgram();
        Caller root = Root();
        root.setup = "trap '' HUP;";
        json steps = json::array({ json::array({ "READY", row.typed }),
                                   json::array({ "abc", json{ { "hangup", true } } }) });
        OnTerminal({ "exec", "-t", "other", "prog", "--", "talk" }, root, { "--steps", steps.dump(), "--limit", "60" });
        EXPECT_TRUE(WaitFor([&] { return !Records("line").empty(); })) << Slurp(Log());
        if (row.eof) {
            EXPECT_TRUE(WaitFor([&] { return !Records("eof").empty(); })) << Slurp(Log());
        }
        std::vector<json> lines = Records("line");
        ASSERT_EQ(lines.size(), 1u) << Slurp(Log());
        EXPECT_EQ(lines[0]["line"], "abc");
        // The program that did not read the end of its input waits for more.
        if (!row.eof) {
            for (const json& p : Records("probe"))
                kill(p["pid"].get<int>(), SIGKILL);
        }
    }
}

// The owner's exec on its own terminal keeps that terminal and the caller's session.
TEST_F(TerminalTest, OwnersExecKeepsItsTerminal)
{
    if (!setuidUsable)
        GTEST_SKIP() << "the file system of the test tree ignores set-user-id";
    ConfigureProgram();
    json report = OnTerminal({ "exec", "-t", "other", "prog", "--", "talk" }, User(kOwner1),
                             { "--rows", "33", "--cols", "91", "--steps", R"([["READY", "hi\r"], ["GOT:hi", "exit 0\r"]])" });
    std::string transcript = report.value("transcript", "");
    EXPECT_NE(transcript.find("TQDCTL-DONE:0\r\n"), std::string::npos) << transcript;
    json probe = OnlyRecord("probe");
    EXPECT_EQ(probe.value("tty_nr", 0), report.value("tty_rdev", -1)) << probe.dump();
    EXPECT_EQ(probe["own_session"], false) << probe.dump();
    EXPECT_EQ(probe["std_tty"], json({ 0, 1, 2 })) << probe.dump();
    EXPECT_EQ(probe["size"], json({ 33, 91 })) << probe.dump();
}

// Root's exec whose streams are no terminal passes them to the program as they are, and the
// program still runs in a session of its own, without a controlling terminal.
TEST_F(TerminalTest, ExecWithoutTerminalHasASessionOfItsOwn)
{
    ConfigureProgram();
    RunOptions options = CallerOptions();
    options.input = "hello\nexit 4\n";
    RunResult r = RunProgram(ProcessE2eTest::Command(Root(), { "exec", "-t", "other", "prog", "--", "talk" }, true), options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "READY\nGOT:hello\n");
    EXPECT_NE(r.err.find("exited with status 4"), std::string::npos) << r.err;
    json probe = OnlyRecord("probe");
    EXPECT_EQ(probe["tty_nr"], 0) << probe.dump();
    EXPECT_EQ(probe["own_session"], true) << probe.dump();
    EXPECT_EQ(probe["std_tty"], json::array()) << probe.dump();
}

} // namespace
} // namespace e2e
