// ContentChunker: cuts a byte stream into content-defined chunks with a 64-bit gear hash, so
// that an edit moves only the chunk boundaries near it. Cut positions depend only on the bytes,
// never on how the input was split into blocks. A subclass receives the chunks; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ContentChunker {
public:
    static constexpr uint64_t MinSize = 128000;
    static constexpr uint64_t AvgSize = 256000;
    static constexpr uint64_t MaxSize = 1024000;
    // floor((2^64 - 1) / (AvgSize - MinSize + 1)): a window hash at or below it ends a chunk.
    static constexpr uint64_t Threshold = 0x83122B7BD129ULL;

    ContentChunker();
    virtual ~ContentChunker();
    ContentChunker(const ContentChunker&) = delete;
    ContentChunker& operator=(const ContentChunker&) = delete;

    // A block of input; an empty block ends the input and cuts whatever is held.
    void Feed(const char* data, size_t length);

    // Cuts the chunks at the front of `data` whose ends the bytes already fix (every chunk
    // once the input has ended); the number of bytes they took. The rest, less than MaxSize
    // bytes, must come again at the front of the next call. For a caller that keeps its own
    // buffer; not to be mixed with Feed on one chunker.
    size_t CutReady(const char* data, size_t length, bool ended);

    // Where the chunk at the front of n held bytes ends (n is at least MaxSize unless the
    // input has ended).
    static size_t CutPoint(const unsigned char* data, size_t n);
    // The same end when fewer than MaxSize bytes already fix it, whatever follows them;
    // otherwise 0.
    static size_t SureCutPoint(const unsigned char* data, size_t n);

protected:
    // `data` lies in the caller's block or in the chunker's own buffer, valid for the call.
    virtual void OnChunk(const char* data, size_t length) = 0;

private:
    size_t CutHeld(const char* data, size_t length, bool ended);
    void CutInPlace(const char* data, size_t length, bool ended);

    // The front of a chunk that the last block did not finish: less than MaxSize bytes
    // between blocks.
    std::vector<char> held;
};
