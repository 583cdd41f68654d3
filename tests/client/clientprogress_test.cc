// Progress displays: the terminal line as a terminal receives it (raw bytes through a
// pseudo-terminal, fed by "client-Progress" from the stand-in server), the arithmetic of the
// line, the one-display rule and a transfer's report passing on what changed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "client/clientprogress.h"
#include "client/clientuserprogress.h"
#include "client/standin.h"
#include "common/process.h"

using nlohmann::json;

namespace {

std::string Helper(const char* name) { return std::string(TQ_TEST_HELPER_DIR "/") + name; }

// Runs the program on a pseudo-terminal and copies every byte the terminal received.
const char kPtyCapture[] = R"(
import os, pty, subprocess, sys
master, slave = pty.openpty()
p = subprocess.Popen(sys.argv[1:], stdin=slave, stdout=slave, stderr=slave, close_fds=True)
os.close(slave)
seen = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
p.wait(timeout=60)
sys.stdout.buffer.write(seen)
sys.exit(p.returncode)
)";

// Control characters spelled out, so that a failure shows where the bytes differ.
std::string Visible(const std::string& bytes)
{
    // Bytes other than these three pass through unchanged, and both sides of the comparison are
    // converted the same way.
    std::string out;
    for (char ch : bytes) {
        if (ch == '\b')
            out += "\\b";
        else if (ch == '\r')
            out += "\\r";
        else if (ch == '\n')
            out += "\\n";
        else
            out += ch;
    }
    return out;
}

json Progress(json vars)
{
    // The parameter is a copy, so the caller's object never gains this key.
    vars["func"] = "client-Progress";
    return vars;
}

// Zero gives an empty string, which the redraw loop relies on at the start of a line; a negative
// count would become a huge size_t.
std::string Bs(int n) { return std::string(size_t(n), '\b'); }

struct TerminalCase {
    const char* name;
    json script;
    std::string shown;  // what the terminal received (its line discipline turns \n into \r\n)
};

std::vector<TerminalCase> TerminalCases()
{
    std::vector<TerminalCase> cases;
    // With a total of 200, position 50 shows as 25% and 199 is cut to 99%. "25% |" is five
    // characters, so five backspaces come before the next text, while the ending backs over the
    // spinner alone and leaves the last figure standing. The last message carries both an update
    // and the end, and the update is shown first.
    cases.push_back({ "percentages, then finishing",
                      { Progress({ { "handle", "p" }, { "type", "1" }, { "desc", "Sending" }, { "total", "200" } }),
                        Progress({ { "handle", "p" }, { "update", "50" } }),
                        Progress({ { "handle", "p" }, { "update", "100" } }),
                        Progress({ { "handle", "p" }, { "update", "199" }, { "done", "0" } }) },
                      "Sending 25% |" + Bs(5) + "50% /" + Bs(5) + "99% -" + Bs(1) + "finishing\r\n" });
    // Without a total the plain position is shown, so "7 |" needs three backspaces.
    cases.push_back({ "done set means failed",
                      { Progress({ { "handle", "q" }, { "type", "2" }, { "desc", "Scanning" }, { "units", "1" } }),
                        Progress({ { "handle", "q" }, { "update", "7" } }),
                        Progress({ { "handle", "q" }, { "update", "1234" } }),
                        Progress({ { "handle", "q" }, { "done", "1" } }) },
                      "Scanning 7 |" + Bs(3) + "1234 /" + Bs(1) + "failed!\r\n" });
    // No spinner was drawn, so no backspace comes before the ending.
    cases.push_back({ "no update before the end",
                      { Progress({ { "handle", "r" }, { "type", "1" }, { "desc", "Nothing" } }),
                        Progress({ { "handle", "r" }, { "done", "0" } }) },
                      "Nothing finishing\r\n" });
    // A second display while the first is alive is refused: its messages show nothing.
    cases.push_back({ "one display at a time",
                      { Progress({ { "handle", "a" }, { "type", "1" }, { "desc", "First" } }),
                        Progress({ { "handle", "b" }, { "type", "1" }, { "desc", "Second" }, { "update", "3" } }),
                        Progress({ { "handle", "a" }, { "done", "0" } }) },
                      "First finishing\r\n" });

    // A name that holds another kind of object of the command drives no display.
    cases.push_back({ "a handle of another kind",
                      { json({ { "func", "client-WriteVarPartial" }, { "handle", "h" }, { "data", "ab" }, { "offset", "0" },
                               { "size", "4" }, { "sequence", "1" }, { "count", "2" } }),
                        Progress({ { "handle", "h" }, { "type", "1" }, { "desc", "Other" }, { "update", "1" } }),
                        Progress({ { "handle", "h" }, { "done", "0" } }) },
                      "" });

    // The 41st update redraws the line from its start; the spinner starts over.
    json many = json::array({ Progress({ { "handle", "m" }, { "type", "1" }, { "desc", "Many" }, { "units", "1" } }) });
    std::string shown = "Many ";
    // Width of the text now after the description, which is how many backspaces the next update
    // needs.
    int last = 0;
    for (int i = 1; i <= 42; ++i) {
        many.push_back(Progress({ { "handle", "m" }, { "update", std::to_string(i) } }));
        // The index runs through the four spinner characters: update 40 gives 39 % 4 = 3, the
        // backslash, and update 41 starts again at 0, the bar.
        std::string text = std::to_string(i) + " " + "|/-\\"[(i <= 40 ? i - 1 : i - 41) % 4];
        if (i == 41) {
            shown += "\rMany ";
            // The carriage return and the repeated description already place the cursor, so
            // backing over the four characters of update 40 as well would be wrong.
            last = 0;
        }
        shown += Bs(last) + text;
        last = int(text.size());
    }
    many.push_back(Progress({ { "handle", "m" }, { "done", "0" } }));
    cases.push_back({ "redraw on the 41st update", many, shown + Bs(1) + "finishing\r\n" });
    return cases;
}

