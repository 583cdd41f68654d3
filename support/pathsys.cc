/*
 * Holds the path operations shared by the platform syntaxes, the factory that picks one by name,
 * and the '/' syntax itself. MatchComponents answers containment questions by walking path and
 * prefix together under a Rules value, and reports where the remainder starts. AppendResolved
 * joins a local path to the current one and climbs through the virtual GoUp, so each syntax keeps
 * its own idea of the top. The PathUNIX methods are built on these helpers.
 */
#include "support/pathsys.h"

#include <cstring>

#include "support/pathmac.h"
#include "support/pathnt.h"
#include "support/pathvms.h"
#include "support/strutil.h"

const MessageId MsgPathSys::UnknownOs = {MakeMessageCode(E_FATAL, 1, 33, 1, 15),
                                         "Don't know how to translate paths for OS '%arg%'!"};

namespace {

bool IsAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool SameByte(unsigned char a, unsigned char b, bool fold)
{
    // Only letters fold: '[' and '{' also differ by just 0x20 but stay different.
    return a == b || (fold && IsAsciiLetter(a) && (a | 0x20) == (b | 0x20));
}

// Whether a relative path climbs with a ".." component anywhere.
bool HasParentStep(const char* p, const char* end)
{
    while (p < end) {
        const char* slash = static_cast<const char*>(std::memchr(p, '/', size_t(end - p)));
        const char* stop = slash ? slash : end;
        // The whole component must be "..", so "a/../b" counts and "..a/b" does not.
        if (stop - p == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p = stop + 1;
    }
    return false;
}

} // namespace

bool PathSys::Rules::IsSeparator(char c) const
{
    // strchr also finds the terminating zero, so a zero byte has to be ruled out first.
    return c && std::strchr(separators, c);
}

bool PathSys::MatchComponents(const StrPtr& path, const StrPtr& prefix, const Rules& rules, int* rest)
{
    const char* p = path.Text();
    const char* pEnd = p + path.Length();
    const char* q = prefix.Text();
    const char* qEnd = q + prefix.Length();
    bool prefixEndsWithSeparator = false;
    while (q < qEnd) {
        if (p >= pEnd)
            return false;
        int n = rules.Length(p);
        if (n != rules.Length(q) || n > pEnd - p || n > qEnd - q)
            return false;
        // Multi-byte characters must be identical; neither folding nor the separator test applies
        // to their bytes.
        if (n > 1) {
            if (std::memcmp(p, q, size_t(n)) != 0)
                return false;
            prefixEndsWithSeparator = false;
        } else {
            bool pSep = rules.IsSeparator(*p), qSep = rules.IsSeparator(*q);
            if (pSep != qSep || (!pSep && !SameByte(*p, *q, rules.fold)))
                return false;
            prefixEndsWithSeparator = qSep;
        }
        p += n;
        q += n;
    }
    // Prefix "/ws" matches "/ws/a" with the remainder at 4, but not "/wsx", where the next
    // character is no separator. An empty prefix takes this way too and matches only an empty path
    // or one starting with a separator.
    if (!prefixEndsWithSeparator && p < pEnd) {
        if (!rules.IsSeparator(*p))
            return false;
        ++p;
    }
    *rest = int(p - path.Text());
    return true;
}

void PathSys::StartFrom(const StrPtr& root)
{
    // When root is this path, its text is in place already and need not be copied onto itself.
    if (root.Text() != Text())
        Set(root);
}

bool PathSys::Aliases(const StrPtr& s) const
{
    // The end is included, so an empty string at the terminator counts as well.
    return Size() && s.Text() >= Text() && s.Text() <= Text() + Length();
}

void PathSys::AppendResolved(const StrPtr& local, const Rules& rules, char separator)
{
    const char* p = local.Text();
    const char* end = p + local.Length();
    while (p < end) {
        const char* stop = p;
        while (stop < end && !rules.IsSeparator(*stop))
            stop += rules.Length(stop);
        bool dot = stop - p == 1 && p[0] == '.';
        bool dotdot = stop - p == 2 && p[0] == '.' && p[1] == '.';
        // Only leading dots are resolved: "../../x/../y" against "/a/b" climbs to "/" and gives
        // "/x/../y".
        if (!dot && !dotdot)
            break;
        // The result is ignored, so a ".." at the top has no effect.
        if (dotdot)
            GoUp(nullptr);
        p = stop;
        while (p < end && rules.IsSeparator(*p))
            ++p;
    }
    // With nothing left to append no separator is added, so "." leaves the path as it was.
    if (p < end && !IsEmpty() && !rules.IsSeparator(Text()[Length() - 1]))
        Append(&separator, 1);
    Append(p, int(end - p));
}

PathSys* PathSys::Create()
{
    return new PathUNIX;
}

PathSys* PathSys::Create(const StrPtr& os, Error* e)
{
    if (os == StrPtr("UNIX"))
        return new PathUNIX;
    if (os == StrPtr("vms"))
        return new PathVMS;
    if (os == StrPtr("NT"))
        return new PathNT;
    if (os == StrPtr("Mac"))
        return new PathMAC;
    e->Set(MsgPathSys::UnknownOs) << os;
    return nullptr;
}

void PathSys::Create(const StrPtr& os, std::unique_ptr<PathSys>* out, Error* e)
{
    // An unknown name leaves out null, and the object it held before is deleted.
    out->reset(Create(os, e));
}

void PathSys::DecodeSpecialChars()
{
    if (!std::memchr(Text(), '%', size_t(Length())))
        return;
    // This path is the source, so the result is built aside and set afterwards.
    StrBuf decoded;
    StrUtil::DecodeSpecialChars(*this, decoded);
    Set(&decoded);
}

// --- PathUNIX ------------------------------------------------------------------------------

void PathUNIX::SetFromCanonical(const StrPtr& root, const StrPtr& canonical)
{
    StrBuf copy;
    const StrPtr* rel = &canonical;
    // The copy must be made before StartFrom overwrites the buffer that canonical points into.
    if (Aliases(canonical)) {
        copy.Set(&canonical);
        rel = &copy;
    }
    StartFrom(root);
    if (IsEmpty() || Text()[Length() - 1] != '/')
        Append("/", 1);
    Append(rel);
}

void PathUNIX::SetFromLocal(const StrPtr& root, const StrPtr& local)
{
    StrBuf copy(local);
    // An absolute path replaces everything and keeps its "." and ".." components as they stand.
    if (copy.Length() && copy[0] == '/') {
        Set(&copy);
        return;
    }
    StartFrom(root);
    AppendResolved(copy, Rules{"/", false}, '/');
}

bool PathUNIX::MakeRelative(const StrPtr& root, StrBuf* out)
{
    // With CaseMode 1, "/WS/a" lies below "/ws" and appends "/a".
    Rules naming{"/", CaseMode == 1};
    int rest;
    if (!MatchComponents(*this, root, naming, &rest))
        return false;
    if (rest < Length()) {
        if (Text()[rest] != '/')
            out->Append("/", 1);
        out->Append(Text() + rest, Length() - rest);
    }
    return true;
}

bool PathUNIX::GoUp(StrBuf* last)
{
    if (last)
        last->Clear();
    int len = Length();
    if (len == 0 || (len == 1 && Text()[0] == '/'))
        return false;
    // A trailing '/' belongs to the last component, so the search starts before it.
    const char* slash = len > 1 ? static_cast<const char*>(::memrchr(Text(), '/', size_t(len - 1))) : nullptr;
    // A bare name such as "a" is cut to an empty path and still returns true; only the next call
    // returns false.
    int cut = slash ? int(slash - Text()) : 0;
    int from = slash ? cut + 1 : 0;
    if (last)
        last->Set(Text() + from, len - from);
    // "/a" becomes "/" with last "a", so an absolute path never turns into an empty one.
    if (slash && cut == 0)
        cut = 1;  // the leading '/' stays
    SetLength(cut);
    Terminate();
    return true;
}

bool PathUNIX::IsWithin(const StrPtr& root)
{
    // A confinement question: a case-insensitive server must not make /WS/x count as
    // inside /ws on a file system where the two are different directories.
    Rules exact{"/", false};
    int rest;
    if (!MatchComponents(*this, root, exact, &rest))
        return false;
    // Only the part below root is checked, and any ".." there refuses the path, so "/ws/a/../b" is
    // not within "/ws" although it would resolve inside.
    return !HasParentStep(Text() + rest, Text() + Length());
}
