// FileIO (operations on a path), FileIOBinary (one descriptor), and the directory,
// symbolic link and placeholder classes.
#include "support/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "support/settingstable.h"
#include "support/strdict.h"

// Performs file work for an object that stands for one path: status, times, modes, renaming,
// removal and extended attributes by name, and reading and writing through a descriptor. Where and
// WhereFollowed turn the object into a directory descriptor and a name for the *at calls, and a
// held object is reached through them without following links. Open sets the mode and position
// that Write, Read and Close rely on, so it comes first. Close finishes the job: it applies mode
// and time to a written file, and for a symbolic link it creates the link.
void FeedDigest(MD5* digest, const char* bytes, int length);

// By the MessageId layout the code is severity 3 (E_FAILED) with one argument and zero in the
// other fields, so an Error holding it passes Test(). The argument is the type text that
// FileIOUnavailable::Report supplies.
const MessageId MsgFileIO::TypeUnavailable = {0x31000000, "Files of type %type% are not supported by this build."};

namespace {

// Moves a descriptor that landed on 0, 1 or 2 above 2 (keeping close-on-exec) and points the
// standard slot at /dev/null, so that writes meant for a standard stream never reach the file.
int KeepAboveTwo(int fd) {
    if (fd < 0 || fd > 2) return fd;
    // F_DUPFD_CLOEXEC with 3 gives the lowest free descriptor from 3 up. If that fails, the caller
    // still gets the low descriptor, which is open and usable.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (high < 0) return fd;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup2 closes the file's old low descriptor and puts /dev/null there in one step, so the slot
    // is not free in between. Without /dev/null the slot is simply closed; the file stays open
    // through `high`.
    if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
    } else {
        ::close(fd);
    }
    return high;
}

// Makes sure a standard descriptor is open, pointing it at /dev/null when it is not.
void EnsureStdOpen(int fd) {
    if (::fcntl(fd, F_GETFD) >= 0) return;
    int null = ::open("/dev/null", O_RDWR);
    // open takes the lowest free number, which may be `fd` itself; then it is already in place and
    // must not be closed. With 0 and 1 both closed and fd 1 asked for, open returns 0, which is
    // copied to 1 and closed again.
    if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
    }
}

}  // namespace

// --- FileIO --------------------------------------------------------------------------

FileIO::FileIO() { (void)Umask(); }

