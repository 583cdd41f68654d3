// The client library against the Python stand-in server: the server's calls reach the user
// interface of the command as the handlers promise, answers reach the server, and misuse,
// unreachable and silent servers end in errors instead of crashes or hangs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "client/clientapi.h"
#include "client/clientuser.h"
#include "client/standin.h"
#include "common/process.h"
#include "support/error.h"
#include "support/strdict.h"

using nlohmann::json;

namespace {

// Records every call of the handlers as one line of text.
class RecordingUi : public ClientUser {
public:
    std::vector<std::string> calls;

    void ReportError(Error* e) override
    {
        StrBuf text;
        e->Format(&text, 0);
        calls.push_back("error " + std::to_string(e->GetSeverity()) + ": " + text.Text());
    }
    void ReportMessage(Error* e) override
    {
        StrBuf text;
        e->Format(&text, 0);
        calls.push_back("message " + std::to_string(e->GetSeverity()) + ": " + text.Text());
    }
    void WriteError(const char* text) override { calls.push_back(std::string("write-error: ") + text); }
    void WriteInfo(char level, const char* text) override
    {
        calls.push_back(std::string("info ") + level + ": " + text);
    }
    void WriteText(const char* data, int length) override
    {
        calls.push_back("text: " + std::string(data, size_t(length)));
    }
    void WriteBinary(const char*, int length) override { calls.push_back("binary: " + std::to_string(length)); }
    void WriteTagged(StrDict* vars) override
    {
        std::string line = "tagged:";
        StrPtr name, value;
        for (int i = 0; vars->GetAt(i, &name, &value); ++i)
            line += std::string(" ") + name.Text() + "=" + value.Text();
        calls.push_back(line);
    }
    void PauseOnError(const char* text, Error*) override { calls.push_back(std::string("pause: ") + text); }
    void OpenBrowser(const StrPtr* url) override { calls.push_back(std::string("browser: ") + url->Text()); }
    int ReadInput(StrBuf* out, Error*) override
    {
        out->Set("typed input");
        calls.push_back("input");
        return out->Length();
    }
};

void SleepMs(int ms)
{
    struct timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    nanosleep(&t, nullptr);
}

// The stand-in logs what it read after the client has gone on; wait for the close.
void WaitForRelease2(const StandinServer& s, size_t from = 0)
{
    for (int i = 0; i < 100 && s.Find("release2", from).is_null(); ++i)
        SleepMs(50);
}

// Version-1 wire form of an error with one message: severity, generic, count, then (code,
// offset) per message and the text block as a counted decimal string.
std::string WireV1(int severity, const std::string& text)
{
    std::string block = text + std::string(1, '\0');
    std::string out;
    for (const std::string& f : { std::to_string(severity), std::string("1"), std::string("1"),
                                  std::string("0"), std::string("0"), std::to_string(block.size()) })
        out += f + std::string(1, '\0');
    return out + block;
}

json Msg(const std::string& func, json vars = json::object())
{
    vars["func"] = func;
    return vars;
}

std::string DictCode(int severity) { return std::to_string((severity << 28) | (1 << 16) | (6 << 10) | 1); }

struct HandlerCase {
    const char* name;
    json script;                       // what the server sends while "script" runs
    std::vector<std::string> calls;    // what the user interface saw
    int errors;                        // commands counted as failed
    const char* answer;                // a function the server must receive back, or null
    std::vector<std::pair<std::string, std::string>> answerVars;
};

// Errors format newest message first.
const std::string kNotBuilt = "error 4: Fatal client error; disconnecting!\nOperation 'client-ReceiveFiles' failed.\n"
                              "Client function client-ReceiveFiles is not available in this build.";

std::vector<HandlerCase> Cases()
{
    return {
        { "info with level", { Msg("client-OutputInfo", { { "data", "hello" }, { "level", "1" } }) },
          { "info 1: hello" }, 0, nullptr, {} },
        { "info without level", { Msg("client-OutputData", { { "data", "plain" } }) },
          { "info 0: plain" }, 0, nullptr, {} },
        { "output error counts", { Msg("client-OutputError", { { "data", "bad thing" } }) },
          { "write-error: bad thing" }, 1, nullptr, {} },
        { "output warning does not count",
          { Msg("client-OutputError", { { "data", "careful" }, { "warning", "" } }) },
          { "write-error: careful" }, 0, nullptr, {} },
        { "untranslated text", { Msg("client-OutputText", { { "data", "raw" }, { "trans", "no" } }) },
          { "text: raw" }, 0, nullptr, {} },
        { "binary", { Msg("client-OutputBinary", { { "data", "a\x01z" } }) }, { "binary: 3" }, 0, nullptr, {} },
        { "wire error failed", { Msg("client-HandleError", { { "data", WireV1(3, "file x missing") } }) },
          { "error 3: file x missing" }, 1, nullptr, {} },
        { "wire error warning", { Msg("client-HandleError", { { "data", WireV1(2, "just so") } }) },
          { "error 2: just so" }, 0, nullptr, {} },
        { "message info", { Msg("client-Message", { { "code0", DictCode(1) }, { "fmt0", "Note %what%." },
                                                    { "what", "this" } }) },
          { "message 1: Note this." }, 0, nullptr, {} },
        { "message warning", { Msg("client-Message", { { "code0", DictCode(2) }, { "fmt0", "Mind it." } }) },
          { "message 2: Mind it." }, 0, nullptr, {} },
        { "message failed", { Msg("client-Message", { { "code0", DictCode(3) }, { "fmt0", "No such file." } }) },
          { "message 3: No such file." }, 1, nullptr, {} },
        { "message fatal", { Msg("client-Message", { { "code0", DictCode(4) }, { "fmt0", "Gone." } }) },
          { "message 4: Gone." }, 1, nullptr, {} },
        { "error pause", { Msg("client-ErrorPause", { { "data", "wait" } }) }, { "pause: wait" }, 0, nullptr, {} },
        { "fstat partial joins the next record",
          { Msg("client-FstatPartial", { { "depotFile", "//a" } }), Msg("client-FstatInfo", { { "rev", "3" } }) },
          { "tagged: depotFile=//a rev=3" }, 0, nullptr, {} },
        { "url of another protocol", { Msg("client-OpenUrl", { { "url", "ftp://host/x" } }) },
          { "error 3: Can't navigate to URL: protocol must either be http or https!" }, 1, nullptr, {} },
        { "url", { Msg("client-OpenUrl", { { "url", "HTTPS://host/x" } }) }, { "browser: HTTPS://host/x" }, 0,
          nullptr, {} },
        { "input", { Msg("client-InputData", { { "confirm", "dm-Input" }, { "tag", "t1" } }) }, { "input" }, 0,
          "dm-Input", { { "data", "typed input" }, { "tag", "t1" } } },
        { "ack", { Msg("client-Ack", { { "confirm", "dm-Acked" }, { "decline", "dm-No" }, { "n", "7" } }) }, {},
          0, "dm-Acked", { { "n", "7" } } },
        { "ping", { Msg("client-Ping", { { "fileSize", "5000000" }, { "token", "tk" }, { "time", "9" } }) }, {}, 0,
          "dm-Ping", { { "desc", "<1000000 bytes>" }, { "token", "tk" }, { "time", "9" } } },
        { "missing required variable", { Msg("client-OutputInfo", { { "level", "1" } }) },
          { "error 4: Fatal client error; disconnecting!\nOperation 'client-OutputInfo' failed.\n"
            "Required parameter 'data' not set!" }, 1, nullptr, {} },
        { "handler of a later build", { Msg("client-ReceiveFiles", { { "path", "/tmp/x" } }) }, { kNotBuilt }, 1,
          nullptr, {} },
        { "out of bounds piece",
          { Msg("client-WriteVarPartial", { { "handle", "h" }, { "data", "abcdef" }, { "offset", "2" },
                                            { "size", "4" }, { "sequence", "1" }, { "count", "1" } }) },
          { "error 4: Fatal client error; disconnecting!\nData received out of boundaries." }, 1, nullptr, {} },
    };
}

class ClientTest : public ::testing::Test {
protected:
    TempDir dir{ "tqtclient" };
};

TEST_F(ClientTest, HandlersAsTheServerDrivesThem)
{
    std::vector<HandlerCase> cases = Cases();
    json scripts = json::array();
    for (const HandlerCase& c : cases)
        scripts.push_back(c.script);
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        const HandlerCase& c = cases[row];
        SCOPED_TRACE(c.name);
        size_t seen = server.Messages().size();
        ClientApi api;
        api.SetPort(server.Address().c_str());
        Error e;
        api.Init(&e);
        ASSERT_FALSE(e.Test());
        std::string index = std::to_string(row);
        char* argv[] = { index.data() };
        api.SetArgv(1, argv);
        RecordingUi ui;
        api.Run("script", &ui);
        int errors = api.GetErrors();
        api.Final(&e);
        EXPECT_EQ(ui.calls, c.calls);
        EXPECT_EQ(errors, c.errors);
        WaitForRelease2(server, seen);
        if (c.answer) {
            json answer = server.Find(c.answer, seen);
            ASSERT_FALSE(answer.is_null()) << c.answer;
            for (const auto& [name, value] : c.answerVars)
                EXPECT_EQ(answer["vars"].value(name, std::string("(none)")), value) << name;
        }
    }
}

