// The controller's user interface on its own: what a server wrote is kept with its control
// characters escaped, and only so much of it, and what would run a program or read input fails
// with an error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "client/clientapi.h"
#include "client/standin.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "controller/tqui.h"
#include "support/strdict.h"

namespace {

std::string Escaped(const std::string& text)
{
    StrBuf out;
    TQUI::AppendEscaped(&out, text.data(), int(text.size()));
    return std::string(out.Text(), size_t(out.Length()));
}

TEST(TQUI, ControlCharactersAreEscaped)
{
    struct Row {
        std::string in;
        std::string out;
        const char* why;
    };
    const Row rows[] = {
        { "plain text", "plain text", "nothing to escape" },
        { "a\tb\nc", "a\tb\nc", "tab and newline kept" },
        { "\x1b[31mred", "\\x1b[31mred", "escape sequence" },
        { "line\r\nforged", "line\\x0d\nforged", "carriage return" },
        { std::string("nul\0x", 5), "nul\\x00x", "NUL" },
        { "del\x7f", "del\\x7f", "DEL" },
        { "csi \xc2\x9b" "2J", "csi \\xc2\\x9b2J", "C1 control in UTF-8" },
        { "caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0", "other UTF-8 kept" },
        { "end \xc2", "end \xc2", "a lead byte at the end" },
    };
    for (const Row& r : rows)
        EXPECT_EQ(Escaped(r.in), r.out) << r.why;
}

// The controls of bidirectional text reorder what a terminal shows (a forged line can read as
// another), so they are escaped byte by byte like the C1 set; their neighbours are kept.
TEST(TQUI, BidirectionalControlsAreEscaped)
{
    struct Row {
        std::string in;
        std::string out;
        const char* why;
    };
    const Row rows[] = {
        { "\xd8\x9c", "\\xd8\\x9c", "U+061C arabic letter mark" },
        { "\xe2\x80\x8e", "\\xe2\\x80\\x8e", "U+200E left-to-right mark" },
        { "\xe2\x80\x8f", "\\xe2\\x80\\x8f", "U+200F right-to-left mark" },
        { "\xe2\x80\xaa", "\\xe2\\x80\\xaa", "U+202A left-to-right embedding" },
        { "\xe2\x80\xab", "\\xe2\\x80\\xab", "U+202B right-to-left embedding" },
        { "\xe2\x80\xac", "\\xe2\\x80\\xac", "U+202C pop directional formatting" },
        { "\xe2\x80\xad", "\\xe2\\x80\\xad", "U+202D left-to-right override" },
        { "\xe2\x80\xae", "\\xe2\\x80\\xae", "U+202E right-to-left override" },
        { "\xe2\x81\xa6", "\\xe2\\x81\\xa6", "U+2066 left-to-right isolate" },
        { "\xe2\x81\xa7", "\\xe2\\x81\\xa7", "U+2067 right-to-left isolate" },
        { "\xe2\x81\xa8", "\\xe2\\x81\\xa8", "U+2068 first strong isolate" },
        { "\xe2\x81\xa9", "\\xe2\\x81\\xa9", "U+2069 pop directional isolate" },
        { "ok \xe2\x80\xae" "txt.exe", "ok \\xe2\\x80\\xaetxt.exe", "inside a word" },
        { "\xd8\x9b \xe2\x80\x8d \xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa",
          "\xd8\x9b \xe2\x80\x8d \xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa",
          "U+061B, U+200D, U+2029, U+202F, U+2065 and U+206A are kept" },
        { "cut \xe2\x80", "cut \xe2\x80", "a sequence cut short at the end" },
    };
    for (const Row& r : rows)
        EXPECT_EQ(Escaped(r.in), r.out) << r.why;
}

// Where text copied in pieces may be cut: before a character whose bytes have not all come.
TEST(TQUI, WholeLengthEndsBeforeACharacterCutShort)
{
    struct Row {
        std::string text;
        int whole;
        const char* why;
    };
    const Row rows[] = {
        { "plain", 5, "ASCII" },
        { "ab\xc2", 2, "a lead byte of two" },
        { "ab\xe2\x80", 2, "two bytes of three" },
        { "ab\xe2\x80\xae", 5, "a whole character of three" },
        { "a\xf0\x9f\x98", 1, "three bytes of four" },
        { "\xf0\x9f\x98\x80", 4, "a whole character of four" },
        { "\x80\x80\x80\x80", 4, "continuation bytes without a lead: nothing to wait for" },
        { "", 0, "nothing" },
    };
    for (const Row& r : rows)
        EXPECT_EQ(TQUI::WholeLength(r.text.data(), int(r.text.size())), r.whole) << r.why;
}

// A server that writes without end: the first KeptBytes of its text are kept, cut before a
// character that does not fit whole, and everything after the cut is only counted.
TEST(TQUI, KeepsABoundedPartOfWhatTheServerWrites)
{
    const size_t kept = size_t(TQUI::KeptBytes);
    struct Row {
        const char* name;
        bool lines; // written as lines of information, else as text
        std::vector<std::string> pieces;
        std::string output;
        long long leftOut;
    };
    Row flood{ "100 lines of 1000 bytes", true, std::vector<std::string>(100, std::string(999, 'x')), "", 0 };
    std::string all;
    for (const std::string& piece : flood.pieces)
        all += piece + "\n";
    flood.output = all.substr(0, kept);
    flood.leftOut = (long long)(all.size() - kept);
    const Row rows[] = {
        flood,
        { "a control that does not fit whole", false,
          { std::string(kept - 1, 'y') + "\xe2\x80\xae", "z" }, std::string(kept - 1, 'y'), 3 + 1 },
        { "room to spare", true, { "short", "lines" }, "short\nlines\n", 0 },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TQUI ui;
        for (const std::string& piece : r.pieces) {
            if (r.lines)
                ui.WriteInfo('0', piece.c_str());
            else
                ui.WriteText(piece.data(), int(piece.size()));
        }
        std::string output(ui.Output().Text(), size_t(ui.Output().Length()));
        EXPECT_TRUE(output == r.output) << output.size() << " bytes kept";
        EXPECT_EQ(ui.LeftOut(), r.leftOut);
    }
}

TEST(TQUI, KeepsEscapedOutputAndRefusesTheRest)
{
    TQUI ui;
    ui.WriteInfo('0', "info \x1b]0;title\x07");
    StrBufDict vars;
    vars.SetVar("name\x1b", "va\rlue");
    ui.WriteTagged(&vars);
    ui.WriteText("text\x08", 5);
    EXPECT_STREQ(ui.Output().Text(), "info \\x1b]0;title\\x07\nname\\x1b=va\\x0dlue\ntext\\x08");

    StrBuf answer, input;
    struct Row {
        const char* what;
        std::function<void(Error*)> call;
    };
    const Row rows[] = {
        { "read input", [&](Error* e) { EXPECT_EQ(ui.ReadInput(&input, e), -1); } },
        { "read input", [&](Error* e) { ui.Ask(StrPtr("question? "), &answer, 0, e); } },
        { "read input", [&](Error* e) { ui.PauseOnError("paused", e); } },
        { "start an editor", [&](Error* e) { ui.EditFile(nullptr, e); } },
        { "show differences", [&](Error* e) { ui.ShowDiff(nullptr, nullptr, 1, "", e); } },
        { "start a merge program", [&](Error* e) { ui.RunMergeTool(nullptr, nullptr, nullptr, nullptr, e); } },
    };
    for (const Row& r : rows) {
        Error e;
        r.call(&e);
        StrBuf text;
        e.Format(&text);
        EXPECT_EQ(std::string(text.Text()), std::string("tqdctl does not ") + r.what + " for a server.") << r.what;
    }
    StrBuf url("http://example.invalid/");
    ui.OpenBrowser(&url);
    StrBuf text;
    ui.LastError().Format(&text);
    EXPECT_STREQ(text.Text(), "tqdctl does not open a URL for a server.");
    // A ticket handed out for display would land in the command's reply and logs.
    EXPECT_EQ(ui.ShowsTickets(), 0);
}

// A server's form is refused before anything reaches the disk: the temporary directory is not
// touched (an entry made and removed again would move its modification time).
TEST(TQUI, AFormForAnEditorIsNeverWritten)
{
    TempDir dir("tqttqui");
    std::string temp = dir / "tmp";
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    const timespec past[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    ASSERT_EQ(utimensat(AT_FDCWD, temp.c_str(), past, 0), 0);
    ScopedEnv env;
    env.Set("TEMP", temp);
    env.Set("TMP", temp);
    nlohmann::json form = { { "func", "client-EditData" }, { "data", "Name: x\n" }, { "confirm", "dm-Edited" },
                            { "decline", "dm-Declined" } };
    StandinServer server(dir.Path(), "serve", nlohmann::json::array({ nlohmann::json::array({ form }) }));
    ClientApi api;
    api.SetPort(server.Address().c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test());
    std::string index = "0";
    char* argv[] = { index.data() };
    api.SetArgv(1, argv);
    TQUI ui;
    api.Run("script", &ui);
    api.Final(&e);
    StrBuf text;
    ui.LastError().Format(&text);
    EXPECT_STREQ(text.Text(), "tqdctl does not start an editor for a server.");
    EXPECT_EQ(api.GetErrors(), 1);
    struct stat st {};
    ASSERT_EQ(stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "an entry was made in the temporary directory";
    EXPECT_EQ(RunProgram({ "ls", "-A", temp }).out, "");
}

} // namespace
