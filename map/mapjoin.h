// Joiners: the receivers of PathMap::JoinPatterns, which enumerates every way
// two patterns match one path; each kind turns a joined pair into a line of
// its target map. A joiner serves one join at a time, on one thread.
#pragma once

#include "map/mappattern.h"
#include "support/strbuf.h"

class PathMap;
struct MapEntry;

// The base string holds the joined text: only what wildcards cover, with
// the shared wildcards written as "%%N" or "...".
class Joiner : public StrBuf {
public:
    virtual ~Joiner() = default;
    virtual void EmitJoined() = 0;

    MapCaptures captures1;
    MapCaptures captures2;
    PathMap* target = nullptr;
    const MapEntry* entry1 = nullptr;
    const MapEntry* entry2 = nullptr;
    StrBuf outLeft;
    StrBuf outRight;
    int side1 = 0;
    int side2 = 0;
    int error = 0;

    // The type of a line joined from lines of these two types.
    static int Combine(int type1, int type2);
};

// entry1 cut down to the paths that entry2's side also matches.
class MapJoiner : public Joiner {
public:
    void EmitJoined() override;
};

// The composition: entry1's other side to entry2's other side.
class MapJoiner2 : public MapJoiner {
public:
    void EmitJoined() override;
};

// An exclusion of entry1 (an older line) where entry2 (a newer one) overlaps it.
class MapDisambiguate : public MapJoiner {
public:
    void EmitJoined() override;
};
