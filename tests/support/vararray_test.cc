/*
 * Checks the pointer, string and string-reference arrays and the line cursor, partly against fixed
 * results and partly against independent references: std::sort and the shell tools sort, comm and
 * wc. Small subclasses supply the comparison and the disposal of elements that the base array
 * leaves to them, and record how they are used. For the tool checks the same data goes to a
 * scratch file and into an array, and the command's output is split into lines and compared with
 * the array's contents. Those commands run under LC_ALL=C where order matters, because the exact
 * string comparison goes by byte value.
 */
#include "support/vararray.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/settingstable.h"

namespace {

// The integer is the pointer value itself and nothing is dereferenced. Get returns null outside
// the array, which reads as 0 here, so callers have to check the count to tell that from a stored
// 0.
intptr_t At(const VarArray& a, int i) { return reinterpret_cast<intptr_t>(a.Get(i)); }
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

std::vector<intptr_t> Values(const VarArray& a) {
    std::vector<intptr_t> out;
    for (int i = 0; i < a.Count(); ++i) out.push_back(At(a, i));
    return out;
}

// Integers stored as pointers; counts comparisons to show the sort's cost.
class IntArray : public VVarArray {
public:
    // Compares instead of subtracting: the difference of two pointer-sized integers may not fit
    // the int result and could come out with the wrong sign.
    int Compare(const void* a, const void* b) const override {
        ++compares;
        intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
        return x < y ? -1 : x > y;
    }
    // The slots hold no memory to free, so the call is only noted down; a test can then assert
    // which elements were given up.
    void Destroy(void* p) const override { destroyed.push_back(reinterpret_cast<intptr_t>(p)); }

    // Mutable because Compare and Destroy are const in the base class yet have to record that they
    // were called.
    mutable long compares = 0;
    mutable std::vector<intptr_t> destroyed;
};

// Strings that the array owns, freed through Destroy (checked by the leak sanitizer).
class OwnedStrings : public StrVarArray {
public:
    // Makes the comparison case-sensitive, to match the order in which std::sort and LC_ALL=C put
    // the test strings.
    OwnedStrings() { exactCompare = 1; }
    // The loop belongs in this class: once a base destructor runs, a virtual call no longer
    // reaches this Destroy. Each array deletes what it holds, so no pointer may be left in two of
    // them, which Merge has to respect when it moves elements across.
    ~OwnedStrings() override {
        for (int i = 0; i < Count(); ++i) Destroy(Get(i));
    }
    void Destroy(void* p) const override { delete static_cast<StrBuf*>(p); }
    void Add(const std::string& s) { Put(new StrBuf(s.c_str())); }
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (int i = 0; i < Count(); ++i) out.push_back(static_cast<StrBuf*>(Get(i))->Text());
        return out;
    }
};

// Reads until fread returns 0, so output longer than the buffer is collected in pieces. Only
// standard output is captured.
std::string RunShell(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// Expects text whose last line also ends in a newline, as sort and comm write it. For "a\n\nb\n"
// the cuts start at 0, 2 and 3 and the loop ends at 5, giving "a", "" and "b". Empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        out.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return out;
}

// A scratch file of this process, so that parallel runs do not collide.
std::string Scratch(const char* name) { return std::string("/tmp/") + name + "." + std::to_string(getpid()); }

std::string WriteLines(const std::string& path, const std::vector<std::string>& lines) {
    FILE* f = std::fopen(path.c_str(), "w");
    for (const std::string& l : lines) std::fprintf(f, "%s\n", l.c_str());
    // Closing writes out the buffered lines; the shell commands open the file by name afterwards
    // and would otherwise miss some of them.
    std::fclose(f);
    // Handing the path back lets a caller create the file and name it in one expression.
    return path;
}

