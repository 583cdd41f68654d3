// The difference engine against GNU diff and patch on generated edits of real text, and the
// exact output of each format on small cases.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

#include "diffhelp.h"
#include "common/values.h"
#include "support/settingstable.h"

namespace {

using Lines = std::vector<std::string>;

// Elements carry their own line ends, so plain concatenation gives back the exact bytes of a file,
// also when its last line has no newline. SplitLines is the inverse.
std::string Join(const Lines& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l;
    return s;
}

// Each element keeps its newline: "a\n\nb" gives "a\n", "\n" and "b". Empty text gives no elements
// and a final newline adds no empty one, so an element holds at least one byte, which Changed
// relies on when it reads l[0].
Lines SplitLines(const std::string& text) {
    Lines out;
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out.push_back(text.substr(p, end - p));
        p = end;
    }
    return out;
}

// Lines of our own sources: real text with blank and repeated lines.
const Lines& RealText() {
    // Built on the first call and then kept. The tests hold references and iterators into it, so
    // it must stay unchanged afterwards.
    static Lines lines = [] {
        Lines all;
        for (const char* f : {"/support/strbuf.cc", "/support/vvartree.cc", "/map/pathmap.cc"})
            for (auto& l : SplitLines(ReadFile(std::string(TQ_SOURCE_DIR) + f)))
                all.push_back(l);
        return all;
    }();
    return lines;
}

// Deletes, inserts and replaces lines at random; insert(k) gives the k-th new line.
Lines Edit(const Lines& a, std::mt19937& rng, int percent, const std::function<std::string()>& fresh) {
    // One roll decides the fate of a line. With percent 30, rolls 0 to 9 drop it, 10 to 19 put two
    // fresh lines in its place because both later tests hold, 20 to 29 put in one, and 30 to 99
    // keep it.
    Lines b;
    std::uniform_int_distribution<int> roll(0, 99);
    for (const auto& line : a) {
        int r = roll(rng);
        if (r < percent / 3)
            continue;
        if (r < 2 * percent / 3)
            b.push_back(fresh());
        if (r < percent)
            b.push_back(fresh());
        else
            b.push_back(line);
    }
    // The loop adds fresh lines only where it meets a line of a; this step can also append at the
    // end, so b may have lines even when a is empty.
    if (roll(rng) < percent)
        b.push_back(fresh());
    return b;
}

// Only the hunk bodies: header lines differ by design.
std::string Bodies(const std::string& text) {
    // Hunk range lines such as "*** 1,2 ****" and "--- 1,3 ----" go too, so the lines and their
    // marks are compared but not their positions. A removed line that starts with "-- " would
    // print as "--- " and be dropped, so inputs must not hold one.
    std::string out;
    for (const auto& l : SplitLines(text)) {
        if (l.rfind("@@", 0) == 0 || l.rfind("--- ", 0) == 0 || l.rfind("+++ ", 0) == 0 ||
            l.rfind("*** ", 0) == 0 || l.rfind("***************", 0) == 0)
            continue;
        out += l;
    }
    return out;
}

// The exit status is left aside, since diff exits 1 when the files differ, which is the usual case
// here.
std::string Gnu(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"diff"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv).out;
}

// The test framework builds a new fixture, and so a new directory, for each test; the seeds within
// a test overwrite the same a, b and out. Ours and Gnu read the inputs from disk, so Write must
// run before either.
class DiffOracleTest : public ::testing::Test {
protected:
    std::string A() const { return dir / "a"; }
    std::string B() const { return dir / "b"; }
    std::string Ours(const std::string& flags) { return RunDiff(flags, A(), B(), dir / "out"); }
    void Write(const Lines& a, const Lines& b) {
        WriteFile(A(), Join(a));
        WriteFile(B(), Join(b));
    }
    TempDir dir;
};

