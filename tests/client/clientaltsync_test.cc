// The alt-sync agent exchange driven by the Python stand-in server: real agents (Python and
// shell scripts, a Unix-domain socket served by Python) record their argv and every line they
// read; Python's json module judges each request line, strace the programs run, and the
// stand-in records what the client answered.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/clientaltsync.h"
#include "client/clientapi.h"
#include "client/clientpeerpolicy.h"
#include "client/clientuser.h"
#include "client/standin.h"
#include "common/filefixture.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "support/error.h"

using nlohmann::json;

namespace {

const std::string kAgent = TQ_SOURCE_DIR "/tests/client/altsync_agent.py";
// The interpreter itself, so that no wrapper script stands between the client and the agent.
const std::string kPython = "/usr/bin/python3";

class NotesUi : public ClientUser {
public:
    void ReportError(Error* e) override { Note(e); }
    void ReportMessage(Error* e) override { Note(e); }
    void WriteInfo(char, const char*) override {}
    void WriteError(const char* text) override { notes.push_back(text); }
    void Note(Error* e)
    {
        StrBuf t;
        e->Format(&t, 0);
        std::string s = t.Text();
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        notes.push_back(s);
    }
    std::vector<std::string> notes;
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

std::vector<json> JsonLines(const std::string& path)
{
    std::vector<json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (json j = json::parse(line, nullptr, false); !j.is_discarded())
            out.push_back(j);
    return out;
}

json AltSync(json vars)
{
    vars["func"] = "client-AltSync";
    if (!vars.contains("altSync"))
        vars["altSync"] = "check";
    return vars;
}

// A peer policy that answers from a list, one verdict a question (no once the list is used up),
// and counts the questions.
class ListedPolicy : public ClientPeerPolicy {
public:
    explicit ListedPolicy(std::vector<bool> verdicts) : verdicts(std::move(verdicts)) {}
    bool ReachesUser(Client&) override
    {
        size_t i = asked++;
        return i < verdicts.size() && verdicts[i];
    }
    bool MayRecordKey(Client&) override { return false; }

    std::vector<bool> verdicts;
    size_t asked = 0;
};

struct Outcome {
    std::vector<std::string> notes;
    std::vector<json> answers;  // messages the client sent back, other than its own commands
    int errors = 0;
};

class ClientAltSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logPath = dir / "agent.log";
        env.Set("ALTSYNC_LOG", logPath);
        env.Set("TQALTSYNC", kPython + " " + kAgent);
        env.Set("TQUSER", "tqtagent");
        env.Set("TQCLIENT", "tqtws");
        env.Set("TQCHARSET", std::nullopt);
    }

    // Runs one script of server messages; what the user was told and what the server got.
    Outcome Run(const json& messages, const RpcDispatch* extra = nullptr, ClientPeerPolicy* policy = nullptr)
    {
        TempDir d("tqtalt");
        StandinServer server(d.Path(), "serve", json::array({ messages }));
        Outcome o;
        {
            ClientApi api;
            api.SetPort(server.Address().c_str());
            if (extra)
                api.GetClient()->Service()->AddDispatcher(extra);
            api.GetClient()->SetPeerPolicy(policy);
            Error e;
            api.Init(&e);
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            NotesUi ui;
            api.Run("script", &ui);
            o.errors = api.GetErrors();
            api.Final(&e);
            o.notes = ui.notes;
        }
        for (int i = 0; i < 100 && server.Find("release2").is_null(); ++i)
            usleep(50000);
        for (json& m : server.Messages()) {
            std::string f = m["func"];
            if (f.rfind("dm-", 0) == 0)
                o.answers.push_back(m);
        }
        return o;
    }

    std::vector<json> AgentEvents(const std::string& kind)
    {
        std::vector<json> out;
        for (json& j : JsonLines(logPath))
            if (j["event"] == kind)
                out.push_back(j);
        return out;
    }

    TempDir dir { "tqtalt" };
    ScopedEnv env;
    std::string logPath;
};

