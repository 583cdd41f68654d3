/*
 * Feeds word lists to the command-option parser and compares the stored entries, the words left
 * over and the error text with written expectations. RunParse turns a case into the StrPtr words
 * and zero-ended code list that Parse takes, then flattens the result into a ParseOutcome of plain
 * values. The word storage belongs to the caller, because parsed values borrow the text instead of
 * copying it. Further tests call the parser directly for C argument vectors, options mixed with
 * arguments, help output, lookup, discarding and copying. The last two tests check the table that
 * ties long names to codes, letters and kinds.
 */
#include "support/options.h"

#include "support/debug.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The usage message handed to Parse. It is added after a specific complaint, and Format prints the
// newest message first, so expected error texts begin with USAGE.
const MessageId kUsage = {MakeMessageCode(E_INFO, 0, 1, 7, 900), "USAGE"};

// The trust command's admitted long options, in the order of its list.
const std::vector<int> kTrustCodes = {1175, 100, 1121, 1173, 1174, 102, 1176};

// What one parse produced, reduced to values that a table row can state. opts still borrows the
// text of the words, so it may be read only while the caller's strings live.
struct ParseOutcome {
    std::string entries;  // FormatEntry of each entry, joined by '|'
    // Words that were not consumed, in order. When an option fails, the word holding it is the
    // first of these, even if earlier letters of that word were stored.
    std::vector<std::string> left;
    std::string error;    // Error::Format, newest message first
    int severity = 0;
    CommandOptions opts;
};

// Parses the words and collects the outcome. argc and argv are locals that Parse moves past what
// it consumed: for -cfoo x they end as 1 and a pointer to x. storage is the caller's, so the words
// outlive this call together with the returned options.
ParseOutcome RunParse(const std::vector<std::string>& words, const char* format, std::vector<int> codes,
                      int flags, std::vector<StrPtr>* storage) {
    ParseOutcome out;
    // Callers pass the same vector again for a second parse, so the earlier words have to go
    // before argc is taken from its size.
    storage->clear();
    for (const std::string& w : words) storage->emplace_back(w.data(), int(w.size()));
    int argc = int(storage->size());
    StrPtr* argv = storage->data();
    Error e;
    // Parse gets a bare pointer without a length, so a zero has to close the list. codes is a copy
    // for that reason: the shared tables stay without the zero. An empty list becomes a lone zero,
    // which admits no long option.
    codes.push_back(0);
    out.opts.Parse(argc, argv, format, codes.data(), flags, kUsage, &e);
    for (int i = 0; i < out.opts.Count(); ++i) {
        // FormatEntry appends to its buffer, so each entry needs a fresh one.
        StrBuf b;
        EXPECT_TRUE(out.opts.FormatEntry(i, b));
        if (i) out.entries += "|";
        out.entries += b.Text();
    }
    // Words are taken from the front, so argc must drop by as much as argv advances. With three
    // words and one consumed, argv is at index 1 and argc is 2, which still meet at the end of
    // storage.
    EXPECT_EQ(argv + argc, storage->data() + storage->size());
    for (int i = 0; i < argc; ++i) out.left.emplace_back(argv[i].Text(), size_t(argv[i].Length()));
    StrBuf text;
    e.Format(&text);
    out.error = text.Text();
    out.severity = e.GetSeverity();
    return out;
}

// One row: the input and the full expectation. Entries, leftover words and error are compared on
// each row, so a failing row also fixes what was stored before the failure.
struct ParseCase {
    const char* label;
    std::vector<std::string> words;
    // The admitted letters, each with an optional kind character behind it. A bare letter is a
    // flag stored as true, ':' takes a value, '#' takes digits and keeps them as typed, '$' takes
    // a value and then ends the options, '+' takes a sub-flag letter and a value, and '.' takes
    // the rest of the same word, even when that is empty.
    const char* format;
    // Long options admitted in this row, without the closing zero. The codes also settle which
    // option is meant when a name is shared: with 1121 admitted, --status is stored as -l.
    std::vector<int> codes;
    // Bits for the accepted counts of leftover words. With 0x01 one word passes and none fails;
    // with 0x11 both pass and two fail.
    int flags;
    // A long option that has a letter appears under it, so --yes -f gives -y true|-f true. One
    // without a letter keeps its long name, as in --verbose true.
    const char* entries;
    std::vector<std::string> left;
    // An empty string means that the parse succeeds; it also selects the expected severity.
    const char* error;
};

