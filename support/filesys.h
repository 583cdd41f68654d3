// FileSys: the abstract file object (a path, a type code and the virtual operations every file
// class offers) and the factory that turns a type code into the right class. The caller owns
// what Create returns; an object and its buffers belong to one thread at a time.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "support/strbuf.h"

class Error;
class MD5;
class StrDict;
class StrArray;
class CharSetCvt;
class DirHandle;
class FileSys;

// Kinds (type code & FileKindMask) and modifier bits of the type code.
enum FileSysType {
    FileTypeText = 0x01,
    FileTypeBinary = 0x02,
    FileTypeDirectory = 0x05,
    FileTypeSymlink = 0x06,
    FileTypeResource = 0x07,
    FileTypeSpecial = 0x08,
    FileTypeMissing = 0x09,
    FileTypeUnreadable = 0x0a,
    FileTypeEmpty = 0x0b,
    FileTypeUnicode = 0x0c,
    FileTypeUtf16 = 0x0e,
    FileTypeUtf8 = 0x0f,
    FileTypeAppend = 0x11,
    FileTypeAppleText = 0x201,
    FileTypeAppleBinary = 0x202,

    // Modifier bits and masks, in the same enumeration so that codes combine with '|'.
    FileKindMask = 0x21f,
    FileModExclusive = 0x20,
    FileModSync = 0x40,
    FileModExec = 0x100,
    FileModApple = 0x200,
    FileModNoCompress = 0x400,
    FileModGzipOnDisk = 0x800,
    FileModGzipStream = 0xc00,
    FileModCompressMask = 0xc00,
    FileLineEndMask = 0xf000,
};

// Line-end modes, from the type code's line-end nibble.
enum LineEndMode {
    LineEndRaw = 0,            // as is
    LineEndCr = 1,             // LF on the caller's side, CR on disk
    LineEndCrLf = 2,           // LF on the caller's side, CR LF on disk
    LineEndLfAcceptCrLf = 3,   // LF written; CR LF and a lone CR read as LF
};

enum FileOpenMode {
    FileOpenRead = 0,
    FileOpenWrite = 1,
    FileOpenReadWrite = 2,
    FileOpenUntranslatedWrite = 3,
};

enum FilePerm {
    PermReadOnly = 0,
    PermReadWrite = 1,
    PermOwnerReadOnly = 2,
    PermOwnerReadExec = 3,
    PermOwnerReadWrite = 4,
    PermOwnerAll = 5,
};

// Bits of FileSys::Stat.
enum FileStatFlags {
    FileStatExists = 0x01,
    FileStatWritable = 0x02,
    FileStatDirectory = 0x04,
    FileStatSymlink = 0x08,
    FileStatSpecial = 0x10,
    FileStatExecutable = 0x20,
    FileStatEmpty = 0x40,
};

// Takes over the byte traffic of a binary file (and its descendants) when given to Create.
// The file object owns it and calls Release from its destructor.
class FileSysIoHandler {
public:
    virtual ~FileSysIoHandler() = default;
    virtual void Release() {}
    virtual int Open(const StrPtr& path, int mode, Error* e) = 0;
    virtual void Write(const char* bytes, int length, Error* e) = 0;
    virtual int Read(char* buffer, int length, Error* e) = 0;
    virtual void Close(Error* e) = 0;
    virtual void Seek(int64_t offset, Error* e) { (void)offset; (void)e; }
};

// The changes of a held entry that its judge rules on (see HoldJudge).
enum HeldChange {
    HeldChangeReplace,  // another file renamed over it
    HeldChangeRemove,   // unlinked
    HeldChangeMove,     // renamed away
    HeldChangeMode,     // its mode changed, where its content is
    HeldChangeTimes,    // its times changed, where its content is
};

// Rules on the acts on entries held for a party that may not be trusted: the library that holds
// such an entry gives it a judge (FileSys::HoldIn), and the entry runs each of those acts through
// it, so that no caller can act on the entry unjudged. Outlives the entries it judges; called by
// the thread that acts.
class HoldJudge {
public:
    virtual ~HoldJudge() = default;
    // Runs `act` (the act of `kind` on `f`'s held entry, which reports its own failure) unless
    // it must not happen there; then nothing is run, the refusal goes into e (when given) and
    // the answer is false.
    virtual bool Run(FileSys* f, HeldChange kind, Error* e, const std::function<void()>& act) = 0;
};

