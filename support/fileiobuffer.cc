// Buffered text files: the buffer is written or refilled with one call at a time, and line ends
// are translated on the buffer with memccpy/memchr, never byte by byte.
#include "support/fileiobuffer.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>

#include "support/md5.h"

FileIOBuffer::FileIOBuffer(int lineEndMode) : lineEnd(lineEndMode) { buffer.Resize(unsigned(BufferSize())); }

FileIOBuffer::~FileIOBuffer() {
    DetachInterrupt();
    Cleanup();
}

void FileIOBuffer::SetBufferSize(int bytes) {
    if (fd >= 0 || bytes < 1) return;
    buffer.Resize(unsigned(bytes));
}

void FileIOBuffer::SetDigest(MD5* m) {
    if ((type & FileModCompressMask) == FileModGzipStream) bufferDigest = m;
    else FileIOCompress::SetDigest(m);
}

void FileIOBuffer::Open(int m, Error* e) {
    readPos = unread = pending = 0;
    FileIOCompress::Open(m, e);
}

void FileIOBuffer::FlushBuffer(Error* e) {
    // Gzip on disk: the plain text goes through the deflater, never around it.
    if (pending > 0 && compressMode == 1) FileIOCompress::Write(buffer.data, pending, e);
    else if (pending > 0) WriteRaw(buffer.data, pending, e);
    pending = 0;
}

void FileIOBuffer::DeliverInflated(const char* bytes, int length, Error* e) {
    if (bufferDigest) bufferDigest->Update(bytes, length);
    Translate(bytes, length, e);
}

int FileIOBuffer::FillBuffer(Error* e) {
    readPos = 0;
    unread = 0;
    int n = FileIOCompress::Read(buffer.data, int(buffer.length), e);
    if (n < 0 || e->Test()) return -1;
    unread = n;
    return n;
}

void FileIOBuffer::Write(const char* bytes, int length, Error* e) {
    // A gzip stream given for a plain file comes back, inflated, through DeliverInflated.
    if (compressMode == 2) FileIOCompress::Write(bytes, length, e);
    else Translate(bytes, length, e);
}

// Untranslated plain bytes of at least a buffer's size need no gathering: once the buffer is
// empty they go down in one write from the caller's memory, which spares the copy and the
// extra calls of cutting them into buffers.
bool FileIOBuffer::WritesThrough(int length) const {
    return compressMode == 0 && lineEnd != LineEndCr && lineEnd != LineEndCrLf && pending == 0 &&
           length >= int(buffer.length);
}

void FileIOBuffer::Translate(const char* bytes, int length, Error* e) {
    const int cap = int(buffer.length);
    const bool toCr = lineEnd == LineEndCr || lineEnd == LineEndCrLf;
    while (length > 0) {
        if (pending == cap) {
            FlushBuffer(e);
            if (e->Test()) return;
        }
        if (WritesThrough(length)) {
            WriteRaw(bytes, length, e);
            return;
        }
        int room = cap - pending;
        int n = length < room ? length : room;
        char* to = buffer.data + pending;
        if (!toCr) {
            std::memcpy(to, bytes, size_t(n));
            pending += n;
            bytes += n;
            length -= n;
            continue;
        }
        char* end = static_cast<char*>(::memccpy(to, bytes, '\n', size_t(n)));
        int copied = end ? int(end - to) : n;
        pending += copied;
        bytes += copied;
        length -= copied;
        if (!end) continue;
        buffer.data[pending - 1] = '\r';
        if (lineEnd == LineEndCrLf) {
            // The CR may have filled the buffer: the LF then starts the next one.
            if (pending == cap) {
                FlushBuffer(e);
                if (e->Test()) return;
            }
            buffer.data[pending++] = '\n';
        }
    }
}

int FileIOBuffer::PeekByte(Error* e) {
    if (unread == 0 && FillBuffer(e) <= 0) return -1;
    return static_cast<unsigned char>(buffer.data[readPos]);
}

// Copies up to length bytes from the buffer with the read-side translation; returns the count.
int FileIOBuffer::CopyOut(char* to, int length, Error* e) {
    char* from = buffer.data + readPos;
    int n = length < unread ? length : unread;
    const int ends = ReadLineEnd();
    if (ends == LineEndRaw) {
        std::memcpy(to, from, size_t(n));
        readPos += n;
        unread -= n;
        return n;
    }
    char* end = static_cast<char*>(::memccpy(to, from, '\r', size_t(n)));
    int copied = end ? int(end - to) : n;
    readPos += copied;
    unread -= copied;
    if (!end) return copied;
    if (ends == LineEndCr) {
        to[copied - 1] = '\n';
        return copied;
    }
    // CR LF (or, in mode 3, a lone CR) becomes LF. The next byte is looked at before the read
    // returns, refilling if needed, so that a pair is never split between two reads.
    if (ends == LineEndLfAcceptCrLf) to[copied - 1] = '\n';
    int next = PeekByte(e);
    if (next == '\n') {
        to[copied - 1] = '\n';
        ++readPos;
        --unread;
    }
    return copied;
}