TEST(VarArrayTest, GrowthFollowsTheRule) {
    VarArray a;
    std::vector<int> capacities;
    for (intptr_t i = 0; i < 400; ++i) {
        // The capacity is read before New, so that a growth step is recorded by the very call that
        // caused it, such as the 76th, which finds 75 slots full.
        int before = a.Capacity();
        *a.New() = P(i);
        if (a.Capacity() != before) capacities.push_back(a.Capacity());
    }
    // Each step is the old capacity times 3/2 in integer arithmetic, plus 75: from 75 it is 112 +
    // 75 = 187, from 187 it is 280 + 75 = 355.
    EXPECT_EQ(capacities, (std::vector<int>{75, 187, 355, 607}));
    EXPECT_EQ(a.Count(), 400);
    EXPECT_EQ(At(a, 399), 399);

    // reserveOnly always grows and adds no slot.
    EXPECT_EQ(a.New(true), nullptr);
    // Of 607 slots 400 were in use, so nothing forced this step: 607 * 3 / 2 + 75 = 985. TryExtend
    // then takes the same step again to 1552.
    EXPECT_EQ(a.Capacity(), 985);
    EXPECT_EQ(a.Count(), 400);
    EXPECT_TRUE(a.TryExtend());
    EXPECT_EQ(a.Capacity(), 1552);
    EXPECT_EQ(At(a, 0), 0);
}

TEST(VarArrayTest, GrowthIsTracedAtRecordsLevels) {
    struct Row {
        int level;
        const char* expected;
    } rows[] = {
        {3, ""},
        {4, "~VarArray 1/75\n"},
        {5, "VarArray extend 75\nStrPtrArray extend 75\n~VarArray 1/75\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.level);
        SettingsTable::SetValue(DebugRecords, r.level);
        ::testing::internal::CaptureStdout();
        {
            // Both arrays live in an inner scope because the "~VarArray" line is written by the
            // destructor and must come out while the capture is still on.
            VarArray a;
            a.Put(nullptr);
            StrPtrArray p;
            Error e;
            p.Put(StrPtr("x"), &e);
        }
        std::fflush(stdout);
        std::string out = ::testing::internal::GetCapturedStdout();
        // Put back before the check, so that later tests run without tracing whatever the outcome
        // here.
        SettingsTable::SetValue(DebugRecords, 0);
        EXPECT_EQ(out, r.expected);
    }
}

TEST(VarArrayTest, CapacityLimitIsALengthError) {
    // 0x40000000 elements still fit an int as a count, yet the constructor refuses them. A
    // negative capacity is no error and counts as 0.
    EXPECT_THROW(VarArray(0x40000000), std::length_error);
    EXPECT_THROW(VarArray(0x7fffffff), std::length_error);
    VarArray none(-5);
    EXPECT_EQ(none.Capacity(), 0);
    VarArray some(10);
    EXPECT_EQ(some.Capacity(), 10);
    EXPECT_EQ(some.Count(), 0);
}

TEST(VarArrayTest, IndexOperationsOutsideTheArray) {
    VarArray a;
    for (intptr_t i = 1; i <= 4; ++i) a.Put(P(i));
    EXPECT_EQ(a.Get(-1), nullptr);
    EXPECT_EQ(a.Get(4), nullptr);
    // Outside the array Exchange returns null and drops the new pointer; the comparison of all
    // values below shows that nothing was stored or appended.
    EXPECT_EQ(a.Exchange(4, P(9)), nullptr);
    EXPECT_EQ(a.Exchange(-1, P(9)), nullptr);
    a.Remove(4);
    a.Remove(-1);
    EXPECT_EQ(Values(a), (std::vector<intptr_t>{1, 2, 3, 4}));

    // Exchange hands back the pointer it replaced, so a caller that owns the elements can still
    // dispose of it.
    EXPECT_EQ(a.Exchange(1, P(20)), P(2));
    a.Remove(3);  // the last: only the count drops
    EXPECT_EQ(Values(a), (std::vector<intptr_t>{1, 20, 3}));
    EXPECT_EQ(a.Capacity(), 75);
    // Removing from the front closes the gap, so the indexes of the elements behind it go down by
    // one.
    a.Remove(0);
    EXPECT_EQ(Values(a), (std::vector<intptr_t>{20, 3}));
}

TEST(VarArrayTest, GrowthFor) {
    // The result is the capacity to grow to, or 0 when the free slots suffice. For 10 on an empty
    // array it is 10 * 3 / 2 + 75 = 90. With 10 filled, 70 more need 80 slots, above 75, and the
    // step is taken from the present capacity: 187, not the 180 that 70 would give.
    struct Row {
        int filled, capacityAfter, n, expected;
    } rows[] = {
        {0, 0, 10, 90},                       // capacity below n: grow for n
        {10, 75, 60, 0},                      // room for n more
        {10, 75, 70, 187},                    // not enough: one growth step
        {0, 0, 0x7fffffff, 0x7fffffff},       // no int wrap-around
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.n);
        VarArray a;
        for (int i = 0; i < r.filled; ++i) a.Put(nullptr);
        ASSERT_EQ(a.Capacity(), r.capacityAfter);
        EXPECT_EQ(a.GrowthFor(r.n), r.expected);
    }
}

