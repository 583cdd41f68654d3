/*
 * Exercises the growable string and the view it is built on: how the buffer grows, what happens
 * when the source of a copy lies inside the buffer itself, and how comparison, number parsing,
 * formatting and prefix or suffix coding treat their edge cases. Most tests run a table of rows,
 * with the input printed on failure. The comparison tests depend on the global CaseMode, so they
 * change it only under a guard that puts the old value back. Exact buffer sizes are asserted, so a
 * change to the growth rule has to be made here too.
 */
#include "support/strbuf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Sets the global CaseMode for one scope. The destructor restores it even when a failed ASSERT
// returns early, so later tests do not inherit the mode.
struct CaseModeGuard {
    explicit CaseModeGuard(int mode) : saved(CaseMode) { CaseMode = mode; }
    ~CaseModeGuard() { CaseMode = saved; }
    int saved;
};

// Reduces a comparison result to -1, 0 or 1, since only the sign of CompareByMode is checked, not
// its size.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(StrBuf, FreshBufferAllocatesOnFirstAppendOnly) {
    StrBuf b;
    EXPECT_EQ(b.Size(), 0u);
    b.Clear();
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_STREQ(b.Text(), "");
    b.Append("", 0);
    EXPECT_EQ(b.Size(), 2u);  // even an empty append allocates: length + 1, plus one
    EXPECT_EQ(b.Length(), 0);
}

TEST(StrBuf, GrowthFollowsTheRule) {
    StrBuf b;
    b.Append("abcd");
    EXPECT_EQ(b.Size(), 6u);  // first allocation: 5 bytes needed, plus one
    b.Append("e");
    EXPECT_EQ(b.Size(), 6u);  // still fits, terminator included
    b.Append("f");
    // needs 7: (7 * 3 + 90) / 2
    EXPECT_EQ(b.Size(), 55u);
    EXPECT_STREQ(b.Text(), "abcdef");
}

TEST(StrBuf, AppendOwnTextDoublesIt) {
    StrBuf b;
    b.Set("0123456789");
    // The source is the buffer being grown, so its text must survive a reallocation in the middle
    // of the append. Six doublings take 10 characters to 640.
    for (int i = 0; i < 6; ++i) b.Append(&b);
    EXPECT_EQ(b.Length(), 640);
    for (int i = 0; i < b.Length(); ++i) ASSERT_EQ(b[i], char('0' + i % 10)) << i;
    StrBuf c;
    c.Set("xyz");
    // The source is a view into the middle of the same buffer: "yz" is read from offset 1 and
    // added after "xyz".
    c.Append(c.Text() + 1, 2);
    EXPECT_STREQ(c.Text(), "xyzyz");
}