// Contains the bits of the narrower values in the table, 0x01, 0x02, 0x08 and 0x11, so rows about
// other matters do not fail on their leftover words.
const int kAny = 0x1f;

// In -qxy the q is stored before x fails, so entries has -q true while the whole word stays in
// left, and the message quotes the unread part, -xy. A ':' value is the rest of the word if there
// is any, otherwise the next word whatever it looks like: -c -q stores -q as the value. A long
// value follows '=' or sits in the next word, but an optional one is taken from '=' alone, so
// --progress x leaves x.
const ParseCase kParseCases[] = {
    // Short flags and values.
    {"flags share a word", {"-qa"}, "qa", {}, kAny, "-q true|-a true", {}, ""},
    {"attached value", {"-cfoo", "x"}, "c:", {}, kAny, "-c foo", {"x"}, ""},
    {"value in next word", {"-c", "foo", "x"}, "c:", {}, kAny, "-c foo", {"x"}, ""},
    {"value after flags in one word", {"-qcfoo"}, "qc:", {}, kAny, "-q true|-c foo", {}, ""},
    {"value missing", {"-q", "-c"}, "qc:", {}, kAny, "-q true", {"-c"},
     "USAGE\nOption: -c needs argument."},
    {"value that looks like an option", {"-c", "-q"}, "qc:", {}, kAny, "-c -q", {}, ""},
    {"repeated flag keeps both", {"-c", "a", "-cb"}, "c:", {}, kAny, "-c a|-c b", {}, ""},
    {"unknown letter", {"-qxy", "z"}, "q", {}, kAny, "-q true", {"-qxy", "z"}, "USAGE\nInvalid option: -xy."},
    {"kind character is no letter", {"-:"}, "c:p:", {}, kAny, "", {"-:"}, "USAGE\nInvalid option: -:."},
    {"dash alone ends options", {"-q", "-", "-a"}, "qa", {}, kAny, "-q true", {"-", "-a"}, ""},
    {"argument ends options", {"-q", "start", "-a"}, "qa", {}, kAny, "-q true", {"start", "-a"}, ""},
    {"two dashes are an unknown long option", {"--", "x"}, "q", {}, kAny, "", {"--", "x"},
     "USAGE\nInvalid option: --."},

    // '#' values.
    {"octal-looking number kept as text", {"-n010"}, "n#", {}, kAny, "-n 010", {}, ""},
    {"number with blanks and sign", {"-n", " +7"}, "n#", {}, kAny, "-n  +7", {}, ""},
    {"negative number", {"-n", "-1"}, "n#", {}, kAny, "", {"-n", "-1"},
     "USAGE\nOption: -n needs a non-negative integer argument."},
    {"number with trailing text", {"-n12x"}, "n#", {}, kAny, "", {"-n12x"},
     "USAGE\nOption: -n needs a non-negative integer argument."},
    {"hex is not digits", {"-n0x10"}, "n#", {}, kAny, "", {"-n0x10"},
     "USAGE\nOption: -n needs a non-negative integer argument."},
    {"empty number", {"-n", ""}, "n#", {}, kAny, "", {"-n", ""},
     "USAGE\nOption: -n needs a non-negative integer argument."},

    // '$', '+' and '.'.
    {"dollar ends options", {"-x", "val", "-q"}, "x$q", {}, kAny, "-x val", {"-q"}, ""},
    {"sub-flag attached", {"-dXval"}, "d+", {}, kAny, "-dX val", {}, ""},
    {"sub-flag, value in next word", {"-dX", "val", "w"}, "d+", {}, kAny, "-dX val", {"w"}, ""},
    {"sub-flag missing", {"-d"}, "d+", {}, kAny, "", {"-d"}, "USAGE\nOption: -d needs a flag and an argument."},
    {"sub-flag value missing", {"-dX"}, "d+", {}, kAny, "", {"-dX"}, "USAGE\nOption: -d needs argument."},
    {"rest of word, empty", {"-z", "next"}, "z.", {}, kAny, "-z ", {"next"}, ""},
    {"rest of word", {"-zabc"}, "z.", {}, kAny, "-z abc", {}, ""},

    // Word counts.
    {"flags 17, none", {"-a"}, "a", {}, 0x11, "-a true", {}, ""},
    {"flags 17, one", {"-a", "svc"}, "a", {}, 0x11, "-a true", {"svc"}, ""},
    {"flags 17, two", {"svc", "more"}, "a", {}, 0x11, "", {"svc", "more"}, "USAGE\nUnexpected arguments."},
    {"flags 1, none", {"-f"}, "t:nrf", {}, 0x01, "-f true", {}, "USAGE\nMissing/wrong number of arguments."},
    {"flags 1, one", {"-t", "tqd", "svc"}, "t:nrf", {}, 0x01, "-t tqd", {"svc"}, ""},
    {"flags 2, three", {"a", "b", "c"}, "", {}, 0x02, "", {"a", "b", "c"}, "USAGE\nMissing/wrong number of arguments."},
    {"flags 8, four", {"a", "b", "c", "d"}, "", {}, 0x08, "", {"a", "b", "c", "d"}, ""},
    {"flags 8, three", {"a", "b", "c"}, "", {}, 0x08, "", {"a", "b", "c"}, "USAGE\nMissing/wrong number of arguments."},

    // Long options.
    {"long flag with letter", {"--yes", "-f"}, "hyndflri:", kTrustCodes, kAny, "-y true|-f true", {}, ""},
    {"long value after equals", {"--value=abc"}, "hyndflri:", kTrustCodes, kAny, "-i abc", {}, ""},
    {"long value, empty after equals", {"--value=", "x"}, "hyndflri:", kTrustCodes, kAny, "-i ", {"x"}, ""},
    {"long value in next word", {"--value", "abc", "x"}, "hyndflri:", kTrustCodes, kAny, "-i abc", {"x"}, ""},
    {"long value missing", {"--value"}, "hyndflri:", kTrustCodes, kAny, "", {"--value"},
     "USAGE\nOption: --value needs argument."},
    {"long flag given a value", {"--yes=1"}, "hyndflri:", kTrustCodes, kAny, "", {"--yes=1"},
     "USAGE\nUnexpected arguments."},
    {"long name is exact", {"--Yes"}, "hyndflri:", kTrustCodes, kAny, "", {"--Yes"}, "USAGE\nInvalid option: --Yes."},
    {"long name not admitted", {"--max=3"}, "hyndflri:", kTrustCodes, kAny, "", {"--max=3"},
     "USAGE\nInvalid option: --max."},
    {"no long options admitted", {"--yes"}, "y", {}, kAny, "", {"--yes"}, "USAGE\nInvalid option: --yes."},
    {"same name, admitted code wins", {"--status"}, "l", {1121}, kAny, "-l true", {}, ""},
    {"long number", {"--max=010"}, "", {109}, kAny, "-m 010", {}, ""},
    {"long negative number", {"--max", "-1"}, "", {109}, kAny, "", {"--max", "-1"},
     "USAGE\nOption: --max needs a non-negative integer argument."},
    {"optional value absent", {"--progress", "x"}, "", {1018}, kAny, "--progress ", {"x"}, ""},
    {"optional value given", {"--progress=bar"}, "", {1018}, kAny, "--progress bar", {}, ""},
    {"long without letter stores code", {"--verbose"}, "", {1103}, kAny, "--verbose true", {}, ""},
    {"long dollar ends options", {"--run", "cmd", "-x"}, "", {2070}, kAny, "--run cmd", {"-x"}, ""},
};

