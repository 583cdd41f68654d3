// FileIOBuffer: buffered text with line-end translation (at most one system call per buffer of
// FileSys::BufferSize bytes; a larger untranslated block goes down in one), and FileIOAppend, a
// text file appended to under an exclusive lock. The object owns its buffer and descriptor; one
// thread at a time.
#pragma once

#include "support/fileiocompress.h"

class FileIOBuffer : public FileIOCompress {
public:
    // The line-end mode comes from the type code; the buffer is allocated here.
    explicit FileIOBuffer(int lineEnd);
    ~FileIOBuffer() override;

    void SetBufferSize(int bytes) override;
    void SetDigest(MD5* m) override;
    void Open(int mode, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;
    void Close(Error* e) override;
    void Seek(int64_t offset, Error* e) override;
    int64_t Tell() override;
    int ReadLine(StrBuf* out, Error* e) override;

    virtual void FlushBuffer(Error* e);
    virtual int FillBuffer(Error* e);

    int LineEnd() const { return lineEnd; }

protected:
    // Read side: the next unread byte, refilling when needed; -1 at end of file or on error.
    int PeekByte(Error* e);
    // The caller's bytes into the buffer with the write-side line-end translation.
    void Translate(const char* bytes, int length, Error* e);
    // Whether a write of this length may skip the buffer; never where the buffer is converted
    // on its way to disk.
    virtual bool WritesThrough(int length) const;
    void DeliverInflated(const char* bytes, int length, Error* e) override;
    // Line ends are translated on plain text only, never on a gzip stream handed out.
    int ReadLineEnd() const { return compressMode == 2 ? LineEndRaw : lineEnd; }
    int CopyOut(char* to, int length, Error* e);

    int readPos = 0;     // first unread byte in the buffer
    int unread = 0;      // unread bytes from readPos on
    int pending = 0;     // written bytes waiting in the buffer
    int lineEnd = LineEndRaw;
    ByteBuffer buffer;
    MD5* bufferDigest = nullptr;
};

class FileIOAppend : public FileIOBuffer {
public:
    explicit FileIOAppend(int lineEnd) : FileIOBuffer(lineEnd) {}
    ~FileIOAppend() override;

    void Open(int mode, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    void Close(Error* e) override;
    void Rename(FileSys* target, Error* e) override;
    int64_t GetSize() override;
    int64_t GetDiskSize() override;
};