TEST_F(ClientTest, CommandCarriesArgumentsAndTheConnectionVariables)
{
    StandinServer server(dir.Path());
    ClientApi api;
    api.SetPort(server.Address().c_str());
    api.SetUser("tqtuser");
    api.SetClient("ws1");
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test());
    char a0[] = "checkpoint", a1[] = "-Z";
    char* argv[] = { a0, a1 };
    api.SetArgv(2, argv);
    RecordingUi ui;
    api.Run("admin", &ui);
    EXPECT_EQ(api.Final(&e), 0);
    EXPECT_EQ(ui.calls, std::vector<std::string>{ "info 0: Admin checkpoint -Z done." });
    EXPECT_EQ(*api.GetProtocol("server2"), StrPtr("46"));
    WaitForRelease2(server);

    std::vector<json> m = server.Messages();
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m[0]["func"], "protocol");
    EXPECT_EQ(m[0]["vars"]["client"], "100");
    EXPECT_EQ(m[1]["func"], "user-discover");
    json admin = server.Find("user-admin");
    EXPECT_EQ(admin["args"], json({ "checkpoint", "-Z" }));
    EXPECT_EQ(admin["vars"]["user"], "tqtuser");
    EXPECT_EQ(admin["vars"]["client"], "ws1");
    EXPECT_TRUE(admin["vars"].contains("cwd"));
    EXPECT_EQ(m[0]["vars"]["port"], server.Address());
}

