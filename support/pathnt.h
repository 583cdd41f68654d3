// PathNT: '\' paths with drive letters and \\server\share prefixes ('/' accepted too),
// compared without ASCII case. The path is stepped one character at a time in its
// character set, so that the second byte of a double-byte character is never taken
// for a separator. An object belongs to one thread.
#pragma once

#include "support/pathsys.h"

class PathNT : public PathSys {
public:
    // Starts in the current character set.
    PathNT();
    using PathSys::operator=;

    void SetFromCanonical(const StrPtr& root, const StrPtr& canonical) override;
    void SetFromLocal(const StrPtr& root, const StrPtr& local) override;
    bool MakeRelative(const StrPtr& root, StrBuf* out) override;
    bool GoUp(StrBuf* last) override;
    bool IsWithin(const StrPtr& root) override;
    void SetPathCharSet(int charSet) override { pathCharSet = charSet; }

    // Bytes of the character at p in a character set: 2 for the lead byte of a
    // double-byte character (3 for an EUC-JP supplementary one) unless the text
    // ends first, else 1.
    static int CharLength(int charSet, const char* p);

private:
    Rules Syntax() const;
    // Bytes of the prefix that going up never removes: "X:" or "\\server\share".
    int FixedPrefix(const StrPtr& path) const;
    // Offset of the last separator before the final character, or -1.
    int LastSeparator(int from) const;
    void Canonicalise(const char* p, int n, char from, char to, StrBuf* out) const;

    int pathCharSet;
};
