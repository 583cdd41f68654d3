// Temporary names and rename with its fall-backs, on real directories.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/settingstable.h"
#include "support/tempname.h"

namespace {

// Drives FileSys temporary names, claimed files and renames on real directories, and checks the
// outcome with separate means such as stat, ls, readlink and lstat rather than through the object
// under test. A typical test makes a FileSys object, gives it a path with Set or SetTempNextTo,
// then runs Open, Write and Close with one shared Error that is tested once at the end. Destroying
// the object is itself a step, since delete-on-close acts there. The tests change process-wide
// state (the maxtmp setting, TEMP and TMP), so the order of saving, changing and restoring
// matters.
std::string Text(const Error& e)
{
    StrBuf t;
    e.Format(&t);
    return t.Text();
}

std::string Shell(const std::string& command)
{
    return RunShell(command).out;
}

// An empty path leaves the object without a name, which is what the tests need before
// SetTempNextTo chooses one. The caller owns the object, and resetting the pointer triggers
// delete-on-close.
std::unique_ptr<FileSys> Binary(const std::string& path = "", int type = FileTypeBinary)
{
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    if (!path.empty())
        f->Set(StrPtr(path.c_str()));
    return f;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole.
std::string NameOf(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

TEST(TempNameTest, NameHoldsProcessThreadAndCounter)
{
    char a[TempNameSize], b[TempNameSize];
    FileSys::TempName(a);
    FileSys::TempName(b);
    // The dots are escaped and regex_match must cover the whole name, so tmp.4242.4243.17 matches
    // in process 4242, with group 1 the thread 4243 and group 2 the counter 17.
    std::regex form("tmp\\." + std::to_string(getpid()) + "\\.([0-9]+)\\.([0-9]+)");
    std::cmatch ma, mb;
    ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
    ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
    EXPECT_EQ(ma[1], mb[1]);
    // The thread is named by its kernel id: nothing of the process's memory
    // layout (a thread handle is an address) reaches a name others can see.
    EXPECT_EQ(ma[1].str(), std::to_string(gettid()));
    // The counter has to move forward but not by exactly one: 17 then 40 is a step of 23 and
    // passes, 17 twice is 0 and fails.
    int step = std::stoi(mb[2]) - std::stoi(ma[2]);
    EXPECT_TRUE(step >= 1 && step <= 100) << a << " " << b;

    // Another thread names itself differently.
    char c[TempNameSize];
    pid_t otherTid = 0;
    // The join ends the thread before c and otherTid are read, so the captures by reference need
    // no lock.
    std::thread([&] {
        otherTid = gettid();
        FileSys::TempName(c);
    }).join();
    std::cmatch mc;
    ASSERT_TRUE(std::regex_match(c, mc, form)) << c;
    EXPECT_NE(mc[1], ma[1]);
    EXPECT_EQ(mc[1].str(), std::to_string(otherTid));
}

TEST(TempNameTest, RandomNumbersStayInRange)
{
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        int v = RandomInt(3, 7);
        ASSERT_TRUE(v >= 3 && v <= 7) << v;
        seen.insert(v);
    }
    // Both bounds are inclusive: the five values are 3, 4, 5, 6 and 7. With 2000 even draws the
    // chance of missing one is negligible.
    EXPECT_EQ(seen.size(), 5u);
    StrBuf s;
    RandomString(&s, 64, 'a', 'c');
    ASSERT_EQ(s.Length(), 64);
    // The terminator sits at index 64, just past the counted length.
    EXPECT_EQ(s.Text()[64], '\0');
    EXPECT_EQ(std::string(s.Text()).find_first_not_of("abc"), std::string::npos);
}

// A temporary file is claimed with O_EXCL and mode 0600 in the directory of
// the path it stands beside; delete-on-close removes it again.
TEST(TempNameTest, BesideAPathIsClaimedPrivately)
{
    TempDir dir;
    auto f = Binary();
    f->DeleteOnClose();
    f->SetTempNextTo(StrPtr((dir / "workspace.c").c_str()));
    std::string path = f->Path()->Text();
    // The slash is part of the comparison, so a sibling directory whose name merely starts the
    // same way does not pass.
    EXPECT_EQ(path.substr(0, dir.Path().size() + 1), dir.Path() + "/");
    // This runs before Open: the file already exists, empty and private, once SetTempNextTo
    // returns.
    EXPECT_EQ(Shell("stat -c '%F %a' " + ShellQuote(path)), "regular empty file 600\n");

    Error e;
    f->Open(FileOpenWrite, &e);
    f->Write("data", 4, &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(ReadFile(path), "data");
    // Close alone left the file readable above; it is the end of the object that removes it.
    f.reset();
    EXPECT_NE(Shell("ls " + ShellQuote(path) + " 2>&1").find("No such file"), std::string::npos);

    // A bare name lies in the current directory.
    auto g = Binary();
    g->SetTempNextTo(StrPtr("plain"));
    EXPECT_EQ(std::string(g->Path()->Text()).find('/'), std::string::npos);
    // This object was not marked for deletion, so the test removes the file from the current
    // directory itself.
    unlink(g->Path()->Text());
}

// A claimed name swapped for a link before the write: the write and the close's mode go
// to the file that was claimed, never to the link's target.
TEST(TempNameTest, WritesGoThroughTheClaimNotTheName)
{
    TempDir dir;
    std::string victim = dir / "victim";
    WriteFile(victim, "precious", 0644);
    for (int type : {FileTypeBinary, FileTypeText}) {
        SCOPED_TRACE(type);
        auto f = Binary("", type);
        f->SetTempNextTo(StrPtr((dir / "tickets").c_str()));
        std::string path = f->Path()->Text();
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        // Setting a mode by path would follow the link and change the victim, which is why its 644
        // is checked below.
        f->SetPerm(PermOwnerReadOnly);
        Error e;
        f->Open(FileOpenWrite, &e);
        f->Write("planted", 7, &e);
        f->Close(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(ReadFile(victim), "precious");
        EXPECT_EQ(Shell("stat -c %a " + ShellQuote(victim)), "644\n");
        ::unlink(path.c_str());
    }
    // A claim is for its own name only: the object moved elsewhere opens that name.
    auto g = Binary();
    g->SetTempNextTo(StrPtr((dir / "x").c_str()));
    std::string claimed = g->Path()->Text();
    g->Set(StrPtr((dir / "other").c_str()));
    Error e;
    g->Open(FileOpenWrite, &e);
    g->Write("o", 1, &e);
    g->Close(&e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(ReadFile(dir / "other"), "o");
    // The claimed file is still there and still empty, so the write went to the new name alone.
    EXPECT_EQ(ReadFile(claimed), "");
}

// With two possible counters (filesys.maxtmp 2) a planted link takes one
// name; the other is chosen and the link's target is never touched. With one
// possible name, and that taken, no name is handed out at all.
TEST(TempNameTest, TakenNamesAreNeverReused)
{
    TempDir dir;
    WriteFile(dir / "victim", "precious\n");
    int savedMax = SettingsTable::Value(TuneFilesysMaxtmp);
    SettingsTable::SetValue(TuneFilesysMaxtmp, 2);

    char name[TempNameSize];
    FileSys::TempName(name);
    std::string base = name;
    // Keeps everything up to and including the last dot, so tmp.10.11.1 becomes tmp.10.11. and a
    // counter can be appended.
    base = base.substr(0, base.rfind('.') + 1);
    for (const char* n : { "0", "1" })
        unlink((dir / (base + n)).c_str());
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / (base + "0")).c_str()), 0);

    // Each round ends by destroying f, which deletes the file and frees counter 1 for the next
    // round. Without DeleteOnClose the second round would find both names taken.
    for (int i = 0; i < 20; ++i) {
        auto f = Binary();
        f->DeleteOnClose();
        f->SetTempNextTo(StrPtr((dir / "x").c_str()));
        EXPECT_EQ(NameOf(f->Path()->Text()), base + "1");
        Error e;
        f->Open(FileOpenWrite, &e);
        f->Write("temp\n", 5, &e);
        f->Close(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
    }
    EXPECT_EQ(ReadFile(dir / "victim"), "precious\n");

    SettingsTable::SetValue(TuneFilesysMaxtmp, 1);
    // With one possible counter, this call already tells which name SetTempNextTo will try.
    FileSys::TempName(name);
    std::string only = name;
    unlink((dir / only).c_str());
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / only).c_str()), 0);
    auto g = Binary();
    g->SetTempNextTo(StrPtr((dir / "x").c_str()));
    // SetTempNextTo takes no Error, so an empty path is how the caller learns that no name could
    // be claimed.
    EXPECT_EQ(g->Path()->Length(), 0);
    SettingsTable::SetValue(TuneFilesysMaxtmp, savedMax);
    EXPECT_EQ(ReadFile(dir / "victim"), "precious\n");
}

