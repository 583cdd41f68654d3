// Root types a tqdctl command in an interactive shell: no process that runs as the service owner
// while tqdctl waits for it may hold root's terminal, or push input into root's shell through it.
// The owner's programs probe their terminal and try; a pseudo-terminal shows what the shell reads
// next. Runs as root, each tqdctl in a private mount namespace.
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

    // Runs tqdctl as root on a new controlling terminal; the pty runner's report.
    json OnTerminal(const Strings& args)
    {
        Strings cmd = { "python3", std::string(TQ_SOURCE_DIR "/tests/controller/pty_run.py"), "--" };
        for (const std::string& w : ProcessE2eTest::Command(Root(), args, false))
            cmd.push_back(w);
        RunResult r = RunProgram(cmd, CallerOptions());
        EXPECT_EQ(r.status, 0) << r.err;
        json report = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
        return report.is_discarded() ? json::object() : report;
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

} // namespace
} // namespace e2e
