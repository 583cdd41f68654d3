// ClientDirCache: the directories that one command has already resolved and held, by the text
// under which the server named them, so that the files below one directory cost one walk from
// the client root together instead of one each; and the real paths of the root lists, resolved
// once. Belongs to one connection's settings and its dispatch thread. The owner drops it when
// the command ends, when the fence changes, and whenever a handler moves or removes entries
// that may be directories or links, so that a held directory is never used for a name that
// stands for something else by now.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/strbuf.h"

class DirHandle;

class ClientDirCache {
public:
    // A directory as it was reached: its real path then, and the open directory.
    struct Held {
        std::string real;
        std::shared_ptr<DirHandle> dir;
    };

    // The real path as ClientRealPath::Resolve finds it; from a held directory, when the path
    // names one, as its real path and the last name (unless that is a link to be followed).
    bool Resolve(const StrPtr& path, bool followLast, std::string* out) const;
    // The held directory named by `text` (an absolute path as the server wrote it), or null.
    const Held* Find(const std::string& text) const;
    void Put(const std::string& text, Held held);
    // The real paths of the existing directories of a ';'-separated list, in its order.
    const std::vector<std::string>& Roots(const StrPtr& list);
    void Clear();

    // Splits an absolute path into the text of its directory and its last name; false for a
    // relative path, or a last name that is empty, "." or "..": those always take the long way.
    static bool Split(const StrPtr& path, std::string* dirText, std::string* name);

private:
    std::unordered_map<std::string, Held> dirs;
    std::unordered_map<std::string, std::vector<std::string>> roots;
};