// Fills `sb` for the entry itself or, with `follow`, for what it leads to; returns 0, or -1 with
// errno set by the failing call. For a held entry WhereFollowed has already named the place of the
// content, so even a followed look-up passes AT_SYMLINK_NOFOLLOW.
int FileIO::StatEntry(struct stat* sb, bool follow) {
    int at;
    const char* name;
    if (!(follow ? WhereFollowed(&at, &name) : Where(&at, &name))) return -1;
    if (::fstatat(at, name, sb, follow && !held ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;
    // Followed, a held entry is a link only where one stands by now that the hold never read:
    // it leads nowhere.
    if (follow && S_ISLNK(sb->st_mode)) {
        errno = ELOOP;
        return -1;
    }
    return 0;
}

// Looks at the entry itself first and, if it is a link, again at its target, so the remaining
// flags describe the target. A dangling link gives FileStatSymlink without FileStatExists, and a
// missing entry gives 0. Writable and executable come from the owner's mode bits, not from what
// this process may do. A directory counts as special too, since it is not a regular file.
int FileIO::Stat() {
    struct stat sb;
    if (StatEntry(&sb, false) != 0) return 0;
    int flags = 0;
    if (S_ISLNK(sb.st_mode)) {
        flags |= FileStatSymlink;
        if (StatEntry(&sb, true) != 0) return flags;
    }
    flags |= FileStatExists;
    if (sb.st_mode & S_IWUSR) flags |= FileStatWritable;
    if (S_ISDIR(sb.st_mode)) flags |= FileStatDirectory;
    if (!S_ISREG(sb.st_mode)) flags |= FileStatSpecial;
    if (sb.st_mode & S_IXUSR) flags |= FileStatExecutable;
    if (sb.st_size == 0) flags |= FileStatEmpty;
    return flags;
}

int64_t FileIO::ModTime() {
    struct stat sb;
    if (StatEntry(&sb, true) != 0) return 0;
    return int64_t(sb.st_mtime);
}

int64_t FileIO::AccessTime() {
    struct stat sb;
    if (StatEntry(&sb, true) != 0) return 0;
    return int64_t(sb.st_atime);
}

struct timespec FileIO::ModTimeNs() {
    struct stat sb;
    if (StatEntry(&sb, true) != 0) return {};
    return sb.st_mtim;
}

// Sets the modification time to the nanosecond and the access time to now. `e` may be null in the
// step itself, in which case a failed call goes unreported there.
void FileIO::SetTimesNs(const struct timespec& modTime, Error* e) {
    RunJudged(HeldChangeTimes, e, [&] {
        struct timespec times[2] = {{0, UTIME_NOW}, modTime};
        int at;
        const char* name;
        if ((!WhereFollowed(&at, &name) || ::utimensat(at, name, times, held ? AT_SYMLINK_NOFOLLOW : 0) != 0) && e)
            e->AddOsError("utimensat", path.Text());
    });
}

// The file opened for writing where a held entry's content is (never following a link) or by
// its path.
int FileIO::OpenEntryForWrite(int flags) {
    int at;
    const char* name;
    if (!WhereFollowed(&at, &name)) return -1;
    return ::openat(at, name, O_WRONLY | O_CLOEXEC | flags | (held ? O_NOFOLLOW : 0));
}

// Empties an existing file; a missing one is left alone without an error. An entry that is not
// held is tried by path first, and opening with O_TRUNC is the second attempt. O_CREAT is not
// passed, so a file that vanishes after the Stat is not made anew.
void FileIO::Truncate(Error* e) {
    if (!(Stat() & FileStatExists)) return;
    if (!held && ::truncate(path.Text(), 0) == 0) return;
    int fd = OpenEntryForWrite(O_TRUNC);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    e->AddOsError("truncate", path.Text());
}

void FileIO::Truncate(int64_t length, Error* e) {
    if (!(Stat() & FileStatExists)) return;
    // An object that is already open is cut through its own descriptor, and `fd` stays -1 so that
    // the close below leaves that descriptor alone. Otherwise a descriptor is opened just for this
    // call. A length beyond the present size extends the file with zero bytes.
    int fd = GetFd() >= 0 ? -1 : OpenEntryForWrite(0);
    int ok = GetFd() >= 0 ? ::ftruncate(GetFd(), off_t(length)) : fd < 0 ? -1 : ::ftruncate(fd, off_t(length));
    if (fd >= 0) ::close(fd);
    if (ok != 0) e->AddOsError("truncate", path.Text());
}

void FileIO::Unlink(Error* e) {
    if (path.IsEmpty() && !held) return;
    RunJudged(HeldChangeRemove, e, [&] {
        int at;
        const char* name;
        int done = !held ? ::unlink(path.Text()) : Where(&at, &name) ? ::unlinkat(at, name, 0) : -1;
        if (done != 0 && e) e->AddOsError("unlink", path.Text());
    });
}

// Moves this entry onto the target's name, replacing a file that stands there. When neither end is
// held this is a plain rename by path; otherwise RenameHeld runs inside the judgement of both
// ends.
void FileIO::Rename(FileSys* target, Error* e) {
    if (!held && !target->IsHeld()) {
        if (RenameRaw(path.Text(), target->Path()->Text()) != 0) {
            e->AddOsError("rename", target->Path()->Text());
            return;
        }
        // The file has left this object's path, so a later cleanup must not remove whatever takes
        // that name next. A failed rename returns earlier and keeps the flag.
        deleteOnClose = 0;
        return;
    }
    // Both ends through what they hold, or by path where one holds nothing; each end judged.
    RunJudged(HeldChangeMove, e, [&] { target->RunJudged(HeldChangeReplace, e, [&] { RenameHeld(target, e); }); });
}

void FileIO::RenameHeld(FileSys* target, Error* e) {
    int from, to;
    const char *fromName, *toName;
    if (!Where(&from, &fromName)) {
        e->AddOsError("rename", path.Text());
        return;
    }
    FileIO* t = dynamic_cast<FileIO*>(target);
    // A target that is not a FileIO has no Where, so its path is used relative to the current
    // directory through AT_FDCWD. An absolute path ignores that descriptor.
    bool there = t ? t->Where(&to, &toName) : (to = AT_FDCWD, toName = target->Path()->Text(), true);
    if (!there || ::renameat(from, fromName, to, toName) != 0) {
        e->AddOsError("rename", target->Path()->Text());
        return;
    }
    deleteOnClose = 0;
}

int FileIO::RenameRaw(const char* from, const char* to) { return ::rename(from, to); }

void FileIO::Chmod(int perm, Error* e) {
    if ((type & 0xf) == FileTypeSymlink) return;
    // The umask is taken off by hand because chmod, unlike file creation, does not apply it: 0666
    // under a umask of 022 becomes 0644.
    int m = PermissionMode(perm, (type & FileModExec) != 0) & ~Umask();
    RunJudged(HeldChangeMode, e, [&] {
        int at;
        const char* name;
        int done = !held ? ::chmod(path.Text(), mode_t(m))
                   : WhereFollowed(&at, &name) ? ::fchmodat(at, name, mode_t(m), AT_SYMLINK_NOFOLLOW)
                                               : -1;
        if (done != 0 && e) e->AddOsError("chmod", path.Text());
    });
}

void FileIO::ApplyModTime(Error* e) {
    if (modTime) SetModTime(modTime, e);
}

// Sets the modification time in whole seconds and the access time to now. A held entry goes
// through WhereFollowed and never follows a link; otherwise utime works on the path and does
// follow one.
void FileIO::SetModTime(int64_t seconds, Error* e) {
    if (held) {
        RunJudged(HeldChangeTimes, e, [&] {
            struct timespec times[2] = {{0, UTIME_NOW}, {time_t(seconds), 0}};
            int at;
            const char* name;
            if ((!WhereFollowed(&at, &name) || ::utimensat(at, name, times, AT_SYMLINK_NOFOLLOW) != 0) && e)
                e->AddOsError("utime", path.Text());
        });
        return;
    }
    struct utimbuf times;
    times.actime = std::time(nullptr);
    times.modtime = time_t(seconds);
    if (::utime(path.Text(), &times) != 0 && e) e->AddOsError("utime", path.Text());
}

// Tests the permission bits of the followed file, and a failed look-up gives false. PermReadOnly
// accepts 0444 and 0555 alike. The other cases want the named bits present and ignore extra ones:
// 0755 meets PermOwnerReadExec, while 0644 fails PermReadWrite because group and others lack
// write.
bool FileIO::HasMode(int perm) {
    struct stat sb;
    if (StatEntry(&sb, true) != 0) return false;
    int bits = int(sb.st_mode) & 0777;
    switch (perm) {
    // Read-only means that no write bit is left.
    case PermReadOnly: return (bits & 0222) == 0;
    case PermReadWrite: return (bits & 0666) == 0666;
    case PermOwnerReadOnly: return (bits & 0400) == 0400;
    case PermOwnerReadExec: return (bits & 0500) == 0500;
    case PermOwnerReadWrite: return (bits & 0600) == 0600;
    case PermOwnerAll: return (bits & 0700) == 0700;
    default: return false;
    }
}

int FileIO::GetOwner() {
    struct stat sb;
    if (StatEntry(&sb, true) != 0) return 0;
    return int(sb.st_uid);
}

// Returns -1 when the look-up fails, so that an empty file, whose size is 0, can be told from a
// missing one.
int64_t FileIO::GetSize() {
    struct stat sb;
    if (StatEntry(&sb, true) != 0) return -1;
    return int64_t(sb.st_size);
}

// A null or empty value removes the attribute instead of storing an empty one. The name is copied
// into a StrBuf first because the system call needs it NUL-terminated.
void FileIO::SetAttribute(const StrPtr& name, const StrPtr* value, Error* e) {
    StrBuf n(name);
    if (!value || value->IsEmpty()) {
        if (::removexattr(path.Text(), n.Text()) != 0 && e) e->AddOsError("removexattr", path.Text());
        return;
    }
    if (::setxattr(path.Text(), n.Text(), value->Text(), size_t(value->Length()), 0) != 0 && e)
        e->AddOsError("setxattr", path.Text());
}

void FileIO::SetAttributes(StrDict* attrs, Error* e) {
    StrPtr name, value;
    for (int i = 0; attrs->GetAt(i, &name, &value); ++i) {
        SetAttribute(name, &value, e);
        // With an Error given, the first failure ends the loop and the attributes set before it
        // stay set. Without one the loop goes on to the end. An Error that already failed on entry
        // stops it after the first attribute.
        if (e && e->Test()) return;
    }
}

void FileIO::GetAttribute(const StrPtr& name, StrBuf* out, Error* e) {
    StrBuf n(name);
    out->Clear();
    for (size_t size = 1024;; size *= 2) {
        std::unique_ptr<char[]> buf(new char[size]);
        ssize_t got = ::getxattr(path.Text(), n.Text(), buf.get(), size);
        // ERANGE means the value is larger than the buffer, so the next round tries double the
        // size: 1024, then 2048, and so on. Other failures end the loop.
        if (got < 0 && errno == ERANGE) continue;
        if (got <= 0) {
            if (e) e->AddOsError("getxattr", path.Text());
            return;
        }
        out->Set(buf.get(), int(got));
        return;
    }
}

void FileIO::GetAttributes(StrDict* out, Error* e) {
    out->Clear();
    std::unique_ptr<char[]> names;
    ssize_t got;
    for (size_t size = 1024;; size *= 2) {
        names.reset(new char[size]);
        got = ::listxattr(path.Text(), names.get(), size);
        if (got < 0 && errno == ERANGE) continue;
        break;
    }
    if (got < 0) {
        if (e) e->AddOsError("listxattr", path.Text());
        return;
    }
    // listxattr returns the names one after another, each ended by a NUL, so stepping by the
    // length plus one reaches the next name and `got` bounds the walk.
    for (const char* p = names.get(); p < names.get() + got; p += std::strlen(p) + 1) {
        StrBuf value;
        // Each attribute gets its own Error, so one that cannot be read, perhaps because it was
        // removed since the listing, is left out and the others are still returned.
        Error own;
        GetAttribute(StrPtr(p), &value, &own);
        if (!own.Test()) out->Store(StrPtr(p), value);
    }
}

// --- FileIOBinary --------------------------------------------------------------------

FileIOBinary::~FileIOBinary() {
    // Both calls are made here, while the object is still a FileIOBinary: once the base destructor
    // runs, virtual calls no longer reach this class's overrides.
    DetachInterrupt();
    Cleanup();
}

// Read/write keeps the existing content, whereas plain writing empties the file unless `append` is
// set. An unknown mode is treated as writing.
int FileIOBinary::OpenFlags(int mode, bool append) {
    switch (mode) {
    case FileOpenRead: return O_RDONLY | O_CLOEXEC;
    case FileOpenReadWrite: return O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0);
    case FileOpenWrite:
    case FileOpenUntranslatedWrite:
    default: return O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    }
}

const char* FileIOBinary::OpenText(int mode) {
    switch (mode) {
    case FileOpenRead: return "open for read";
    case FileOpenReadWrite: return "open for read/write";
    case FileOpenUntranslatedWrite: return "open for untranslated write";
    case FileOpenWrite:
    default: return "open for write";
    }
}

// Readies the object for `m`, by one of three routes: a handler if there is one, the descriptor of
// a claimed temporary name, or an open by name. The state is reset first, so openErrno and tellpos
// speak of this open only.
void FileIOBinary::Open(int m, Error* e) {
    mode = m;
    openErrno = 0;
    isStd = 0;
    tellpos = 0;
    if (handler) {
        fd = handler->Open(path, m, e);
        return;
    }
    // A temporary name claimed for this object is written through the descriptor that made
    // it: opening the name again would follow whatever was put there since.
    int claimed = TakeClaim();
    if (claimed >= 0 && (m == FileOpenWrite || m == FileOpenUntranslatedWrite)) {
        fd = KeepAboveTwo(claimed);
        return;
    }
    // A claim is taken whatever the mode, so for modes that cannot use it the descriptor is closed
    // here, or it would leak; the file is then opened by name.
    if (claimed >= 0) ::close(claimed);
    int flags = OpenFlags(m, false);
    if (type & FileModExclusive) flags |= O_EXCL;
    OpenDescriptor(flags, e);
}

void FileIOBinary::OpenDescriptor(int flags, Error* e) {
    if (path == StrPtr("-")) {
        // Text still in stdio's buffer is flushed first, since Write goes straight to descriptor 1
        // and would otherwise come out ahead of it.
        if (mode == FileOpenWrite) std::fflush(stdout);
        fd = mode == FileOpenRead ? 0 : 1;
        EnsureStdOpen(fd);
        isStd = 1;
        return;
    }
    int got, at;
    const char* name;
    // A held entry is never opened through a link: a new file goes to the entry itself, an
    // existing one is read where the hold found its content.
    bool create = (flags & O_CREAT) != 0;
    if (held) flags |= O_NOFOLLOW;
    // Where names the entry itself, for a file that may have to be created; WhereFollowed names
    // the place of existing content. An open interrupted by a signal is tried again, with the
    // place worked out anew.
    do got = (create ? Where(&at, &name) : WhereFollowed(&at, &name)) ? ::openat(at, name, flags, 0666) : -1;
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        openErrno = errno;
        e->AddOsError(OpenText(mode), path.Text());
        // A file that another process created must not be removed by this object's Cleanup.
        if ((flags & O_CREAT) && (flags & O_EXCL)) deleteOnClose = 0;
        fd = -1;
        return;
    }
    fd = KeepAboveTwo(got);
}

