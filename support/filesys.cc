// The FileSys base: factory, whole-file helpers, base behaviours and the directory operations
// that the file classes themselves need.
#include "support/filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/dirhandle.h"
#include "support/error.h"
#include "support/fileio.h"
#include "support/fileioapple.h"
#include "support/fileiobuffer.h"
#include "support/fileiocompress.h"
#include "support/interrupt.h"
#include "support/lowercase.h"
#include "support/md5.h"
#include "support/pathsys.h"
#include "support/settingstable.h"
#include "support/shadigest.h"
#include "support/strutil.h"
#include "support/vararray.h"

namespace {

// Read when an object is created; each object then remembers in `registered` whether it was added,
// so flipping the switch affects later objects only.
std::atomic<bool> interruptCleanup{false};
// -1 means not read yet. Once filled, the value stays for the life of the process, and a later
// umask call is not noticed.
std::atomic<int> cachedUmask{-1};

int LineEndFromType(int type) {
    switch (type & FileLineEndMask) {
    case 0x2000: return LineEndCr;
    case 0x3000: return LineEndCrLf;
    case 0x4000: return LineEndLfAcceptCrLf;
    default: return LineEndRaw;
    }
}

// The umask from /proc, which reads it without the moment of umask(0) during which another
// thread would create files with mode 0666; umask(0) and back only when /proc is missing.
int ReadUmask() {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        int value = -1;
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "Umask:", 6) == 0) {
                // The mask is printed in octal, hence base 8: a line ending in 0022 gives 022.
                // strtol skips the white space after the colon.
                value = int(std::strtol(line + 6, nullptr, 8));
                break;
            }
        }
        std::fclose(f);
        if (value >= 0) return value & 0777;
    }
    mode_t old = ::umask(0);
    ::umask(old);
    return int(old) & 0777;
}

// Parent directory of a Unix path: "" when it has no directory part.
StrBuf ParentOf(const StrPtr& path) {
    // Runs of slashes before the last component are dropped too: "a//b" gives "a", "/b" gives "/",
    // and "b" gives the empty string. Callers that climb upwards rely on "" and "/" as the two
    // ends.
    StrBuf parent;
    const char* text = path.Text();
    const char* slash = static_cast<const char*>(::memrchr(text, '/', size_t(path.Length())));
    if (!slash) return parent;
    const char* end = slash;
    while (end > text && end[-1] == '/') --end;
    if (end == text) end = text + 1;  // the root itself
    parent.Set(text, int(end - text));
    return parent;
}

}  // namespace

// Tunables by name, for code that has no index at hand; the fallback answers unknown names.
int FileSysTunable(const char* name, int fallback) {
    // The index is checked against kIntCount as well, so a name that is known but lies outside the
    // integer settings also yields the fallback.
    int i = SettingsTable::Index(name);
    return i >= 0 && i < SettingsTable::kIntCount ? SettingsTable::Value(i) : fallback;
}

// The running digest is fed here, by every class that sees the bytes pass.
void FeedDigest(MD5* digest, const char* bytes, int length) {
    if (digest) digest->Update(bytes, length);
}

// Optional hook, asked once in the FileSys constructor for the character set of both path and
// content. Objects built before it is set keep their defaults.
int (*FileSys::currentCharSet)() = nullptr;

namespace {

// A slot with a null `make` is free. The table lets kinds be supplied from elsewhere without this
// factory naming their classes.
struct RegisteredKind {
    int kind;
    FileSys::KindMaker make;
};
RegisteredKind registeredKinds[4];

// A kind nobody registered still yields an object, FileIOUnavailable, so Create returns null only
// for kinds it does not know at all.
FileSys* MakeRegistered(int kind, int lineEnd) {
    for (const RegisteredKind& r : registeredKinds)
        if (r.make && r.kind == kind) return r.make(lineEnd);
    return new FileIOUnavailable;
}

}  // namespace

