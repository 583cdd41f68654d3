/*
 * Exercises the string helper library mostly through tables of input and expected output, with one
 * loop per table that runs a helper and compares the whole result. Comparisons go through
 * std::string with explicit lengths, so NUL and high bytes count like others. The codecs and UTF-8
 * counting are also checked against command line tools run by RunProgram, so that an encoder and
 * decoder sharing the same mistake do not simply agree. The character set query is state shared by
 * the whole process, which is why tests that need one hold a CharSetScope and the others rely on
 * none being set.
 */
#include "support/strutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"
#include "support/error.h"
#include "support/strdict.h"

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;
using Words = std::vector<std::string>;

// Copies by length rather than to a terminator, so results with embedded NULs and views cut short
// inside a longer text compare exactly.
std::string S(const StrPtr& p) { return std::string(p.Text(), size_t(p.Length())); }
// The result refers to the bytes of s, so s must outlive it. A temporary such as P(h32.substr(1))
// is fine as a call argument because it lives to the end of the full expression; a cursor that is
// kept needs a named string behind it.
StrPtr P(const std::string& s) { return StrPtr(s.data(), int(s.size())); }

// The bytes 0 to 255 in order, to put every byte value through the codecs.
std::string AllBytes() {
    std::string s;
    // The counter is an int because a char could not count to 256; the cast then gives the high
    // half its byte values.
    for (int i = 0; i < 256; ++i) s.push_back(char(i));
    return s;
}

// An Error with nothing recorded gives an empty string, which the identifier table uses as its
// mark for an accepted name.
std::string Formatted(const Error& e) {
    StrBuf out;
    e.Format(&out);
    return S(out);
}

// Runs the current character set query for the tests that need one, and
// leaves the library without a current set afterwards.
class CharSetScope {
public:
    // The lambda captures nothing, so the id reaches it through the static member. It is stored
    // before the query is installed, so the query can answer correctly from its first call.
    explicit CharSetScope(int id) {
        current = id;
        StrUtil::SetCharSetQuery([] { return current; });
    }
    // Clears the query instead of restoring an earlier one, so scopes must not be nested: the end
    // of an inner scope would leave the outer one without a character set.
    ~CharSetScope() { StrUtil::SetCharSetQuery(nullptr); }

private:
    // One value shared by all scopes; building a second scope changes what the query of a living
    // first one answers.
    static inline int current = 0;
};

// ------------------------------------------------------------ placeholders

struct ExpandRow {
    const char* format;
    // A list of pairs lets a row leave a name out or give it an empty value; the table checks that
    // both drop a bracketed group in the same way.
    Vars vars;
    const char* expected;
};

// A bracketed group is kept when its placeholder has a non-empty value, and otherwise replaced by
// the text after '|', or by nothing. With argc "5", "[%argc% - no|No] permission" gives "5 - no
// permission"; with argc empty or unset it gives "No permission". Text between %' and '% is copied
// without expansion, and an unclosed marker or name stays as written.
TEST(StrUtilExpand, Table) {
    const std::string longName(70, 'n');
    const ExpandRow rows[] = {
        {"plain text", {}, "plain text"},
        {"", {}, ""},
        {"100%%", {}, "100%"},
        {"%%%%", {}, "%%"},
        {"%'50%'%", {}, "50%"},
        {"a %'%name% [x]'% b", {{"name", "N"}}, "a %name% [x] b"},
        {"open %'never closed", {}, "open %'never closed"},
        {"Hello %name%!", {{"name", "Bob"}}, "Hello Bob!"},
        {"Hello %name%!", {}, "Hello !"},
        {"%a%%b%", {{"a", "1"}, {"b", "2"}}, "12"},
        {"dangling %name", {{"name", "x"}}, "dangling %name"},
        {"arg %!% gone", {{"!", "x"}}, "arg x gone"},
        {"Service '%name%' [of type '%type%' ]does not exist in config file. Ignored.",
         {{"name", "db"}, {"type", "tqd"}},
         "Service 'db' of type 'tqd' does not exist in config file. Ignored."},
        {"Service '%name%' [of type '%type%' ]does not exist in config file. Ignored.",
         {{"name", "db"}, {"type", ""}},
         "Service 'db' does not exist in config file. Ignored."},
        {"Service '%name%' [of type '%type%' ]does not exist in config file. Ignored.",
         {{"name", "db"}},
         "Service 'db' does not exist in config file. Ignored."},
        {"Shelved change %change% [partially deleted, still contains %count% file(s).|deleted.]",
         {{"change", "7"}, {"count", "3"}},
         "Shelved change 7 partially deleted, still contains 3 file(s)."},
        {"Shelved change %change% [partially deleted, still contains %count% file(s).|deleted.]",
         {{"change", "7"}},
         "Shelved change 7 deleted."},
        {"[%argc% - no|No] permission", {}, "No permission"},
        {"[%argc% - no|No] permission", {{"argc", ""}}, "No permission"},
        {"[%argc% - no|No] permission", {{"argc", "5"}}, "5 - no permission"},
        // Only the first '[' opens; the text after the placeholder is not expanded.
        {"x[[%v% and %w%]y", {{"v", "1"}, {"w", "2"}}, "x[1 and %w%y"},
        {"[%v% and %w%]", {{"w", "2"}}, ""},
        // A '[' before an earlier piece does not reach the later placeholder.
        {"[%a%] [%b%]", {{"a", "A"}, {"b", "B"}}, "A B"},
        {"a [b %x% c", {{"x", "X"}}, "a [b %x% c"},
        {"a %x% [b %y% c", {{"x", "X"}, {"y", "Y"}}, "a X [b %y% c"},
        // Only the first 63 bytes of a name count.
        {"<%nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn%>",
         {{std::string(63, 'n'), "long"}}, "<long>"},
    };
    for (const ExpandRow& row : rows) {
        // A new dictionary for each row, so that a name set by one row cannot hide a missing name
        // in the next.
        StrBufDict dict;
        for (const auto& [n, v] : row.vars) dict.SetVar(P(n), P(v));
        StrBuf out;
        StrUtil::Expand(out, StrPtr(row.format), &dict);
        EXPECT_EQ(S(out), row.expected) << "format: " << row.format;
    }
}

TEST(StrUtilExpand, AppendsAndToleratesNoDictionary) {
    // Output that already holds text shows that Expand appends. With no dictionary each name
    // counts as unset: %a% vanishes, the group falls to its alternative "none", and %% still
    // becomes one percent sign.
    StrBuf out("pre:");
    StrUtil::Expand(out, StrPtr("%a%[x%b%|none]%%"), nullptr);
    EXPECT_EQ(S(out), "pre:none%");

    // A format that is not terminated where its length ends.
    const char text[] = "%a%XYZ";
    StrPtrDict dict;
    dict.SetVar("a", "v");
    StrBuf cut;
    // The length 4 covers "%a%X" only, so the Y and Z behind it must not be read although the
    // array goes on.
    StrUtil::Expand(cut, StrPtr(text, 4), &dict);
    EXPECT_EQ(S(cut), "vX");
}