// Writes all `length` bytes or adds an error. tellpos and the digest advance by what was really
// written: if 60 of 100 bytes go down before the disk fills, both move on by 60.
void FileIOBinary::Write(const char* bytes, int length, Error* e) {
    if (handler) {
        handler->Write(bytes, length, e);
        if (!e->Test()) {
            tellpos += length;
            if (digest && length) FeedDigest(digest, bytes, length);
        }
        return;
    }
    // A short write (a disk filling up, a signal) is continued until every byte is down or
    // write(2) reports why it cannot go on: the tail is never dropped in silence.
    const char* p = bytes;
    int left = length;
    while (left > 0) {
        ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            e->AddOsError("write", path.Text());
            break;
        }
        if (n == 0) {
            // write gave no error of its own here, so errno is set for the message, and leaving
            // the loop keeps it from spinning on zero progress.
            errno = ENOSPC;
            e->AddOsError("write", path.Text());
            break;
        }
        p += n;
        left -= int(n);
    }
    int done = int(p - bytes);
    tellpos += done;
    if (digest && done) FeedDigest(digest, bytes, done);
}

// Makes one read and returns its count, which may be less than `length`; 0 means the end of the
// file and -1 a failure. Callers that need a full buffer must loop. The digest takes just the
// bytes returned.
int FileIOBinary::Read(char* buffer, int length, Error* e) {
    if (handler) {
        int n = handler->Read(buffer, length, e);
        if (n > 0) {
            tellpos += n;
            if (digest) FeedDigest(digest, buffer, n);
        }
        return n;
    }
    ssize_t n;
    do n = ::read(fd, buffer, size_t(length));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        e->AddOsError("read", path.Text());
        return -1;
    }
    tellpos += n;
    if (digest && n) FeedDigest(digest, buffer, int(n));
    return int(n);
}

