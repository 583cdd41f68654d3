// Code-page conversions. Every loop follows the common rules: ASCII passes, a character that
// does not fit in the output is error 2 with the input left at it, an unknown one error 1.
#include "i18n/codepage.h"

#include <cstdio>

#include "support/strbuf.h"

namespace {

using Byte = unsigned char;

// The loop state of one Convert call, written back when it ends.
struct Cursor {
    Cursor(const char*& s, const char* se, char*& d, char* de)
        : src(s), dst(d), p(reinterpret_cast<const Byte*>(s)), end(reinterpret_cast<const Byte*>(se)),
          out(reinterpret_cast<Byte*>(d)), outEnd(reinterpret_cast<Byte*>(de)) {}
    ~Cursor() {
        src = reinterpret_cast<const char*>(p);
        dst = reinterpret_cast<char*>(out);
    }
    int Room() const { return int(outEnd - out); }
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

inline unsigned BackOrUnknown(unsigned v) { return v == 0xFFFD ? 0xFFFE : v; }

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
constexpr unsigned kUserLast = 0xE757;

// EUC-JP user-defined rows: 0xF5-0xFE twice (two-byte, then after 0x8F), 94 cells each.
constexpr unsigned kEucUserTwoByte = 940;

}  // namespace

// --- 8-bit tables ----------------------------------------------------------------------

void CharSetCvtUTF8toSimple::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    while (c.p < c.end) {
        unsigned cp;
        const Byte* next = c.p;
        if (int r = DecodeUtf8(next, c.end, &cp, 3)) {
            lastError = r;
            return;
        }
        if (DropsMark(cp)) {
            c.p = next;
            continue;
        }
        unsigned b = cp < 0x80 ? cp : LookupPair(table->pairs, table->pairCount, cp);
        if (b == 0xFFFD) {
            lastError = NOMAPPING;
            return;
        }
        if (c.Room() < 1) {
            lastError = PARTIALCHAR;
            return;
        }
        c.Put(b);
        CountChar(cp);
        c.p = next;
    }
}

unsigned CharSetCvtUTF8toSimple::MapCode(unsigned code) {
    return code < 0x80 ? code : BackOrUnknown(LookupPair(table->pairs, table->pairCount, code));
}

unsigned CharSetCvtUTF8toSimple::MapBack(unsigned code) {
    if (code < 0x80) return code;
    if (code < unsigned(table->firstByte) || code > 0xFF) return 0xFFFE;
    return BackOrUnknown(table->bytes[code - unsigned(table->firstByte)]);
}

void CharSetCvtSimpletoUTF8::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    const unsigned first = unsigned(table->firstByte);
    while (c.p < c.end) {
        unsigned b = *c.p;
        unsigned cp = b < 0x80 ? b : b < first ? 0xFFFD : table->bytes[b - first];
        if (cp == 0xFFFD) {
            lastError = NOMAPPING;
            return;
        }
        if (c.Room() < Utf8Length(cp)) {
            lastError = PARTIALCHAR;
            return;
        }
        c.PutUtf8(cp);
        CountChar(cp);
        ++c.p;
    }
}

unsigned CharSetCvtSimpletoUTF8::MapCode(unsigned code) {
    if (code < 0x80) return code;
    if (code < unsigned(table->firstByte) || code > 0xFF) return 0xFFFE;
    return BackOrUnknown(table->bytes[code - unsigned(table->firstByte)]);
}

unsigned CharSetCvtSimpletoUTF8::MapBack(unsigned code) {
    return code < 0x80 ? code : BackOrUnknown(LookupPair(table->pairs, table->pairCount, code));
}

// --- ISO 8859-1 ------------------------------------------------------------------------

void CharSetCvtUTF8to8859_1::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    while (c.p < c.end) {
        unsigned cp;
        const Byte* next = c.p;
        // A whole, well-formed character first (C2 41 is no 'A'), then its range.
        if (int r = DecodeUtf8(next, c.end, &cp)) {
            lastError = r;
            return;
        }
        if (DropsMark(cp)) {
            c.p = next;
            continue;
        }
        if (cp > 0xFF) {
            lastError = NOMAPPING;
            return;
        }
        if (c.Room() < 1) {
            lastError = PARTIALCHAR;
            return;
        }
        c.Put(cp);
        CountChar(cp);
        c.p = next;
    }
}

void CharSetCvt8859_1toUTF8::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    while (c.p < c.end) {
        unsigned b = *c.p;
        if (c.Room() < (b < 0x80 ? 1 : 2)) {
            lastError = PARTIALCHAR;
            return;
        }
        c.PutUtf8(b);
        CountChar(b);
        ++c.p;
    }
}