TEST_F(ClientAltSyncTest, RequestIsOneCompactLineWithSortedMembers)
{
    json request = AltSync({ { "count", "007" }, { "flag", "true" }, { "neg", "-05" }, { "zero", "0" },
                             { "big", "123456789012345678901234567890" }, { "name", "caf\xc3\xa9" },
                             { "bad:hex", "78ff" }, { "func2", "f" }, { "state", "s" }, { "handle", "h" },
                             { "message", "m" }, { "message2", "m" }, { "RecKind", "r" }, { "decline", "dm-No" },
                             { "confirm", "dm-Ok" } });
    Outcome o = Run(json::array({ request }));
    EXPECT_EQ(o.notes, std::vector<std::string>{});
    std::vector<json> lines = AgentEvents("request");
    ASSERT_GE(lines.size(), 1u);
    std::string line = lines[0]["line"];

    // Python's json module as the judge: one object, written back compactly with sorted keys
    // it gives the same text.
    RunOptions in;
    in.input = line;
    RunResult judged = RunProgram({ "python3", "-c",
                                    "import json,sys\n"
                                    "l=sys.stdin.read()\n"
                                    "o=json.loads(l)\n"
                                    "assert isinstance(o, dict)\n"
                                    "print(l == json.dumps(o, separators=(',',':'), sort_keys=True, ensure_ascii=False))\n"
                                    "print(' '.join(o))" },
                                  in);
    EXPECT_EQ(judged.status, 0) << judged.err;
    EXPECT_EQ(judged.out, "True\naltSync bad big client count flag name neg port server user zero\n") << line;

    json sent = json::parse(line);
    EXPECT_EQ(sent["count"], "007");
    EXPECT_EQ(sent["flag"], true);
    EXPECT_EQ(sent["neg"], -5);
    EXPECT_EQ(sent["zero"], 0);
    EXPECT_EQ(sent["big"], "123456789012345678901234567890");
    EXPECT_EQ(sent["name"], "caf\xc3\xa9");
    EXPECT_EQ(sent["bad"], "x\xef\xbf\xbd");
    EXPECT_EQ(sent["server"], 46);
    EXPECT_EQ(sent["user"], "tqtagent");
    EXPECT_EQ(sent["client"], "tqtws");
    EXPECT_EQ(std::string(sent["port"]).rfind("127.0.0.1:", 0), 0u);

    ASSERT_EQ(o.answers.size(), 1u);
    EXPECT_EQ(o.answers[0]["func"], "dm-Ok");
    EXPECT_EQ(o.answers[0]["vars"]["status"], "pass");
}

// JSON would carry a name of bad bytes only with its bytes replaced; two such names would
// become one member twice, and the agent would see one of them. The request is refused.
TEST_F(ClientAltSyncTest, ANameThatIsNotUtf8RefusesTheRequest)
{
    Outcome o = Run(json::array({ AltSync({ { "hex:66ff67", "1" }, { "hex:66fe67", "2" }, { "confirm", "dm-Ok" } }),
                                  AltSync({ { "confirm", "dm-Ok" }, { "seq", "2" } }) }));
    EXPECT_EQ(o.notes, std::vector<std::string>{ "AltSync Error: variable name \"f\xef\xbf\xbdg\" is not valid UTF-8" });
    ASSERT_EQ(o.answers.size(), 1u);
    EXPECT_EQ(o.answers[0]["vars"]["seq"], "2");
    std::vector<json> lines = AgentEvents("request");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0]["line"].get<std::string>().find("\"f"), std::string::npos) << lines[0]["line"];
}

