// Code-page conversions. Every loop follows the common rules: ASCII passes, a character that
// does not fit in the output is error 2 with the input left at it, an unknown one error 1.
#include "i18n/codepage.h"

#include <cstdio>

#include "support/strbuf.h"

namespace {

using Byte = unsigned char;

// The loop state of one Convert call, written back when it ends.
struct Cursor {
    // Holds references to the caller's two cursors and works on byte-pointer copies, so the caller
    // sees no movement until the destructor runs.
    Cursor(const char*& s, const char* se, char*& d, char* de)
        : src(s), dst(d), p(reinterpret_cast<const Byte*>(s)), end(reinterpret_cast<const Byte*>(se)),
          out(reinterpret_cast<Byte*>(d)), outEnd(reinterpret_cast<Byte*>(de)) {}
    // Runs on every way out of a Convert, so after an error src is at the failing character and
    // dst just past the last one written.
    ~Cursor() {
        src = reinterpret_cast<const char*>(p);
        dst = reinterpret_cast<char*>(out);
    }
    int Room() const { return int(outEnd - out); }
    // No room check here; callers compare Room() first.
    void Put(unsigned b) { *out++ = Byte(b); }
    void PutUtf8(unsigned cp) {
        char* d = reinterpret_cast<char*>(out);
        EncodeUtf8(cp, d);
        out = reinterpret_cast<Byte*>(d);
    }

    const char*& src;
    char*& dst;
    const Byte* p;
    const Byte* end;
    Byte* out;
    Byte* outEnd;
};

// The dense tables key by 16 bits: characters beyond the first plane are in no code page.
inline unsigned Dense(const uint16_t* table, unsigned cp) { return cp <= 0xFFFF ? table[cp] : 0xFFFD; }

// The tables mark a missing entry with 0xFFFD, while MapCode and MapBack promise 0xFFFE.
inline unsigned BackOrUnknown(unsigned v) { return v == 0xFFFD ? 0xFFFE : v; }

// A null back gives the two-part line; otherwise the way back is added as a third part.
void AppendLine(StrBuf* out, const char* from, const char* to, const char* back) {
    out->Append(from);
    out->Append(" -> ");
    out->Append(to);
    if (back) {
        out->Append(" -> ");
        out->Append(back);
    }
    out->Append("\n");
}

// Shift-JIS user-defined area: lead bytes 0xF0-0xF9, 188 trail bytes each (0x7F skipped).
constexpr unsigned kUserFirst = 0xE000;
// 10 lead bytes of 188 cells make 1880 characters, 0xE000 + 1879 = 0xE757. The EUC-JP rows hold
// the same number, 2 * 10 * 94.
constexpr unsigned kUserLast = 0xE757;

// EUC-JP user-defined rows: 0xF5-0xFE twice (two-byte, then after 0x8F), 94 cells each.
constexpr unsigned kEucUserTwoByte = 940;

// The loop of every converter from UTF-8: one whole character at a time (of at most maxLen
// bytes), a leading mark dropped at the start of a text. put(cp) writes the character (and
// counts it) or returns the error; the input stays at a character that fails.
template <class Drop, class Put>
int EncodeEach(Cursor& c, int maxLen, Drop drops, Put put) {
    // An exhausted input is success, so an empty one returns NOERROR without touching the output.
    while (c.p < c.end) {
        unsigned cp;
        const Byte* next = c.p;
        // Decoding moves next and not c.p, so a malformed or cut character is still unread when
        // the error goes back.
        if (int r = DecodeUtf8(next, c.end, &cp, maxLen)) return r;
        if (!drops(cp))
            if (int r = put(cp)) return r;
        // Reached only when the character was written or dropped as a mark. A put that fails for
        // lack of room leaves it to be converted again by the next call.
        c.p = next;
    }
    return CharSetCvt::NOERROR;
}

// The loop of every converter to UTF-8: read(p, &len) gives the character at p (0xFFFD when
// it has none) and sets len to its bytes, or to 0 when the input ends inside it.
template <class Read, class Counter>
int DecodeEach(Cursor& c, Read read, Counter count) {
    while (c.p < c.end) {
        // A reader of one-byte sets can ignore len, which is already right for it.
        int len = 1;
        unsigned cp = read(c.p, &len);
        // Must come before the look at cp: readers signal a cut character with "return *len = 0",
        // which also returns 0, and that would pass for a NUL character.
        if (len == 0) return CharSetCvt::PARTIALCHAR;
        if (cp == 0xFFFD) return CharSetCvt::NOMAPPING;
        // The room for the whole UTF-8 form is checked before the first byte, so the output never
        // ends inside a character. U+3042 with two bytes left stops here, since it needs three.
        if (c.Room() < Utf8Length(cp)) return CharSetCvt::PARTIALCHAR;
        c.PutUtf8(cp);
        count(cp);
        c.p += len;
    }
    return CharSetCvt::NOERROR;
}

// Writes a one- or two-byte code, high byte first.
int PutCode(Cursor& c, unsigned code) {
    // Both bytes or none: 0x82A0 with one byte of room writes nothing. The result is nonzero only
    // on failure, which lets callers return it directly.
    if (c.Room() < (code > 0xFF ? 2 : 1)) return CharSetCvt::PARTIALCHAR;
    if (code > 0xFF) c.Put(code >> 8);
    c.Put(code & 0xFF);
    return CharSetCvt::NOERROR;
}

}  // namespace

