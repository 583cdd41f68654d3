// PasswordCipher: the 16-round block cipher (128-bit blocks and keys, hex text
// in and out) that protects passwords and challenge data exchanged with a
// server. Every key comes from the caller; make one object per use, on one thread.
#pragma once

#include "support/strbuf.h"

class Error;
struct MessageId;

struct MsgCipher {
    static const MessageId BadParameters;  // "Bad parameters passed to mangler!"
};

class PasswordCipher {
public:
    void Init();

    // One block: encrypts at most 16 bytes (or 32 hex digits with hexInput)
    // or decrypts 32 hex digits; out := 32 hex digits, or the plain text.
    void Transform(const StrBuf& input, const StrPtr& key, StrBuf& out, int decrypt, int hexInput, Error* e);
    void TransformAll(const StrPtr& text, const StrPtr& key, StrBuf& out, Error* e);
    void DecryptAll(const StrPtr& hex, const StrPtr& key, StrBuf& out, Error* e);
    static void XorHex(StrBuf& a, const StrBuf& b, Error* e);

private:
    bool InputFits(const StrBuf& input, int decrypt, int hexInput) const;
    void LoadBits(unsigned char* bits, const unsigned char* bytes);
    void Rounds(int decrypt);
    void RoundByte(unsigned char* from, unsigned char* into, int byte, int keyByte);

    unsigned char offsets[8];
    unsigned char permutation[8];
    unsigned char box0[16];
    unsigned char box1[16];
    unsigned char decryptBox1[8];
    unsigned char data[128];
    unsigned char keyBits[128];
};
