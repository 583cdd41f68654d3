// Splitting and rebuilding AppleSingle/AppleDouble images. Entries are taken at the offsets
// their descriptors give, whatever order or gaps another producer left between them.
#include "support/applefork.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/fileio.h"
#include "support/filesys.h"

const MessageId MsgApple::BadHeader = {0x30000000, "Bad AppleSingle/Double header."};
const MessageId MsgApple::MissingHandler = {0x40000000, "Missing AppleSingle/Double handler."};
const MessageId MsgApple::Corrupted = {0x30000000, "AppleSingle/Double corrupted."};
const MessageId MsgApple::Premature = {0x30000000, "Premature end of AppleSingle/Double data."};
const MessageId MsgApple::ReadHeader = {0x30000000, "Unable to read AppleDouble Header."};
const MessageId MsgApple::ReadData = {0x30000000, "Unable to read AppleDouble Data."};
const MessageId MsgApple::WriteHeader = {0x30000000, "Unable to write AppleDouble Header."};

namespace {

// The two formats differ in the last magic byte and share the layout after it, so the splitter
// treats them alike.
const unsigned char kMagicSingle[4] = {0, 5, 0x16, 0};
const unsigned char kMagicDouble[4] = {0, 5, 0x16, 7};
const unsigned char kVersion[4] = {0, 2, 0, 0};

uint32_t GetBe32(const char* p) {
    // Read as unsigned, because a plain char of 0x80 or more could be negative and spread its sign
    // over the upper bits.
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
}

void PutBe32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = char(v >> (24 - 8 * i));
}

}  // namespace

// --- DataFork ----------------------------------------------------------------------------

void DataFork::Begin(uint32_t, Error* e) { file->Open(FileOpenWrite, e); }
void DataFork::Data(const char* bytes, int length, Error* e) { file->Write(bytes, length, e); }
void DataFork::Done(Error* e) { file->Close(e); }

// --- AppleSplit ----------------------------------------------------------------------------

void AppleSplit::Reset() {
    // The handlers go too, so they have to be registered again before another image is split.
    handlers.clear();
    collected.Clear();
    step = Header;
    entries.clear();
    current = 0;
    handler = nullptr;
    position = left = 0;
}

void AppleSplit::TakeHeader(Error* e) {
    const char* h = collected.Text();
    bool magic = !std::memcmp(h, kMagicSingle, 4) || !std::memcmp(h, kMagicDouble, 4);
    // The entry count is big-endian: bytes 1 and 2 give 258. The limit is checked before the table
    // is sized from it.
    int count = (static_cast<unsigned char>(h[24]) << 8) | static_cast<unsigned char>(h[25]);
    if (!magic || std::memcmp(h + 4, kVersion, 4) || count > kMaxEntries) {
        e->Set(MsgApple::BadHeader);
        return;
    }
    entries.resize(size_t(count));
    step = Descriptors;
    // With no entries there are no descriptor bytes to wait for, so the step is completed here.
    if (!count) TakeDescriptors(e);
}

// Orders the entries by offset and refuses tables whose entries overlap each other or the
// table itself; an entry beyond the end of the data shows as a premature end.
void AppleSplit::TakeDescriptors(Error* e) {
    const int64_t tableEnd = kHeaderSize + int64_t(kDescriptorSize) * int64_t(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const char* d = collected.Text() + kHeaderSize + kDescriptorSize * i;
        // A descriptor is id, offset and length, four bytes each. The header is still at the front
        // of `collected`, hence the added kHeaderSize.
        entries[i] = {GetBe32(d), GetBe32(d + 4), GetBe32(d + 8)};
        // An empty entry holds no bytes, wherever its offset points.
        if (!entries[i].length) entries[i].offset = uint32_t(tableEnd);
    }
    // At equal offsets the shorter entry comes first. Empty entries, moved to the table's end, are
    // thus started before an entry with bytes at that same place.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
    });
    int64_t end = tableEnd;
    for (const Entry& entry : entries) {
        if (!entry.length) continue;
        // With `end` at 60, an offset of 55 overlaps and is refused, 60 follows directly, and 70
        // leaves a gap that Write skips.
        if (entry.offset < end) {
            e->Set(MsgApple::Corrupted);
            return;
        }
        // Summed in 64 bits, as a 32-bit offset plus a 32-bit length can pass 2^32.
        end = int64_t(entry.offset) + entry.length;
    }
    // Positions count from the start of the image, and the header and table have been consumed by
    // now.
    position = tableEnd;
    NextEntry(e);
}