// --- 8-bit tables ----------------------------------------------------------------------

void CharSetCvtUTF8toSimple::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    // With maxLen 3, a four-byte character is already refused by DecodeUtf8 as NOMAPPING and never
    // reaches the pair lookup.
    int r = EncodeEach(c, 3, [this](unsigned cp) { return DropsMark(cp); }, [&](unsigned cp) {
        unsigned b = cp < 0x80 ? cp : LookupPair(table->pairs, table->pairCount, cp);
        if (b == 0xFFFD) return int(NOMAPPING);
        if (int room = PutCode(c, b)) return room;
        // Counted only after the write succeeded; counting earlier would count a character twice
        // when it is retried with more room.
        CountChar(cp);
        return int(NOERROR);
    });
    // Set only on failure, so a successful call does not erase an earlier error; that is left to
    // ClearError.
    if (r) lastError = r;
}

unsigned CharSetCvtUTF8toSimple::MapCode(unsigned code) {
    return code < 0x80 ? code : BackOrUnknown(LookupPair(table->pairs, table->pairCount, code));
}

// The byte table starts at firstByte, so the index is an offset. With firstByte 0xA0, code 0xA1
// reads entry 1, while 0x85 lies in the gap above ASCII and has no mapping.
unsigned CharSetCvtUTF8toSimple::MapBack(unsigned code) {
    if (code < 0x80) return code;
    if (code < unsigned(table->firstByte) || code > 0xFF) return 0xFFFE;
    return BackOrUnknown(table->bytes[code - unsigned(table->firstByte)]);
}

void CharSetCvtSimpletoUTF8::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    const unsigned first = unsigned(table->firstByte);
    // The gap between 0x80 and firstByte must be caught before the subtraction, which would wrap
    // around as unsigned and index far outside the table. The 0xFFFD returned for it becomes
    // NOMAPPING in DecodeEach.
    auto read = [&](const Byte* p, int*) -> unsigned { return *p < 0x80 ? *p : *p < first ? 0xFFFD : table->bytes[*p - first]; };
    if (int r = DecodeEach(c, read, [this](unsigned cp) { CountChar(cp); })) lastError = r;
}

unsigned CharSetCvtSimpletoUTF8::MapCode(unsigned code) {
    if (code < 0x80) return code;
    if (code < unsigned(table->firstByte) || code > 0xFF) return 0xFFFE;
    return BackOrUnknown(table->bytes[code - unsigned(table->firstByte)]);
}

// The opposite direction has no byte index to use, so it searches the pairs by character.
unsigned CharSetCvtSimpletoUTF8::MapBack(unsigned code) {
    return code < 0x80 ? code : BackOrUnknown(LookupPair(table->pairs, table->pairCount, code));
}

// --- ISO 8859-1 ------------------------------------------------------------------------