// Distinct lines and new lines that occur nowhere else leave one possible alignment.
TEST_F(DiffOracleTest, UniqueAlignmentMatchesGnuByteForByte) {
    for (int seed = 0; seed < 24; ++seed) {
        std::mt19937 rng{unsigned(seed)};
        Lines a;
        // Sizes run from 1 line to 254 (1 + 23 * 11), while the edit rate passed below runs from 5
        // to 28 percent.
        int n = 1 + seed * 11;
        for (int i = 0; i < n; ++i)
            a.push_back("line " + std::to_string(i) + "\n");
        int k = 0;
        Lines b = Edit(a, rng, 5 + seed % 40, [&] { return "new " + std::to_string(k++) + "\n"; });
        Write(a, b);
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Normal and RCS output have no file header, so they are compared whole, positions
        // included. The unified and context forms go through Bodies, since GNU diff puts file
        // names and times above their hunks.
        EXPECT_EQ(Ours(""), Gnu({A(), B()}));
        EXPECT_EQ(Ours("n"), Gnu({"-n", A(), B()}));
        EXPECT_EQ(Bodies(Ours("u")), Bodies(Gnu({"-u", A(), B()})));
        EXPECT_EQ(Bodies(Ours("u0")), Bodies(Gnu({"-U0", A(), B()})));
        EXPECT_EQ(Bodies(Ours("c")), Bodies(Gnu({"-c", A(), B()})));
        EXPECT_EQ(Bodies(Ours("5c")), Bodies(Gnu({"-C5", A(), B()})));
    }
}

// Whatever alignment is chosen, every format that patch reads must turn a into b.
TEST_F(DiffOracleTest, PatchReproducesSecondFile) {
    const Lines& text = RealText();
    // The engine writes hunks without file headers, so the unified and context forms get them here
    // for patch to recognise. Normal output needs none.
    struct Format {
        const char* flags;
        const char* headers;
    } formats[] = {{"", ""}, {"u", "--- a\n+++ b\n"}, {"u0", "--- a\n+++ b\n"}, {"u1", "--- a\n+++ b\n"},
                   {"c", "*** a\n--- b\n"}, {"2c", "*** a\n--- b\n"}};
    for (int seed = 0; seed < 16; ++seed) {
        std::mt19937 rng{unsigned(seed) + 1000};
        // Keeps the slice inside the text: the longest, at seed 15, has 50 + 15 * 20 = 350 lines.
        // The subtraction is unsigned, so the text must have more than 400 lines.
        size_t from = rng() % (text.size() - 400);
        Lines a(text.begin() + long(from), text.begin() + long(from) + 50 + long(seed * 20));
        // New lines are drawn from the same text and may repeat lines of a, which leaves several
        // valid alignments. That is why the result of patch is checked and not the engine's exact
        // output.
        Lines b = Edit(a, rng, 3 + seed % 30, [&] { return text[rng() % text.size()]; });
        // Some inputs end without a newline, on either side.
        if (seed % 3 == 1 && !a.empty())
            a.back().pop_back();
        // Seeds 2, 6, 10 and 14 cut b, and 1, 4, 7, 10 and 13 cut a, so seed 10 cuts both. A last
        // line of b that is just a newline stays: cutting it would remove the line, not leave it
        // unterminated.
        if (seed % 4 == 2 && !b.empty() && b.back().size() > 1)
            b.back().pop_back();
        Write(a, b);
        for (const Format& f : formats) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " flags " + f.flags);
            std::string d = Ours(f.flags);
            WriteFile(dir / "patch", f.headers + d);
            // With -f patch asks no questions, and -o leaves a as it is for the next format. The
            // && chain makes status 0 mean that patch succeeded and that its result equals b byte
            // for byte.
            RunResult r = RunShell("cd " + ShellQuote(dir.Path()) + " && patch -s -f -o result a patch && cmp result b");
            EXPECT_EQ(r.status, 0) << r.out << r.err << d;
        }
    }
}

// Past the effort bound the solver cuts boxes in the middle: longer scripts, still right ones.
TEST_F(DiffOracleTest, PastTheBoundTheScriptStillApplies) {
    auto& t = SettingsTable::tunables;
    // The tunables are shared by the whole process. BoundTable expects the larger limit, so the
    // old value has to be put back at the end.
    int saved = t[TuneDiffSlimit2].value;
    t[TuneDiffSlimit2].value = 10000;
    const Lines& text = RealText();
    for (int seed = 0; seed < 4; ++seed) {
        std::mt19937 rng{unsigned(seed) + 3000};
        Lines a(text.begin(), text.begin() + 1500);
        // The rates are 20, 45, 70 and 95 percent of 1500 lines, so even the first seed makes some
        // 300 edits, far past a bound of 42.
        Lines b = Edit(a, rng, 20 + seed * 25, [&] { return text[rng() % text.size()]; });
        Write(a, b);
        // Shows that the small limit took hold: 10000 over some 1500 lines is about 6, and the
        // bound does not go under 42. Otherwise the test could pass without reaching the cuts it
        // is about.
        ASSERT_EQ(DiffSolver::BoundFor(int(a.size()), int(b.size()), false), 42);
        WriteFile(dir / "patch", Ours(""));
        RunResult r = RunShell("cd " + ShellQuote(dir.Path()) + " && patch -s -f -o result a patch && cmp result b");
        EXPECT_EQ(r.status, 0) << "seed " << seed << r.out << r.err;
    }
    t[TuneDiffSlimit2].value = saved;
}

