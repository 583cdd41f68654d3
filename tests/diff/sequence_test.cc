// Flag letters, unit readers and the line table of a diff input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <unordered_map>

#include "diff/sequence.h"
#include "diff/sequencer.h"
#include "diffhelp.h"
#include "support/strbuf.h"

namespace {

// Checks how flag letters select format, reader and context, and how a Sequence cuts a file into
// units, stores where they end and compares them. Load writes a text to disk and builds a Sequence
// over it, so the reader tests go through a real file. Other cases feed a pipe, reopen a copy on a
// second thread and open a missing path. The last one searches for two lines with equal hashes and
// runs the complete engine on them through RunDiff.
TEST(DiffFlagsTest, LettersTable) {
    struct Row {
        const char* text;
        int type, reader, lineEnd, context;
    } rows[] = {
        {"", 0, 0, 0, -1},       {"u", 2, 0, 0, -1},      {"u5", 2, 0, 0, 5},   {"12c", 1, 0, 0, 12},
        {"C", 1, 0, 0, -1},      {"n", 3, 0, 0, -1},      {"s", 5, 0, 0, -1},   {"h", 4, 1, 0, -1},
        {"v", 4, 5, 0, -1},      {"l", 0, 2, 0, -1},      {"b", 0, 3, 0, -1},   {"w", 0, 4, 0, -1},
        {"gx", 0, 0, 4, -1},     {"xg", 0, 0, 4, -1},     {"xt", 0, 0, 2, -1},  {"g", 0, 0, 1, -1},
        {"x", 0, 0, 3, -1},      {"1u2z", 2, 0, 0, 12},   {"wh", 4, 1, 0, -1},  {"hw", 4, 4, 0, -1},
    };
    // Digits add up to one number across letters, and an unknown letter is skipped: "1u2z" gives
    // context 12. Without digits the context is -1. The later letter wins the reader, so "wh"
    // gives 1 and "hw" gives 4, while g and x combine to 4 in either order.
    for (const Row& r : rows) {
        DiffFlags f(r.text);
        EXPECT_EQ(f.type, r.type) << r.text;
        EXPECT_EQ(f.reader, r.reader) << r.text;
        EXPECT_EQ(f.lineEnd, r.lineEnd) << r.text;
        EXPECT_EQ(f.context, r.context) << r.text;
    }
    // The cast picks the pointer constructor. Null flags give context 0, unlike the -1 of an empty
    // text.
    DiffFlags none(static_cast<const StrPtr*>(nullptr));
    EXPECT_EQ(none.context, 0);
    EXPECT_EQ(none.type, 0);
}

// The Sequence is built on a raw pointer to the file. Members are destroyed in reverse order, so
// seq goes first and file must stay declared above it.
struct Loaded {
    std::unique_ptr<FileSys> file;
    std::unique_ptr<Sequence> seq;
};

Loaded Load(const TempDir& dir, const std::string& name, const std::string& text, const char* flags) {
    WriteFile(dir / name, text);
    Loaded l;
    l.file = BinaryFile(dir / name);
    Error e;
    l.seq = std::make_unique<Sequence>(l.file.get(), DiffFlags(flags), &e);
    EXPECT_FALSE(e.Test()) << name;
    return l;
}

// Unit counts of each reader, and whether the first units of two texts are equal.
TEST(SequenceTest, ReadersCutAndCompare) {
    // unitsA counts a alone, and equal concerns just the first units. Under "v", "ab,
    // c\r\n\n\xc3\xa9x" has seven: "ab", ",", " ", "c", CR LF, LF, and the accented letter
    // together with x.
    struct Row {
        const char* flags;
        std::string a, b;
        int unitsA;
        bool equal;
    } rows[] = {
        {"", "a\r\n", "a\n", 1, false},
        {"l", "a\r\n", "a\n", 1, true},
        {"l", "a\r\n", "a", 1, true},  // a last line without its ending equals a CR LF line
        {"l", "a\r", "a", 1, true},
        {"l", "a\rb\r\nc\n", "a\n", 3, true},
        {"l", "ab\n", "a\n", 1, false},
        {"", "a", "a\n", 1, false},
        {"b", "a  b\n", "a b\t\n", 1, true},
        {"b", "a  b\n", "ab\n", 1, false},
        {"b", "  a\n", "a\n", 1, false},
        {"b", "a \t\n", "a\r\n", 1, true},
        {"w", "ab\n", "a b\n", 1, true},
        {"w", " a\tb \n", "ab", 1, true},
        {"w", "ab\n", "abc\n", 1, false},
        {"h", "one two\tthree\n", "one ", 3, true},
        {"v", "ab, c\r\n\n\xc3\xa9x", "ab", 7, true},
        {"v", "\r\r\nx", "\r\r\n", 2, true},
    };
    TempDir dir;
    for (const Row& r : rows) {
        Loaded a = Load(dir, "a", r.a, r.flags), b = Load(dir, "b", r.b, r.flags);
        EXPECT_EQ(a.seq->Lines(), r.unitsA) << r.flags << " " << r.a;
        EXPECT_EQ(a.seq->Equal(0, *b.seq, 0), r.equal) << r.flags << " " << r.a << " vs " << r.b;
    }
}

TEST(SequenceTest, LineCountsAgreeWithGrep) {
    TempDir dir;
    std::string text;
    // Mixes empty and short lines, with CR LF at each 13th; a CR before the LF must not add a
    // line.
    for (int i = 0; i < 5000; ++i)
        text += std::string(size_t(i % 7), 'x') + (i % 13 ? "\n" : "\r\n");
    text += "tail";
    Loaded l = Load(dir, "f", text, "");
    // An empty pattern matches every line, and grep also counts the unterminated tail, so both
    // sides should say 5001.
    RunResult r = RunShell("grep -c '' " + ShellQuote(dir / "f"));
    EXPECT_EQ(std::to_string(l.seq->Lines()) + "\n", r.out);
    // Lines average about four bytes, so the table has to grow while loading. The next check shows
    // that the offsets still reach the last byte.
    EXPECT_GT(l.seq->Grown(), 0);
    EXPECT_EQ(l.seq->End(l.seq->Lines() - 1), int64_t(text.size()));
}

// A pipe claims no size, so the table must grow from what it holds.
TEST(SequenceTest, TableGrowsPastAStaleSize) {
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe blocks until its other end is opened too, so the writer needs its own thread.
    std::thread writer([&] {
        std::ofstream out(fifo);
        for (int i = 0; i < 20000; ++i)
            out << "line " << i << "\n";
    });
    auto f = BinaryFile(fifo);
    Error e;
    Sequence s(f.get(), DiffFlags(""), &e);
    // Joined before the ASSERT, which may return early; destroying a thread that is still joinable
    // ends the process.
    writer.join();
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(s.Lines(), 20000);
    EXPECT_GE(s.Capacity(), s.Lines() + 1);
}

TEST(SequenceTest, CopyForAnotherThreadComparesAfterReopen) {
    TempDir dir;
    Loaded a = Load(dir, "a", "x\ny\nz\n", "l");
    Sequence copy(*a.seq, DiffFlags("l"));
    // A separate file object, so the copy does not read through the one that a uses.
    auto again = BinaryFile(dir / "a");
    Error e;
    std::thread worker([&] { copy.ReopenFile(again.get(), &e); });
    worker.join();
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(copy.Lines(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(copy.Equal(i, *a.seq, i));
    // Guards against a comparison that calls everything equal.
    EXPECT_FALSE(copy.Equal(0, *a.seq, 1));
    copy.CloseFile();
}

TEST(SequenceTest, MissingFileFails) {
    TempDir dir;
    auto f = BinaryFile(dir / "none");
    Error e;
    Sequence s(f.get(), DiffFlags(""), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(s.Lines(), 0);
}

// Unsigned arithmetic wraps at 32 bits, and the newline is hashed too. For "ab" the value is 97 *
// 293 + 98 = 28519. The search below is useful only while this matches the engine's own line hash.
uint32_t LineHash(const std::string& s) {
    uint32_t h = 0;
    for (unsigned char c : s)
        h = h * 293u + c;
    return h;
}

// Two different lines of equal hash must not be taken for equal.
TEST(SequenceTest, HashCollisionIsAChange) {
    std::unordered_map<uint32_t, std::string> seen;
    std::string x, y;
    uint64_t state = 12345;
    while (x.empty()) {
        std::string s;
        for (int i = 0; i < 7; ++i) {
            // The fixed start value gives the same lines on each run. The letter comes from the
            // top five bits, as the low bits of such a generator repeat quickly.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            s += char('a' + (state >> 59) % 26);
        }
        s += "\n";
        // emplace keeps the earlier line under that hash. The same line drawn twice is no
        // collision, hence the comparison of the texts.
        auto [it, fresh] = seen.emplace(LineHash(s), s);
        if (!fresh && it->second != s) {
            x = it->second;
            y = s;
        }
    }
    TempDir dir;
    WriteFile(dir / "a", "top\n" + x + "end\n");
    WriteFile(dir / "b", "top\n" + y + "end\n");
    EXPECT_EQ(RunDiff("", dir / "a", dir / "b", dir / "out"), "2c2\n< " + x + "---\n> " + y);
}

}  // namespace
