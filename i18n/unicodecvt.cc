// UTF-16 and UTF-32 in both directions and UTF-8 to UTF-8. Every decoder refuses what is not a
// character: unpaired surrogates, U+FDD0-U+FDEF and, in UTF-32, values above U+10FFFF (whose
// UTF-8 form would need five or six bytes that no reader of UTF-8 accepts).
#include "i18n/unicodecvt.h"

#include <cstring>

namespace {

using Byte = unsigned char;

inline unsigned Read16(const Byte* p, bool little) { return little ? unsigned(p[0] | p[1] << 8) : unsigned(p[0] << 8 | p[1]); }

// Each byte is widened to unsigned before its shift: as an int, a byte of 0x80 or more shifted by
// 24 would overflow.
inline unsigned Read32(const Byte* p, bool little) {
    return little ? unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24
                  : unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | unsigned(p[3]);
}

// Makes no check for room; ToUnits compares the space left before it writes.
inline void Write16(Byte*& d, unsigned u, bool little) {
    d[little ? 0 : 1] = Byte(u);
    d[little ? 1 : 0] = Byte(u >> 8);
    d += 2;
}

inline void Write32(Byte*& d, unsigned u, bool little) {
    for (int i = 0; i < 4; ++i) d[little ? i : 3 - i] = Byte(u >> (8 * i));
    d += 4;
}

inline bool IsNonCharacter(unsigned cp) { return cp >= 0xFDD0 && cp <= 0xFDEF; }

// Decodes the next UTF-8 character for the encoders; ASCII without a call.
inline int NextUtf8(const Byte* s, const Byte* se, const Byte** next, unsigned* cp) {
    // Reads *s unchecked, so the caller must ensure that s is below se.
    if (*s < 0x80) {
        *cp = *s;
        *next = s + 1;
        return CharSetCvt::NOERROR;
    }
    const Byte* q = s;
    int r = DecodeUtf8(q, se, cp);
    *next = q;
    return r;
}

}  // namespace

CharSetCvtUTF16::CharSetCvtUTF16(int order, int bom)
    : configuredOrder(order < 0 ? 1 : order), fileOrder(order < 0 ? 1 : order), writeBom(bom) {}

// A reversed mark may have switched fileOrder during the previous text, so a new text begins with
// the configured order again.
void CharSetCvtUTF16::SkipByteOrderMark() {
    atStart = 1;
    fileOrder = configuredOrder;
}

// UTF-8 to units of 2 or 4 bytes, after a mark at the start of a text when one is written.
void CharSetCvtUTF16::ToUnits(const char*& src, const char* srcEnd, char*& dst, char* dstEnd, int unit) {
    const Byte* s = reinterpret_cast<const Byte*>(src);
    const Byte* se = reinterpret_cast<const Byte*>(srcEnd);
    Byte* d = reinterpret_cast<Byte*>(dst);
    Byte* de = reinterpret_cast<Byte*>(dstEnd);
    const bool little = fileOrder != 0;
    while (s < se) {
        unsigned cp;
        const Byte* next;
        // A non-zero result stops before s moves, so src is left at the first byte of the
        // character that failed.
        if (int r = NextUtf8(s, se, &next, &cp)) {
            lastError = r;
            break;
        }
        // The mark waits for the first decoded character, so an empty text gets none. If it does
        // not fit, atStart stays set and the next call tries again.
        if (atStart) {
            if (writeBom) {
                if (de - d < unit) {
                    lastError = PARTIALCHAR;
                    break;
                }
                if (unit == 2) Write16(d, 0xFEFF, little);
                else Write32(d, 0xFEFF, little);
            }
            atStart = 0;
            // A mark that already leads the UTF-8 text is dropped, so that it does not follow the
            // one just written.
            if (cp == 0xFEFF) {
                s = next;
                continue;
            }
        }
        // Room for both halves of a surrogate pair is checked at once, so a pair is not split
        // between two calls.
        if (de - d < (unit == 2 && cp > 0xFFFF ? 4 : unit)) {
            lastError = PARTIALCHAR;
            break;
        }
        if (unit == 4) {
            Write32(d, cp, little);
        } else if (cp > 0xFFFF) {
            // U+1F600 less 0x10000 is 0xF600; shifted right by ten it is 0x3D, giving D83D, and
            // the low ten bits 0x200 give DE00. Subtracting 0x10000 does not alter the low ten
            // bits, so the second half uses cp itself.
            Write16(d, 0xD800 + ((cp - 0x10000) >> 10), little);
            Write16(d, 0xDC00 + (cp & 0x3FF), little);
        } else {
            Write16(d, cp, little);
        }
        CountChar(cp);
        s = next;
    }
    src = reinterpret_cast<const char*>(s);
    dst = reinterpret_cast<char*>(d);
}

