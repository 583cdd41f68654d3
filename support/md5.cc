/*
 * Wraps one OpenSSL digest context, whose null pointer is the sign that hashing is unavailable.
 * Init builds it, Update feeds it and Final closes it without starting anew, so one object gives
 * one digest.
 */
#include "support/md5.h"

#include <openssl/evp.h>

#include <cstring>

#include "support/error.h"
#include "support/strutil.h"

const MessageId MsgDigest::InitFailed = {0x412105BA, "Failed to initialise %algo% digester!"};

void MD5::Init() {
    const EVP_MD* md = EVP_get_digestbyname("MD5");
    if (!md) return;
    context = EVP_MD_CTX_new();
    if (context && EVP_DigestInit_ex(context, md, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        context = nullptr;
    }
}

MD5::MD5() { Init(); }

MD5::MD5(Error* e) {
    Init();
    if (!context) e->Set(MsgDigest::InitFailed) << "MD5";
}

MD5::~MD5() { EVP_MD_CTX_free(context); }

MD5::MD5(const MD5& other) : count(other.count) {
    if (!other.context) return;
    context = EVP_MD_CTX_new();
    if (context && EVP_MD_CTX_copy_ex(context, other.context) != 1) {
        EVP_MD_CTX_free(context);
        context = nullptr;
    }
}

MD5& MD5::operator=(const MD5& other) {
    if (this == &other) return *this;
    // The temporary takes over the old context and frees it on return. If copying fails, this
    // object ends without a context, not with its former state.
    MD5 copy(other);
    EVP_MD_CTX* mine = context;
    context = copy.context;
    copy.context = mine;
    count = other.count;
    return *this;
}

void MD5::Update(const void* data, int length) {
    if (!context || length <= 0) return;
    EVP_DigestUpdate(context, data, size_t(length));
    count += uint64_t(length);
}

void MD5::Final(unsigned char out[16]) {
    // Zeroed first, so a missing context or a failed digest gives 16 zero bytes, where the hex
    // form gives empty text for a missing context.
    std::memset(out, 0, 16);
    if (!context) return;
    unsigned n = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(context, md, &n) == 1 && n == 16) std::memcpy(out, md, 16);
}

void MD5::Final(StrBuf& out) {
    out.Clear();
    if (!context) return;
    unsigned char md[16];
    Final(md);
    StrUtil::HexEncode(md, 16, out);
}
