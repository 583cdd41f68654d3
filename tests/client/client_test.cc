// The client library against the Python stand-in server: the server's calls reach the user
// interface of the command as the handlers promise, answers reach the server, and misuse,
// unreachable and silent servers end in errors instead of crashes or hangs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/socket.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "client/clientapi.h"
#include "client/clientuser.h"
#include "client/clientvarhandle.h"
#include "client/standin.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "common/values.h"
#include "support/filesys.h"
#include "support/settingsstore.h"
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

// Shows messages as the default interface does, which removes an edited file once the server
// has taken it.
class EditingUi : public RecordingUi {
public:
    void ReportMessage(Error* e) override { ClientUser::ReportMessage(e); }
};

// While a message of the server is dispatched, shows a difference and runs a merge of two
// files, as a file handler would while the message that names them is current.
class ToolUi : public RecordingUi {
public:
    std::string left, right;

    void ReportMessage(Error* e) override
    {
        RecordingUi::ReportMessage(e);
        std::unique_ptr<FileSys> a(FileSys::Create(FileTypeText)), b(FileSys::Create(FileTypeText));
        a->Set(StrPtr(left.c_str()));
        b->Set(StrPtr(right.c_str()));
        Error failed;
        ShowDiff(a.get(), b.get(), 0, "", &failed);
        RunMergeTool(a.get(), b.get(), a.get(), b.get(), &failed);
        if (failed.Test())
            calls.push_back("tools failed: " + Messages(failed));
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

// One piece of a large variable.
json Piece(const std::string& handle, const std::string& data = "a", const std::string& offset = "0",
           const std::string& size = "4", const std::string& sequence = "1", const std::string& count = "2")
{
    return Msg("client-WriteVarPartial", { { "handle", handle }, { "data", data }, { "offset", offset },
                                           { "size", size }, { "sequence", sequence }, { "count", count } });
}

const char kOutOfBounds[] = "error 3: Data received out of boundaries.";

// Errors format newest message first.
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
        { "piece beyond the size goes on with the command",
          { Piece("h", "abcdef", "2", "4"), Msg("client-OutputInfo", { { "data", "after" } }) },
          { kOutOfBounds, "info 0: after" }, 1, nullptr, {} },
        { "piece that starts inside the size and ends past it",
          { Piece("h", "abcd", "4", "6"), Msg("client-OutputInfo", { { "data", "after" } }) },
          { kOutOfBounds, "info 0: after" }, 1, nullptr, {} },
        { "more handles than the table holds",
          { Piece("h0"), Piece("h1"), Piece("h2"), Piece("h3"), Piece("h4"), Piece("h5"), Piece("h6"),
            Piece("h7"), Piece("h8"), Piece("h9"), Piece("h10"), Msg("client-OutputInfo", { { "data", "x" } }) },
          { "error 4: Fatal client error; disconnecting!\nOperation 'client-WriteVarPartial' failed.\n"
            "h10: too many handles!" }, 1, nullptr, {} },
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

// A server names sizes and offsets of its choosing: pieces that fit are assembled whatever their
// order; a size the buffer cannot hold, an offset that is no plain number or that ends past the
// size fails its handle, whose later pieces change nothing, and the command goes on.
TEST_F(ClientTest, LargeVariableFromPieces)
{
    json script = json::array({ json::array({
        Piece("good", "def", "3", "6", "1", "2"),
        Piece("good", "abc", "0", "6", "2", "2"),
        Piece("huge", "x", "268435456", "3000000000"),
        Piece("huge", "y", "0", "3000000000", "2"),
        Piece("top", "x", "0", "4294967295"),
        Piece("negative", "ab", "-2", "4"),
        Piece("wraps", "ab", "18446744073709551615", "4"),
        Piece("signed", "ab", "+1", "4"),
        Piece("late", "ab", "0", "4", "1", "1"),
        Piece("late", "cd", "2", "4", "2", "1"),
        Piece("other", "abcdefgh", "0", "8"),
        // Each fits, together they pass what one connection may hold.
        Piece("big1", "x", "0", "1500000000"),
        Piece("big2", "x", "0", "1000000000"),
        Msg("client-OutputInfo", { { "data", "still here" } }),
    }) });
    StandinServer server(dir.Path(), "serve", script);
    ClientApi api;
    api.SetPort(server.Address().c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test());
    // A name that holds another kind of object takes no pieces.
    LastChance* other = new LastChance;
    ASSERT_EQ(api.GetClient()->Handles().Install(StrPtr("other"), other, &e), other);
    RecordingUi ui;
    api.Run("script", &ui);
    std::vector<std::string> expected(7, kOutOfBounds);
    expected.push_back("error 3: Variables sent in pieces may hold 2147483646 bytes at most.");
    expected.push_back("info 0: still here");
    EXPECT_EQ(ui.calls, expected);
    EXPECT_EQ(api.GetErrors(), 8);
    HandleTable& handles = api.GetClient()->Handles();
    Error none;
    EXPECT_EQ(handles.Get(StrPtr("other"), &none), other);
    auto* good = dynamic_cast<ClientVarHandle*>(handles.Get(StrPtr("good"), &none));
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(std::string(good->buffer.Text(), size_t(good->buffer.Length())), "abcdef");
    EXPECT_EQ(good->received, 2);
    for (const char* name : { "huge", "top", "negative", "wraps", "signed", "late", "big2" })
        EXPECT_EQ(handles.Get(StrPtr(name), &none)->failed, 1) << name;
    EXPECT_EQ(handles.Get(StrPtr("big1"), &none)->failed, 0);
    auto* late = dynamic_cast<ClientVarHandle*>(handles.Get(StrPtr("late"), &none));
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(std::string(late->buffer.Text(), 2), "ab");
    api.Final(&e);
}

#if defined(__SANITIZE_ADDRESS__)
#define TQ_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TQ_UNDER_ASAN 1
#endif
#endif

// A variable that the memory cannot hold fails alone: the client program goes on with the
// command instead of ending.
TEST_F(ClientTest, AVariableTheMemoryCannotHoldFailsAlone)
{
#ifdef TQ_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
    json script = json::array({ json::array({ Piece("big", "x", "0", "1500000000"),
                                              Msg("client-OutputInfo", { { "data", "still here" } }) }) });
    StandinServer server(dir.Path(), "serve", script);
    // About 1 GB of address space: enough for the program, not for the variable.
    RunResult r = RunShell("ulimit -v 1000000 && exec " TQ_TEST_HELPER_DIR "/trust_prog " + server.Address() +
                           " '' script 0");
    EXPECT_EQ(r.out, "still here\n");
    EXPECT_NE(r.err.find("No memory for a variable of 1500000000 bytes."), std::string::npos) << r.err;
    EXPECT_LT(r.status, 128) << r.err;
}

// However a server answers the question of what it is, Init succeeds. One that knows the
// question settles the character set for its port in the enviro file, and the next connection
// to that port does not ask again.
TEST_F(ClientTest, DiscoveryAnswers)
{
    struct Row {
        const char* answer;
        bool saved;
    } rows[] = { { "unknown", false }, { "stripped", false }, { "release", true } };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        TempDir here("tqtdiscover");
        std::string enviro = here / "enviro";
        ScopedEnv env;
        env.Set("STANDIN_DISCOVER", row.answer);
        env.Set("TQENVIRO", enviro);
        StandinServer server(here.Path());
        for (int connection = 0; connection < 2; ++connection) {
            ClientApi api;
            api.SetPort(server.Address().c_str());
            Error e;
            api.Init(&e);
            EXPECT_FALSE(e.Test()) << Messages(e);
            EXPECT_EQ(api.GetErrors(), 0);
            api.Run("info");
            EXPECT_EQ(api.Final(&e), 0) << Messages(e);
        }
        std::string saved = FileSys::FileExists(enviro.c_str()) ? ReadFile(enviro) : "";
        // A new enviro file is written with the line ends of its file type, which may be CR LF.
        std::erase(saved, '\r');
        EXPECT_EQ(saved, row.saved ? "TQ_" + server.Address() + "_CHARSET=none\n" : "");
        size_t asked = 0;
        for (const json& m : server.Messages())
            asked += m["func"] == "user-discover";
        EXPECT_EQ(asked, row.saved ? 1u : 2u);
    }
}

// A saved form that asks for zero-sync runs the user's program, if any, with the
// server's values inside the words of the setting: a value never adds an argument or reaches
// a shell, and a failed program is reported.
TEST_F(ClientTest, ZeroSyncProgramAfterASavedSpecification)
{
    std::string record = dir / "record";
    std::string mark = dir / "MARK";
    std::string rec = std::string(TQ_TEST_HELPER_DIR "/recordargs_prog");
    json saved = Msg("client-Message", { { "code0", std::to_string((1 << 28) | (6 << 10) | 226) },
                                         { "fmt0", "%domainType% %domainName% saved." },
                                         { "domainType", "Client" },
                                         { "domainName", "ws 1; touch " + mark + " $(touch " + mark + ")" },
                                         { "zerosync", "1" } });
    const std::string said = "message 1: Client ws 1; touch " + mark + " $(touch " + mark + ") saved.";
    struct Row {
        const char* what;
        std::string setting;  // empty: not set
        std::vector<std::string> calls;
        std::string record;
    } rows[] = {
        { "not set", "", { said }, "" },
        { "set to unset", "unset", { said }, "" },
        { "words filled one by one", rec + " --name=%domainName% \"%domainType% x\" %other% %zerosync%",
          { said },
          "[--name=ws 1; touch " + mark + " $(touch " + mark + ")]\n[Client x]\n[%other%]\n[1]\n--\n" },
        { "failing program", "/bin/false", { said, "message 3: Execution Failed: /bin/false: exit status 1" }, "" },
        { "missing program", "/nonexistent/zs -x",
          { said, "message 3: Execution Failed: /nonexistent/zs -x: No such file or directory" }, "" },
    };
    StandinServer server(dir.Path(), "serve", json::array({ json::array({ saved }) }));
    ScopedEnv env;
    env.Set("TQT_RECORD", record);
    env.Set("TQZEROSYNC", std::nullopt);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        unlink(record.c_str());
        ClientApi api;
        if (!row.setting.empty())
            api.GetSettings()->Set("TQZEROSYNC", row.setting.c_str());
        api.SetPort(server.Address().c_str());
        Error e;
        api.Init(&e);
        ASSERT_FALSE(e.Test());
        RecordingUi ui;
        api.Run("script", &ui);
        EXPECT_EQ(ui.calls, row.calls);
        EXPECT_EQ(api.GetErrors(), 0);
        api.Final(&e);
        EXPECT_EQ(FileSys::FileExists(record.c_str()) ? ReadFile(record) : "", row.record);
        EXPECT_FALSE(FileSys::FileExists(mark.c_str()));
    }
}