void CharSetCvtUTF8to8859_1::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    // A whole, well-formed character first (C2 41 is no 'A'), then its range.
    int r = EncodeEach(c, 4, [this](unsigned cp) { return DropsMark(cp); }, [&](unsigned cp) {
        // Code points up to 0xFF equal their byte: U+00E9 arrives as C3 A9 and leaves as E9, while
        // U+20AC is an error.
        if (cp > 0xFF) return int(NOMAPPING);
        if (c.Room() < 1) return int(PARTIALCHAR);
        c.Put(cp);
        CountChar(cp);
        return int(NOERROR);
    });
    if (r) lastError = r;
}

void CharSetCvt8859_1toUTF8::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    // Each byte is its own code point, so this direction can stop only for lack of output room.
    // Bytes from 0x80 up need two bytes of it.
    auto read = [](const Byte* p, int*) -> unsigned { return *p; };
    if (int r = DecodeEach(c, read, [this](unsigned cp) { CountChar(cp); })) lastError = r;
}

// --- Shift-JIS -------------------------------------------------------------------------

CharSetCvtUTF8toShiftJis::CharSetCvtUTF8toShiftJis()
    : fromUnicode(DenseTable(kCp932FromUnicode, kCp932FromUnicodeCount)) {}

void CharSetCvtUTF8toShiftJis::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    int r = EncodeEach(c, 4, [this](unsigned cp) { return DropsMark(cp); }, [&](unsigned cp) {
        // Controls and space bypass the table; the rest of ASCII goes through it like any other
        // character.
        unsigned code = cp <= 0x20 ? cp : Dense(fromUnicode, cp);
        // The table has the first word, and the arithmetic only fills in user-defined characters
        // it lacks. U+E000 gives F0 40. U+E03F has m = 63, whose trail 0x7F is moved up to 0x80,
        // giving F0 80. The last one, U+E757, has m = 1879 = 9 * 188 + 187 and gives F9 FC.
        if (code == 0xFFFD && cp >= kUserFirst && cp <= kUserLast) {
            unsigned m = cp - kUserFirst;
            unsigned trail = 0x40 + m % 188;
            code = (0xF0 + m / 188) << 8 | (trail > 0x7E ? trail + 1 : trail);
        }
        if (code == 0xFFFD) return int(NOMAPPING);
        if (int room = PutCode(c, code)) return room;
        CountChar(cp);
        return int(NOERROR);
    });
    if (r) lastError = r;
}

unsigned CharSetCvtUTF8toShiftJis::MapCode(unsigned code) { return BackOrUnknown(Dense(fromUnicode, code)); }

// Searches the pair table of the opposite direction, since this object holds a dense table for its
// own direction only.
unsigned CharSetCvtUTF8toShiftJis::MapBack(unsigned code) {
    return BackOrUnknown(LookupPair(kCp932ToUnicode, kCp932ToUnicodeCount, code));
}

// The Unicode side is printed with "U+" and the Shift-JIS side as bare hex; a code without a
// mapping shows as "fffe".
void CharSetCvtUTF8toShiftJis::DebugMapping(unsigned code, StrBuf* out) {
    char from[16], to[16];
    std::snprintf(from, sizeof from, "U+%04x", code);
    std::snprintf(to, sizeof to, "%04x", MapCode(code));
    AppendLine(out, from, to, nullptr);
}

CharSetCvtShiftJistoUTF8::CharSetCvtShiftJistoUTF8()
    : toUnicode(DenseTable(kCp932ToUnicode, kCp932ToUnicodeCount)) {}