// The length of the edit script, read from normal output: a "2c2" hunk with one line on either
// side counts 2. Range lines start with a digit, the separator with a dash and the no-newline mark
// with a backslash, so they add nothing.
int Changed(const std::string& normal) {
    int n = 0;
    for (const auto& l : SplitLines(normal))
        n += l[0] == '<' || l[0] == '>';
    return n;
}

// Below the effort bound the script is a shortest one.
TEST_F(DiffOracleTest, ChangeCountsAreMinimal) {
    for (int seed = 0; seed < 100; ++seed) {
        std::mt19937 rng{unsigned(seed) + 77};
        // Just four different lines force many repeats, so several shortest scripts can exist.
        // Their lengths are therefore compared, not their text, and --minimal holds GNU diff to a
        // shortest one. Either file may be empty, as sizes run from 0 to 59.
        auto line = [&] { return std::string(1, char('a' + rng() % 4)) + "\n"; };
        Lines a, b;
        for (int i = int(rng() % 60); i > 0; --i)
            a.push_back(line());
        for (int i = int(rng() % 60); i > 0; --i)
            b.push_back(line());
        Write(a, b);
        EXPECT_EQ(Changed(Ours("")), Changed(Gnu({"--minimal", A(), B()}))) << "seed " << seed;
    }
}

// Blank changes (spaces and tabs only) and line ends against GNU's equivalents.
TEST_F(DiffOracleTest, TolerantReadersAgreeWithGnuOptions) {
    struct Mode {
        const char* flags;
        const char* gnu;
    } modes[] = {{"b", "-b"}, {"w", "-w"}, {"l", "--strip-trailing-cr"}};
    for (const Mode& m : modes) {
        for (int seed = 0; seed < 15; ++seed) {
            std::mt19937 rng{unsigned(seed) + 500};
            Lines a, b;
            int k = 0;
            for (int i = 0; i < 60; ++i) {
                // The number i makes the line unique within its file, so the two programs cannot
                // differ by picking another alignment.
                std::string words = "w" + std::to_string(i) + " x" + std::to_string(i) + "\tend";
                std::string other = words;
                int r = int(rng() % 10);
                std::string flags = m.flags;
                // A changed run of blanks still counts as one, and blanks at the end count as
                // none: "w1 x1\tend" equals "w1 \t x1 end  ".
                if (flags == "b" && r < 4)
                    other = "w" + std::to_string(i) + " \t x" + std::to_string(i) + " end  ";
                // Here blanks vanish altogether, even inside a word: "w1 x1\tend" equals " w1x1en
                // d\t".
                if (flags == "w" && r < 4)
                    other = " w" + std::to_string(i) + "x" + std::to_string(i) + "en d\t";
                // CRs go to rolls 0 to 4, whose lines stay equal; rolls 8 and 9 make the
                // differences. So no printed line holds a CR, and the outputs can be compared
                // directly.
                bool crA = flags == "l" && r < 5;
                a.push_back(words + (crA ? "\r\n" : "\n"));
                if (r == 9)
                    b.push_back("new " + std::to_string(k++) + "\n");
                else if (r != 8)
                    b.push_back(other + "\n");
            }
            Write(a, b);
            EXPECT_EQ(Ours(m.flags), Gnu({m.gnu, A(), B()})) << m.flags << " seed " << seed;
        }
    }
}

