// Sorted arrays and search trees of a path map's sides.
#include "map/maptree.h"

#include <algorithm>

#include "map/pathmap.h"
#include "support/debug.h"

namespace {

bool IsPrefixOf(const MapPattern& a, const MapPattern& b) {
    return b.FixedLen() >= a.FixedLen() && a.CommonPrefix(b) == a.FixedLen();
}

void InitNode(MapEntry* e, int side, MapEntry* parent) {
    MapSide& s = e->side[side];
    s.left = s.centre = s.right = nullptr;
    s.maxSlot = e->slot;
    s.maxNonAnd = e->type == MapAnd ? -1 : e->slot;
    s.andBelow = false;
    s.agree = parent ? s.pattern.CommonPrefix(parent->side[side].pattern) : 0;
}

void Accumulate(MapEntry* e, int side, const MapEntry* child) {
    if (!child)
        return;
    MapSide& s = e->side[side];
    const MapSide& c = child->side[side];
    s.maxSlot = std::max(s.maxSlot, c.maxSlot);
    s.maxNonAnd = std::max(s.maxNonAnd, c.maxNonAnd);
    if (child->type == MapAnd || c.andBelow)
        s.andBelow = true;
}

// Keeps a list of matches in descending slot order.
void AddSorted(std::vector<MapEntry*>* list, MapEntry* e) {
    if (!list)
        return;
    auto at = list->end();
    while (at != list->begin() && at[-1]->slot < e->slot)
        --at;
    list->insert(at, e);
}

// The and-line rule: an and-line on top wins over an exclusion right below
// the and-lines, and gives way to any other line there.
MapEntry* ResolveAnd(const std::vector<MapEntry*>& list) {
    if (list.empty())
        return nullptr;
    MapEntry* top = list[0];
    size_t i = 0;
    if (top->type == MapAnd)
        while (i < list.size() && list[i]->type == MapAnd)
            ++i;
    if (i == list.size())
        return top;
    MapEntry* e = list[i];
    if (e->type == MapExclude)
        return top->type == MapExclude ? nullptr : top;
    return e;
}

// The text order: positional-first texts (a depot or client name written with
// a digit or '%') compare from their first '/'.
const char* TextStart(const StrBuf& t) {
    const char* s = t.Text();
    if (*s != '%' && !(*s >= '0' && *s <= '9'))
        return s;
    const char* slash = std::strchr(s, '/');
    return slash ? slash : s + t.Length();
}

int ByteRank(const char* rest, int side, bool dotsLow) {
    int c = static_cast<unsigned char>(*rest);
    if (std::strcmp(rest, "...") == 0)
        return -3;
    if (c == '*')
        return -2;
    if (c == '/')
        return side == 0 ? 0x200 : -1;
    if (dotsLow && c == '.')
        return 0x100;
    return c;
}

bool TextBefore(const MapEntry* a, const MapEntry* b, int side, bool dotsLow) {
    const char* x = TextStart(a->side[side].pattern.Text());
    const char* y = TextStart(b->side[side].pattern.Text());
    while (*x && *x == *y)
        ++x, ++y;
    if (*x != *y) {
        if (!*x || !*y)
            return !*x;
        int rx = ByteRank(x, side, dotsLow), ry = ByteRank(y, side, dotsLow);
        if (rx != ry)
            return rx < ry;
    }
    return a->slot < b->slot;
}

}  // namespace

const MapPattern& MapTree::Pat(int i) const { return sorted[size_t(i)]->side[side].pattern; }

void MapTree::Drop() {
    built = false;
    root = nullptr;
    depth = 0;
    sorted.clear();
}

void MapTree::Build(MapEntry* head, int s) {
    side = s;
    sorted.clear();
    for (MapEntry* e = head; e; e = e->next)
        sorted.push_back(e);
    std::stable_sort(sorted.begin(), sorted.end(), [s](const MapEntry* a, const MapEntry* b) {
        int d = a->side[s].pattern.Compare(b->side[s].pattern, false);
        return d ? d < 0 : a->slot > b->slot;
    });
    depth = 0;
    root = BuildRange(0, int(sorted.size()) - 1, nullptr, 1);
    built = true;
}