// Takes the first slot that is free or already has this kind, so registering a kind again replaces
// its maker. If other kinds fill all four slots, the table stays as it is.
void FileSys::RegisterKind(int kind, KindMaker make) {
    for (RegisteredKind& r : registeredKinds) {
        if (!r.make || r.kind == kind) {
            r = {kind, make};
            return;
        }
    }
}

// --- Factory -------------------------------------------------------------------------

FileSys* FileSys::Create(int type, FileSysIoHandler* io) {
    // The caller owns the result. The kind bits choose the class, and the line-end and compression
    // bits refine that choice. An unknown kind returns null before `io` is stored, so the handler
    // then remains the caller's to release.
    int lineEnd = LineEndFromType(type);
    FileSys* f = nullptr;
    switch (type & FileKindMask) {
    case FileTypeText: f = new FileIOBuffer(lineEnd); break;
    case FileTypeBinary:
        // Any compression bit is enough to select the compressing class; the full type code is
        // stored below for it to tell the modes apart.
        if (type & FileModCompressMask) f = new FileIOCompress;
        else f = new FileIOBinary;
        break;
    case FileTypeDirectory: f = new FileIODir; break;
    case FileTypeSymlink: f = new FileIOSymlink; break;
    case FileTypeResource: f = new FileIOResource; break;
    case FileTypeEmpty: f = new FileIOEmpty; break;
    case FileTypeAppend: f = new FileIOAppend(lineEnd); break;
    case FileTypeUnicode:
    case FileTypeUtf16:
    case FileTypeUtf8: f = MakeRegistered(type & FileKindMask, lineEnd); break;
    case FileTypeAppleText:
    case FileTypeAppleBinary: f = new FileIOApple; break;
    default: return nullptr;
    }
    f->type = type;
    f->handler = io;
    // Registered only once type and handler are in place, as the callback may run Close and Unlink
    // on the object at any time from here on.
    if (InterruptCleanup()) {
        InterruptHandlers::Add(InterruptCallback, f);
        f->registered = true;
    }
    return f;
}

void FileSys::Create(std::unique_ptr<FileSys>* out, int type) { out->reset(Create(type, nullptr)); }

void FileSys::CreateTemp(std::unique_ptr<FileSys>* out, int type) {
    Create(out, type);
    if (!*out) return;
    (*out)->DeleteOnClose();
    (*out)->SetTempInTempDir();
}

// Only files marked delete-on-close are touched; for others an interrupt leaves the descriptor to
// the end of the process.
void FileSys::InterruptCallback(void* data) {
    FileSys* f = static_cast<FileSys*>(data);
    if (f->deleteOnClose) f->Cleanup();
}

void FileSys::SetInterruptCleanup(bool on) { interruptCleanup = on; }
bool FileSys::InterruptCleanup() { return interruptCleanup; }

FileSys::FileSys() {
    if (currentCharSet) pathCharSet = contentCharSet = currentCharSet();
}

// Leaves the interrupt list first, so that no callback can get a pointer to a dying object.
// Closing the file is up to the derived destructors: a virtual Close called from here would no
// longer reach them.
FileSys::~FileSys() {
    DetachInterrupt();
    if (handler) handler->Release();
    if (claimFd >= 0) ::close(claimFd);
}

// Takes ownership of fd and closes any earlier claim. The path is recorded because the claim is
// good for that path only.
void FileSys::KeepClaim(int fd) {
    if (claimFd >= 0) ::close(claimFd);
    claimFd = fd;
    claimPath.Set(path);
}