TEST(CommandOptionsTest, ParseTable) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.label);
        // The entries in out borrow from these words, so storage is declared first and destroyed
        // last.
        std::vector<StrPtr> storage;
        ParseOutcome out = RunParse(c.words, c.format, c.codes, c.flags, &storage);
        EXPECT_EQ(out.entries, c.entries);
        EXPECT_EQ(out.left, c.left);
        EXPECT_EQ(out.error, c.error);
        // The usage message is E_INFO, yet the error stays at E_FAILED: adding a milder message
        // does not lower the severity of the complaint.
        EXPECT_EQ(out.severity, *c.error ? int(E_FAILED) : int(E_EMPTY));
    }
}

// Repeats of a flag take a slot each, so 256 copies of -q fill the table exactly. One more is
// E_FATAL, where the failures in the parse table are E_FAILED.
TEST(CommandOptionsTest, TwoHundredFiftySixOptionsFit) {
    std::vector<std::string> words(256, "-q");
    std::vector<StrPtr> storage;
    ParseOutcome out = RunParse(words, "q", {}, kAny, &storage);
    EXPECT_EQ(out.opts.Count(), 256);
    EXPECT_EQ(out.error, "");

    words.push_back("-q");
    out = RunParse(words, "q", {}, kAny, &storage);
    EXPECT_EQ(out.opts.Count(), 256);
    EXPECT_EQ(out.error, "USAGE\nToo many options on command!");
    EXPECT_EQ(out.severity, int(E_FATAL));
    // 257 words less the 256 that were stored leave the one that found no room.
    EXPECT_EQ(out.left.size(), 1u);

    // The limit also holds inside one word of flags.
    std::vector<std::string> packed(1, "-" + std::string(300, 'q'));
    // The 256th letter takes the last slot and the 257th fails, so the check has to run per option
    // and not per word.
    out = RunParse(packed, "q", {}, kAny, &storage);
    EXPECT_EQ(out.opts.Count(), 256);
    EXPECT_EQ(out.severity, int(E_FATAL));
}

