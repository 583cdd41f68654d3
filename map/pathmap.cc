// The lines of a path map: insertion, precedence, queries and the small
// operations over whole maps. Joins live in mapjoin.cc.
#include "map/pathmap.h"

#include <algorithm>

#include "map/mapmsgs.h"
#include "support/debug.h"
#include "support/error.h"

// The table is indexed by the type value, so type 1 gives '-' and type 5 gives '&'. The size less
// one leaves out the terminating zero, and a value outside the table, negative ones included,
// gives '?'.
char MapEntry::TypeChar(int type) {
    static const char kChars[] = " -+$@&    123456789";
    return type >= 0 && type < int(sizeof kChars) - 1 ? kChars[type] : '?';
}

// Asks this one line alone: no newer line that would win over it is considered, as
// PathMap::Translate does. `s` must be 0 or 1, because the image is taken from side 1 - s.
bool MapEntry::Translate(int s, const StrPtr& from, StrBuf& to) const {
    if (type == MapExclude)
        return false;
    // The wildcard pieces matched on one side are carried in `caps` to fill the wildcards of the
    // other, so the match must come before Expand.
    MapCaptures caps;
    if (!side[s].pattern.MatchWithPrefix(from, caps))
        return false;
    side[1 - s].pattern.Expand(from, to, caps);
    return true;
}

// The items point at patterns inside the map's entries, so a list may be read only while those
// entries exist and are unchanged.
bool MapStringList::Get(int i, StrPtr& prefix, int& bit) const {
    if (i < 0 || i >= Count())
        return false;
    const Item& item = items[size_t(i)];
    prefix.Set(item.pattern->Text().Text(), item.pattern->FixedLen());
    bit = item.bit;
    return true;
}

PathMap::~PathMap() { Clear(); }

// Copies the lines and nothing else: the case mode, lookback and join results stay those of the
// target, and Insert applies the target's case mode to the copied patterns. The self-assignment
// test matters because Clear would delete the very lines about to be copied.
PathMap& PathMap::operator=(const PathMap& other) {
    if (this == &other)
        return *this;
    Clear();
    InsertMap(other, true, false);
    return *this;
}

// Returns to zero lines, so the next Insert starts again at slot 0. The case mode, the empty
// reason and the join error survive. The trees hold plain pointers to the deleted entries and must
// go with them.
void PathMap::Clear() {
    while (head) {
        MapEntry* e = head;
        head = e->next;
        delete e;
    }
    count = 0;
    hasInclude = hasOverlay = hasDollar = hasAnd = 0;
    DropTrees();
}

void PathMap::DropTrees() {
    trees[0].Drop();
    trees[1].Drop();
}

// Only raises flags, so it suits added lines; after a removal or a change of type RecountFlags has
// to start over. A dollar line counts as an overlay too, and an exclusion raises nothing, so a map
// of exclusions alone has hasInclude 0.
void PathMap::NoteType(int type) {
    if (type == MapExclude)
        return;
    hasInclude = 1;
    if (type == MapOverlay || type == MapDollar)
        hasOverlay = 1;
    if (type == MapDollar)
        hasDollar = 1;
    if (type == MapAnd)
        hasAnd = 1;
}

void PathMap::RecountFlags() {
    hasInclude = hasOverlay = hasDollar = hasAnd = 0;
    for (MapEntry* e = head; e; e = e->next)
        NoteType(e->type);
}

// The slot is the old count and the entry becomes the head, which keeps the central rule of the
// list: slots fall by one from count - 1 at the head to 0 at the oldest line. The map owns the
// entry returned.
MapEntry* PathMap::Insert(const StrPtr& lhs, const StrPtr& rhs, int type) {
    MapEntry* e = new MapEntry;
    e->type = type;
    e->slot = count++;
    e->side[0].pattern.Set(lhs);
    e->side[1].pattern.Set(rhs);
    // With mode -1 no choice has been made for the map, and the patterns keep the setting they
    // came with.
    if (caseMode == 0 || caseMode == 1) {
        e->side[0].pattern.SetCaseMode(caseMode);
        e->side[1].pattern.SetCaseMode(caseMode);
    }
    e->next = head;
    head = e;
    NoteType(type);
    DropTrees();
    return e;
}

MapEntry* PathMap::At(int position) const {
    if (position < 0)
        return nullptr;
    MapEntry* e = head;
    while (e && position--)
        e = e->next;
    return e;
}

