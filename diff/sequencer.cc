/*
 * Walks a sequence's content, hashes it byte by byte and reports where units end through AddLine;
 * later compares pairs of units on request. Exact readers hash and compare the raw bytes, endings
 * included, while the line-end and blank readers drop those bytes in both steps. The two steps
 * must disregard the same bytes: units that compare equal but hash differently would be found
 * unequal, since Sequence::Equal tests the hashes first. Loading stops once the error object is
 * set, as happens when the table cannot grow.
 */
#include "diff/sequencer.h"

#include <cctype>
#include <cstring>

#include "diff/sequence.h"
#include "support/error.h"

namespace {

using Byte = unsigned char;

// Order counts: "ab" gives 97 * 293 + 98 = 28519, "ba" 28811. Overflow wraps modulo 2^32, as
// unsigned arithmetic does.
inline uint32_t Step(uint32_t h, Byte c) { return h * 293u + c; }

inline bool Blank(Byte c) { return c == ' ' || c == '\t'; }

const Byte* Content(const Sequence& s) { return reinterpret_cast<const Byte*>(s.Data()); }

// Unit k without its line ending (a newline, a carriage return, or both).
void Text(const Sequence& s, int k, const Byte** p, const Byte** end) {
    const Byte* base = Content(s);
    *p = base + s.Start(k);
    const Byte* q = base + s.End(k);
    if (q > *p && q[-1] == '\n')
        --q;
    if (q > *p && q[-1] == '\r')
        --q;
    *end = q;
}

// Yields a unit's bytes with each run of blanks before more text as one blank.
struct BlankRuns {
    const Byte* p;
    const Byte* end;
    // Bytes are unsigned, so -1 can mark the end. "a \t b  " yields a, one blank, b, -1: a run
    // that reaches the end is dropped, a leading run is not.
    int Next() {
        if (p == end)
            return -1;
        if (!Blank(*p))
            return *p++;
        while (p < end && Blank(*p))
            ++p;
        return p == end ? -1 : ' ';
    }
};

struct NoBlanks {
    const Byte* p;
    const Byte* end;
    int Next() {
        while (p < end && Blank(*p))
            ++p;
        return p == end ? -1 : *p++;
    }
};

template <class Cursor>
bool SameStream(Cursor a, Cursor b) {
    for (;;) {
        int x = a.Next();
        // Both cursors move on each turn, so equal values of -1 mean that both ended together.
        if (x != b.Next())
            return false;
        if (x < 0)
            return true;
    }
}

// Cuts the content where ends(byte) says a unit ends after that byte.
template <class Ends>
void CutAfter(Sequence* seq, Ends ends, Error* e) {
    const Byte* base = Content(*seq);
    const Byte* end = base + seq->Size();
    for (const Byte* p = base; p < end && !e->Test();) {
        uint32_t h = 0;
        Byte c;
        // Testing after the byte is consumed keeps the separator in its unit and gives each unit
        // at least one byte: "a  b" cut at white space becomes "a ", " " and "b".
        do {
            c = *p++;
            h = Step(h, c);
        } while (!ends(c) && p < end);
        seq->AddLine(h, p - base, e);
    }
}

enum CharClass { ClassCr, ClassLf, ClassWord, ClassSpace, ClassOther };

int ClassOf(Byte c) {
    // Both line-end bytes are white space to isspace too, so they must be picked out first.
    if (c == '\r')
        return ClassCr;
    if (c == '\n')
        return ClassLf;
    if (c >= 0x80 || std::isalnum(c))
        return ClassWord;
    return std::isspace(c) ? ClassSpace : ClassOther;
}

}  // namespace

bool LineReader::Equal(int i, const Sequence& other, int j) const {
    int64_t n = seq->End(i) - seq->Start(i);
    return n == other.End(j) - other.Start(j) &&
           std::memcmp(seq->Data() + seq->Start(i), other.Data() + other.Start(j), size_t(n)) == 0;
}

