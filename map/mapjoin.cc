// Joining patterns and maps: the three-state join machine, the table and
// tree joins, restriction, composition and disambiguation.
#include "map/mapjoin.h"

#include <algorithm>
#include <vector>

#include "map/mapmsgs.h"
#include "map/pathmap.h"
#include "support/debug.h"

namespace {

enum JoinAction { Match, LhsWild, LhsNext, RhsWild, RhsNext, BothStar, LhsStar, RhsStar, Miss, Ok };
const char* const kActionNames[] = {"MATCH", "LHS-WILD", "LHS-NEXT", "RHS-WILD", "RHS-NEXT",
                                    "BOTH-STAR", "LHS-STAR", "RHS-STAR", "MISS", "OK"};

// [state][class of cell 1][class of cell 2]; classes End, Char, Slash,
// Positional, Star, Dots. State 1 stretches pattern 1's wildcard over cells
// of pattern 2, state 2 the other way round.
constexpr JoinAction kAction[3][6][6] = {
    {
        {Ok, Miss, Miss, RhsWild, RhsWild, RhsWild},
        {Miss, Match, Miss, RhsWild, RhsWild, RhsWild},
        {Miss, Miss, Match, RhsWild, RhsWild, RhsWild},
        {LhsWild, LhsWild, LhsWild, BothStar, BothStar, BothStar},
        {LhsWild, LhsWild, LhsWild, BothStar, BothStar, BothStar},
        {LhsWild, LhsWild, LhsWild, BothStar, BothStar, BothStar},
    },
    {
        {Ok, Miss, Miss, Miss, Miss, Miss},
        {Miss, Match, Miss, RhsNext, RhsNext, RhsNext},
        {Miss, Miss, Match, Miss, Miss, RhsNext},
        {Miss, LhsNext, Miss, LhsStar, LhsStar, LhsStar},
        {Miss, LhsNext, Miss, LhsStar, LhsStar, LhsStar},
        {Miss, LhsNext, LhsNext, LhsStar, LhsStar, LhsStar},
    },
    {
        {Ok, Miss, Miss, Miss, Miss, Miss},
        {Miss, Match, Miss, RhsNext, RhsNext, RhsNext},
        {Miss, Miss, Match, Miss, Miss, RhsNext},
        {Miss, LhsNext, Miss, RhsStar, RhsStar, RhsStar},
        {Miss, LhsNext, Miss, RhsStar, RhsStar, RhsStar},
        {Miss, LhsNext, LhsNext, RhsStar, RhsStar, RhsStar},
    },
};

// [type of entry1][type of entry2].
constexpr int kCombine[6][6] = {
    {0, 1, 2, 3, 4, 5},
    {1, 1, 1, 1, 1, 1},
    {2, 1, 2, 3, 4, 5},
    {3, 1, 3, 3, 3, 5},
    {4, 1, 4, 3, 4, 5},
    {5, 1, 5, 5, 4, 5},
};

constexpr int kJoinStack = 32;

struct JoinFrame {
    int c1;
    int c2;
    int pattern;  // whose capture the frame stretches: 1 or 2
    int param;
    int state;
    int count;
    int end;   // length of the joined text when the frame was pushed
    int mark;  // length of the capture journal then
};

// A capture as it was before a step changed it.
struct CaptureUndo {
    MapCapture* capture;
    MapCapture old;
};

// One run of the join machine over two patterns.
class JoinRun {
public:
    JoinRun(const MapPattern& p1, const MapPattern& p2, Joiner& j)
        : a(p1.Cells()), b(p2.Cells()), p1(p1), p2(p2), joiner(j), maxWild(SettingsTable::Value(TuneMapMaxwild)),
          trace(DebugLevels::Level(DebugMap) > 3) {}

    void Run(int start);

private:
    MapCapture& Cap(int pattern, int param) {
        return (pattern == 1 ? joiner.captures1 : joiner.captures2).slot[param];
    }
    void SetCap(int pattern, int param, MapCapture value) {
        MapCapture& c = Cap(pattern, param);
        journal.push_back({&c, c});
        c = value;
    }
    void SetEnd(int pattern, int param, int end) { SetCap(pattern, param, {Cap(pattern, param).start, end}); }
    bool Push(const JoinFrame& f);
    bool Pop();
    void Stretch(int pattern);
    void Pass(int pattern, int param, int frameState);
    void Share(JoinAction act);
    void Trace(JoinAction act) const;
    void TracePattern(const MapPattern& p, int cursor, bool stretching) const;