class FileSys {
public:
    // A new object of the class for the type code, or null for a kind no class stands for.
    static FileSys* Create(int type, FileSysIoHandler* handler = nullptr);
    static void Create(std::unique_ptr<FileSys>* out, int type);
    static void CreateTemp(std::unique_ptr<FileSys>* out, int type);

    // Size of file buffers and copy blocks: the tunable filesys.bufsize.
    static int BufferSize();
    static int PermissionFromText(const char* text);
    static bool IsRelative(const StrBuf& path);
    static bool FileExists(const char* path);
    static bool ParentMissing(FileSys* f);
    static bool CannotCreate(const StrPtr& path, StrBuf* name);

    // Mode of a permission kind for chmod, before the umask (exec: with FileModExec).
    static int PermissionMode(int perm, bool exec);
    // The process umask, read once.
    static int Umask();

    // The process-wide switch that makes new objects register their clean-up with the
    // interrupt handlers; the library start-up turns it on and off.
    static void SetInterruptCleanup(bool on);
    static bool InterruptCleanup();

    // Lock files and temporary names, provided with the locking code.
    FileSys* CreateLockFile(Error* e);
    static void TempName(char* buffer);
    void SetTempInTempDir();
    // Keeps the descriptor that created this object's (temporary) path, O_EXCL and 0600: the
    // first write open of that path writes through it rather than opening the name again.
    void KeepClaim(int fd);

    FileSys();

    virtual void SetBufferSize(int bytes) { (void)bytes; }
    virtual void SetDropCache() { dropCache = 1; }
    virtual void SetDigest(MD5* m) { digest = m; }
    virtual MD5* GetDigest() { return digest; }
    virtual ~FileSys();
    virtual void ReservedHook() {}

    // A new path lets go of any held directory: the object names what it is told from then on.
    virtual void Set(const StrPtr& name) { path.Set(name); DropHold(); }
    virtual void Set(const StrPtr& name, Error* e) { (void)e; path.Set(name); DropHold(); }
    virtual StrBuf* Path() { return &path; }
    virtual bool HasOwnIo() { return handler == nullptr; }
    virtual void SetCharSetCvt(CharSetCvt* cvt) { (void)cvt; }

    virtual void Open(int mode, Error* e) = 0;
    virtual void Write(const char* bytes, int length, Error* e) = 0;
    void Write(const StrPtr& s, Error* e) { Write(s.Text(), s.Length(), e); }
    void Write(const StrPtr* s, Error* e) { Write(s->Text(), s->Length(), e); }
    virtual int Read(char* buffer, int length, Error* e) = 0;
    virtual void Close(Error* e) = 0;

    virtual int Stat() = 0;
    virtual int LinkCount() { return -1; }
    virtual int64_t ModTime() = 0;
    virtual int64_t AccessTime() = 0;
    // The modification time to the nanosecond; zero when there is none.
    virtual struct timespec ModTimeNs() { return {}; }
    virtual void Truncate(Error* e) = 0;
    virtual void Truncate(int64_t length, Error* e) = 0;
    virtual void Unlink(Error* e) = 0;
    virtual void Remove(Error* e) { Unlink(e); }
    virtual void Rename(FileSys* target, Error* e) = 0;
    virtual void Chmod(int perm, Error* e) = 0;
    virtual void ApplyModTime(Error* e) = 0;
    // Sets the modification time to the nanosecond, and the access time to now.
    virtual void SetTimesNs(const struct timespec& modTime, Error* e) { (void)modTime; (void)e; }
    virtual void ReservedHook2() {}