// --- Shift-JIS -------------------------------------------------------------------------

CharSetCvtUTF8toShiftJis::CharSetCvtUTF8toShiftJis()
    : fromUnicode(DenseTable(kCp932FromUnicode, kCp932FromUnicodeCount)) {}

void CharSetCvtUTF8toShiftJis::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    while (c.p < c.end) {
        unsigned cp;
        const Byte* next = c.p;
        if (int r = DecodeUtf8(next, c.end, &cp)) {
            lastError = r;
            return;
        }
        if (DropsMark(cp)) {
            c.p = next;
            continue;
        }
        unsigned code = cp <= 0x20 ? cp : Dense(fromUnicode, cp);
        if (code == 0xFFFD && cp >= kUserFirst && cp <= kUserLast) {
            unsigned m = cp - kUserFirst;
            unsigned trail = 0x40 + m % 188;
            code = (0xF0 + m / 188) << 8 | (trail > 0x7E ? trail + 1 : trail);
        }
        if (code == 0xFFFD) {
            lastError = NOMAPPING;
            return;
        }
        if (c.Room() < (code > 0xFF ? 2 : 1)) {
            lastError = PARTIALCHAR;
            return;
        }
        if (code > 0xFF) c.Put(code >> 8);
        c.Put(code & 0xFF);
        CountChar(cp);
        c.p = next;
    }
}

unsigned CharSetCvtUTF8toShiftJis::MapCode(unsigned code) { return BackOrUnknown(Dense(fromUnicode, code)); }

unsigned CharSetCvtUTF8toShiftJis::MapBack(unsigned code) {
    return BackOrUnknown(LookupPair(kCp932ToUnicode, kCp932ToUnicodeCount, code));
}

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
    while (c.p < c.end) {
        unsigned b = *c.p;
        unsigned cp;
        int len = 1;
        if (b <= 0x20) {
            cp = b;
        } else if (IsLeadByte(b)) {
            if (c.end - c.p < 2) {
                lastError = PARTIALCHAR;
                return;
            }
            unsigned trail = c.p[1];
            len = 2;
            cp = toUnicode[b << 8 | trail];
            if (cp == 0xFFFD && b >= 0xF0 && b <= 0xF9 && trail >= 0x40 && trail <= 0xFC && trail != 0x7F)
                cp = kUserFirst + (b - 0xF0) * 188 + (trail - 0x40) - (trail > 0x7F ? 1 : 0);
        } else {
            cp = toUnicode[b];
        }
        if (cp == 0xFFFD) {
            lastError = NOMAPPING;
            return;
        }
        if (c.Room() < Utf8Length(cp)) {
            lastError = PARTIALCHAR;
            return;
        }
        c.PutUtf8(cp);
        CountChar(cp);
        c.p += len;
    }
}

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
    if (code < 0x80) std::snprintf(out, size, "%6x", code);
    else if (code < 0x100) std::snprintf(out, size, "  8e%2x", code);
    else if (code < 0x8080) std::snprintf(out, size, "8f%4x", code ^ 0x8080);
    else std::snprintf(out, size, "%6x", code);
}

}  // namespace

CharSetCvtUTF8toEUCJP::CharSetCvtUTF8toEUCJP() : fromUnicode(DenseTable(kEucJpFromUnicode, kEucJpFromUnicodeCount)) {}