TEST_F(ClientAltSyncTest, RepliesDecideTheStep)
{
    struct Row {
        const char* want;
        const char* status;  // of the answer to "confirm", or "" for none
        const char* note;    // what the user is told, or ""
    } rows[] = {
        { "{\"result\":0}", "pass", "" },
        { "{\"result\":\"success\"}", "pass", "" },
        { "{\"result\":true}", "pass", "" },
        { "{\"result\":3}", "", "" },
        { "{\"result\":\"error\"}", "", "" },
        { "{\"result\":false,\"error\":\"disk full\"}", "", "AltSync Error: disk full" },
        { "{\"result\":false,\"error\":42}", "", "AltSync Error: 42" },
        { "{\"result\":1.5}", "", "AltSync Error: JSON response missing 'result' key: {\"result\":1.5}" },
        { "[1,2]", "", "AltSync Error: JSON response missing 'result' key: [1,2]" },
        { "hello there", "", "AltSync Error: Invalid JSON response: hello there" },
        { "{\"result\":\"maybe\"}", "", "AltSync Error: JSON response contains invalid 'result' value: {\"result\":\"maybe\"}" },
        { "{\"result\":\"pass\"}", "fail", "AltSync Error: Cannot passthrough AltSync command: check" },
        { "{\"result\":\"success\",\"check\":\"pass\"}", "fail", "AltSync Error: Cannot passthrough AltSync command: check" },
    };
    for (const Row& r : rows) {
        Outcome o = Run(json::array({ AltSync({ { "want", r.want }, { "confirm", "dm-Ok" } }) }));
        std::vector<std::string> note;
        if (*r.note)
            note.push_back(r.note);
        EXPECT_EQ(o.notes, note) << r.want;
        if (*r.status) {
            ASSERT_EQ(o.answers.size(), 1u) << r.want;
            EXPECT_EQ(o.answers[0]["vars"]["status"], r.status) << r.want;
        } else {
            EXPECT_TRUE(o.answers.empty()) << r.want;
        }
    }
}

TEST_F(ClientAltSyncTest, RequestedResultsComeBackAsReplyVariables)
{
    json want = { { "result", "success" }, { "a", "1" }, { "b0", "x" }, { "b1", true }, { "b3", "z" }, { "c", "no" } };
    Outcome o = Run(json::array({ AltSync({ { "want", want.dump() }, { "altSyncResults", "a,b*" }, { "confirm", "dm-Ok" } }) }));
    ASSERT_EQ(o.answers.size(), 1u);
    json vars = o.answers[0]["vars"];
    EXPECT_EQ(vars["a"], "1");
    EXPECT_EQ(vars["b0"], "x");
    EXPECT_EQ(vars["b1"], "true");
    EXPECT_FALSE(vars.contains("b3"));
    EXPECT_FALSE(vars.contains("c"));
    EXPECT_EQ(vars["status"], "pass");
}

TEST_F(ClientAltSyncTest, WithoutAnAgentTheServerHearsUnset)
{
    env.Set("TQALTSYNC", "unset");
    Outcome declined = Run(json::array({ AltSync({ { "confirm", "dm-Ok" }, { "decline", "dm-No" } }) }));
    ASSERT_EQ(declined.answers.size(), 1u);
    EXPECT_EQ(declined.answers[0]["func"], "dm-No");
    EXPECT_EQ(declined.answers[0]["vars"]["status"], "unset");
    Outcome confirmed = Run(json::array({ AltSync({ { "confirm", "dm-Ok" } }) }));
    ASSERT_EQ(confirmed.answers.size(), 1u);
    EXPECT_EQ(confirmed.answers[0]["func"], "dm-Ok");
    EXPECT_TRUE(AgentEvents("start").empty());
}

TEST_F(ClientAltSyncTest, AnAgentThatEndsIsStartedAgainAndSilenceIsFailure)
{
    json script = json::array({
        AltSync({ { "want", "THEN_EXIT:{\"result\":\"success\"}" }, { "confirm", "dm-Ok" }, { "seq", "1" } }),
        AltSync({ { "want", "EXIT" }, { "code", "0" }, { "confirm", "dm-Ok" }, { "seq", "2" } }),
        AltSync({ { "want", "EXIT" }, { "code", "5" }, { "confirm", "dm-Ok" }, { "seq", "3" } }),
        AltSync({ { "confirm", "dm-Ok" }, { "seq", "4" } }),
    });
    Outcome o = Run(script);
    // Each of the first three ended its agent: four agents in all.
    std::vector<json> starts = AgentEvents("start");
    EXPECT_EQ(starts.size(), 4u);
    std::vector<std::string> seqs;
    for (json& a : o.answers)
        seqs.push_back(a["vars"]["seq"]);
    EXPECT_EQ(seqs, (std::vector<std::string>{ "1", "4" }));
    EXPECT_EQ(o.notes, (std::vector<std::string>{ "AltSync Error: agent ended without a reply",
                                                  "AltSync Error: agent ended without a reply" }));
}