TEST(TempNameTest, TemporaryDirectoryFromTempThenTmp)
{
    TempDir a, b;
    struct Row {
        const char* temp;
        const char* tmp;
        std::string expect;
    } rows[] = {
        { a.Path().c_str(), b.Path().c_str(), a.Path() },
        { nullptr, b.Path().c_str(), b.Path() },
        { nullptr, nullptr, "/tmp" },
    };
    // The rows show the precedence: TEMP wins when both are set, TMP serves when TEMP is unset,
    // and /tmp is the last resort.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expect);
        r.temp ? setenv("TEMP", r.temp, 1) : unsetenv("TEMP");
        r.tmp ? setenv("TMP", r.tmp, 1) : unsetenv("TMP");
        std::unique_ptr<FileSys> f;
        FileSys::CreateTemp(&f, FileTypeBinary);
        std::string path = f->Path()->Text();
        EXPECT_EQ(path.substr(0, path.rfind('/')), r.expect);
        EXPECT_EQ(Shell("stat -c %a " + ShellQuote(path)), "600\n");
        f.reset();  // delete-on-close
        struct stat sb;
        // lstat does not follow links, so even a dangling link left at the name would be noticed.
        EXPECT_NE(lstat(path.c_str(), &sb), 0);
    }
    unsetenv("TEMP");
    unsetenv("TMP");
}

