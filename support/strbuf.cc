/*
 * Compares, parses, formats and grows byte strings. Parsing and formatting work on the caller's
 * text or array, while StrBuf owns a heap block described by buffer, length and size, where size 0
 * goes with the shared empty byte. Appends go through Reserve, which picks Grow or ReallocExact
 * and leaves room for a terminator; the caller then copies and advances length. The path coders
 * replace a shared prefix or suffix with two hex digits, so decoding needs the same reference text
 * as encoding.
 */
#include "support/strbuf.h"

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdlib>

// Process-wide: 0 compares exact bytes, 1 ignores ASCII case, and 2 ignores case first and then
// breaks ties by the exact bytes.
std::atomic<int> CaseMode { 0 };

namespace {

// Every empty StrBuf points here; it is never written and never freed.
char emptyBuffer[1] = {0};

// Folds ASCII letters only, whatever the locale; bytes of 128 and above, such as UTF-8 sequences,
// pass through unchanged.
int Fold(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool IsBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two hexadecimal digits at `p`, or -1.
int ReadHexPair(const char* p) {
    int hi = HexValue(p[0]);
    // The second byte is read only after a valid first digit, so a text that ends at p is not read
    // past its zero.
    int lo = hi < 0 ? -1 : HexValue(p[1]);
    return lo < 0 ? -1 : hi * 16 + lo;
}

// Writes exactly two characters and no terminator. Only the low 8 bits of n are kept, so callers
// limit n to 255 beforehand.
void WriteHexPair(char* p, int n) {
    static const char digits[] = "0123456789ABCDEF";
    p[0] = digits[(n >> 4) & 15];
    p[1] = digits[n & 15];
}

}  // namespace

// The address doubles as a marker: StrBuf compares its buffer with it to know that there is no
// heap block to free.
char* StrPtr::EmptyBuffer() { return emptyBuffer; }

// --- StrPtr comparisons ----------------------------------------------------

int StrPtr::CompareNoCase(const char* a, const char* b) {
    // Unsigned bytes make values of 128 and above sort after ASCII, whether or not plain char is
    // signed.
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && Fold(*x) == Fold(*y)) ++x, ++y;
    return Fold(*x) - Fold(*y);
}

int StrPtr::CompareNoCaseN(const char* a, const char* b, int n) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (; n > 0; --n, ++x, ++y) {
        int d = Fold(*x) - Fold(*y);
        // Equal bytes that are both zero end the comparison early, so n may exceed the length of
        // either text.
        if (d || !*x) return d;
    }
    return 0;
}

int StrPtr::CompareByMode(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *x == *y) ++x, ++y;
    // The first exact difference is kept as the result for mode 0 and as the tie-break for mode 2.
    // Folding can resume from this point because everything before it is identical. With "aBc" and
    // "abc", mode 0 and mode 2 give a negative number and mode 1 gives 0.
    int exact = int(*x) - int(*y);
    if (CaseMode == 0 || exact == 0) return exact;
    for (; *x || *y; ++x, ++y) {
        int d = Fold(*x) - Fold(*y);
        if (d) return d;
    }
    return CaseMode == 2 ? exact : 0;
}

// Gives 0 when b begins with a under the current mode; the rest of b is not looked at. If b is
// shorter, its zero byte differs from a's byte even when folded, so the loop returns before
// running past it.
int StrPtr::ComparePrefix(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    int exact = 0;
    for (; *x; ++x, ++y) {
        int d = int(*x) - int(*y);
        if (d == 0) continue;
        if (CaseMode == 0) return d;
        int f = Fold(*x) - Fold(*y);
        if (f) return f;
        if (!exact) exact = d;
    }
    return CaseMode == 2 ? exact : 0;
}

int StrPtr::CompareCharByMode(int x, int y) {
    return CaseMode ? Fold(x & 0xff) - Fold(y & 0xff) : (x & 0xff) - (y & 0xff);
}

// Folds in mode 1 only. In mode 2 'a' and 'A' are unequal here, although CompareCharByMode gives 0
// for them.
bool StrPtr::EqualCharByMode(int x, int y) {
    return CaseMode == 1 ? Fold(x & 0xff) == Fold(y & 0xff) : (x & 0xff) == (y & 0xff);
}

namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsNaturalSpace(unsigned char c) { return c < 0x80 && IsBlank(c); }