// An agent that read a request and ended without a word may have acted on it: the step fails
// and the request is not sent to a new agent. The next request starts one.
TEST_F(ClientAltSyncTest, AnAgentThatReadTheRequestIsNotAskedAgain)
{
    Outcome o = Run(json::array({ AltSync({ { "confirm", "dm-Ok" }, { "seq", "1" } }),
                                  AltSync({ { "want", "EXIT_ONCE" }, { "confirm", "dm-Ok" }, { "seq", "2" } }),
                                  AltSync({ { "confirm", "dm-Ok" }, { "seq", "3" } }) }));
    std::vector<std::string> seqs;
    for (json& a : o.answers)
        seqs.push_back(a["vars"]["seq"]);
    EXPECT_EQ(seqs, (std::vector<std::string>{ "1", "3" }));
    EXPECT_EQ(o.notes, std::vector<std::string>{ "AltSync Error: agent ended without a reply" });
    int asked = 0;
    for (json& r : AgentEvents("request"))
        asked += r["line"].get<std::string>().find("\"seq\":2") != std::string::npos;
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(AgentEvents("start").size(), 2u);
}

TEST_F(ClientAltSyncTest, AgentThatDoesNotAnswerIsGivenUpAfterMaxwait)
{
    ScopedTunable maxwait("net.maxwait", 1);
    Outcome o = Run(json::array({ AltSync({ { "want", "HANG" }, { "confirm", "dm-Ok" }, { "seq", "1" } }),
                                  AltSync({ { "confirm", "dm-Ok" }, { "seq", "2" } }) }));
    ASSERT_EQ(o.answers.size(), 1u);
    EXPECT_EQ(o.answers[0]["vars"]["seq"], "2");
    EXPECT_EQ(o.notes, std::vector<std::string>{ "AltSync Error: no reply within net.maxwait" });
    EXPECT_EQ(AgentEvents("start").size(), 2u);
}

TEST_F(ClientAltSyncTest, ServerValuesStayInsideTheirWordsAndNeverNameTheProgram)
{
    std::string trace = dir / "execve.trace";
    env.Set("TQALTSYNC", kPython + " " + kAgent + " --port=%TQPORT% %user% %evil% %missing% 100%% \"two words\"");
    // strace follows this test process from here on and records every program it runs.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t tracer = fork();
    if (tracer == 0) {
        dup2(ready[1], 2);
        close(ready[0]);
        execlp("strace", "strace", "-f", "-s", "256", "-e", "trace=execve", "-o", trace.c_str(), "-p",
               std::to_string(getppid()).c_str(), (char*)nullptr);
        _exit(127);
    }
    close(ready[1]);
    std::string said;
    char c;
    while (said.find("attached") == std::string::npos && read(ready[0], &c, 1) == 1)
        said += c;
    Outcome o = Run(json::array({ AltSync({ { "evil", "a b;touch x" }, { "confirm", "dm-Ok" } }) }));
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    close(ready[0]);

    ASSERT_EQ(o.answers.size(), 1u);
    std::vector<json> starts = AgentEvents("start");
    ASSERT_EQ(starts.size(), 1u);
    json argv = starts[0]["argv"];
    ASSERT_EQ(argv.size(), 6u) << argv.dump();
    EXPECT_EQ(std::string(argv[0]).rfind("--port=127.0.0.1:", 0), 0u) << argv.dump();
    argv.erase(0);
    EXPECT_EQ(argv, json::array({ "tqtagent", "a b;touch x", "%missing%", "100%", "two words" }));
    // The agent's one program run: the interpreter itself with the words as they are.
    std::string traced = ReadFile(trace);
    std::vector<std::string> runs;
    for (const std::string& line : Lines(traced))
        if (line.find("altsync_agent.py") != std::string::npos && line.find("execve(") != std::string::npos)
            runs.push_back(line.substr(line.find("execve(")));
    ASSERT_EQ(runs.size(), 1u) << traced;
    EXPECT_EQ(runs[0].rfind("execve(\"" + kPython + "\", [\"" + kPython + "\", ", 0), 0u) << runs[0];
    EXPECT_NE(runs[0].find("\"a b;touch x\", \"%missing%\", \"100%\", \"two words\"]"), std::string::npos) << runs[0];

    // A placeholder in the program's own word is not filled: no program of the server's runs.
    env.Set("TQALTSYNC", "%prog% --version");
    Outcome refused = Run(json::array({ AltSync({ { "prog", "/bin/true" }, { "confirm", "dm-Ok" } }) }));
    EXPECT_TRUE(refused.answers.empty());
    ASSERT_EQ(refused.notes.size(), 1u);
    EXPECT_NE(refused.notes[0].find("AltSync Error: Failed to start AltSync agent."), std::string::npos);
    EXPECT_NE(refused.notes[0].find("%prog%"), std::string::npos) << refused.notes[0];
}

