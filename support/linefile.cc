// The line channel over a file.
#include "support/linefile.h"

#include <cstring>

#include "support/error.h"
#include "support/filesys.h"

LineFile::LineFile(const StrPtr& path) {
    file.reset(FileSys::Create(FileTypeBinary));
    file->Set(path);
}

LineFile::~LineFile() {
    Error ignore;
    Close(&ignore);
}

void LineFile::Open(Error* e) {
    file->Open(FileOpenReadWrite, e);
    open = !e->Test();
}

void LineFile::Write(const StrPtr& text, Error* e) {
    if (open) file->Write(text, e);
}

int LineFile::Read(StrBuf* out, Error* e) {
    out->Clear();
    if (!open) return 0;
    int block = FileSys::BufferSize();
    char* room = out->Alloc(block);
    int n = file->Read(room, block, e);
    out->SetLength(n > 0 && !e->Test() ? n : 0);
    out->Terminate();
    return out->Length();
}

// Bytes read past the end of a line stay in pending, so the caller must pass the same buffer on
// each call. An empty line returns 0, which keeps it apart from -1.
int LineFile::ReadLine(StrBuf* line, StrBuf* pending, Error* e) {
    line->Clear();
    if (!open) return -1;
    bool ended = false;
    for (;;) {
        const char* text = pending->Text();
        const char* nl = static_cast<const char*>(std::memchr(text, '\n', size_t(pending->Length())));
        if (nl || (ended && pending->Length())) {
            int n = nl ? int(nl - text) : pending->Length();
            line->Set(text, n);
            int used = nl ? n + 1 : n;
            // The remainder goes through a separate buffer because text points into pending, which
            // is about to be overwritten. With "ab\ncd" pending, n is 2, used is 3 and "cd" stays.
            StrBuf rest(StrPtr(text + used, pending->Length() - used));
            *pending = rest;
            return n;
        }
        if (ended) return -1;
        char chunk[4096];
        int got = file->Read(chunk, sizeof chunk, e);
        // A failed read ends the loop just as end of file does: an unfinished line still pending
        // is returned first, with the error left in e.
        if (got <= 0 || e->Test()) ended = true;
        else pending->Append(chunk, got);
    }
}

void LineFile::Close(Error* e) {
    if (!open) return;
    file->Close(e);
    open = false;
}