// Digit runs of which either starts with '0' compare digit by digit.
int CompareLeftAligned(const unsigned char*& a, const unsigned char*& b) {
    for (;; ++a, ++b) {
        bool da = IsDigit(*a), db = IsDigit(*b);
        if (!da && !db) return 0;
        if (!da) return -1;
        if (!db) return 1;
        if (*a != *b) return *a < *b ? -1 : 1;
    }
}

// Other digit runs: the longer run is larger; at equal length the first
// different digit decides.
int CompareRightAligned(const unsigned char*& a, const unsigned char*& b) {
    // The first difference only counts if both runs end together. For 10 and 9 the bias becomes -1
    // after the first digit, but the second run ends first and the result is 1.
    int bias = 0;
    for (;; ++a, ++b) {
        bool da = IsDigit(*a), db = IsDigit(*b);
        if (!da && !db) return bias;
        if (!da) return -1;
        if (!db) return 1;
        if (!bias && *a != *b) bias = *a < *b ? -1 : 1;
    }
}

}  // namespace

int StrPtr::CompareNatural(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (;;) {
        while (IsNaturalSpace(*x)) ++x;
        while (IsNaturalSpace(*y)) ++y;
        if (IsDigit(*x) && IsDigit(*y)) {
            // A leading zero makes the runs compare like fractions, so 05 sorts before 5. Both
            // helpers take the pointers by reference: on a tie they stand just past the digits,
            // and the loop goes on from there.
            int r = (*x == '0' || *y == '0') ? CompareLeftAligned(x, y) : CompareRightAligned(x, y);
            if (r) return r;
            continue;
        }
        if (!*x && !*y) return 0;
        int fx = Fold(*x), fy = Fold(*y);
        if (fx != fy) return fx < fy ? -1 : 1;
        ++x, ++y;
    }
}

bool StrPtr::StartsWith(const char* bytes, int n) const {
    return n <= length && std::memcmp(buffer, bytes, size_t(n)) == 0;
}

bool StrPtr::EndsWith(const char* bytes, int n) const {
    return n <= length && std::memcmp(buffer + length - n, bytes, size_t(n)) == 0;
}

bool StrPtr::IsNumeric(bool allowFraction) const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer);
    while (IsBlank(*p)) ++p;
    if (*p == '+' || *p == '-') ++p;
    const unsigned char* start = p;
    while (IsDigit(*p)) ++p;
    // A sign or blanks alone are not a number. Leading blanks are accepted, but trailing ones are
    // not, as the text must end right after the digits.
    bool digits = p > start;
    if (allowFraction && *p == '.') {
        ++p;
        while (IsDigit(*p)) ++p;
        return *p == 0 && p > start;
    }
    return digits && *p == 0;
}

// --- numbers ---------------------------------------------------------------

int64_t StrPtr::ParseInteger(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (IsBlank(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    // Unsigned arithmetic wraps on overflow instead of being undefined, and it lets the most
    // negative 64-bit value be negated correctly. Text without digits gives 0.
    uint64_t v = 0;
    while (IsDigit(*p)) v = v * 10 + uint64_t(*p++ - '0');
    return negative ? int64_t(0 - v) : int64_t(v);
}

namespace {

// Base 0 lets the prefix choose: "0x1F" is 31 and "010" is 8. The value is stored even when the
// result is false, and on overflow it is the nearest 64-bit limit. The caller's errno is
// preserved.
bool ParseWithBase(const char* text, int64_t* out, bool strict) {
    int saved = errno;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 0);
    bool overflow = errno == ERANGE;
    errno = saved;
    *out = v;
    if (overflow) return false;
    // Without any digits the lax form succeeds with 0 and the strict form fails. For "12abc" the
    // lax form gives 12 and the strict form fails.
    if (end == text) return !strict ? true : false;
    return !strict || *end == 0;
}

}  // namespace

bool StrPtr::ParseInt64(const char* text, int64_t* out) { return ParseWithBase(text, out, true); }

bool StrPtr::ParseInt64Lax(const char* text, int64_t* out) { return ParseWithBase(text, out, false); }

// Fills the array backwards from end, which is one past its last byte, and returns the first
// character, usually not the array's start. The longest value takes 20 characters plus the zero,
// so 24 bytes are enough.
char* StrPtr::FormatInt(int64_t value, char* end) {
    char* p = end - 1;
    *p = 0;
    // Negated as unsigned, since the most negative value has no positive int64_t counterpart.
    uint64_t v = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) *--p = '-';
    return p;
}