// Setting a string to a piece of its own text: a prefix, a suffix, itself.
TEST(StrBuf, SetFromOwnText) {
    struct Row {
        const char* name;
        int from, length;
        const char* want;
    } rows[] = {
        {"prefix", 0, 3, "abc"},
        {"whole", 0, 6, "abcdef"},
        {"empty prefix", 0, 0, ""},
        {"inner", 2, 3, "cde"},
        {"suffix", 4, 2, "ef"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StrBuf b("abcdef");
        // Source and destination overlap. In the suffix row, two bytes move from offset 4 to
        // offset 0, so the old text must not be released or cut before it is copied.
        b.Set(b.Text() + row.from, row.length);
        EXPECT_EQ(b.Length(), row.length);
        EXPECT_STREQ(b.Text(), row.want);

        StrBuf c("abcdef");
        // Assignment from a view has to cope with the same overlap as Set.
        c = StrPtr(c.Text() + row.from, row.length);
        EXPECT_STREQ(c.Text(), row.want);
    }
    StrBuf d("abcdef");
    d.Set(d.Text());
    EXPECT_STREQ(d.Text(), "abcdef");
}

TEST(StrBuf, ExactAppendHasNoSlack) {
    StrBuf b;
    b.AppendExact("hello");
    b.AppendExact(" world");
    // 11 characters and the terminator, with none of the spare room that Append would leave.
    EXPECT_EQ(b.Size(), 12u);
    EXPECT_STREQ(b.Text(), "hello world");
}

TEST(StrBuf, AppendPastTheLimitFailsCleanly) {
    StrBuf b;
    b.Set("abc");
    // 3 + (INT_MAX - 2) is one more than an int can hold. The claimed length also goes far beyond
    // the literal, so the append must be refused before any byte is read.
    b.Append("x", INT_MAX - 2);  // would pass the largest length
    EXPECT_STREQ(b.Text(), "abc");
    b.Append("d", -1);
    EXPECT_STREQ(b.Text(), "abc");
}

TEST(StrBuf, ExtendAllocTerminate) {
    StrBuf b;
    b.Extend('a');
    b.Extend('b');
    // Alloc lengthens the string by two characters and returns where they start. The caller fills
    // them in, and the terminator is written only by the later Terminate call.
    char* p = b.Alloc(2);
    p[0] = 'c';
    p[1] = 'd';
    b.Terminate();
    EXPECT_STREQ(b.Text(), "abcd");
    EXPECT_EQ(b.Length(), 4);
}

TEST(StrBuf, FillAndTrims) {
    struct Row {
        const char* in;
        const char* trailing;
        const char* both;
    } rows[] = {
        {"  a b  ", "  a b", "a b"},
        {"    ", "", ""},
        {"", "", ""},
        {"\tx\t", "\tx\t", "\tx\t"},  // only the space character counts
    };
    for (const Row& r : rows) {
        // Two copies are needed because both trims change the string in place.
        StrBuf t(r.in), u(r.in);
        t.TrimTrailingBlanks();
        u.TrimBlanks();
        EXPECT_STREQ(t.Text(), r.trailing) << '"' << r.in << '"';
        EXPECT_STREQ(u.Text(), r.both) << '"' << r.in << '"';
    }
    StrBuf f("abcdef");
    f.Fill("*", 3);
    EXPECT_STREQ(f.Text(), "***def");
    // The count is limited to the current length, so 99 overwrites the six characters and does not
    // lengthen the string.
    f.Fill("-", 99);
    EXPECT_STREQ(f.Text(), "------");
}

TEST(StrBuf, MoveAndCopy) {
    StrBuf a("text");
    StrBuf b(a);
    StrBuf c(std::move(a));
    EXPECT_STREQ(b.Text(), "text");
    EXPECT_STREQ(c.Text(), "text");
    EXPECT_STREQ(a.Text(), "");  // NOLINT: moved-from is empty by design
    a = c;
    EXPECT_STREQ(a.Text(), "text");
}

TEST(StrPtr, CompareByMode) {
    struct Row {
        int mode;
        const char* a;
        const char* b;
        int sign;
    } rows[] = {
        {0, "abc", "ABC", 1},  {1, "abc", "ABC", 0},  {2, "abc", "ABC", 1}, {2, "ABC", "abc", -1},
        {1, "abd", "ABC", 1},  {2, "abd", "ABC", 1},  {1, "ab", "ABC", -1}, {0, "same", "same", 0},
        {2, "a", "a", 0},      {1, "", "", 0},
    };
    for (const Row& r : rows) {
        CaseModeGuard g(r.mode);
        EXPECT_EQ(Sign(StrPtr::CompareByMode(r.a, r.b)), r.sign) << r.mode << " " << r.a << " " << r.b;
    }
}

TEST(StrPtr, PrefixAndCharComparisons) {
    CaseModeGuard g(1);
    EXPECT_EQ(StrPtr::ComparePrefix("//DEPOT/", "//depot/main"), 0);
    EXPECT_NE(StrPtr::ComparePrefix("//x/", "//depot/"), 0);
    EXPECT_EQ(StrPtr::CompareCharByMode('A', 'a'), 0);
    EXPECT_TRUE(StrPtr::EqualCharByMode('Q', 'q'));
    // Assigned directly, under the guard made at the top, which still holds the mode from before
    // the test and restores that one.
    CaseMode = 2;
    EXPECT_FALSE(StrPtr::EqualCharByMode('Q', 'q'));
    CaseMode = 0;
    EXPECT_NE(StrPtr::ComparePrefix("ab", "AB"), 0);
    EXPECT_LT(StrPtr::CompareNoCase("abc", "ABD"), 0);
    EXPECT_EQ(StrPtr::CompareNoCaseN("abcX", "ABCy", 3), 0);
}

TEST(StrPtr, CompareNatural) {
    struct Row {
        const char* a;
        const char* b;
        int sign;
    } rows[] = {
        {"file2", "file10", -1}, {"file10", "file2", 1}, {"File2", "file2", 0}, {"007", "7", -1},
        {"a 1", "a1", 0},        {"x01", "x1", -1},       {"abc", "abd", -1},    {"12", "12", 0},
        {"a\xc2\xa0", "a", 1},
    };
    // Results are compared without Sign, so exactly -1, 0 or 1 is expected. Runs of digits compare
    // by value, which puts file2 before file10; with equal values the one with more leading zeros
    // comes first, as 007 does before 7. Spaces and letter case make no difference in these rows.
    for (const Row& r : rows) EXPECT_EQ(StrPtr::CompareNatural(r.a, r.b), r.sign) << r.a << " vs " << r.b;
}

TEST(StrPtr, NumericAndParsing) {
    struct Numeric {
        const char* text;
        bool plain;
        bool fraction;
    } numeric[] = {
        {"  -12", true, true}, {"1.5", false, true}, {"+", false, false}, {".", false, true},
        {"-.", false, true},   {"12a", false, false}, {"", false, false}, {"007", true, true},
    };
    for (const Numeric& n : numeric) {
        EXPECT_EQ(StrPtr(n.text).IsNumeric(false), n.plain) << n.text;
        EXPECT_EQ(StrPtr(n.text).IsNumeric(true), n.fraction) << n.text;
    }
    struct Parse {
        const char* text;
        bool strictOk;
        int64_t strictValue;
        bool laxOk;
        int64_t laxValue;
    } parses[] = {
        {"0x1F", true, 31, true, 31},
        {"12abc", false, 12, true, 12},
        {"017", true, 15, true, 15},
        {"-40", true, -40, true, -40},
        {"abc", false, 0, true, 0},
        {"99999999999999999999", false, INT64_MAX, false, INT64_MAX},
    };
    for (const Parse& p : parses) {
        // Both start values are markers: -1 shows whether v was written, and 7 shows that errno is
        // put back even after the overflow row.
        int64_t v = -1;
        errno = 7;
        EXPECT_EQ(StrPtr::ParseInt64(p.text, &v), p.strictOk) << p.text;
        EXPECT_EQ(errno, 7) << "errno restored for " << p.text;
        // The strict value is checked only on success, so strictValue in the failing rows is not
        // compared with anything.
        if (p.strictOk) {
            EXPECT_EQ(v, p.strictValue) << p.text;
        }
        // The lax form accepts trailing text and even no digits at all, giving 12 for "12abc" and
        // 0 for "abc". Overflow still fails, but leaves the largest value in v.
        EXPECT_EQ(StrPtr::ParseInt64Lax(p.text, &v), p.laxOk) << p.text;
        EXPECT_EQ(v, p.laxValue) << p.text;
    }
    EXPECT_EQ(StrPtr::ParseInteger("  -42xyz"), -42);
    EXPECT_EQ(StrPtr::ParseInteger("x"), 0);
}

TEST(StrPtr, Formatting) {
    char buf[24];
    // The formatters take the end of the buffer and return the start of the text they put before
    // it. 24 bytes hold the longest number here, INT64_MIN, with 20 characters and a terminator.
    char* end = buf + sizeof buf;
    struct IntRow {
        int64_t v;
        const char* text;
    } ints[] = {{0, "0"}, {-5, "-5"}, {123456789, "123456789"}, {INT64_MIN, "-9223372036854775808"}};
    for (const IntRow& r : ints) EXPECT_STREQ(StrPtr::FormatInt(r.v, end), r.text);
    EXPECT_STREQ(StrPtr::FormatHex(255u, end), "0xFF");
    EXPECT_STREQ(StrPtr::FormatHex(uint64_t(0xDEADBEEF12ull), end), "0xDEADBEEF12");

    struct SizeRow {
        int64_t v;
        int base;
        const char* text;
    } sizes[] = {
        {0, 1024, "0B"},          {1023, 1024, "1023B"},  {1024, 1024, "1K"},       {1536, 1024, "1.5K"},
        {2097152, 1024, "2M"},    {int64_t(1) << 62, 1024, "4096P"}, {1000, 1000, "1K"},
        {2047, 1024, "2K"},       {1100, 1000, "1.1K"},
    };
    // At most one decimal is kept, and a zero decimal is dropped: 2047 / 1024 is 1.999, shown as
    // 2K. P is the largest unit used, so 2^62 / 2^50 comes out as 4096P.
    for (const SizeRow& r : sizes) EXPECT_STREQ(StrPtr::FormatSize(r.v, end, r.base), r.text) << r.v;
}

TEST(StrBuf, PrefixCoding) {
    StrBuf b("//depot/a/b");
    b.CompressPrefix(StrPtr("//depot/a/c"));
    // The shared prefix "//depot/a/" has 10 characters, written as the two hex digits 0A, and the
    // rest, "b", follows. An empty string shares nothing and becomes "00".
    EXPECT_STREQ(b.Text(), "0Ab");
    b.ExpandPrefix(StrPtr("//depot/a/c"));
    EXPECT_STREQ(b.Text(), "//depot/a/b");
    StrBuf empty;
    empty.CompressPrefix(StrPtr("x"));
    EXPECT_STREQ(empty.Text(), "00");
}

TEST(StrBuf, SuffixCoding) {
    const StrPtr ref("//depot/main/file.c");
    StrBuf b("@@/branch/main/file.c");
    int n = b.CompressSuffix(ref, "@@");
    ASSERT_GT(n, 0);
    // Expanding works in place, so it is done on a copy. Both directions must report the same
    // number, and the original text must come back.
    StrBuf expanded(b);
    EXPECT_EQ(expanded.ExpandSuffix(ref, "@@"), n);
    EXPECT_STREQ(expanded.Text(), "@@/branch/main/file.c");

    StrBuf wrongMarker("xx/a/b");
    // Zero means that nothing was coded: here the marker is absent, below there is no slash after
    // it.
    EXPECT_EQ(wrongMarker.CompressSuffix(ref, "@@"), 0);
    StrBuf noSlash("@@abc");
    EXPECT_EQ(noSlash.CompressSuffix(StrPtr("ab"), "@@"), 0);
    // The '/' is searched within the reference's length: a zero byte before
    // it does not hide it, and a view without a terminator is not read past.
    const char withZero[] = "//d\0pot/main/file.c";
    const StrPtr zeroRef(withZero, int(sizeof withZero - 1));
    StrBuf z("@@/branch/main/file.c");
    int zn = z.CompressSuffix(zeroRef, "@@");
    EXPECT_EQ(zn, n);
    StrBuf zExpanded(z);
    EXPECT_EQ(zExpanded.ExpandSuffix(zeroRef, "@@"), zn);
    EXPECT_STREQ(zExpanded.Text(), "@@/branch/main/file.c");
    // The vector holds exactly five bytes with no terminator, so the search has to stop at the
    // given length.
    std::vector<char> unterminated = {'/', '/', 'a', 'b', 'c'};
    StrBuf u("@@/x");
    EXPECT_EQ(u.CompressSuffix(StrPtr(unterminated.data(), int(unterminated.size())), "@@"), 0);

    StrBuf bad("@@");
    EXPECT_EQ(bad.ExpandSuffix(StrPtr(""), "@@"), -1);
    // The code asks for 5 characters of a reference that has only 3, so expanding must fail with
    // -1 and not read past it.
    StrBuf shortRef("05rest");
    EXPECT_EQ(shortRef.ExpandSuffix(StrPtr("abc"), nullptr), -1);
}

}  // namespace
