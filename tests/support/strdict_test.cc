/*
 * Checks the dictionaries that keep name and value pairs in a table, in three kinds: one holding
 * views, one holding its own strings, and one with a fixed number of slots. Behaviour they share
 * runs as typed tests over all three, while tests that pass temporary texts leave out StrPtrDict,
 * because it does not copy. The rest covers what differs: removal, reuse of buffers after Clear, a
 * full table, and names with zero bytes. Loading, dumping and exporting go through real files and
 * a child process, so the output is compared as bytes.
 */
#include "support/strdict.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/vararray.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Takes a pointer so that a failed lookup can be passed straight in: it shows up as "<null>" and
// does not crash the test.
std::string S(const StrPtr* p) { return p ? std::string(p->Text(), size_t(p->Length())) : "<null>"; }

Pairs Contents(StrDict& d) {
    Pairs out;
    StrPtr n, v;
    for (int i = 0; d.GetAt(i, &n, &v); ++i)
        out.emplace_back(std::string(n.Text(), size_t(n.Length())), std::string(v.Text(), size_t(v.Length())));
    return out;
}

std::string ReadAll(FILE* f) {
    std::string s;
    // Callers pass a file they have just written, so the position must go back to the start. It is
    // left at the end, and reading again needs another rewind.
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(char(c));
    return s;
}

// The behaviour that every table dictionary shares.
template <typename D>
class DictTest : public ::testing::Test {};
using TableDicts = ::testing::Types<StrPtrDict, StrBufDict, BufferDict>;
TYPED_TEST_SUITE(DictTest, TableDicts);

TYPED_TEST(DictTest, DuplicatesKeepFirstAndReplaceLeavesOne) {
    TypeParam d;
    d.SetVar("a", "1");
    // SetVar adds a second entry even though the name exists. Lookup returns the earlier one, so
    // the value 2 is stored but hidden.
    d.SetVar("a", "2");
    EXPECT_EQ(d.Count(), 2);
    EXPECT_EQ(S(d.GetVar("a")), "1");

    TypeParam r;
    r.SetVar("a", "1");
    r.ReplaceVar("a", "2");
    EXPECT_EQ(Contents(r), (Pairs{{"a", "2"}}));
    // A null value leaves the existing entry as it was; it neither removes nor empties it.
    r.ReplaceVar("a", static_cast<const char*>(nullptr));
    EXPECT_EQ(Contents(r), (Pairs{{"a", "2"}}));
    EXPECT_EQ(d.GetVar("b"), nullptr);
}

// Setters that build their texts in temporaries need a dictionary that copies.
template <typename D>
class OwningDictTest : public ::testing::Test {};
using OwningDicts = ::testing::Types<StrBufDict, BufferDict>;
TYPED_TEST_SUITE(OwningDictTest, OwningDicts);

TYPED_TEST(OwningDictTest, IndexedAndTypedSetters) {
    TypeParam d;
    StrPtr value("v");
    d.SetVar(StrPtr("code"), 3, value);
    // Indexes become part of the name: one is put right after it, two are joined by a comma,
    // giving x1,2.
    d.SetVar(StrPtr("x"), 1, 2, value);
    d.SetVar("i", -7);
    // An unsigned char is stored as a number, "200", not as the character with that code.
    d.SetVar("u", static_cast<unsigned char>(200));
    d.SetVar("l", 9000000000L);
    d.SetVar("ll", -9000000000LL);
    d.SetVar(StrPtr("n"), 4, 0);
    d.SetVar(StrPtr("m"), 5, 6, 77L);
    d.SetVar("empty");
    EXPECT_EQ(Contents(d), (Pairs{{"code3", "v"}, {"x1,2", "v"}, {"i", "-7"}, {"u", "200"},
                                 {"l", "9000000000"}, {"ll", "-9000000000"}, {"n4", "0"},
                                 {"m5,6", "77"}, {"empty", ""}}));
    EXPECT_EQ(S(d.GetVar(StrPtr("code"), 3)), "v");
    EXPECT_EQ(S(d.GetVar(StrPtr("x"), 1, 2)), "v");
}

