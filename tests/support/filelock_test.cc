// Lock files beside a path and descriptor locks, checked against flock(1) and
// lock files aged with touch(1).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/error.h"
#include "support/filelock.h"
#include "support/filesys.h"
#include "support/settingstable.h"

namespace {

std::string Text(const Error& e)
{
    StrBuf t;
    e.Format(&t);
    return t.Text();
}

bool Exists(const std::string& path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// flock(1) holding `path` from another process until the object dies.
class OutsideHolder {
public:
    OutsideHolder(const std::string& path, const char* kind)
        : pidFile(path + ".holder")
    {
        RunShell("flock " + std::string(kind) + " " + ShellQuote(path) + " sh -c 'echo $$ > " +
                 ShellQuote(pidFile) + "; exec sleep 60' </dev/null >/dev/null 2>&1 &");
        for (int i = 0; i < 500 && ReadPid() <= 0; ++i)
            usleep(10000);
    }
    ~OutsideHolder()
    {
        if (int pid = ReadPid(); pid > 0)
            RunShell("kill " + std::to_string(pid));
        unlink(pidFile.c_str());
    }

private:
    int ReadPid()
    {
        RunResult r = RunShell("cat " + ShellQuote(pidFile) + " 2>/dev/null");
        return r.out.empty() ? 0 : std::stoi(r.out);
    }
    std::string pidFile;
};

// The status of a non-blocking flock(1) attempt: 0 taken, 1 refused.
int OutsideTry(const std::string& path, const char* kind)
{
    return RunShell("flock -n " + std::string(kind) + " " + ShellQuote(path) + " true").status;
}

TEST(LockDescriptorTest, AgainstLocksHeldByAnotherProcess)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    struct Row {
        const char* outside;  // flock(1) option of the other holder
        int operation;
        int result;
    } rows[] = {
        { "-x", LockExclusiveNoWait, -1 },
        { "-x", LockSharedNoWait, -1 },
        { "-s", LockSharedNoWait, 0 },
        { "-s", LockExclusiveNoWait, -1 },
        { "-s", 7, -1 },  // no such operation
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.outside) + " op " + std::to_string(r.operation));
        OutsideHolder holder(path, r.outside);
        errno = 0;
        EXPECT_EQ(LockDescriptor(fd, r.operation, nullptr, nullptr), r.result);
        if (r.result < 0 && r.operation <= LockExclusiveNoWait) {
            EXPECT_EQ(errno, EWOULDBLOCK);
        }
        LockDescriptor(fd, LockRelease, nullptr, nullptr);
    }
    close(fd);
}

TEST(LockDescriptorTest, OurLocksAreSeenByFlockTool)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    ASSERT_EQ(LockDescriptor(fd, LockExclusive, nullptr, nullptr), 0);
    EXPECT_EQ(OutsideTry(path, "-s"), 1);
    ASSERT_EQ(LockDescriptor(fd, LockShared, nullptr, nullptr), 0);
    EXPECT_EQ(OutsideTry(path, "-s"), 0);
    EXPECT_EQ(OutsideTry(path, "-x"), 1);
    ASSERT_EQ(LockDescriptor(fd, LockRelease, nullptr, nullptr), 0);
    EXPECT_EQ(OutsideTry(path, "-x"), 0);
    close(fd);
}

struct RetryCount {
    int calls = 0;
    int allow = 0;
};

bool Retry(void* data)
{
    auto* r = static_cast<RetryCount*>(data);
    return ++r->calls <= r->allow;
}

TEST(LockDescriptorTest, TimeOutAsksTheCallbackAndGivesUp)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        OutsideHolder holder(path, "-x");
        RetryCount count;
        count.allow = 2;
        EXPECT_EQ(LockDescriptorTimed(fd, LockExclusive, Retry, &count, 50), -1);
        EXPECT_EQ(count.calls, 3);  // two more rounds granted, the third refused
        // An unknown operation with a time-out in force succeeds doing nothing.
        EXPECT_EQ(LockDescriptorTimed(fd, 9, Retry, &count, 50), 0);
    }
    // Free again: taken at once, the callback never asked.
    RetryCount none;
    EXPECT_EQ(LockDescriptorTimed(fd, LockExclusive, Retry, &none, 50), 0);
    EXPECT_EQ(none.calls, 0);
    close(fd);
}

std::unique_ptr<FileSys> Protected(const std::string& path)
{
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeBinary));
    f->Set(StrPtr(path.c_str()));
    return f;
}

