// The base converter (a plain copy), the whole-buffer conversions, the UTF-8 codec and the
// factory of converter pairs.
#include "i18n/charsetcvt.h"

#include <cstdio>
#include <cstring>

#include "i18n/charstep.h"
#include "i18n/codepage.h"
#include "i18n/codepagetables.h"
#include "i18n/unicodecvt.h"
#include "support/strbuf.h"

CharSetCvt::~CharSetCvt() { delete[] owned; }

// Built from the ids alone: line, column and other progress of this converter do not carry over.
// The caller owns the result.
CharSetCvt* CharSetCvt::Duplicate() { return MakeConverter(fromId, toId); }

// FromUtf8 and ToUtf8 support the same ids, so a pair made by MakeConverter has a reverse.
CharSetCvt* CharSetCvt::MakeReverse() { return MakeConverter(toId, fromId); }

// ConvertInto relies on this contract: src and dst move past what was done, and lastError tells
// why something is left. Here PARTIALCHAR means that the output is too short; the copy may stop
// inside a multi-byte character.
void CharSetCvt::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    size_t n = size_t(srcEnd - src);
    size_t room = size_t(dstEnd - dst);
    if (room < n) {
        n = room;
        lastError = PARTIALCHAR;
    }
    std::memcpy(dst, src, n);
    src += n;
    dst += n;
}

void CharSetCvt::Restore(const Saved& s) {
    line = s.line;
    column = s.column;
    atStart = s.atStart;
    SetExtraState(s.extra);
}

// One attempt into buf: true when all input was converted. A character the target cannot
// express becomes "?" when substituting, as long as there is room for it.
bool CharSetCvt::ConvertInto(const char* data, int len, char* buf, int size, int* outLen, bool substitute,
                             const char** stop) {
    const char* src = data;
    const char* end = data + len;
    char* dst = buf;
    // Two bytes are held back for the closing zeros, enough to end 16-bit text too.
    char* dstEnd = buf + size - 2;
    for (;;) {
        ClearError();
        Convert(src, end, dst, dstEnd);
        if (lastError == NOMAPPING && substitute && src < end) {
            if (dst == dstEnd) {
                lastError = PARTIALCHAR;  // no room for the "?": a bigger buffer is needed
                break;
            }
            *dst++ = '?';
            // The stepper reads the source character set and finds where the unmapped character
            // ends, so a character of several bytes gives one "?". The clamp below covers a
            // character cut off by the end of the input.
            CharStep* step = NewStepper(src);
            step->SetLimit(end);
            const char* next = step->Next();
            delete step;
            src = next > end ? end : next;
            continue;
        }
        break;
    }
    *stop = src;
    *outLen = int(dst - buf);
    // A PARTIALCHAR left over with the input used up counts as success, whereas NOMAPPING fails
    // even there.
    if (src != end || lastError == NOMAPPING) return false;
    lastError = NOERROR;
    dst[0] = dst[1] = 0;
    return true;
}

// Tries the whole input again with a buffer of twice the size until it fits. With 102 bytes at
// first and 300 of output, the sizes are 102, 204 and 408. *buf and *size may be replaced even
// when the result is false, so the caller must free what *buf holds afterwards; *outLen is set on
// success only.
bool CharSetCvt::ConvertWhole(const char* data, int len, char** buf, int* size, int* outLen, bool substitute) {
    const Saved start = Save();
    const char* lastStop = nullptr;
    int lastProduced = -1;
    for (;;) {
        // Every attempt starts from the state of the first, so that a retry neither counts
        // lines twice nor loses a byte-order mark written or switched on the way.
        Restore(start);
        const char* stop;
        int produced;
        if (ConvertInto(data, len, *buf, *size, &produced, substitute, &stop)) {
            *outLen = produced;
            return true;
        }
        // A larger buffer cannot help against NOMAPPING; lastError stays set for the caller.
        if (lastError != PARTIALCHAR) return false;
        // Room to spare means the input itself ends inside a character. An attempt that got no
        // further than the last one (in the input and, for a mark written first, the output)
        // would never end.
        if (*size - 2 - produced > 10 || (stop == lastStop && produced == lastProduced)) return false;
        lastStop = stop;
        lastProduced = produced;
        int bigger = *size * 2;
        delete[] *buf;
        *buf = new char[size_t(bigger)];
        *size = bigger;
    }
}