TYPED_TEST(DictTest, RequiredVariable) {
    TypeParam d;
    d.SetVar("here", "yes");
    Error e;
    EXPECT_EQ(S(d.GetRequiredVar("here", &e)), "yes");
    EXPECT_FALSE(e.Test());
    // The same Error is used again after a successful lookup that left it clear, so the severity
    // below can only come from this missing name.
    EXPECT_EQ(d.GetRequiredVar("name", &e), nullptr);
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    EXPECT_EQ(e.GetGeneric(), 33);
    StrBuf text;
    e.Format(&text);
    EXPECT_STREQ(text.Text(), "Required parameter 'name' not set!");
    EXPECT_TRUE(e.HasId(MsgDict::RequiredParameter));
}

TYPED_TEST(OwningDictTest, NameValueTextAndArgv) {
    TypeParam d;
    // The split is at the first '=' only, so the value keeps the second one. Text without '=' is
    // all name with an empty value, and plain arguments are stored under an empty name.
    d.SetNameValue("a=b=c");
    d.SetNameValue("flag");
    d.SetNameValue("=lead");
    char a0[] = "one", a1[] = "two";
    char* argv[] = {a0, a1};
    d.SetArgv(2, argv);
    EXPECT_EQ(Contents(d), (Pairs{{"a", "b=c"}, {"flag", ""}, {"", "lead"}, {"", "one"}, {"", "two"}}));
}

TYPED_TEST(DictTest, NoCaseLookupAndCopies) {
    TypeParam d;
    d.SetVar("Path", "/bin");
    StrBuf v;
    EXPECT_TRUE(d.GetVarNoCase(StrPtr("PATH"), &v));
    EXPECT_STREQ(v.Text(), "/bin");
    // Ignoring case does not loosen the length: a shorter name that is just the beginning of a
    // stored one must not match.
    EXPECT_FALSE(d.GetVarNoCase(StrPtr("PAT"), &v));

    // Copying a dictionary into itself must not empty it.
    d.CopyFrom(d);
    EXPECT_EQ(Contents(d), (Pairs{{"Path", "/bin"}}));

    StrBufDict copy;
    // This entry must be gone afterwards, as CopyFrom replaces the contents and does not add to
    // them.
    copy.SetVar("old", "x");
    copy.CopyFrom(d);
    EXPECT_EQ(Contents(copy), Contents(d));
}

TYPED_TEST(DictTest, IteratorIsSharedByNestedLoops) {
    TypeParam d;
    d.SetVar("a", "1");
    d.SetVar("b", "2");
    d.SetVar("c", "3");
    StrPtr n, v;
    StrDictIterator* outer = d.GetIterator();
    ASSERT_TRUE(outer->Get(&n, &v));
    outer->Next();
    outer->Next();
    ASSERT_TRUE(outer->Get(&n, &v));
    EXPECT_EQ(S(&n), "c");
    StrDictIterator* inner = d.GetIterator();
    // There is one iterator per dictionary, and GetIterator rewinds it. A loop that calls
    // something which walks the same dictionary therefore loses its place.
    EXPECT_EQ(inner, outer);
    ASSERT_TRUE(outer->Get(&n, &v));
    EXPECT_EQ(S(&n), "a");  // the inner call restarted the outer walk
}

// StrPtrDict and StrBufDict remove by moving the last entry into the hole.
template <typename D>
class ListDictTest : public ::testing::Test {};
using ListDicts = ::testing::Types<StrPtrDict, StrBufDict>;
TYPED_TEST_SUITE(ListDictTest, ListDicts);

