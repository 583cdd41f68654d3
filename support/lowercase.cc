// Decoding, table lookup and encoding for LowerCaseUtf8.
#include "support/lowercase.h"

#include <algorithm>

#include "support/strbuf.h"

namespace {

int Lookup(const LowerCasePair* table, int count, unsigned key) {
    const LowerCasePair* end = table + count;
    const LowerCasePair* hit = std::lower_bound(table, end, key, [](const LowerCasePair& p, unsigned k) { return p.from < k; });
    return hit != end && hit->from == key ? hit->to : -1;
}

// Bytes of the sequence led by c, 0 for a byte that cannot lead one.
int SequenceLength(unsigned c) {
    if (c < 0x80) return 1;
    if (c >= 0xC0 && c < 0xE0) return 2;
    if (c >= 0xE0 && c < 0xF0) return 3;
    if (c >= 0xF0 && c < 0xF8) return 4;
    return 0;
}

void Encode(unsigned code, StrBuf* out) {
    if (code < 0x80) {
        out->Extend(char(code));
    } else if (code < 0x800) {
        out->Extend(char(0xC0 | code >> 6));
        out->Extend(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->Extend(char(0xE0 | code >> 12));
        out->Extend(char(0x80 | ((code >> 6) & 0x3F)));
        out->Extend(char(0x80 | (code & 0x3F)));
    } else {
        out->Extend(char(0xF0 | code >> 18));
        out->Extend(char(0x80 | ((code >> 12) & 0x3F)));
        out->Extend(char(0x80 | ((code >> 6) & 0x3F)));
        out->Extend(char(0x80 | (code & 0x3F)));
    }
}

}  // namespace

unsigned LowerCaseCode(unsigned code) {
    if (code < 0x10000) {
        int to = Lookup(kLowerCaseBmp, kLowerCaseBmpCount, code);
        return to < 0 ? code : unsigned(to);
    }
    if (code >> 16 != 1) return code;
    int to = Lookup(kLowerCasePlane1, kLowerCasePlane1Count, code & 0xFFFF);
    return to < 0 ? code : 0x10000 + unsigned(to);
}

int LowerCaseUtf8(const StrPtr& text, StrBuf* out) {
    out->Clear();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.Text());
    const unsigned char* end = p + text.Length();
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            out->Extend(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++p;
            continue;
        }
        int n = SequenceLength(c);
        if (n == 0 || end - p < n) return 1;
        unsigned code = c & (0x7F >> n);
        for (int i = 1; i < n; ++i) {
            // A lead byte whose sequence breaks off would swallow the next character (a '/').
            if ((p[i] & 0xC0) != 0x80) return 1;
            code = code << 6 | (p[i] & 0x3F);
        }
        // Only the shortest form is UTF-8: "C0 AF" would otherwise come out as a '/', which
        // a check of the bytes never saw. Surrogates and codes past U+10FFFF are no characters.
        static const unsigned kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kShortest[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 1;
        Encode(LowerCaseCode(code), out);
        p += n;
    }
    if (out->Size()) out->Terminate();
    return 0;
}