// The controller's main hands its C argument vector over directly.
TEST(CommandOptionsTest, CStringWords) {
    struct Case {
        const char* label;
        std::vector<const char*> words;
        // How many words argv must step over. For -c /x.conf -V start -a it is 3: the value counts
        // as a word, and start ends the options.
        int consumed;
        const char* config;
        bool version;
    } cases[] = {
        {"value in next word", {"-c", "/x.conf", "-V", "start", "-a"}, 3, "/x.conf", true},
        {"attached value", {"-c/y.conf", "list"}, 1, "/y.conf", false},
        {"first of repeated flag", {"-c", "/first", "-c", "/second"}, 4, "/first", false},
        {"no flags", {"status"}, 0, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<char*> argvStore;
        // The cast is there to fit the char** parameter. These are string literals, so writing
        // through argv would be undefined behaviour.
        for (const char* w : c.words) argvStore.push_back(const_cast<char*>(w));
        // An argument vector as main receives it ends in a null pointer that argc does not count.
        argvStore.push_back(nullptr);
        int argc = int(c.words.size());
        char** argv = argvStore.data();
        CommandOptions opts;
        Error e;
        opts.Parse(argc, argv, "c:p:qv:TV", kAny, kUsage, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(argv, argvStore.data() + c.consumed);
        EXPECT_EQ(argc, int(c.words.size()) - c.consumed);
        // Without an occurrence number the first match is returned: -c /first -c /second gives
        // /first, although all four words are consumed.
        StrPtr* config = opts.FindValue('c');
        if (c.config) {
            ASSERT_NE(config, nullptr);
            // Callers read values as C strings: they must be terminated.
            EXPECT_STREQ(config->Text(), c.config);
        } else {
            EXPECT_EQ(config, nullptr);
        }
        // A plain flag is stored with the value true, so a non-null result is the sign that it was
        // given.
        EXPECT_EQ(opts.FindValue('V') != nullptr, c.version);
    }
}

// A failure keeps what came before it. -v 3 is stored and consumed, then the unknown -x stops the
// parse, leaving argv at -x and argc down from 4 to 2.
TEST(CommandOptionsTest, CStringWordsFailure) {
    const char* words[] = {"-v", "3", "-x", "start", nullptr};
    int argc = 4;
    char** argv = const_cast<char**>(words);
    CommandOptions opts;
    Error e;
    opts.Parse(argc, argv, "c:p:qv:TV", kAny, kUsage, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(argv, const_cast<char**>(words) + 2);
    EXPECT_EQ(argc, 2);
    ASSERT_NE(opts.FindValue('v'), nullptr);
    EXPECT_STREQ(opts.FindValue('v')->Text(), "3");
}

// Options anywhere among the words; nothing is consumed and no usage added.
TEST(CommandOptionsTest, ParseAnywhere) {
    // The words svc, the lone dash and more are passed over here, whereas Parse would stop at the
    // first of them.
    const std::vector<std::string> words = {"svc", "-q", "-", "--yes", "more", "-c", "val", "-x", "-q"};
    std::vector<StrPtr> argvStore;
    for (const std::string& w : words) argvStore.emplace_back(w.data(), int(w.size()));
    int argc = int(argvStore.size());
    StrPtr* argv = argvStore.data();
    std::vector<int> codes = {1173, 0};
    CommandOptions opts;
    Error e;
    opts.ParseAnywhere(argc, argv, "qc:y", codes.data(), &e);
    EXPECT_EQ(argc, int(words.size()));
    EXPECT_EQ(argv, argvStore.data());
    // The three are -q, --yes and -c val. The unknown -x ends the scan, so the final -q is not
    // stored.
    ASSERT_EQ(opts.Count(), 3);
    EXPECT_EQ(opts.FindValue('c')->View(), "val");
    StrBuf text;
    e.Format(&text);
    EXPECT_STREQ(text.Text(), "Invalid option: -x.");
}

// With --explain in front, the answer arrives as messages in the Error and no option is stored.
// The usage line comes first, then the help of the option named next; if no option follows, the
// help of each admitted code is added in list order.
TEST(CommandOptionsTest, ExplainMode) {
    struct Case {
        const char* label;
        std::vector<std::string> words;
        std::vector<int> codes;
        std::vector<std::string> messages;  // oldest first
        // Words left after the request. The option being explained is consumed with it, so
        // --explain -y x leaves 1, while in --explain svc the argument itself stays.
        size_t left;
    } cases[] = {
        {"named by letter", {"--explain", "-y", "x"}, kTrustCodes,
         {"USAGE", "%'--yes (-y)'%: answers yes to the question."}, 1},
        {"named by long name", {"--explain", "--value", "x"}, kTrustCodes,
         {"USAGE", "%'--value (-i)'%: supplies the value to record."}, 1},
        {"letter of no long option", {"--explain", "-x"}, kTrustCodes, {"USAGE", "Invalid option: -%option%."}, 0},
        {"without long options", {"--explain", "-c"}, {}, {"USAGE"}, 0},
        {"option without help", {"--explain", "--script"}, {2059}, {"USAGE"}, 0},
        {"nothing follows", {"--explain"}, {1173, 1174}, {"USAGE", "%'--yes (-y)'%: answers yes to the question.",
                                                          "%'--no (-n)'%: answers no to the question."}, 0},
        {"argument follows", {"--explain", "svc"}, {1176}, {"USAGE",
                                                            "%'--replacement (-r)'%: records the entry as a replacement."}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<StrPtr> words;
        for (const std::string& w : c.words) words.emplace_back(w.data(), int(w.size()));
        std::vector<int> codes = c.codes;
        codes.push_back(0);
        int argc = int(words.size());
        StrPtr* argv = words.data();
        CommandOptions opts;
        Error e;
        opts.Parse(argc, argv, "hyndflri:c", codes.data(), kAny, kUsage, &e);
        EXPECT_EQ(opts.Count(), 0);
        EXPECT_EQ(size_t(argc), c.left);
        // Must stop the test on a mismatch, because the loop below indexes messages by this count.
        ASSERT_EQ(size_t(e.GetIdCount()), c.messages.size());
        // The stored format is compared, not the formatted text, so the quoting marks and %option%
        // still stand in it.
        for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_STREQ(e.GetId(int(i))->format, c.messages[i].c_str());
    }
}

// Help is kept as a message format, with %' and '% around the option's name. Formatting removes
// these marks, and the plain line is what users read.
TEST(CommandOptionsTest, HelpLineFormatsAsText) {
    Error e;
    e.AddMessage(LongOptionTable[LongOptionIndex(102, &e)].help);
    StrBuf text;
    e.Format(&text);
    EXPECT_STREQ(text.Text(), "--force (-f): overrides the normal safety checks.");
}

TEST(CommandOptionsTest, FindDiscardAndCopy) {
    // Values borrow the words, which must outlive the options.
    const std::vector<std::string> words = {"-E", "a", "-dXone", "-E", "b", "-dYtwo", "-E", "c"};
    std::vector<StrPtr> storage;
    ParseOutcome out = RunParse(words, "E:d+", {}, kAny, &storage);
    CommandOptions& o = out.opts;
    ASSERT_EQ(o.Count(), 5);
    // The last argument counts matching entries from zero. E was given a, b and c, so 2 finds c
    // and 3 finds nothing.
    EXPECT_EQ(o.FindValue('E', 0, 0)->View(), "a");
    EXPECT_EQ(o.FindValue('E', 0, 2)->View(), "c");
    EXPECT_EQ(o.FindValue('E', 0, 3), nullptr);
    EXPECT_EQ(o.FindValue('d', 'Y', 0)->View(), "two");
    // Both d entries carry a sub-flag, X or Y. A sub-flag of 0 is not a wildcard, so neither
    // matches.
    EXPECT_EQ(o.FindValue('d', 0, 0), nullptr);

    // Taken before the discards, to show that they do not reach a copy.
    CommandOptions copy(o);
    // Removes the second E entry, b. Later entries keep their order, so c becomes occurrence 1,
    // and the d entries are untouched.
    o.Discard('E', 0, 1);
    EXPECT_EQ(o.Count(), 4);
    EXPECT_EQ(o.FindValue('E', 0, 1)->View(), "c");
    EXPECT_EQ(o.FindValue('d', 'Y', 0)->View(), "two");
    o.Discard('E', 0, 7);  // no such entry
    EXPECT_EQ(o.Count(), 4);

    EXPECT_EQ(copy.Count(), 5);
    EXPECT_EQ(copy.FindValue('E', 0, 1)->View(), "b");
    CommandOptions assigned;
    assigned = o;
    EXPECT_EQ(assigned.Count(), 4);
}

TEST(CommandOptionsTest, EntryTexts) {
    const std::vector<std::string> words = {"-dXval", "-q", "--verbose"};
    std::vector<StrPtr> storage;
    ParseOutcome out = RunParse(words, "d+q", {1103}, kAny, &storage);
    const CommandOptions& o = out.opts;
    ASSERT_EQ(o.Count(), 3);

    StrBuf b;
    // FlagText and ValueText replace what b holds and leave it empty for an index out of range, on
    // either side. FormatEntry below appends instead.
    o.FlagText(0, b);
    EXPECT_STREQ(b.Text(), "dX");
    o.ValueText(0, b);
    EXPECT_STREQ(b.Text(), "val");
    // An option without a letter gives its long name with one dash. A single dash in front of
    // either kind of flag text then yields the option as typed: -dX or --verbose.
    o.FlagText(2, b);
    EXPECT_STREQ(b.Text(), "-verbose");
    o.FlagText(3, b);
    EXPECT_STREQ(b.Text(), "");
    o.ValueText(-1, b);
    EXPECT_STREQ(b.Text(), "");

    b.Set("> ");
    EXPECT_TRUE(o.FormatEntry(1, b));
    EXPECT_STREQ(b.Text(), "> -q true");
    EXPECT_FALSE(o.FormatEntry(3, b));
    EXPECT_FALSE(o.IsValidIndex(3));
    EXPECT_TRUE(o.IsValidIndex(0));

    // One entry per Error: a placeholder name keeps its first value in an Error.
    Error e;
    EXPECT_TRUE(o.EntryError(0, &e));
    EXPECT_EQ(e.GetSeverity(), int(E_INFO));
    StrBuf text;
    e.Format(&text);
    EXPECT_STREQ(text.Text(), "-dX='val'");
    Error e2;
    EXPECT_TRUE(o.EntryError(2, &e2));
    // A bad index returns false and adds no message, so e2 still formats as the one entry before
    // it.
    EXPECT_FALSE(o.EntryError(5, &e2));
    text.Clear();
    e2.Format(&text);
    EXPECT_STREQ(text.Text(), "--verbose='true'");

    StrBuf dump;
    o.Dump(&dump);
    // Flags appear as numbers: d is 100 with sub-flag X as 88, q is 113, and --verbose, having no
    // letter, shows its code 1103.
    const char* expected = "Flag 100 Flags2 88 Val val\nFlag 113 Flags2 0 Val true\nFlag 1103 Flags2 0 Val true\n";
    EXPECT_STREQ(dump.Text(), expected);

    // Without a buffer the lines go to the thread's debug sink.
    TQDebugConfig sink;
    std::string seen;
    // Appending makes the comparison independent of how many calls the dump is split into.
    sink.SetCallback([](void* data, StrBuf* line) { *static_cast<std::string*>(data) += line->Text(); }, &seen);
    TQDebugConfig::SetCurrent(&sink);
    o.Dump(nullptr);
    // sink is a local object, so it has to be unhooked before the test ends; otherwise later debug
    // output on this thread would reach a destroyed object.
    TQDebugConfig::SetCurrent(nullptr);
    EXPECT_EQ(seen, expected);
}

TEST(LongOptionTableTest, Lookups) {
    Error e;
    // Index 0 is a real row, so a failed search has to be told by -1 and not by zero.
    EXPECT_EQ(LongOptionIndex(99, &e), 0);
    int yes = LongOptionIndex(1173, &e);
    EXPECT_STREQ(LongOptionName(yes, &e), "yes");
    EXPECT_EQ(LongOptionLetter(yes, &e), 'y');
    // The end row may be read: it gives a null name and letter 0 without an error. One index
    // further is an error.
    EXPECT_EQ(LongOptionName(LongOptionCount, &e), nullptr);
    EXPECT_EQ(LongOptionLetter(LongOptionCount, &e), 0);
    EXPECT_FALSE(e.Test());

    struct Bad {
        const char* label;
        // Failure is -1 for the index and letter lookups but null for the name lookup. The lambda
        // in the last row maps null to -1, so one check serves them all.
        int (*lookup)(Error*);
        // The table has 399 rows before the end row, so LongOptionCount + 1 is index 400. Code 0
        // stands in the end row, yet searching for it fails.
        const char* text;
    } bad[] = {
        {"unknown code", [](Error* x) { return LongOptionIndex(2027, x); }, "Option code 2027 not found in list."},
        {"code of the end row", [](Error* x) { return LongOptionIndex(0, x); }, "Option code 0 not found in list."},
        {"letter past the end", [](Error* x) { return LongOptionLetter(LongOptionCount + 1, x); },
         "List index 400 is not valid."},
        {"name before the start", [](Error* x) { return LongOptionName(-1, x) ? 0 : -1; },
         "List index -1 is not valid."},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.label);
        Error x;
        EXPECT_EQ(b.lookup(&x), -1);
        EXPECT_EQ(x.GetSeverity(), int(E_FATAL));
        StrBuf text;
        x.Format(&text);
        EXPECT_STREQ(text.Text(), b.text);
    }
}

// The table's data against what the callers rely on.
TEST(LongOptionTableTest, TableShape) {
    std::set<int> codes;
    std::map<int, int> kinds;
    int withoutHelp = 0;
    for (int i = 0; i < LongOptionCount; ++i) {
        const LongOption& o = LongOptionTable[i];
        // The trace is built before the null check below, so it has to cope with a null name
        // itself.
        SCOPED_TRACE(o.name ? o.name : "(null)");
        ASSERT_NE(o.name, nullptr);
        // insert reports false for a code already present, so a duplicate fails at its own row.
        EXPECT_TRUE(codes.insert(o.code).second);
        EXPECT_TRUE((o.code >= 65 && o.code < 256) || (o.code >= 1001 && o.code <= 1255) ||
                    (o.code >= 2001 && o.code <= 2117));
        // A code below 256 is the character of its own letter, as 102 is 'f'. A larger code holds
        // its letter separately, as 1173 does with 'y', or has none.
        if (o.code < 256) {
            EXPECT_EQ(o.letter, o.code);
        }
        ++kinds[o.kind];
        if (!o.help.format) {
            ++withoutHelp;
            continue;
        }
        EXPECT_EQ(o.help.Severity(), int(E_INFO));
        // Builds the start that the help must have. Code 102 gives %'--force (-f)'%: and an option
        // without a letter drops the parentheses.
        std::string head = std::string("%'--") + o.name;
        if (o.letter) head += std::string(" (-") + char(o.letter) + ")";
        head += "'%: ";
        EXPECT_EQ(std::string(o.help.format).substr(0, head.size()), head);
    }
    // The five kinds below add up to the same total, 231 + 133 + 28 + 5 + 2 = 399, so there is no
    // room for a sixth kind.
    EXPECT_EQ(codes.size(), 399u);
    EXPECT_EQ(kinds[0], 231);
    EXPECT_EQ(kinds[':'], 133);
    EXPECT_EQ(kinds['#'], 28);
    EXPECT_EQ(kinds['?'], 5);
    EXPECT_EQ(kinds['$'], 2);
    EXPECT_EQ(withoutHelp, 2);
    const LongOption& end = LongOptionTable[LongOptionCount];
    EXPECT_EQ(end.name, nullptr);
    EXPECT_EQ(end.code, 0);

    // The same codes as kTrustCodes. The long-option rows of the parse table depend on these
    // names, letters and kinds.
    struct Row {
        const char* name;
        int code, letter, kind;
    } trust[] = {{"value", 1175, 'i', ':'}, {"delete", 100, 'd', 0},      {"status", 1121, 'l', 0},
                 {"yes", 1173, 'y', 0},     {"no", 1174, 'n', 0},         {"force", 102, 'f', 0},
                 {"replacement", 1176, 'r', 0}};
    for (const Row& r : trust) {
        SCOPED_TRACE(r.name);
        Error e;
        const LongOption& o = LongOptionTable[LongOptionIndex(r.code, &e)];
        EXPECT_STREQ(o.name, r.name);
        EXPECT_EQ(o.letter, r.letter);
        EXPECT_EQ(o.kind, r.kind);
    }
}

}  // namespace