TYPED_TEST(ListDictTest, RemoveMovesLastIntoHoleAndClearReuses) {
    TypeParam d;
    d.SetVar("first", "1");
    d.SetVar("second", "2");
    d.SetVar("third", "3");
    d.RemoveVar("first");
    // The last entry, third, takes slot 0, so the order changes. Code that removes while stepping
    // through positions would miss the moved entry.
    EXPECT_EQ(Contents(d), (Pairs{{"third", "3"}, {"second", "2"}}));
    d.RemoveVar("nosuch");
    d.RemoveVar("second");
    EXPECT_EQ(Contents(d), (Pairs{{"third", "3"}}));

    d.Clear();
    EXPECT_EQ(d.Count(), 0);
    // StrPtrDict keeps only views, so the names must outlive it. They are all built before the
    // first store, because growing the vector could move the strings.
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("v" + std::to_string(i));
    for (const std::string& name : names) d.Store(StrPtr(name.c_str()), StrPtr("x"));
    EXPECT_EQ(d.Count(), 200);
    EXPECT_EQ(S(d.GetVar(StrPtr("v"), 199)), "x");
    // Names compare as whole C strings, not as prefixes.
    EXPECT_EQ(d.GetVar("v"), nullptr);
    // The view is "v1" cut out of a longer literal, so no terminator follows its two characters.
    // Comparing pointers shows that both calls find the very same entry.
    EXPECT_EQ(d.GetVar(StrPtr("v1x", 2)), d.GetVar(StrPtr("v"), 1));
}

// Names compare as C strings: bytes after a NUL, in the stored name or in the
// key, do not count; a stored name longer than the key only matches when a NUL
// follows the key's bytes.
TYPED_TEST(ListDictTest, NamesCompareUpToTheirFirstNul) {
    struct Row {
        std::string stored;
        std::string key;
        bool match;
    } rows[] = {
        {"ab", "ab", true},
        {std::string("ab\0cd", 5), "ab", true},
        {"ab", std::string("ab\0x", 4), true},
        {std::string("ab\0cd", 5), std::string("ab\0x", 4), true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"ab", "ax", false},
        {"", "", true},
        {std::string("\0z", 2), "", true},
        {"z", "", false},
        {"", "z", false},
    };
    for (const Row& r : rows) {
        TypeParam d;
        // An entry that does not match comes first, so the search must get past it. It is also
        // what remains after a successful removal, giving a count of 1.
        d.Store(StrPtr("other"), StrPtr("0"));
        d.Store(StrPtr(r.stored.data(), int(r.stored.size())), StrPtr("1"));
        StrPtr key(r.key.data(), int(r.key.size()));
        EXPECT_EQ(S(d.GetVar(key)), r.match ? "1" : "<null>") << "stored " << r.stored.size() << " bytes, key "
                                                              << r.key.size();
        d.Remove(key);
        EXPECT_EQ(d.Count(), r.match ? 1 : 2) << "stored " << r.stored.size() << " bytes, key " << r.key.size();
    }
}

TEST(StrBufDictTest, StoreFromReusedBuffersAfterClear) {
    // After Clear the entries keep their old bytes; storing views of those
    // bytes back (swapped between name and value) must copy them intact.
    StrBufDict d;
    d.SetVar("alpha-name", "beta-value-that-is-longer");
    StrPtr* oldValue = d.GetVar("alpha-name");
    StrPtr n, v;
    d.GetAt(0, &n, &v);
    // Copies the pointer and length, so the view stays fixed while the entry behind it is cleared
    // and filled again.
    StrPtr name = *oldValue;
    StrPtr value = n;
    d.Clear();
    d.Store(name, value);
    EXPECT_EQ(Contents(d), (Pairs{{"beta-value-that-is-longer", "alpha-name"}}));

    // A value that is part of the entry's own name buffer.
    d.GetAt(0, &n, &v);
    d.Clear();
    // The name is "beta-value-that-is-longer", so five bytes from offset 5 are "value". The new
    // name "k" goes into the same entry, and must not destroy those bytes before they are copied.
    d.Store(StrPtr("k"), StrPtr(n.Text() + 5, 5));
    EXPECT_EQ(Contents(d), (Pairs{{"k", "value"}}));
}