TEST(ClientProgress, TheTerminalLineByteForByte)
{
    TempDir dir("tqtprogress");
    std::vector<TerminalCase> cases = TerminalCases();
    json scripts = json::array();
    for (const TerminalCase& c : cases)
        scripts.push_back(c.script);
    // One server holds the scripts of all cases, and its address is needed before any client can
    // start.
    StandinServer server(dir.Path(), "serve", scripts);
    WriteFile(dir / "capture.py", kPtyCapture);
    for (size_t row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(cases[row].name);
        // The capture script runs everything after its own name on the pseudo-terminal and exits
        // with that program's status. The helper's stderr goes to the terminal too, so it lands in
        // r.out and would fail the byte comparison; r.err holds only what Python itself reports.
        RunResult r = RunProgram({ "python3", dir / "capture.py", Helper("clientterminal_prog"), server.Address(),
                                   std::to_string(row) });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Visible(r.out), Visible(cases[row].shown));
    }
}

TEST(ClientProgress, PositionText)
{
    // The spinner index wraps at four, so 4 shows the bar again. In the last row the expected
    // figure is 100 times 2^63, the value INT64_MAX rounds to as a double; it does not fit in an
    // int64_t.
    struct Row {
        int64_t total;
        int units;
        int64_t position;
        int spin;
        const char* text;
    } rows[] = {
        { 200, 0, 50, 0, "25% |" },
        { 200, 1, 50, 1, "25% /" },     // a total wins over units
        { 3, 0, 2, 2, "66% -" },        // cut, not rounded
        { 0, 1, 123456789012, 3, "123456789012 \\" },
        { 0, 0, 77, 4, " |" },          // neither: only the spinner
        { 100, 0, 100, 5, "100% /" },
        { 1, 0, INT64_MAX, 0, "922337203685477580800% |" },
    };
    for (const Row& r : rows) {
        StrBuf out;
        ClientProgressText::FormatPosition(r.position, r.total, r.units, r.spin, out);
        EXPECT_STREQ(out.Text(), r.text) << r.total << " " << r.units << " " << r.position;
    }
}

TEST(ClientProgress, OneTextDisplayAtATime)
{
    ClientUserProgress ui;
    EXPECT_EQ(ui.ShowsProgress(), 1);
    ClientProgress* first = ui.MakeProgress(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ui.MakeProgress(1), nullptr);
    delete first;  // never done: its end still frees the line
    ClientProgress* second = ui.MakeProgress(1);
    ASSERT_NE(second, nullptr);
    // Both factory calls share the single line, so the sized one is refused as well while second
    // is alive.
    EXPECT_EQ(ui.MakeProgressForSize(1, 1 << 20), nullptr);
    delete second;
}

// Writes each call as a line of text into a vector owned by the test, so the order of calls can be
// compared and the destructor's own entry can still be read once the display is gone.
class RecordingDisplay : public ClientProgress {
public:
    explicit RecordingDisplay(std::vector<std::string>* c) : calls(c) {}
    void SetDescription(const StrPtr& text, int units) override
    {
        // An empty description leaves two spaces in a row, as in "desc  1".
        calls->push_back(std::string("desc ") + text.Text() + " " + std::to_string(units));
    }
    void SetTotal(int64_t total) override { calls->push_back("total " + std::to_string(total)); }
    void Update(int64_t position) override { calls->push_back("update " + std::to_string(position)); }
    void Done(int result) override { calls->push_back("done " + std::to_string(result)); }
    ~RecordingDisplay() override { calls->push_back("deleted"); }

private:
    std::vector<std::string>* calls;
};

TEST(ClientProgress, ReportPassesOnWhatChanged)
{
    // Declared outside the block because the display still writes to it while the report is being
    // destroyed.
    std::vector<std::string> calls;
    {
        // The report owns the display and deletes it when it goes out of scope.
        ClientProgressReport report(new RecordingDisplay(&calls));
        report.Description(StrPtr("file.bin"));
        report.Total(4096);
        report.Position(1024, 0);  // not due yet: nothing passed on
        EXPECT_TRUE(calls.empty());
        // A nonzero second argument makes the report due at once and is handed on as the result.
        // Only the latest position arrives, so 1024 never shows.
        report.Position(2048, 2);
        EXPECT_EQ(calls, (std::vector<std::string>{ "desc file.bin 0", "total 4096", "update 2048", "done 2" }));
        calls.clear();
    }
    // The end was already passed on, so destruction adds no second "done".
    EXPECT_EQ(calls, std::vector<std::string>{ "deleted" });

    calls.clear();
    {
        ClientProgressReport report(new RecordingDisplay(&calls));
        report.Units(1);
        // Adds to a position that starts at zero, giving "update 5"; no total was set, so none is
        // reported.
        report.Increment(5, 0);
    }
    // Never finished: the pending changes, then an ordinary end.
    EXPECT_EQ(calls, (std::vector<std::string>{ "desc  1", "update 5", "done 1", "deleted" }));

    // A report without a display must accept the same calls and do nothing; the test passes if
    // none of them crashes.
    ClientProgressReport none(nullptr);
    none.Description(StrPtr("x"));
    none.Position(1, 2);
}

} // namespace
