// Compiling, matching and ordering of wildcard patterns.
#include "map/mappattern.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "map/mapmsgs.h"
#include "support/debug.h"
#include "support/error.h"

namespace {

// Folds only ASCII capitals. Every other value passes through unchanged, including the negative
// ones that a signed char gives for bytes from 0x80 up.
int Fold(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// The capture slots hold 30 parameters and the match stack one entry per
// wildcard: past these the parameters collide, so such text never matches.
constexpr int kMaxStars = 10;
// Star parameters run from 10 and dots from 20, so an eleventh star would get 20, the slot of the
// first dots.
constexpr int kMaxDots = 10;

// Actions of the ordering tables.
enum { CmpLess, CmpMore, CmpEqual, CmpOn, CmpChr, CmpNum };

// [this cell's class][other cell's class]: End, Char, Slash, Positional, Star, Dots.
constexpr int kFullOrder[6][6] = {
    {CmpEqual, CmpLess, CmpLess, CmpLess, CmpLess, CmpLess},
    {CmpMore, CmpChr, CmpChr, CmpMore, CmpMore, CmpMore},
    {CmpMore, CmpChr, CmpOn, CmpMore, CmpMore, CmpMore},
    {CmpMore, CmpLess, CmpLess, CmpNum, CmpNum, CmpMore},
    {CmpMore, CmpLess, CmpLess, CmpNum, CmpNum, CmpMore},
    {CmpMore, CmpLess, CmpLess, CmpLess, CmpLess, CmpOn},
};

// The trees' order: equal as soon as both sides stand at a wildcard or an end.
constexpr int kPrefixOrder[6][6] = {
    {CmpEqual, CmpLess, CmpLess, CmpEqual, CmpEqual, CmpEqual},
    {CmpMore, CmpChr, CmpChr, CmpMore, CmpMore, CmpMore},
    {CmpMore, CmpChr, CmpOn, CmpMore, CmpMore, CmpMore},
    {CmpEqual, CmpLess, CmpLess, CmpEqual, CmpEqual, CmpEqual},
    {CmpEqual, CmpLess, CmpLess, CmpEqual, CmpEqual, CmpEqual},
    {CmpEqual, CmpLess, CmpLess, CmpEqual, CmpEqual, CmpEqual},
};

int MaxWild() { return SettingsTable::tunables[TuneMapMaxwild].value; }

}  // namespace

// The case mode is taken over first because Set stamps it into every cell. The text is compiled
// again rather than the pointers copied, since each pattern owns its cell array and deletes it.
MapPattern& MapPattern::operator=(const MapPattern& o) {
    if (this != &o) {
        caseMode = o.caseMode;
        Set(o.text);
    }
    return *this;
}

// Equality for matching. Mode 0 is exact, mode 1 folds ASCII letters only, and any other mode, the
// default -1 included, asks StrPtr.
bool MapPattern::CellEqual(const PatternCell& cell, int pathByte) {
    int a = cell.c & 0xff, b = pathByte & 0xff;
    if (a == b)
        return true;
    // Whatever the mode, only bytes that differ in the 0x20 bit alone can still be equal. '[' and
    // '{' differ that way too, and mode 1 turns them down because they are not letters.
    if ((a ^ b) != 0x20)
        return false;
    if (cell.caseMode == 0)
        return false;
    if (cell.caseMode == 1)
        return Fold(a) == Fold(b) && Fold(a) >= 'a' && Fold(a) <= 'z';
    return StrPtr::EqualCharByMode(a, b);
}

// Orders byte a against b under the cell's case mode; negative means a comes first. Bytes count as
// signed in modes 0 and 1, so 0xC3 is -61 and sorts before 'a' (97).
int MapPattern::CellCompare(const PatternCell& cell, int a, int b) {
    if (cell.caseMode == 0)
        return int(static_cast<signed char>(a)) - int(static_cast<signed char>(b));
    if (cell.caseMode == 1)
        return Fold(static_cast<signed char>(a)) - Fold(static_cast<signed char>(b));
    return StrPtr::CompareCharByMode(a, b);
}

// Compiles the text into cells and returns the length of the literal prefix. Any cell pointer or
// capture obtained before the call no longer fits afterwards.
int MapPattern::Set(const StrPtr& source) {
    // A source that already is this pattern's buffer needs no copy. Any other goes through a
    // temporary, so that a source pointing into the middle of the old text is read before that
    // text is replaced.
    if (source.Text() != text.Text()) {
        StrBuf copy(source);
        text = copy;
    }
    int len = text.Length();
    delete[] cells;
    // A cell consumes at least one byte of text, so len cells and the closing CellEnd are enough
    // room.
    cells = new PatternCell[len + 1];

    const char* t = text.Text();
    PatternCell* c = cells;
    int stars = 0, dots = 0;
    wildCount = 0;
    for (int i = 0; i < len; ++c) {
        c->caseMode = caseMode;
        c->param = 0;
        c->c = t[i];
        // Without a digit after it, "%%" falls through to the last branch and becomes two ordinary
        // characters.
        if (t[i] == '%' && i + 2 < len && t[i + 1] == '%' && IsDigit(t[i + 2])) {
            c->cls = CellPositional;
            c->param = static_cast<signed char>(t[i + 2] - '0');
            i += 3;
        } else if (t[i] == '*') {
            c->cls = CellStar;
            // The count is capped so that the parameter fits a signed char: at most 110 here and
            // 120 for dots. It still lies past the limits that validation tests.
            c->param = static_cast<signed char>(10 + (stars < 100 ? stars : 100));
            ++stars;
            ++i;
        } else if (t[i] == '.' && i + 2 < len && t[i + 1] == '.' && t[i + 2] == '.') {
            c->cls = CellDots;
            c->param = static_cast<signed char>(20 + (dots < 100 ? dots : 100));
            ++dots;
            i += 3;
        } else {
            c->cls = t[i] == '/' ? CellSlash : CellChar;
            ++i;
        }
        if (c->IsWild())
            ++wildCount;
    }
    *c = PatternCell{0, 0, CellEnd, caseMode};
    cellEnd = c;

    // tailStart marks the run of literals that ends the pattern. In "//a/...x.c" it is the three
    // cells of "x.c", while the fixed prefix is the four cells of "//a/". Without wildcards it
    // goes back to the first cell.
    tailStart = cellEnd;
    while (tailStart > cells && tailStart[-1].IsLiteral())
        --tailStart;

    fixedLen = 0;
    // CellEnd is not a literal, so this stops at the end of a plain text as well as at the first
    // wildcard.
    while (cells[fixedLen].IsLiteral())
        ++fixedLen;
    isWild = cells[fixedLen].IsWild();
    matchable = stars <= kMaxStars && dots <= kMaxDots && wildCount <= kMatchStack;
    return fixedLen;
}

// Cell classes do not depend on the case mode, so restamping the cells is enough and nothing is
// compiled again.
void MapPattern::SetCaseMode(int mode) {
    caseMode = mode;
    for (PatternCell* c = cells; c <= cellEnd; ++c)
        c->caseMode = mode;
}

bool MapPattern::MatchWithPrefix(const StrPtr& path, MapCaptures& caps) const {
    int pos = 0;
    if (ComparePrefix(path, pos) != 0)
        return false;
    return Match(path, caps);
}

bool MapPattern::Match(const StrPtr& path, MapCaptures& caps) const {
    int len = path.Length();
    if (!matchable || len < fixedLen)
        return false;
    const char* p = path.Text();
    if (isWild) {
        const PatternCell* c = cellEnd;
        const char* q = p + len;
        // Compares the literal tail backwards as a cheap refusal before the walk: "a*.c" fails on
        // "abc.h" at the last byte. A path that runs out first is not refused here; Walk decides
        // it.
        while (c > tailStart && q > p) {
            --c;
            --q;
            if (!CellEqual(*c, *q))
                return false;
        }
    }
    // This is the process-wide CaseMode, not the member caseMode. Under 2 the walk starts at the
    // first cell and so checks the prefix itself; otherwise it relies on the caller having done
    // so.
    if (CaseMode == 2)
        return Walk(p, len, 0, cells, caps);
    return Walk(p, len, fixedLen, cells + fixedLen, caps);
}

namespace {

// The (wildcard, start offset) states from which the rest of the pattern is known to fail.
// The answer from such a state depends on nothing else, so a second visit fails at once and
// the match stays polynomial however many stars the pattern has. Short paths fit the bits
// kept on the stack; longer ones take a table when the first state fails.
class FailedStates {
public:
    // Offsets run from 0 to len inclusive, hence one more column than the path has bytes.
    explicit FailedStates(int len) : width(size_t(len) + 1) {}