// The result belongs to the converter and lasts until its next owned conversion or its end. Input
// that points into an earlier result is not allowed, as the buffer may be freed or overwritten
// before it is read.
const char* CharSetCvt::ConvertOwned(const char* data, int len, int* outLen) {
    ReserveOwned(len);
    return ConvertWhole(data, len, &owned, &ownedSize, outLen, false) ? owned : nullptr;
}

const char* CharSetCvt::ConvertOwnedSubstitute(const char* data, int len, int* outLen) {
    ReserveOwned(len);
    return ConvertWhole(data, len, &owned, &ownedSize, outLen, true) ? owned : nullptr;
}

void CharSetCvt::ReserveOwned(int len) {
    // With len 10 the buffer becomes 22 bytes; a later len of 20 still fits (20 + 2), 21 makes it
    // 44. The old contents are lost.
    if (ownedSize >= len + 2) return;
    delete[] owned;
    ownedSize = 2 * len + 2;
    owned = new char[size_t(ownedSize)];
}

char* CharSetCvt::ConvertAlloc(const char* data, int len, int* outLen) {
    // Rounds len up to even and adds the two closing bytes: 5 gives 8. The caller releases the
    // result with delete[].
    int size = len + (len & 1) + 2;
    char* buf = new char[size_t(size)];
    if (ConvertWhole(data, len, &buf, &size, outLen, false)) return buf;
    delete[] buf;
    return nullptr;
}

CharStep* CharSetCvt::NewStepper(const char* pos) {
    // Code pages 936 and 950 share the stepper of two-byte characters led by 0x81-0xFE.
    if (fromId == CP936 || fromId == CP950) return new CharStepCN(pos);
    return CharStep::Create(pos, fromId);
}

void CharSetCvt::DebugMapping(unsigned code, StrBuf* out) {
    char line[64];
    std::snprintf(line, sizeof line, "%04x -> %04x\n", code, MapCode(code));
    out->Append(line);
}

void CharSetCvt::DebugRoundTrip(unsigned code, StrBuf* out) {
    char line[80];
    unsigned to = MapCode(code);
    unsigned back = MapBack(to);
    if (back == 0xFFFE) std::snprintf(line, sizeof line, "%04x -> %04x -> unknown\n", code, to);
    else std::snprintf(line, sizeof line, "%04x -> %04x -> %04x\n", code, to, back);
    out->Append(line);
}

// --- UTF-8 codec ---------------------------------------------------------------------

int DecodeUtf8(const unsigned char*& p, const unsigned char* end, unsigned* cp, int maxLen) {
    // Needs p < end. p and *cp change on success only, so after an error p still points at the
    // character's first byte.
    unsigned c = *p;
    if (c < 0x80) {
        *cp = c;
        ++p;
        return CharSetCvt::NOERROR;
    }
    // Well-formed sequences only: no overlong forms, surrogates or values above U+10FFFF.
    int trail;
    // The bounds apply to the first trail byte and widen to 0x80-0xBF after it.
    unsigned lo = 0x80, hi = 0xBF;
    // 0x80-0xBF are trail bytes, and 0xC0 and 0xC1 could only start overlong forms.
    if (c < 0xC2) return CharSetCvt::NOMAPPING;
    if (c < 0xE0) {
        trail = 1;
        c &= 0x1F;
    } else if (c < 0xF0) {
        trail = 2;
        c &= 0x0F;
        // c is now the low half of the lead byte. After 0xE0 a trail below 0xA0 would be overlong
        // (under U+0800); after 0xED one above 0x9F would be a surrogate.
        if (c == 0) lo = 0xA0;
        if (c == 0x0D) hi = 0x9F;
    } else if (c < 0xF5) {
        trail = 3;
        c &= 0x07;
        // After 0xF0 a trail below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
        // U+10FFFF.
        if (c == 0) lo = 0x90;
        if (c == 4) hi = 0x8F;
    } else {
        return CharSetCvt::NOMAPPING;
    }
    if (trail + 1 > maxLen) return CharSetCvt::NOMAPPING;
    const unsigned char* q = p + 1;
    for (int i = 0; i < trail; ++i, ++q) {
        // Reached when the bytes so far are valid, so more input could complete the character; a
        // bad byte gives NOMAPPING instead.
        if (q == end) return CharSetCvt::PARTIALCHAR;
        unsigned b = *q;
        if (b < lo || b > hi) return CharSetCvt::NOMAPPING;
        lo = 0x80;
        hi = 0xBF;
        // For E2 82 AC, c goes from 2 to 0x82 to 0x20AC.
        c = c << 6 | (b & 0x3F);
    }
    *cp = c;
    p = q;
    return CharSetCvt::NOERROR;
}