TEST_F(ClientTest, MisuseIsReportedAndCounted)
{
    StandinServer server(dir.Path());
    ClientApi api;
    api.SetPort(server.Address().c_str());
    RecordingUi ui;
    api.Run("info", &ui);
    EXPECT_EQ(ui.calls, std::vector<std::string>{ "error 4: Programming error:  RunTag() before Init()" });
    Error e;
    EXPECT_EQ(api.Final(&e), 1);

    Error e2;
    api.Init(&e2);
    ASSERT_FALSE(e2.Test());
    api.Final(&e2);
    RecordingUi after;
    api.Run("info", &after);
    api.WaitTag(&after);
    EXPECT_EQ(after.calls, (std::vector<std::string>{ "error 4: Programming error:  Run() after Final()",
                                                        "error 4: Programming error:  WaitTag() after Final()" }));
}

// A caller that gives no user interface still has its command run and its output dropped.
TEST_F(ClientTest, RunWithoutUserInterface)
{
    StandinServer server(dir.Path());
    ClientApi api;
    api.SetPort(server.Address().c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test());
    api.Run("info");
    api.Run(nullptr);
    EXPECT_EQ(api.Final(&e), 1);  // the stand-in does not know "help"
    WaitForRelease2(server);
    EXPECT_FALSE(server.Find("user-info").is_null());
    EXPECT_FALSE(server.Find("user-help").is_null());
}

// Every connection starts with the server's trust unchecked, so that a reconnect (perhaps to
// another address) cannot skip the check. A charset given up front keeps discovery, which
// would run a command of its own, out of the way.
TEST_F(ClientTest, ReconnectChecksTrustAgain)
{
    TempDir other("tqtclient2");
    StandinServer first(dir.Path()), second(other.Path());
    ClientApi api;
    Client* c = api.GetClient();
    api.SetCharset("none");
    api.SetPort(first.Address().c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(c->TrustChecked(), 0);
    api.Run("info");
    EXPECT_EQ(c->TrustChecked(), 1);
    api.Final(&e);
    api.SetPort(second.Address().c_str());
    api.Init(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(c->TrustChecked(), 0);
    api.Run("info");
    EXPECT_EQ(c->TrustChecked(), 1);
    EXPECT_EQ(api.Final(&e), 0);
    WaitForRelease2(second);
    EXPECT_FALSE(second.Find("user-info").is_null());
}

TEST_F(ClientTest, UnreachableServer)
{
    ClientApi api;
    std::string address = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    api.SetPort(address.c_str());
    Error e;
    api.Init(&e);
    ASSERT_TRUE(e.Test());
    StrBuf text;
    e.Format(&text, 0);
    EXPECT_NE(std::string(text.Text()).find("Connect to server failed; check $TQPORT."), std::string::npos)
        << text.Text();
}

TEST_F(ClientTest, SilentServerEndsWithinTheBound)
{
    StandinServer server(dir.Path(), "silent");
    ClientApi api;
    api.SetPort(server.Address().c_str());
    api.SetMaxWait(300);
    Error e;
    api.Init(&e);
    ASSERT_TRUE(e.Test());
    StrBuf text;
    e.Format(&text, 0);
    EXPECT_NE(std::string(text.Text()).find("exceeded maximum configured duration"), std::string::npos)
        << text.Text();
}

} // namespace
