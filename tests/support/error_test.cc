/*
 * Checks how an Error collects messages and turns them into text. A message pairs a packed code
 * with a format; AddMessage records it, AddArg then fills the names of its format in order, and
 * Format expands the messages with the newest first. The arguments sit in a dictionary inside the
 * error, and the position of the next argument is part of its state, so the order of the calls
 * matters. Copying, merging and clearing are checked for what they do to the messages, the
 * severity and that position. The message ids below are constants shared by the tests.
 */
#include "support/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/strdict.h"

namespace {

// The arguments are severity, argument count, generic code, subsystem and sub code. The last two
// form the unique code, here 9 * 1024 + 1 = 9217.
const MessageId kInfoA = {MakeMessageCode(E_INFO, 0, 0, 9, 1), "A"};
const MessageId kInfoB = {MakeMessageCode(E_INFO, 0, 0, 9, 2), "B"};
const MessageId kWarn = {MakeMessageCode(E_WARN, 0, 2, 9, 3), "warn"};
const MessageId kFailed = {MakeMessageCode(E_FAILED, 0, 3, 9, 4), "failed"};
const MessageId kFatal = {MakeMessageCode(E_FATAL, 0, 4, 9, 5), "fatal"};
const MessageId kNamed = {MakeMessageCode(E_FAILED, 2, 1, 9, 6), "File %file% of %user%."};
// Brackets hold an optional part. The text before the bar is used when its argument is not empty,
// the text after it otherwise: "3" gives "3 - no permission", no argument gives "No permission".
const MessageId kOptional = {MakeMessageCode(E_FAILED, 1, 1, 9, 7), "[%argc% - no|No] permission"};
// The space before the closing bracket belongs to the optional part, so leaving out the type does
// not leave two spaces behind.
const MessageId kService = {MakeMessageCode(E_WARN, 2, 1, 7, 405),
                            "Service '%name%' [of type '%type%' ]does not exist in config file. Ignored."};
// Text between %' and '% is copied as it stands, and a double percent sign yields a single one.
const MessageId kLiteral = {MakeMessageCode(E_FAILED, 1, 1, 9, 8), "%'50%'% and 100%% of %x%"};
// %!% uses up an argument without printing it, so the second argument goes to v.
const MessageId kSkip = {MakeMessageCode(E_FAILED, 2, 1, 9, 9), "%!% then %v%"};

// Formats into a fresh buffer, so the result holds nothing but the error's own text.
std::string Text(const Error& e, int flags = 0) {
    StrBuf out;
    e.Format(&out, flags);
    return out.Text();
}

TEST(MessageId, CodeFields) {
    // 1023 is the largest sub code that fits below the factor 1024 of the subsystem; the unique
    // code becomes 8191.
    MessageId m = {MakeMessageCode(E_FATAL, 3, 33, 7, 1023), "x"};
    EXPECT_EQ(m.Severity(), E_FATAL);
    EXPECT_EQ(m.ArgCount(), 3);
    EXPECT_EQ(m.Generic(), 33);
    EXPECT_EQ(m.Subsystem(), 7);
    EXPECT_EQ(m.SubCode(), 1023);
    EXPECT_EQ(m.UniqueCode(), 7 * 1024 + 1023);
}

// Messages are separated by newlines; EF_NEWLINE adds one after the last as well, and EF_INDENT
// puts a tab before each message. EF_CODE prefixes the unique code, 9218 being 9 * 1024 + 2.
TEST(Error, FormatOrderAndFlags) {
    struct Row {
        int flags;
        const char* text;
    } rows[] = {
        {0, "B\nA"},
        {EF_NEWLINE, "B\nA\n"},
        {EF_INDENT, "\tB\n\tA"},
        {EF_INDENT | EF_NEWLINE, "\tB\n\tA\n"},
        {EF_CODE, "9218:B\n9217:A"},
    };
    for (const Row& r : rows) {
        Error e;
        e.AddMessage(kInfoA);
        e.AddMessage(kInfoB);
        EXPECT_EQ(Text(e, r.flags), r.text) << "flags " << r.flags;
    }
}

TEST(Error, SeverityRules) {
    Error e;
    EXPECT_FALSE(e.Test());
    e.AddMessage(kInfoA);
    EXPECT_FALSE(e.Test());
    e.AddMessage(kFailed);
    // A milder message added later changes neither the severity nor the generic code; both stay
    // with the worst message, here generic code 3 from kFailed.
    e.AddMessage(kWarn);
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_EQ(e.GetGeneric(), 3);
    e.AddMessage(kFatal);
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    EXPECT_EQ(e.GetGeneric(), 4);
    EXPECT_TRUE(e.Test());
    EXPECT_STREQ(e.FmtSeverity(), "error");

    e.Clear();
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(e.GetIdCount(), 4);  // kept until the next message
    // The first message after Clear starts the list afresh, so the count is 1 and not 5.
    e.AddMessage(kWarn);
    EXPECT_EQ(e.GetIdCount(), 1);
    EXPECT_TRUE(e.Test());
    EXPECT_TRUE(e.HasId(kWarn));
    EXPECT_FALSE(e.HasId(kFatal));
}

// An error holds 20 messages. When it is full, a new one overwrites index 19, so the latest
// failure is kept at the cost of the one before it. LimitIds then cuts the list to 8.
TEST(Error, TwentyFirstMessageReplacesTheLast) {
    Error e;
    for (int i = 0; i < 20; ++i) e.AddMessage(kInfoA);
    e.AddMessage(kFailed);
    EXPECT_EQ(e.GetIdCount(), 20);
    EXPECT_EQ(e.GetId(19)->code, kFailed.code);
    EXPECT_EQ(e.GetId(20), nullptr);
    e.LimitIds();
    EXPECT_EQ(e.GetIdCount(), 8);
}

TEST(Error, InfoAppendsOtherSeveritiesReplace) {
    StrBuf out("before ");
    Error info;
    info.AddMessage(kInfoA);
    info.Format(&out);
    EXPECT_STREQ(out.Text(), "before A");
    Error failed;
    failed.AddMessage(kFailed);
    failed.Format(&out);
    EXPECT_STREQ(out.Text(), "failed");
}

// Arguments are matched to names by position. A missing one expands to nothing, one too many is
// ignored, and an empty one counts as absent for an optional part.
TEST(Error, ArgumentExpansion) {
    struct Row {
        const MessageId* id;
        std::vector<std::string> args;
        const char* text;
    } rows[] = {
        {&kNamed, {"/x", "bob"}, "File /x of bob."},
        {&kNamed, {"/x"}, "File /x of ."},
        {&kNamed, {"/x", "bob", "extra"}, "File /x of bob."},
        {&kOptional, {}, "No permission"},
        {&kOptional, {""}, "No permission"},
        {&kOptional, {"3"}, "3 - no permission"},
        {&kService, {"main"}, "Service 'main' does not exist in config file. Ignored."},
        {&kService, {"main", "tqd"}, "Service 'main' of type 'tqd' does not exist in config file. Ignored."},
        {&kLiteral, {"it"}, "50% and 100% of it"},
        {&kSkip, {"ignored", "kept"}, " then kept"},
    };
    for (const Row& r : rows) {
        Error e;
        e.AddMessage(*r.id);
        for (const std::string& a : r.args) e.AddArg(a.c_str());
        EXPECT_EQ(Text(e), r.text) << r.id->format;
    }
    Error n;
    // The second number is the largest unsigned 64-bit value; treated as signed it would print as
    // -1.
    n.AddMessage(kNamed).AddArg(-5).AddArg(18446744073709551615ull);
    EXPECT_EQ(Text(n), "File -5 of 18446744073709551615.");
}

TEST(Error, LocalizedFormatUnlessPlain) {
    Error e;
    e.AddMessage(kNamed).AddArg("f").AddArg("u");
    // This variable in the error's dictionary replaces the format of its only message. The
    // arguments stay the same, and EF_PLAIN goes back to the built-in format.
    e.GetDict()->SetVar("lfmt0", "Datei %file%");
    EXPECT_EQ(Text(e), "Datei f");
    EXPECT_EQ(Text(e, EF_PLAIN), "File f of u.");
}

TEST(Error, AddMessageWithVariables) {
    StrBufDict vars;
    vars.SetVar("file", "/y");
    vars.SetVar("user", "ann");
    Error e;
    e.AddMessage(kNamed, &vars);
    EXPECT_EQ(Text(e), "File /y of ann.");
}

TEST(Error, OsError) {
    Error e;
    // errno is set directly before the call, which takes the reason from it. The value must
    // survive both the call and the formatting.
    errno = ENOENT;
    e.AddOsError("open", "/x");
    EXPECT_EQ(Text(e), "open: /x: No such file or directory");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(e.GetGeneric(), 33);
    Error f;
    errno = EACCES;
    f.AddOsError2("rename", "/a");
    EXPECT_EQ(Text(f), "rename: /a: Permission denied");
}

TEST(Error, CopyAndMerge) {
    Error a;
    a.AddMessage(kNamed).AddArg("f1");
    Error copy;
    copy = a;
    // In a, "f1" has filled file and user comes next. The copy continues from there, while a
    // itself keeps user empty.
    copy.AddArg("u1");  // the pending walk moves with the copy
    EXPECT_EQ(Text(copy), "File f1 of u1.");
    EXPECT_EQ(Text(a), "File f1 of .");

    Error empty;
    Error target;
    target.AddMessage(kWarn);
    target.Merge(empty, false);
    EXPECT_EQ(target.GetIdCount(), 1);
    target.Merge(copy, false);
    EXPECT_EQ(target.GetIdCount(), 2);
    EXPECT_EQ(target.GetSeverity(), E_FAILED);
    EXPECT_EQ(Text(target), "File f1 of u1.\nwarn");
    // With true, a message that is already present is not added again, so the count stays at 2.
    target.Merge(copy, true);
    EXPECT_EQ(target.GetIdCount(), 2);

    Error cleared;
    cleared.AddMessage(kInfoA);
    cleared.Clear();
    // Merging into a cleared error starts a new list; otherwise the old kInfoA would make the
    // count 2.
    cleared.Merge(a, false);
    EXPECT_EQ(cleared.GetIdCount(), 1);
}

TEST(Error, RebuildOwnsFormats) {
    char format[] = "owned %v%";
    MessageId dynamic = {MakeMessageCode(E_FAILED, 1, 0, 9, 10), format};
    Error e;
    e.AddMessage(dynamic).AddArg("x");
    // Until now the message refers to the caller's array. Rebuild gives the error its own copy of
    // the format, so the write below must not turn the text into "Xwned x".
    e.Rebuild();
    format[0] = 'X';
    EXPECT_EQ(Text(e), "owned x");
}

// A pending argument of an error whose formats it owns survives a Merge that
// re-owns them: it still fills its own message, which is no longer the newest.
TEST(Error, PendingArgumentAfterMergeOfOwnedFormats) {
    Error e;
    e.AddMessage(kNamed).AddArg("f1");
    e.Rebuild();
    Error other;
    other.AddMessage(kWarn);
    // The merged warning becomes the newest message while kNamed still waits for its user; the
    // next AddArg has to go to kNamed.
    e.Merge(other, false);
    e.AddArg("u1");
    EXPECT_EQ(Text(e), "warn\nFile f1 of u1.");
}

TEST(Error, FindMapped) {
    // Each row maps the first id to the second, and the row of zeros ends the table. kFailed
    // matches the second row and yields kInfoB; an id found in no row yields null.
    const MessageId table[][2] = {{kWarn, kInfoA}, {kFailed, kInfoB}, {{0, nullptr}, {0, nullptr}}};
    Error e;
    e.AddMessage(kFailed);
    ASSERT_NE(e.FindMapped(table), nullptr);
    EXPECT_EQ(e.FindMapped(table)->code, kInfoB.code);
    Error none;
    none.AddMessage(kFatal);
    EXPECT_EQ(none.FindMapped(table), nullptr);
}

// A message may take its variables from the error's own dictionary (the
// arguments of the messages before it); they must survive the call.
TEST(Error, AddMessageWithOwnDictionaryKeepsTheVariables) {
    Error e;
    e.AddMessage(kNamed).AddArg("a.txt").AddArg("ann");
    // The source of the variables is the dictionary that this very call changes, so they must be
    // taken before their old places are reused.
    e.AddMessage(kNamed, e.GetDict());
    EXPECT_EQ(Text(e), "File a.txt of ann.\nFile a.txt of ann.");

    // An outside dictionary is copied, not kept.
    BufferDict vars;
    vars.SetVar("file", "b.txt");
    vars.SetVar("user", "bob");
    Error f;
    f.AddMessage(kNamed, &vars);
    vars.SetVar("file", "changed");
    EXPECT_EQ(Text(f), "File b.txt of bob.");
}

}  // namespace