// Writes one to four bytes and checks neither room nor value, so the caller must. U+20AC becomes
// E2 82 AC.
void EncodeUtf8(unsigned cp, char*& dst) {
    unsigned char* d = reinterpret_cast<unsigned char*>(dst);
    if (cp < 0x80) {
        *d++ = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
        *d++ = static_cast<unsigned char>(0xC0 | cp >> 6);
        *d++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *d++ = static_cast<unsigned char>(0xE0 | cp >> 12);
        *d++ = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        *d++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
        *d++ = static_cast<unsigned char>(0xF0 | cp >> 18);
        *d++ = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
        *d++ = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        *d++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
    dst = reinterpret_cast<char*>(d);
}

// --- Factory -------------------------------------------------------------------------

namespace {

// Descriptor index of each 8-bit id; -1 for the ids that are not 8-bit table sets.
int SimpleTableIndex(int id) {
    // The numbers are positions in kSimpleTables and do not follow the order of the ids: ISO8859_7
    // (34) is 10, CP737 (33) is 11. ISO8859_1 gets -1 and has converter classes of its own.
    switch (id) {
    case CharSetApi::WIN_US_ANSI: return 6;
    case CharSetApi::WIN_US_OEM: return 0;
    case CharSetApi::MACOS_ROMAN: return 1;
    case CharSetApi::ISO8859_15: return 2;
    case CharSetApi::ISO8859_5: return 3;
    case CharSetApi::KOI8_R: return 4;
    case CharSetApi::WIN_CP_1251: return 5;
    case CharSetApi::CP850: return 7;
    case CharSetApi::CP858: return 8;
    case CharSetApi::CP1253: return 9;
    case CharSetApi::CP737: return 11;
    case CharSetApi::ISO8859_7: return 10;
    case CharSetApi::CP1250: return 12;
    case CharSetApi::CP852: return 13;
    case CharSetApi::ISO8859_2: return 14;
    default: return -1;
    }
}

// Byte order (1 little, 0 big, -1 no preference) and whether a mark is written, of the
// UTF-16 and UTF-32 ids.
struct UnicodeForm {
    int order;
    int bom;
};
UnicodeForm FormOf(int id) {
    switch (id) {
    case CharSetApi::UTF_16_LE: case CharSetApi::UTF_32_LE: return {1, 0};
    case CharSetApi::UTF_16_BE: case CharSetApi::UTF_32_BE: return {0, 0};
    case CharSetApi::UTF_16_LE_BOM: case CharSetApi::UTF_32_LE_BOM: return {1, 1};
    case CharSetApi::UTF_16_BE_BOM: case CharSetApi::UTF_32_BE_BOM: return {0, 1};
    case CharSetApi::UTF_16_BOM: case CharSetApi::UTF_32_BOM: return {-1, 1};
    // UTF_16 and UTF_32 themselves land here: no preferred order, no mark.
    default: return {-1, 0};
    }
}

bool IsUtf16(int id) { return id == CharSetApi::UTF_16 || (id >= CharSetApi::UTF_16_LE && id <= CharSetApi::UTF_16_BOM); }
bool IsUtf32(int id) { return id >= CharSetApi::UTF_32 && id <= CharSetApi::UTF_32_BOM; }

CharSetCvt* FromUtf8(int id) {
    if (int t = SimpleTableIndex(id); t >= 0) return new CharSetCvtUTF8toSimple(&kSimpleTables[t]);
    if (IsUtf16(id)) return new CharSetCvtUTF816(FormOf(id).order, FormOf(id).bom);
    if (IsUtf32(id)) return new CharSetCvtUTF832(FormOf(id).order, FormOf(id).bom);
    switch (id) {
    case CharSetApi::UTF_8: return new CharSetCvtUTF8UTF8(1, CharSetCvtUTF8UTF8::VALIDATE);
    case CharSetApi::UTF_8_BOM:
        return new CharSetCvtUTF8UTF8(1, CharSetCvtUTF8UTF8::BOM | CharSetCvtUTF8UTF8::VALIDATE);
    case CharSetApi::UTF_8_UNCHECKED: return new CharSetCvt;
    case CharSetApi::UTF_8_UNCHECKED_BOM: return new CharSetCvtUTF8UTF8(1, CharSetCvtUTF8UTF8::BOM);
    case CharSetApi::ISO8859_1: return new CharSetCvtUTF8to8859_1;
    case CharSetApi::SHIFTJIS: return new CharSetCvtUTF8toShiftJis;
    case CharSetApi::EUCJP: return new CharSetCvtUTF8toEUCJP;
    case CharSetApi::CP949: return new CharSetCvtUTF8toCp949;
    case CharSetApi::CP936: return new CharSetCvtUTF8toCp936;
    case CharSetApi::CP950: return new CharSetCvtUTF8toCp950;
    default: return nullptr;
    }
}

CharSetCvt* ToUtf8(int id) {
    if (int t = SimpleTableIndex(id); t >= 0) return new CharSetCvtSimpletoUTF8(&kSimpleTables[t]);
    if (IsUtf16(id)) return new CharSetCvtUTF168(FormOf(id).order, FormOf(id).bom);
    if (IsUtf32(id)) return new CharSetCvtUTF328(FormOf(id).order, FormOf(id).bom);
    switch (id) {
    case CharSetApi::UTF_8: return new CharSetCvtUTF8UTF8(1, CharSetCvtUTF8UTF8::VALIDATE);
    case CharSetApi::UTF_8_BOM:
        // The first argument is 1 on the way to the marked set and -1 on the way from it.
        return new CharSetCvtUTF8UTF8(-1, CharSetCvtUTF8UTF8::BOM | CharSetCvtUTF8UTF8::VALIDATE);
    case CharSetApi::UTF_8_UNCHECKED: return new CharSetCvt;
    case CharSetApi::UTF_8_UNCHECKED_BOM: return new CharSetCvtUTF8UTF8(-1, CharSetCvtUTF8UTF8::BOM);
    case CharSetApi::ISO8859_1: return new CharSetCvt8859_1toUTF8;
    case CharSetApi::SHIFTJIS: return new CharSetCvtShiftJistoUTF8;
    case CharSetApi::EUCJP: return new CharSetCvtEUCJPtoUTF8;
    case CharSetApi::CP949: return new CharSetCvtCp949toUTF8;
    case CharSetApi::CP936: return new CharSetCvtCp936toUTF8;
    case CharSetApi::CP950: return new CharSetCvtCp950toUTF8;
    default: return nullptr;
    }
}

}  // namespace

CharSetCvt* CharSetCvt::MakeConverter(int from, int to) {
    if (from < 0 || from >= Count() || to < 0 || to >= Count()) return nullptr;
    CharSetCvt* cvt = nullptr;
    // UTF-8 must be on one side: shiftjis to eucjp gives null and takes two converters. UTF-8 to
    // UTF-8 goes through FromUtf8.
    if (from == UTF_8) cvt = FromUtf8(to);
    else if (to == UTF_8) cvt = ToUtf8(from);
    if (!cvt) return nullptr;
    // Duplicate, MakeReverse and NewStepper depend on these ids, which the constructors are not
    // given.
    cvt->fromId = from;
    cvt->toId = to;
    return cvt;
}