// Unlike Expand, which drops an unset name, this form leaves the placeholder in the text and adds
// its name to the second dictionary. A percent sign that opens no placeholder is dropped while the
// blanks around it stay, hence the two blanks in "lone  sign".
TEST(StrUtilExpand, WithFallbackKeepsAndRecordsUnknownNames) {
    struct Row {
        const char* text;
        const char* expected;
        Words missing;
    } rows[] = {
        {"run %cmd% --port=%port%", "run tool --port=%port%", {"port"}},
        {"100%% %cmd%", "100% tool", {}},
        {"lone % sign", "lone  sign", {}},
        {"%a% and %b%", "%a% and %b%", {"a", "b"}},
        {"", "", {}},
    };
    for (const Row& row : rows) {
        // Both dictionaries start empty for each row; a missing name left from an earlier row
        // would otherwise show up in this row's list.
        StrBufDict values, missing;
        values.SetVar("cmd", "tool");
        StrBuf out;
        StrUtil::ExpandWithFallback(out, StrPtr(row.text), &values, &missing);
        EXPECT_EQ(S(out), row.expected) << row.text;
        Words got;
        StrPtr n, v;
        // GetAt gives false past the last entry, which ends the loop. Comparing the list in order
        // also checks the order of recording: "%a% and %b%" must give a, then b.
        for (int i = 0; missing.GetAt(i, &n, &v); ++i) got.push_back(S(n));
        EXPECT_EQ(got, row.missing) << row.text;
    }
    StrBuf out;
    // Both dictionaries may be null: the name is then unknown and kept, and there is nowhere to
    // record it.
    StrUtil::ExpandWithFallback(out, StrPtr("%x%"), nullptr, nullptr);
    EXPECT_EQ(S(out), "%x%");
}

TEST(StrUtilExpand, NumberingAndLiteralMarkers) {
    // The number goes in before the closing percent sign, so %name% with 3 becomes %name3%. This
    // pass also resolves %% and removes literal markers, whose content keeps its own percent sign:
    // %'lit%'% becomes "lit%".
    const std::pair<const char*, const char*> numbered[] = {
        {"%name% of %type%", "%name3% of %type3%"},
        {"100%% %'lit%'% x", "100% lit% x"},
        {"open %x", "open %x"},
    };
    for (const auto& [in, expected] : numbered) {
        StrBuf out;
        StrUtil::NumberPlaceholders(out, StrPtr(in), 3);
        EXPECT_EQ(S(out), expected) << in;
    }
    // Only the literal markers go; %% and brackets stay for a later expansion. In "%name%'%x'% y"
    // the percent sign before the quote closes a name, so it must not be taken for the start of a
    // literal, and the text stays unchanged.
    const std::pair<const char*, const char*> stripped[] = {
        {"%'50%'% of %name%", "50% of %name%"},
        {"100%% [%a%|b]", "100%% [%a%|b]"},
        {"%name%'%x'% y", "%name%'%x'% y"},
        {"%'unclosed", "%'unclosed"},
    };
    for (const auto& [in, expected] : stripped) {
        StrBuf out;
        StrUtil::StripLiteralMarkers(out, StrPtr(in));
        EXPECT_EQ(S(out), expected) << in;
    }
}

// ----------------------------------------------------------------- splitting

struct SplitRow {
    std::string text;
    // Upper limit on the words written. It must not exceed the size of the pointer array in the
    // test, and words beyond it are left out without an error.
    int max;
    Words expected;
};

// Reads only the first n pointers, since the callers leave the rest of the array uninitialised.
// Each word must end in a NUL because it is copied as a C string.
Words Collect(char** words, int n) {
    Words out;
    for (int i = 0; i < n; ++i) out.push_back(words[i]);
    return out;
}

// Quotes protect blanks but do not end a word, so a"b c"d is the single word "ab cd". A doubled
// quote stands for one quote character, inside or outside a quoted stretch. The byte 0xA0 is not a
// blank, which keeps multibyte text in one piece.
TEST(StrUtilSplit, Blank) {
    const SplitRow rows[] = {
        {"a b  c", 10, {"a", "b", "c"}},
        {"  lead\ttrail \n", 10, {"lead", "trail"}},
        {"\"two words\" x", 10, {"two words", "x"}},
        {"\"\"quoted\"\"", 10, {"\"quoted\""}},
        {"a\"b c\"d", 10, {"ab cd"}},
        {"\"in \"\" side\"", 10, {"in \" side"}},
        {"caf\xc3\xa9 \xa0x", 10, {"caf\xc3\xa9", "\xa0x"}},
        {"", 10, {}},
        {"   ", 10, {}},
        {"a b c", 2, {"a", "b"}},
        {"a b", 0, {}},
    };
    for (const SplitRow& row : rows) {
        // The words are kept in this buffer, so it has to stay alive and unchanged while the
        // pointers in words are used.
        StrBuf store;
        char* words[16];
        int n = StrUtil::SplitBlank(store, row.text.c_str(), words, row.max);
        EXPECT_EQ(Collect(words, n), row.expected) << "text: " << row.text;
    }
}

// Runs of separators and separators at either end give no empty words, so ":::" yields nothing.
// Blanks are ordinary characters here, and quotes hide a separator: a:"b:c":d gives three words.
TEST(StrUtilSplit, Separator) {
    const SplitRow rows[] = {
        {"::a::b:", 10, {"a", "b"}},
        {"a:\"b:c\":d", 10, {"a", "b:c", "d"}},
        {"a b:c", 10, {"a b", "c"}},
        {":::", 10, {}},
        {"x:y:z", 2, {"x", "y"}},
    };
    for (const SplitRow& row : rows) {
        StrBuf store;
        char* words[16];
        int n = StrUtil::SplitWords(store, row.text.c_str(), words, row.max, ':');
        EXPECT_EQ(Collect(words, n), row.expected) << "text: " << row.text;
    }
}

// Here a quote also ends the word before it, so a"b"c is three words where SplitBlank would give
// one. An empty pair of quotes yields an empty word. An opening quote without a partner is dropped
// and the rest is split at blanks. A tab separates words but a newline does not.
TEST(StrUtilSplit, Quoted) {
    const SplitRow rows[] = {
        {"one \"two three\" 'four' five", 10, {"one", "two three", "four", "five"}},
        {"a\"b\"c", 10, {"a", "b", "c"}},
        {"x \"unclosed y", 10, {"x", "unclosed", "y"}},
        {"\"\" ''", 10, {"", ""}},
        {"tab\tsep\nline", 10, {"tab", "sep\nline"}},
        {"'it''s'", 10, {"it", "s"}},
        {"a b c", 2, {"a", "b"}},
    };
    for (const SplitRow& row : rows) {
        StrBuf store;
        char* words[16];
        Error e;
        int n = StrUtil::SplitQuoted(store, P(row.text), words, row.max, &e);
        EXPECT_EQ(Collect(words, n), row.expected) << "text: " << row.text;
        // Even the unclosed quote is accepted; no row may leave an error behind.
        EXPECT_FALSE(e.Test());
    }
}

TEST(StrUtilSplit, WordsStayValidWhileStoreIsKept) {
    // The store is sized once for the input, so no word moves while later
    // words are written.
    std::string text;
    // The quotes and the blank make the input longer than the words themselves: "w0" takes five
    // bytes here for two bytes of text.
    for (int i = 0; i < 200; ++i) text += "\"w" + std::to_string(i) + "\" ";
    StrBuf store;
    char* words[256];
    int n = StrUtil::SplitBlank(store, text.c_str(), words, 256);
    ASSERT_EQ(n, 200);
    // The words are read only after the last one was written, so an early pointer left stale by a
    // moved buffer would show up here.
    for (int i = 0; i < n; ++i) EXPECT_EQ(std::string(words[i]), "w" + std::to_string(i));
}