// CR-only line ends under the line-end tolerant reader: the same difference as GNU diff finds
// between the LF forms of the files, with the no-newline mark only after a last line that
// has no line end at all.
TEST_F(DiffOracleTest, CrOnlyLineEndsAreMarkedOnlyAtAnUnterminatedEnd) {
    // Overwrites the last byte of a line, so the lines passed in must still end in a newline. The
    // cut then takes off the CR of the last line.
    auto crOnly = [](Lines lines, bool cutLast) {
        for (auto& l : lines)
            l.back() = '\r';
        if (cutLast && !lines.empty())
            lines.back().pop_back();
        return lines;
    };
    auto toLf = [](std::string s) {
        for (char& c : s)
            if (c == '\r')
                c = '\n';
        return s;
    };
    for (int seed = 0; seed < 16; ++seed) {
        std::mt19937 rng{unsigned(seed) + 900};
        Lines a;
        for (int i = 0; i < 20 + seed * 3; ++i)
            a.push_back("line " + std::to_string(i) + "\n");
        int k = 0;
        Lines b = Edit(a, rng, 30, [&] { return "new " + std::to_string(k++) + "\n"; });
        // A cut last line is one of each file's own: the tolerant reader takes a line without
        // its end as equal to the same line with one, where GNU diff sees a change.
        bool cut = seed % 2 == 1;
        if (cut) {
            a.push_back("end of a\n");
            b.push_back("end of b\n");
        }
        Lines crA = crOnly(a, cut), crB = crOnly(b, cut);
        // GNU diff does not end a line at a lone CR, so it gets LF copies with the same lines and
        // the same cut end.
        WriteFile(dir / "lfA", toLf(Join(crA)));
        WriteFile(dir / "lfB", toLf(Join(crB)));
        Write(crA, crB);
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The engine copies the CR line ends into its output, so that is turned to LF before the
        // comparison.
        EXPECT_EQ(toLf(Ours("l")), Gnu({dir / "lfA", dir / "lfB"}));
        EXPECT_EQ(Bodies(toLf(Ours("lu"))), Bodies(Gnu({"-u", dir / "lfA", dir / "lfB"})));
        EXPECT_EQ(Bodies(toLf(Ours("lc"))), Bodies(Gnu({"-c", dir / "lfA", dir / "lfB"})));
    }
}

struct Case {
    const char* name;
    const char* flags;
    std::string a, b, out;
};

