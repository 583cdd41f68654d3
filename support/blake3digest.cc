/*
 * Wraps the BLAKE3 library's incremental hasher: the constructor allocates and initialises the
 * state, Update adds bytes to it, and either Final gives the digest of what has been added so far,
 * raw or as hex.
 */
#include "support/blake3digest.h"

#include <blake3.h>

#include "support/strutil.h"

// The library's hasher type has no name to declare ahead, so the header names this holder.
struct Blake3State {
    blake3_hasher hasher;
};

Blake3Digest::Blake3Digest() : state(new Blake3State) { blake3_hasher_init(&state->hasher); }

Blake3Digest::~Blake3Digest() { delete state; }

void Blake3Digest::Update(const void* data, int length) {
    if (length > 0) blake3_hasher_update(&state->hasher, data, size_t(length));
}

void Blake3Digest::Final(unsigned char out[Size]) const { blake3_hasher_finalize(&state->hasher, out, Size); }

void Blake3Digest::Final(StrBuf& out) const {
    unsigned char md[Size];
    Final(md);
    out.Clear();
    StrUtil::HexEncode(md, Size, out);
}

// Uses a hasher on the stack instead of an allocated one; zero length gives the digest of empty
// input.
void Blake3Digest::DigestBuffer(const void* data, int length, unsigned char out[Size]) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    if (length > 0) blake3_hasher_update(&h, data, size_t(length));
    blake3_hasher_finalize(&h, out, Size);
}