// Here `position` is a slot, counted from the oldest line, unlike in At and Remove. With slots 2,
// 1, 0 and position 1, the first two become 3 and 2 and the new line takes slot 1 between them and
// the oldest. A negative position means 0, and one beyond the end leaves the line on top.
void PathMap::InsertAt(const StrPtr& lhs, int position, const StrPtr& rhs, int type) {
    MapEntry* e = Insert(lhs, rhs, type);
    int target = std::max(position, 0);
    // Walk the new entry down the list past every entry above its slot.
    MapEntry** link = &head;
    // Insert has put the entry at the head; it is unlinked first so that the walk does not
    // renumber it along with the others.
    head = e->next;
    while (*link && (*link)->slot >= target) {
        (*link)->slot += 1;
        link = &(*link)->next;
    }
    e->next = *link;
    *link = e;
    // The count already includes the new line, so count - 1 is the top slot: position 9 in a map
    // that now has four lines gives slot 3.
    e->slot = std::min(target, count - 1);
}

// Counts from the newest line. The entries passed on the way are those above the removed one, and
// each loses a slot so that no gap is left: removing position 1 from slots 3, 2, 1, 0 leaves 2, 1,
// 0. Positions outside the list are ignored.
void PathMap::Remove(int position) {
    if (position < 0 || position >= count)
        return;
    MapEntry** link = &head;
    for (int i = 0; i < position; ++i) {
        (*link)->slot -= 1;
        link = &(*link)->next;
    }
    MapEntry* gone = *link;
    *link = gone->next;
    delete gone;
    --count;
    // The removed line may have been the last of its type, which NoteType alone could not undo.
    RecountFlags();
    DropTrees();
}

// Turns precedence round: the oldest line becomes the head and wins. Slots are mirrored along with
// the links, so for three lines slot 0 becomes 2, slot 1 stays and slot 2 becomes 0.
void PathMap::Reverse() {
    if (!head)
        return;
    int top = head->slot;
    MapEntry* reversed = nullptr;
    while (head) {
        MapEntry* e = head;
        head = e->next;
        e->slot = top - e->slot;
        e->next = reversed;
        reversed = e;
    }
    head = reversed;
    DropTrees();
}

// The lines of `other` go above the lines already here, oldest first, so
// that they keep their own order and the lines here keep theirs.
void PathMap::InsertMap(const PathMap& other, bool forward, bool swapped) {
    std::vector<const MapEntry*> lines;
    for (const MapEntry* e = other.head; e; e = e->next)
        lines.push_back(e);
    // Either flag alone exchanges the sides, and both together still exchange them once; they do
    // not cancel out.
    bool exchange = !forward || swapped;
    // Insert puts each line on top, so the lines must be fed from the oldest up to come out in
    // their old order. The list links only run from new to old, hence the vector.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const MapEntry* e = *it;
        const StrBuf& l = e->side[exchange ? 1 : 0].pattern.Text();
        const StrBuf& r = e->side[exchange ? 0 : 1].pattern.Text();
        Insert(l, r, e->type);
    }
}

// Adds the line unless one of the newest `lookback` lines already makes it needless. The search is
// a bounded saving, not a guarantee: a line covered only by something further down is still
// inserted. The limit counts every line looked at, also those skipped by type.
void PathMap::InsertUnlessCovered(const StrPtr& lhs, const StrPtr& rhs, int type) {
    MapPattern left(lhs), right(rhs);
    if (caseMode == 0 || caseMode == 1) {
        left.SetCaseMode(caseMode);
        right.SetCaseMode(caseMode);
    }
    bool newOverlay = type == MapOverlay || type == MapDollar;
    int examined = 0;
    for (MapEntry* e = head; e && examined < lookback; e = e->next, ++examined) {
        const MapPattern& el = e->side[0].pattern;
        const MapPattern& er = e->side[1].pattern;
        // When either line is an overlay or dollar line, coverage is not enough to drop the new
        // one: only the same text on both sides counts as a repeat, whatever the two types are.
        if (newOverlay || e->type == MapOverlay || e->type == MapDollar) {
            if (el.Text() == lhs && er.Text() == rhs)
                return;
            continue;
        }
        // An exclusion under a newer include changes no query of this map,
        // but a join with another map pairs every line on its own: dropped,
        // it would let the older line it shadows map paths the include keeps.
        if (type == MapExclude && e->type != MapExclude)
            continue;
        // Both sides must be covered. A line whose left side falls inside an older one but whose
        // right side leads elsewhere is a different mapping and has to stay.
        if (!el.Covers(left) || !er.Covers(right))
            continue;
        // The and-line keeps its wider patterns and takes over the include's type instead of a
        // second line being added. It may have been the last and-line, so the flags are recounted,
        // and the trees are dropped because their nodes hold and-line data.
        if (andUpgrade && e->type == MapAnd && type == MapInclude) {
            e->type = MapInclude;
            RecountFlags();
            DropTrees();
        }
        return;
    }
    Insert(lhs, rhs, type);
}