// Sizes that pick each pivot rule, over inputs that break naive quicksorts.
TEST(VVarArraySortTest, MatchesStdSortOnAllShapes) {
    // A fixed seed gives the same sequence on each run, so a failing shape can be repeated.
    std::mt19937 rng(7);
    std::vector<int> sizes = {0, 1, 2, 6, 7, 8, 40, 41, 100, 1000, 5000};
    for (int n : sizes) {
        std::vector<std::pair<const char*, std::vector<intptr_t>>> shapes;
        // One vector is refilled for each shape; push_back stores a copy, so earlier shapes keep
        // their contents.
        std::vector<intptr_t> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) v[size_t(i)] = intptr_t(rng() % 1000);
        shapes.push_back({"random", v});
        for (int i = 0; i < n; ++i) v[size_t(i)] = i;
        shapes.push_back({"sorted", v});
        for (int i = 0; i < n; ++i) v[size_t(i)] = n - i;
        shapes.push_back({"reversed", v});
        for (int i = 0; i < n; ++i) v[size_t(i)] = 5;
        shapes.push_back({"equal", v});
        // Rises to the middle and falls again: for n = 6 it is 0, 1, 2, 3, 2, 1.
        for (int i = 0; i < n; ++i) v[size_t(i)] = std::min(i, n - i);
        shapes.push_back({"organ pipe", v});
        for (int i = 0; i < n; ++i) v[size_t(i)] = intptr_t(rng() % 3);
        shapes.push_back({"few values", v});
        // Mixes a falling sequence at even places with a rising one at odd places: for n = 6 it is
        // 6, 1, 4, 3, 2, 5.
        for (int i = 0; i < n; ++i) v[size_t(i)] = i % 2 ? i : n - i;
        shapes.push_back({"interleaved", v});
        for (auto& [label, input] : shapes) {
            SCOPED_TRACE(std::string(label) + " n=" + std::to_string(n));
            IntArray a;
            for (intptr_t x : input) a.Put(P(x));
            a.Sort();
            std::vector<intptr_t> expected = input;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(Values(a), expected);
            // Near n log n for every shape, far below quadratic.
            EXPECT_LE(a.compares, long(3 * n * std::log2(n + 1)) + 50);
        }
    }
}

TEST(VVarArraySortTest, SortsOnlyTheGivenRange) {
    IntArray a;
    for (intptr_t x : {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}) a.Put(P(x));
    // The arguments are a start and a count, not two indexes: five elements from index 2 on, 7 6 5
    // 4 3, are put in order and the rest stay where they are.
    a.Sort(2, 5);
    EXPECT_EQ(Values(a), (std::vector<intptr_t>{9, 8, 3, 4, 5, 6, 7, 2, 1, 0}));
    a.Sort(8, 100);  // clipped to the array
    EXPECT_EQ(Values(a), (std::vector<intptr_t>{9, 8, 3, 4, 5, 6, 7, 2, 0, 1}));
}