// CR LF, a lone CR and a lone LF each end one line. Blank lines are kept, but an ending at the
// very end of the text opens no further line: "a\r\nb\rc\n" gives three lines, not four.
TEST(StrUtilSplit, Lines) {
    const std::pair<std::string, Words> rows[] = {
        {"a\r\nb\rc\n", {"a", "b", "c"}},
        {"a\n\nb", {"a", "", "b"}},
        {"single", {"single"}},
        {"", {}},
        {"\r\n\r\n", {"", ""}},
    };
    for (const auto& [text, expected] : rows) {
        // The splitter gets no separate store and works inside the text it is given, so it needs a
        // writable copy that outlives the lines.
        std::string buf = text;
        char* p = buf.data();
        char* lines[8];
        int n = StrUtil::SplitLines(p, lines, 8);
        EXPECT_EQ(Collect(lines, n), expected) << text;
    }
    std::string buf = "a\nb\nc";
    char* p = buf.data();
    char* lines[2];
    EXPECT_EQ(StrUtil::SplitLines(p, lines, 2), 2);
    // SplitLines moves p past the lines it returned, so a caller with a full array can continue
    // from the same pointer. After two of three lines, p stands at "c".
    EXPECT_STREQ(p, "c");
}

// ------------------------------------------------------- case and characters

TEST(StrUtilText, CaseAndCharacters) {
    // The two bytes C3 89 are one UTF-8 letter. Case changes apply to ASCII letters only, so these
    // bytes must come through both calls unchanged.
    StrBuf b("MiXeD \xc3\x89 1");
    StrUtil::Lower(b);
    EXPECT_EQ(S(b), "mixed \xc3\x89 1");
    StrUtil::Upper(b);
    EXPECT_EQ(S(b), "MIXED \xc3\x89 1");

    char word[] = "word";
    // The view refers to the array itself, so the change made through it is visible in word.
    StrPtr w(word);
    StrUtil::CapitalizeFirst(w);
    EXPECT_STREQ(word, "Word");
    StrPtr empty;
    // An empty view has no first character to change, and the call must accept it.
    StrUtil::CapitalizeFirst(empty);

    StrBuf r;
    // The explicit length takes in the NUL; the second dot lies behind it, which shows that
    // replacing does not stop there.
    r.Append("a.b\0c.d", 7);
    StrUtil::ReplaceChar(r, '.', '_');
    EXPECT_EQ(S(r), std::string("a_b\0c.d", 7));
}

// Matches are taken from left to right and do not overlap, so "aaa" with "aa" to "b" gives "ba".
// An empty search text matches nothing. The output starts as "old" to check that it is overwritten
// rather than extended.
TEST(StrUtilText, ReplaceAll) {
    struct Row {
        const char *text, *from, *to, *expected;
    } rows[] = {
        {"$home/x/$home", "$home", "/root", "/root/x//root"},
        {"aaa", "aa", "b", "ba"},
        {"abc", "", "x", "abc"},
        {"abc", "abcd", "x", "abc"},
        {"", "a", "b", ""},
        {"a-b-c", "-", "", "abc"},
    };
    for (const Row& row : rows) {
        StrBuf out("old");
        StrUtil::ReplaceAll(out, StrPtr(row.text), StrPtr(row.from), StrPtr(row.to));
        EXPECT_EQ(S(out), row.expected) << row.text;
    }
    StrBuf self("x.y.z");
    // Source and output are the same buffer and the result grows from 5 to 7 bytes, so the helper
    // must not destroy input it has yet to read.
    StrUtil::ReplaceAll(self, self, StrPtr("."), StrPtr("::"));
    EXPECT_EQ(S(self), "x::y::z");
}

TEST(StrUtilText, LineOperations) {
    // A last line without a newline receives one, while empty text stays empty instead of becoming
    // a lone tab.
    const std::pair<const char*, const char*> indent[] = {
        {"a\nb\n", "\ta\n\tb\n"}, {"a\nb", "\ta\n\tb\n"}, {"", ""}, {"\n", "\t\n"}};
    for (const auto& [in, expected] : indent) {
        StrBuf out;
        StrUtil::IndentLines(out, StrPtr(in));
        EXPECT_EQ(S(out), expected) << in;
    }
    StrBuf crlf;
    // Each LF gets a CR in front without a look at the byte before it, so an existing CR LF turns
    // into CR CR LF. The source comes first in this call, unlike in the others nearby.
    StrUtil::LfToCrLf(StrPtr("a\nb\r\n\n"), crlf);
    EXPECT_EQ(S(crlf), "a\r\nb\r\r\n\r\n");

    // At most one line ending is removed, with CR LF counting as one. "a\n\n" therefore keeps a
    // newline, and "a\n\r" loses only the CR.
    const std::pair<const char*, const char*> trim[] = {
        {"a\n\n", "a\n"}, {"a\r\n", "a"}, {"a\r", "a"}, {"a", "a"}, {"", ""}, {"a\n\r", "a\n"}};
    for (const auto& [in, expected] : trim) {
        StrBuf b(in);
        StrUtil::TrimLineEnd(b);
        EXPECT_EQ(S(b), expected) << in;
    }

    StrBuf printable;
    // Tab, DEL and NUL each become one underscore, while bytes above 0x7F are kept so that UTF-8
    // text stays readable.
    StrUtil::PrintableCopy(P(std::string("a\tb\x7f\0\xc3\xa9", 7)), printable);
    EXPECT_EQ(S(printable), "a_b__\xc3\xa9");

    // A star becomes "...", and one that follows a literal '.' also gets a numbered %%n before the
    // dots. In "*.*.*" the first star is plain and the next two take 1 and 2.
    const std::pair<const char*, const char*> wild[] = {
        {"*.c", "....c"}, {"a.*", "a.%%1..."}, {"*.*.*", "....%%1....%%2..."}, {"plain", "plain"}};
    for (const auto& [in, expected] : wild) {
        StrBuf out;
        StrUtil::WildcardToMapSyntax(out, StrPtr(in));
        EXPECT_EQ(S(out), expected) << in;
    }
    // The positional digits run 1 to 9 and start again.
    StrBuf many;
    StrUtil::WildcardToMapSyntax(many, StrPtr(".*.*.*.*.*.*.*.*.*.*"));
    // The input holds ten stars, each after a dot, so the tenth must follow %%9 with %%1 again.
    EXPECT_NE(S(many).find("%%9....%%1..."), std::string::npos) << S(many);
}

// ---------------------------------------------------------------- encodings