// Ends the use of the descriptor. The steps before close need it open, and the time is set after
// the last write, which would itself change it. A second call finds fd at -1 and does nothing,
// unless a handler is in use.
void FileIOBinary::Close(Error* e) {
    if (handler) {
        handler->Close(e);
        fd = -1;
        return;
    }
    // The standard streams belong to the process, so the object only lets go of the descriptor and
    // does not close it.
    if (isStd) {
        isStd = 0;
        fd = -1;
        return;
    }
    if (fd < 0) return;
    if (type & FileModSync) Fsync(e);
    if (dropCache && SettingsTable::Value(TuneFilesysCachehint)) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // The mode goes to the file just written, through its descriptor: the name may have been
    // swapped for a link meanwhile.
    if (mode == FileOpenWrite) ChmodOpen(e);
    // So does the time: after the close only the name would be left to set it by.
    bool timed = false;
    if (mode == FileOpenWrite && modTime) {
        struct timespec times[2] = {{0, UTIME_NOW}, {time_t(modTime), 0}};
        timed = ::futimens(fd, times) == 0;
    }
    if (::close(fd) != 0) e->AddOsError("close", path.Text());
    // The number is given up even when close reports an error: Linux has released it by then, and
    // closing it again could hit a file opened since.
    fd = -1;
    // Setting the time by name is the fallback for when futimens failed.
    if (mode == FileOpenWrite && modTime && !timed) SetModTime(modTime, e);
}