TEST(TempNameTest, LinkObjectsCreateTheirOwnFile)
{
    TempDir dir;
    auto link = Binary("", FileTypeSymlink);
    link->SetTempNextTo(StrPtr((dir / "x").c_str()));
    std::string path = link->Path()->Text();
    struct stat sb;
    // A symbolic link cannot be created over an existing file, so claiming the name with an empty
    // file would make the later creation fail.
    EXPECT_NE(lstat(path.c_str(), &sb), 0);  // only a name
    Error e;
    link->Open(FileOpenWrite, &e);
    link->Write("target\n", 7, &e);
    link->Close(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // readlink adds its own line end, so a single one here shows that the newline written after
    // the target did not become part of the link.
    EXPECT_EQ(Shell("readlink " + ShellQuote(path)), "target\n");
}

// Renames between a path and one below or above it, each checked with ls/cat.
TEST(RenameTest, OntoPathsBelowAndAboveItself)
{
    // In the child row the file a/b has to give way to a directory of that name before it can
    // become a/b/c. In the parent chain row, taking c out empties d and then b, so both
    // directories go and the file takes the name a/b. The extra file x stops this, and c must then
    // still be at its old place.
    struct Row {
        const char* name;
        const char* setup;     // shell commands run in the directory
        const char* from;
        const char* to;
        const char* message;   // expected failure, or null
        const char* after;     // `find . | sort` and contents afterwards
    } rows[] = {
        { "child", "mkdir a && echo B > a/b", "a/b", "a/b/c", nullptr,
          ".\n./a\n./a/b\n./a/b/c\nB\n" },
        { "parent", "mkdir -p a/b && echo C > a/b/c", "a/b/c", "a/b", nullptr,
          ".\n./a\n./a/b\nC\n" },
        { "parent chain", "mkdir -p a/b/d && echo C > a/b/d/c", "a/b/d/c", "a/b", nullptr,
          ".\n./a\n./a/b\nC\n" },
        { "parent not empty", "mkdir -p a/b && echo C > a/b/c && echo X > a/b/x", "a/b/c", "a/b",
          "Rename failed, directory a/b not empty.", ".\n./a\n./a/b\n./a/b/c\n./a/b/x\n" },
        { "plain", "echo P > p", "p", "q", nullptr, ".\n./q\nP\n" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        ASSERT_EQ(RunShell(std::string("cd ") + ShellQuote(dir.Path()) + " && " + r.setup).status, 0);
        auto from = Binary(dir / r.from);
        auto to = Binary(dir / r.to);
        Error e;
        from->Rename(to.get(), &e);
        if (r.message) {
            // The table cannot know the temporary directory, so the three characters a/b in the
            // expected message are replaced by the full path.
            EXPECT_EQ(Text(e), std::string(r.message).replace(std::string(r.message).find("a/b"), 3,
                                                              dir / "a/b"));
        } else {
            EXPECT_FALSE(e.Test()) << Text(e);
        }
        std::string listing = Shell("cd " + ShellQuote(dir.Path()) + " && find . | sort");
        // Contents are compared only after a successful rename, when the target is a file that cat
        // can read.
        if (!r.message)
            listing += Shell("cat " + ShellQuote(dir / r.to));
        EXPECT_EQ(listing, r.after);
    }
}

TEST(RenameTest, FailureBetweenUnrelatedPathsChangesNothing)
{
    TempDir dir;
    WriteFile(dir / "p", "P\n");
    auto from = Binary(dir / "p");
    auto to = Binary(dir / "no/such/q");
    Error e;
    from->Rename(to.get(), &e);
    ASSERT_TRUE(e.Test());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the system's reason after it open.
    EXPECT_EQ(Text(e).rfind("rename: " + dir / "no/such/q" + ": ", 0), 0u) << Text(e);
    // The missing parents no and no/such were not left behind, and the source kept its name.
    EXPECT_EQ(Shell("cd " + ShellQuote(dir.Path()) + " && find . | sort"), ".\n./p\n");
}

TEST(RenameTest, RenamedFileIsNoLongerDeletedOnClose)
{
    TempDir dir;
    auto f = Binary();
    f->DeleteOnClose();
    f->SetTempNextTo(StrPtr((dir / "final").c_str()));
    Error e;
    f->Open(FileOpenWrite, &e);
    f->Write("done\n", 5, &e);
    f->Close(&e);
    auto target = Binary(dir / "final");
    f->Rename(target.get(), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // This is the moment at which the mark set by DeleteOnClose would act, so the file read next
    // must have outlived it.
    f.reset();
    EXPECT_EQ(ReadFile(dir / "final"), "done\n");
}

} // namespace