void CharSetCvtUTF8toEUCJP::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    Cursor c(src, srcEnd, dst, dstEnd);
    while (c.p < c.end) {
        unsigned cp;
        const Byte* next = c.p;
        if (int r = DecodeUtf8(next, c.end, &cp)) {
            lastError = r;
            return;
        }
        if (DropsMark(cp)) {
            c.p = next;
            continue;
        }
        unsigned code = cp < 0x80 ? cp : Dense(fromUnicode, cp);
        if (code == 0xFFFD && cp >= kUserFirst && cp <= kUserLast) {
            unsigned m = cp - kUserFirst;
            unsigned row = m < kEucUserTwoByte ? m : m - kEucUserTwoByte;
            code = (0xF5 + row / 94) << 8 | (0xA1 + row % 94);
            if (m >= kEucUserTwoByte) code ^= 0x8080;  // the JIS X 0212 form, written after 0x8F
        }
        if (code == 0xFFFD) {
            lastError = NOMAPPING;
            return;
        }
        int need = code < 0x80 ? 1 : code < 0x100 ? 2 : code < 0x8080 ? 3 : 2;
        if (c.Room() < need) {
            lastError = PARTIALCHAR;
            return;
        }
        if (code < 0x80) {
            c.Put(code);
        } else if (code < 0x100) {
            c.Put(0x8E);
            c.Put(code);
        } else if (code < 0x8080) {
            c.Put(0x8F);
            c.Put((code >> 8) | 0x80);
            c.Put((code & 0xFF) | 0x80);
        } else {
            c.Put(code >> 8);
            c.Put(code & 0xFF);
        }
        CountChar(cp);
        c.p = next;
    }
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
    while (c.p < c.end) {
        unsigned b = *c.p;
        unsigned cp;
        int len = b < 0x80 ? 1 : b == 0x8F ? 3 : 2;
        if (c.end - c.p < len) {
            lastError = PARTIALCHAR;
            return;
        }
        if (b < 0x80) {
            cp = b;
        } else if (b == 0x8E) {
            cp = toUnicode[c.p[1]];
        } else if (b == 0x8F || (b >= 0xA1 && b <= 0xFE)) {
            const Byte* cell = b == 0x8F ? c.p + 1 : c.p;
            unsigned code = unsigned(cell[0]) << 8 | cell[1];
            cp = toUnicode[b == 0x8F ? code ^ 0x8080 : code];
            if (cp == 0xFFFD && cell[0] >= 0xF5 && cell[0] <= 0xFE && cell[1] >= 0xA1 && cell[1] <= 0xFE)
                cp = kUserFirst + (b == 0x8F ? kEucUserTwoByte : 0) + (cell[0] - 0xF5) * 94 + (cell[1] - 0xA1);
        } else {
            cp = 0xFFFD;
        }
        if (cp == 0xFFFD) {
            lastError = NOMAPPING;
            return;
        }
        if (c.Room() < Utf8Length(cp)) {
            lastError = PARTIALCHAR;
            return;
        }
        c.PutUtf8(cp);
        CountChar(cp);
        c.p += len;
    }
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
    while (c.p < c.end) {
        unsigned cp;
        const Byte* next = c.p;
        if (int r = DecodeUtf8(next, c.end, &cp)) {
            lastError = r;
            return;
        }
        if (DropsMark(cp)) {
            c.p = next;
            continue;
        }
        unsigned code = cp < 0x80 ? cp : Dense(dense, cp);
        if (code == 0xFFFD) {
            lastError = NOMAPPING;
            return;
        }
        if (c.Room() < (code > 0xFF ? 2 : 1)) {
            lastError = PARTIALCHAR;
            return;
        }
        if (code > 0xFF) c.Put(code >> 8);
        c.Put(code & 0xFF);
        CountChar(cp);
        c.p = next;
    }
}

unsigned CharSetCvtUTF8toCp::MapCode(unsigned code) { return BackOrUnknown(Dense(dense, code)); }

unsigned CharSetCvtUTF8toCp::MapBack(unsigned code) { return BackOrUnknown(LookupPair(back, backCount, code)); }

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
    while (c.p < c.end) {
        unsigned b = *c.p;
        int len = 1;
        unsigned cp;
        if (b < 0x80) {
            cp = b;
        } else if (IsLeadByte(b)) {
            if (c.end - c.p < 2) {
                lastError = PARTIALCHAR;
                return;
            }
            len = 2;
            cp = dense[b << 8 | c.p[1]];
        } else {
            cp = dense[b];
        }
        if (cp == 0xFFFD) {
            lastError = NOMAPPING;
            return;
        }
        if (c.Room() < Utf8Length(cp)) {
            lastError = PARTIALCHAR;
            return;
        }
        c.PutUtf8(cp);
        CountChar(cp);
        c.p += len;
    }
}

unsigned CharSetCvtCptoUTF8::MapCode(unsigned code) { return BackOrUnknown(code <= 0xFFFF ? dense[code] : 0xFFFD); }

unsigned CharSetCvtCptoUTF8::MapBack(unsigned code) { return BackOrUnknown(LookupPair(back, backCount, code)); }

CharSetCvtCp949toUTF8::CharSetCvtCp949toUTF8()
    : CharSetCvtCptoUTF8(kCp949ToUnicode, kCp949ToUnicodeCount, kCp949FromUnicode, kCp949FromUnicodeCount) {}
CharSetCvtCp936toUTF8::CharSetCvtCp936toUTF8()
    : CharSetCvtCptoUTF8(kCp936ToUnicode, kCp936ToUnicodeCount, kCp936FromUnicode, kCp936FromUnicodeCount) {}
CharSetCvtCp950toUTF8::CharSetCvtCp950toUTF8()
    : CharSetCvtCptoUTF8(kCp950ToUnicode, kCp950ToUnicodeCount, kCp950FromUnicode, kCp950FromUnicodeCount) {}