// Sets the mode for present lines and, through Insert, for later ones. Values other than 0 and 1
// are ignored, so a map cannot go back to -1. Built trees were sorted under the old mode and are
// dropped.
void PathMap::SetCaseMode(int mode) {
    if (mode != 0 && mode != 1)
        return;
    caseMode = mode;
    for (MapEntry* e = head; e; e = e->next) {
        e->side[0].pattern.SetCaseMode(mode);
        e->side[1].pattern.SetCaseMode(mode);
    }
    DropTrees();
}

// Builds the tree on first use after a change. The reference stays good for the life of the map,
// but what it holds is emptied by the next change, so root and sorted entries should not be kept
// across one.
MapTree& PathMap::Tree(int side) {
    MapTree& t = trees[side];
    if (!t.Built())
        t.Build(head, side);
    return t;
}

MapEntry* PathMap::Check(int side, const StrPtr& path) { return Tree(side).Search(path, nullptr, nullptr); }

MapEntry* PathMap::Translate(int side, const StrPtr& from, StrBuf& to) {
    MapEntry* e = Check(side, from);
    if (!e)
        return nullptr;
    MapCaptures caps;
    // The search hands back only the entry, so the path is matched once more to collect the
    // captures that Expand needs.
    e->side[side].pattern.Match(from, caps);
    e->side[1 - side].pattern.Expand(from, to, caps);
    if (DebugLevels::Level(DebugMap) > 4)
        DebugLevels::Print("MapTrans: %s (%d) -> %s\n", from.Text(), e->slot, to.Text());
    return e;
}

// Every matching line, highest slot first: and-lines each give an image,
// of the other lines only the first does, and an exclusion ends the walk.
void PathMap::TranslateAll(int side, const StrPtr& from, std::vector<MapImage>& out) {
    out.clear();
    std::vector<MapEntry*> all;
    // All matches are asked for, exclusions too, since an exclusion must be seen to stop the walk.
    // For matches and, include, and, include, exclude, include from the top, the first three give
    // images, the fourth is passed over and the fifth ends it.
    Tree(side).Search(from, nullptr, &all);
    bool tookLine = false;
    MapCaptures caps;
    for (MapEntry* e : all) {
        if (e->type == MapExclude || !e->side[side].pattern.Match(from, caps))
            break;
        if (e->type != MapAnd) {
            if (tookLine)
                continue;
            tookLine = true;
        }
        // The image is stored first and expanded in place, so its text need not be built elsewhere
        // and copied in.
        out.push_back(MapImage{e, StrBuf()});
        e->side[1 - side].pattern.Expand(from, out.back().text, caps);
        if (DebugLevels::Level(DebugMap) > 4)
            DebugLevels::Print("MapTrans: %s (%d) -> %s\n", from.Text(), e->slot, out.back().text.Text());
    }
}

// Gives the raw matches, highest slot first, without the stop at an exclusion that TranslateAll
// makes. The entries still belong to the map.
void PathMap::MatchingEntries(int side, const StrPtr& path, std::vector<MapEntry*>& out) {
    out.clear();
    Tree(side).Search(path, nullptr, &out);
}

void PathMap::SortedEntries(int side, bool textOrder, std::vector<MapEntry*>& out) {
    if (textOrder)
        MapTree::SortByText(head, side, out);
    else
        out = Tree(side).Sorted();
}

// Copies the map with one type replaced by another, or with those lines left out when toType is
// -1. Dropped lines leave no gaps, as Insert numbers the copy afresh. The caller owns the result.
PathMap* PathMap::CopyRetyped(int fromType, int toType) const {
    PathMap* m = new PathMap;
    // Set before any line goes in, so that Insert hands the mode to each pattern.
    m->caseMode = caseMode;
    std::vector<const MapEntry*> lines;
    for (const MapEntry* e = head; e; e = e->next)
        lines.push_back(e);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        int type = (*it)->type;
        if (type == fromType) {
            if (toType == -1)
                continue;
            type = toType;
        }
        m->Insert((*it)->side[0].pattern.Text(), (*it)->side[1].pattern.Text(), type);
    }
    return m;
}

PathMap* PathMap::Swap() const {
    PathMap* m = new PathMap;
    m->caseMode = caseMode;
    m->InsertMap(*this, true, true);
    return m;
}