// The two-byte rows of code page 932 (the single bytes 0x80, 0xA0 and 0xFD-0xFF are
// characters of their own in its table).
bool CharSetCvtShiftJistoUTF8::IsLeadByte(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

void CharSetCvtShiftJistoUTF8::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    // One table serves both lengths: single bytes index it below 0x100, two-byte codes from 0x8100
    // up, so the two cannot collide.
    auto read = [&](const Byte* p, int* len) -> unsigned {
        unsigned b = *p;
        if (b <= 0x20) return b;
        if (!IsLeadByte(b)) return toUnicode[b];
        // Not an invalid character, only a cut one: the lead byte stays in the input until its
        // trail byte is there too.
        if (c.end - p < 2) return *len = 0;
        unsigned trail = p[1];
        *len = 2;
        unsigned cp = toUnicode[b << 8 | trail];
        // The inverse of the user-defined step in CharSetCvtUTF8toShiftJis::Convert, again only
        // where the table has nothing. F0 80 gives 0 * 188 + 64 - 1 = 63, so U+E03F; the 1 taken
        // off accounts for the skipped trail 0x7F. The two formulas must change together.
        if (cp == 0xFFFD && b >= 0xF0 && b <= 0xF9 && trail >= 0x40 && trail <= 0xFC && trail != 0x7F)
            cp = kUserFirst + (b - 0xF0) * 188 + (trail - 0x40) - (trail > 0x7F ? 1 : 0);
        return cp;
    };
    if (int r = DecodeEach(c, read, [this](unsigned cp) { CountChar(cp); })) lastError = r;
}

// The table has 16-bit indexes, so a larger code is answered as unknown without reading it.
unsigned CharSetCvtShiftJistoUTF8::MapCode(unsigned code) { return BackOrUnknown(code <= 0xFFFF ? toUnicode[code] : 0xFFFD); }

unsigned CharSetCvtShiftJistoUTF8::MapBack(unsigned code) {
    return BackOrUnknown(LookupPair(kCp932FromUnicode, kCp932FromUnicodeCount, code));
}

void CharSetCvtShiftJistoUTF8::DebugMapping(unsigned code, StrBuf* out) {
    char from[16], to[16];
    std::snprintf(from, sizeof from, "%04x", code);
    std::snprintf(to, sizeof to, "U+%04x", MapCode(code));
    AppendLine(out, from, to, nullptr);
}

// --- EUC-JP ----------------------------------------------------------------------------

namespace {

// "%6x" for ASCII, "  8e%2x" for half-width katakana, "8f%4x" for JIS X 0212, else "%4x".
void FormatEuc(unsigned code, char* out, size_t size) {
    // The ranges follow the codes stored in the table, not the bytes of the text: JIS X 0212 codes
    // are kept without their high bits, so 0x3021 prints as "8fb0a1". Each form is padded to six
    // columns so that the debug lines align.
    if (code < 0x80) std::snprintf(out, size, "%6x", code);
    else if (code < 0x100) std::snprintf(out, size, "  8e%2x", code);
    else if (code < 0x8080) std::snprintf(out, size, "8f%4x", code ^ 0x8080);
    else std::snprintf(out, size, "%6x", code);
}

}  // namespace

CharSetCvtUTF8toEUCJP::CharSetCvtUTF8toEUCJP() : fromUnicode(DenseTable(kEucJpFromUnicode, kEucJpFromUnicodeCount)) {}

void CharSetCvtUTF8toEUCJP::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    int r = EncodeEach(c, 4, [this](unsigned cp) { return DropsMark(cp); }, [&](unsigned cp) {
        unsigned code = cp < 0x80 ? cp : Dense(fromUnicode, cp);
        // Characters missing from the table are laid out in rows of 94, first as two-byte codes
        // and then as three-byte ones. U+E000 gives F5 A1. U+E3AC has m = 940, so row restarts at
        // 0 and the output is 8F F5 A1. U+E757 ends the area at 8F FE FE.
        if (code == 0xFFFD && cp >= kUserFirst && cp <= kUserLast) {
            unsigned m = cp - kUserFirst;
            unsigned row = m < kEucUserTwoByte ? m : m - kEucUserTwoByte;
            code = (0xF5 + row / 94) << 8 | (0xA1 + row % 94);
            if (m >= kEucUserTwoByte) code ^= 0x8080;  // the JIS X 0212 form, written after 0x8F
        }
        if (code == 0xFFFD) return int(NOMAPPING);
        // Katakana follow 0x8E, JIS X 0212 codes 0x8F with 0x80 added to both bytes.
        if (code >= 0x80 && code < 0x100) {
            // The room for the whole sequence is checked before the prefix goes out. Otherwise
            // PutCode could fail after 0x8E was written, leaving a lone prefix in the output and
            // the character still in the input.
            if (c.Room() < 2) return int(PARTIALCHAR);
            c.Put(0x8E);
        } else if (code >= 0x100 && code < 0x8080) {
            if (c.Room() < 3) return int(PARTIALCHAR);
            c.Put(0x8F);
            // Restores the high bits the table leaves out: 0x3021 becomes 0xB0A1 and goes out as
            // 8F B0 A1. User-defined codes had theirs cleared above and get them back here.
            code |= 0x8080;
        }
        if (int room = PutCode(c, code)) return room;
        CountChar(cp);
        return int(NOERROR);
    });
    if (r) lastError = r;
}

