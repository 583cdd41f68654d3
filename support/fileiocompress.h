// FileIOCompress: the binary file with an optional gzip layer between the caller and the disk,
// chosen by the compression bits of the type code: gzip on disk and plain bytes to the caller
// (0x800), or a plain file seen as a gzip stream (0xc00). The object owns its stream, buffer and
// descriptor; one thread at a time.
#pragma once

#include <memory>

#include "support/fileio.h"
#include "support/strbuf.h"

class GzipStream;

class FileIOCompress : public FileIOBinary {
public:
    FileIOCompress();
    ~FileIOCompress() override;

    void Open(int mode, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;
    void Close(Error* e) override;
    void Seek(int64_t offset, Error* e) override;
    int64_t Tell() override;

    // Size of the byte stream as Read delivers it (a full pass over the file, cached per open).
    virtual int64_t StreamSize();
    // A plain binary write below any compression, used by the buffered class to flush.
    void WriteRaw(const char* bytes, int length, Error* e);

protected:
    // Where the plain bytes of an inflated gzip stream go (mode 2 writing); the buffered class
    // sends them through its line-end translation.
    virtual void DeliverInflated(const char* bytes, int length, Error* e);
    // Ends the gzip side of a write: the trailer in mode 1, the last inflated bytes in mode 2.
    void FinishWrite(Error* e);

    // 0 pass-through, 1 gzip on disk (bit 0x800), 2 gzip stream of a plain file (bits 0xc00).
    int compressMode = 0;

private:
    static int ModeOf(int type);
    int ReadInflating(char* buffer, int length, Error* e);
    void InflateInto(Error* e);
    int ReadDeflating(char* buffer, int length, Error* e);
    void WriteDeflating(const char* bytes, int length, Error* e);
    void WriteInflating(const char* bytes, int length, Error* e);
    bool RefillInput(Error* e);
    void FlushOutput(Error* e);
    void FreeStream();

    std::unique_ptr<GzipStream> gz;
    ByteBuffer io;
    int64_t position = 0;
    int64_t streamSize = -1;
    bool inputEnded = false;
    bool wrote = false;
    Error deferred;  // a read's failure held back while that read's good bytes go out
};
