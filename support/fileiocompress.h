// FileIOCompress: the binary file with room for a gzip layer between the caller and the disk,
// chosen by the compression bits of the type code. This build carries the pass-through layer
// only: without compression bits bytes go straight through, and opening a file whose type asks
// for gzip reports MsgFileIO::TypeUnavailable. The object owns its descriptor; one thread.
#pragma once

#include "support/fileio.h"

class FileIOCompress : public FileIOBinary {
public:
    ~FileIOCompress() override;

    void Open(int mode, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;
    void Close(Error* e) override;
    void Seek(int64_t offset, Error* e) override;
    int64_t Tell() override;

    // Size of the byte stream as Read delivers it.
    virtual int64_t StreamSize();
    // A plain binary write below any compression, used by the buffered class to flush.
    void WriteRaw(const char* bytes, int length, Error* e);

protected:
    // 0 pass-through, 1 gzip on disk (bit 0x800), 2 gzip stream of a plain file (bits 0xc00).
    int compressMode = 0;
};