// Inputs for the codecs: empty, every length modulo 3, NUL and high bytes.
std::vector<std::string> CodecInputs() {
    // Strings that contain a NUL are given a length; built from the bare literal they would end at
    // the NUL.
    std::vector<std::string> v = {"",     "a",  "ab", "abc", "abcd", std::string("\0", 1),
                                  std::string("\0\xff", 2), "\xff\xfe\xfd", "hello world\n",
                                  std::string("%\0%", 3), "caf\xc3\xa9 ~_-."};
    v.push_back(AllBytes());
    std::string pseudo;
    unsigned x = 12345;
    for (int i = 0; i < 1000; ++i) {
        // A fixed seed and unsigned arithmetic, which wraps by definition, give the same 1000
        // bytes on each run, so a failure can be repeated. The bytes come from bits 16 to 23
        // because the low bits of such a generator repeat quickly.
        x = x * 1103515245u + 12345u;
        pseudo.push_back(char(x >> 16));
    }
    v.push_back(pseudo);
    return v;
}

// Label for failure messages: the size and at most the first 16 bytes in hex, so that control
// bytes do not reach the terminal. "ab" gives "[2 bytes: 6162]".
std::string Escaped(const std::string& s) {
    std::string out;
    StrBuf hex;
    StrUtil::HexEncodeLower(P(s.substr(0, 16)), hex);
    return "[" + std::to_string(s.size()) + " bytes: " + S(hex) + "]";
}

TEST(StrUtilCodec, Base64MatchesCoreutils) {
    for (const std::string& in : CodecInputs()) {
        StrBuf ours;
        StrUtil::Base64Encode(in.data(), int(in.size()), ours);
        RunOptions opt;
        opt.input = in;
        // The option -w0 turns off line wrapping; base64 would otherwise put newlines into longer
        // output and the comparison would fail.
        RunResult r = RunProgram({"base64", "-w0"}, opt);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string theirs = r.out;
        while (!theirs.empty() && theirs.back() == '=') theirs.pop_back();
        EXPECT_EQ(S(ours), theirs) << Escaped(in);
        EXPECT_EQ(ours.Length(), StrUtil::Base64Length(int(in.size()))) << Escaped(in);

        // Filled beyond the expected size, then cut to the count that Base64Decode returns, so
        // that a wrong count fails the comparison as surely as a wrong byte.
        std::string back(in.size() + 3, '\0');
        int n = StrUtil::Base64Decode(ours.Text(), back.data(), ours.Length());
        back.resize(size_t(n));
        EXPECT_EQ(back, in) << Escaped(in);
    }
    StrBuf abcd;
    // The three bytes "abc" give YWJj and the remaining "d" gives ZA, with no '=' padding after
    // it.
    StrUtil::Base64Encode("abcd", 4, abcd);
    EXPECT_EQ(S(abcd), "YWJjZA");

    // Three bytes take four characters, and a rest of one or two bytes takes two or three. Five
    // bytes are thus 4 + 3 = 7. A negative size counts as nothing.
    const int lengths[][2] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 6}, {5, 7}, {6, 8}, {-1, 0}};
    for (const auto& l : lengths) EXPECT_EQ(StrUtil::Base64Length(l[0]), l[1]) << l[0];
}

TEST(StrUtilCodec, HexMatchesBasenc) {
    for (const std::string& in : CodecInputs()) {
        StrBuf upper, lower;
        StrUtil::HexEncode(P(in), upper);
        StrUtil::HexEncodeLower(in.data(), int(in.size()), lower);
        RunOptions opt;
        opt.input = in;
        // basenc writes upper case digits, so its output is compared directly with HexEncode and,
        // once lowered, with HexEncodeLower.
        RunResult r = RunProgram({"basenc", "--base16", "-w0"}, opt);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(S(upper), r.out) << Escaped(in);
        std::string low = r.out;
        // The cast keeps the argument in the range tolower is defined for, whatever the sign of
        // char.
        for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(S(lower), low) << Escaped(in);

        // Decoding takes digits of either case.
        StrBuf fromUpper, fromLower;
        StrUtil::HexDecode(upper, fromUpper);
        StrUtil::HexDecode(lower, fromLower);
        EXPECT_EQ(S(fromUpper), in) << Escaped(in);
        EXPECT_EQ(S(fromLower), in) << Escaped(in);
    }
    StrBuf b;
    StrUtil::HexEncode("\x0a\xff", 2, b);
    EXPECT_EQ(S(b), "0AFF");
    EXPECT_EQ(StrUtil::HexDigitLower(11), 'b');

    char raw[2];
    // The last argument counts output bytes, not digits: 2 here consumes four digits. No
    // terminator is written for the caller to rely on, so raw is read back by length.
    StrUtil::HexDecode("0aFf", raw, 2);
    EXPECT_EQ(std::string(raw, 2), "\x0a\xff");
    StrBuf appended("x");
    // "41" becomes 'A' and is appended after the "x"; the single 4 gives no byte.
    StrUtil::HexDecode(StrPtr("414"), appended);  // an odd digit is left over
    EXPECT_EQ(S(appended), "xA");
}

TEST(StrUtilCodec, HexShapes) {
    const std::string h32 = "0123456789abcdefABCDEF0123456789";
    EXPECT_TRUE(StrUtil::IsHex32(P(h32)));
    EXPECT_FALSE(StrUtil::IsHex32(P(h32.substr(1))));
    // Dropping one digit and adding 'g' brings the length back to 32, so this case can fail only
    // on the bad digit, as the line before fails only on length.
    EXPECT_FALSE(StrUtil::IsHex32(P(h32.substr(1) + "g")));
    // Lengths 6 and 40 pass and 5 and 41 fail, since two digits make a byte. The last case has an
    // even length but a character that is no hex digit.
    EXPECT_TRUE(StrUtil::IsHexDigest(StrPtr("abcdef")));
    EXPECT_FALSE(StrUtil::IsHexDigest(StrPtr("abcde")));
    EXPECT_TRUE(StrUtil::IsHexDigest(P(std::string(40, 'F'))));
    EXPECT_FALSE(StrUtil::IsHexDigest(P(std::string(41, 'F'))));
    EXPECT_FALSE(StrUtil::IsHexDigest(StrPtr("abcdez")));
}

// printf's %b turns "\xHH" escapes back into bytes: an independent decoder of
// the alnum-only percent form.
std::string PrintfDecode(const std::string& percent) {
    std::string arg;
    // "%C3" becomes "\xC3". This works because the input holds only letters, digits and percent
    // signs, so no other backslash can occur, and because printf reads at most two hex digits,
    // leaving following text alone.
    for (char c : percent) arg += c == '%' ? std::string("\\x") : std::string(1, c);
    RunResult r = RunProgram({"/usr/bin/printf", "%b", arg});
    // EXPECT is used since the ASSERT macros of googletest only compile in functions that return
    // void.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(StrUtilCodec, PercentEncodeMatchesPrintf) {
    for (const std::string& in : CodecInputs()) {
        StrBuf enc;
        // The last two arguments are encodePercent and alnumOnly. Even with the first at 0,
        // alphanumeric-only output has to encode the percent sign itself, or the inputs containing
        // one would not decode uniquely.
        StrUtil::PercentEncode(P(in), enc, 0, 1);
        for (int i = 0; i < enc.Length(); ++i) {
            char c = enc[i];
            // Checks what PrintfDecode needs from its argument and stops the test before a stray
            // character could reach it.
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '%') << Escaped(in);
        }
        EXPECT_EQ(PrintfDecode(S(enc)), in) << Escaped(in);
        StrBuf dec;
        StrUtil::PercentDecode(enc, dec);
        EXPECT_EQ(S(dec), in) << Escaped(in);
    }
}