char* StrPtr::FormatHex(uint64_t value, char* end) {
    static const char digits[] = "0123456789ABCDEF";
    char* p = end - 1;
    *p = 0;
    do {
        *--p = digits[value & 15];
        value >>= 4;
    } while (value);
    *--p = 'x';
    *--p = '0';
    return p;
}

char* StrPtr::FormatHex(unsigned value, char* end) { return FormatHex(uint64_t(value), end); }

// Divides by base until the value is below it or the unit is P, then rounds to one decimal. With
// base 1024, 1536 gives "1.5K" and 500 gives "500B". Negative values stay in bytes. Like
// FormatInt, it writes backwards from end.
char* StrPtr::FormatSize(int64_t value, char* end, int base) {
    static const char units[] = "KMGTP";
    char suffix[4] = {0};
    int tenths = 0;
    if (base < 2 || value < base) {
        suffix[0] = 'B';
    } else {
        int unit = -1;
        int64_t last = value;
        while (value >= base && unit < 4) {
            last = value;
            value /= base;
            ++unit;
        }
        // last is the value before the final division, so it still holds the fraction. For 1536 it
        // gives 150, then 50, then 5 tenths. The wider type keeps last * 100 from overflowing.
        tenths = int((((__int128)last * 100 / base) % 100 + 5) / 10);
        // Rounding can reach a full unit: 2047 at base 1024 has 99 hundredths, which become 10
        // tenths, so 1 turns into 2 and prints as "2K".
        if (tenths == 10) {
            ++value;
            tenths = 0;
        }
        suffix[0] = units[unit];
    }
    char digits[24];
    char* number = FormatInt(value, digits + sizeof digits);
    char* p = end - 1;
    *p = 0;
    *--p = suffix[0];
    if (tenths) {
        *--p = char('0' + tenths);
        *--p = '.';
    }
    size_t n = std::strlen(number);
    p -= n;
    std::memcpy(p, number, n);
    return p;
}

// --- StrBuf ------------------------------------------------------------------

StrBuf::StrBuf(StrBuf&& s) noexcept : StrPtr(), size(s.size) {
    buffer = s.buffer;
    length = s.length;
    // The source goes back to the shared empty byte, so its destructor does not free the block
    // that now belongs here.
    s.buffer = EmptyBuffer();
    s.length = 0;
    s.size = 0;
}

StrBuf& StrBuf::operator=(StrBuf&& s) noexcept {
    if (this != &s) {
        Release();
        buffer = s.buffer;
        length = s.length;
        size = s.size;
        s.buffer = EmptyBuffer();
        s.length = 0;
        s.size = 0;
    }
    return *this;
}

StrBuf::~StrBuf() { Release(); }

// Takes ownership: text must come from malloc, because Release frees it, and must have room for
// len + 1 bytes.
void StrBuf::Adopt(char* text, int len) {
    Release();
    buffer = text;
    length = len;
    size = unsigned(len) + 1;
}

void StrBuf::Release() {
    if (buffer != EmptyBuffer()) std::free(buffer);
    buffer = EmptyBuffer();
    size = 0;
    length = 0;
}

// Called with length already set to the bytes needed, terminator included; keep is how many old
// bytes to carry over. A first block is nearly exact, later ones grow by half: a need of 100 asks
// for (300 + 90) / 2 = 195. On failure the old block is untouched.
bool StrBuf::Grow(int keep) {
    unsigned need = unsigned(length);
    unsigned newSize;
    if (buffer == EmptyBuffer()) {
        newSize = need + (need <= 4095 ? 1 : 0);
        keep = 0;
    } else {
        // 64-bit arithmetic: the 1.5x rule overflows 32 bits near the top.
        uint64_t grown = (uint64_t(need) * 3 + 90) / 2;
        newSize = need > 1879048191u ? 4294967295u : unsigned(grown);
    }
    char* fresh = static_cast<char*>(std::malloc(newSize));
    if (!fresh) return false;
    if (keep > 0) std::memcpy(fresh, buffer, size_t(keep));
    if (buffer != EmptyBuffer()) std::free(buffer);
    buffer = fresh;
    size = newSize;
    return true;
}

bool StrBuf::ReallocExact(int keep) {
    unsigned newSize = unsigned(length);
    char* fresh = static_cast<char*>(std::malloc(newSize ? newSize : 1));
    if (!fresh) return false;
    if (buffer != EmptyBuffer() && keep > 0) std::memcpy(fresh, buffer, size_t(keep));
    if (buffer != EmptyBuffer()) std::free(buffer);
    buffer = fresh;
    size = newSize;
    return true;
}