TEST_F(ClientAltSyncTest, AShellScriptAgentGetsItsArgumentsAndLines)
{
    std::string script = dir / "agent.sh";
    WriteFile(script,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > \"$ALTSYNC_LOG.argv\"\n"
              "while IFS= read -r line; do\n"
              "  printf '%s\\n' \"$line\" >> \"$ALTSYNC_LOG.stdin\"\n"
              "  case \"$line\" in *'\"quit\"'*) exit 0;; esac\n"
              "  printf '{\"result\":\"success\",\"seen\":\"yes\"}\\n'\n"
              "done\n",
              0755);
    env.Set("TQALTSYNC", script + " %TQCLIENT% plain");
    Outcome o = Run(json::array({ AltSync({ { "confirm", "dm-Ok" }, { "altSyncResults", "seen" } }),
                                  AltSync({ { "altSync", "other" }, { "confirm", "dm-Ok" } }) }));
    EXPECT_EQ(ReadFile(logPath + ".argv"), "tqtws\nplain\n");
    std::string lines = ReadFile(logPath + ".stdin");
    EXPECT_NE(lines.find("\"altSync\":\"check\""), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"altSync\":\"other\""), std::string::npos) << lines;
    // The agent is told to quit when the client goes.
    EXPECT_NE(lines.find("{\"altSync\":\"quit\"}\n"), std::string::npos) << lines;
    ASSERT_EQ(o.answers.size(), 2u);
    EXPECT_EQ(o.answers[0]["vars"]["seen"], "yes");
}

TEST_F(ClientAltSyncTest, PipeModeSpeaksOverAUnixSocketAndLeavesItsPath)
{
    std::string path = dir / "agent.sock";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t agent = fork();
    if (agent == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execlp("python3", "python3", kAgent.c_str(), "--listen", path.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    char ready[8] = {};
    ASSERT_GT(read(out[0], ready, 5), 0);
    env.Set("TQALTSYNC", "pipe:" + path);
    Outcome o = Run(json::array({ AltSync({ { "confirm", "dm-Ok" }, { "seq", "1" } }),
                                  AltSync({ { "want", "{\"result\":false,\"error\":\"no\"}" }, { "confirm", "dm-Ok" } }),
                                  AltSync({ { "confirm", "dm-Ok" }, { "seq", "3" } }) }));
    // The agent's log is complete once its connection has closed.
    for (int i = 0; i < 100 && AgentEvents("closed").empty(); ++i)
        usleep(50000);
    kill(agent, SIGKILL);
    waitpid(agent, nullptr, 0);
    close(out[0]);

    ASSERT_EQ(o.answers.size(), 2u);
    EXPECT_EQ(o.notes, std::vector<std::string>{ "AltSync Error: no" });
    EXPECT_EQ(AgentEvents("connection").size(), 1u);
    std::vector<json> lines = AgentEvents("request");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3]["line"], "{\"altSync\":\"quit\"}");
    struct stat sb;
    EXPECT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
}