int PathMap::CountType(int type) const {
    int n = 0;
    for (const MapEntry* e = head; e; e = e->next)
        n += e->type == type;
    return n;
}

bool PathMap::HasWildcards() const {
    for (const MapEntry* e = head; e; e = e->next)
        if (e->side[0].pattern.IsWild() || e->side[1].pattern.IsWild())
            return true;
    return false;
}

// The count is tested first because an empty map has no head to look at.
bool PathMap::IsSingleLiteral() const {
    return count == 1 && !head->side[0].pattern.IsWild() && !head->side[1].pattern.IsWild();
}

bool PathMap::Equals(const PathMap& other) const {
    if (count != other.count)
        return false;
    for (const MapEntry *a = head, *b = other.head; a && b; a = a->next, b = b->next)
        if (a->side[0].pattern.Compare(b->side[0].pattern, true) ||
            a->side[1].pattern.Compare(b->side[1].pattern, true))
            return false;
    return true;
}

// Runs over the lines from the newest, so order counts as well as content. Each step multiplies by
// 293 and adds a byte, wrapping at 32 bits: the text "ab" alone gives 97 * 293 + 98 = 28519.
unsigned PathMap::Hash() const {
    uint32_t h = 0;
    auto add = [&h](const StrBuf& t) {
        for (int i = 0; i < t.Length(); ++i)
            h = h * 293 + static_cast<unsigned char>(t[i]);
    };
    for (const MapEntry* e = head; e; e = e->next) {
        add(e->side[0].pattern.Text());
        add(e->side[1].pattern.Text());
        h = h * 293 + uint32_t(e->type);
    }
    return h;
}

// Strictly less, so equal depths give false. Not const, since asking for a depth may build either
// tree. The reason is compared by address, which works because it points at the shared message
// object.
bool PathMap::IsShallowerThan(PathMap& other, int side) {
    if (emptyReason == &MsgMap::JoinTooWild)
        return false;
    return Tree(side).Depth() < other.Tree(side).Depth();
}

// Reduces the sorted side to a list of literal prefixes, folding a line into the current candidate
// `s` when it starts with the same prefix. The sort order brings such lines together, so one
// candidate at a time is enough. The caller owns the list, but its items point into this map.
MapStringList* PathMap::MapStrings(int side) {
    MapStringList* list = new MapStringList;
    bool trace = DebugLevels::Level(DebugMap) > 2;
    const MapPattern* s = nullptr;
    int bit = 0;
    for (MapEntry* e : Tree(side).Sorted()) {
        if (e->type == MapExclude)
            continue;
        const MapPattern* p = &e->side[side].pattern;
        if (!s) {
            s = p;
            bit = s->DotsOrSlashAhead(s->FixedLen());
            continue;
        }
        int n = s->CommonPrefix(*p);
        if (trace)
            DebugLevels::Print("MapStrings: %s match %d fixed %d\n", p->Text().Text(), n, s->FixedLen());
        // The candidate's whole prefix is shared, so it already stands for this line, and only the
        // bit is merged: after "//a/..." the line "//a/b/..." adds no string.
        if (n == s->FixedLen()) {
            bit |= p->DotsOrSlashAhead(n);
            continue;
        }
        // The two prefixes part before either ends, so the candidate is finished: "//b/..." shares
        // just 2 bytes with "//a/...", which is stored while "//b/" becomes the new candidate.
        if (n < p->FixedLen()) {
            list->items.push_back({bit, s});
            s = p;
            bit = s->DotsOrSlashAhead(s->FixedLen());
        }
    }
    // The last candidate has no successor to push it out. It is null only when the map has no line
    // other than exclusions.
    if (s)
        list->items.push_back({bit, s});
    if (trace) {
        DebugLevels::Print("strings for map:\n");
        for (const auto& item : list->items)
            DebugLevels::Print("\t-> %d: %.*s (%d)\n", int(&item - list->items.data()), item.pattern->FixedLen(),
                               item.pattern->Text().Text(), item.bit);
    }
    return list;
}

namespace {

// Bytes after the first three '/' (the depot or client name), or the end.
int NameEnd(const StrPtr& p) {
    // For "//depot/x" the third slash is at index 7 and the result is 8. A text with fewer slashes
    // gives its full length, which leaves GeneraliseLine no tail to cut.
    int slashes = 0;
    for (int i = 0; i < p.Length(); ++i)
        if (p[i] == '/' && ++slashes == 3)
            return i + 1;
    return p.Length();
}

}  // namespace

