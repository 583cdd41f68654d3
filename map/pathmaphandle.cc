// The handle over a path map: public line types and disambiguation on demand.
#include "map/pathmaphandle.h"

namespace {

// How many of the newest lines a disambiguating insertion looks back over.
constexpr int kLookback = 8;

// Public and internal numbers differ: public 3 is stored as MapAnd, which is 5, while an internal
// 3 is MapDollar. A public value must therefore pass through here before it reaches the map.
int InternalType(int type) {
    switch (type) {
    case 1:
        return MapExclude;
    case 2:
        return MapOverlay;
    case 3:
        return MapAnd;
    default:
        return MapInclude;
    }
}

// Not a full inverse: MapDollar and MapAt have no public number and are reported as 0, like an
// include.
int PublicType(int type) {
    switch (type) {
    case MapExclude:
        return 1;
    case MapOverlay:
        return 2;
    case MapAnd:
        return 3;
    default:
        return 0;
    }
}

}  // namespace

// Only marks the map, so a run of insertions costs one disambiguation, at the next query.
void PathMapHandle::Insert(const StrPtr& lhs, const StrPtr& rhs, int type) {
    map->Insert(lhs, rhs, InternalType(type));
    dirty = true;
}

void PathMapHandle::Clear() {
    map->Clear();
    dirty = false;
}

void PathMapHandle::Ready() {
    if (!dirty)
        return;
    map->Disambiguate(kLookback);
    dirty = false;
}

PathMapHandle* PathMapHandle::Disambiguate() {
    if (!dirty)
        return nullptr;
    Ready();
    return this;
}

int PathMapHandle::Count() {
    Ready();
    return map->Count();
}

// Callers count from the oldest line and At from the newest: with five lines, index 0 is position
// 4.
MapEntry* PathMapHandle::Line(int i) {
    Ready();
    if (i < 0 || i >= map->Count())
        return nullptr;
    return map->At(map->Count() - 1 - i);
}

// The text belongs to the entry; a later change to the map, even a query after new insertions, can
// invalidate the pointer.
const char* PathMapHandle::Left(int i) {
    MapEntry* e = Line(i);
    return e ? e->Side(0).Text().Text() : nullptr;
}

const char* PathMapHandle::Right(int i) {
    MapEntry* e = Line(i);
    return e ? e->Side(1).Text().Text() : nullptr;
}

int PathMapHandle::Type(int i) {
    MapEntry* e = Line(i);
    return e ? PublicType(e->type) : -1;
}

bool PathMapHandle::Translate(const StrPtr& from, StrBuf& to, int direction) {
    Ready();
    return map->Translate(direction ? 1 : 0, from, to) != nullptr;
}

bool PathMapHandle::TranslateAll(const StrPtr& from, StrArray& out, int direction) {
    Ready();
    out.Clear();
    std::vector<MapImage> images;
    map->TranslateAll(direction ? 1 : 0, from, images);
    for (const MapImage& image : images)
        out.Put()->Set(image.text);
    return !images.empty();
}

// Both maps are brought up to date first, so the call may rewrite `other` as well. The caller owns
// the new handle, which owns the joined map.
PathMapHandle* PathMapHandle::Join(int directionA, PathMapHandle& other, int directionB) {
    Ready();
    other.Ready();
    PathMap* joined = PathMap::Join(*map, directionA ? 0 : 1, *other.map, directionB ? 1 : 0, nullptr);
    return new PathMapHandle(joined);
}

bool PathMapHandle::ValidatePath(const StrPtr& path, Error* e) {
    MapPattern p(path);
    return p.Validate(e);
}