TEST(VVarArrayTest, UniqDropsWithoutDestroying) {
    IntArray a;
    // The input is already sorted, so equal values are neighbours. One of each run stays, and the
    // dropped pointers are not passed to Destroy, so disposing of them would be up to the owner.
    for (intptr_t x : {1, 1, 2, 3, 3, 3, 4}) a.Put(P(x));
    a.Uniq();
    EXPECT_EQ(Values(a), (std::vector<intptr_t>{1, 2, 3, 4}));
    EXPECT_TRUE(a.destroyed.empty());
}

// Merge of two sorted string sets, checked against comm and sort -m.
TEST(VVarArrayTest, MergeModesAgreeWithComm) {
    std::mt19937 rng(11);
    auto randomSet = [&](int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) v.push_back("f" + std::to_string(rng() % 300));
        // Both the merge and comm need sorted input, and removing duplicates makes each side a
        // true set. The order is by bytes, so "f10" comes before "f2".
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    };
    std::vector<std::string> left = randomSet(150), right = randomSet(150);
    std::string l = WriteLines(Scratch("tq-merge-left"), left);
    std::string r = WriteLines(Scratch("tq-merge-right"), right);
    std::string env = "LC_ALL=C ";
    // Mode 0 leaves each side what the other lacks, mode 1 keeps the common strings in this array,
    // and mode 2 gathers the union there. In mode 2 the other array must end up empty, which
    // "true" stands for, as it prints nothing.
    struct Row {
        int mode;
        std::string thisAfter, otherAfter;
    } rows[] = {
        {0, env + "comm -23 " + l + " " + r, env + "comm -13 " + l + " " + r},
        {1, env + "comm -12 " + l + " " + r, env + "comm -13 " + l + " " + r},
        {2, env + "sort -mu " + l + " " + r, "true"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        OwnedStrings a, b;
        for (const std::string& s : left) a.Add(s);
        for (const std::string& s : right) b.Add(s);
        int n = a.Merge(b, row.mode);
        // Merge returns how many elements the other array still holds, read here after the merge
        // has changed it.
        EXPECT_EQ(n, b.Count());
        EXPECT_EQ(a.Texts(), Lines(RunShell(row.thisAfter)));
        EXPECT_EQ(b.Texts(), Lines(RunShell(row.otherAfter)));
    }
    std::remove(l.c_str());
    std::remove(r.c_str());
}

TEST(VVarArrayTest, MergeWithEmptySides) {
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        OwnedStrings a, b;
        a.Add("x");
        EXPECT_EQ(a.Merge(b, mode), 0);
        // Mode 1 keeps common strings only, and nothing is common with an empty set, so "x" goes;
        // the other modes keep it.
        EXPECT_EQ(a.Texts(), mode == 1 ? std::vector<std::string>{} : std::vector<std::string>{"x"});
        OwnedStrings c;
        // Now the empty array is on the left. Mode 2 moves "x" over and leaves 0 behind, mode 0
        // leaves it in a, and in mode 1 a was emptied above. In modes 0 and 1 this call does not
        // change a, so the order in which the two arguments are evaluated does not matter.
        EXPECT_EQ(c.Merge(a, mode), mode == 2 ? 0 : int(a.Texts().size()));
    }
}

