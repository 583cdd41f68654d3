// Sha1Digest and Sha256Digest: small SHA-1 and SHA-256 holders over the OpenSSL EVP interface,
// with the value as bytes or lower-case hex. A holder belongs to one thread at a time.
#pragma once

#include <cstddef>

#include "support/strbuf.h"

class Error;

// The shared body; Size is 20 or 32.
template <int Size>
class ShaDigest {
public:
    static constexpr int kSize = Size;

    // A failed fetch leaves the holder empty: every call does nothing, Final gives zeros.
    ShaDigest();
    // ... and with an Error says so.
    explicit ShaDigest(Error* e);
    ~ShaDigest();
    ShaDigest(const ShaDigest&) = delete;
    ShaDigest& operator=(const ShaDigest&) = delete;

    bool Ok() const { return context != nullptr; }
    void Update(const void* bytes, size_t length);
    void Update(const StrPtr& s) { Update(s.Text(), size_t(s.Length())); }
    void Final(unsigned char out[Size]);
    void Final(StrBuf* hex);

    // The value of a hex text of 2 * Size digits into `out`; false for any other text.
    static bool FromHex(const StrPtr& hex, unsigned char out[Size]);
    // Any non-zero byte.
    static bool IsSet(const unsigned char value[Size]);

private:
    static const char* Algorithm();
    void Init(Error* e);

    struct evp_md_ctx_st* context = nullptr;
};

using Sha1Digest = ShaDigest<20>;
using Sha256Digest = ShaDigest<32>;