TEST(StrBufDictTest, RefillAfterClearReusesBuffers) {
    StrBufDict d;
    std::vector<std::string> names, values;
    for (int i = 0; i < 50; ++i) {
        names.push_back("name" + std::to_string(i));
        // Lengths run from 0 to 60 in steps of 10, so that both empty and longer values take part.
        values.push_back(std::string(size_t(i % 7) * 10, 'v'));
    }
    auto fill = [&] {
        for (size_t i = 0; i < names.size(); ++i) d.SetVar(names[i].c_str(), values[i].c_str());
    };
    // Collects the addresses of the texts, not their contents. Equal lists before and after the
    // refill show that no buffer was allocated anew or swapped with another.
    auto buffers = [&] {
        std::vector<const char*> out;
        StrPtr n, v;
        for (int i = 0; d.GetAt(i, &n, &v); ++i) {
            out.push_back(n.Text());
            out.push_back(v.Text());
        }
        return out;
    };
    fill();
    std::vector<const char*> first = buffers();
    d.Clear();
    fill();
    EXPECT_EQ(buffers(), first);
    EXPECT_EQ(S(d.GetVar("name49")), values[49]);
}

// The configuration parser hands over the scanner's own copies: a moved store
// keeps those very texts, grows past its first slots, and a reused entry gives
// up what it held.
TEST(StrBufDictTest, MovedStoreKeepsTheTextsItIsGiven) {
    // Starts with room for two, so five stores force it to grow. Moving the entries must not copy
    // their texts, or the saved addresses would no longer match.
    StrBufDict d(2);
    std::vector<const char*> given;
    for (int i = 0; i < 5; ++i) {
        std::string text = "value" + std::to_string(i);
        char* owned = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(owned, text.c_str(), text.size() + 1);
        std::string key = "name" + std::to_string(i);
        StrBuf name(key.c_str());
        StrBuf value;
        // Adopt takes over the allocated block, which is why it is not freed here. The length
        // passed leaves out the terminator, though the block has room for it.
        value.Adopt(owned, int(text.size()));
        d.Store(std::move(name), std::move(value));
        // An empty source shows that ownership went to the dictionary; otherwise two strings would
        // free the same block.
        EXPECT_EQ(value.Length(), 0);
        given.push_back(owned);
    }
    StrPtr n, v;
    for (int i = 0; d.GetAt(i, &n, &v); ++i) {
        EXPECT_EQ(v.Text(), given[size_t(i)]) << i;
        EXPECT_EQ(std::string(n.Text()), "name" + std::to_string(i)) << i;
    }
    EXPECT_EQ(d.Count(), 5);
    d.Clear();
    d.Store(StrBuf("a"), StrBuf("b"));
    EXPECT_EQ(Contents(d), (Pairs{{"a", "b"}}));
}

TEST(StrBufDictTest, FindOrAddLookupPrefixAndCopy) {
    StrBufDict d;
    d.SetVar("TQPORT", "1666");
    // For a known name FindOrAdd returns the stored value, for a new one an empty value that is
    // already in the dictionary. Writing through the pointer is therefore enough to set it.
    StrBuf* v = d.FindOrAdd(StrPtr("TQPORT"));
    EXPECT_STREQ(v->Text(), "1666");
    v = d.FindOrAdd(StrPtr("TQUSER"));
    EXPECT_EQ(v->Length(), 0);
    v->Set("bob");
    EXPECT_EQ(S(d.GetVar("TQUSER")), "bob");
    EXPECT_EQ(S(d.LookupPrefix(StrPtr("TQU"))), "bob");
    // The first entry whose name begins with the key wins, so "TQ" finds TQPORT and not TQUSER. A
    // key longer than the stored name finds nothing.
    EXPECT_EQ(S(d.LookupPrefix(StrPtr("TQ"))), "1666");
    EXPECT_EQ(d.LookupPrefix(StrPtr("TQPORTX")), nullptr);

    StrBufDict copy(d);
    StrBufDict other;
    other = d;
    BufferDict small;
    small.SetVar("z", "26");
    StrBufDict fromOther(small);
    EXPECT_EQ(Contents(copy), Contents(d));
    EXPECT_EQ(Contents(other), Contents(d));
    EXPECT_EQ(Contents(fromOther), (Pairs{{"z", "26"}}));
}