    const PatternCell* a;
    const PatternCell* b;
    const MapPattern& p1;
    const MapPattern& p2;
    Joiner& joiner;
    int maxWild;
    bool trace;
    JoinFrame stack[kJoinStack];
    int top = 0;
    // A branch given up may have stretched captures that frames below it
    // already hold (a shared wildcard's other side); resuming a frame puts
    // back every capture as it was when the frame was pushed. The journal's
    // storage is kept per thread from one join to the next.
    std::vector<CaptureUndo>& journal = Journal();

    static std::vector<CaptureUndo>& Journal() {
        static thread_local std::vector<CaptureUndo> kept;
        kept.clear();
        return kept;
    }
    int c1 = 0, c2 = 0, state = 0, count = 0;
};

// A join deeper than the stack is refused like one with too many wildcards:
// the pair gives nothing and the caller learns of it through `error`.
bool JoinRun::Push(const JoinFrame& f) {
    if (top == kJoinStack) {
        joiner.error = 1;
        return false;
    }
    stack[top] = f;
    stack[top++].mark = int(journal.size());
    return true;
}

bool JoinRun::Pop() {
    if (top == 0)
        return false;
    const JoinFrame& f = stack[--top];
    c1 = f.c1;
    c2 = f.c2;
    state = f.state;
    count = f.count;
    joiner.SetLength(f.end);
    joiner.Terminate();
    while (int(journal.size()) > f.mark) {
        *journal.back().capture = journal.back().old;
        journal.pop_back();
    }
    return true;
}

// One more cell of the other pattern goes into the wildcard being stretched.
// Unless the next cell is a wildcard (met as a shared one), the shortest
// stretch is tried first and the frame stays for a longer one.
void JoinRun::Stretch(int pattern) {
    const PatternCell& w = pattern == 1 ? a[c1] : b[c2];
    int& other = pattern == 1 ? c2 : c1;
    joiner.Extend(pattern == 1 ? b[c2].c : a[c1].c);
    joiner.Terminate();
    ++other;
    SetEnd(pattern, w.param, joiner.Length());
    JoinAction next = kAction[state][a[c1].cls][b[c2].cls];
    if (next == (pattern == 1 ? LhsStar : RhsStar))
        return;
    Pass(pattern, w.param, state);
}

// Leaves a frame to come back to and steps past the pattern's wildcard.
void JoinRun::Pass(int pattern, int param, int frameState) {
    if (!Push({c1, c2, pattern, param, frameState, count, joiner.Length(), 0}))
        return;
    if (pattern == 1)
        ++c1;
    else
        ++c2;
    state = 0;
}

void JoinRun::Share(JoinAction act) {
    const PatternCell& w1 = a[c1];
    const PatternCell& w2 = b[c2];
    int before = joiner.Length();
    ++count;
    if (w1.cls == CellDots && w2.cls == CellDots) {
        joiner.Append("...");
    } else {
        // The tenth shared wildcard is written "%%0", which reads back as a
        // wildcard of its own rather than "%%1" and a literal digit.
        char digit[4] = {'%', '%', char('0' + count % 10), 0};
        joiner.Append(digit);
    }
    joiner.Terminate();
    int after = joiner.Length();
    if (act != LhsStar)
        SetCap(1, w1.param, {before, after});
    else
        SetEnd(1, w1.param, after);
    if (act != RhsStar)
        SetCap(2, w2.param, {before, after});
    else
        SetEnd(2, w2.param, after);
    JoinFrame more1 = {c1, c2 + 1, 1, w1.param, 1, count, after, 0};
    JoinFrame more2 = {c1 + 1, c2, 2, w2.param, 2, count, after, 0};
    bool pushed = act == RhsStar ? Push(more2) && Push(more1) : Push(more1) && Push(more2);
    if (!pushed)
        return;
    ++c1;
    ++c2;
    state = 0;
}

void JoinRun::TracePattern(const MapPattern& p, int cursor, bool stretching) const {
    DebugLevels::Print("(");
    for (int i = 0; i <= p.CellCount(); ++i) {
        if (i == cursor)
            DebugLevels::Print("%c", stretching ? '=' : '-');
        if (i < p.CellCount())
            DebugLevels::Print("%c", p.Cells()[i].c);
    }
    DebugLevels::Print(")");
}

void JoinRun::Trace(JoinAction act) const {
    TracePattern(p1, c1, state == 1);
    DebugLevels::Print(" ");
    TracePattern(p2, c2, state == 2);
    DebugLevels::Print(" %d-> %s\n", top, kActionNames[act]);
}

void JoinRun::Run(int start) {
    c1 = c2 = start;
    for (;;) {
        if (joiner.error)
            return;
        JoinAction act = kAction[state][a[c1].cls][b[c2].cls];
        if (act == Match && !MapPattern::CellEqual(a[c1], b[c2].c))
            act = Miss;
        if (trace)
            Trace(act);
        switch (act) {
        case Match:
            ++c1;
            ++c2;
            state = 0;
            break;
        case LhsWild:
        case RhsWild: {
            int pattern = act == LhsWild ? 1 : 2;
            const PatternCell& w = pattern == 1 ? a[c1] : b[c2];
            int at = joiner.Length();
            SetCap(pattern, w.param, {at, at});
            Pass(pattern, w.param, pattern);
            break;
        }
        case LhsNext:
            Stretch(1);
            break;
        case RhsNext:
            Stretch(2);
            break;
        case BothStar:
        case LhsStar:
        case RhsStar:
            Share(act);
            break;
        case Ok:
            if (count > maxWild) {
                joiner.error = 1;
                return;
            }
            joiner.EmitJoined();
            [[fallthrough]];
        case Miss:
            if (!Pop())
                return;
            break;
        }
        if (trace) {
            for (int i = 0; i < top; ++i) {
                const MapCapture& cap = (stack[i].pattern == 1 ? joiner.captures1 : joiner.captures2).slot[stack[i].param];
                int from = std::min(std::max(cap.start, 0), joiner.Length());
                int to = std::min(std::max(stack[i].end, from), joiner.Length());
                DebugLevels::Print("\t\t\t\t%p \"%.*s\"\n", static_cast<const void*>(&stack[i]), to - from,
                                   joiner.Text() + from);
            }
            DebugLevels::Print("\t\t\t\t%p  ", static_cast<const void*>(&joiner));
            for (int i = 0; i < joiner.Length(); ++i)
                DebugLevels::Print("*");
            DebugLevels::Print("\n");
        }
    }
}

// Candidate lines of a tree whose literal prefixes and tails can meet p's.
void Candidates(MapEntry* node, int side, const MapPattern& p, std::vector<MapEntry*>& out) {
    while (node) {
        const MapSide& s = node->side[side];
        int d = s.pattern.ComparePrefixes(p);
        if (DebugLevels::Level(DebugMap) > 2)
            DebugLevels::Print("cmp %d %s %s\n", d, s.pattern.Text().Text(), p.Text().Text());
        if (d) {
            node = d < 0 ? s.left : s.right;
            continue;
        }
        if (!s.pattern.TailDiffers(p))
            out.push_back(node);
        Candidates(s.left, side, p, out);
        Candidates(s.right, side, p, out);
        node = s.centre;
    }
}

bool HasNonExclude(const PathMap& m) { return m.hasInclude != 0; }

}  // namespace

