// The gzip layer of binary files: one I/O buffer between the stream and the descriptor.
#include "support/fileiocompress.h"

#include <algorithm>

#include "support/gzipstream.h"

FileIOCompress::FileIOCompress() = default;

FileIOCompress::~FileIOCompress() {
    DetachInterrupt();
    Cleanup();
}

void FileIOCompress::FreeStream() {
    gz.reset();
    io.Resize(0);
}

int FileIOCompress::ModeOf(int type) {
    switch (type & FileModCompressMask) {
    case FileModGzipOnDisk: return 1;
    case FileModGzipStream: return 2;
    default: return 0;
    }
}

void FileIOCompress::Open(int m, Error* e) {
    compressMode = ModeOf(type);
    FreeStream();
    deferred.Clear();
    if (compressMode) {
        gz = std::make_unique<GzipStream>();
        io.Resize(unsigned(BufferSize()));
        gz->in = gz->inEnd = io.data;
        gz->out = io.data;
        gz->outEnd = io.data + io.length;
    }
    position = 0;
    streamSize = -1;
    inputEnded = false;
    wrote = false;
    FileIOBinary::Open(m, e);
    if (e->Test()) FreeStream();
}

// --- Reading ---------------------------------------------------------------------------

// One binary read of a buffer's worth into the input window; false at end of file or failure.
bool FileIOCompress::RefillInput(Error* e) {
    int n = FileIOBinary::Read(io.data, int(io.length), e);
    if (n <= 0 || e->Test()) return false;
    gz->in = io.data;
    gz->inEnd = io.data + n;
    return true;
}

int FileIOCompress::ReadInflating(char* buffer, int length, Error* e) {
    if (deferred.Test()) {
        *e = deferred;
        deferred.Clear();
        return -1;
    }
    gz->out = buffer;
    gz->outEnd = buffer + length;
    Error failed;
    InflateInto(&failed);
    int n = int(gz->out - buffer);
    if (!failed.Test()) return n;
    // What inflated before the failure is the caller's: it goes out now, the error with the
    // next read (as a cut file's good part does from read(2)).
    if (n > 0) {
        deferred = failed;
        return n;
    }
    *e = failed;
    return -1;
}

void FileIOCompress::InflateInto(Error* e) {
    while (gz->out < gz->outEnd) {
        if (gz->in >= gz->inEnd && !inputEnded && !RefillInput(e)) inputEnded = true;
        if (e->Test()) return;
        int more = gz->Inflate(e);
        if (e->Test()) return;
        if (gz->in < gz->inEnd || !inputEnded) continue;
        // Input used up: a finished member ends the stream, anything else is a cut file.
        if (!more || gz->AtMemberEnd()) return;
        if (gz->Starved()) {
            e->Set(MsgGzip::UnexpectedEof);
            return;
        }
    }
}

int FileIOCompress::ReadDeflating(char* buffer, int length, Error* e) {
    gz->out = buffer;
    gz->outEnd = buffer + length;
    while (gz->out < gz->outEnd) {
        if (gz->in && gz->in >= gz->inEnd && !RefillInput(e)) {
            if (e->Test()) return -1;
            gz->in = gz->inEnd = nullptr;  // end of the plain data: the deflater finishes
        }
        if (!gz->Deflate(e)) break;
    }
    return e->Test() ? -1 : int(gz->out - buffer);
}

int FileIOCompress::Read(char* buffer, int length, Error* e) {
    int n;
    switch (compressMode) {
    case 0: return FileIOBinary::Read(buffer, length, e);
    case 1: n = ReadInflating(buffer, length, e); break;
    case 2: n = ReadDeflating(buffer, length, e); break;
    default: e->AddOsError("read", path.Text()); return -1;
    }
    if (n > 0) position += n;
    return n;
}

// --- Writing ---------------------------------------------------------------------------

void FileIOCompress::FlushOutput(Error* e) {
    int n = int(gz->out - io.data);
    if (n > 0) {
        if (compressMode == 1) FileIOBinary::Write(io.data, n, e);
        else DeliverInflated(io.data, n, e);
    }
    gz->out = io.data;
    gz->outEnd = io.data + io.length;
}

