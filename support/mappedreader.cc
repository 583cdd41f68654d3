// Mapped and buffered whole-file reading.
#include "support/mappedreader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "support/filesys.h"
#include "support/settingstable.h"

MappedReader::~MappedReader() { Close(); }

bool MappedReader::IsTextLike(int type) {
    switch (type & 0xf) {
    case FileTypeText:
    case FileTypeUnicode:
    case FileTypeUtf16:
    case FileTypeUtf8: return true;
    default: return false;
    }
}

void MappedReader::Open(FileSys* f, Error* e) {
    Close();
    f->Open(FileOpenRead, e);
    if (e->Test()) return;
    file = f;
    total = f->GetSize();
    loaded = 0;
    textLike = IsTextLike(f->GetType());
    int64_t maxMap = SettingsTable::Value(TuneFilesysMaxmap);
    if (!textLike && f->GetFd() > 0 && total >= 1 && total <= maxMap) Map();
    if (mapped) return;
    capacity = FileSys::BufferSize();
    buffer.Resize(unsigned(capacity));
    windowStart = windowEnd = pos = buffer.data;
}

void MappedReader::Map() {
    // The readers go through the whole file: populating the mapping at once costs less than a
    // page fault at every step (about a third less here).
    void* at = ::mmap(nullptr, size_t(total), PROT_READ, MAP_PRIVATE | MAP_POPULATE, file->GetFd(), 0);
    if (at == MAP_FAILED) return;
    ::madvise(at, size_t(total), MADV_SEQUENTIAL);
    mapped = true;
    capacity = total;
    windowStart = pos = static_cast<const char*>(at);
    windowEnd = windowStart + total;
    loaded = total;
}

void MappedReader::Close() {
    if (!file) return;
    if (mapped) ::munmap(const_cast<char*>(windowStart), size_t(capacity));
    file->Close(&readError);
    file = nullptr;
    mapped = false;
    pos = windowStart = windowEnd = nullptr;
    total = loaded = capacity = 0;
    readError.Clear();
}

int MappedReader::Fill() {
    // A text-like read translates, so its length is known only at its end: a UTF-16 file
    // gives more bytes in UTF-8 than its size, and only a read of nothing ends it.
    if (!file || mapped || (!textLike && loaded >= total)) return 0;
    int n = file->Read(buffer.data, int(capacity), &readError);
    if (n <= 0 || readError.Test()) {
        // The file is shorter than its size said (or unreadable from here on): what was
        // loaded is all there is.
        total = loaded;
        return 0;
    }
    windowStart = pos = buffer.data;
    windowEnd = windowStart + n;
    loaded += n;
    total = std::max(total, loaded);
    return n;
}

bool MappedReader::AtEnd() { return !Available(); }

void MappedReader::Rewind() {
    file->Seek(0, &readError);
    loaded = 0;
    windowStart = windowEnd = pos = buffer.data;
}

void MappedReader::Seek(int64_t offset) {
    if (!file) return;
    if (mapped) {
        pos = windowStart + std::clamp<int64_t>(offset, 0, total);
        return;
    }
    int64_t startOffset = loaded - (windowEnd - windowStart);
    if (offset >= startOffset && offset <= loaded) {
        pos = windowStart + (offset - startOffset);
        return;
    }
    if (!textLike) {
        file->Seek(offset, &readError);
        loaded = offset;
        windowStart = windowEnd = pos = buffer.data;
        return;
    }
    // Translated line ends make file offsets meaningless: reach the target by reading.
    if (offset < startOffset) Rewind();
    while (loaded < offset && Fill() > 0) {}
    startOffset = loaded - (windowEnd - windowStart);
    pos = windowStart + std::clamp(offset - startOffset, int64_t(0), int64_t(windowEnd - windowStart));
}

int MappedReader::Read(char* to, int length) {
    int done = 0;
    while (done < length && Available()) {
        int n = int(std::min<int64_t>(length - done, windowEnd - pos));
        std::memcpy(to + done, pos, size_t(n));
        pos += n;
        done += n;
    }
    return done;
}

int MappedReader::ReadUntil(char* to, char stop, int length) {
    int done = 0;
    while (done < length && Available()) {
        int n = int(std::min<int64_t>(length - done, windowEnd - pos));
        const char* hit = static_cast<const char*>(std::memchr(pos, stop, size_t(n)));
        if (hit) n = int(hit - pos) + 1;
        std::memcpy(to + done, pos, size_t(n));
        pos += n;
        done += n;
        if (hit) break;
    }
    return done;
}

int64_t MappedReader::Skip(char stop, int64_t length) {
    int64_t done = 0;
    while ((length < 0 || done < length) && Available()) {
        int64_t n = windowEnd - pos;
        if (length >= 0) n = std::min(n, length - done);
        const char* hit = static_cast<const char*>(std::memchr(pos, stop, size_t(n)));
        if (hit) n = hit - pos;
        pos += n;
        done += n;
        if (hit) break;
    }
    return done;
}

int MappedReader::Compare(MappedReader* other, int64_t length) {
    while (length > 0 && Available() && other->Available()) {
        int64_t n = std::min({length, int64_t(windowEnd - pos), int64_t(other->windowEnd - other->pos)});
        int r = std::memcmp(pos, other->pos, size_t(n));
        if (r) return r;
        pos += n;
        other->pos += n;
        length -= n;
    }
    return 0;
}

int MappedReader::CopyText(char* to, int room, int64_t limit, int lineEnd) {
    int want = int(std::min<int64_t>(room, limit));
    if (lineEnd == 0) return Read(to, want);
    int done = 0;
    while (done < want && Available()) {
        int n = int(std::min<int64_t>(want - done, windowEnd - pos));
        const char* cr = static_cast<const char*>(std::memchr(pos, '\r', size_t(n)));
        if (cr) n = int(cr - pos) + 1;
        std::memcpy(to + done, pos, size_t(n));
        pos += n;
        done += n;
        if (!cr) continue;
        if (lineEnd == 1) {
            to[done - 1] = '\n';
        } else if (Available() && *pos == '\n') {
            // The LF may open the next buffer; a lone CR stays as it is.
            ++pos;
            to[done - 1] = '\n';
        }
    }
    return done;
}
