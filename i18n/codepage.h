// The converters between UTF-8 and the code pages, one class per direction, driven by the
// constant tables of codepagetables.h: the 8-bit sets, ISO 8859-1 (computed), Shift-JIS (code
// page 932), EUC-JP and code pages 949, 936 and 950. Made by CharSetCvt::MakeConverter; one
// conversion at a time uses an object.
#pragma once

#include "i18n/codepagetables.h"
#include "i18n/unicodecvt.h"

// Towards an 8-bit set: ASCII is passed through, and any other character is searched in the
// table's pairs.
class CharSetCvtUTF8toSimple : public CharSetCvtFromUTF8 {
public:
    explicit CharSetCvtUTF8toSimple(const CharSetSimpleTable* table) : table(table) {}
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;

protected:
    unsigned MapCode(unsigned code) override;
    unsigned MapBack(unsigned code) override;

private:
    // Borrowed: this class never deletes it, so the table must outlive the converter.
    const CharSetSimpleTable* table;
};

// From an 8-bit set: bytes from firstByte up index the table directly, with no search.
class CharSetCvtSimpletoUTF8 : public CharSetCvt {
public:
    explicit CharSetCvtSimpletoUTF8(const CharSetSimpleTable* table) : table(table) {}
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;

protected:
    unsigned MapCode(unsigned code) override;
    unsigned MapBack(unsigned code) override;

private:
    const CharSetSimpleTable* table;
};

// Needs no table, because the set is the first 256 code points in order.
class CharSetCvtUTF8to8859_1 : public CharSetCvtFromUTF8 {
public:
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;
};

// Accepts every byte value. MapCode and MapBack stay the identity of CharSetCvt.
class CharSetCvt8859_1toUTF8 : public CharSetCvt {
public:
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;
};

// Table lookup with a computed fallback for the user-defined area U+E000-U+E757, matched by
// CharSetCvtShiftJistoUTF8.
class CharSetCvtUTF8toShiftJis : public CharSetCvtFromUTF8 {
public:
    CharSetCvtUTF8toShiftJis();
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;
    void DebugMapping(unsigned code, StrBuf* out) override;

protected:
    unsigned MapCode(unsigned code) override;
    unsigned MapBack(unsigned code) override;

private:
    // Indexed by code point up to 0xFFFF; larger ones must be turned away before the lookup.
    // 0xFFFD marks a character without a code.
    const uint16_t* fromUnicode;
};

class CharSetCvtShiftJistoUTF8 : public CharSetCvt {
public:
    CharSetCvtShiftJistoUTF8();
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;
    void DebugMapping(unsigned code, StrBuf* out) override;
    // True when the byte starts a two-byte character. Convert then waits for the second byte
    // before it decides anything.
    virtual bool IsLeadByte(unsigned byte);

protected:
    unsigned MapCode(unsigned code) override;
    unsigned MapBack(unsigned code) override;

private:
    // Indexed by the byte itself or by lead << 8 | trail; 0xFFFD where there is no character.
    const uint16_t* toUnicode;
};

class CharSetCvtUTF8toEUCJP : public CharSetCvtFromUTF8 {
public:
    CharSetCvtUTF8toEUCJP();
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;
    void DebugMapping(unsigned code, StrBuf* out) override;

protected:
    unsigned MapCode(unsigned code) override;
    unsigned MapBack(unsigned code) override;

private:
    // The value also tells the form to write: below 0x80 one byte, below 0x100 a katakana byte
    // after 0x8E, below 0x8080 a JIS X 0212 code after 0x8F, anything higher a plain two-byte
    // code.
    const uint16_t* fromUnicode;
};

class CharSetCvtEUCJPtoUTF8 : public CharSetCvt {
public:
    CharSetCvtEUCJPtoUTF8();
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;
    void DebugMapping(unsigned code, StrBuf* out) override;

protected:
    unsigned MapCode(unsigned code) override;
    unsigned MapBack(unsigned code) override;

private:
    // Uses the same code forms as the table of CharSetCvtUTF8toEUCJP, so a three-byte sequence
    // must lose its prefix and high bits before the lookup.
    const uint16_t* toUnicode;
};

// Code pages 949, 936 and 950 differ only in their tables and, towards UTF-8, their lead bytes.
class CharSetCvtUTF8toCp : public CharSetCvtFromUTF8 {
public:
    // The first pair table maps from Unicode, the second maps back to it; each count belongs to
    // the table before it.
    CharSetCvtUTF8toCp(const CodePair* table, int count, const CodePair* back, int backCount);
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;

protected:
    unsigned MapCode(unsigned code) override;
    unsigned MapBack(unsigned code) override;

private:
    // Used by MapBack alone, so it affects the debug lines and not the conversion.
    const CodePair* back;
    int backCount;
    const uint16_t* dense;
};

class CharSetCvtUTF8toCp949 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp949();
};

class CharSetCvtUTF8toCp936 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp936();
};

class CharSetCvtUTF8toCp950 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp950();
};

// Holds the whole conversion; a derived class supplies its tables and the lead-byte test.
class CharSetCvtCptoUTF8 : public CharSetCvt {
public:
    CharSetCvtCptoUTF8(const CodePair* table, int count, const CodePair* back, int backCount);
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;
    // Asked by Convert for bytes from 0x80 up only. A wrong answer shifts every character after
    // it, since it decides whether one or two bytes are consumed.
    virtual bool IsLeadByte(unsigned byte) = 0;

protected:
    unsigned MapCode(unsigned code) override;
    unsigned MapBack(unsigned code) override;

private:
    const CodePair* back;
    int backCount;
    const uint16_t* dense;
};

class CharSetCvtCp949toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp949toUTF8();
    // 0xC9 lies inside the range but is read as a single byte.
    bool IsLeadByte(unsigned byte) override { return byte >= 0x81 && byte <= 0xFD && byte != 0xC9; }
};

class CharSetCvtCp936toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp936toUTF8();
    bool IsLeadByte(unsigned byte) override { return byte >= 0x81 && byte <= 0xFE; }
};

class CharSetCvtCp950toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp950toUTF8();
    // Two separate lead ranges: 0xC7, 0xC8 and everything above 0xF9 are looked up as single
    // bytes.
    bool IsLeadByte(unsigned byte) override { return (byte >= 0xA1 && byte <= 0xC6) || (byte >= 0xC9 && byte <= 0xF9); }
};