TEST(LockFileTest, TakenHeldAndReleased)
{
    TempDir dir;
    std::string path = dir / "tickets";
    std::string lck = path + ".lck";
    Error e;
    std::unique_ptr<FileSys> lock(Protected(path)->CreateLockFile(&e));
    ASSERT_TRUE(lock) << Text(e);
    EXPECT_TRUE(Exists(lck));

    // A second taker finds it fresh and gives up after its attempts.
    Error e2;
    EXPECT_EQ(CreateLockFileFor(StrPtr(path.c_str()), 1, 90, &e2), nullptr);
    EXPECT_EQ(Text(e2), "Too many trys to get lock " + lck + ".");
    EXPECT_EQ(e2.GetSeverity(), E_FATAL);
    EXPECT_TRUE(Exists(lck));

    lock.reset();
    EXPECT_FALSE(Exists(lck));
}

TEST(LockFileTest, WaitsForAHolderThatLetsGo)
{
    TempDir dir;
    std::string path = dir / "trust";
    WriteFile(path + ".lck", "");
    // The other holder removes its lock after a while; waiting attempts see it go.
    RunShell("(sleep 1.5; rm -f " + ShellQuote(path + ".lck") + ") </dev/null >/dev/null 2>&1 &");
    Error e;
    std::unique_ptr<FileSys> lock(CreateLockFileFor(StrPtr(path.c_str()), 10, 90, &e));
    ASSERT_TRUE(lock) << Text(e);
    EXPECT_TRUE(Exists(path + ".lck"));
}

TEST(LockFileTest, OneTryMeansNoAttempt)
{
    TempDir dir;
    std::string path = dir / "tickets";
    int saved = SettingsTable::Value(TuneFilesysLocktry);
    SettingsTable::SetValue(TuneFilesysLocktry, 1);
    Error e;
    FileSys* lock = Protected(path)->CreateLockFile(&e);
    SettingsTable::SetValue(TuneFilesysLocktry, saved);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(Text(e), "Too many trys to get lock " + path + ".lck.");
    EXPECT_FALSE(Exists(path + ".lck"));
}

// A lock file older than the delay is broken without sleeping; one exactly
// as old as the delay is waited for. With two attempts a broken lock is taken
// on the second; the age is set with touch(1) from a whole second, and a run
// in which the clock passed into another second is repeated.
TEST(LockFileTest, StaleLockAgeBoundary)
{
    struct Row {
        int age;
        bool taken;
    } rows[] = { { 91, true }, { 90, false }, { 600, true }, { 5, false } };
    for (const auto& r : rows) {
        SCOPED_TRACE("age " + std::to_string(r.age));
        TempDir dir;
        std::string path = dir / "tickets";
        std::string lck = path + ".lck";
        bool decided = false;
        for (int run = 0; run < 5 && !decided; ++run) {
            time_t before = time(nullptr);
            RunResult t = RunShell("touch -d @" + std::to_string(before - r.age) + " " + ShellQuote(lck));
            ASSERT_EQ(t.status, 0) << t.err;
            // A lock aged 90 turns 91 when the clock passes into the next
            // second before the look: such a run proves nothing.
            if (time(nullptr) != before)
                continue;
            decided = true;
            Error e;
            // One attempt: a stale lock is removed and the attempts are spent;
            // a fresh one is slept on and stays.
            std::unique_ptr<FileSys> none(CreateLockFileFor(StrPtr(path.c_str()), 1, 90, &e));
            EXPECT_EQ(none, nullptr);
            EXPECT_EQ(Exists(lck), !r.taken);
        }
        EXPECT_TRUE(decided);

        if (r.taken) {
            RunShell("touch -d @" + std::to_string(time(nullptr) - r.age) + " " + ShellQuote(lck));
            Error e;
            std::unique_ptr<FileSys> lock(CreateLockFileFor(StrPtr(path.c_str()), 2, 90, &e));
            ASSERT_TRUE(lock) << Text(e);
            struct stat sb;
            ASSERT_EQ(stat(lck.c_str(), &sb), 0);
            EXPECT_GE(sb.st_mtime, time(nullptr) - 5);  // a new lock file, not the old one
        }
    }
}

TEST(LockFileTest, UnrecoverableOpenFailure)
{
    TempDir dir;
    std::string path = dir / "missing/tickets";
    Error e;
    EXPECT_EQ(CreateLockFileFor(StrPtr(path.c_str()), 5, 90, &e), nullptr);
    EXPECT_TRUE(e.HasId(MsgFileLock::UnrecoverableLock));
    EXPECT_EQ(Text(e).rfind("Unrecoverable lock error '" + path + ".lck' (", 0), 0u) << Text(e);
    EXPECT_NE(Text(e).find("No such file or directory"), std::string::npos) << Text(e);
}

} // namespace
