// SHA digests through EVP.
#include "support/shadigest.h"

#include <openssl/evp.h>

#include <cstring>

#include "support/error.h"
#include "support/md5.h"

// Only sizes 20 and 32 are instantiated at the end of this code, so anything other than 20 means
// SHA256.
template <int Size>
const char* ShaDigest<Size>::Algorithm() {
    return Size == 20 ? "SHA1" : "SHA256";
}

template <int Size>
void ShaDigest<Size>::Init(Error* e) {
    EVP_MD* md = EVP_MD_fetch(nullptr, Algorithm(), nullptr);
    context = EVP_MD_CTX_new();
    if (!md || !context || EVP_DigestInit_ex(context, md, nullptr) != 1) {
        // Freeing null is harmless, so this one branch serves a failed fetch, a failed allocation
        // and a failed start. The null context is what Ok, Update and Final test afterwards.
        EVP_MD_CTX_free(context);
        context = nullptr;
        if (e) e->Set(MsgDigest::InitFailed) << Algorithm();
    }
    // Reached on success and failure alike: the fetch gave a reference of our own, and a started
    // context keeps its own.
    EVP_MD_free(md);
}

template <int Size>
ShaDigest<Size>::ShaDigest() {
    Init(nullptr);
}

template <int Size>
ShaDigest<Size>::ShaDigest(Error* e) {
    Init(e);
}

template <int Size>
ShaDigest<Size>::~ShaDigest() {
    EVP_MD_CTX_free(context);
}

template <int Size>
void ShaDigest<Size>::Update(const void* bytes, size_t length) {
    if (context && length) EVP_DigestUpdate(context, bytes, length);
}

template <int Size>
void ShaDigest<Size>::Final(unsigned char out[Size]) {
    // Zeroed first, so every early return below leaves a defined value. A successful call finishes
    // the context and nothing here starts it again, so one holder yields one digest.
    std::memset(out, 0, Size);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!context || EVP_DigestFinal_ex(context, md, &n) != 1 || n > unsigned(Size)) return;
    std::memcpy(out, md, n);
}

template <int Size>
void ShaDigest<Size>::Final(StrBuf* hex) {
    unsigned char value[Size];
    Final(value);
    hex->Clear();
    static const char digits[] = "0123456789abcdef";
    for (unsigned char b : value) {
        hex->Extend(digits[b >> 4]);
        hex->Extend(digits[b & 15]);
    }
    // Extend writes no terminator, so the text needs this call before it is used as a C string.
    hex->Terminate();
}

// Either letter case is accepted, and "4f" becomes 4 << 4 | 15 = 79. A bad digit after the first
// pair returns false with the earlier bytes of out already written.
template <int Size>
bool ShaDigest<Size>::FromHex(const StrPtr& hex, unsigned char out[Size]) {
    if (hex.Length() != 2 * Size) return false;
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (int i = 0; i < Size; ++i) {
        int hi = nibble(hex.Text()[2 * i]), lo = nibble(hex.Text()[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

template <int Size>
bool ShaDigest<Size>::IsSet(const unsigned char value[Size]) {
    for (int i = 0; i < Size; ++i)
        if (value[i]) return true;
    return false;
}

// The template bodies live here and not in the header, so another Size needs its own line or it
// fails to link.
template class ShaDigest<20>;
template class ShaDigest<32>;