// Control bytes are encoded in both modes shown, with upper case digits. A percent sign stays
// unless encodePercent asks for it, and blanks and UTF-8 bytes stay unless alnumOnly is set.
TEST(StrUtilCodec, PercentModes) {
    struct Row {
        std::string in;
        int encodePercent, alnumOnly;
        const char* expected;
    } rows[] = {
        {"50% off", 0, 0, "50% off"},
        {"50% off", 1, 0, "50%25 off"},
        {"a b", 0, 1, "a%20b"},
        {std::string("t\tn\n\x7f\0", 6), 0, 0, "t%09n%0A%7F%00"},
        {"caf\xc3\xa9", 0, 0, "caf\xc3\xa9"},
        {"caf\xc3\xa9", 0, 1, "caf%C3%A9"},
    };
    for (const Row& row : rows) {
        StrBuf out;
        StrUtil::PercentEncode(P(row.in), out, row.encodePercent, row.alnumOnly);
        EXPECT_EQ(S(out), row.expected) << row.in;
    }
    // Sequences that are not complete pass through unchanged. In "%%41" the doubled percent sign
    // is copied as a pair, so the 41 after it is not decoded.
    const std::pair<const char*, const char*> decode[] = {
        {"a%20b", "a b"}, {"%%41", "%%41"}, {"%4", "%4"}, {"x%", "x%"}, {"%41%", "A%"}, {"%6a", "j"}};
    for (const auto& [in, expected] : decode) {
        StrBuf out;
        StrUtil::PercentDecode(StrPtr(in), out);
        EXPECT_EQ(S(out), expected) << in;
    }
}

TEST(StrUtilCodec, SpecialCharsAndPositional) {
    StrBuf enc;
    StrUtil::EncodeSpecialChars(StrPtr("@#%*x"), enc);
    EXPECT_EQ(S(enc), "%40%23%25%2Ax");
    StrBuf dec;
    StrUtil::DecodeSpecialChars(enc, dec);
    EXPECT_EQ(S(dec), "@#%*x");

    // Only the codes of the four special characters are turned back, so %40 becomes '@' while %41
    // stays, although it would be a valid code for 'A'.
    const std::pair<const char*, const char*> decode[] = {
        {"%40%41%2a", "@%41*"}, {"%%40", "%%40"}, {"end%", "end%"}, {"%4", "%4"}, {"%zz", "%zz"}};
    for (const auto& [in, expected] : decode) {
        StrBuf out;
        StrUtil::DecodeSpecialChars(StrPtr(in), out);
        EXPECT_EQ(S(out), expected) << in;
    }
    StrBuf only;
    // The set given replaces the usual four characters: '=' is encoded and the comma is left
    // alone.
    StrUtil::EncodeChars(StrPtr("a,b=c"), only, "=");
    EXPECT_EQ(S(only), "a,b%3Dc");

    StrBuf pos;
    // A doubled percent sign is reduced only in front of a digit. "%%%2" keeps its first percent
    // sign and reduces the other two, giving "%%2"; "%%x" and the final "%%" stay.
    StrUtil::UnescapePositional(StrPtr("%%1 and %%x %%%2 %%"), pos);
    EXPECT_EQ(S(pos), "%1 and %%x %%2 %%");
}

// ------------------------------------------------------------------ packing

std::string Bytes(const StrBuf& b) { return S(b); }

TEST(StrUtilPack, VarLenAndIntegers) {
    StrBuf b;
    // Values below 2^31 take one little-endian word. Others take two: the low 31 bits with the top
    // bit set as a marker, then the rest. For 0x80000000 the low 31 bits are zero, so the first
    // word is only the marker and the second is 1.
    StrUtil::PackVarLen(b, 0x80000000ull);
    EXPECT_EQ(Bytes(b), std::string("\x00\x00\x00\x80\x01\x00\x00\x00", 8));

    // The values lie on both sides of the switch from 4 to 8 bytes, and the last one has 63 bits,
    // which is all that 31 + 32 bits can carry.
    const uint64_t values[] = {0, 1, 0x7fffffffull, 0x80000000ull, 0xffffffffull, 1ull << 40,
                               0x7fffffffffffffffull};
    for (uint64_t v : values) {
        StrBuf packed;
        StrUtil::PackVarLen(packed, v);
        EXPECT_EQ(packed.Length(), v < 0x80000000ull ? 4 : 8) << v;
        // The cursor is a separate view, so unpacking moves it and leaves packed unchanged. A
        // length of zero afterwards shows that exactly the packed bytes were used.
        StrPtr cursor = packed;
        EXPECT_EQ(StrUtil::UnpackVarLen(cursor), v);
        EXPECT_EQ(cursor.Length(), 0);
    }

    StrBuf ints;
    StrUtil::PackInt32(ints, 0x01020304u);
    // The pointer is only a number to be packed and is never dereferenced. It takes eight bytes,
    // low byte first, and is read back below with UnpackInt64.
    StrUtil::PackPointer(ints, reinterpret_cast<const void*>(uintptr_t(0x1122334455667788ull)));
    EXPECT_EQ(Bytes(ints), std::string("\x04\x03\x02\x01\x88\x77\x66\x55\x44\x33\x22\x11", 12));
    StrPtr cursor = ints;
    EXPECT_EQ(StrUtil::UnpackInt32(cursor), 0x01020304u);
    EXPECT_EQ(StrUtil::UnpackInt64(cursor), 0x1122334455667788ull);
    // The cursor is used up by now; a further read gives zero instead of reaching past the end.
    EXPECT_EQ(StrUtil::UnpackInt64(cursor), 0u);
}

TEST(StrUtilPack, ShortCursorsGiveZeroAndStop) {
    StrPtr two("ab", 2);
    // Two bytes cannot fill a word. They are consumed all the same, so a caller that loops until
    // the cursor is empty comes to an end.
    EXPECT_EQ(StrUtil::UnpackInt32(two), 0u);
    EXPECT_EQ(two.Length(), 0);

    // A long form whose second word is missing.
    StrBuf half;
    // The top bit announces a second word that is not there. It reads as zero, which leaves the
    // low 31 bits, 5.
    StrUtil::PackInt32(half, 0x80000005u);
    StrPtr cursor = half;
    EXPECT_EQ(StrUtil::UnpackVarLen(cursor), 5u);
    EXPECT_EQ(cursor.Length(), 0);

    // A count larger than what remains is cut to it.
    StrBuf counted;
    StrUtil::PackInt32(counted, 100);
    counted.Append("xyz");
    StrPtr c1 = counted;
    StrBuf out;
    StrUtil::UnpackCounted(c1, out);
    EXPECT_EQ(S(out), "xyz");
    EXPECT_EQ(c1.Length(), 0);

    StrBuf huge;
    // As a signed number this count would be -1. It has to be treated as very large, so that it is
    // cut to the two bytes that remain.
    StrUtil::PackInt32(huge, 0xffffffffu);
    huge.Append("ab");
    StrPtr c2 = huge;
    StrPtr ref;
    StrUtil::UnpackCountedRef(c2, ref);
    EXPECT_EQ(S(ref), "ab");

    StrPtr empty;
    // The buffer still holds "xyz" from above, so the empty result also shows that unpacking
    // replaces the old content.
    StrUtil::UnpackCounted(empty, out);
    EXPECT_EQ(S(out), "");
}

