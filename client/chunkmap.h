// ChunkMap: the verified description of a file as content-defined chunks (length and BLAKE3
// digest of each, in file order) that delta transfers compare. A map owns its bytes or borrows
// the caller's, which must then outlive it. Once filled it is read-only but for its walk; one
// thread at a time.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"
#include "support/vararray.h"
#include "support/vvartree.h"

class FileSys;
class MD5;

struct MsgChunkMap {
    static const MessageId FormatError;  // "Chunk map format error: '%source%', '%file%', '%error%'"
};

// One chunk as the walk yields it.
struct ChunkRecord {
    StrBuf hash;  // 64 upper-case hex digits
    uint32_t size = 0;
    uint64_t offs = 0;
};

// Owned record copies ordered by hash text.
class ChunkVTree : public VVarTree {
public:
    ~ChunkVTree() override;
    int Compare(const void* a, const void* b) const override;
    void* Copy(const void* value) const override;
    void Delete(void* value) const override;
    void Dump(const void* value, StrBuf& out) const override;
};

// Owned record pointers.
class ChunkVArray : public VVarArray {
public:
    ~ChunkVArray() override;
    int Compare(const void* a, const void* b) const override;
    void Destroy(void* p) const override;
    const ChunkRecord* Record(int i) const { return static_cast<const ChunkRecord*>(Get(i)); }
};

class ChunkMap {
public:
    static constexpr int DigestSize = 32;
    static constexpr int EntrySize = 4 + DigestSize;

    ChunkMap();
    ChunkMap(const StrPtr& bytes, Error* e);
    ~ChunkMap();
    ChunkMap(const ChunkMap&) = delete;
    ChunkMap& operator=(const ChunkMap&) = delete;
    ChunkMap(ChunkMap&& other) noexcept;
    ChunkMap& operator=(ChunkMap&& other) noexcept;

    void SetBuf(StrBuf* bytes, Error* e);
    void CopyBuf(const StrPtr& bytes, Error* e);

    uint8_t GetVersion() const { return version; }
    const unsigned char* GetDigest() const { return digest; }
    int64_t GetCount() const { return count; }
    const StrBuf& GetBytes() const { return *bytes; }
    void DigestHex(StrBuf* out) const;
    static uint64_t MinSize();
    static uint64_t AvgSize();
    static uint64_t MaxSize();

    void Rewind() const;
    bool Next(ChunkRecord* out) const;

    bool CheckSize(uint64_t fileSize, Error* e) const;
    uint64_t TotalSize() const;
    // New objects that the caller deletes.
    ChunkVTree* MakeTree(Error* e) const;
    ChunkVArray* Missing(const ChunkMap& other, Error* e) const;
    bool WithinThreshold(uint64_t missing, StrBuf* reason, bool transfer) const;

    void Write(const StrPtr& path, Error* e) const;
    void Read(const StrPtr& path, Error* e);
    void Create(FileSys* file, Error* e, MD5* md5);
    void Create(const StrPtr& path, Error* e);

    void ToJson(StrBuf* out) const;

private:
    void FreeBuf();
    bool Validate(const char* source, const StrPtr& file, Error* e);

    uint8_t version = 0;
    int64_t count = 0;
    StrBuf* bytes;
    bool owns = true;
    unsigned char digest[DigestSize] = {};
    // The walk: offset of the next entry in the bytes (0 before the first step).
    mutable int cursor = 0;
    mutable uint64_t nextOffs = 0;
};