    virtual void SetAttribute(const StrPtr& name, const StrPtr* value, Error* e);
    virtual void SetAttributes(StrDict* attrs, Error* e);
    virtual void GetAttribute(const StrPtr& name, StrBuf* out, Error* e);
    virtual void GetAttributes(StrDict* out, Error* e);
    virtual void Fsync(Error* e) { (void)e; }
    virtual bool HasMode(int perm) { (void)perm; return true; }
    virtual int GetFd() { return -1; }
    virtual int GetOwner() { return 0; }
    virtual int64_t GetSize() { return 0; }
    virtual int64_t GetDiskSize() { return 0; }
    virtual void Seek(int64_t offset, Error* e) { (void)offset; (void)e; }
    virtual int64_t Tell() { return 0; }
    virtual void GetSizeTo(int64_t* out) { *out = -1; }
    virtual void SetTempNextTo(const StrPtr& near);
    // A temporary name beside `near`: in its held directory when it has one (see HoldIn).
    void SetTempBeside(FileSys* near);
    virtual void DeleteOnClose() { deleteOnClose = 1; }
    virtual void KeepOnClose() { deleteOnClose = 0; }
    virtual bool OpenFoundExisting() { return false; }

    virtual StrArray* ListDir(Error* e);
    virtual void MakeDirs(const StrPtr& name, Error* e);
    virtual void RemoveTree(const StrPtr& name, Error* e);
    virtual void RemoveEmptyDirs(const StrPtr& name, Error* e);
    virtual int ReadLine(StrBuf* out, Error* e);
    virtual int64_t Md5Digest(StrBuf* out, Error* e);
    virtual void Cleanup();
    virtual void ComputeDigest(int kind, StrBuf* out, Error* e);

    // The type code under which the file's content should be handled, from its Stat flags and
    // one sample of its start (a negative size: filesys.binaryscan, which also wins when set).
    // May set the content character set to UTF-16 when the sample carries its byte-order mark.
    int DetectType(int sampleSize);
    // The parts of DetectType for a caller that reads the file itself: how many bytes of a
    // file of `size` bytes to sample, and the type of a regular, non-empty file with Stat
    // flags `st` from `n` (at least 1) bytes of its start.
    static int DetectSampleSize(int sampleSize, int64_t size);
    int DetectTypeOf(const char* sample, int n, int st);

    // True when the path lies in one of the ';'-separated directories (an empty list admits
    // everything); a path with a ".." component never does.
    bool IsUnderPathList(const StrPtr& list);
    // Folds the path to lower case: by the case-folding tables for a UTF-8 path character
    // set, else (or when the path is not UTF-8) ASCII only.
    void LowerCasePath();

    // Whole-file helpers built on the virtual operations.
    void ReadFile(StrBuf* out, Error* e);
    void WriteFile(const StrPtr& data, Error* e);
    bool Compare(FileSys* other, Error* e);
    void Copy(FileSys* target, int perm, Error* e);
    void RewriteInPlace(int perm, Error* e);
    void CopyRange(int64_t offset, int64_t length, FileSys* target, int64_t targetOffset, Error* e);

    // Binds the object to the entry `name` of an open directory: from then on every operation
    // on it goes through that directory (openat, fstatat, renameat, unlinkat ...), never through
    // the path text, which stays for messages. A null directory fences the object off: it acts
    // as a missing file. No act follows a link at the entry: what a link found there leads to
    // is reached only where HoldTarget put it, and a link put there later leads nowhere. With a
    // judge, every replace, removal, move, mode and time change of the entry runs through it.
    // A class whose object is more than one entry (a file pair) holds the others beside it, in
    // the same directory and under the same judge.
    void HoldIn(std::shared_ptr<DirHandle> dir, const StrPtr& name, HoldJudge* judge = nullptr);
    // For a held entry that is a link: the entry `name` of `dir` where what it leads to was
    // found (a null directory: nowhere this object may go). Opens of the existing file, its
    // stat, mode and times go there; unlink, rename and the link's own text stay at the entry.
    void HoldTarget(std::shared_ptr<DirHandle> dir, const StrPtr& name);
    // What `other`'s content is held as (its link's target, else its entry) becomes this
    // object's target.
    void HoldTargetOf(FileSys* other);
    // The same path and hold (and judge) as `other`.
    void ShareHold(FileSys* other);
    // Runs `act` on the held entry as its judge rules on `kind` (at once when it has none): false,
    // with the refusal in e, when the act was refused and not run.
    bool RunJudged(HeldChange kind, Error* e, const std::function<void()>& act);
    // The name of the entry that is acted on together with the entry `name` in its directory
    // (a pair's header file), empty when there is none.
    virtual StrBuf CompanionName(const StrPtr& name) const { (void)name; return StrBuf(); }
    bool IsHeld() const { return held; }
    DirHandle* HeldDir() const { return heldDir.get(); }
    const StrBuf& HeldName() const { return heldName; }
    // Where a held link's content is (see HoldTarget): null when no target is held or it leads
    // nowhere.
    DirHandle* TargetDir() const { return targetHeld ? targetDir.get() : nullptr; }
    const StrBuf& TargetName() const { return targetName; }

