// PathMAC: ':' paths of the classic Macintosh, compared without ASCII case. A path that
// holds ':' and does not start with one is absolute ("Disk:dir:file"); a directory keeps
// its trailing ':'. An object belongs to one thread.
#pragma once

#include "support/pathsys.h"

class PathMAC : public PathSys {
public:
    using PathSys::operator=;

    void SetFromCanonical(const StrPtr& root, const StrPtr& canonical) override;
    void SetFromLocal(const StrPtr& root, const StrPtr& local) override;
    bool MakeRelative(const StrPtr& root, StrBuf* out) override;
    bool GoUp(StrBuf* last) override;
    bool IsWithin(const StrPtr& root) override;
};
