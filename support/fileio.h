// The file classes that touch the disk directly: FileIO (what every real file does by path),
// FileIOBinary (raw bytes through one descriptor, kept above 2), and the directory, symbolic
// link, resource and do-nothing classes. Each object owns its descriptor; one thread at a time.
#pragma once

#include <sys/stat.h>

#include "support/error.h"
#include "support/filesys.h"

// Messages of the file classes that no other catalogue carries.
struct MsgFileIO {
    static const MessageId TypeUnavailable;  // "Files of type %type% are not supported by this build."
};

class FileIO : public FileSys {
public:
    FileIO();

    int Stat() override;
    int64_t ModTime() override;
    int64_t AccessTime() override;
    struct timespec ModTimeNs() override;
    void Truncate(Error* e) override;
    void Truncate(int64_t length, Error* e) override;
    void Unlink(Error* e) override;
    void Rename(FileSys* target, Error* e) override;
    void Chmod(int perm, Error* e) override;
    void ApplyModTime(Error* e) override;
    void SetTimesNs(const struct timespec& modTime, Error* e) override;
    void SetAttribute(const StrPtr& name, const StrPtr* value, Error* e) override;
    void SetAttributes(StrDict* attrs, Error* e) override;
    void GetAttribute(const StrPtr& name, StrBuf* out, Error* e) override;
    void GetAttributes(StrDict* out, Error* e) override;
    bool HasMode(int perm) override;
    int GetOwner() override;
    int64_t GetSize() override;
    void GetSizeTo(int64_t* out) override { *out = GetSize(); }

    virtual void SetModTime(int64_t seconds, Error* e);
    virtual void PrepareRenameToChild(StrBuf* work, FileSys* target, Error* e);
    virtual void PrepareRenameToParent(StrBuf* work, FileSys* target, Error* e);
    virtual int RenameRaw(const char* from, const char* to);

protected:
    // lstat of the entry, or (follow) stat of what it leads to: through the held directory
    // (see WhereFollowed) when there is one, else by path.
    int StatEntry(struct stat* sb, bool follow);
    int OpenEntryForWrite(int flags);

private:
    // The rename of a held entry, or onto one, once both ends were judged.
    void RenameHeld(FileSys* target, Error* e);
};

class FileIOBinary : public FileIO {
public:
    FileIOBinary() = default;
    ~FileIOBinary() override;

    void Open(int mode, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;
    void Close(Error* e) override;
    void Rename(FileSys* target, Error* e) override;
    void Fsync(Error* e) override;
    int LinkCount() override;
    int GetFd() override { return fd; }
    int64_t GetSize() override;
    void Seek(int64_t offset, Error* e) override;
    int64_t Tell() override { return tellpos; }
    bool OpenFoundExisting() override;

    // Flags of open(2) for an open mode, normal or appending.
    static int OpenFlags(int mode, bool append);
    // Message word of an open mode ("open for read" ...).
    static const char* OpenText(int mode);

protected:
    // Opens the path with these flags, or takes standard input or output for "-"; a new
    // descriptor is kept above 2 and close-on-exec.
    void OpenDescriptor(int flags, Error* e);
    // Applies the object's permission to the open file (the chmod of a write's close).
    void ChmodOpen(Error* e);

    int fd = -1;
    int64_t tellpos = 0;
    int openErrno = 0;
    int isStd = 0;
};

class FileIOResource : public FileIOBinary {};

class FileIODir : public FileIOBinary {
public:
    ~FileIODir() override;
    void Open(int mode, Error* e) override { this->mode = mode; (void)e; }
    void Write(const char* bytes, int length, Error* e) override { (void)bytes; (void)length; (void)e; }
    int Read(char* buffer, int length, Error* e) override { (void)buffer; (void)length; (void)e; return 0; }
    void Close(Error* e) override { (void)e; }
    void Fsync(Error* e) override { (void)e; }
    int GetFd() override { return -1; }
    int64_t GetSize() override { return 0; }
    void Seek(int64_t offset, Error* e) override { (void)offset; (void)e; }
    int64_t Tell() override { return 0; }
    void Cleanup() override;
};

class FileIOSymlink : public FileIO {
public:
    ~FileIOSymlink() override;

    void Open(int mode, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;
    void Close(Error* e) override;
    int64_t ModTime() override;
    int64_t AccessTime() override;
    struct timespec ModTimeNs() override;
    void Truncate(Error* e) override { (void)e; }
    void Truncate(int64_t length, Error* e) override { (void)length; (void)e; }
    void Chmod(int perm, Error* e) override { (void)perm; (void)e; }
    void SetModTime(int64_t seconds, Error* e) override { (void)seconds; (void)e; }
    void SetTimesNs(const struct timespec& modTime, Error* e) override { (void)modTime; (void)e; }
    int64_t GetSize() override { return 0; }

private:
    StrBuf target;
    int readPos = 0;
};

// Stands for a kind whose class this build lacks: path operations work as for any file, while
// every attempt to open, read or write its content reports MsgFileIO::TypeUnavailable.
class FileIOUnavailable : public FileIOBinary {
public:
    void Open(int mode, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;

    // Adds MsgFileIO::TypeUnavailable for a type code.
    static void Report(int type, Error* e);
};

class FileIOEmpty : public FileSys {
public:
    ~FileIOEmpty() override { DetachInterrupt(); }
    void Open(int mode, Error* e) override { this->mode = mode; (void)e; }
    void Write(const char* bytes, int length, Error* e) override { (void)bytes; (void)length; (void)e; }
    int Read(char* buffer, int length, Error* e) override { (void)buffer; (void)length; (void)e; return 0; }
    void Close(Error* e) override { (void)e; }
    int Stat() override { return FileStatEmpty; }
    int64_t ModTime() override { return 0; }
    int64_t AccessTime() override { return 0; }
    void Truncate(Error* e) override { (void)e; }
    void Truncate(int64_t length, Error* e) override { (void)length; (void)e; }
    void Unlink(Error* e) override { (void)e; }
    void Rename(FileSys* target, Error* e) override { (void)target; (void)e; }
    void Chmod(int perm, Error* e) override { (void)perm; (void)e; }
    void ApplyModTime(Error* e) override { (void)e; }
    virtual void Reserved56() {}
};