// A form from the server goes through the user's editor in a file only the user can read, and
// comes back as edited, with "compare" telling whether it changed; a failed editor declines.
// The next message of the server removes the edited file.
TEST_F(ClientTest, FormEditedByTheUser)
{
    std::string temp = dir / "tmp";
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    std::string editor = dir / "editor";
    WriteFile(editor, "#!/bin/sh\nstat -c %a \"$1\" > " + ShellQuote(dir / "mode") + "\nsed -i \"$EDIT\" \"$1\"\n", 0755);
    json form = { { "data", "Name: x\nOwner: x y\n" }, { "confirm", "dm-Edited" }, { "decline", "dm-Declined" },
                  { "compare", "" }, { "tag", "t1" } };
    json plain = form;
    plain.erase("compare");
    json after = Msg("client-Message", { { "code0", DictCode(1) }, { "fmt0", "Saved." } });
    struct Row {
        const char* what;
        json form;
        const char* edit;      // the sed program of the editor; null: an editor that fails
        const char* answer;
        std::string data;
        const char* compare;   // null: no "compare" in the answer
    } rows[] = {
        { "unchanged", form, "", "dm-Edited", "Name: x\nOwner: x y\n", "same" },
        { "changed", form, "s/x/z/", "dm-Edited", "Name: z\nOwner: z y\n", "diff" },
        { "nothing to compare", plain, "s/x/z/", "dm-Edited", "Name: z\nOwner: z y\n", nullptr },
        { "editor fails", form, nullptr, "dm-Declined", "Name: x\nOwner: x y\n", "same" },
    };
    json scripts = json::array();
    for (const Row& row : rows)
        scripts.push_back(json::array({ Msg("client-EditData", row.form), after }));
    StandinServer server(dir.Path(), "serve", scripts);
    ScopedEnv env;
    env.Set("TMP", temp);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        size_t seen = server.Messages().size();
        env.Set("EDIT", row.edit ? row.edit : "");
        ClientApi api;
        api.GetSettings()->Set("TQEDITOR", row.edit ? editor.c_str() : "/bin/false");
        api.SetPort(server.Address().c_str());
        Error e;
        api.Init(&e);
        ASSERT_FALSE(e.Test());
        std::string index = std::to_string(i);
        char* argv[] = { index.data() };
        api.SetArgv(1, argv);
        EditingUi ui;
        api.Run("script", &ui);
        api.Final(&e);
        ASSERT_FALSE(ui.calls.empty());
        EXPECT_EQ(ui.calls.back(), "info 1: Saved.");
        EXPECT_EQ(ui.calls.size(), row.edit ? 1u : 2u);
        EXPECT_EQ(api.GetErrors(), row.edit ? 0 : 1);
        WaitForRelease2(server, seen);
        json answer = server.Find(row.answer, seen);
        ASSERT_FALSE(answer.is_null());
        EXPECT_EQ(answer["vars"].value("data", "(none)"), row.data);
        EXPECT_EQ(answer["vars"].value("compare", "(none)"), row.compare ? row.compare : "(none)");
        EXPECT_EQ(answer["vars"].value("tag", "(none)"), "t1");
        if (row.edit) {
            EXPECT_EQ(ReadFile(dir / "mode"), "600\n");
        }
        EXPECT_EQ(RunProgram({ "ls", "-A", temp }).out, "");
    }
}