// Hands the descriptor over once; the caller must close it. If the path has changed since
// KeepClaim, the claim is closed instead and -1 returned, so a descriptor is not used for a
// different file.
int FileSys::TakeClaim() {
    int fd = claimFd;
    claimFd = -1;
    if (fd >= 0 && !(claimPath == path)) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// From here on Where resolves the object as `name` inside the open directory and no longer through
// `path`. A null `dir` is allowed and makes every lookup fail with ENOENT. Any held target
// belonged to the previous hold and is dropped.
void FileSys::HoldIn(std::shared_ptr<DirHandle> dir, const StrPtr& name, HoldJudge* by) {
    held = true;
    heldDir = std::move(dir);
    heldName.Set(name);
    judge = by;
    targetHeld = false;
    targetDir.reset();
    targetName.Clear();
    HoldChanged();
}

// Sets the place used by operations that follow a link, which WhereFollowed reports; the hold on
// the object itself is unchanged.
void FileSys::HoldTarget(std::shared_ptr<DirHandle> dir, const StrPtr& name) {
    targetHeld = true;
    targetDir = std::move(dir);
    targetName.Set(name);
    HoldChanged();
}

// Prefers the other object's link target, then its own place. If the other is not held at all, the
// target directory is null, so WhereFollowed fails with ENOENT instead of falling back to the
// plain path.
void FileSys::HoldTargetOf(FileSys* other) {
    if (other->targetHeld) HoldTarget(other->targetDir, other->targetName);
    else HoldTarget(other->held ? other->heldDir : nullptr, other->heldName);
}

void FileSys::ShareHold(FileSys* other) {
    Set(*other->Path());
    if (!other->held) return;
    HoldIn(other->heldDir, other->heldName, other->judge);
    if (other->targetHeld) HoldTarget(other->targetDir, other->targetName);
}

// Without a hold or a judge the action simply runs. The result tells whether it was allowed, not
// whether it worked: failures of `act` show only in the error it captured.
bool FileSys::RunJudged(HeldChange kind, Error* e, const std::function<void()>& act) {
    if (!held || !judge) {
        act();
        return true;
    }
    return judge->Run(this, kind, e, act);
}

void FileSys::DropHold() {
    held = false;
    heldDir.reset();
    heldName.Clear();
    judge = nullptr;
    targetHeld = false;
    targetDir.reset();
    targetName.Clear();
}

// Gives the directory descriptor and name for the *at system calls: AT_FDCWD with the path when
// not held, else the held pair. Both are borrowed, so the caller must not close the descriptor or
// keep the name past a change of path or hold. On false, errno is set.
bool FileSys::Where(int* dirFd, const char** name) const {
    if (!held) {
        *dirFd = AT_FDCWD;
        *name = path.Text();
        return true;
    }
    if (!heldDir) {
        errno = ENOENT;
        return false;
    }
    *dirFd = heldDir->Fd();
    *name = heldName.Text();
    return true;
}

bool FileSys::WhereFollowed(int* dirFd, const char** name) const {
    if (!targetHeld) return Where(dirFd, name);
    if (!targetDir) {
        errno = ENOENT;
        return false;
    }
    *dirFd = targetDir->Fd();
    *name = targetName.Text();
    return true;
}

void FileSys::DetachInterrupt() {
    // Remembered per object, so that a switch flipped meanwhile leaves no node behind.
    if (!registered) return;
    // Cleared before the removal, which makes a second call do nothing.
    registered = false;
    InterruptHandlers::Remove(this);
}

// --- Static helpers ----------------------------------------------------------------

int FileSys::BufferSize() { return SettingsTable::Value(TuneFilesysBufsize); }

// Only the exact text "rw" gives write permission; anything else, "RW" included, means read-only.
int FileSys::PermissionFromText(const char* text) {
    return std::strcmp(text, "rw") == 0 ? PermReadWrite : PermReadOnly;
}

bool FileSys::IsRelative(const StrBuf& path) { return path.Length() == 0 || path.Text()[0] != '/'; }

bool FileSys::FileExists(const char* path) {
    if (!path) return false;
    FileIOBinary f;
    f.Set(StrPtr(path));
    return (f.Stat() & FileStatExists) != 0;
}

// A path without a directory part lies in the current directory, so nothing is missing. Links are
// followed: a link to a directory counts as a parent, a plain file in its place does not.
bool FileSys::ParentMissing(FileSys* f) {
    StrBuf parent = ParentOf(*f->Path());
    if (parent.IsEmpty()) return false;
    struct stat sb;
    return ::stat(parent.Text(), &sb) != 0 || !S_ISDIR(sb.st_mode);
}

// Finds out by really opening the file for reading and writing. On failure `name` gets the last
// path component. A path without a slash is not tried and returns false.
bool FileSys::CannotCreate(const StrPtr& path, StrBuf* name) {
    const char* slash = static_cast<const char*>(::memrchr(path.Text(), '/', size_t(path.Length())));
    if (!slash) return false;
    FileIOBinary f;
    f.Set(path);
    // Must be asked before Open, which may create the file. The answer decides whether the file is
    // removed again afterwards.
    bool existed = (f.Stat() & FileStatExists) != 0;
    Error e;
    f.Open(FileOpenReadWrite, &e);
    if (e.Test()) {
        name->Set(slash + 1);
        return true;
    }
    f.Close(&e);
    if (!existed) f.Unlink(nullptr);
    return false;
}

// These are modes before the umask. Callers here mask them themselves: 0666 with a umask of 022
// gives 0644.
int FileSys::PermissionMode(int perm, bool exec) {
    switch (perm) {
    case PermReadOnly: return exec ? 0555 : 0444;
    case PermOwnerReadOnly: return exec ? 0511 : 0400;
    case PermOwnerReadExec: return 0500;
    case PermOwnerReadWrite: return 0600;
    case PermOwnerAll: return 0700;
    case PermReadWrite:
    default: return exec ? 0777 : 0666;
    }
}

int FileSys::Umask() {
    int m = cachedUmask.load();
    if (m < 0) {
        m = ReadUmask();
        cachedUmask.store(m);
    }
    return m;
}

// --- Whole-file helpers ------------------------------------------------------------

void FileSys::ReadFile(StrBuf* out, Error* e) {
    out->Clear();
    Open(FileOpenRead, e);
    if (e->Test()) return;
    int block = BufferSize();
    for (;;) {
        // Each round reserves one block at the end of the string, reads into it and cuts the
        // length back to what arrived. With a block of 4096, a 5000-byte file goes 4096, 904, then
        // 0. A short read does not end the loop; only 0 or a failure does.
        int have = out->Length();
        char* room = out->Alloc(block);
        if (!room) {
            // The string cannot grow further; reading on would drop bytes unseen.
            errno = EFBIG;
            e->AddOsError("read", path.Text());
            break;
        }
        int n = Read(room, block, e);
        out->SetLength(have + (n > 0 ? n : 0));
        if (n <= 0 || e->Test()) break;
    }
    out->Terminate();
    // After a failure Cleanup closes without overwriting the first error, and also deletes the
    // file if it is marked delete-on-close.
    if (!e->Test()) Close(e);
    else Cleanup();
}

void FileSys::WriteFile(const StrPtr& data, Error* e) {
    Open(FileOpenWrite, e);
    if (e->Test()) return;
    Write(data.Text(), data.Length(), e);
    // Close reports into `e` as well, since a write failure may surface only there.
    if (!e->Test()) Close(e);
    else Cleanup();
}

// True means the contents differ. A failure also returns false, so the caller must test `e` before
// taking false for equal. Both files are opened and closed here.
bool FileSys::Compare(FileSys* other, Error* e) {
    Open(FileOpenRead, e);
    if (e->Test()) return false;
    other->Open(FileOpenRead, e);
    if (e->Test()) {
        Error ignore;
        Close(&ignore);
        return false;
    }
    int block = BufferSize();
    ByteBuffer a, b;
    a.Resize(unsigned(block));
    b.Resize(unsigned(block));
    bool differ = false;
    for (;;) {
        int na = Read(a.data, block, e);
        if (e->Test()) break;
        int nb = other->Read(b.data, block, e);
        if (e->Test()) break;
        // Unequal counts decide before any byte is compared. The clamp to 0 keeps a negative count
        // from turning into a huge size_t.
        if (na != nb || std::memcmp(a.data, b.data, size_t(na > 0 ? na : 0)) != 0) {
            differ = true;
            break;
        }
        if (na <= 0) break;
    }
    Error ignore;
    Close(&ignore);
    other->Close(&ignore);
    return e->Test() ? false : differ;
}

void FileSys::Copy(FileSys* target, int perm, Error* e) {
    Open(FileOpenRead, e);
    if (e->Test()) return;
    // Has to precede Open, which is where the target gets created.
    target->SetPerm(perm);
    target->Open(FileOpenWrite, e);
    if (e->Test()) {
        Error ignore;
        Close(&ignore);
        return;
    }
    int block = BufferSize();
    ByteBuffer buf;
    buf.Resize(unsigned(block));
    for (;;) {
        int n = Read(buf.data, block, e);
        if (n <= 0 || e->Test()) break;
        target->Write(buf.data, n, e);
        if (e->Test()) break;
    }
    // Both files are closed even when the loop ended in an error. The target's mode is set only if
    // everything up to its close succeeded; a failed copy leaves its partial target to the caller.
    Close(e);
    target->Close(e);
    if (!e->Test()) target->Chmod(perm, e);
}

void FileSys::RewriteInPlace(int perm, Error* e) {
    // Judged as the change of mode it is: a refused one makes no copy either.
    RunJudged(HeldChangeMode, e, [&] {
        Chmod(perm, e);
        if (!e->Test()) return;
        // A file this user cannot chmod still gets the mode by being replaced with a copy.
        std::unique_ptr<FileSys> copy(Create(type));
        if (!copy) return;
        // The copy has its own error, so if any step fails the caller still sees why the chmod
        // failed. Only a successful rename clears that error. An abandoned copy goes away through
        // its delete-on-close mark.
        Error e2;
        copy->DeleteOnClose();
        copy->SetTempBeside(this);
        Copy(copy.get(), perm, &e2);
        if (e2.Test()) return;
        copy->Rename(this, &e2);
        if (!e2.Test()) e->Clear();
    });
}

// Both files must already be open, and both stay open. A source that ends early stops the copy
// without an error, so fewer than `length` bytes may arrive.
void FileSys::CopyRange(int64_t offset, int64_t length, FileSys* target, int64_t targetOffset, Error* e) {
    Seek(offset, e);
    if (e->Test()) return;
    target->Seek(targetOffset, e);
    if (e->Test()) return;
    int block = BufferSize();
    ByteBuffer buf;
    buf.Resize(unsigned(block));
    while (length > 0) {
        // For a length of 10000 and a block of 4096 the requests are 4096, 4096 and 1808, so the
        // source is not read past the range.
        int want = length < block ? int(length) : block;
        int n = Read(buf.data, want, e);
        if (n <= 0 || e->Test()) break;
        target->Write(buf.data, n, e);
        if (e->Test()) break;
        length -= n;
    }
}

// --- Base behaviours ---------------------------------------------------------------

void FileSys::SetAttribute(const StrPtr& name, const StrPtr* value, Error* e) { (void)name; (void)value; (void)e; }
void FileSys::SetAttributes(StrDict* attrs, Error* e) { (void)attrs; (void)e; }
// The base versions set no error and leave `out` untouched, so the caller must pass it in empty to
// tell that there was no attribute.
void FileSys::GetAttribute(const StrPtr& name, StrBuf* out, Error* e) { (void)name; (void)out; (void)e; }
void FileSys::GetAttributes(StrDict* out, Error* e) { (void)out; (void)e; }

// Returns 1 for a line ended by a newline, which is not stored, and 0 at the end of the file. -1
// stands for a failure, a last line without newline, or a line that reached the buffer size; what
// was read is then in `out`. "ab\ncd" gives 1 with "ab", -1 with "cd", then 0. Single-byte reads
// leave the file position right after the newline.
int FileSys::ReadLine(StrBuf* out, Error* e) {
    out->Clear();
    int limit = BufferSize();
    char c;
    int result = -1;
    while (out->Length() < limit) {
        int n = Read(&c, 1, e);
        if (n < 0 || e->Test()) break;
        if (n == 0) {
            result = out->Length() ? -1 : 0;
            break;
        }
        if (c == '\n') {
            result = 1;
            break;
        }
        out->Extend(c);
    }
    // Extend leaves the text open; every way out hands back a terminated line.
    if (out->Size()) out->Terminate();
    return result;
}

// Errors are dropped because this runs on paths that already have one to report or cannot report
// any, such as the interrupt callback.
void FileSys::Cleanup() {
    Error ignore;
    Close(&ignore);
    // Once: every destructor level cleans up, and a second unlink would delete
    // a file that someone else has created at the path since.
    if (deleteOnClose) {
        deleteOnClose = 0;
        Unlink(nullptr);
    }
}

// --- Directory operations ----------------------------------------------------------

StrArray* FileSys::ListDir(Error* e) {
    int at;
    const char* name;
    // A held name must be the directory itself, hence O_NOFOLLOW; an ordinary path may lead
    // through a link. If Where fails, its ENOENT is what gets reported.
    int fd = Where(&at, &name) ? ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (held ? O_NOFOLLOW : 0)) : -1;
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        // fdopendir owns the descriptor only when it succeeds; then closedir closes it.
        if (fd >= 0) ::close(fd);
        e->AddOsError("opendir", path.Text());
        return nullptr;
    }
    // The caller owns the array. An empty directory gives an empty array, while null means
    // failure.
    StrArray* names = new StrArray;
    while (struct dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        names->Put()->Set(d->d_name);
    }
    ::closedir(dir);
    return names;
}