int Joiner::Combine(int type1, int type2) {
    if (type1 < 0 || type1 > 5 || type2 < 0 || type2 > 5)
        return MapExclude;
    return kCombine[type1][type2];
}

void MapJoiner::EmitJoined() {
    entry1->Side(0).Expand(*this, outLeft, captures1);
    entry1->Side(1).Expand(*this, outRight, captures1);
    target->InsertUnlessCovered(outLeft, outRight, Combine(entry1->type, entry2->type));
}

void MapJoiner2::EmitJoined() {
    entry1->Side(1 - side1).Expand(*this, outLeft, captures1);
    entry2->Side(1 - side2).Expand(*this, outRight, captures2);
    target->InsertUnlessCovered(outLeft, outRight, Combine(entry1->type, entry2->type));
}

void MapDisambiguate::EmitJoined() {
    entry1->Side(0).Expand(*this, outLeft, captures2);
    entry1->Side(1).Expand(*this, outRight, captures2);
    target->InsertUnlessCovered(outLeft, outRight, MapExclude);
}

void PathMap::JoinPatterns(const MapPattern& p1, const MapPattern& p2, Joiner& joiner) {
    joiner.Clear();
    if (DebugLevels::Level(DebugMap) > 3)
        DebugLevels::Print("--- '%s','%s' ----\n", p1.Text().Text(), p2.Text().Text());
    // Parameters of such patterns collide or pass the capture slots.
    if (!p1.Matchable() || !p2.Matchable()) {
        joiner.error = 1;
        return;
    }
    int n = std::min(p1.FixedLen(), p2.FixedLen());
    for (int i = n - 1; i >= 0; --i)
        if (!MapPattern::CellEqual(p1.Cells()[i], p2.Cells()[i].c))
            return;
    JoinRun(p1, p2, joiner).Run(n);
}

