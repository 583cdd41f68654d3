// PathMap: an ordered table of view lines (newest first, a higher slot wins)
// that says which line governs a path, translates paths between its two sides
// and combines with other maps; MapEntry is one of its lines. A map and its
// entries belong to one thread at a time: queries build search trees lazily.
#pragma once

#include <vector>

#include "map/mappattern.h"
#include "map/maptree.h"
#include "support/strbuf.h"

class Error;
class Joiner;
struct MessageId;

enum MapType { MapInclude = 0, MapExclude = 1, MapOverlay = 2, MapDollar = 3, MapAt = 4, MapAnd = 5 };

struct MapSide {
    MapPattern pattern;
    MapEntry* left = nullptr;
    MapEntry* centre = nullptr;
    MapEntry* right = nullptr;
    int maxSlot = 0;
    int agree = 0;
    bool andBelow = false;
    int maxNonAnd = -1;
};

struct MapEntry {
    MapEntry* next = nullptr;
    int type = MapInclude;
    int slot = 0;
    MapSide side[2];

    int Type() const { return type; }
    const MapPattern& Side(int i) const { return side[i].pattern; }
    // Null for an exclusion or a path the side does not match; else the image.
    bool Translate(int s, const StrPtr& from, StrBuf& to) const;
    static char TypeChar(int type);
};

// One image of TranslateAll.
struct MapImage {
    const MapEntry* entry;
    StrBuf text;
};

// The literal-prefix strings of one side, each with its "dots or slash ahead" bit.
class MapStringList {
public:
    int Count() const { return int(items.size()); }
    // False for an index out of range.
    bool Get(int i, StrPtr& prefix, int& bit) const;

private:
    friend class PathMap;
    struct Item {
        int bit;
        const MapPattern* pattern;
    };
    std::vector<Item> items;
};

class PathMap {
public:
    PathMap() = default;
    PathMap(const PathMap&) = delete;
    PathMap& operator=(const PathMap& other);
    ~PathMap();

    void Clear();
    MapEntry* Insert(const StrPtr& lhs, const StrPtr& rhs, int type);
    void InsertAt(const StrPtr& lhs, int position, const StrPtr& rhs, int type);
    void InsertUnlessCovered(const StrPtr& lhs, const StrPtr& rhs, int type);
    void InsertMap(const PathMap& other, bool forward, bool swapped);
    void Reverse();
    void Remove(int position);
    void SetCaseMode(int mode);

    MapEntry* Check(int side, const StrPtr& path);
    MapEntry* Translate(int side, const StrPtr& from, StrBuf& to);
    void TranslateAll(int side, const StrPtr& from, std::vector<MapImage>& out);
    void MatchingEntries(int side, const StrPtr& path, std::vector<MapEntry*>& out);

    PathMap* CopyRetyped(int fromType, int toType) const;
    PathMap* Swap() const;
    int CountType(int type) const;
    bool HasWildcards() const;
    bool IsSingleLiteral() const;
    bool Equals(const PathMap& other) const;
    unsigned Hash() const;
    bool IsShallowerThan(PathMap& other, int side);
    MapStringList* MapStrings(int side);
    void GeneraliseLine(const StrPtr& lhs, const StrPtr& rhs, int type);
    static bool ValidateEntry(const StrPtr& lhs, const StrPtr& rhs, Error* e);
    bool ValidateSide(int side, Error* e) const;
    void Dump(const char* title, bool oldestFirst) const;
    void DumpTree(int side);

    // The entries sorted by a side: the cached order of the search tree, or
    // with textOrder the text order, which is never cached.
    void SortedEntries(int side, bool textOrder, std::vector<MapEntry*>& out);
    MapTree& Tree(int side);

    static bool Matches(const StrPtr& patternText, const StrPtr& path);
    static bool IsDirDots(const StrPtr& text);
    static bool MatchWithPrefix(const MapPattern& pattern, const StrPtr& path);

    // Joins of two maps; the caller owns the map returned.
    static void JoinPatterns(const MapPattern& p1, const MapPattern& p2, Joiner& joiner);
    static void JoinTables(PathMap& map1, int side1, PathMap& map2, int side2, Joiner& joiner,
                           const MessageId* emptyReason);
    static PathMap* Restrict(PathMap& map1, int side1, PathMap& map2, int side2, const MessageId* emptyReason);
    static PathMap* Join(PathMap& map1, int side1, PathMap& map2, int side2, const MessageId* emptyReason);
    static bool Intersects(PathMap& map, int side, const StrPtr& pattern);
    static bool Overlaps(PathMap& map1, int side1, PathMap& map2, int side2);
    void Disambiguate(int lookbackLines);

    int Count() const { return count; }
    MapEntry* Head() const { return head; }
    // The entry at a list position, newest = 0; null outside.
    MapEntry* At(int position) const;
    int PositionOf(const MapEntry* e) const { return count - e->slot - 1; }

    const MessageId* emptyReason = nullptr;
    int joinError = 0;
    int hasInclude = 0;
    int hasOverlay = 0;
    int hasDollar = 0;
    int hasAnd = 0;
    int caseMode = -1;
    int andUpgrade = 0;
    int lookback = 8;

private:
    void DropTrees();
    void NoteType(int type);
    void RecountFlags();

    int count = 0;
    MapEntry* head = nullptr;
    MapTree trees[2];
};
