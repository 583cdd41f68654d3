// Blake3Digest: a BLAKE3 hasher with 32-byte output, fed in pieces, for chunk
// maps and the library's start-up self-test. One object per thread.
#pragma once

#include "support/strbuf.h"

struct Blake3State;

class Blake3Digest {
public:
    static constexpr int Size = 32;

    Blake3Digest();
    ~Blake3Digest();
    Blake3Digest(const Blake3Digest&) = delete;
    Blake3Digest& operator=(const Blake3Digest&) = delete;

    void Update(const void* data, int length);
    void Update(const StrPtr& data) { Update(data.Text(), data.Length()); }

    // Finishing leaves the hasher as it was: more bytes may follow.
    void Final(StrBuf& out) const;
    void Final(unsigned char out[Size]) const;

    static void DigestBuffer(const void* data, int length, unsigned char out[Size]);

private:
    Blake3State* state;
};