TEST(StrArrayTest, SortAgreesWithCSort) {
    std::mt19937 rng(3);
    std::vector<std::string> words;
    for (int i = 0; i < 500; ++i) {
        std::string w;
        // Words have 1 to 6 characters, so no line is empty. The underscore lies between the
        // upper-case and lower-case letters in ASCII, which makes folding to lower case give a
        // different order from folding to upper case.
        for (int k = int(rng() % 6) + 1; k > 0; --k) w.push_back("aAbBzZ_09.-"[rng() % 11]);
        words.push_back(w);
    }
    std::string path = WriteLines(Scratch("tq-sort-words"), words);

    StrArray exact;
    for (const std::string& w : words) exact.Put()->Set(w.c_str());
    exact.Sort(1);
    std::vector<std::string> got;
    for (int i = 0; i < exact.Count(); ++i) got.push_back(exact.Get(i)->Text());
    EXPECT_EQ(got, Lines(RunShell("LC_ALL=C sort " + path)));

    // Folded order: compare the lower-cased keys only, as the sort is unstable.
    StrArray folded;
    for (const std::string& w : words) folded.Put()->Set(w.c_str());
    folded.Sort(0);
    got.clear();
    for (int i = 0; i < folded.Count(); ++i) {
        std::string k = folded.Get(i)->Text();
        // tolower is undefined for negative values other than EOF, so a char that may be signed
        // goes through unsigned char first.
        for (char& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
        got.push_back(k);
    }
    EXPECT_EQ(got, Lines(RunShell("tr A-Z a-z < " + path + " | LC_ALL=C sort")));
    std::remove(path.c_str());
}

TEST(StrArrayTest, SearchFindAndCase) {
    StrArray empty;
    EXPECT_EQ(empty.Search(StrPtr("b")), 0);
    EXPECT_EQ(empty.Find(StrPtr("b")), nullptr);

    StrArray a;
    a.Put()->Set("c");
    a.Put()->Set("a");
    a.Sort(1);
    struct Row {
        const char* key;
        // After the sort the array is a, c. Search gives the place where the key stands or would
        // be inserted, so "b" and "c" both give 1 and "d" gives 2, one past the end. FindIndex
        // gives -1 unless the key is really there.
        int search, index;
    } rows[] = {{"b", 1, -1}, {"a", 0, 0}, {"c", 1, 1}, {"d", 2, -1}, {"", 0, -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(a.Search(StrPtr(r.key)), r.search);
        EXPECT_EQ(a.FindIndex(StrPtr(r.key)), r.index);
    }

    StrArray names;
    names.Put()->Set("ABC");
    names.Put()->Set("abd");
    // The sort's argument also settles how later lookups compare: after Sort(0) "abc" finds "ABC",
    // and after Sort(1) the same key finds nothing.
    names.Sort(0);
    // ASSERT, because the next line reads through the returned pointer.
    ASSERT_NE(names.Find(StrPtr("abc")), nullptr);
    EXPECT_STREQ(names.Find(StrPtr("abc"))->Text(), "ABC");
    names.Sort(1);
    EXPECT_EQ(names.Find(StrPtr("abc")), nullptr);
}

TEST(StrArrayTest, RemoveClearAndCopy) {
    StrArray a;
    for (const char* s : {"one", "two", "three"}) a.Put()->Set(s);
    a.Remove(0);
    a.Remove(7);
    ASSERT_EQ(a.Count(), 2);
    EXPECT_STREQ(a.Get(0)->Text(), "two");

    StrArray b;
    b.Put()->Set("zero");
    // CopyFrom appends: "zero" stays and "two" and "three" follow. Copying b onto itself then
    // doubles its three strings to six, so it must stop at the count it started with.
    b.CopyFrom(a);
    b.CopyFrom(b);
    ASSERT_EQ(b.Count(), 6);
    EXPECT_STREQ(b.Get(5)->Text(), "three");
    a.Clear();
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Get(0), nullptr);
    // Read after a.Clear() to show that b holds copies of its own.
    EXPECT_STREQ(b.Get(1)->Text(), "two");
}

TEST(StrPtrArrayTest, GrowsAndReportsExhaustion) {
    StrPtrArray a;
    Error e;
    std::vector<std::string> texts;
    // All texts are built before the first Put, because a growing vector moves its strings and
    // could change the addresses that c_str returned.
    for (int i = 0; i < 200; ++i) texts.push_back(std::to_string(i));
    for (const std::string& t : texts) ASSERT_TRUE(a.Put(StrPtr(t.c_str()), &e));
    EXPECT_EQ(a.Count(), 200);
    EXPECT_EQ(a.Capacity(), 187 * 3 / 2 + 75);
    EXPECT_STREQ(a.Get(199)->Text(), "199");
    EXPECT_EQ(a.Get(200), nullptr);

    // A request that cannot be met leaves the array as it was.
    EXPECT_FALSE(a.Reserve(0x7fffffff, &e));
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    StrBuf text;
    e.Format(&text);
    EXPECT_STREQ(text.Text(), "Request too large for server memory (try later?).");
    EXPECT_EQ(a.Count(), 200);
    EXPECT_STREQ(a.Get(0)->Text(), "0");

    StrPtrArray sized(10);
    EXPECT_EQ(sized.Capacity(), 10);
    Error ok;
    // Five more fit into the ten free slots, so Reserve succeeds without growing.
    EXPECT_TRUE(sized.Reserve(5, &ok));
    EXPECT_EQ(sized.Capacity(), 10);
    EXPECT_FALSE(ok.Test());
}

TEST(LineCursorTest, WalksLines) {
    struct Row {
        const char* text;
        std::vector<std::string> lines;
    } rows[] = {
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\n", {"a\r", "b"}},
        {"", {}},
        {"\n", {""}},
        {"only", {"only"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        StrBuf text(r.text);
        LineCursor c(text);
        // LineCount is what remains from the cursor's place, so it has to be read before the walk
        // for the full number; after the walk it is 0.
        EXPECT_EQ(c.LineCount(), int(r.lines.size()));
        std::vector<std::string> got;
        StrBuf line;
        while (c.Next(line)) got.push_back(std::string(line.Text(), size_t(line.Length())));
        // Only a newline ends a line, so the "\r" stays part of the text, and a final newline does
        // not open another empty line.
        EXPECT_EQ(got, r.lines);
        EXPECT_FALSE(c.Next(line));
        EXPECT_EQ(c.LineCount(), 0);

        // wc -l counts line ends; a last line without one counts too.
        std::string path = Scratch("tq-linecount");
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(r.text, f);
        std::fclose(f);
        int wc = std::atoi(RunShell("wc -l < " + path).c_str());
        size_t len = std::strlen(r.text);
        // "a\n\nb" has two line ends, so wc gives 2 and the unfinished "b" makes it 3. The length
        // test comes first, as an empty text has no last character to look at.
        if (len && r.text[len - 1] != '\n') ++wc;
        // A new cursor is needed, since the one above has reached the end.
        EXPECT_EQ(LineCursor(text).LineCount(), wc);
        std::remove(path.c_str());
    }
}

TEST(LineCursorTest, LineSharingTheTextBuffer) {
    // A line that is the walked text itself only has its length set; later
    // lines are copied out of the same buffer without being spoilt.
    StrBuf text("first\nsecond\nthird");
    LineCursor c(text);
    ASSERT_TRUE(c.Next(text));
    // Compared by length, because the buffer still holds the rest of the text behind "first".
    EXPECT_EQ(std::string(text.Text(), size_t(text.Length())), "first");
    ASSERT_TRUE(c.Next(text));
    EXPECT_STREQ(text.Text(), "second");
    StrBuf other;
    ASSERT_TRUE(c.Next(other));
    // The cursor cannot go by the length of text, which the calls above cut to that of a line.
    // "third" begins at offset 13, beyond the seven bytes that "second" and its terminator take at
    // the front.
    EXPECT_STREQ(other.Text(), "third");
    EXPECT_FALSE(c.Next(other));
}

}  // namespace