void FileIOBinary::ChmodOpen(Error* e) {
    if ((type & 0xf) == FileTypeSymlink) return;
    int m = PermissionMode(perms, (type & FileModExec) != 0) & ~Umask();
    if (::fchmod(fd, mode_t(m)) != 0) e->AddOsError("chmod", path.Text());
}

void FileIOBinary::Fsync(Error* e) {
    if (fd >= 0 && ::fsync(fd) != 0) e->AddOsError("fsync", path.Text());
}

int FileIOBinary::LinkCount() {
    struct stat sb;
    if (fd < 0 || ::fstat(fd, &sb) != 0) return -1;
    return int(sb.st_nlink);
}

int64_t FileIOBinary::GetSize() {
    struct stat sb;
    // While open, the size comes from the descriptor, so it is that of the file being used even if
    // its name now leads elsewhere.
    if (fd >= 0) return ::fstat(fd, &sb) == 0 ? int64_t(sb.st_size) : -1;
    return FileIO::GetSize();
}

void FileIOBinary::Seek(int64_t offset, Error* e) {
    if (handler) handler->Seek(offset, e);
    else if (::lseek(fd, off_t(offset), SEEK_SET) < 0) e->AddOsError("seek", path.Text());
    tellpos = offset;
}

// True when the last open by name failed because the file was there already, which O_EXCL, added
// by Open for FileModExclusive, brings about.
bool FileIOBinary::OpenFoundExisting() { return openErrno == EEXIST; }