TEST(StrUtilPack, CountedForms) {
    StrBuf v2;
    StrUtil::PackCounted(v2, StrPtr("hello"));
    StrUtil::PackCounted(v2, StrPtr(""));
    StrUtil::PackCounted(v2, P(std::string("a\0b", 3)));
    // Each item is a 4-byte little-endian count followed by its bytes, with no terminator: (4 + 5)
    // + (4 + 0) + (4 + 3) = 20.
    EXPECT_EQ(Bytes(v2), std::string("\x05\0\0\0hello\0\0\0\0\x03\0\0\0a\0b", 20));
    StrPtr cursor = v2;
    StrBuf a, b;
    StrPtr c;
    // Nothing in the data marks where an item belongs, so the reads must follow the order of the
    // writes.
    StrUtil::UnpackCounted(cursor, a);
    StrUtil::UnpackCounted(cursor, b);
    StrUtil::UnpackCountedRef(cursor, c);
    EXPECT_EQ(S(a), "hello");
    EXPECT_EQ(S(b), "");
    EXPECT_EQ(S(c), std::string("a\0b", 3));
    EXPECT_EQ(cursor.Length(), 0);

    StrBuf v1;
    StrUtil::PackCountedDecimal(v1, StrPtr("hello"));
    StrUtil::AppendDecimalNul(v1, -12);
    StrUtil::PackCountedDecimal(v1, StrPtr("xy"));
    // The count or number is written in decimal and closed by a NUL: 7 + 4 + 4 = 15 bytes. The
    // literal is split before the 2 because "\02" would be read as a single octal escape.
    EXPECT_EQ(Bytes(v1), std::string("5\0hello-12\0" "2\0xy", 15));
    cursor = v1;
    StrBuf d;
    StrUtil::UnpackCountedDecimal(cursor, d);
    EXPECT_EQ(S(d), "hello");
    EXPECT_EQ(StrUtil::ParseDecimal(cursor), -12);
    StrPtr e;
    StrUtil::UnpackCountedDecimalRef(cursor, e);
    EXPECT_EQ(S(e), "xy");
    EXPECT_EQ(cursor.Length(), 0);
}

// A number ends at its NUL, which is consumed with it, or at the end of the data. Text without
// digits, such as a lone '-', counts as 0.
TEST(StrUtilPack, DecimalEdges) {
    struct Row {
        std::string text;
        int value;
        std::string rest;
    } rows[] = {
        {std::string("42\0rest", 7), 42, "rest"},
        {"-", 0, ""},
        {"-7", -7, ""},
        {"", 0, ""},
        {std::string("\0x", 2), 0, "x"},
    };
    for (const Row& row : rows) {
        StrPtr cursor = P(row.text);
        EXPECT_EQ(StrUtil::ParseDecimal(cursor), row.value) << row.text;
        EXPECT_EQ(S(cursor), row.rest) << row.text;
    }
    // A negative count from a hostile peer reads as empty.
    std::string neg("-3\0abc", 6);
    StrPtr cursor = P(neg);
    StrBuf out("old");
    // Only the "-3" and its NUL are consumed. The bytes behind them stay for the next read, and
    // the old content of the buffer is cleared.
    StrUtil::UnpackCountedDecimal(cursor, out);
    EXPECT_EQ(S(out), "");
    EXPECT_EQ(S(cursor), "abc");
    // A run of digits far beyond an int stays defined.
    std::string big(200, '9');
    StrPtr bc = P(big);
    // The value is not compared, since no int can hold 200 nines; what matters is that the whole
    // run is consumed.
    StrUtil::ParseDecimal(bc);
    EXPECT_EQ(bc.Length(), 0);
}

TEST(StrUtilPack, CopyingOut) {
    StrBuf up;
    // The NUL that stops the copy is copied too, giving three bytes. The next call reaches its
    // limit of 2 first and adds no NUL of its own.
    StrUtil::AppendUpToNul(up, "ab\0cd", 5);
    StrUtil::AppendUpToNul(up, "xyz", 2);
    EXPECT_EQ(Bytes(up), std::string("ab\0xy", 5));

    std::string src("ab\0cd", 5);
    StrPtr cursor = P(src);
    char buf[8] = {};
    // Three bytes are taken, including the NUL, and the cursor moves past them. With room for one
    // byte, the next call copies just 'c' and leaves no terminator, so the caller cannot treat the
    // buffer as a C string.
    StrUtil::CopyOutUpToNul(cursor, buf, 8);
    EXPECT_EQ(std::string(buf, 3), std::string("ab\0", 3));
    EXPECT_EQ(S(cursor), "cd");
    StrUtil::CopyOutUpToNul(cursor, buf, 1);
    EXPECT_EQ(buf[0], 'c');
    EXPECT_EQ(S(cursor), "d");

    char room[4] = {'.', '.', '.', '.'};
    StrPtr target(room, 4);
    StrPtr two("xy", 2);
    // The target enters with its capacity as length, 4, and leaves with the 2 bytes copied, while
    // the source is used up. The dots show that nothing behind the copied bytes is touched.
    StrUtil::CopyOut(two, target);
    EXPECT_EQ(S(target), "xy");
    EXPECT_EQ(two.Length(), 0);
    EXPECT_EQ(room[2], '.');
}

// ------------------------------------------------------- character counting

TEST(StrUtilChars, ByteWhenNoCharSet) {
    const std::string text = "caf\xc3\xa9";
    EXPECT_EQ(StrUtil::CurrentCharSet(), 0);
    EXPECT_EQ(StrUtil::CharCount(P(text)), 5);
    EXPECT_EQ(StrUtil::Utf8ValidLength(StrPtr("a\xff")), 2);
    StrBuf out;
    StrUtil::TakeChars(P(text), out, 4);
    EXPECT_EQ(S(out), "caf\xc3");
}

TEST(StrUtilChars, Utf8CountsMatchWc) {
    CharSetScope utf8(1);
    const std::string texts[] = {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac\xf0\x9f\x98\x80 x",
                                 "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"};
    for (const std::string& t : texts) {
        RunOptions opt;
        opt.input = t;
        // wc -m counts characters by the locale; in the plain C locale it would count bytes.
        opt.env = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
        RunResult r = RunProgram({"wc", "-m"}, opt);
        ASSERT_EQ(r.status, 0) << r.err;
        // stoi stops at the newline that wc prints after the number.
        EXPECT_EQ(StrUtil::CharCount(P(t)), std::stoi(r.out)) << t;
    }
    StrBuf out;
    StrUtil::TakeChars(StrPtr("\xe2\x82\xac\xe2\x82\xac"), out, 1);
    EXPECT_EQ(S(out), "\xe2\x82\xac");
    // Asking for more characters than there are gives the whole text, and the earlier content of
    // out is replaced.
    StrUtil::TakeChars(StrPtr("ab"), out, 5);
    EXPECT_EQ(S(out), "ab");
    // A lead byte cut by the end counts once and never reads past it.
    EXPECT_EQ(StrUtil::CharCount(StrPtr("a\xe2\x82")), 2);
}