MapEntry* MapTree::BuildRange(int lo, int hi, MapEntry* parent, int level) {
    if (lo > hi)
        return nullptr;
    depth = std::max(depth, level);
    const MapPattern& first = Pat(lo);
    if (lo == hi || IsPrefixOf(first, Pat(hi)))
        return BuildChain(lo, hi, parent, level);

    // The node is the shortest line whose prefix leads to the middle one, so
    // that everything sharing its prefix hangs below its centre.
    int m = (lo + hi) / 2;
    int p = lo;
    while (!IsPrefixOf(Pat(p), Pat(m)))
        ++p;
    int q = p + 1;
    while (q <= hi && IsPrefixOf(Pat(p), Pat(q)))
        ++q;
    MapEntry* node = sorted[size_t(p)];
    InitNode(node, side, parent);
    MapSide& ns = node->side[side];
    ns.left = BuildRange(lo, p - 1, node, level + 1);
    ns.centre = BuildRange(p + 1, q - 1, node, level + 1);
    ns.right = BuildRange(q, hi, node, level + 1);
    Accumulate(node, side, ns.left);
    Accumulate(node, side, ns.centre);
    Accumulate(node, side, ns.right);
    return node;
}

// Every line of the range shares the first one's prefix: the lines with
// exactly that prefix are chained through their centre links (highest slot
// first), and the longer prefixes hang below the last of them.
MapEntry* MapTree::BuildChain(int lo, int hi, MapEntry* parent, int level) {
    int j = lo;
    while (j < hi && Pat(j + 1).FixedLen() == Pat(lo).FixedLen())
        ++j;
    depth = std::max(depth, level + (j - lo));
    MapEntry* below = BuildRange(j + 1, hi, sorted[size_t(j)], level + (j - lo) + 1);
    for (int k = j; k >= lo; --k) {
        MapEntry* e = sorted[size_t(k)];
        InitNode(e, side, k == lo ? parent : sorted[size_t(k - 1)]);
        e->side[side].centre = below;
        Accumulate(e, side, below);
        below = e;
    }
    return sorted[size_t(lo)];
}

MapEntry* MapTree::Search(const StrPtr& path, std::vector<MapEntry*>* andList,
                          std::vector<MapEntry*>* allList) const {
    if (!root)
        return nullptr;
    std::vector<MapEntry*> temporary;
    if (!andList && (root->side[side].andBelow || root->type == MapAnd))
        andList = &temporary;
    bool collect = andList || allList;
    int best = -1, bestNonAnd = -1, pos = 0;
    MapEntry* winner = nullptr;
    MapCaptures caps;
    for (MapEntry* n = root; n;) {
        const MapSide& s = n->side[side];
        // Nothing below can win, give an and-line, or be the line under one.
        if (s.maxSlot < best && !s.andBelow && n->type != MapAnd && s.maxNonAnd < bestNonAnd && !allList)
            break;
        pos = std::min(pos, s.agree);
        if (pos < s.pattern.FixedLen()) {
            int d = s.pattern.ComparePrefix(path, pos);
            if (d) {
                n = d < 0 ? s.left : s.right;
                continue;
            }
        }
        if ((n->slot > best || collect) && s.pattern.Match(path, caps)) {
            if (n->slot > best) {
                winner = n;
                best = n->slot;
            }
            AddSorted(andList, n);
            AddSorted(allList, n);
            if (n->type != MapAnd)
                bestNonAnd = std::max(bestNonAnd, n->slot);
        }
        n = s.centre;
    }
    MapEntry* result = andList ? ResolveAnd(*andList) : winner;
    return result && result->type == MapExclude ? nullptr : result;
}

void MapTree::SortByText(MapEntry* head, int side, std::vector<MapEntry*>& out) {
    out.clear();
    for (MapEntry* e = head; e; e = e->next)
        out.push_back(e);
    bool dotsLow = SettingsTable::tunables[TuneStreamviewDotsLow].value != 0;
    std::stable_sort(out.begin(), out.end(),
                     [side, dotsLow](const MapEntry* a, const MapEntry* b) { return TextBefore(a, b, side, dotsLow); });
}