// --- FileIODir -----------------------------------------------------------------------

FileIODir::~FileIODir() {
    DetachInterrupt();
    Cleanup();
}

void FileIODir::Cleanup() {
    if (!deleteOnClose || path.IsEmpty()) return;
    // Cleared before the removal so that a further call does nothing. What RemoveTree reports goes
    // to a throwaway Error, as this also runs from the destructor, where no caller can receive it.
    deleteOnClose = 0;
    Error ignore;
    RemoveTree(path, &ignore);
}

// --- FileIOSymlink -------------------------------------------------------------------

FileIOSymlink::~FileIOSymlink() {
    DetachInterrupt();
    Cleanup();
}

// For reading, loads the link's target and adds a newline, so that Read delivers it like a
// one-line text file. For other modes it only empties the buffer that Write fills. After a failure
// the buffer is empty and Read returns 0.
void FileIOSymlink::Open(int m, Error* e) {
    mode = m;
    readPos = 0;
    target.Clear();
    if (m != FileOpenRead) return;
    // The target is read whole: a buffer that proves too small grows until readlink leaves room,
    // since a cut target would name another file.
    int size = SettingsTable::Value(TuneFilesysMaxsymlink);
    if (size < 1) size = 1;
    for (;;) {
        std::unique_ptr<char[]> buf(new char[size_t(size)]);
        int at;
        const char* name;
        ssize_t n = Where(&at, &name) ? ::readlinkat(at, name, buf.get(), size_t(size)) : -1;
        if (n < 0) {
            e->AddOsError("readlink", path.Text());
            return;
        }
        // readlink cuts a long target without saying so, so a full buffer proves nothing. With
        // size 4 and target "abcd" it returns 4, and the next round with 8 returns 4 again and is
        // accepted.
        if (n < size) {
            target.Set(buf.get(), int(n));
            target.Append("\n");
            return;
        }
        size *= 2;
    }
}

