/*
 * Makes processes wait for each other in two independent ways. LockDescriptorTimed wraps flock
 * and, when a retry callback and a time-out are given, arms a one-shot SIGALRM timer that
 * interrupts the blocked call so the callback can decide about another round. CreateLockFileFor
 * instead loops over an exclusive create of the ".lck" file, sleeping while a fresh lock exists
 * and unlinking an old one. The alarm flag and the saved signal action are process-wide, so each
 * ArmAlarm must be finished by DisarmAlarm or by the alarm itself before the previous handler is
 * back.
 */
#include "support/filelock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "support/filesys.h"
#include "support/settingstable.h"

const MessageId MsgFileLock::UnrecoverableLock = { 0x3221056E, "Unrecoverable lock error '%file%' (%errmsg%)." };
const MessageId MsgFileLock::TooManyTrys       = { 0x4121050C, "Too many trys to get lock %file%." };

namespace {

int FlockOperation(int operation)
{
    switch (operation) {
    case LockRelease: return LOCK_UN;
    case LockShared: return LOCK_SH;
    case LockExclusive: return LOCK_EX;
    case LockSharedNoWait: return LOCK_SH | LOCK_NB;
    case LockExclusiveNoWait: return LOCK_EX | LOCK_NB;
    default: return -1;
    }
}

// The alarm of the time-out form: process-wide, as SIGALRM is.
volatile sig_atomic_t alarmFired = 0;
struct sigaction previousAlarm;

// Puts the previous action back itself, so each arming catches one alarm. DisarmAlarm then
// restores only when the alarm has not fired.
void OnAlarm(int)
{
    alarmFired = 1;
    sigaction(SIGALRM, &previousAlarm, nullptr);
}

void ArmAlarm(int timeoutMs)
{
    struct sigaction act {};
    act.sa_handler = OnAlarm;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;  // no SA_RESTART: the alarm must cut the waiting flock short
    sigaction(SIGALRM, &act, &previousAlarm);
    // Cleared before the timer starts, or the last round's alarm would pass for a new one.
    alarmFired = 0;
    itimerval t {};
    // 2500 ms becomes 2 s and 500000 µs.
    t.it_value.tv_sec = timeoutMs / 1000;
    t.it_value.tv_usec = (timeoutMs % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
}

void DisarmAlarm()
{
    itimerval t {};
    setitimer(ITIMER_REAL, &t, nullptr);
    if (!alarmFired)
        sigaction(SIGALRM, &previousAlarm, nullptr);
}

// Modification time and identity of a lock file, without following a link.
bool LockFileStat(const char* path, struct stat* sb)
{
    return ::lstat(path, sb) == 0;
}

} // namespace

int LockDescriptor(int fd, int operation, LockRetry retry, void* data)
{
    int timeoutMs = retry ? SettingsTable::Value(TuneFilesysLocktimeout) : 0;
    return LockDescriptorTimed(fd, operation, retry, data, timeoutMs);
}

int LockDescriptorTimed(int fd, int operation, LockRetry retry, void* data, int timeoutMs)
{
    int op = FlockOperation(operation);
    if (!retry || timeoutMs <= 0) {
        if (op < 0)
            return -1;
        int r;
        do
            r = ::flock(fd, op);
        while (r < 0 && errno == EINTR);
        return r;
    }
    if (op < 0)
        return 0;

    int result;
    ArmAlarm(timeoutMs);
    for (;;) {
        result = ::flock(fd, op);
        if (result == 0)
            break;
        int err = errno;
        // The timer is one-shot and its handler is gone by now, so another round needs a full
        // re-arming.
        if (alarmFired && retry(data)) {
            ArmAlarm(timeoutMs);
            continue;
        }
        if (err == EINTR && !alarmFired)
            continue;  // another signal, not our time-out
        // The callback may have changed errno; the caller must see the one from flock.
        errno = err;
        result = -1;
        break;
    }
    int err = errno;
    DisarmAlarm();
    errno = err;
    return result;
}

FileSys* FileSys::CreateLockFile(Error* e)
{
    // A locktry of 5 gives four passes.
    return CreateLockFileFor(path, SettingsTable::Value(TuneFilesysLocktry) - 1,
                             SettingsTable::Value(TuneFilesysLockdelay), e);
}

FileSys* CreateLockFileFor(const StrPtr& path, int attempts, int staleAfter, Error* e)
{
    std::unique_ptr<FileSys> lock(FileSys::Create(FileTypeBinary | FileModExclusive));
    StrBuf lockPath(path);
    lockPath.Append(".lck");
    lock->Set(lockPath);

    for (; attempts > 0; --attempts) {
        struct stat sb;
        if (!LockFileStat(lockPath.Text(), &sb) || sb.st_mtime <= 0) {
            Error openError;
            lock->Open(FileOpenWrite, &openError);
            if (!openError.Test()) {
                // Set only after a successful open: a failed attempt must not unlink the lock file
                // of another process.
                lock->DeleteOnClose();
                return lock.release();
            }
            if (lock->OpenFoundExisting()) {
                sleep(1);  // another process won the race
                continue;
            }
            StrBuf text;
            openError.Format(&text);
            e->Set(MsgFileLock::UnrecoverableLock) << lockPath << text;
            return nullptr;
        }

        // With staleAfter 300, a lock aged 300 seconds is still waited for and one aged 301 is
        // broken.
        if (time(nullptr) - sb.st_mtime <= staleAfter) {
            sleep(1);
            continue;
        }

        // Stale: its holder is gone. Look once more right before removing it,
        // so that a lock another waiter has just broken and taken again is not
        // removed on the strength of the old file's age.
        struct stat again;
        if (!LockFileStat(lockPath.Text(), &again) || again.st_ino != sb.st_ino ||
            again.st_mtime != sb.st_mtime)
            continue;
        // ENOENT means another waiter removed it first. Either way the create happens in the next
        // pass, so breaking a lock uses up an attempt.
        if (::unlink(lockPath.Text()) != 0 && errno != ENOENT) {
            e->AddOsError("unlink", lockPath.Text());
            return nullptr;
        }
    }
    e->Set(MsgFileLock::TooManyTrys) << lockPath;
    return nullptr;
}