TEST_F(ClientAltSyncTest, PassingOnGoesToTheNamedHandlerOnly)
{
    Outcome passed = Run(json::array({ AltSync({ { "want", "{\"result\":\"pass\"}" }, { "passFunc", "client-Ack" },
                                                 { "confirm", "dm-Ok" } }) }));
    ASSERT_EQ(passed.answers.size(), 1u);
    EXPECT_FALSE(passed.answers[0]["vars"].contains("status"));
    EXPECT_EQ(passed.notes, std::vector<std::string>{});

    // Passed on to itself the request would ask the agent again and again.
    size_t before = AgentEvents("request").size();
    Outcome looped = Run(json::array({ AltSync({ { "want", "{\"result\":\"pass\"}" }, { "passFunc", "client-AltSync" },
                                                 { "confirm", "dm-Ok" } }) }));
    EXPECT_EQ(looped.notes, std::vector<std::string>{ "AltSync Error: Cannot passthrough AltSync command: check" });
    // The one request and the quit line.
    EXPECT_EQ(AgentEvents("request").size() - before, 2u);

    Outcome unknown = Run(json::array({ AltSync({ { "passFunc", "client-NoSuch" }, { "confirm", "dm-Ok" } }) }));
    EXPECT_TRUE(unknown.answers.empty());
    ASSERT_FALSE(unknown.notes.empty());
    EXPECT_NE(unknown.notes[0].find("Internal function 'client-NoSuch' unregistered!"), std::string::npos)
        << unknown.notes[0];
}

// What the check-file handler learns from ClientAltSyncHandler::CheckFile.
int checkResult = -9;
std::string checkStatus;

void CheckFileProbe(Rpc* rpc, Error* e)
{
    StrBuf status;
    checkResult = ClientAltSyncHandler::CheckFile(static_cast<Client*>(rpc), &status, e);
    checkStatus = status.Text();
}

const RpcDispatch kProbe[] = { { "client-CheckFile", CheckFileProbe }, { nullptr, nullptr } };

TEST_F(ClientAltSyncTest, CheckFileTakesTheAgentsWord)
{
    struct Row {
        const char* name;
        json vars;
        const char* altsync;  // TQALTSYNC, or null for the Python agent
        int result;
        const char* status;
    } rows[] = {
        { "same", { { "altSync", "check" }, { "want", "{\"result\":0,\"checkFile\":\"same\"}" } }, nullptr, 1, "same" },
        { "virtual", { { "altSync", "check" }, { "want", "{\"result\":0,\"checkFile\":\"virtual\"}" } }, nullptr, 1, "virtual" },
        { "exists goes on locally", { { "altSync", "check" }, { "want", "{\"result\":0,\"checkFile\":\"exists\"}" } }, nullptr, 0, "" },
        { "another word is exists", { { "altSync", "check" }, { "want", "{\"result\":0,\"checkFile\":\"odd\"}" } }, nullptr, 1, "exists" },
        { "a failed exchange goes on locally", { { "altSync", "check" }, { "want", "{\"result\":false}" } }, nullptr, 0, "" },
        { "no agent set", { { "altSync", "check" } }, "unset", 0, "" },
        { "no altSync asked", json::object(), nullptr, 0, "" },
    };
    for (const Row& r : rows) {
        if (r.altsync)
            env.Set("TQALTSYNC", r.altsync);
        else
            env.Set("TQALTSYNC", kPython + " " + kAgent);
        json message = r.vars;
        message["func"] = "client-CheckFile";
        message["path"] = "/nowhere/file";
        checkResult = -9;
        checkStatus.clear();
        Run(json::array({ message }), kProbe);
        EXPECT_EQ(checkResult, r.result) << r.name;
        EXPECT_EQ(checkStatus, r.status) << r.name;
    }
}