void FileIOCompress::DeliverInflated(const char* bytes, int length, Error* e) { FileIOBinary::Write(bytes, length, e); }

void FileIOCompress::WriteDeflating(const char* bytes, int length, Error* e) {
    if (bytes && !length) return;
    gz->in = bytes;
    gz->inEnd = bytes ? bytes + length : nullptr;
    wrote = true;
    for (;;) {
        if (gz->out >= gz->outEnd) FlushOutput(e);
        if (e->Test()) return;
        int more = gz->Deflate(e);
        if (e->Test() || !more) break;
        if (bytes && gz->in >= gz->inEnd) break;
    }
    gz->in = gz->inEnd = nullptr;
}

void FileIOCompress::WriteInflating(const char* bytes, int length, Error* e) {
    gz->in = bytes;
    gz->inEnd = bytes + length;
    wrote = true;
    while (!e->Test()) {
        if (gz->out >= gz->outEnd) FlushOutput(e);
        if (e->Test()) return;
        int more = gz->Inflate(e);
        if (e->Test() || !more || gz->Starved()) return;
    }
}

void FileIOCompress::Write(const char* bytes, int length, Error* e) {
    switch (compressMode) {
    case 1: WriteDeflating(bytes, length, e); break;
    case 2:
        if (bytes && length > 0) WriteInflating(bytes, length, e);
        break;
    default: FileIOBinary::Write(bytes, length, e); return;
    }
    if (!e->Test() && bytes) position += length;
}

void FileIOCompress::FinishWrite(Error* e) {
    if (!gz) return;
    // Even a file given no bytes becomes a whole (empty) gzip member.
    if (compressMode == 1 && !e->Test()) WriteDeflating(nullptr, 0, e);
    // A gzip stream handed in whole has ended after a complete member; anything else was cut.
    if (compressMode == 2 && wrote && !e->Test() && !gz->AtMemberEnd()) e->Set(MsgGzip::UnexpectedEof);
    if (!e->Test()) FlushOutput(e);
    gz.reset();
    wrote = false;
}

void FileIOCompress::WriteRaw(const char* bytes, int length, Error* e) { FileIOBinary::Write(bytes, length, e); }

void FileIOCompress::Close(Error* e) {
    if (mode != FileOpenRead) FinishWrite(e);
    FreeStream();
    FileIOBinary::Close(e);
}

// --- Position --------------------------------------------------------------------------

void FileIOCompress::Seek(int64_t offset, Error* e) {
    if (compressMode == 0) {
        FileIOBinary::Seek(offset, e);
        return;
    }
    // A stream only moves forward, by reading and dropping; it stops at the offset itself.
    ByteBuffer scratch;
    while (position < offset && !e->Test()) {
        if (!scratch.data) scratch.Resize(unsigned(BufferSize()));
        int want = int(std::min<int64_t>(offset - position, BufferSize()));
        if (Read(scratch.data, want, e) <= 0) break;
    }
}

int64_t FileIOCompress::Tell() { return compressMode ? position : FileIOBinary::Tell(); }

int64_t FileIOCompress::StreamSize() {
    // Before Open the mode is not set yet; the type already says it.
    if (ModeOf(type) == 0) {
        if (streamSize < 0) streamSize = GetSize();
        return streamSize;
    }
    if (streamSize >= 0 || GetSize() == -1) return streamSize;
    FileIOCompress pass;
    pass.Set(path);
    pass.SetType(type);
    Error quiet;
    pass.Open(FileOpenRead, &quiet);
    ByteBuffer scratch;
    scratch.Resize(unsigned(BufferSize()));
    int64_t count = 0;
    for (int n; !quiet.Test() && (n = pass.Read(scratch.data, int(scratch.length), &quiet)) > 0;) count += n;
    // A file cut inside the gzip data counts what came out before the cut.
    pass.Close(&quiet);
    streamSize = count;
    return streamSize;
}