unsigned CharSetCvtUTF8toEUCJP::MapCode(unsigned code) { return BackOrUnknown(Dense(fromUnicode, code)); }

unsigned CharSetCvtUTF8toEUCJP::MapBack(unsigned code) {
    return BackOrUnknown(LookupPair(kEucJpToUnicode, kEucJpToUnicodeCount, code));
}

void CharSetCvtUTF8toEUCJP::DebugMapping(unsigned code, StrBuf* out) {
    char from[16], to[16];
    std::snprintf(from, sizeof from, "U+%04x", code);
    FormatEuc(MapCode(code), to, sizeof to);
    AppendLine(out, from, to, nullptr);
}

CharSetCvtEUCJPtoUTF8::CharSetCvtEUCJPtoUTF8() : toUnicode(DenseTable(kEucJpToUnicode, kEucJpToUnicodeCount)) {}

void CharSetCvtEUCJPtoUTF8::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    auto read = [&](const Byte* p, int* len) -> unsigned {
        unsigned b = *p;
        if (b < 0x80) return b;
        *len = b == 0x8F ? 3 : 2;
        // The length comes from the lead byte alone, and the whole sequence must be present before
        // p[1] or p[2] is read.
        if (c.end - p < *len) return *len = 0;
        if (b == 0x8E) return toUnicode[p[1]];
        if (b != 0x8F && (b < 0xA1 || b > 0xFE)) return 0xFFFD;
        // Past the 0x8F prefix, both JIS forms have the same two-byte cell, so the checks below
        // serve both.
        const Byte* cell = b == 0x8F ? p + 1 : p;
        // Both bytes of a JIS cell carry the high bit; without it a 0x8F code would fold onto
        // a two-byte one (0x8F 0x21 0x21 is no U+3000).
        if (cell[0] < 0xA1 || cell[1] < 0xA1) return 0xFFFD;
        unsigned code = unsigned(cell[0]) << 8 | cell[1];
        // Clearing the high bits keeps the two sets apart in one table: B0 A1 looks up 0xB0A1,
        // while 8F B0 A1 looks up 0x3021.
        unsigned cp = toUnicode[b == 0x8F ? code ^ 0x8080 : code];
        // The inverse of the user-defined step in CharSetCvtUTF8toEUCJP::Convert: 8F F5 A1 gives
        // 0xE000 + 940 + 0 + 0 = U+E3AC. The upper bounds matter, because a cell byte of 0xFF
        // passed the earlier test and would fall into the next row.
        if (cp == 0xFFFD && cell[0] >= 0xF5 && cell[0] <= 0xFE && cell[1] >= 0xA1 && cell[1] <= 0xFE)
            cp = kUserFirst + (b == 0x8F ? kEucUserTwoByte : 0) + (cell[0] - 0xF5) * 94 + (cell[1] - 0xA1);
        return cp;
    };
    if (int r = DecodeEach(c, read, [this](unsigned cp) { CountChar(cp); })) lastError = r;
}

unsigned CharSetCvtEUCJPtoUTF8::MapCode(unsigned code) { return BackOrUnknown(code <= 0xFFFF ? toUnicode[code] : 0xFFFD); }

unsigned CharSetCvtEUCJPtoUTF8::MapBack(unsigned code) {
    return BackOrUnknown(LookupPair(kEucJpFromUnicode, kEucJpFromUnicodeCount, code));
}

void CharSetCvtEUCJPtoUTF8::DebugMapping(unsigned code, StrBuf* out) {
    char from[16], to[16];
    FormatEuc(code, from, sizeof from);
    std::snprintf(to, sizeof to, "U+%04x", MapCode(code));
    AppendLine(out, from, to, nullptr);
}