// The check-file handler itself asks the agent first: its word answers for a file that does
// not even exist here, and "exists" leaves the answer to the local check.
TEST_F(ClientAltSyncTest, CheckFileHandlerAsksTheAgentFirst)
{
    TempDir ws("tqtaltws");
    env.Set("TQCLIENTPATH", ws.Path());
    std::string absent = ws / "absent.c";
    struct Row {
        const char* name;
        const char* want;
        const char* status;  // the "status" the server gets
    } rows[] = {
        { "the agent's word", "{\"result\":0,\"checkFile\":\"same\"}", "same" },
        { "exists: the local check answers", "{\"result\":0,\"checkFile\":\"exists\"}", "missing" },
    };
    for (const Row& r : rows) {
        json message = { { "func", "client-CheckFile" }, { "path", absent }, { "altSync", "check" },
                         { "type", "text" }, { "want", r.want }, { "confirm", "dm-Checked" } };
        Outcome o = Run(json::array({ message }));
        ASSERT_EQ(o.answers.size(), 1u) << r.name;
        EXPECT_EQ(o.answers[0]["vars"].value("status", ""), r.status) << r.name << ": " << o.answers[0].dump();
    }
}

// The agent's word on a file speaks for the user as its answers to "client-AltSync" do: over a
// connection that the program's peer policy does not trust, the agent is not started and the
// local check answers (here: the file is missing).
TEST_F(ClientAltSyncTest, CheckFileAsksThePeerPolicy)
{
    TempDir ws("tqtaltws");
    env.Set("TQCLIENTPATH", ws.Path());
    json message = { { "func", "client-CheckFile" }, { "path", ws / "absent.c" }, { "altSync", "check" },
                     { "type", "text" }, { "want", "{\"result\":0,\"checkFile\":\"same\"}" },
                     { "confirm", "dm-Checked" } };
    struct Row {
        const char* name;
        bool reaches;
        int result;           // of ClientAltSyncHandler::CheckFile
        const char* status;   // its status
        const char* answer;   // the status the check-file handler answers
    } rows[] = {
        { "trusted: the agent's word", true, 1, "same", "same" },
        { "not trusted: the local check", false, 0, "", "missing" },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        size_t starts = AgentEvents("start").size();
        ListedPolicy probed({ r.reaches }), handled({ r.reaches });
        checkResult = -9;
        checkStatus.clear();
        Run(json::array({ message }), kProbe, &probed);
        EXPECT_EQ(checkResult, r.result);
        EXPECT_EQ(checkStatus, r.status);
        EXPECT_EQ(probed.asked, 1u);
        Outcome o = Run(json::array({ message }), nullptr, &handled);
        ASSERT_EQ(o.answers.size(), 1u);
        EXPECT_EQ(o.answers[0]["vars"].value("status", ""), r.answer) << o.answers[0].dump();
        EXPECT_EQ(AgentEvents("start").size() > starts, r.reaches) << "the agent started";
    }
}

// The policy's verdict belongs to one connection: the same client connected again is judged
// afresh, and the yes given to the first connection is not the second's.
TEST_F(ClientAltSyncTest, EachConnectionIsJudgedAfresh)
{
    TempDir d("tqtalt");
    StandinServer server(d.Path(), "serve", json::array({ json::array({ AltSync({ { "confirm", "dm-Ok" } }) }) }));
    ListedPolicy policy({ true, false });
    {
        ClientApi api;
        api.SetPort(server.Address().c_str());
        api.GetClient()->SetPeerPolicy(&policy);
        for (int connection = 0; connection < 2; ++connection) {
            Error e;
            api.Init(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            NotesUi ui;
            api.Run("script", &ui);
            api.Final(&e);
        }
    }
    auto count = [&](const char* func) {
        size_t n = 0;
        for (json& m : server.Messages())
            n += m["func"] == func;
        return n;
    };
    for (int i = 0; i < 100 && count("release2") < 2; ++i)
        usleep(50000);
    std::vector<json> answers;
    for (json& m : server.Messages())
        if (m["func"] == "dm-Ok")
            answers.push_back(m);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["vars"]["status"], "pass");
    EXPECT_EQ(answers[1]["vars"]["status"], "unset");
    EXPECT_EQ(policy.asked, 2u);
}

