// PathVMS: device:[dir.sub]name.ext paths, the top directory written "[000000]", compared
// without ASCII case. Every operation parses the text afresh, so the object holds no
// state beside the text. IsWithin is always false: containment is not decided here.
// An object belongs to one thread.
#pragma once

#include <string>
#include <vector>

#include "support/pathsys.h"

class PathVMS : public PathSys {
public:
    using PathSys::operator=;

    void SetFromCanonical(const StrPtr& root, const StrPtr& canonical) override;
    void SetFromLocal(const StrPtr& root, const StrPtr& local) override;
    bool MakeRelative(const StrPtr& root, StrBuf* out) override;
    bool GoUp(StrBuf* last) override;
    bool IsWithin(const StrPtr& root) override { (void)root; return false; }

    // A path taken apart: the device (with its ':'), the directory levels (none for
    // "[000000]"), whether a directory part is written, and the file name.
    struct Parts {
        std::string device;
        std::vector<std::string> levels;
        bool hasDirectory = false;
        std::string file;
    };
    static Parts Split(const StrPtr& path);

private:
    void Join(const Parts& parts);
};
