// Regular expressions against Python's re (same leftmost-first backtracking:
// match or not and every group's offsets) and GNU grep -E (match or not), the
// compile error texts, the fixed-string matcher and the inverted flag.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/values.h"
#include "support/error.h"
#include "support/regex.h"
#include "support/strutil.h"

namespace {

// Checks the regex engine against outside programs and against fixed tables of expected results.
// One table of patterns, flags and texts feeds both the Python and the grep test. PythonAnswers
// flattens it into a single argument list and gets back one line per text in table order, so its
// caller can walk the answers with one running index. Ours writes a match in that same text form,
// and results then compare as plain strings. The later tests cover compile errors, the
// fixed-string and inverted modes, and the quoted word splitter, which is again compared with
// Python.
struct Row {
    const char* pattern;
    // Also handed to the Python script as a number. The script tests bit 0x20 to turn on re.I, so
    // RegexIgnoreCase has to carry that bit.
    int flags;
    std::vector<std::string> texts;
};

// Texts hold no newline, so that grep reads each as one line.
const std::vector<Row> kRows = {
    {"ab*c", 0, {"ac", "abbc", "xabcx", "ab"}},
    {"ab+c", 0, {"ac", "abc", "abbbc"}},
    {"a?b", 0, {"b", "ab", "aab", "c"}},
    {"(a|b)*c", 0, {"abac", "c", "xyz", "aabbc"}},
    {"(a|ab)(c|bcd)(d*)", 0, {"abcd", "acd"}},
    {"^abc$", 0, {"abc", "abcd", "xabc"}},
    {"^(foo|bar)+$", 0, {"foobar", "foobaz", "barfoobar"}},
    {"[a-c]+x", 0, {"zzabcbx", "dx", "cx"}},
    {"[^a-c]+", 0, {"abcdefabc", "abc"}},
    {"[]a]+", 0, {"x]a]y", "b"}},
    {"[-a]+", 0, {"b-a-c", "b"}},
    {"[a-]+", 0, {"b-a-c"}},
    {"x.*y", 0, {"axbbbyccy", "xy", "yx"}},
    {".+", 0, {"", "a"}},
    {"\\<foo\\>", 0, {"a foo b", "afoo", "foobar", "foo", "(foo)", "_foo"}},
    {"\\<fo+", 0, {"xx foooo", "ofoo", "_foo foo"}},
    {"(ab)+(c|d)?", 0, {"ababcx", "abd", "xx"}},
    {"a|b|", 0, {"c", "b"}},
    {"abc\ndef", 0, {"xdefx", "abc", "de"}},
    {"(x+)(y*)(z?)", 0, {"xxyyzz", "q", "yz"}},
    {"a\\.b\\*", 0, {"a.b*", "aXb*"}},
    {"(((a)))", 0, {"ba"}},
    {"(a)(b)(c)(d)(e)(f)(g)(h)(i)", 0, {"xabcdefghi", "abcdefgh"}},
    {"hello wor*ld", 0, {"hello wld", "hello worrrld", "hello world", "hello wold"}},
    {"xy*z|x", 0, {"xyyy", "xz"}},
    {"(a*b)*c", 0, {"aababc", "c", "ab"}},
    {"(.*)-(.*)", 0, {"a-b-c", "-"}},
    {"a*hello", 0, {"aaahellox", "hell", "xhello"}},
    {"^x", 0, {"xa", "ax"}},
    {"abc.*", 0, {"zzabcabc", "ab"}},
    {"(a|b)+", 0, {"ccabab", "cc"}},
    {"(foo|fo)o", 0, {"foo", "fooo"}},
    {"([0-9]+)\\.([0-9]+)", 0, {"v 10.25 x", "10."}},
    {"FOO", RegexIgnoreCase, {"xfoo", "FoO", "fo"}},
    {"[a-c]+", RegexIgnoreCase, {"XABCX", "xyz"}},
    {"\\<Th(e|is)\\>", RegexIgnoreCase, {"in THIS case", "there"}},
};

// Python's answer per text: "-" for no match, else "start end" for the whole
// match and each group ("-1 -1" for a group that took no part), joined by '|'.
std::vector<std::string> PythonAnswers() {
    // The script eats its arguments row by row: pattern, flags, text count, then that many texts.
    // Python's re has no \< or \>, so they become a word boundary with a lookahead or lookbehind
    // for a word character. A newline in a pattern separates alternatives here, hence the
    // replacement by '|'.
    std::string script =
        "import re, sys\n"
        "args = sys.argv[1:]\n"
        "while args:\n"
        "    pat, flags, n = args[0], int(args[1]), int(args[2])\n"
        "    texts, args = args[3:3 + n], args[3 + n:]\n"
        "    pat = pat.replace('\\\\<', r'\\b(?=\\w)').replace('\\\\>', r'\\b(?<=\\w)').replace('\\n', '|')\n"
        "    rx = re.compile(pat, re.ASCII | re.DOTALL | (re.I if flags & 0x20 else 0))\n"
        "    for t in texts:\n"
        "        m = rx.search(t)\n"
        "        print('-' if not m else '|'.join('%d %d' % m.span(g) for g in range(rx.groups + 1)))\n";
    std::vector<std::string> argv = {"python3", "-c", script};
    // The count before the texts tells the script where the next row starts. The first row
    // becomes: ab*c, 0, 4, ac, abbc, xabcx, ab.
    for (const Row& row : kRows) {
        argv.push_back(row.pattern);
        argv.push_back(std::to_string(row.flags));
        argv.push_back(std::to_string(row.texts.size()));
        argv.insert(argv.end(), row.texts.begin(), row.texts.end());
    }
    RunResult r = RunProgram(argv);
    // ASSERT cannot be used in a function that returns a value. If Python fails, the list comes
    // back short and the caller's bound check stops the test.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    // Takes newline-terminated lines; the loop ends when find returns npos.
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    return lines;
}

// Formats one match as the script does. For (ab)+(c|d)? on "ababcx" the result is "0 5|2 4|4 5":
// the whole match, the last repeat of group 1, then group 2.
std::string Ours(Regex& rx, const std::string& text, int groups) {
    Error e;
    bool found = rx.Match(text.c_str(), &e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    if (!found) return "-";
    std::string out;
    for (int g = 0; g <= groups; ++g) {
        if (g) out += "|";
        out += std::to_string(rx.GroupStart(g)) + " " + std::to_string(rx.GroupEnd(g));
    }
    return out;
}

TEST(Regex, AgreesWithPython) {
    std::vector<std::string> expected = PythonAnswers();
    size_t i = 0;
    for (const Row& row : kRows) {
        // One compiled object serves all texts of the row, so a match must leave nothing behind
        // that changes the next one.
        Regex rx(row.flags);
        Error e;
        rx.Compile(row.pattern, &e);
        ASSERT_FALSE(e.Test()) << row.pattern << ": " << Messages(e);
        for (const std::string& text : row.texts) {
            // Guards the index below when Python printed fewer lines than the table has texts.
            ASSERT_LT(i, expected.size());
            const std::string& want = expected[i++];
            // The group count is read from the answer: "0 5|2 4|4 5" has two bars, so groups 1 and
            // 2 are compared besides the whole match.
            int groups = want == "-" ? 0 : int(std::count(want.begin(), want.end(), '|'));
            EXPECT_EQ(Ours(rx, text, groups), want) << "pattern " << row.pattern << " text '" << text << "'";
        }
    }
    // Catches leftover answers, which would mean that the two sides had lost step.
    EXPECT_EQ(i, expected.size());
}

TEST(Regex, AgreesWithGrepOnMatching) {
    for (const Row& row : kRows) {
        RunOptions options;
        // Each text becomes one input line, so grep's line number is the text's index plus one.
        for (const std::string& t : row.texts) options.input += t + "\n";
        // The C locale keeps ranges such as [a-c] and case folding independent of the machine's
        // settings.
        std::vector<std::string> argv = {"env", "LC_ALL=C", "grep", "-E", "-n"};
        if (row.flags & RegexIgnoreCase) argv.push_back("-i");
        // With -e the pattern is not taken for an option, whatever its first character.
        argv.insert(argv.end(), {"-e", row.pattern});
        RunResult r = RunProgram(argv, options);
        // grep exits with 0 for a match and 1 for none; higher values mean an error.
        ASSERT_LE(r.status, 1) << r.err;
        Regex rx(row.flags);
        Error e;
        rx.Compile(row.pattern, &e);
        std::string ours;
        for (size_t i = 0; i < row.texts.size(); ++i)
            if (rx.Match(row.texts[i].c_str(), &e)) ours += std::to_string(i + 1) + ":" + row.texts[i] + "\n";
        // For ab*c both sides give "1:ac", "2:abbc" and "3:xabcx", and "ab" is absent.
        EXPECT_EQ(ours, r.out) << row.pattern;
    }
}

TEST(Regex, CompileErrors) {
    const std::pair<std::string, const char*> rows[] = {
        {"(a|)*", "*+ operand could be empty"},
        {"(^)*", "*+ operand could be empty"},
        {"x(a?)+", "*+ operand could be empty"},
        {"a**", "nested *?+"},
        {"a+?", "nested *?+"},
        {"*a", "?+* follows nothing"},
        {"a|*b", "?+* follows nothing"},
        {"(+)", "?+* follows nothing"},
        {"[z-a]", "invalid [] range"},
        {"[abc", "unmatched []"},
        {"[]", "unmatched []"},
        {"a\\", "trailing \\"},
        {"(a", "unmatched ()"},
        {"((a)", "unmatched ()"},
        {"a)", "junk on end"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()"},
        {std::string(40000, 'a'), "regexp too big"},
    };
    // The pattern is a std::string so that the 40000-character one can be built in the table; the
    // failure text shows at most its first 40 characters.
    for (const auto& [pattern, text] : rows) {
        Regex rx(0);
        Error e;
        rx.Compile(pattern.c_str(), &e);
        EXPECT_EQ(Messages(e), std::string("Regular expression error: ") + text) << pattern.substr(0, 40);
        // A failed compile leaves no program behind.
        Error m;
        // A separate Error is used because e already holds the compile failure.
        EXPECT_FALSE(rx.Match("aaa", &m));
        EXPECT_EQ(Messages(m), "Regular expression error: Null parameter");
    }
    Regex rx(0);
    Error e;
    // A null pattern has its own message, different from matching without a compiled program.
    rx.Compile(nullptr, &e);
    EXPECT_EQ(Messages(e), "Regular expression error: NULL argument");
    // (a|b)* has width in every branch and compiles.
    Error ok;
    // Counterpart of (a|)* in the table, where the empty branch is refused. It also shows that an
    // object can compile after a failed attempt.
    rx.Compile("(a|b)*", &ok);
    EXPECT_FALSE(ok.Test()) << Messages(ok);
}

TEST(RegexPattern, FixedStringsInvertedAndCase) {
    // Offsets count when found is true. In "axb a.b" the fixed string a.b skips "axb", since its
    // dot is literal, and matches from 4 to 7. An inverted hit has no matched text and reports 0
    // and 0. The empty fixed string is found when case counts but not when case is ignored.
    const struct { int flags; const char* pattern; const char* text; bool found; int start, end; } rows[] = {
        {RegexFixedString, "foo", "a foo", true, 2, 5},
        {RegexFixedString, "a.b", "axb a.b", true, 4, 7},
        {RegexFixedString, "FOO", "a foo", false, 0, 0},
        {RegexFixedString | RegexIgnoreCase, "FOO", "a foo", true, 2, 5},
        {RegexFixedString | RegexIgnoreCase, "foo", "a FoO", true, 2, 5},
        {RegexFixedString, "", "abc", true, 0, 0},
        {RegexFixedString | RegexIgnoreCase, "", "abc", false, 0, 0},
        {RegexFixedString | RegexInverted, "zzz", "abc", true, 0, 0},
        {RegexFixedString | RegexInverted, "b", "abc", false, 0, 0},
        {RegexInverted, "z+", "abc", true, 0, 0},
        {RegexInverted, "b+", "abbc", false, 0, 0},
        {0, "b+", "abbc", true, 1, 3},
        {RegexIgnoreCase, "B+", "aBbc", true, 1, 3},
        {RegexIgnoreCase, "b+", "aBbc", true, 1, 3},
    };
    for (const auto& row : rows) {
        RegexPattern p(row.flags);
        Error e;
        p.Compile(row.pattern, &e);
        EXPECT_EQ(p.Match(row.text, &e), row.found) << row.pattern << " in " << row.text;
        // After a failed match the start and end are not looked at.
        if (row.found) {
            EXPECT_EQ(p.MatchStart(), row.start) << row.pattern;
            EXPECT_EQ(p.MatchEnd(), row.end) << row.pattern;
        }
        EXPECT_FALSE(e.Test()) << Messages(e);
    }
    // Never compiled, so Match reports an error instead of a plain "no match".
    RegexPattern none(0);
    Error e;
    EXPECT_FALSE(none.Match("text", &e));
    EXPECT_EQ(Messages(e), "Regular expression error: Null parameter");
}

// Command-line words as Python's finditer finds them with the same expression.
TEST(RegexSplitQuoted, AgreesWithPython) {
    // Covers adjacent quotes, unclosed quotes, empty words and runs of blanks. A newline is not a
    // separator in the expression, so "sep\nline" stays one word.
    const std::vector<std::string> texts = {
        "one \"two three\" 'four' five",
        "a\"b\"c",
        "x \"unclosed y",
        "\"\" ''",
        "tab\tsep\nline",
        "'it''s'",
        "  lead and trail  ",
        "mixed\"quo'tes\"here' end",
        "'unclosed \"inner\" rest",
        "",
        "\t\t",
        "p=\"a b\" q='c d' r",
    };
    // The expression is sys.argv[1] and the texts follow it. Each match fills one of the three
    // groups; the script tests for None rather than for truth, so an empty quoted word is kept.
    std::vector<std::string> argv = {"python3", "-c",
        "import re, sys\n"
        "for t in sys.argv[2:]:\n"
        "    words = [next(g for g in m.groups() if g is not None) for m in re.finditer(sys.argv[1], t)]\n"
        "    print(repr(words))\n",
        "\"([^\"]*)\"|'([^']*)'|([^\"' \t]+)"};
    argv.insert(argv.end(), texts.begin(), texts.end());
    RunResult r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ours;
    for (const std::string& text : texts) {
        StrBuf store;
        // The array size and the limit passed to SplitQuoted must agree.
        char* words[32];
        Error e;
        int n = StrUtil::SplitQuoted(store, StrPtr(text.data(), int(text.size())), words, 32, &e);
        EXPECT_FALSE(e.Test()) << Messages(e);
        // Python's repr of a list of plain ASCII strings.
        std::string line = "[";
        for (int i = 0; i < n; ++i) {
            std::string w = words[i];
            // repr switches to double quotes when the word holds a single quote and no double
            // quote: quo'tes prints as "quo'tes", with no escape.
            bool dq = w.find('\'') != std::string::npos && w.find('"') == std::string::npos;
            std::string quoted;
            for (char c : w) {
                if (c == '\t') quoted += "\\t";
                else if (c == '\n') quoted += "\\n";
                else if (c == '\\') quoted += "\\\\";
                else if (c == '\'' && !dq) quoted += "\\'";
                else quoted += c;
            }
            line += (i ? ", " : "") + std::string(dq ? "\"" : "'") + quoted + (dq ? "\"" : "'");
        }
        // A text without words still adds "[]", which keeps both outputs at one line per text.
        ours += line + "]\n";
    }
    EXPECT_EQ(ours, r.out);
}

}  // namespace