// Only gathers the text, which may come in several pieces; the link itself is made by Close.
void FileIOSymlink::Write(const char* bytes, int length, Error* e) {
    (void)e;
    target.Append(bytes, length);
}

int FileIOSymlink::Read(char* buffer, int length, Error* e) {
    (void)e;
    int n = target.Length() - readPos;
    if (n > length) n = length;
    if (n <= 0) return 0;
    std::memcpy(buffer, target.Text() + readPos, size_t(n));
    readPos += n;
    return n;
}

// After writing, makes the link from the gathered text up to its first newline: "lib/x\n" leads to
// "lib/x". Nothing is created if no text came or `e` already holds a failure, so a half-delivered
// target leaves no link behind.
void FileIOSymlink::Close(Error* e) {
    if (mode == FileOpenWrite && target.Length() && !e->Test()) {
        if (const char* nl = static_cast<const char*>(std::memchr(target.Text(), '\n', size_t(target.Length()))))
            target.SetLength(int(nl - target.Text()));
        target.Terminate();
        int at;
        const char* name;
        // symlinkat stops at a NUL byte: the link would lead elsewhere than the text it was given.
        bool whole = !std::memchr(target.Text(), '\0', size_t(target.Length()));
        if (!whole) errno = EINVAL;
        if (!whole || !Where(&at, &name) || ::symlinkat(target.Text(), at, name) != 0)
            e->AddOsError("symlink", path.Text());
    }
    target.Clear();
    readPos = 0;
    // A second Close (Cleanup at destruction) must not create the link again.
    mode = FileOpenRead;
}

// The times of a symbolic link are its own, so this and the two methods below do not follow it,
// unlike those of FileIO. A failed look-up gives zero.
int64_t FileIOSymlink::ModTime() {
    struct stat sb;
    if (StatEntry(&sb, false) != 0) return 0;
    return int64_t(sb.st_mtime);
}

struct timespec FileIOSymlink::ModTimeNs() {
    struct stat sb;
    if (StatEntry(&sb, false) != 0) return {};
    return sb.st_mtim;
}

int64_t FileIOSymlink::AccessTime() {
    struct stat sb;
    if (StatEntry(&sb, false) != 0) return 0;
    return int64_t(sb.st_atime);
}

// --- FileIOUnavailable ---------------------------------------------------------------

void FileIOUnavailable::Report(int type, Error* e) {
    StrBuf code;
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%x", unsigned(type));
    code.Set(hex);
    e->Set(MsgFileIO::TypeUnavailable) << code;
}

void FileIOUnavailable::Open(int m, Error* e) {
    mode = m;
    fd = -1;
    Report(type, e);
}

void FileIOUnavailable::Write(const char* bytes, int length, Error* e) {
    (void)bytes;
    (void)length;
    Report(type, e);
}

// Returns -1, as a failed FileIOBinary::Read does, so that callers do not take it for the end of
// the file.
int FileIOUnavailable::Read(char* buffer, int length, Error* e) {
    (void)buffer;
    (void)length;
    Report(type, e);
    return -1;
}