    bool Has(int depth, int offset) const
    {
        // The local words stay uninitialised until the first Add, so they must not be read before
        // it.
        if (!any)
            return false;
        size_t bit = size_t(depth) * width + size_t(offset);
        return (Words()[bit / 64] >> (bit % 64)) & 1;
    }
    void Add(int depth, int offset)
    {
        if (!any) {
            // One row of bits for each possible stack depth. With 20 rows, the 4096 local bits
            // serve paths of up to 203 bytes.
            size_t words = (size_t(MapPattern::kMatchStack) * width + 63) / 64;
            if (words <= kLocalWords)
                std::fill(local, local + words, 0);
            else
                heap.assign(words, 0);
            any = true;
        }
        size_t bit = size_t(depth) * width + size_t(offset);
        Words()[bit / 64] |= uint64_t(1) << (bit % 64);
    }

private:
    static constexpr size_t kLocalWords = 64;
    // An empty heap is the sign that the local words are in use, which holds because the table is
    // sized once, at the first Add.
    const uint64_t* Words() const { return heap.empty() ? local : heap.data(); }
    uint64_t* Words() { return heap.empty() ? local : heap.data(); }

    size_t width;
    bool any = false;
    uint64_t local[kLocalWords];
    std::vector<uint64_t> heap;
};

}  // namespace

// Greedy matching with an explicit stack. A wildcard first takes all it can, and a later failure
// makes the newest one give bytes back: for "*b" on "abb" the star takes "abb", shrinks to "ab",
// and the literal then fits. After a false return the captures hold leftovers and mean nothing.
bool MapPattern::Walk(const char* p, int len, int offset, const PatternCell* c, MapCaptures& caps) const {
    struct Frame {
        // The cell to resume at once this wildcard has shrunk.
        const PatternCell* next;
        int slot;
    };
    Frame stack[kMatchStack];
    int top = 0;
    FailedStates failedStates(len);
    bool trace = DebugLevels::Level(DebugMap) > 5;
    for (;;) {
        if (trace)
            DebugLevels::Print("matching %c vs %.*s\n", c->c ? c->c : ' ', len - offset, p + offset);
        bool failed = false;
        if (c->cls == CellEnd) {
            // The pattern is used up, which is a match only if the path is too; otherwise an
            // earlier wildcard has to change.
            if (offset == len)
                return true;
            failed = true;
        } else if (c->IsLiteral()) {
            while (c->IsLiteral()) {
                if (offset >= len || !CellEqual(*c, p[offset])) {
                    failed = true;
                    break;
                }
                ++c;
                ++offset;
            }
        } else if (failedStates.Has(top, offset)) {
            failed = true;
        } else {
            // The walk starts no later than the first wildcard, so top equals the number of
            // wildcards before this cell. That is why depth and offset together identify the
            // state.
            MapCapture& cap = caps.slot[int(c->param)];
            cap.start = offset;
            // Dots run to the end of the path, across slashes; a star or positional stops before
            // the next '/'.
            if (c->cls == CellDots)
                offset = len;
            else
                while (offset < len && p[offset] != '/')
                    ++offset;
            cap.end = offset;
            stack[top++] = {c + 1, int(c->param)};
            ++c;
        }
        if (!failed)
            continue;
        // The newest wildcard gives back one byte; one that has nothing left
        // to give is dropped and the one before it shrinks instead.
        for (;;) {
            if (top == 0)
                return false;
            Frame& f = stack[top - 1];
            MapCapture& cap = caps.slot[f.slot];
            // An empty capture is still tried. Only when the end would fall below the start is the
            // wildcard exhausted.
            if (--cap.end >= cap.start) {
                offset = cap.end;
                c = f.next;
                break;
            }
            --top;
            // After the decrement, top is the depth at which this wildcard was opened and
            // cap.start its offset, the same pair that Has is asked about.
            failedStates.Add(top, cap.start);
        }
    }
}

void MapPattern::Expand(const StrPtr& source, StrBuf& out, const MapCaptures& caps) const {
    bool trace = DebugLevels::Level(DebugMap) > 5;
    if (trace)
        DebugLevels::Print("Expand %s\n", text.Text());
    out.Clear();
    for (const PatternCell* c = cells; c < cellEnd; ++c) {
        if (!c->IsWild()) {
            out.Extend(c->c);
            continue;
        }
        // A parameter past the slots or a capture the match never filled
        // (a pair that was never validated) must not read outside the source.
        if (c->param >= MapCaptures::kSlots)
            continue;
        const MapCapture& cap = caps.slot[int(c->param)];
        if (cap.start < 0 || cap.end > source.Length() || cap.start > cap.end)
            continue;
        if (trace)
            DebugLevels::Print("... %d %p to '%.*s'\n", int(c->param), static_cast<const void*>(c),
                               cap.end - cap.start, source.Text() + cap.start);
        out.Append(source.Text() + cap.start, cap.end - cap.start);
    }
    if (out.Size())
        out.Terminate();
    if (trace)
        DebugLevels::Print("Expanded to %s\n", out.Text());
}

// Tells on which side of the literal prefix the path lies: negative when the path sorts first,
// also when it ends too soon. On entry pos counts the bytes already known to agree, and it is left
// at the first difference, so a tree search need not compare them again.
int MapPattern::ComparePrefix(const StrPtr& path, int& pos) const {
    for (; pos < fixedLen; ++pos) {
        if (pos >= path.Length())
            return -1;
        int d = CellCompare(cells[pos], cells[pos].c, path[pos]);
        if (d)
            return -d;
    }
    return 0;
}

// Counts leading literal cells that agree under this pattern's case mode, never past the shorter
// prefix.
int MapPattern::CommonPrefix(const MapPattern& other) const {
    int n = 0;
    while (n < fixedLen && n < other.fixedLen && CellCompare(cells[n], cells[n].c, other.cells[n].c) == 0)
        ++n;
    return n;
}

// Zero means that one prefix begins the other, not that they have equal length. The sign is that
// of other against this: negative when other sorts first.
int MapPattern::ComparePrefixes(const MapPattern& other) const {
    int n = fixedLen < other.fixedLen ? fixedLen : other.fixedLen;
    for (int i = 0; i < n; ++i) {
        int d = CellCompare(cells[i], cells[i].c, other.cells[i].c);
        if (d)
            return -d;
    }
    return 0;
}

// Compares the literal tails from the end, as far as the shorter one goes. False therefore only
// means that the tails do not rule an overlap out.
bool MapPattern::TailDiffers(const MapPattern& other) const {
    const PatternCell* a = cellEnd;
    const PatternCell* b = other.cellEnd;
    while (a > tailStart && b > other.tailStart) {
        --a;
        --b;
        if (!CellEqual(*a, b->c))
            return true;
    }
    return false;
}

bool MapPattern::Covers(const MapPattern& other) const {
    int n = CellCount() + 1, m = other.CellCount() + 1;
    // A cell for every pair of positions, the two CellEnd positions included.
    std::vector<unsigned char> failed(size_t(n) * size_t(m), 0);
    return CoversFrom(other, 0, 0, failed.data());
}

// Cells of `o` from j on are read as a path; `failed` remembers the pairs that
// cannot succeed, so that runs of wildcards stay polynomial.
bool MapPattern::CoversFrom(const MapPattern& o, int i, int j, unsigned char* failed) const {
    int m = o.CellCount();
    unsigned char& memo = failed[size_t(i) * size_t(m + 1) + size_t(j)];
    // Only failures are remembered, because a success goes straight up through all the callers and
    // ends the search.
    if (memo)
        return false;
    const PatternCell& a = cells[i];
    const PatternCell& b = o.cells[j];
    bool ok = false;
    if (a.cls == CellEnd) {
        ok = b.cls == CellEnd;
    } else if (a.IsLiteral()) {
        // Literals have to be the same byte, with no case folding, and a wildcard in the other
        // pattern is never covered by a literal.
        ok = b.cls == a.cls && b.c == a.c && CoversFrom(o, i + 1, j + 1, failed);
    } else {
        // The furthest cell this wildcard can swallow up to. A star passes characters, stars and
        // positionals but stops at a slash, dots or the end, so "a*" covers "a%%1b" but not
        // "a...".
        int reach = j;
        if (a.cls == CellDots)
            reach = m;
        else
            while (o.cells[reach].cls == CellChar || o.cells[reach].cls == CellStar ||
                   o.cells[reach].cls == CellPositional)
                ++reach;
        for (int k = reach; k >= j && !ok; --k)
            ok = CoversFrom(o, i + 1, k, failed);
    }
    if (!ok)
        memo = 1;
    return ok;
}

int MapPattern::Compare(const MapPattern& other, bool full) const {
    const auto& table = full ? kFullOrder : kPrefixOrder;
    const PatternCell* a = cells;
    const PatternCell* b = other.cells;
    int k = 0;
    for (;; ++a, ++b) {
        switch (table[a->cls][b->cls]) {
        case CmpLess:
            return -1;
        case CmpMore:
            return 1;
        case CmpEqual:
            return 0;
        case CmpOn:
            break;
        case CmpChr:
            if (int d = CellCompare(*a, a->c, b->c))
                return d;
            break;
        // A star counts as the ordinal of this star or positional pair, so "*" equals "%%1" in the
        // first pair and sorts before "%%2".
        case CmpNum: {
            ++k;
            int na = a->cls == CellPositional ? a->param : k;
            int nb = b->cls == CellPositional ? b->param : k;
            if (na != nb)
                return na - nb;
            break;
        }
        }
    }
}

// Marks the parameters of this pattern in `seen` (30 flags), stopping at the
// first message.
bool MapPattern::Seen(bool* seen, Error* e) const {
    for (const PatternCell* c = cells; c < cellEnd; ++c) {
        if (!c->IsWild())
            continue;
        // Parameter 20 on a star is the eleventh one. This has to come before the flags are
        // indexed, as a star's parameter can reach 110.
        if (c->cls == CellStar && c->param > 19) {
            e->Set(MsgMap::TooManyStars) << text;
            return false;
        }
        // Dots are numbered from 20, so the fourth is the first to exceed 22.
        if (c->cls == CellDots && c->param > 22) {
            e->Set(MsgMap::TooManyDots) << text;
            return false;
        }
        if (c->cls != CellDots && seen[int(c->param)]) {
            e->Set(MsgMap::DuplicateWild) << text;
            return false;
        }
        // The first two cells may both be wildcards ("**a"); from the third
        // on two adjacent wildcards say nothing one of them does not.
        if (c - cells >= 2 && c[-1].IsWild()) {
            e->Set(MsgMap::Juxtaposed) << text;
            return false;
        }
        seen[int(c->param)] = true;
    }
    return !TooManyWildcards(e);
}

bool MapPattern::Validate(Error* e) const {
    bool seen[30] = {};
    return Seen(seen, e);
}

bool MapPattern::ValidatePair(const MapPattern& left, const MapPattern* right, Error* e) {
    bool seenLeft[30] = {}, seenRight[30] = {};
    if (!left.Seen(seenLeft, e))
        return false;
    if (!right)
        return true;
    if (!right->Seen(seenRight, e))
        return false;
    for (int i = 0; i < 30; ++i) {
        if (seenLeft[i] != seenRight[i]) {
            e->Set(MsgMap::Incompatible) << left.text << right->text;
            return false;
        }
    }
    return true;
}

// Returns true when the limit is exceeded and the error is set, the reverse of Validate.
bool MapPattern::TooManyWildcards(Error* e) const {
    if (wildCount <= MaxWild())
        return false;
    e->Set(MsgMap::TooManyWild);
    return true;
}

// True for "//a/..." but not for "//a/b...", nor for a lone "...", which has no separator before
// it.
bool MapPattern::EndsInDots() const {
    if (!isWild || cellEnd - cells < 2 || cellEnd[-1].cls != CellDots)
        return false;
    const PatternCell& before = cellEnd[-2];
    return before.cls == CellSlash || (before.cls == CellChar && before.c == '\\');
}

bool MapPattern::DotsOrSlashAhead(int i) const {
    for (const PatternCell* c = cells + i; c < cellEnd; ++c)
        if (c->cls == CellDots || c->cls == CellSlash)
            return true;
    return false;
}

// The number a wildcard would have as a positional: its own digit, or for a star the ordinal n
// that the caller keeps count of. Dots and literals give -1.
int MapPattern::WildcardNumber(const PatternCell& cell, int n) {
    if (cell.cls == CellPositional)
        return cell.param;
    return cell.cls == CellStar ? n : -1;
}

bool MapPattern::HasPositional(const StrPtr& t) {
    for (int i = 0; i + 2 < t.Length(); ++i)
        if (t[i] == '%' && t[i + 1] == '%' && IsDigit(t[i + 2]))
            return true;
    return false;
}

bool MapPattern::HasEmbeddedWildcard(const StrPtr& t, bool allowOne) {
    const char* s = t.Text();
    int len = t.Length();
    int wilds = 0;
    for (int i = 0; i < len;) {
        if (s[i] == '*') {
            ++wilds;
            ++i;
            continue;
        }
        if (i + 2 < len && s[i] == '.' && s[i + 1] == '.' && s[i + 2] == '.') {
            ++wilds;
            i += 3;
            continue;
        }
        if (i + 2 < len && s[i] == '%' && s[i + 1] == '%' && IsDigit(s[i + 2])) {
            ++wilds;
            i += 3;
            continue;
        }
        std::string_view rest(s + i, size_t(len - i));
        if (rest.find('/') == rest.npos && rest.find('*') == rest.npos && rest.find("...") == rest.npos) {
            if (DebugLevels::Level(DebugViewgen) > 0)
                DebugLevels::Print("Stream Path embedded wild:[%s]\n", s);
            return false;
        }
        if (wilds >= (allowOne ? 2 : 1))
            return true;
        ++i;
    }
    return false;
}

// Stars and positionals are renumbered 1, 2 ... in order; the tenth is
// written as "%%0" so that it reads back as one wildcard of its own and not as
// "%%1" followed by a literal "0". Past ten there is no digit left, and such
// a pattern fails validation anyway, so it stays as it is.
void MapPattern::Canonicalize() {
    if (!isWild)
        return;
    int numbered = 0;
    for (const PatternCell* c = cells; c < cellEnd; ++c)
        numbered += c->cls == CellStar || c->cls == CellPositional;
    if (numbered > 10)
        return;
    StrBuf out;
    int ordinal = 0;
    for (const PatternCell* c = cells; c < cellEnd; ++c) {
        if (c->cls == CellDots) {
            out.Append("...");
        } else if (c->cls == CellStar || c->cls == CellPositional) {
            char digit = char('0' + (++ordinal) % 10);
            out.Append("%%");
            out.Extend(digit);
        } else {
            out.Extend(c->c);
        }
    }
    out.Terminate();
    // Compiling again turns star parameters into digits, so captures made before this call no
    // longer fit the pattern.
    Set(out);
}
