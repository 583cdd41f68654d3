// The append protocol of FileIOAppend: writers in several processes, rotation
// under the lock, copy and truncate when rename(2) cannot move the file.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/appendfile.h"
#include "support/error.h"
#include "support/filesys.h"

namespace {

const std::string kProg = std::string(TQ_TEST_HELPER_DIR "/appendfile_prog");

std::string Text(const Error& e)
{
    StrBuf t;
    e.Format(&t);
    return t.Text();
}

std::unique_ptr<FileSys> AppendFile(const std::string& path)
{
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeAppend));
    f->Set(StrPtr(path.c_str()));
    return f;
}

[[maybe_unused]] std::string Shell(const std::string& command)
{
    RunResult r = RunShell(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    return r.out;
}

// Three writers of 3000 lines each while the log is rotated four times in the
// middle: every line lands exactly once in the log or one of its rotations, and
// each rotation is left read-only. `setup` runs first in the same shell; with a
// target on another file system rename(2) fails and the copy-and-truncate path
// runs instead. The counts are taken in that shell too (`wc -l`, `uniq -d`).
void AppendWhileRotating(const std::string& setup, const std::string& log,
                         const std::string& target, bool privateMounts)
{
    std::string q = ShellQuote(kProg);
    std::string all = "cat " + ShellQuote(log) + " " + ShellQuote(target) + ".*";
    std::string script =
        setup +
        "pids=''\n"
        "for w in a b c; do " + q + " append " + ShellQuote(log) + " $w 3000 & pids=\"$pids $!\"; done\n"
        "for r in 1 2 3 4; do sleep 0.05; " + q + " rotate " + ShellQuote(log) + " " +
        ShellQuote(target) + ".$r || exit 9; done\n"
        "for p in $pids; do wait $p || exit 8; done\n"
        "echo lines $(" + all + " | wc -l)\n"
        "echo twice $(" + all + " | sort | uniq -d | wc -l)\n"
        "echo wellformed $(" + all + " | grep -c '^[abc] [0-9]*$')\n"
        "echo modes $(stat -c %a " + ShellQuote(target) + ".*)\n";
    RunResult r = privateMounts ? RunProgram({ "unshare", "--mount", "sh", "-c", script })
                                : RunShell(script);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lines 9000\ntwice 0\nwellformed 9000\nmodes 444 444 444 444\n");
}

TEST(AppendFileTest, ConcurrentWritersLoseNoLineAcrossRotation)
{
    TempDir dir;
    AppendWhileRotating("umask 022\n", dir / "log", dir / "log.old", false);
}

TEST(AppendFileTest, CopyAndTruncateWhenRenameCannotMove)
{
    // A tmpfs of its own, mounted in a private namespace, is another file
    // system: rename(2) fails there with EXDEV.
    TempDir dir;
    std::string other = dir / "other";
    std::string setup = "umask 022\nmkdir " + ShellQuote(other) + " && mount -t tmpfs -o size=16m tqtmp " +
                        ShellQuote(other) + " || exit 7\n";
    AppendWhileRotating(setup, dir / "log", other + "/log.old", true);
}

TEST(AppendFileTest, WriterOfARotatedFileReopensThePath)
{
    TempDir dir;
    std::string log = dir / "log";
    Error e;
    auto writer = AppendFile(log);
    writer->Open(FileOpenWrite, &e);
    writer->Write("one\n", 4, &e);
    ASSERT_FALSE(e.Test()) << Text(e);

    auto rotator = AppendFile(log);
    auto target = AppendFile(dir / "log.1");
    rotator->Rename(target.get(), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Shell("stat -c %a " + ShellQuote(dir / "log.1")), "444\n");

    writer->Write("two\n", 4, &e);
    writer->Close(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(ReadFile(dir / "log.1"), "one\n");
    EXPECT_EQ(ReadFile(log), "two\n");
}

TEST(AppendFileTest, ReadOnlyLogTiresTheWriter)
{
    TempDir dir;
    std::string log = dir / "log";
    WriteFile(log, "", 0444);
    Error e;
    auto writer = AppendFile(log);
    writer->Open(FileOpenWrite, &e);  // root opens it all the same
    ASSERT_FALSE(e.Test()) << Text(e);
    writer->Write("x\n", 2, &e);
    ASSERT_TRUE(e.Test());
    EXPECT_TRUE(e.HasId(MsgAppendFile::TiredOfWaiting));
    EXPECT_EQ(Text(e), "Tired of waiting for " + log + " to be writeable.");
    EXPECT_EQ(ReadFile(log), "");
}

TEST(AppendFileTest, RotationFailureLeavesTheLog)
{
    TempDir dir;
    std::string log = dir / "log";
    WriteFile(log, "kept\n");
    Error e;
    auto rotator = AppendFile(log);
    auto target = AppendFile(dir / "missing/log.1");
    rotator->Rename(target.get(), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(ReadFile(log), "kept\n");
}

} // namespace