// Starts every entry that begins at the current position; the first one that holds bytes
// leaves the splitter inside it.
void AppleSplit::NextEntry(Error* e) {
    for (; current < entries.size(); ++current) {
        const Entry& entry = entries[current];
        // The next entry starts further on; Write skips the gap and calls back here when it
        // reaches the offset.
        if (entry.offset > position) {
            step = Between;
            return;
        }
        // The first handler that accepts the id gets the entry. An id that nobody accepts is an
        // error, not skipped data.
        auto it = std::find_if(handlers.begin(), handlers.end(), [&](AppleFork* h) { return h->Accepts(entry.id); });
        if (it == handlers.end()) {
            e->Set(MsgApple::MissingHandler);
            return;
        }
        handler = *it;
        handler->Begin(entry.id, e);
        if (e->Test()) return;
        if (entry.length) {
            left = entry.length;
            step = Inside;
            return;
        }
        // An empty entry still gets Begin and Done, without Data, so an empty data fork still
        // opens and closes its file.
        handler->Done(e);
        handler = nullptr;
        if (e->Test()) return;
    }
    step = Finished;
}

// Accepts the image in chunks of any size. Each turn uses up to n bytes for the current step, and
// what a chunk leaves unfinished is carried on by the next call through `collected`, `position`
// and `left`.
void AppleSplit::Write(const char* bytes, int length, Error* e) {
    while (length > 0 && !e->Test()) {
        int n = 0;
        switch (step) {
        case Header:
            n = std::min(length, kHeaderSize - collected.Length());
            collected.Append(bytes, n);
            if (collected.Length() == kHeaderSize) TakeHeader(e);
            break;
        case Descriptors: {
            // The target includes the header, because both are gathered in the same buffer.
            int want = kHeaderSize + kDescriptorSize * int(entries.size());
            n = std::min(length, want - collected.Length());
            collected.Append(bytes, n);
            if (collected.Length() == want) TakeDescriptors(e);
            break;
        }
        case Between:
            // At position 50 with the next entry at 70, a chunk of 8 bytes is dropped whole and
            // the position becomes 58.
            n = int(std::min<int64_t>(length, int64_t(entries[current].offset) - position));
            position += n;
            if (position == entries[current].offset) {
                bytes += n;
                length -= n;
                // The bytes were taken off just above; n becomes 0 so that the common step after
                // the switch does not take them twice.
                n = 0;
                NextEntry(e);
            }
            break;
        case Inside:
            n = int(std::min<int64_t>(length, left));
            handler->Data(bytes, n, e);
            left -= n;
            position += n;
            // When Data fails, the handler stays set and the step stays Inside, so that
            // AppleSplit::Done can still close it.
            if (left == 0 && !e->Test()) {
                bytes += n;
                length -= n;
                n = 0;
                handler->Done(e);
                handler = nullptr;
                // Moved on before NextEntry, which begins with the entry at `current` and would
                // otherwise start this one again.
                ++current;
                if (!e->Test()) NextEntry(e);
            }
            break;
        case Finished:
            // Bytes after the last entry are refused, not ignored.
            e->Set(MsgApple::Corrupted);
            return;
        }
        bytes += n;
        length -= n;
    }
}

void AppleSplit::Done(Error* e) {
    // A handler cut off in the middle of its entry is still told to finish, so a data fork's file
    // gets closed.
    if (step == Inside && handler) handler->Done(e);
    // No input at all is not an error: the step is still Header and nothing was collected.
    bool cut = step == Inside || step == Between || step == Descriptors || (step == Header && collected.Length());
    if (cut) e->Set(MsgApple::Premature);
    Reset();
}

// --- AppleForkCombine ------------------------------------------------------------------------

AppleForkCombine::AppleForkCombine() {
    char start[AppleSplit::kHeaderSize] = {};
    // Starts as AppleDouble; Seal changes the magic if a data fork was added.
    std::memcpy(start, kMagicDouble, 4);
    std::memcpy(start + 4, kVersion, 4);
    header.assign(start, start + AppleSplit::kHeaderSize);
}

AppleForkCombine::~AppleForkCombine() {
    if (spillFd >= 0) ::close(spillFd);
}