TEST(StrUtilChars, Utf8ValidPrefix) {
    CharSetScope utf8(1);
    // Beyond stray and cut bytes, the rows hold forms that look well built but are not allowed: ED
    // A0 80 is a surrogate, F4 90 80 80 lies above U+10FFFF, and C0 80 and E0 9F BF are longer
    // than needed. "a\xff" is kept apart from "b" because b is a hex digit and would join the
    // escape.
    const std::pair<std::string, int> rows[] = {
        {"a\xff" "b", 1},          {"caf\xc3\xa9", 5},       {"\xc3", 0},
        {"ab\xe2\x82", 2},         {"\xed\xa0\x80", 0},      {"\xf4\x90\x80\x80", 0},
        {"\xc0\x80", 0},           {"\xe0\x9f\xbf", 0},      {"\xf0\x9f\x98\x80!", 5},
        {std::string("a\0b", 3), 3},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(StrUtil::Utf8ValidLength(P(text)), expected) << text;

    // iconv names the first offending position: an independent check.
    const std::string bad = "ok\xe2\x82\xac\xff tail";
    RunOptions opt;
    opt.input = bad;
    RunResult r = RunProgram({"iconv", "-f", "UTF-8", "-t", "UTF-8"}, opt);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("position 5"), std::string::npos) << r.err;
    EXPECT_EQ(StrUtil::Utf8ValidLength(P(bad)), 5);
}

TEST(StrUtilChars, MultibyteSets) {
    struct Row {
        int cs;
        std::string text;
        int count;
    } rows[] = {
        {4, "\x82\xa0" "a\x82", 3},     // Shift-JIS pair, ASCII, cut lead
        {5, "\x8f\xa1\xa1\x8e\xb1x", 3},  // EUC-JP three- and two-byte forms
        {27, "\xb0\xa1\xc9\xa1", 3},    // CP949: 0xC9 is no lead byte
        {28, "\xb0\xa1", 2},            // other sets step by byte
    };
    for (const Row& row : rows) {
        // The scope ends with each pass of the loop, so the query is cleared before the next row
        // installs its own.
        CharSetScope scope(row.cs);
        EXPECT_EQ(StrUtil::CharCount(P(row.text)), row.count) << row.cs;
    }
}

// As the width shrinks, words are given up from the front: first each becomes "...", then several
// are summed up as a number in brackets, while the last word stays whole. The width is a goal and
// not a hard limit, as 12 still gives the 14 characters of "...,beta,gamma".
TEST(StrUtilChars, ElideWords) {
    std::vector<StrPtr> w = {StrPtr("alpha"), StrPtr("beta"), StrPtr("gamma")};
    struct Row {
        int width;
        const char* expected;
    } rows[] = {
        {100, "alpha,beta,gamma"},
        {12, "...,beta,gamma"},
        {10, "...,...,gamma"},
        {6, "...,(1),gamma"},
        {0, "...,(1),gamma"},
        {-5, "(2),gamma"},
    };
    for (const Row& row : rows) {
        StrBuf out;
        StrUtil::ElideWords(out, 3, w.data(), row.width, ',', nullptr);
        EXPECT_EQ(S(out), row.expected) << row.width;
    }

    std::vector<StrPtr> longer = {StrPtr("abcdefghijklmnopqrstuvwxyz"), StrPtr("end")};
    StrBuf cut;
    // A long word can also be shortened in the middle, keeping three characters at each end.
    StrUtil::ElideWords(cut, 2, longer.data(), 20, ' ', nullptr);
    EXPECT_EQ(S(cut), "abc...xyz end");

    // What is already in the output counts against the width.
    StrBuf prefixed("0123456789");
    StrUtil::ElideWords(prefixed, 3, w.data(), 6, ',', nullptr);
    EXPECT_EQ(S(prefixed), "0123456789...,(1),gamma");

    std::vector<StrPtr> special = {StrPtr("a@b"), StrPtr("c d\t")};
    StrBuf enc;
    // The last argument names characters to encode, so '@' becomes %40. The tab is encoded as well
    // although it is not in that list, while the blank stays. Passing null, as above, asks for no
    // encoding.
    StrUtil::ElideWords(enc, 2, special.data(), 100, '/', "@#%*");
    EXPECT_EQ(S(enc), "a%40b/c d%09");

    // Widths at the ends of int: nothing wraps, so all or nothing but the
    // last word is kept.
    StrBuf wide("0123456789");
    // Ten bytes are already in the output, so adding them to INT_MAX, or taking them from INT_MIN
    // below, would overflow an int.
    StrUtil::ElideWords(wide, 3, w.data(), INT_MAX, ',', nullptr);
    EXPECT_EQ(S(wide), "0123456789alpha,beta,gamma");
    StrBuf narrow("0123456789");
    StrUtil::ElideWords(narrow, 3, w.data(), INT_MIN, ',', nullptr);
    EXPECT_EQ(S(narrow), "0123456789(2),gamma");

    // No words: nothing is written and nothing is divided by zero.
    StrBuf none("keep");
    StrUtil::ElideWords(none, 0, w.data(), 10, ',', nullptr);
    // With a count of 0 the array is not looked at, so it may be null.
    StrUtil::ElideWords(none, 0, nullptr, 10, ',', nullptr);
    EXPECT_EQ(S(none), "keep");
}

// ------------------------------------------------------------ paths and names

TEST(StrUtilPaths, ExtensionsHostsPrefixes) {
    // The output is written only when an extension is found, so "kept" marks the other rows. A dot
    // in a directory name does not count, nor does one with nothing after it, but a leading dot
    // does.
    const std::pair<const char*, const char*> ext[] = {
        {"dir/file.txt", "txt"}, {"a.b/c", "kept"}, {"file.", "kept"}, {"noext", "kept"},
        {".hidden", "hidden"},   {"a.tar.gz", "gz"}};
    for (const auto& [path, expected] : ext) {
        StrBuf out("kept");
        StrUtil::FileExtension(StrPtr(path), out);
        EXPECT_EQ(S(out), expected) << path;
    }

    // The host runs from the leading "//" to the next slash or the end and keeps its port. Text
    // without "//" clears the output, unlike FileExtension, which leaves it alone.
    const std::pair<const char*, const char*> hosts[] = {
        {"//host:1666/depot", "host:1666"}, {"//only", "only"}, {"/x/y", ""}, {"", ""}};
    for (const auto& [text, expected] : hosts) {
        StrBuf out("old");
        StrUtil::UrlHost(text, out);
        EXPECT_EQ(S(out), expected) << text;
    }

    // n is the number of further parts to keep after the first. A slash must follow the prefix:
    // "//depot/a/b" gives "//depot/a" for 1, but fails for 2 because nothing follows b.
    struct Row {
        const char* path;
        int n;
        int ok;
        const char* expected;
    } prefixes[] = {
        {"//depot/a/b", 0, 1, "//depot"}, {"//depot/a/b", 1, 1, "//depot/a"},
        {"//depot/a/b", 2, 0, ""},        {"//depot", 0, 0, ""},
        {"/", 0, 0, ""},
    };
    for (const Row& row : prefixes) {
        StrBuf out;
        EXPECT_EQ(StrUtil::PathPrefix(row.path, row.n, out), row.ok) << row.path << " " << row.n;
        EXPECT_EQ(S(out), row.ok ? row.expected : "") << row.path << " " << row.n;
    }
}