// Makes room for n more bytes and a terminator without changing the text. A negative or too large
// n returns false even when mayFail is unset; running out of memory aborts unless mayFail is set.
// Callers must therefore still check the result.
bool StrBuf::Reserve(int n, bool exact, bool mayFail) {
    // A text never passes INT_MAX - 1 bytes: lengths are ints.
    if (n < 0 || int64_t(length) + n + 1 > INT_MAX) return false;
    int old = length;
    // Lent to Grow and ReallocExact as the required size, then restored below. With length 10 and
    // n 5 they see 16.
    length = old + n + 1;
    bool had = size >= unsigned(length) || (exact ? ReallocExact(old) : Grow(old));
    length = old;
    if (!had && !mayFail) std::abort();
    return had;
}

void StrBuf::Append(const char* text, int len) {
    if (text >= buffer && text < buffer + size && buffer != EmptyBuffer()) {
        // The source lies inside this buffer, which may move while growing.
        std::ptrdiff_t offset = text - buffer;
        if (!Reserve(len, false)) return;
        std::memmove(buffer + length, buffer + offset, size_t(len));
    } else {
        if (!Reserve(len, false)) return;
        if (len) std::memcpy(buffer + length, text, size_t(len));
    }
    length += len;
    buffer[length] = 0;
}

// Skips the overlap test, so text must not point into this buffer: growth would free it before the
// copy.
void StrBuf::AppendDisjoint(const char* text, int len) {
    if (!Reserve(len, false)) return;
    if (len) std::memcpy(buffer + length, text, size_t(len));
    length += len;
    buffer[length] = 0;
}

// Allocates just what is needed, which saves memory for a text that is finished but makes repeated
// appends reallocate each time.
void StrBuf::AppendExact(const char* text, int len) {
    if (text >= buffer && text < buffer + size && buffer != EmptyBuffer()) {
        std::ptrdiff_t offset = text - buffer;
        if (!Reserve(len, true)) return;
        std::memmove(buffer + length, buffer + offset, size_t(len));
    } else {
        if (!Reserve(len, true)) return;
        if (len) std::memcpy(buffer + length, text, size_t(len));
    }
    length += len;
    buffer[length] = 0;
}

void StrBuf::AppendExactDisjoint(const char* text, int len) {
    if (!Reserve(len, true)) return;
    if (len) std::memcpy(buffer + length, text, size_t(len));
    length += len;
    buffer[length] = 0;
}

void StrBuf::AppendInt(int64_t value) {
    char digits[24];
    Append(FormatInt(value, digits + sizeof digits));
}

// Leaves the text unterminated to keep single characters cheap; the byte for the zero is reserved,
// and the caller terminates when done.
void StrBuf::Extend(char c) {
    if (!Reserve(1, false)) return;
    buffer[length++] = c;
}

// The n new bytes count as text at once but are uninitialised and have no terminator. The pointer
// holds only until the buffer next grows or is released.
char* StrBuf::Alloc(int n) {
    if (!Reserve(n, false)) return nullptr;
    char* p = buffer + length;
    length += n;
    return p;
}

char* StrBuf::TryAlloc(int n) {
    if (!Reserve(n, false, true)) return nullptr;
    char* p = buffer + length;
    length += n;
    return p;
}

// Overwrites existing text only, using the first byte of c; n is cut to the current length and
// nothing grows.
void StrBuf::Fill(const char* c, int n) {
    int count = n < length ? n : length;
    if (count > 0) std::memset(buffer, *c, size_t(count));
}

void StrBuf::TrimTrailingBlanks() {
    while (length > 0 && buffer[length - 1] == ' ') --length;
    // With size 0 the buffer is the shared empty byte, which must not be written.
    if (size) buffer[length] = 0;
}

void StrBuf::TrimBlanks() {
    int start = 0;
    while (start < length && buffer[start] == ' ') ++start;
    int end = length;
    while (end > start && buffer[end - 1] == ' ') --end;
    // The ranges may overlap, hence memmove. For "  ab " start is 2 and end is 4, so two bytes
    // move to the front.
    if (start) std::memmove(buffer, buffer + start, size_t(end - start));
    length = end - start;
    if (size) buffer[length] = 0;
}