void PathMap::JoinTables(PathMap& map1, int side1, PathMap& map2, int side2, Joiner& joiner,
                         const MessageId* reason) {
    PathMap* target = joiner.target;
    bool trace = DebugLevels::Level(DebugMap) > 2;
    if (trace) {
        map1.Dump(side1 ? "rhs" : "lhs", false);
        map2.Dump(side2 ? "rhs" : "lhs", false);
    }
    if (map1.caseMode == 0 || map1.caseMode == 1)
        target->caseMode = map1.caseMode;
    long long limit = std::min<long long>(SettingsTable::Value(TuneMapJoinmax2),
                                          SettingsTable::Value(TuneMapJoinmax1) + 0LL + map1.count + map2.count);
    joiner.side1 = side1;
    joiner.side2 = side2;
    joiner.error = 0;
    bool useTree = map2.trees[side2].Built();
    std::vector<MapEntry*> pairs;
    for (MapEntry* e1 = map1.head; e1 && target->count < limit; e1 = e1->next) {
        const MapPattern& p = e1->side[side1].pattern;
        pairs.clear();
        if (useTree) {
            Candidates(map2.trees[side2].Root(), side2, p, pairs);
            std::sort(pairs.begin(), pairs.end(), [](const MapEntry* x, const MapEntry* y) { return x->slot > y->slot; });
        } else {
            for (MapEntry* e2 = map2.head; e2; e2 = e2->next)
                pairs.push_back(e2);
        }
        joiner.entry1 = e1;
        for (MapEntry* e2 : pairs) {
            joiner.entry2 = e2;
            JoinPatterns(p, e2->side[side2].pattern, joiner);
            // Whichever road the join took, a line with too many wildcards
            // empties the result: a silently incomplete map would map less
            // than it says.
            if (joiner.error) {
                target->Clear();
                target->joinError = 1;
                target->emptyReason = &MsgMap::JoinTooWild;
                return;
            }
        }
    }
    target->Reverse();
    if (target->count >= limit) {
        target->Clear();
        target->emptyReason = &MsgMap::JoinTooWild;
    } else if (!HasNonExclude(map1) && map1.emptyReason) {
        target->emptyReason = map1.emptyReason;
    } else if (!HasNonExclude(map2) && map2.emptyReason) {
        target->emptyReason = map2.emptyReason;
    } else if (!HasNonExclude(*target)) {
        target->emptyReason = reason;
    }
    if (trace)
        target->Dump("map joined", false);
}

PathMap* PathMap::Restrict(PathMap& map1, int side1, PathMap& map2, int side2, const MessageId* reason) {
    PathMap* target = new PathMap;
    MapJoiner joiner;
    joiner.target = target;
    JoinTables(map1, side1, map2, side2, joiner, reason);
    return target;
}

PathMap* PathMap::Join(PathMap& map1, int side1, PathMap& map2, int side2, const MessageId* reason) {
    PathMap* target = new PathMap;
    target->andUpgrade = map1.andUpgrade;
    MapJoiner2 joiner;
    joiner.target = target;
    JoinTables(map1, side1, map2, side2, joiner, reason);
    return target;
}

bool PathMap::Intersects(PathMap& map, int side, const StrPtr& pattern) {
    PathMap one;
    one.Insert(pattern, StrPtr(), MapInclude);
    PathMap* r = Restrict(one, 0, map, side, nullptr);
    bool any = r->hasInclude != 0;
    delete r;
    return any;
}

bool PathMap::Overlaps(PathMap& map1, int side1, PathMap& map2, int side2) {
    PathMap* r = Restrict(map2, side2, map1, side1, nullptr);
    bool any = r->hasInclude != 0;
    delete r;
    return any;
}

// Each line is preceded by exclusions for what newer lines already decide:
// their left sides (a path goes one way) and their right sides (no two lines
// give the same image). Overlay lines add to what is there and hide nothing.
// A newer and-line maps a path without ending the search for its governing
// line, so it hides nothing on the left; only its right side is joined.
void PathMap::Disambiguate(int lookbackLines) {
    PathMap p;
    p.lookback = lookbackLines;
    p.caseMode = caseMode;
    MapDisambiguate joiner;
    joiner.target = &p;
    for (MapEntry* older = head; older; older = older->next) {
        if (older->type == MapExclude)
            continue;
        joiner.entry1 = older;
        for (MapEntry* newer = head; newer != older; newer = newer->next) {
            if (newer->type == MapOverlay || newer->type == MapDollar)
                continue;
            joiner.entry2 = newer;
            if (newer->type != MapAnd)
                JoinPatterns(newer->side[0].pattern, older->side[0].pattern, joiner);
            if (joiner.error)
                break;
            JoinPatterns(newer->side[1].pattern, older->side[1].pattern, joiner);
            if (joiner.error)
                break;
        }
        if (joiner.error)
            break;
        p.Insert(older->side[0].pattern.Text(), older->side[1].pattern.Text(), older->type);
    }
    // An exclusion that cannot be written leaves the older line mapping
    // paths a newer line decides: the map is emptied and says why.
    if (joiner.error) {
        Clear();
        joinError = 1;
        emptyReason = &MsgMap::JoinTooWild;
        return;
    }
    p.Reverse();
    Clear();
    InsertMap(p, true, false);
}
