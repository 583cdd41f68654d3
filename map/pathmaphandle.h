// PathMapHandle: the client's face of the mapping engine. It owns one map,
// takes lines in the order a user writes them and disambiguates the map before
// it answers any question. One thread at a time: queries rewrite the map.
#pragma once

#include "map/pathmap.h"
#include "support/vararray.h"

class Error;

class PathMapHandle {
public:
    PathMapHandle() : map(new PathMap) {}
    // Takes over the map.
    explicit PathMapHandle(PathMap* m) : map(m) {}
    PathMapHandle(const PathMapHandle&) = delete;
    PathMapHandle& operator=(const PathMapHandle&) = delete;
    ~PathMapHandle() { delete map; }

    // Public types: 0 include (also any value but 1-3), 1 exclude, 2 overlay, 3 and.
    void Insert(const StrPtr& lhs, const StrPtr& rhs, int type);
    void Insert(const StrPtr& path, int type) { Insert(path, path, type); }
    void Clear();
    void SetCaseMode(int mode) { map->SetCaseMode(mode); }

    int Count();
    // Lines counted oldest first; null or -1 outside.
    const char* Left(int i);
    const char* Right(int i);
    int Type(int i);

    // Direction 0 translates left to right, 1 right to left.
    bool Translate(const StrPtr& from, StrBuf& to, int direction);
    bool TranslateAll(const StrPtr& from, StrArray& out, int direction);
    // A new, clean handle composing this map (its right side when directionA
    // is 0) with the other (its left side when directionB is 0).
    PathMapHandle* Join(int directionA, PathMapHandle& other, int directionB);

    static bool ValidatePath(const StrPtr& path, Error* e);
    // This handle when it had to disambiguate, else null.
    PathMapHandle* Disambiguate();
    void MarkClean() { dirty = false; }

private:
    void Ready();
    MapEntry* Line(int i);

    PathMap* map;
    bool dirty = false;
};