// Adds a descriptor holding just the id. Done fills in its length and Seal its offset, so entries
// must be written one after another, each finished before the next begins.
void AppleForkCombine::Begin(uint32_t id, Error*) {
    char descriptor[AppleSplit::kDescriptorSize] = {};
    PutBe32(descriptor, id);
    header.insert(header.end(), descriptor, descriptor + AppleSplit::kDescriptorSize);
    ++entryCount;
    entryBytes = 0;
    if (id == 1) dataForkSeen = true;
}

// The spill file is private to this process: its name is claimed new (created exclusively,
// owner-only, never through a planted link), opened without following links, and unlinked at
// once so that nothing outlives the object.
void AppleForkCombine::Spill(Error* e) {
    FileIOBinary name;
    name.SetTempInTempDir();
    const char* path = name.Path()->Text();
    if (!*path) {
        e->AddOsError("open for write", "spill file");
        return;
    }
    // There is no O_CREAT: the open relies on the file that claiming the name has created.
    int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    ::unlink(path);
    if (fd < 0) {
        e->AddOsError("open for write", path);
        return;
    }
    spillFd = fd;
    // The bytes held in memory go to the file first, so later data lands behind them and the order
    // of the entries is kept.
    WriteSpill(data.Text(), data.Length(), e);
    data.Clear();
}

// A write may take part of the bytes: if 400 of 1000 are taken, the loop goes on with the other
// 600. An interrupted write is simply repeated.
void AppleForkCombine::WriteSpill(const char* bytes, int length, Error* e) {
    while (length > 0) {
        ssize_t n = ::write(spillFd, bytes, size_t(length));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            e->AddOsError("write", "spill file");
            return;
        }
        bytes += n;
        length -= int(n);
    }
}

void AppleForkCombine::Data(const char* bytes, int length, Error* e) {
    entryBytes += uint32_t(length);
    // Tested before the new bytes are added, so memory can exceed the limit by the last chunk.
    // Once spilled, all further data goes to the file.
    if (spillFd < 0 && data.Length() > kMemoryLimit) Spill(e);
    if (e->Test()) return;
    if (spillFd < 0) data.Append(bytes, length);
    else WriteSpill(bytes, length, e);
}

void AppleForkCombine::Done(Error*) {
    // The length field lies 8 bytes into the descriptor that Begin added last.
    PutBe32(header.data() + AppleSplit::kHeaderSize + AppleSplit::kDescriptorSize * (entryCount - 1) + 8, entryBytes);
}

// Fills in the count and offsets: entries follow the table and each other without gaps.
void AppleForkCombine::Seal() {
    // Runs once, at the first Read. Offsets depend on the final size of the table, so all entries
    // have to be complete before reading starts.
    sealed = true;
    char* h = header.data();
    if (dataForkSeen) std::memcpy(h, kMagicSingle, 4);
    h[24] = char(entryCount >> 8);
    h[25] = char(entryCount);
    // For lengths 100 and 40 behind a table ending at T, the offsets are T and T + 100.
    uint32_t offset = uint32_t(header.size());
    for (int i = 0; i < entryCount; ++i) {
        char* d = h + AppleSplit::kHeaderSize + AppleSplit::kDescriptorSize * i;
        PutBe32(d + 4, offset);
        offset += GetBe32(d + 8);
    }
}

int AppleForkCombine::Read(char* buffer, int length, Error* e) {
    if (!sealed) Seal();
    int done = 0;
    while (done < length) {
        // ReadAt stops at the border between header and data, so one Read may need several turns.
        // 0 means the end of the image; a failure gives -1 even if earlier turns filled part of
        // the buffer.
        int n = ReadAt(readPos, buffer + done, length - done, e);
        if (n < 0) return -1;
        if (n == 0) break;
        readPos += n;
        done += n;
    }
    return done;
}

int AppleForkCombine::ReadAt(int64_t at, char* to, int room, Error* e) {
    if (at < int64_t(header.size())) {
        int n = int(std::min<int64_t>(room, int64_t(header.size()) - at));
        std::memcpy(to, header.data() + at, size_t(n));
        return n;
    }
    at -= int64_t(header.size());
    if (spillFd < 0) {
        // A position at or past the end gives 0, never a negative size.
        int n = int(std::max<int64_t>(0, std::min<int64_t>(room, data.Length() - at)));
        if (n) std::memcpy(to, data.Text() + at, size_t(n));
        return n;
    }
    ssize_t n;
    // pread takes the position as an argument and leaves the descriptor's own offset alone.
    do n = ::pread(spillFd, to, size_t(room), off_t(at));
    while (n < 0 && errno == EINTR);
    if (n < 0) e->AddOsError("read", "spill file");
    return int(n);
}