void StrBuf::DoublePercent(int from) {
    if (from < 0) from = 0;
    if (from >= length || !std::memchr(buffer + from, '%', size_t(length - from))) return;
    // Built apart because the result is longer than its source and would overwrite characters not
    // yet read. Text before from is kept as it is.
    StrBuf doubled;
    for (int i = from; i < length; ++i) {
        doubled.Append(buffer + i, 1);
        if (buffer[i] == '%') doubled.Append("%", 1);
    }
    SetLength(from);
    Append(&doubled);
}

// --- front and back coding of paths ------------------------------------------

void StrBuf::CompressPrefix(const StrPtr& reference) {
    int common = 0;
    int limit = length < reference.Length() ? length : reference.Length();
    while (common < limit && common < 255 && buffer[common] == reference[common]) ++common;
    StrBuf out;
    char* p = out.Alloc(2);
    WriteHexPair(p, common);
    out.Append(buffer + common, length - common);
    Set(&out);
}

void StrBuf::ExpandPrefix(const StrPtr& reference) {
    if (length < 2) return;
    int n = ReadHexPair(buffer);
    if (n < 0) return;
    // A count beyond the reference is cut to its length. Text that is too short or does not start
    // with two hex digits was left unchanged above.
    if (n > reference.Length()) n = reference.Length();
    StrBuf out;
    out.Append(reference.Text(), n);
    out.Append(buffer + 2, length - 2);
    Set(&out);
}

// Replaces the tail shared with reference by its offset there, written over the first two bytes.
// With marker "//", "//ws/a/b.c" against "//depot/a/b.c" shares 6 bytes and becomes "07ws",
// returning 7. A result of 0 or -1 leaves the text unchanged.
int StrBuf::CompressSuffix(const StrPtr& reference, const char* marker) {
    if (length < 2) return 0;
    if (marker && (buffer[0] != marker[0] || buffer[1] != marker[1])) return 0;
    // Within the reference's length: it may hold zero bytes and need not be terminated.
    const char* slash = reference.Length() > 2 ? static_cast<const char*>(std::memchr(
                                                     reference.Text() + 2, '/', size_t(reference.Length() - 2)))
                                               : nullptr;
    if (!slash) return 0;
    // Only the part of reference from its first slash after the two leading bytes may be shared,
    // so a match cannot reach back into the first name.
    int restLength = reference.Length() - int(slash - reference.Text());
    int limit = restLength < length ? restLength : length;
    int common = 0;
    while (common < limit && buffer[length - 1 - common] == reference[reference.Length() - 1 - common]) ++common;
    // The two placeholder bytes are never part of the suffix.
    int overlap = common - (length - 2);
    // An overlap of 2 means the whole text matched, placeholders included. An overlap of 1 gives
    // one byte back, so both placeholders stay free for the digits.
    if (overlap >= 2) return -1;
    if (overlap == 1) --common;
    if (common == 0) return 0;
    int n = reference.Length() - common;
    if (n > 255) return 0;
    length -= common;
    buffer[length] = 0;
    WriteHexPair(buffer, n);
    return n;
}

// Reverses CompressSuffix: "07ws" with the same reference and marker "//" becomes "//ws/a/b.c".
// Returns 0 when the text is too short or still starts with the marker, and -1 for an unusable
// offset or reference. Without a marker the two digits stay in the text.
int StrBuf::ExpandSuffix(const StrPtr& reference, const char* marker) {
    if (reference.Length() == 0) return -1;
    if (length < 2) return 0;
    if (marker && buffer[0] == marker[0] && buffer[1] == marker[1]) return 0;
    int n = ReadHexPair(buffer);
    if (n < 3 || n > 255) return -1;
    if (reference.Length() < n) return -1;
    if (marker) {
        buffer[0] = marker[0];
        buffer[1] = marker[1];
    }
    Append(reference.Text() + n, reference.Length() - n);
    return n;
}

// --- ByteBuffer ----------------------------------------------------------------

ByteBuffer::~ByteBuffer() { std::free(data); }

// Contents are lost unless the size is unchanged: the old block is freed before the new one is
// allocated, and the new bytes are uninitialised. Size 0 leaves data null.
void ByteBuffer::Resize(unsigned n) {
    if (n == length) return;
    std::free(data);
    data = n ? static_cast<char*>(std::malloc(n)) : nullptr;
    if (n && !data) std::abort();
    length = n;
}