// The common tail is cut at a component boundary for "..." and inside the
// last component for "*"; heads keep at least the name part.
void PathMap::GeneraliseLine(const StrPtr& lhs, const StrPtr& rhs, int type) {
    // Example: "//depot/a/x.c" and "//ws/b/x.c" share the tail "/x.c" and become "//depot/a/..."
    // and "//ws/b/...". "//depot/a.c" and "//ws/b.c" share only ".c", with no slash, and become
    // "//depot/a*" and "//ws/b*".
    int a = lhs.Length(), b = rhs.Length();
    int minA = NameEnd(lhs), minB = NameEnd(rhs);
    int slashAt = -1;  // tail length at the last '/' seen in the common tail
    int tail = 0;
    while (a - tail > minA && b - tail > minB &&
           StrPtr::CompareCharByMode(lhs[a - tail - 1], rhs[b - tail - 1]) == 0) {
        ++tail;
        if (lhs[a - tail] == '/')
            slashAt = tail;
    }
    StrBuf l, r;
    if (slashAt > 0) {
        // The slash is the first byte of the counted tail; the + 1 keeps it in the head, before
        // the dots.
        l.Append(lhs.Text(), a - slashAt + 1);
        r.Append(rhs.Text(), b - slashAt + 1);
        l.Append("...");
        r.Append("...");
    } else if (tail > 0) {
        l.Append(lhs.Text(), a - tail);
        r.Append(rhs.Text(), b - tail);
        l.Append("*");
        r.Append("*");
    } else {
        l.Append(&lhs);
        r.Append(&rhs);
    }
    InsertUnlessCovered(l, r, type);
}

bool PathMap::ValidateEntry(const StrPtr& lhs, const StrPtr& rhs, Error* e) {
    MapPattern l(lhs), r(rhs);
    return MapPattern::ValidatePair(l, &r, e);
}

// Stops at the first pattern that fails, going from the newest line.
bool PathMap::ValidateSide(int side, Error* e) const {
    for (const MapEntry* m = head; m; m = m->next)
        if (!m->side[side].pattern.Validate(e))
            return false;
    return true;
}

void PathMap::Dump(const char* title, bool oldestFirst) const {
    DebugLevels::Print("map %s: %d items, joinError %d, emptyReason %d\n", title, count, joinError,
                       emptyReason ? int(emptyReason->code & 0x3ff) : 0);
    std::vector<const MapEntry*> lines;
    for (const MapEntry* e = head; e; e = e->next)
        lines.push_back(e);
    if (oldestFirst)
        std::reverse(lines.begin(), lines.end());
    for (const MapEntry* e : lines)
        DebugLevels::Print("\t%c %s -> %s\n", MapEntry::TypeChar(e->type), e->side[0].pattern.Text().Text(),
                           e->side[1].pattern.Text().Text());
}

namespace {

// Left subtree, node, centre, right: the lines print in tree order, with the marker telling which
// branch led to each.
void DumpNode(const MapEntry* e, int side, int level, const char* marker) {
    if (!e)
        return;
    const MapSide& s = e->side[side];
    DumpNode(s.left, side, level + 1, "<<<");
    static const char kTabs[] = "\t\t\t\t\t\t\t\t";
    // The tabs are taken from the end of the string: level 3 starts at offset 5 and prints three.
    // Levels beyond 8 are cut to 8 so the offset cannot go negative.
    int tabs = std::min(level, 8);
    DebugLevels::Print("%s%s %c%s <-> %s%s (maxslot %d (%d))\n", kTabs + 8 - tabs, marker, MapEntry::TypeChar(e->type),
                       s.pattern.Text().Text(), e->side[1 - side].pattern.Text().Text(),
                       s.andBelow ? " (has &)" : "", s.maxSlot, s.maxNonAnd);
    DumpNode(s.centre, side, level + 1, "===");
    DumpNode(s.right, side, level + 1, ">>>");
}

}  // namespace

// Builds the tree when there is none, so even this dump is not const.
void PathMap::DumpTree(int side) {
    DebugLevels::Print("MapTree\n");
    DumpNode(Tree(side).Root(), side, 0, "");
}

bool PathMap::Matches(const StrPtr& patternText, const StrPtr& path) {
    MapPattern p(patternText);
    return MatchWithPrefix(p, path);
}

bool PathMap::MatchWithPrefix(const MapPattern& pattern, const StrPtr& path) {
    MapCaptures caps;
    return pattern.MatchWithPrefix(path, caps);
}

bool PathMap::IsDirDots(const StrPtr& text) {
    MapPattern p(text);
    return p.WildCount() == 1 && p.EndsInDots() && p.Cells()[p.CellCount() - 2].cls == CellSlash;
}
