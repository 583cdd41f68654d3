// MappedReader: sequential and positioned reading of a whole file for the diff readers, through
// a read-only mapping when the file allows one and a refilled buffer otherwise, with the line-end
// translation of text. The reader does not own the FileSys but closes it; one thread at a time.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"

class FileSys;

class MappedReader {
public:
    MappedReader() = default;
    ~MappedReader();
    MappedReader(const MappedReader&) = delete;
    MappedReader& operator=(const MappedReader&) = delete;

    void Open(FileSys* file, Error* e);
    void Close();

    // Loads the next buffer's worth; its byte count, 0 at end of file or on a read error.
    int Fill();
    void Seek(int64_t offset);
    int Read(char* to, int length);
    // As Read, stopping after the first copy of `stop`.
    int ReadUntil(char* to, char stop, int length);
    // Moves up to `length` bytes (-1: all), stopping before `stop`; how far it moved.
    int64_t Skip(char stop, int64_t length);
    // memcmp of the next `length` bytes of both readers; 0 also when one of them ends first.
    int Compare(MappedReader* other, int64_t length);
    // Copies min(room, limit) bytes, turning line ends to LF as `lineEnd` (a LineEndMode) says.
    int CopyText(char* to, int room, int64_t limit, int lineEnd);

    int64_t Length() const { return total; }
    int64_t Tell() const { return loaded - (windowEnd - pos); }
    bool AtEnd();
    bool IsMapped() const { return mapped; }
    bool IsOpen() const { return file != nullptr; }
    // True for the kinds whose reads translate line ends, where file offsets do not hold.
    static bool IsTextLike(int type);

private:
    bool Available() { return pos < windowEnd || Fill() > 0; }
    void Rewind();
    void Map();

    const char* pos = nullptr;
    const char* windowStart = nullptr;
    const char* windowEnd = nullptr;
    int64_t total = 0;
    int64_t loaded = 0;
    bool mapped = false;
    bool textLike = false;
    int64_t capacity = 0;
    FileSys* file = nullptr;
    ByteBuffer buffer;
    Error readError;
};
