#include "support/appendfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/debug.h"
#include "support/filelock.h"
#include "support/fileiobuffer.h"
#include "support/settingstable.h"

const MessageId MsgAppendFile::TiredOfWaiting = { 0x30000000, "Tired of waiting for %file% to be writeable." };
const MessageId MsgAppendFile::ModeNotChanged = { 0x4421000B, "File mode modification failed! File %oldname% was successfully renamed to %newname% but the file permissions were not correctly changed to read-only. The current permissions are %perms% and the file inode number is %inode%." };

namespace {

// A rotated log is left without the owner's write bit; that is how a writer
// that still holds the old file learns to reopen the path.
constexpr int kWriteTries = 9;

} // namespace

void FileIOAppend::Write(const char* bytes, int length, Error* e)
{
    for (int tries = 0; tries < kWriteTries; ++tries) {
        if (LockDescriptor(fd, LockExclusive, nullptr, nullptr) < 0) {
            e->AddOsError("Write() lock", path.Text());
            return;
        }
        struct stat sb;
        if (::fstat(fd, &sb) < 0) {
            e->AddOsError("Write() fstat", path.Text());
            LockDescriptor(fd, LockRelease, nullptr, nullptr);
            return;
        }
        if (sb.st_mode & S_IWUSR) {
            FileIOBinary::Write(bytes, length, e);
            if (LockDescriptor(fd, LockRelease, nullptr, nullptr) < 0)
                e->AddOsError("Write() unlock", path.Text());
            return;
        }
        // Rotated away under us: closing drops the lock with the descriptor.
        int old = fd;
        fd = -1;
        if (::close(old) < 0) {
            e->AddOsError("Write() close", path.Text());
            return;
        }
        Open(mode, e);
        if (e->Test())
            return;
    }
    e->Set(MsgAppendFile::TiredOfWaiting) << path;
}

void FileIOAppend::Rename(FileSys* target, Error* e)
{
    Open(FileOpenWrite, e);
    if (e->Test())
        return;
    if (LockDescriptor(fd, LockExclusive, nullptr, nullptr) < 0) {
        e->AddOsError("Rename() lock", path.Text());
        Error closeError;
        Close(&closeError);
        return;
    }

    StrBuf to(*target->Path());
    if (::rename(path.Text(), to.Text()) == 0) {
        // Read-only before the lock goes, so that a writer waiting for it
        // finds the old file closed to it and reopens the path.
        target->Chmod(PermReadOnly, e);
        if (LockDescriptor(fd, LockRelease, nullptr, nullptr) < 0)
            e->AddOsError("Rename() UNLOCK", path.Text());
        struct stat sb;
        if (!e->Test()) {
            if (::fstat(fd, &sb) < 0)
                e->AddOsError("Rename() fstat", path.Text());
            else if (sb.st_mode & S_IWUSR)
                e->Set(MsgAppendFile::ModeNotChanged)
                    << path << to << int(sb.st_mode) << long(sb.st_ino);
        }
        Close(e);
        return;
    }

    if (DebugLevels::Level(DebugServer) > 3)
        DebugLevels::Print("Rename failed, doing copy/truncate instead: %s %s %s\n", path.Text(),
                           to.Text(), std::strerror(errno));

    // rename(2) refused (another file system, a busy name): copy the content
    // and empty this file. The lock is held across both steps, so a line
    // appended meanwhile waits and lands in the emptied file instead of being
    // copied by nobody and truncated away.
    FileIOBinary source;
    source.Set(path);
    source.Copy(target, PermReadOnly, e);
    if (!e->Test())
        Truncate(e);
    if (LockDescriptor(fd, LockRelease, nullptr, nullptr) < 0)
        e->AddOsError("Rename() UNLOCK for copying", path.Text());
    Error closeError;
    Close(e->Test() ? &closeError : e);
}