// Units of 2 or 4 bytes to UTF-8; at the start of a text a mark is dropped, and a reversed
// one switches the byte order first.
void CharSetCvtUTF16::FromUnits(const char*& src, const char* srcEnd, char*& dst, char* dstEnd, int unit) {
    const Byte* s = reinterpret_cast<const Byte*>(src);
    const Byte* se = reinterpret_cast<const Byte*>(srcEnd);
    // This is U+FEFF as it appears when its bytes are read in the wrong order.
    const unsigned reversedMark = unit == 2 ? 0xFFFE : 0xFFFE0000;
    char* d = dst;
    while (se - s >= unit) {
        unsigned cp = unit == 2 ? Read16(s, fileOrder != 0) : Read32(s, fileOrder != 0);
        const Byte* next = s + unit;
        // Only the first unit of a text is tested, and a later U+FEFF is converted as a character.
        // A switched order stays in force for the following calls.
        if (atStart) {
            atStart = 0;
            if (cp == reversedMark) fileOrder = !fileOrder;
            if (cp == reversedMark || cp == 0xFEFF) {
                s = next;
                continue;
            }
        }
        if (unit == 2 && cp >= 0xD800 && cp < 0xDC00) {
            if (se - next < 2) {
                lastError = PARTIALCHAR;
                break;
            }
            unsigned low = Read16(next, fileOrder != 0);
            if (low < 0xDC00 || low > 0xDFFF) {
                lastError = NOMAPPING;
                break;
            }
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            next += 2;
        } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || IsNonCharacter(cp)) {
            // A low surrogate with no high one before it ends here, as does either half in UTF-32.
            lastError = NOMAPPING;
            break;
        }
        if (dstEnd - d < Utf8Length(cp)) {
            lastError = PARTIALCHAR;
            break;
        }
        EncodeUtf8(cp, d);
        CountChar(cp);
        s = next;
    }
    // The loop also ends, without an error, when fewer bytes than one unit remain; they stay
    // unread for the next call.
    if (!lastError && s < se) lastError = PARTIALCHAR;
    src = reinterpret_cast<const char*>(s);
    dst = d;
}

void CharSetCvtUTF816::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    ToUnits(src, srcEnd, dst, dstEnd, 2);
}

void CharSetCvtUTF168::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    FromUnits(src, srcEnd, dst, dstEnd, 2);
}

void CharSetCvtUTF832::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    ToUnits(src, srcEnd, dst, dstEnd, 4);
}

void CharSetCvtUTF328::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    FromUnits(src, srcEnd, dst, dstEnd, 4);
}

void CharSetCvtUTF8UTF8::Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
    static const char kMark[3] = {'\xEF', '\xBB', '\xBF'};
    // Returning before atStart is touched keeps an empty first piece from writing the mark or
    // ending the start of the text.
    if (src == srcEnd) return;
    if (atStart) {
        size_t have = size_t(srcEnd - src);
        // EF may begin the mark or another three-byte character. Nothing is consumed until three
        // bytes are there to tell them apart.
        if (have < 3 && src[0] == kMark[0]) {
            lastError = PARTIALCHAR;
            return;
        }
        if (direction == 1 && (flags & BOM)) {
            if (dstEnd - dst < 3) {
                lastError = PARTIALCHAR;
                return;
            }
            std::memcpy(dst, kMark, 3);
            dst += 3;
        }
        if (have >= 3 && std::memcmp(src, kMark, 3) == 0) src += 3;
        atStart = 0;
    }
    const char* end = srcEnd;
    // The cut to the room left may fall inside a character; when validating, the check below then
    // moves end back to before it.
    if (dstEnd - dst < end - src) end = src + (dstEnd - dst);
    if (direction == -1 && (flags & VALIDATE)) {
        const char* validEnd;
        int r = validator.Check(src, int(end - src), &validEnd);
        if (r != 1) {
            // The piece stops before the character, which the next call starts with again.
            validator.Reset();
            lastError = r == 0 ? NOMAPPING : PARTIALCHAR;
            end = validEnd;
        }
    }
    // Source left over for want of room is reported like a cut character. lastError is not cleared
    // here, so a caller must clear it between calls, as FileIOUnicode does.
    if (!lastError && end != srcEnd) lastError = PARTIALCHAR;
    size_t n = size_t(end - src);
    std::memcpy(dst, src, n);
    // The byte 0x0A does not occur inside a longer UTF-8 character, so bytes can be searched
    // directly. Once p reaches end the length is 0 and the loop stops.
    for (const char* p = src; (p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)))); ++p) CountChar('\n');
    src = end;
    dst += n;
}