void LineReader::Load(Error* e) {
    const Byte* base = Content(*seq);
    const Byte* end = base + seq->Size();
    for (const Byte* p = base; p < end && !e->Test();) {
        const void* nl = std::memchr(p, '\n', size_t(end - p));
        const Byte* stop = nl ? static_cast<const Byte*>(nl) + 1 : end;
        uint32_t h = 0;
        for (; p < stop; ++p)
            h = Step(h, *p);
        seq->AddLine(h, p - base, e);
    }
}

void WordReader::Load(Error* e) {
    bool space[256];
    for (int c = 0; c < 256; ++c)
        space[c] = std::isspace(c) != 0;
    CutAfter(seq, [&space](Byte c) { return space[c]; }, e);
}

void WClassReader::Load(Error* e) {
    Byte cls[256];
    for (int c = 0; c < 256; ++c)
        cls[c] = Byte(ClassOf(Byte(c)));
    const Byte* base = Content(*seq);
    const Byte* end = base + seq->Size();
    for (const Byte* p = base; p < end && !e->Test();) {
        int k = cls[*p];
        uint32_t h = Step(0, *p++);
        // A newline stands alone, so "\n\n" is two units, while "\r\r\n" is one.
        if (k != ClassLf) {
            for (; p < end && cls[*p] == k; ++p)
                h = Step(h, *p);
            if (k == ClassCr && p < end && *p == '\n')
                h = Step(h, *p++);
        }
        seq->AddLine(h, p - base, e);
    }
}

bool DifflReader::Equal(int i, const Sequence& other, int j) const {
    const Byte *a, *aEnd, *b, *bEnd;
    Text(*seq, i, &a, &aEnd);
    Text(other, j, &b, &bEnd);
    return SameText(a, aEnd, b, bEnd);
}

void DifflReader::Load(Error* e) {
    const Byte* base = Content(*seq);
    const Byte* end = base + seq->Size();
    for (const Byte* p = base; p < end && !e->Test();) {
        const Byte* q = p;
        while (q < end && *q != '\n' && *q != '\r')
            ++q;
        uint32_t h = HashText(p, q);
        // A pair \r\n is stepped over as one ending: "a\r\nb" gives units that end at 3 and 4. The
        // check on q + 1 keeps the look-ahead inside the content.
        if (q < end)
            q += (*q == '\r' && q + 1 < end && q[1] == '\n') ? 2 : 1;
        seq->AddLine(h, q - base, e);
        p = q;
    }
}

// Every line hashes as if it ended in one newline, whatever its ending.
uint32_t DifflReader::HashText(const Byte* p, const Byte* end) const {
    uint32_t h = 0;
    for (; p < end; ++p)
        h = Step(h, *p);
    return Step(h, '\n');
}

bool DifflReader::SameText(const Byte* a, const Byte* aEnd, const Byte* b, const Byte* bEnd) const {
    return aEnd - a == bEnd - b && std::memcmp(a, b, size_t(aEnd - a)) == 0;
}

uint32_t DiffbReader::HashText(const Byte* p, const Byte* end) const {
    // Uses the same cursor as SameText, so texts that match there get the same hash.
    BlankRuns r{p, end};
    uint32_t h = 0;
    for (int c; (c = r.Next()) >= 0;)
        h = Step(h, Byte(c));
    return h;
}

bool DiffbReader::SameText(const Byte* a, const Byte* aEnd, const Byte* b, const Byte* bEnd) const {
    return SameStream(BlankRuns{a, aEnd}, BlankRuns{b, bEnd});
}

uint32_t DiffwReader::HashText(const Byte* p, const Byte* end) const {
    uint32_t h = 0;
    // Skips what NoBlanks skips; a line of blanks hashes to 0, like an empty one.
    for (; p < end; ++p)
        if (!Blank(*p))
            h = Step(h, *p);
    return h;
}

bool DiffwReader::SameText(const Byte* a, const Byte* aEnd, const Byte* b, const Byte* bEnd) const {
    return SameStream(NoBlanks{a, aEnd}, NoBlanks{b, bEnd});
}
