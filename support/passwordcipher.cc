/*
 * Turns blocks of up to 16 bytes into 32 hex digits under a 16-byte key and back, by spreading
 * block and key into arrays of single bits and running sixteen rounds over the two halves. Init
 * has to fill the working tables before Transform, which checks the input, loads the bits, runs
 * Rounds and packs the result. TransformAll and DecryptAll cut longer text into pieces and call
 * both for each, so equal pieces give equal output. XorHex stands apart and uses neither key nor
 * tables.
 */
#include "support/passwordcipher.h"

#include <cstring>

#include "support/error.h"
#include "support/passwordciphertables.h"
#include "support/strutil.h"

const MessageId MsgCipher::BadParameters = {MakeMessageCode(E_FATAL, 0, 1, 1, 741),
                                            "Bad parameters passed to mangler!"};

void PasswordCipher::Init() {
    const PasswordCipherTables& t = kPasswordCipherTables;
    std::memcpy(offsets, t.offsets, sizeof offsets);
    std::memcpy(permutation, t.permutation, sizeof permutation);
    std::memcpy(box0, t.box0, sizeof box0);
    std::memcpy(box1, t.box1, sizeof box1);
    std::memcpy(decryptBox1, t.decryptBox1, sizeof decryptBox1);
}

bool PasswordCipher::InputFits(const StrBuf& input, int decrypt, int hexInput) const {
    // Empty input passes too; Transform then decrypts a block of sixteen zero bytes.
    if (decrypt) return input.Length() == 0 || input.Length() == 32;
    if (hexInput) return StrUtil::IsHex32(input);
    return input.Length() <= 16;
}

// Eight bits per byte, least significant first.
void PasswordCipher::LoadBits(unsigned char* bits, const unsigned char* bytes) {
    for (int i = 0; i < 16; ++i)
        for (int b = 0; b < 8; ++b) bits[i * 8 + b] = (bytes[i] >> b) & 1;
}

// Byte `byte` of one half goes through the boxes (their roles swapped when
// the key byte's first bit is set), its bits are reordered and keyed, and each
// lands in the other half at the byte its offset names.
void PasswordCipher::RoundByte(unsigned char* from, unsigned char* into, int byte, int keyByte) {
    const unsigned char* in = from + byte * 8;
    const unsigned char* key = keyBits + keyByte * 8;
    int low = in[0] | in[1] << 1 | in[2] << 2 | in[3] << 3;
    int high = in[4] | in[5] << 1 | in[6] << 2 | in[7] << 3;
    if (key[0]) {
        int t = low;
        low = high;
        high = t;
    }
    // A byte 0x21 has low 1 and high 2, so value is 5 | 2 << 4 = 0x25; with the roles swapped it
    // is 9 | 13 << 4 = 0xD9.
    int value = box0[low] | box1[high] << 4;
    for (int bit = 0; bit < 8; ++bit) {
        int out = ((value >> permutation[bit]) & 1) ^ key[bit];
        int target = (byte + offsets[bit]) & 7;
        // Only `into` changes, and by XOR, so the same step with the same key byte takes the bits
        // out again; decryption rests on this.
        into[target * 8 + bit] ^= static_cast<unsigned char>(out);
    }
}

void PasswordCipher::Rounds(int decrypt) {
    if (decrypt) std::memcpy(box1 + 4, decryptBox1, sizeof decryptBox1);
    unsigned char* h0 = data;
    unsigned char* h1 = data + 64;
    // Encryption advances seven times a round, so round r starts at key byte 7r mod 16 and the
    // last one at 9. Decryption starts at 8 + 1 = 9, and its nine steps a round lead to 2, where
    // encryption's round 14 started: the same key bytes, rounds in reverse.
    int keyByte = decrypt ? 8 : 0;
    for (int round = 0; round < 16; ++round) {
        if (decrypt) keyByte = (keyByte + 1) & 15;
        for (int byte = 0; byte < 8; ++byte) {
            RoundByte(h0, h1, byte, keyByte);
            if (decrypt || byte < 7) keyByte = (keyByte + 1) & 15;
        }
        unsigned char* t = h0;
        h0 = h1;
        h1 = t;
    }
    // Sixteen role changes leave h0 on the first half again; the halves as
    // stored are the swapped-back result.
    unsigned char swapped[64];
    // Decryption reads the first half first and must find there the half that the last encryption
    // round read.
    std::memcpy(swapped, data, 64);
    std::memcpy(data, data + 64, 64);
    std::memcpy(data + 64, swapped, 64);
}