TEST(StrUtilPaths, CommonPrefix) {
    StrBuf acc;
    int diverged = 0;
    // An empty accumulator is seeded with the first path up to its last slash.
    StrUtil::CommonPrefix(acc, diverged, StrPtr("//depot/main/src/a.c"));
    EXPECT_EQ(S(acc), "//depot/main/src/");
    EXPECT_EQ(diverged, 0);
    // The match ignores case and keeps the spelling already stored. This path runs through the
    // whole accumulator, so nothing is cut and diverged stays 0.
    StrUtil::CommonPrefix(acc, diverged, StrPtr("//DEPOT/main/src/b.c"));
    EXPECT_EQ(S(acc), "//depot/main/src/");
    EXPECT_EQ(diverged, 0);
    // This path leaves the accumulator at "src/" against "doc/", so the prefix is cut to the
    // shared part and diverged is set.
    StrUtil::CommonPrefix(acc, diverged, StrPtr("//depot/main/doc/x"));
    EXPECT_EQ(S(acc), "//depot/main/");
    EXPECT_EQ(diverged, 1);

    // A shared trailing '.' is given back.
    StrBuf dots("//d/a.");
    int d2 = 0;
    StrUtil::CommonPrefix(dots, d2, StrPtr("//d/a.x"));
    EXPECT_EQ(S(dots), "//d/a");
    EXPECT_EQ(d2, 0);
}

struct IdRow {
    std::string id;
    int flags;
    std::string message;  // empty when accepted
};

// Most rows come in pairs that differ only in flags, or in a single character, to show what a flag
// changes: "123" is refused with 0 and accepted with 0x40. The two long rows lie on either side of
// the limit, with 1024 bytes accepted and 1025 refused.
TEST(StrUtilIdentifier, Rules) {
    const IdRow rows[] = {
        {"123", 0, "Purely numeric name not allowed - '123'."},
        {"-x", 0, "Initial dash character not allowed in '-x'."},
        {"a/b", 0, "Slashes (/) not allowed in 'a/b'."},
        {"a@1", 0, "Revision chars (@, #) not allowed in 'a@1'."},
        {"a#1", 0, "Revision chars (@, #) not allowed in 'a#1'."},
        {"a*", 0, "Wildcards (*, %%x, ...) not allowed in 'a*'."},
        {"a...b", 0, "Wildcards (*, %%x, ...) not allowed in 'a...b'."},
        {"a b", 0, ""},
        {"123", 0x40, ""},
        {"-x", 0x40, ""},
        {"123", 0x800, ""},
        {"a//b", 0x04, "Null directory (//) not allowed in 'a//b'."},
        {"a/", 0x04, "Null directory (//) not allowed in 'a/'."},
        {"a/../b", 0x04, "Relative paths (., ..) not allowed in 'a/../b'."},
        {"a/.", 0x04, "Relative paths (., ..) not allowed in 'a/.'."},
        {"//a/b", 0x04, ""},
        {"a/.x/b", 0x04, ""},
        {"a//b", 0x0c, ""},
        {"a/b", 0x08, "Slashes (/) not allowed in 'a/b'."},
        {"", 0, "Empty identifier not allowed."},
        {"", 0x02, ""},
        {"a\tb", 0, "Non-printable characters not allowed in 'a\tb'."},
        {"a b", 0x2000, "Whitespace characters not allowed in 'a b'."},
        {"a@b*", 0x30, ""},
        {"a%%x", 0x100, "Wildcards (*, %%x, ...) not allowed in 'a%%x'."},
        {"a%%x", 0x120, ""},
        {"a%x", 0x400, "Percent character not allowed in 'a%x'."},
        {"a%%x", 0x500, "Percent character not allowed in 'a%%x'."},
        {"a,b", 0, ""},
        {"a,b", 0x200, "Commas (,) not allowed in 'a,b'."},
        {"a=b", 0x4000, "Equals character not allowed in 'a=b'."},
        {"caf\xc3\xa9\xff", 0, ""},
        {std::string("a\0b", 3), 0, std::string("Embedded null bytes not allowed - 'a\0b'.", 40)},
        {std::string("a\0b", 3), 0x1000, ""},
        {std::string(1024, 'x'), 0, ""},
        {std::string(1025, 'x'), 0, "Identifiers too long.  Must not be longer than 1024 bytes of UTF-8."},
        {std::string(1025, 'x'), 0x80, "Identifiers too long.  Must not be longer than 1024 bytes of UTF-8."},
        {"-1 @/*", 0x80, ""},
    };
    for (const IdRow& row : rows) {
        // The check can write into the name it is given, as the next test shows, and the table is
        // const, so it works on a copy.
        std::string copy = row.id;
        Error e;
        int n = StrUtil::CheckIdentifier(P(copy), row.flags, &e);
        // The length is returned for refused names too, so the return value says nothing about
        // success; only the Error does.
        EXPECT_EQ(n, int(row.id.size()));
        EXPECT_EQ(Formatted(e), row.message) << "id '" << row.id.substr(0, 20) << "' flags " << row.flags;
        EXPECT_EQ(e.Test(), !row.message.empty()) << row.id.substr(0, 20);
    }
}

TEST(StrUtilIdentifier, BlanksBecomeUnderscoresInPlace) {
    // An array and not a pointer to a literal, because the blanks are overwritten where they
    // stand.
    char id[] = "my file name";
    Error e;
    StrUtil::CheckIdentifier(StrPtr(id), 0x01, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_STREQ(id, "my_file_name");
}

TEST(StrUtilIdentifier, NullDirectoryDoesNotStopTheScan) {
    std::string id = "a//b@c";
    Error e;
    StrUtil::CheckIdentifier(P(id), 0x04, &e);
    // Both problems are recorded. The double slash comes first in the name, yet the message about
    // '@' is printed first, so the expected text fixes that order as well.
    EXPECT_EQ(Formatted(e),
              "Revision chars (@, #) not allowed in 'a//b@c'.\n"
              "Null directory (//) not allowed in 'a//b@c'.");
}

// ------------------------------------------------------------- miscellaneous

TEST(StrUtilMisc, Hash) {
    struct Row {
        std::string text;
        unsigned modulus;
        unsigned expected;
    } rows[] = {
        {"", 7, 0},
        {"", 0, 0},
        {"a", 1000, 97},
        {"ab", 0, 28519},  // 97 * 293 + 98
        {"ab", 100, 19},
        // Bytes above 0x7f count as unsigned, and the sum wraps at 32 bits.
        {"\xff\xff\xff\xff\xff", 0, 308485811u},
        {"\xff\xff\xff\xff\xff", 1000, 811},
    };
    for (const Row& row : rows) EXPECT_EQ(StrUtil::Hash(P(row.text), row.modulus), row.expected) << row.text;
}

TEST(StrUtilMisc, DumpBytes) {
    // Capture must begin before the call, as the bytes go straight to standard output; fetching
    // the text below also ends the capture.
    testing::internal::CaptureStdout();
    // NUL, FF and the newline appear as two hex digits in angle brackets, while the blank and '~'
    // are printed as they are. The final newline in the expected text is added by the dump.
    StrUtil::DumpBytes(P(std::string("a\0\xff~ \n", 6)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a<00><ff>~ <0a>\n");
}

}  // namespace
