// MD5: an MD5 digest fed in pieces through OpenSSL's digest interface, given
// as 32 upper-case hex digits or 16 raw bytes. One object per thread; copies
// carry the state fed so far.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;
struct MessageId;
typedef struct evp_md_ctx_st EVP_MD_CTX;

struct MsgDigest {
    static const MessageId InitFailed;  // "Failed to initialise %algo% digester!"
};

class MD5 {
public:
    // Without the digest (a provider that lacks it) every call does nothing;
    // the constructor with an Error says so.
    MD5();
    explicit MD5(Error* e);
    ~MD5();
    MD5(const MD5& other);
    MD5& operator=(const MD5& other);

    void Update(const void* data, int length);
    void Update(const StrPtr& data) { Update(data.Text(), data.Length()); }

    void Final(StrBuf& out);
    void Final(unsigned char out[16]);

    uint64_t Count() const { return count; }

private:
    void Init();

    EVP_MD_CTX* context = nullptr;
    uint64_t count = 0;
};
