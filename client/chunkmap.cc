#include "client/chunkmap.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/contentchunker.h"
#include "support/blake3digest.h"
#include "support/filesys.h"
#include "support/md5.h"
#include "support/settingstable.h"
#include "support/strutil.h"

const MessageId MsgChunkMap::FormatError = {
    MakeMessageCode(E_FATAL, 3, 35, 19, 146), "Chunk map format error: '%source%', '%file%', '%error%'" };

namespace {

// Large reads keep most chunks whole inside one block, where they are cut and hashed
// without being copied.
constexpr int kReadBlock = 4 << 20;
constexpr uint64_t kFlushEntries = 9999;

// A file known to be smaller than one read needs no more room than itself and the read that
// finds its end, and no more entries than it can have chunks; a file of unknown size (negative),
// or one that grows while it is read, the full room.
size_t ReadRoom(int64_t size) {
    return size >= 0 && size < kReadBlock ? size_t(size) + 1 : size_t(kReadBlock) + ContentChunker::MaxSize;
}

uint64_t EntryRoom(int64_t size) {
    return size >= 0 ? std::min(kFlushEntries, uint64_t(size) / ContentChunker::MinSize + 1) : kFlushEntries;
}

void FormatFailure(Error* e, const char* source, const StrPtr& file, const char* reason) {
    e->Set(MsgChunkMap::FormatError) << source << file << reason;
}

void PutLe32(unsigned char* out, uint32_t v) {
    out[0] = uint8_t(v);
    out[1] = uint8_t(v >> 8);
    out[2] = uint8_t(v >> 16);
    out[3] = uint8_t(v >> 24);
}

uint32_t GetLe32(const unsigned char* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

// The per-chunk sink of Create: entries are gathered and handed to the map and its running
// digest in groups, so that neither grows by 36 bytes at a time.
class ChunkHandler : public ContentChunker {
public:
    // Room for `room` entries (at most kFlushEntries) between two flushes.
    ChunkHandler(StrBuf* mapBytes, Blake3Digest* mapDigest, MD5* md5, uint64_t room)
        : map(mapBytes), running(mapDigest), md5(md5), room(room),
          entries(new unsigned char[room * ChunkMap::EntrySize]) {}

    // Appends what is still buffered.
    void Finish() { Flush(); }

protected:
    void OnChunk(const char* data, size_t length) override {
        if (buffered == room) Flush();
        unsigned char* entry = entries.get() + buffered * ChunkMap::EntrySize;
        PutLe32(entry, uint32_t(length));
        Blake3Digest::DigestBuffer(data, int(length), entry + 4);
        buffered++;
        if (md5) md5->Update(data, int(length));
    }

private:
    void Flush() {
        int n = int(buffered) * ChunkMap::EntrySize;
        map->Append(reinterpret_cast<const char*>(entries.get()), n);
        running->Update(entries.get(), n);
        buffered = 0;
    }

    StrBuf* map;
    Blake3Digest* running;
    MD5* md5;
    uint64_t room;
    std::unique_ptr<unsigned char[]> entries;
    uint64_t buffered = 0;
};

}  // namespace

// --- Record containers -------------------------------------------------------------------------

ChunkVTree::~ChunkVTree() { Clear(); }

int ChunkVTree::Compare(const void* a, const void* b) const {
    return std::strcmp(static_cast<const ChunkRecord*>(a)->hash.Text(), static_cast<const ChunkRecord*>(b)->hash.Text());
}

void* ChunkVTree::Copy(const void* value) const { return new ChunkRecord(*static_cast<const ChunkRecord*>(value)); }

void ChunkVTree::Delete(void* value) const { delete static_cast<ChunkRecord*>(value); }

void ChunkVTree::Dump(const void* value, StrBuf& out) const { out.Set(static_cast<const ChunkRecord*>(value)->hash); }

ChunkVArray::~ChunkVArray() {
    for (int i = 0; i < Count(); i++) Destroy(Get(i));
}

int ChunkVArray::Compare(const void* a, const void* b) const {
    return std::strcmp(static_cast<const ChunkRecord*>(a)->hash.Text(), static_cast<const ChunkRecord*>(b)->hash.Text());
}

void ChunkVArray::Destroy(void* p) const { delete static_cast<ChunkRecord*>(p); }

// --- Construction and filling --------------------------------------------------------------------

ChunkMap::ChunkMap() : bytes(new StrBuf) {}

ChunkMap::ChunkMap(const StrPtr& in, Error* e) : bytes(new StrBuf) { CopyBuf(in, e); }

ChunkMap::~ChunkMap() { FreeBuf(); }

ChunkMap::ChunkMap(ChunkMap&& other) noexcept : bytes(nullptr) { *this = std::move(other); }

ChunkMap& ChunkMap::operator=(ChunkMap&& other) noexcept {
    if (this == &other) return *this;
    FreeBuf();
    version = other.version;
    bytes = other.bytes;
    owns = other.owns;
    std::memcpy(digest, other.digest, sizeof digest);
    count = other.count;
    other.bytes = nullptr;
    other.owns = false;
    other.count = 0;
    Rewind();
    other.Rewind();
    return *this;
}

void ChunkMap::FreeBuf() {
    if (owns) delete bytes;
    bytes = nullptr;
    owns = false;
}

void ChunkMap::SetBuf(StrBuf* in, Error* e) {
    FreeBuf();
    bytes = in;
    owns = false;
    Rewind();
    Validate("SetBuf", StrBuf(), e);
}

void ChunkMap::CopyBuf(const StrPtr& in, Error* e) {
    FreeBuf();
    bytes = new StrBuf(in);
    owns = true;
    Rewind();
    Validate("CopyBuf", StrBuf(), e);
}

bool ChunkMap::Validate(const char* source, const StrPtr& file, Error* e) {
    const int length = bytes ? bytes->Length() : 0;
    const unsigned char* data = bytes ? reinterpret_cast<const unsigned char*>(bytes->Text()) : nullptr;
    if (length < 1 + DigestSize) {
        FormatFailure(e, source, file, "minimum size");
        return false;
    }
    if ((length - 1 - DigestSize) % EntrySize) {
        FormatFailure(e, source, file, "bad chunk space");
        return false;
    }
    if (data[0] != version) {
        FormatFailure(e, source, file, "unsupported version!");
        return false;
    }
    std::memcpy(digest, data + length - DigestSize, DigestSize);
    unsigned char actual[DigestSize];
    Blake3Digest::DigestBuffer(data, length - DigestSize, actual);
    if (std::memcmp(actual, digest, DigestSize) != 0) {
        FormatFailure(e, source, file, "digest mismatch!");
        return false;
    }
    count = (length - 1 - DigestSize) / EntrySize;
    return true;
}

// --- Accessors and the walk ------------------------------------------------------------------------

void ChunkMap::DigestHex(StrBuf* out) const { StrUtil::HexEncode(digest, DigestSize, *out); }

uint64_t ChunkMap::MinSize() { return ContentChunker::MinSize; }
uint64_t ChunkMap::AvgSize() { return ContentChunker::AvgSize; }
uint64_t ChunkMap::MaxSize() { return ContentChunker::MaxSize; }

void ChunkMap::Rewind() const {
    cursor = 0;
    nextOffs = 0;
}

bool ChunkMap::Next(ChunkRecord* out) const {
    const int length = bytes ? bytes->Length() : 0;
    if (!length) return false;
    if (!cursor) cursor = 1;
    if (cursor >= length - DigestSize) return false;
    // Only an unvalidated map gets here with a short entry; never read past its end.
    if (cursor + EntrySize > length) {
        std::fputs("past buffer!\n", stderr);
        return false;
    }
    const unsigned char* entry = reinterpret_cast<const unsigned char*>(bytes->Text()) + cursor;
    out->offs = nextOffs;
    out->size = GetLe32(entry);
    out->hash.Clear();
    StrUtil::HexEncode(entry + 4, DigestSize, out->hash);
    cursor += EntrySize;
    nextOffs += out->size;
    return true;
}

// --- Whole-map operations --------------------------------------------------------------------------

bool ChunkMap::CheckSize(uint64_t fileSize, Error* e) const {
    Rewind();
    ChunkRecord r;
    uint64_t total = 0;
    uint64_t prevOffs = 0, prevSize = 0;
    int64_t index = 0;
    const char* reason = nullptr;
    while (!reason && Next(&r)) {
        bool last = index == count - 1;
        if (r.size > MaxSize() || (!last && r.size < MinSize()))
            reason = "bad chunk size";
        else if (total && r.offs != prevOffs + prevSize)
            reason = "chunk out of order";
        total += r.size;
        prevOffs = r.offs;
        prevSize = r.size;
        index++;
    }
    Rewind();
    if (!reason && total != fileSize) reason = "map size does not match expected size";
    if (!reason) return true;
    FormatFailure(e, "", StrBuf(), reason);
    return false;
}

uint64_t ChunkMap::TotalSize() const {
    Rewind();
    ChunkRecord r;
    uint64_t total = 0;
    while (Next(&r)) total += r.size;
    Rewind();
    return total;
}

ChunkVTree* ChunkMap::MakeTree(Error* e) const {
    auto* tree = new ChunkVTree;
    Rewind();
    ChunkRecord r;
    while (Next(&r)) tree->Insert(&r, e, TreeInsertOrReplace);
    Rewind();
    return tree;
}

ChunkVArray* ChunkMap::Missing(const ChunkMap& other, Error* e) const {
    // The other map may be a server's and of any length: it is walked, never copied, so that
    // memory grows with this map alone. `seen` gathers this map's digests that the other has,
    // then those already listed.
    ChunkVTree seen;
    ChunkRecord r;
    {
        std::unique_ptr<ChunkVTree> mine(MakeTree(e));
        other.Rewind();
        while (other.Next(&r))
            if (mine->Find(&r) && !seen.Find(&r)) seen.Insert(&r, e);
        other.Rewind();
    }
    auto* missing = new ChunkVArray;
    Rewind();
    while (Next(&r)) {
        if (seen.Find(&r)) continue;
        seen.Insert(&r, e);
        missing->Put(new ChunkRecord(r));
    }
    Rewind();
    return missing;
}

bool ChunkMap::WithinThreshold(uint64_t missing, StrBuf* reason, bool transfer) const {
    const uint64_t t = uint64_t(SettingsTable::Value(transfer ? TuneNetDeltaTransferThreshold : TuneNetDeltaRplThreshold));
    if (!t) {
        if (reason) reason->Set("net.delta.transfer.threshold=0");
        return false;
    }
    const uint64_t n = uint64_t(count);
    if (t * n >= missing * 100) return true;
    if (reason) {
        reason->Set("net.delta.transfer.threshold set/actual ");
        *reason << static_cast<long long>(t) << "/" << static_cast<long long>(n ? missing * 100 / n : 0);
    }
    return false;
}

// --- Storage -------------------------------------------------------------------------------------

void ChunkMap::Write(const StrPtr& path, Error* e) const {
    std::unique_ptr<FileSys> target(FileSys::Create(FileTypeBinary));
    target->Set(path);
    std::unique_ptr<FileSys> temp(FileSys::Create(FileTypeBinary));
    temp->SetTempNextTo(path);
    temp->DeleteOnClose();
    temp->Open(FileOpenWrite, e);
    if (e->Test()) return;
    temp->Write(bytes->Text(), bytes->Length(), e);
    if (e->Test()) return;
    temp->SetPerm(PermReadWrite);
    temp->Close(e);
    if (e->Test()) return;
    // A failed rename leaves the old map (or none) in place: the caller must not believe
    // this one was stored.
    temp->Rename(target.get(), e);
    if (e->Test()) return;
    target->Chmod(PermReadOnly, e);
}

void ChunkMap::Read(const StrPtr& path, Error* e) {
    FreeBuf();
    bytes = new StrBuf;
    owns = true;
    count = 0;
    Rewind();
    std::unique_ptr<FileSys> file(FileSys::Create(FileTypeBinary));
    file->Set(path);
    file->Open(FileOpenRead, e);
    if (e->Test()) return;
    const int64_t size = file->GetSize();
    // The map must fit one buffer; a larger file cannot be a map at all.
    if (size < 0 || size > INT_MAX / 2) {
        file->Close(e);
        FormatFailure(e, "disk", path, "bad chunk space");
        return;
    }
    char* room = size ? bytes->Alloc(int(size)) : nullptr;
    int got = room ? file->Read(room, int(size), e) : 0;
    if (!e->Test() && got < size) {
        bytes->SetLength(got < 0 ? 0 : got);
        e->AddOsError("ChunkMap::Read", "short");
        file->Close(e);
        return;
    }
    file->Close(e);
    if (!e->Test()) Validate("disk", path, e);
}

// --- Building ------------------------------------------------------------------------------------

void ChunkMap::Create(FileSys* file, Error* e, MD5* md5) {
    const int64_t position = file->Tell();
    file->Seek(0, e);
    if (e->Test()) return;

    FreeBuf();
    bytes = new StrBuf;
    owns = true;
    count = 0;
    Rewind();

    Blake3Digest running;
    const char versionByte = char(version);
    running.Update(&versionByte, 1);
    bytes->Append(&versionByte, 1);

    {
        const int64_t size = file->GetSize();
        ChunkHandler handler(bytes, &running, md5, EntryRoom(size));
        // Each read lands behind the unfinished chunk of the one before, so that a chunk is
        // always whole in this one buffer; only that unfinished front is ever moved. What is
        // carried over is shorter than MaxSize, so only a buffer made for a smaller file can
        // fill up: the file grew, and the buffer takes its full room.
        size_t room = ReadRoom(size);
        std::unique_ptr<char[]> block(new char[room]);
        size_t kept = 0;
        for (;;) {
            if (kept == room) {
                std::unique_ptr<char[]> full(new char[ReadRoom(-1)]);
                std::memcpy(full.get(), block.get(), kept);
                block = std::move(full);
                room = ReadRoom(-1);
            }
            int got = file->Read(block.get() + kept, int(std::min(room - kept, size_t(kReadBlock))), e);
            const bool ended = got <= 0 || e->GetSeverity() >= E_WARN;
            const size_t have = kept + (ended ? 0 : size_t(got));
            const size_t taken = handler.CutReady(block.get(), have, ended);
            if (ended) break;
            kept = have - taken;
            std::memmove(block.get(), block.get() + taken, kept);
        }
        handler.Finish();
    }

    unsigned char closing[DigestSize];
    running.Final(closing);
    bytes->Append(reinterpret_cast<const char*>(closing), DigestSize);

    Error seekError;
    file->Seek(position, &seekError);
    if (seekError.Test()) e->Merge(seekError, false);
    Validate("Create", StrBuf(), e);
}

void ChunkMap::Create(const StrPtr& path, Error* e) {
    std::unique_ptr<FileSys> file(FileSys::Create(FileTypeBinary));
    file->Set(path);
    file->Open(FileOpenRead, e);
    if (e->Test()) return;
    Create(file.get(), e, nullptr);
    Error closeError;
    file->Close(&closeError);
    if (closeError.Test()) e->Merge(closeError, false);
}

// --- JSON view -----------------------------------------------------------------------------------

void ChunkMap::ToJson(StrBuf* out) const {
    nlohmann::json chunks = nlohmann::json::array();
    Rewind();
    ChunkRecord r;
    while (Next(&r)) chunks.push_back({ { "hash", r.hash.Text() }, { "offs", r.offs }, { "size", r.size } });
    Rewind();
    StrBuf hex;
    DigestHex(&hex);
    nlohmann::json view = { { "chunks", std::move(chunks) }, { "verify_hash", hex.Text() }, { "version", version } };
    std::string text = view.dump(4);
    out->Append(text.data(), int(text.size()));
    out->Append("\n");
}