TEST(StrBufDictTest, PrintVarsWritesTabbedLines) {
    StrBufDict d;
    d.SetVar("A", "1");
    d.SetVar("B", "x=y");
    ::testing::internal::CaptureStdout();
    d.PrintVars();
    // Pushes out what stdio still buffers before the captured text is read.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\tA=1\n\tB=x=y\n");
}

// The exported texts are a working environment: env prints them back in
// order, exactly as Dump writes the dictionary.
TEST(StrBufDictTest, ExportEnvironFeedsExecve) {
    StrBufDict d;
    d.SetVar("TQROOT", "/srv/root");
    d.SetVar("EMPTY", "");
    d.SetVar("EQ", "a=b");
    d.SetVar("LANG", "C");
    VarArray env;
    d.ExportEnviron(&env);
    ASSERT_EQ(env.Count(), 4);
    std::vector<char*> envp;
    for (int i = 0; i < env.Count(); ++i) envp.push_back(static_cast<char*>(env.Get(i)));
    // execve finds the end of the environment by a null pointer, which the exported array does not
    // count among its four entries.
    envp.push_back(nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's standard output becomes the pipe, so whatever env prints reaches the parent.
        dup2(fds[1], 1);
        close(fds[0]);
        char prog[] = "/usr/bin/env";
        char* argv[] = {prog, nullptr};
        execve(prog, argv, envp.data());
        // Reached only if execve fails. _exit leaves without running the test program's exit
        // handlers or flushing its copied buffers, and 127 makes the status check fail.
        _exit(127);
    }
    // The parent has to close its own write end, or read would never report the end of the data.
    // The pipe is emptied before waitpid, so a child blocked on a full pipe cannot hang the test.
    close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    FILE* f = std::tmpfile();
    d.Dump(f);
    EXPECT_EQ(got, ReadAll(f));
    std::fclose(f);
    // The exported texts are separate arrays owned by the caller, and are released one by one once
    // the comparison is done.
    for (int i = 0; i < env.Count(); ++i) delete[] static_cast<char*>(env.Get(i));
}

TEST(BufferDictTest, FullTableOverwritesLastSlot) {
    BufferDict d;
    // The table holds 20 entries. The 21st store goes into slot 19 and overwrites n19, without an
    // error and with the count still at 20.
    for (int i = 0; i < 21; ++i) d.SetVar(StrPtr("n"), i, i);
    ASSERT_EQ(d.Count(), 20);
    StrPtr n, v;
    ASSERT_TRUE(d.GetAt(19, &n, &v));
    EXPECT_EQ(S(&n), "n20");
    EXPECT_EQ(S(&v), "20");
    EXPECT_EQ(d.GetVar("n19"), nullptr);
    EXPECT_EQ(S(d.GetVar("n18")), "18");
    EXPECT_FALSE(d.GetAt(20, &n, &v));
    EXPECT_FALSE(d.GetAt(-1, &n, &v));
}

TEST(BufferDictTest, RemoveActsOnlyOnLastEntry) {
    BufferDict d;
    d.SetVar("a", "1");
    d.SetVar("b", "2");
    // Unlike the list dictionaries, this one ignores a removal unless the name is that of the last
    // entry, so a stays in place until b has gone.
    d.RemoveVar("a");
    EXPECT_EQ(Contents(d), (Pairs{{"a", "1"}, {"b", "2"}}));
    d.RemoveVar("b");
    EXPECT_EQ(Contents(d), (Pairs{{"a", "1"}}));
    d.RemoveVar("a");
    // The dictionary is already empty, and the count must stay at 0, not drop below it.
    d.RemoveVar("a");
    EXPECT_EQ(d.Count(), 0);
}

TEST(BufferDictTest, NamesCompareByLengthAndBytes) {
    BufferDict d;
    // Lengths are given because the texts contain a zero byte. The full three bytes count here, so
    // this name differs from plain "a", while the list dictionaries would treat the two as equal.
    d.Store(StrPtr("a\0b", 3), StrPtr("bin\0ary", 7));
    d.SetVar("a", "plain");
    EXPECT_EQ(S(d.Lookup(StrPtr("a\0b", 3))), std::string("bin\0ary", 7));
    EXPECT_EQ(S(d.GetVar("a")), "plain");
}

