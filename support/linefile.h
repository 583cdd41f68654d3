// LineFile: a line channel over a named file, standing in for a command pipe where the
// agent exchange goes through a file. Owns its file object; one thread at a time.
#pragma once

#include <memory>

#include "support/strbuf.h"

class Error;
class FileSys;

class LineFile {
public:
    explicit LineFile(const StrPtr& path);
    ~LineFile();
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    // Opens for reading and writing, creating the file when it is missing.
    void Open(Error* e);
    void Write(const StrPtr& text, Error* e);
    // One block read into `out` (replacing it); the byte count.
    int Read(StrBuf* out, Error* e);
    // The next line, without its "\n", from `pending` and then the file; its length, or -1
    // when there is no line (end of file with nothing pending, a failed read, or not open).
    // A last line without "\n" comes out whole.
    int ReadLine(StrBuf* line, StrBuf* pending, Error* e);
    // A file has no peer process that could go away.
    bool PeerExited() { return false; }
    void Close(Error* e);

private:
    std::unique_ptr<FileSys> file;
    bool open = false;
};