// --- Code pages 949, 936, 950 -------------------------------------------------------------

CharSetCvtUTF8toCp::CharSetCvtUTF8toCp(const CodePair* table, int count, const CodePair* back, int backCount)
    : back(back), backCount(backCount), dense(DenseTable(table, count)) {}

void CharSetCvtUTF8toCp::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    int r = EncodeEach(c, 4, [this](unsigned cp) { return DropsMark(cp); }, [&](unsigned cp) {
        unsigned code = cp < 0x80 ? cp : Dense(dense, cp);
        // There is no computed user-defined area here: a character missing from the table is an
        // error.
        if (code == 0xFFFD) return int(NOMAPPING);
        if (int room = PutCode(c, code)) return room;
        CountChar(cp);
        return int(NOERROR);
    });
    if (r) lastError = r;
}

unsigned CharSetCvtUTF8toCp::MapCode(unsigned code) { return BackOrUnknown(Dense(dense, code)); }

unsigned CharSetCvtUTF8toCp::MapBack(unsigned code) { return BackOrUnknown(LookupPair(back, backCount, code)); }

// The FromUnicode pairs come first because they drive Convert. Swapped arguments would still
// compile, as both tables have the same type.
CharSetCvtUTF8toCp949::CharSetCvtUTF8toCp949()
    : CharSetCvtUTF8toCp(kCp949FromUnicode, kCp949FromUnicodeCount, kCp949ToUnicode, kCp949ToUnicodeCount) {}
CharSetCvtUTF8toCp936::CharSetCvtUTF8toCp936()
    : CharSetCvtUTF8toCp(kCp936FromUnicode, kCp936FromUnicodeCount, kCp936ToUnicode, kCp936ToUnicodeCount) {}
CharSetCvtUTF8toCp950::CharSetCvtUTF8toCp950()
    : CharSetCvtUTF8toCp(kCp950FromUnicode, kCp950FromUnicodeCount, kCp950ToUnicode, kCp950ToUnicodeCount) {}

CharSetCvtCptoUTF8::CharSetCvtCptoUTF8(const CodePair* table, int count, const CodePair* back, int backCount)
    : back(back), backCount(backCount), dense(DenseTable(table, count)) {}

void CharSetCvtCptoUTF8::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    auto read = [&](const Byte* p, int* len) -> unsigned {
        unsigned b = *p;
        if (b < 0x80) return b;
        // A byte outside the lead range is a character of its own or, where the table holds
        // 0xFFFD, an error.
        if (!IsLeadByte(b)) return dense[b];
        if (c.end - p < 2) return *len = 0;
        *len = 2;
        // The trail byte has no range check; the table entry alone decides whether the pair is a
        // character.
        return dense[b << 8 | p[1]];
    };
    if (int r = DecodeEach(c, read, [this](unsigned cp) { CountChar(cp); })) lastError = r;
}

unsigned CharSetCvtCptoUTF8::MapCode(unsigned code) { return BackOrUnknown(code <= 0xFFFF ? dense[code] : 0xFFFD); }

unsigned CharSetCvtCptoUTF8::MapBack(unsigned code) { return BackOrUnknown(LookupPair(back, backCount, code)); }

// The same two tables as in CharSetCvtUTF8toCp949, in the opposite order, since here ToUnicode
// drives Convert.
CharSetCvtCp949toUTF8::CharSetCvtCp949toUTF8()
    : CharSetCvtCptoUTF8(kCp949ToUnicode, kCp949ToUnicodeCount, kCp949FromUnicode, kCp949FromUnicodeCount) {}
CharSetCvtCp936toUTF8::CharSetCvtCp936toUTF8()
    : CharSetCvtCptoUTF8(kCp936ToUnicode, kCp936ToUnicodeCount, kCp936FromUnicode, kCp936FromUnicodeCount) {}
CharSetCvtCp950toUTF8::CharSetCvtCp950toUTF8()
    : CharSetCvtCptoUTF8(kCp950ToUnicode, kCp950ToUnicodeCount, kCp950FromUnicode, kCp950FromUnicodeCount) {}