void PasswordCipher::Transform(const StrBuf& input, const StrPtr& key, StrBuf& out, int decrypt, int hexInput,
                               Error* e) {
    if (!InputFits(input, decrypt, hexInput)) {
        e->Set(MsgCipher::BadParameters);
        return;
    }
    // A shorter key is filled up with zeros; bytes past the sixteenth have no effect.
    unsigned char keyBytes[16] = {};
    std::memcpy(keyBytes, key.Text(), size_t(key.Length() < 16 ? key.Length() : 16));
    unsigned char block[16] = {};
    if (decrypt || hexInput) {
        if (input.Length() == 32) StrUtil::HexDecode(input.Text(), reinterpret_cast<char*>(block), 16);
    } else {
        std::memcpy(block, input.Text(), size_t(input.Length()));
    }
    LoadBits(keyBits, keyBytes);
    LoadBits(data, block);
    Rounds(decrypt);
    for (int i = 0; i < 16; ++i) {
        int v = 0;
        for (int b = 0; b < 8; ++b) v |= data[i * 8 + b] << b;
        block[i] = static_cast<unsigned char>(v);
    }
    // Input and key are copied by now, so out may be the same buffer as either.
    out.Clear();
    if (decrypt && !hexInput) {
        // The text ends at the first zero byte, which drops the padding but also cuts a text that
        // held a zero itself.
        int n = 0;
        while (n < 16 && block[n]) ++n;
        out.Set(reinterpret_cast<const char*>(block), n);
    } else {
        StrUtil::HexEncode(block, 16, out);
    }
}

void PasswordCipher::TransformAll(const StrPtr& text, const StrPtr& key, StrBuf& out, Error* e) {
    out.Clear();
    StrBuf piece, done;
    // 20 bytes make pieces of 16 and 4, hence 64 digits; empty text leaves out empty.
    for (int at = 0; at < text.Length(); at += 16) {
        int n = text.Length() - at < 16 ? text.Length() - at : 16;
        piece.Set(text.Text() + at, n);
        Init();
        Transform(piece, key, done, 0, 0, e);
        if (e->Test()) return;
        out.Append(done);
    }
}

void PasswordCipher::DecryptAll(const StrPtr& hex, const StrPtr& key, StrBuf& out, Error* e) {
    out.Clear();
    StrBuf piece, done;
    for (int at = 0; at < hex.Length(); at += 32) {
        int n = hex.Length() - at < 32 ? hex.Length() - at : 32;
        piece.Set(hex.Text() + at, n);
        Init();
        // A last piece short of 32 digits fails here: 40 digits leave the first block's text in
        // out and BadParameters in e.
        Transform(piece, key, done, 1, 0, e);
        if (e->Test()) return;
        out.Append(done);
    }
}

void PasswordCipher::XorHex(StrBuf& a, const StrBuf& b, Error* e) {
    if (!StrUtil::IsHex32(a) || !StrUtil::IsHex32(b)) {
        e->Set(MsgCipher::BadParameters);
        return;
    }
    // Both values are decoded before a is cleared, so a and b may be one object.
    char x[16], y[16];
    StrUtil::HexDecode(a.Text(), x, 16);
    StrUtil::HexDecode(b.Text(), y, 16);
    for (int i = 0; i < 16; ++i) x[i] = char(x[i] ^ y[i]);
    a.Clear();
    StrUtil::HexEncode(x, 16, a);
}