int FileIOBuffer::Read(char* to, int length, Error* e) {
    int done = 0;
    while (done < length) {
        if (unread == 0) {
            int n = FillBuffer(e);
            if (n < 0) return -1;
            if (n == 0) break;
        }
        done += CopyOut(to + done, length - done, e);
        if (e->Test()) return -1;
    }
    return done;
}

int FileIOBuffer::ReadLine(StrBuf* out, Error* e) {
    out->Clear();
    const int limit = int(buffer.length);
    const bool dropCr = lineEnd == LineEndCrLf || lineEnd == LineEndLfAcceptCrLf;
    auto endLine = [&]() {
        // Modes 2 and 3: CR LF ends a line as LF does, wherever the buffer boundary fell.
        if (dropCr && out->Length() && out->Text()[out->Length() - 1] == '\r') out->SetLength(out->Length() - 1);
        out->Terminate();
        return 1;
    };
    for (;;) {
        if (unread == 0) {
            int n = FillBuffer(e);
            if (n < 0) return -1;
            if (n == 0) return out->Length() ? -1 : 0;
        }
        int room = limit - out->Length();
        if (room == 0) {
            // A line of exactly the limit still ends with its line end; a longer one is cut.
            int next = PeekByte(e);
            if (e->Test()) return -1;
            if (next == '\n' || (lineEnd == LineEndCr && next == '\r')) {
                ++readPos;
                --unread;
                return endLine();
            }
            return -1;
        }
        char* from = buffer.data + readPos;
        int n = unread < room ? unread : room;
        const char* stop;
        if (lineEnd == LineEndCr) {
            const char* cr = static_cast<const char*>(std::memchr(from, '\r', size_t(n)));
            const char* lf = static_cast<const char*>(std::memchr(from, '\n', size_t(cr ? cr - from : n)));
            stop = lf ? lf : cr;
        } else {
            stop = static_cast<const char*>(std::memchr(from, '\n', size_t(n)));
        }
        int take = stop ? int(stop - from) : n;
        out->Append(from, take);
        readPos += take;
        unread -= take;
        if (!stop) continue;
        ++readPos;
        --unread;
        return endLine();
    }
}

void FileIOBuffer::Close(Error* e) {
    FlushBuffer(e);
    if (mode != FileOpenRead) {
        FinishWrite(e);
        FlushBuffer(e);
    }
    FileIOCompress::Close(e);
    readPos = unread = pending = 0;
}

void FileIOBuffer::Seek(int64_t offset, Error* e) {
    // Pending bytes are written before the position moves, in every write mode.
    FlushBuffer(e);
    if (e->Test()) return;
    FileIOCompress::Seek(offset, e);
    readPos = unread = 0;
}

int64_t FileIOBuffer::Tell() {
    int64_t pos = FileIOCompress::Tell();
    if (mode == FileOpenRead) return pos - unread;
    return pos + pending;
}

// --- FileIOAppend --------------------------------------------------------------------

FileIOAppend::~FileIOAppend() {
    DetachInterrupt();
    Cleanup();
}

void FileIOAppend::Open(int m, Error* e) {
    mode = m;
    openErrno = 0;
    isStd = 0;
    tellpos = 0;
    readPos = unread = pending = 0;
    OpenDescriptor(OpenFlags(m, true), e);
    if (fd < 0) deleteOnClose = 0;
}

void FileIOAppend::Close(Error* e) {
    // Appended logs keep their mode and time: the write-close steps are skipped.
    mode = FileOpenRead;
    FileIOBuffer::Close(e);
}

int64_t FileIOAppend::GetSize() {
    if (fd >= 0 && ::flock(fd, LOCK_SH) == 0) {
        int64_t size = FileIOBuffer::GetSize();
        ::flock(fd, LOCK_UN);
        return size;
    }
    return FileIOBuffer::GetSize();
}

int64_t FileIOAppend::GetDiskSize() {
    FileIOBinary f;
    f.Set(path);
    return f.GetSize();
}