// Tool templates take the names of the files from the server message being dispatched, each
// value one whole argument whatever it holds.
TEST_F(ClientTest, ToolTemplatesNameTheServersFiles)
{
    std::string record = dir / "record";
    std::string rec = std::string(TQ_TEST_HELPER_DIR "/recordargs_prog");
    json names = Msg("client-Message", { { "code0", DictCode(1) }, { "fmt0", "Resolving." },
                                         { "leftName", "//depot/a b#3" }, { "rightName", "$(touch MARK) `x`" },
                                         { "baseName", "base'q" }, { "theirName", "t;h" } });
    StandinServer server(dir.Path(), "serve", json::array({ json::array({ names }) }));
    ScopedEnv env;
    env.Set("TQT_RECORD", record);
    ClientApi api;
    api.GetSettings()->Set("TQDIFF", (rec + " %leftName% \"%rightName%\" %leftPath%").c_str());
    api.GetSettings()->Set("TQMERGE", (rec + " %baseName% %theirName% %yourName% %resultPath%").c_str());
    api.SetPort(server.Address().c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test());
    ToolUi ui;
    ui.left = dir / "left";
    ui.right = dir / "right";
    api.Run("script", &ui);
    api.Final(&e);
    EXPECT_EQ(ui.calls, std::vector<std::string>{ "message 1: Resolving." });
    EXPECT_EQ(ReadFile(record), "[//depot/a b#3]\n[$(touch MARK) `x`]\n[" + ui.left + "]\n--\n"
                                "[base'q]\n[t;h]\n[" + ui.right + "]\n--\n");
    EXPECT_FALSE(FileSys::FileExists((dir / "MARK").c_str()));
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
    HeldPort refusing;
    std::string address = "127.0.0.1:" + refusing.Text();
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
