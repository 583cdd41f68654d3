// MapTree: one direction record of a PathMap, the entries sorted by one side
// and the search tree over them that finds the line governing a path. Built on
// demand by its map and dropped by every change; one thread at a time.
#pragma once

#include <vector>

#include "support/strbuf.h"

struct MapEntry;
class MapPattern;

class MapTree {
public:
    bool Built() const { return built; }
    MapEntry* Root() const { return root; }
    int Depth() const { return depth; }
    const std::vector<MapEntry*>& Sorted() const { return sorted; }

    // `head` is the newest entry of the map's list.
    void Build(MapEntry* head, int side);
    void Drop();

    // The winning entry (none for an exclusion, with the and-line rule when
    // and-lines are present). `andList` and `allList`, when given, receive
    // matching entries highest slot first; `allList` turns pruning off.
    MapEntry* Search(const StrPtr& path, std::vector<MapEntry*>* andList, std::vector<MapEntry*>* allList) const;

    // The entries of the map sorted by the text order, a view of their own.
    static void SortByText(MapEntry* head, int side, std::vector<MapEntry*>& out);

private:
    MapEntry* BuildRange(int lo, int hi, MapEntry* parent, int level);
    MapEntry* BuildChain(int lo, int hi, MapEntry* parent, int level);
    const MapPattern& Pat(int i) const;

    int side = 0;
    bool built = false;
    MapEntry* root = nullptr;
    int depth = 0;
    std::vector<MapEntry*> sorted;
};