TEST(DiffFormatTest, SmallCases) {
    Case cases[] = {
        {"empty normal", "", "", "", ""},
        {"empty unified", "u", "", "", ""},
        {"empty html", "h", "", "", ""},
        {"empty summary", "s", "", "", "add 0 chunks 0 lines\ndeleted 0 chunks 0 lines\nchanged 0 chunks 0 / 0 lines\n"},
        {"same", "u", "x\ny\n", "x\ny\n", ""},
        {"delete two", "", "a\nb\nc\nd\n", "a\nd\n", "2,3d1\n< b\n< c\n"},
        {"add at top", "", "x\n", "n\nm\nx\n", "0a1,2\n> n\n> m\n"},
        {"rcs change", "n", "a\nb\nc\n", "a\nB\nc\n", "d2 1\na2 1\nB\n"},
        {"unified last line", "u", "a\nb", "a\nc", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
        {"normal last line", "", "a\nb", "a\nc\n", "2c2\n< b\n\\ No newline at end of file\n---\n> c\n"},
        {"context last line", "c", "a\nb", "a\nc\n",
         "***************\n*** 1,2 ****\n  a\n! b\n\\ No newline at end of file\n--- 1,2 ----\n  a\n! c\n"},
        {"context only adds", "1c", "a\nb\n", "a\nx\nb\n", "***************\n*** 1,2 ****\n--- 1,3 ----\n  a\n+ x\n  b\n"},
        {"u0 insert names the line before", "u0", "a\nb\n", "a\nx\nb\n", "@@ -1,0 +2,1 @@\n+x\n"},
        {"u0 delete", "u0", "a\nx\nb\n", "a\nb\n", "@@ -2,1 +1,0 @@\n-x\n"},
        {"u keeps three", "u", "1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\nX\n6\n7\n8\n",
         "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n"},
        {"summary", "s", "a\nb\nc\nd\n", "a\nB\nc\nd\ne\nf\n",
         "add 1 chunks 2 lines\ndeleted 0 chunks 0 lines\nchanged 1 chunks 1 / 1 lines\n"},
        {"html escapes and keeps the tail", "h", "a <b> & c\nend\n", "a <i> & c\nend\n",
         "a <font color=red>&lt;b&gt; </font><font color=blue>&lt;i&gt; </font>&amp; c\nend\n"},
        {"html classes", "v", "ab,cd", "ab;cd", "ab<font color=red>,</font><font color=blue>;</font>cd"},
        {"repeated lines slide down", "", "a\nb\na\nb\n", "a\nb\n", "3,4d2\n< a\n< b\n"},
        {"blank runs", "b", "a  b\nc\n", "a b\nd\n", "2c2\n< c\n---\n> d\n"},
        // Context counts past what an int holds stay at its largest: the whole file.
        {"huge context", "u99999999999999999999", "1\n2\n3\n4\n5\n", "1\n2\nX\n4\n5\n",
         "@@ -1,5 +1,5 @@\n 1\n 2\n-3\n+X\n 4\n 5\n"},
        {"int max context", "2147483647c", "1\n2\n3\n", "1\nX\n3\n",
         "***************\n*** 1,3 ****\n  1\n! 2\n  3\n--- 1,3 ----\n  1\n! X\n  3\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        WriteFile(dir / "a", c.a);
        WriteFile(dir / "b", c.b);
        bool same = false;
        EXPECT_EQ(RunDiff(c.flags, dir / "a", dir / "b", dir / "out", &same), c.out) << c.name;
        // Equality is asserted for identical texts alone; a case whose texts differ says nothing
        // about the flag.
        if (c.a == c.b) {
            EXPECT_TRUE(same) << c.name;
        }
    }
}

TEST(DiffFormatTest, WholeFileDeleted) {
    TempDir dir;
    // The missing final newline must show up as a mark after the last deleted line.
    WriteFile(dir / "f", "one\ntwo");
    auto f = BinaryFile(dir / "f");
    auto missing = BinaryFile(dir / "none");
    Error e;
    {
        DiffDriver d;
        d.OpenOutput((dir / "out").c_str(), &e);
        d.WriteWholeFileDeleted(f.get(), &e);
        d.CloseOutput(&e);
    }
    ASSERT_FALSE(e.Test());
    // Two lines go and none remain, hence "-1,2 +1,0".
    EXPECT_EQ(ReadFile(dir / "out"), "@@ -1,2 +1,0 @@\n-one\n-two\n\\ No newline at end of file\n");
    DiffDriver d;
    d.OpenOutput((dir / "out").c_str(), &e);
    // The path is merely set when the object is made, so the missing file comes to light here, in
    // a message that names it.
    d.WriteWholeFileDeleted(missing.get(), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(Messages(e).find("none"), std::string::npos);
}

TEST(DiffFormatTest, OutputFailuresReportedOnClose) {
    TempDir dir;
    WriteFile(dir / "a", std::string(100000, 'a') + "\n");
    WriteFile(dir / "b", "b\n");
    // Writes to /dev/full fail for lack of space. Write takes no Error, so CloseOutput is what
    // must report the failure to RunDiff.
    EXPECT_EQ(RunDiff("", dir / "a", dir / "b", "/dev/full"), "<output error>");
    Error e;
    DiffDriver d;
    d.OpenOutput((dir / "no/such/dir").c_str(), &e);
    EXPECT_TRUE(e.Test());
}

TEST(DiffSolverTest, BoundTable) {
    auto& t = SettingsTable::tunables;
    // The checks below are EXPECTs, so a failed row still lets the test reach the lines that
    // restore both limits.
    int saved1 = t[TuneDiffSlimit1].value, saved2 = t[TuneDiffSlimit2].value;
    // The rows fit the smaller of the size and the limit divided by the size, but at least 42: 30
    // lines give 42, 1000 give 1000, and 100000 give 100.
    EXPECT_EQ(DiffSolver::BoundFor(30, 30, false), 42);
    EXPECT_EQ(DiffSolver::BoundFor(0, 0, false), 42);
    EXPECT_EQ(DiffSolver::BoundFor(1000, 1000, false), 1000);
    EXPECT_EQ(DiffSolver::BoundFor(1000, 1000, true), 1000);
    EXPECT_EQ(DiffSolver::BoundFor(100000, 100000, false), 100);  // 10000000 / 100000
    EXPECT_EQ(DiffSolver::BoundFor(10000, 10000, true), 1000);
    t[TuneDiffSlimit1].value = t[TuneDiffSlimit2].value = 10000;
    EXPECT_EQ(DiffSolver::BoundFor(30, 30, false), 42);
    t[TuneDiffSlimit1].value = saved1;
    t[TuneDiffSlimit2].value = saved2;
}

}  // namespace
