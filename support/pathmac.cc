/*
 * Joins, shortens and compares ':' paths. Both setters begin from root through StartFrom and
 * append components, and a local path may first climb with GoUp. MakeRelative and IsWithin leave
 * the comparison to MatchComponents.
 */
#include "support/pathmac.h"

#include <cstring>

namespace {

bool IsAbsolute(const StrPtr& p)
{
    return p.Length() && p[0] != ':' && std::memchr(p.Text(), ':', size_t(p.Length()));
}

void Replace(const char* p, int n, char from, char to, StrBuf* out)
{
    char* at = out->Alloc(n);
    for (int i = 0; i < n; ++i)
        at[i] = p[i] == from ? to : p[i];
    out->Terminate();
}

} // namespace

void PathMAC::SetFromCanonical(const StrPtr& root, const StrPtr& canonical)
{
    // Copied first because canonical may lie in this path, which StartFrom overwrites.
    StrBuf rel(canonical);
    StartFrom(root);
    if (IsEmpty() || Text()[Length() - 1] != ':')
        Append(":", 1);
    Replace(rel.Text(), rel.Length(), '/', ':', this);
}

void PathMAC::SetFromLocal(const StrPtr& root, const StrPtr& local)
{
    StrBuf loc(local);
    if (IsAbsolute(loc)) {
        Set(&loc);
        return;
    }
    StartFrom(root);
    const char* p = loc.Text();
    const char* end = p + loc.Length();
    if (p < end && *p == ':')
        ++p;
    // The first ':' only marks the path as relative and each further one climbs: "::x" against
    // "Disk:a:b" gives "Disk:a:x".
    for (; p < end && *p == ':'; ++p)
        GoUp(nullptr);
    if (IsEmpty() || (p < end && Text()[Length() - 1] != ':'))
        Append(":", 1);
    Append(p, int(end - p));
}

bool PathMAC::MakeRelative(const StrPtr& root, StrBuf* out)
{
    int rest;
    if (!MatchComponents(*this, root, Rules{":", true}, &rest))
        return false;
    if (rest < Length()) {
        // The ':' after root is already consumed, so "Disk:ws:a:b" below "Disk:ws" leaves "a:b"
        // and appends "/a/b".
        if (Text()[rest] != ':')
            out->Append("/", 1);
        Replace(Text() + rest, Length() - rest, ':', '/', out);
    }
    return true;
}

// "Disk:a:b" becomes "Disk:a:" and "Disk:a:" becomes "Disk:", which is the top.
bool PathMAC::GoUp(StrBuf* last)
{
    if (last)
        last->Clear();
    int len = Length();
    // The last character is left out of the search, so a trailing ':' stays with its component.
    const char* colon = len > 1 ? static_cast<const char*>(::memrchr(Text(), ':', size_t(len - 1))) : nullptr;
    if (!colon)
        return false;
    int keep = int(colon - Text()) + 1;
    if (last)
        last->Set(Text() + keep, len - keep);
    SetLength(keep);
    Terminate();
    return true;
}

bool PathMAC::IsWithin(const StrPtr& root)
{
    int rest;
    return MatchComponents(*this, root, Rules{":", true}, &rest);
}