// The reconcile of a known file asks the agent as the check does: its word is the answer, and
// the file counts as known, so that the walk for new files passes it by.
TEST_F(ClientAltSyncTest, ReconcileEditTakesTheAgentsWord)
{
    TempDir ws("tqtaltws");
    env.Set("TQCLIENTPATH", ws.Path());
    env.Set("TQIGNORE", std::nullopt);
    WriteFile(ws / "here.c", "int x;\n");
    struct Row {
        const char* name;
        const char* file;
        const char* want;
        const char* status;  // the "status" the server gets
        bool listed;         // whether the walk for new files names the file
    } rows[] = {
        { "virtual for a file not here", "absent.c", "{\"result\":0,\"checkFile\":\"virtual\"}", "virtual", false },
        { "same for a file here", "here.c", "{\"result\":0,\"checkFile\":\"same\"}", "same", false },
        { "exists: the local check answers", "here.c", "{\"result\":0,\"checkFile\":\"exists\"}", "exists", true },
    };
    for (const Row& r : rows) {
        json edit = { { "func", "client-ReconcileEdit" }, { "path", ws / r.file }, { "altSync", "check" },
                      { "type", "text" }, { "want", r.want }, { "confirm", "dm-Edited" } };
        json add = { { "func", "client-ReconcileAdd" }, { "dir", ws.Path() }, { "mapTable0", ws / "..." },
                     { "confirm", "dm-Added" } };
        Outcome o = Run(json::array({ edit, add }));
        ASSERT_GE(o.answers.size(), 2u) << r.name;
        EXPECT_EQ(o.answers[0]["func"], "dm-Edited") << r.name;
        EXPECT_EQ(o.answers[0]["vars"].value("status", ""), r.status) << r.name;
        EXPECT_EQ(o.answers[0]["vars"].value("type", ""), "text") << r.name;
        bool listed = false;
        for (size_t i = 1; i < o.answers.size(); ++i)
            for (auto& [name, value] : o.answers[i]["vars"].items())
                listed = listed || (name.rfind("file", 0) == 0 && value.get<std::string>().find(r.file) != std::string::npos);
        EXPECT_EQ(listed, r.listed) << r.name << ": " << json(o.answers).dump();
        EXPECT_EQ(o.notes, std::vector<std::string>{}) << r.name;
    }
}

// The directories a delete empties are removed up to the agent's root when the request names
// the agent and the agent gave a root inside the client path; never above the client path.
TEST_F(ClientAltSyncTest, DeleteStopsAtTheAgentsRoot)
{
    TempDir ws("tqtaltws");
    env.Set("TQCLIENTPATH", ws.Path());
    struct Row {
        const char* name;
        std::string agentRoot;
        bool altSync;  // whether the delete names the agent
        bool keepsA;   // whether ws/a is still there
    } rows[] = {
        { "at the agent's root", ws / "a", true, true },
        { "without the agent: the client root", ws / "a", false, false },
        { "an agent root above the client path", "/", true, false },
    };
    for (const Row& r : rows) {
        ASSERT_EQ(RunShell("mkdir -p " + ShellQuote(ws / "a/b")).status, 0);
        WriteFile(ws / "a/b/c", "c");
        json remove = { { "func", "client-DeleteFile" }, { "path", ws / "a/b/c" }, { "rmdir", "" } };
        if (r.altSync)
            remove["altSync"] = "check";
        Outcome o = Run(json::array({ AltSync({ { "clientRoot", r.agentRoot }, { "confirm", "dm-Ok" } }), remove }));
        EXPECT_EQ(o.notes, std::vector<std::string>{}) << r.name;
        struct stat sb;
        EXPECT_NE(stat((ws / "a/b").c_str(), &sb), 0) << r.name;
        EXPECT_EQ(stat((ws / "a").c_str(), &sb) == 0, r.keepsA) << r.name;
        EXPECT_EQ(stat(ws.Path().c_str(), &sb), 0) << r.name;
    }
}

} // namespace
