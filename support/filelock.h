// Locks between processes: a ".lck" lock file beside a protected file (taken with
// retries, broken when stale), and flock on a descriptor with an optional
// time-out. The caller owns the lock file object; deleting it releases the lock.
#pragma once

#include "support/error.h"

class FileSys;
class StrPtr;

struct MsgFileLock {
    static const MessageId UnrecoverableLock;  // "Unrecoverable lock error '%file%' (%errmsg%)."
    static const MessageId TooManyTrys;        // "Too many trys to get lock %file%."
};

// The operations of LockDescriptor.
enum LockOperation {
    LockRelease = 0,
    LockShared = 1,
    LockExclusive = 2,
    LockSharedNoWait = 3,
    LockExclusiveNoWait = 4,
};

// Asked after each time-out whether to go on waiting.
using LockRetry = bool (*)(void* data);

// flock with the operation above: 0 on success, -1 with errno from flock. With a
// retry callback and a non-zero filesys.locktimeout, a blocking form gives up
// after that many milliseconds unless the callback asks for another round.
// The time-out form uses SIGALRM and is meant for one thread at a time.
int LockDescriptor(int fd, int operation, LockRetry retry, void* data);
// The same with the time-out given (0: none).
int LockDescriptorTimed(int fd, int operation, LockRetry retry, void* data, int timeoutMs);

// The lock file of `path` (path plus ".lck"), open and delete-on-close, or null
// with `e` set. `attempts` tries; a lock file older than `staleAfter` seconds is
// removed. FileSys::CreateLockFile calls this with the tunables.
FileSys* CreateLockFileFor(const StrPtr& path, int attempts, int staleAfter, Error* e);
