/*
 * Joins, shortens and compares '\\' paths while stepping over whole characters, since a second
 * byte can equal '\\'. CharLength gives the step for the object's character set; Syntax hands it
 * to the shared matching and joining code, and the scans here call it directly. The setters build
 * the path from root, where the word "null" means none. GoUp first measures the prefix it must
 * keep and then cuts at the last separator behind it.
 */
#include "support/pathnt.h"

#include <cstring>

#include "support/filesys.h"

namespace {

// Character-set ids of the sets whose characters may take more than one byte
// and whose second bytes may look like ASCII ('\\' or a letter).
enum : int { CsShiftJis = 4, CsEucJp = 5, CsCp949 = 27, CsCp936 = 28, CsCp950 = 29 };

bool InRange(unsigned char c, int lo, int hi) { return c >= lo && c <= hi; }

bool IsLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool IsSep(char c) { return c == '\\' || c == '/'; }

// "null" stands for no root.
bool IsNullRoot(const StrPtr& root) { return root == StrPtr("null"); }

bool HasDrive(const StrPtr& p) { return p.Length() >= 2 && IsLetter(p[0]) && p[1] == ':'; }

} // namespace

int PathNT::CharLength(int charSet, const char* p)
{
    unsigned char c = static_cast<unsigned char>(*p);
    // The text must end in a zero byte: a lead byte right before it counts as one byte, so a
    // cut-off character cannot carry a scan past the end.
    if (c < 0x80 || !p[1])
        return 1;
    switch (charSet) {
    case CsShiftJis:
        // Leads up to 0xFC: the user-defined rows carry '\\' as second byte too.
        return InRange(c, 0x81, 0x9F) || InRange(c, 0xE0, 0xFC) ? 2 : 1;
    case CsEucJp:
        if (c == 0x8F)
            return p[2] ? 3 : 1;
        return c == 0x8E || InRange(c, 0xA1, 0xFE) ? 2 : 1;
    case CsCp949:
        return InRange(c, 0x81, 0xFD) && c != 0xC9 ? 2 : 1;
    case CsCp936:
    case CsCp950:
        return InRange(c, 0x81, 0xFE) ? 2 : 1;
    default:
        return 1;
    }
}

// With no currentCharSet function the set is 0, which CharLength treats as one byte per character.
PathNT::PathNT() : pathCharSet(FileSys::currentCharSet ? FileSys::currentCharSet() : 0) {}

PathSys::Rules PathNT::Syntax() const
{
    return Rules{"\\/", true, CharLength, pathCharSet};
}

// Copies n bytes, turning the separator `from` into `to` where it is a whole character.
void PathNT::Canonicalise(const char* p, int n, char from, char to, StrBuf* out) const
{
    const char* end = p + n;
    while (p < end) {
        int len = CharLength(pathCharSet, p);
        // A character reaching past the n bytes is clipped, so nothing beyond the range is copied.
        if (len > end - p)
            len = int(end - p);
        // The Shift-JIS pair 0x95 0x5C has length 2 and is copied whole, although its second byte
        // equals '\\'.
        if (len == 1 && *p == from)
            out->Append(&to, 1);
        else
            out->Append(p, len);
        p += len;
    }
}

int PathNT::FixedPrefix(const StrPtr& path) const
{
    if (HasDrive(path))
        return 2;
    if (path.Length() < 2 || !IsSep(path[0]) || !IsSep(path[1]))
        return 0;
    // \\server\share: two components after the leading pair.
    int pos = 2, seen = 0;
    const char* t = path.Text();
    // In \\srv\share\dir the separators at 5 and 11 are counted and 11 is returned; with no second
    // separator the whole path is prefix.
    while (pos < path.Length()) {
        if (IsSep(t[pos]) && ++seen == 2)
            return pos;
        pos += CharLength(pathCharSet, t + pos);
    }
    return path.Length();
}

int PathNT::LastSeparator(int from) const
{
    int last = -1;
    const char* t = Text();
    int end = Length() - 1;  // a trailing separator belongs to the last component
    // The walk runs forward from a character boundary, because going backwards cannot tell a
    // second byte from a separator.
    for (int pos = from; pos < end;) {
        int len = CharLength(pathCharSet, t + pos);
        if (len == 1 && IsSep(t[pos]))
            last = pos;
        pos += len;
    }
    return last;
}

void PathNT::SetFromCanonical(const StrPtr& root, const StrPtr& canonical)
{
    StrBuf rel(canonical);
    if (IsNullRoot(root))
        Clear();
    else
        StartFrom(root);
    // With no root the path is still empty here and gets no leading separator.
    if (!IsEmpty() && !IsSep(Text()[Length() - 1]))
        Append("\\", 1);
    StrBuf converted;
    Canonicalise(rel.Text(), rel.Length(), '/', '\\', &converted);
    Append(&converted);
}

void PathNT::SetFromLocal(const StrPtr& root, const StrPtr& local)
{
    // Both are copied because either may be this path, which is changed below.
    StrBuf loc(local), base(root);
    bool driveAbsolute = HasDrive(loc) && loc.Length() > 2 && IsSep(loc[2]);
    bool unc = loc.Length() >= 2 && IsSep(loc[0]) && IsSep(loc[1]);
    if (driveAbsolute || unc) {
        Set(&loc);
        return;
    }
    if (loc.Length() && IsSep(loc[0])) {
        Clear();
        // A path starting with one separator lacks only the drive: "\tmp" against "D:\ws" becomes
        // "D:\tmp".
        if (!IsNullRoot(base) && HasDrive(base))
            Append(base.Text(), 2);
        Append(&loc);
        return;
    }
    if (IsNullRoot(base))
        Clear();
    else
        Set(&base);
    AppendResolved(loc, Syntax(), '\\');
}

bool PathNT::MakeRelative(const StrPtr& root, StrBuf* out)
{
    // The null root skips the match, so rest must start at 0; "C:\a" then gives "/C:/a".
    int rest = 0;
    if (!IsNullRoot(root) && !MatchComponents(*this, root, Syntax(), &rest))
        return false;
    if (rest < Length()) {
        if (!IsSep(Text()[rest]))
            out->Append("/", 1);
        Canonicalise(Text() + rest, Length() - rest, '\\', '/', out);
    }
    return true;
}

bool PathNT::GoUp(StrBuf* last)
{
    if (last)
        last->Clear();
    int fixed = FixedPrefix(*this);
    int start = fixed;
    if (start < Length() && IsSep(Text()[start]))
        ++start;  // the separator after the prefix, or a leading one, stays
    // "C:\" and \\srv\share have nothing behind the prefix and stay unchanged.
    if (start >= Length())
        return false;
    int sep = LastSeparator(start);
    int from = sep >= 0 ? sep + 1 : start;
    if (last)
        last->Set(Text() + from, Length() - from);
    // "C:\a\b" is cut at 4 to "C:\a"; that has no separator from 3 on, so the next call leaves
    // "C:\".
    SetLength(sep >= 0 ? sep : start);
    Terminate();
    return true;
}

bool PathNT::IsWithin(const StrPtr& root)
{
    int rest;
    return MatchComponents(*this, root, Syntax(), &rest);
}
