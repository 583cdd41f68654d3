// The pass-through compression layer: bytes go straight to the binary file.
#include "support/fileiocompress.h"

FileIOCompress::~FileIOCompress() {
    DetachInterrupt();
    Cleanup();
}

void FileIOCompress::Open(int m, Error* e) {
    switch (type & FileModCompressMask) {
    case FileModGzipOnDisk: compressMode = 1; break;
    case FileModGzipStream: compressMode = 2; break;
    default: compressMode = 0; break;
    }
    if (compressMode) {
        // Refused rather than passed through: the caller would get gzip bytes as content.
        mode = m;
        fd = -1;
        FileIOUnavailable::Report(type, e);
        return;
    }
    FileIOBinary::Open(m, e);
}

void FileIOCompress::Write(const char* bytes, int length, Error* e) { FileIOBinary::Write(bytes, length, e); }

int FileIOCompress::Read(char* buffer, int length, Error* e) { return FileIOBinary::Read(buffer, length, e); }

void FileIOCompress::Close(Error* e) { FileIOBinary::Close(e); }

void FileIOCompress::Seek(int64_t offset, Error* e) { FileIOBinary::Seek(offset, e); }

int64_t FileIOCompress::Tell() { return FileIOBinary::Tell(); }

int64_t FileIOCompress::StreamSize() { return GetSize(); }

void FileIOCompress::WriteRaw(const char* bytes, int length, Error* e) { FileIOBinary::Write(bytes, length, e); }