// Creates the directories above `name`, not `name` itself. For "a/b/c" it recurses until the
// parent is empty, then makes "a" and "a/b" on the way back.
void FileSys::MakeDirs(const StrPtr& name, Error* e) {
    StrBuf parent = ParentOf(name);
    if (parent.IsEmpty()) return;
    struct stat sb;
    if (::stat(parent.Text(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_nlink > 0) return;
    MakeDirs(parent, e);
    if (e->Test()) return;
    // EEXIST is accepted because another process may have made the directory since the stat.
    if (::mkdir(parent.Text(), 0777) != 0 && errno != EEXIST) e->AddOsError("mkdir", parent.Text());
}

namespace {

// Removes everything inside the directory open on dirFd, depth first. Every step goes through
// a descriptor opened without following links, so a link met anywhere (or swapped in while
// the walk runs) is removed itself and the tree it points at is left alone.
void RemoveEntriesAt(int dirFd, const StrBuf& dirName, Error* e) {
    // closedir closes the descriptor it was given, so the listing runs on a duplicate; dirFd is
    // still needed for the *at calls and belongs to the caller.
    int listFd = ::dup(dirFd);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        e->AddOsError("opendir", dirName.Text());
        return;
    }
    while (struct dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        // This joined path is used for messages only; the removal itself goes by dirFd and the
        // entry's name.
        StrBuf child(dirName);
        child << "/" << d->d_name;
        struct stat sb;
        if (::fstatat(dirFd, d->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode)) {
            int childFd = ::openat(dirFd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd < 0) {
                e->AddOsError("opendir", child.Text());
                break;
            }
            RemoveEntriesAt(childFd, child, e);
            // Only once the directory is empty: the new mode has no search permission, without
            // which an ordinary user could no longer reach the entries inside.
            if (!e->Test()) ::fchmod(childFd, mode_t(FileSys::PermissionMode(PermReadWrite, false) & ~FileSys::Umask()));
            ::close(childFd);
            if (e->Test()) break;
            if (::unlinkat(dirFd, d->d_name, AT_REMOVEDIR) != 0) {
                StrBuf text;
                Error::ErrnoText(&text);
                e->AddOsError("rmdir", text.Text());
                break;
            }
        } else if (::unlinkat(dirFd, d->d_name, 0) != 0) {
            e->AddOsError("unlink", child.Text());
            break;
        }
    }
    ::closedir(dir);
}

}  // namespace

// A path that does not exist counts as done and sets no error. The first failure inside stops the
// walk and leaves the remaining tree in place.
void FileSys::RemoveTree(const StrPtr& name, Error* e) {
    StrBuf dirName(name);
    struct stat sb;
    if (::lstat(dirName.Text(), &sb) != 0) return;
    // The path itself is not followed either: a link named here is no directory of ours.
    int fd = ::open(dirName.Text(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        e->AddOsError("opendir", dirName.Text());
        return;
    }
    RemoveEntriesAt(fd, dirName, e);
    if (!e->Test()) ::fchmod(fd, mode_t(PermissionMode(PermReadWrite, false) & ~Umask()));
    ::close(fd);
    if (e->Test()) return;
    if (::rmdir(dirName.Text()) != 0) {
        StrBuf text;
        Error::ErrnoText(&text);
        e->AddOsError("rmdir", text.Text());
    }
}

// Climbs from the parent of `name`, removing directories until one is not empty. For "a/b/c" it
// tries "a/b", then "a". It ends quietly at the root, at stopDir, or at the current directory if
// keepCwd is set; these are compared as text.
void FileSys::RemoveEmptyDirs(const StrPtr& name, Error* e) {
    StrBuf parent = ParentOf(name);
    while (!parent.IsEmpty() && !(parent == StrPtr("/"))) {
        if (keepCwd) {
            char cwd[2048];
            if (!::getcwd(cwd, sizeof cwd)) {
                e->AddOsError("getcwd", parent.Text());
                return;
            }
            if (parent == StrPtr(cwd)) return;
        }
        if (stopDir.Length() && parent == stopDir) return;
        // rmdir doubles as the test for emptiness, as it refuses a directory with entries.
        if (::rmdir(parent.Text()) != 0) {
            StrBuf store(parent);
            store << "/.DS_Store";
            FileIOBinary lister;
            lister.Set(parent);
            Error ignore;
            std::unique_ptr<StrArray> names(lister.ListDir(&ignore));
            // A directory whose sole entry is the macOS file .DS_Store counts as empty; with any
            // other content it is kept.
            if (!names || names->Count() != 1 || !(*names->Get(0) == StrPtr(".DS_Store"))) return;
            if (::unlink(store.Text()) != 0 || ::rmdir(parent.Text()) != 0) return;
        }
        parent = ParentOf(parent);
    }
}

// --- Path tests ------------------------------------------------------------------------

namespace {

// A ".." component anywhere: at the start or after a '/', followed by '/' or the end.
bool HasParentComponent(const StrPtr& p) {
    const char* t = p.Text();
    int n = p.Length();
    // "..", "../a" and "a/../b" match, whereas "a..b" and "..." do not, because the two dots must
    // fill the whole component.
    for (int i = 0; i + 1 < n; ++i) {
        if (t[i] != '.' || t[i + 1] != '.') continue;
        if ((i == 0 || t[i - 1] == '/') && (i + 2 == n || t[i + 2] == '/')) return true;
    }
    return false;
}

bool CurrentDir(StrBuf* out) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return false;
    out->Set(cwd);
    return true;
}

}  // namespace

// An empty list means no restriction. Otherwise the path must lie within one of the entries
// separated by semicolons. A path with ".." is refused outright, and so is everything when the
// current directory cannot be found.
bool FileSys::IsUnderPathList(const StrPtr& list) {
    if (list.IsEmpty()) return true;
    if (HasParentComponent(path)) return false;
    StrBuf cwd;
    if (!CurrentDir(&cwd)) return false;
    std::unique_ptr<PathSys> subject(PathSys::Create());
    // A relative path lies under the current directory.
    *subject = IsRelative(path) ? StrPtr(cwd) : StrPtr(path);
    const char* p = list.Text();
    const char* end = p + list.Length();
    while (p < end) {
        const char* semi = static_cast<const char*>(std::memchr(p, ';', size_t(end - p)));
        const char* stop = semi ? semi : end;
        StrBuf entry;
        entry.Set(p, int(stop - p));
        p = semi ? semi + 1 : end;
        if (entry.IsEmpty()) continue;
        // The leading dot is replaced by the current directory. With "/w" as that directory, the
        // list "/a;;./b" is checked as "/a" and "/w/b"; the empty entry is skipped.
        if (entry.Text()[0] == '.') {
            StrBuf rest(entry.Text() + 1);
            entry = cwd;
            entry << rest;
        }
        if (subject->IsWithin(entry)) return true;
    }
    return false;
}

void FileSys::LowerCasePath() {
    bool utf8 = pathCharSet == 1 || pathCharSet == 18;
    // Folding goes into a separate string, so a failed UTF-8 conversion leaves the path unchanged
    // for the plain lowering below.
    StrBuf folded;
    if (utf8 && LowerCaseUtf8(path, &folded) == 0) {
        path = folded;
        return;
    }
    StrUtil::Lower(path);
}

// --- Content digests -----------------------------------------------------------------

namespace {

// Reads the whole file in blocks, handing each to feed; returns the byte count.
template <typename Feed>
int64_t ReadAll(FileSys* f, int block, Feed feed, Error* e) {
    // Opens and closes the file itself, so the caller must not have it open. After a failure the
    // count covers only the blocks read before it.
    f->Open(FileOpenRead, e);
    if (e->Test()) return 0;
    ByteBuffer buf;
    buf.Resize(unsigned(block));
    int64_t total = 0;
    for (;;) {
        int n = f->Read(buf.data, block, e);
        if (n <= 0 || e->Test()) break;
        feed(buf.data, n);
        total += n;
    }
    Error ignore;
    // A failure of Close is reported only if reading went well; otherwise the first error stays.
    f->Close(e->Test() ? &ignore : e);
    return total;
}

// SHA-1 of "blob <length>" NUL and the content, as version-control systems name content.
void BlobDigest(FileSys* f, int kind, StrBuf* out, Error* e) {
    Sha1Digest d(e);
    if (e->Test()) return;
    auto feed = [&](const char* p, int n) { d.Update(p, size_t(n)); };
    // The header needs the length first: a counting pass for text, the size for binary.
    StrBuf content;
    bool link = (f->GetType() & FileKindMask) == FileTypeSymlink;
    // Kind 3 takes the size from GetSize; the other counts what Read delivers, which can differ
    // from the size on disk. That pass also collects a link's text for hashing below.
    int64_t length = kind == 3 ? f->GetSize()
                               : ReadAll(f, 4096, [&](const char* p, int n) { if (link) content.Append(p, n); }, e);
    if (e->Test()) return;
    // One trailing newline is not part of the link's target: "dir/x\n" is hashed as the 5 bytes
    // "dir/x" under the header "blob 5".
    if (link && content.Length() && content.Text()[content.Length() - 1] == '\n') {
        content.SetLength(content.Length() - 1);
        length = content.Length();
    }
    StrBuf header("blob ");
    header.AppendInt(length);
    d.Update(header.Text(), size_t(header.Length()) + 1);  // the terminating NUL belongs to it
    if (link) d.Update(content);
    else ReadAll(f, 4096, feed, e);
    if (!e->Test()) d.Final(out);
}

}  // namespace

// With a null `out` this only counts the bytes that Read delivers. On failure `out` is not
// written.
int64_t FileSys::Md5Digest(StrBuf* out, Error* e) {
    MD5 md5;
    int64_t total = ReadAll(this, BufferSize(), [&](const char* p, int n) { if (out) md5.Update(p, n); }, e);
    if (out && !e->Test()) md5.Final(*out);
    return total;
}

// Kind 1 is MD5, 2 and 3 are the blob form of SHA-1, and 4 is SHA-256 of the bare content. The
// result is built in `hex` and copied only on success, so `out` keeps its old value after an
// error. An unknown kind changes nothing and sets no error.
void FileSys::ComputeDigest(int kind, StrBuf* out, Error* e) {
    StrBuf hex;
    switch (kind) {
    case 1: Md5Digest(&hex, e); break;
    case 2:
    case 3: BlobDigest(this, kind, &hex, e); break;
    case 4: {
        Sha256Digest d(e);
        if (e->Test()) return;
        ReadAll(this, 4096, [&](const char* p, int n) { d.Update(p, size_t(n)); }, e);
        d.Final(&hex);
        break;
    }
    default: return;
    }
    if (!e->Test()) out->Set(hex);
}