    int GetType() const { return type; }
    void SetType(int t) { type = t; }
    void SetPerm(int p) { perms = p; }
    int GetPerm() const { return perms; }
    void SetModTimeToApply(int64_t t) { modTime = t; }
    void SetSizeHint(int64_t n) { sizeHint = n; }
    int64_t GetSizeHint() const { return sizeHint; }
    bool IsDeleteOnClose() const { return deleteOnClose != 0; }
    void SetKeepWorkingDir(int on) { keepCwd = on; }
    void SetStopDir(const StrPtr& dir) { stopDir.Set(dir); }
    int GetPathCharSet() const { return pathCharSet; }
    void SetPathCharSet(int id) { pathCharSet = id; }
    int GetContentCharSet() const { return contentCharSet; }
    void SetContentCharSet(int id) { contentCharSet = id; }

    // Kinds whose classes come with a library above this one (the Unicode text files come with
    // the character-set converters, which register them at start-up); until a maker is
    // registered, Create gives an object that reports the kind as not supported.
    using KindMaker = FileSys* (*)(int lineEnd);
    static void RegisterKind(int kind, KindMaker make);

    // The character-set layer installs the reader of the current character set here,
    // so that new objects start in it; without one they start in set 0.
    static int (*currentCharSet)();
    // ... and the conversion of a sample to UTF-8 for DetectType: 0 converted (a character cut
    // by the end of the sample included), 1 failed or unmappable, -1 no converter for the set.
    static int (*sampleToUtf8)(int charSet, const char* in, int length, int roomPerByte, StrBuf* out);

protected:
    int mode = FileOpenRead;
    int perms = PermReadOnly;
    int64_t modTime = 0;
    int64_t sizeHint = 0;
    StrBuf path;
    int type = FileTypeText;
    MD5* digest = nullptr;
    int dropCache = 0;
    FileSysIoHandler* handler = nullptr;
    int deleteOnClose = 0;
    int keepCwd = 0;
    StrBuf stopDir;
    int pathCharSet = 0;
    int contentCharSet = 0;

    // Where a system call on the entry goes: a directory descriptor (AT_FDCWD when none is
    // held) and a name. False (errno ENOENT) for a fenced object without a directory.
    bool Where(int* dirFd, const char** name) const;
    // Where a call on what the entry leads to goes: a held link's target, any other held
    // entry itself (a link found there by now is not followed), else the path. False (errno
    // ENOENT) where that is fenced off.
    bool WhereFollowed(int* dirFd, const char** name) const;
    void DropHold();
    // Called once HoldIn or HoldTarget changed the hold: a class of more than one entry holds
    // the others there.
    virtual void HoldChanged() {}
    bool held = false;
    HoldJudge* judge = nullptr;
    std::shared_ptr<DirHandle> heldDir;
    StrBuf heldName;
    bool targetHeld = false;
    std::shared_ptr<DirHandle> targetDir;
    StrBuf targetName;

    // Takes the object off the interrupt clean-up list. Every destructor calls
    // it first: an interrupt during destruction must not reach an object whose
    // derived parts are already gone (its Close would be pure by then).
    void DetachInterrupt();
    // The claimed descriptor when the path is still the one claimed, else -1 (and any claim
    // on another path is let go). The caller owns what it gets.
    int TakeClaim();

private:
    int claimFd = -1;
    StrBuf claimPath;
    static void InterruptCallback(void* data);
    bool registered = false;
};
