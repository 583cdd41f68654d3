// ClientRealPath: where a path that a server names really leads once the kernel resolves its
// symbolic links, so that a check of confinement cannot be walked around through a link.
// Stateless; safe from any thread (relative paths follow the process's working directory).
#pragma once

#include <string>
#include <vector>

#include "support/strbuf.h"

class ClientRealPath {
public:
    // The absolute real path: the deepest part that exists resolved (its last component only
    // with followLast), the rest appended as written. False when the rest would need "." or
    // "..", or an existing part cannot be resolved (a dangling link or a loop on the way).
    static bool Resolve(const StrPtr& path, bool followLast, std::string* out);
    // Whether `real` is `root` or lies below it (both absolute real paths).
    static bool Within(const std::string& real, const std::string& root);
    // The real path of an existing directory; false for anything else.
    static bool Directory(const StrPtr& path, std::string* out);
    // The non-empty components of `text` between its slashes.
    static std::vector<std::string> Split(const std::string& text);
    // The real paths of the existing directories of a ';'-separated list, in its order.
    static std::vector<std::string> Roots(const StrPtr& list);
    // The real path of the entry of the ';'-separated directory list that holds `real`: the
    // first such entry, or with `longest` the deepest; empty when none does.
    static std::string RootHolding(const StrPtr& list, const std::string& real, bool longest);
    // "a/b" relative to the directory of `near` (as a link's own target is read); an absolute
    // target as it is.
    static StrBuf BesideOf(const StrPtr& near, const StrPtr& target);
};