TEST(BufferDictTest, StoresItsOwnValuesBackAndCopies) {
    // Lookup results point into the dictionary's own text, which grows
    // while they are stored again.
    BufferDict d;
    d.SetVar("seed", "0123456789");
    // With the seed, 19 more stores fill the table to exactly 20 without reaching the overwriting
    // of the last slot.
    for (int i = 0; i < 19; ++i) {
        StrPtr* last = d.GetVar("seed");
        ASSERT_NE(last, nullptr);
        StrPtr n, v;
        d.GetAt(d.Count() - 1, &n, &v);
        // Both arguments point into the text that this store extends, so they must still be
        // readable if it moves. The old value becomes the new name.
        d.Store(v, *last);
    }
    EXPECT_EQ(d.Count(), 20);
    StrPtr n, v;
    d.GetAt(19, &n, &v);
    EXPECT_EQ(S(&n), "0123456789");
    EXPECT_EQ(S(&v), "0123456789");

    BufferDict copy(d);
    BufferDict assigned;
    assigned.SetVar("gone", "x");
    assigned = d;
    // Clearing the source shows that the copy and the assigned dictionary hold texts of their own.
    d.Clear();
    EXPECT_EQ(d.Count(), 0);
    EXPECT_EQ(copy.Count(), 20);
    EXPECT_EQ(Contents(copy), Contents(assigned));
    EXPECT_EQ(S(copy.GetVar("seed")), "0123456789");
}

// Load reads what printf wrote: comments and lines without '=' are skipped,
// a CR stays in the value, a line longer than 4096 bytes is read in pieces.
TEST(DictLoadTest, LoadsNameValueLines) {
    // With "long=" in front, the first piece of 4096 bytes has room for 4091 of the 5000
    // characters. The other 909 come as a line without '=' and are skipped. In the last case "a="
    // and 4094 characters fill a piece exactly, so "b=c" is read as a line of its own.
    std::string longValue(5000, 'v');
    struct Case {
        const char* label;
        std::string input;
        Pairs expected;
    } cases[] = {
        {"plain", "a=1\nb=x=y\n", {{"a", "1"}, {"b", "x=y"}}},
        {"comments", "#c=1\nnoequals\nd=4\n", {{"d", "4"}}},
        {"crlf", "e=5\r\n", {{"e", "5\r"}}},
        {"no final newline", "f=6", {{"f", "6"}}},
        {"empty value and name", "g=\n=h\n", {{"g", ""}, {"", "h"}}},
        {"blank lines and leading blanks", "i=9\n\n\n  j=10\n", {{"i", "9"}, {"j", "10"}}},
        {"empty first line", "\nk=11\n", {{"k", "11"}}},
        {"long line cut", "long=" + longValue + "\n", {{"long", std::string(4091, 'v')}}},
        {"long tail read as a line", "a=" + std::string(4094, 'x') + "b=c\n",
         {{"a", std::string(4094, 'x')}, {"b", "c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        std::fwrite(c.input.data(), 1, c.input.size(), f);
        // Load reads from the current position, which is at the end after writing.
        std::rewind(f);
        StrBufDict d;
        d.Load(f);
        std::fclose(f);
        EXPECT_EQ(Contents(d), c.expected);
    }
}

TEST(DictLoadTest, DumpThenLoadRoundTrips) {
    StrBufDict d;
    d.SetVar("TQPORT", "ssl:1666");
    d.SetVar("EMPTY", "");
    // A value with '=' in it survives the round trip only because Load splits at the first one.
    d.SetVar("EQ", "a=b=c");
    FILE* f = std::tmpfile();
    d.Dump(f);
    EXPECT_EQ(ReadAll(f), "TQPORT=ssl:1666\nEMPTY=\nEQ=a=b=c\n");
    // ReadAll has left the position at the end, so without this Load would find nothing.
    std::rewind(f);
    StrBufDict back;
    back.Load(f);
    std::fclose(f);
    EXPECT_EQ(Contents(back), Contents(d));
}

}  // namespace
