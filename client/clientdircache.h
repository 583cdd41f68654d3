// ClientDirCache: the directories that one command has already resolved and held, by the text
// under which the server named them, so that the files below one directory cost one walk from
// the client root together instead of one each; and the real paths of the root lists, resolved
// once. Belongs to one connection's settings and its dispatch thread. The owner drops it when
// the command ends, when the fence changes, and whenever a handler moves or removes entries
// that may be directories or links, so that a held directory is never used for a name that
// stands for something else by now. The count of such changes is shared (atomically) with the
// caches of the worker connections that serve the same command: a move on any of them makes
// every held directory of the others stale; so is the lock that keeps a move on one of them from
// falling between another's check of a link and the link's making. The places of the protected
// files are resolved once a command and kept here with the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/strbuf.h"

class ClientProtected;
class DirHandle;

class ClientDirCache {
public:
    // A directory as it was reached: its real path then, the open directory, and the count of
    // changes (Changes()) read before the walk that reached it.
    struct Held {
        std::string real;
        std::shared_ptr<DirHandle> dir;
        uint64_t changes = 0;
    };

    // The real path as ClientRealPath::Resolve finds it; from a held directory, when the path
    // names one, as its real path and the last name (unless that is a link to be followed).
    bool Resolve(const StrPtr& path, bool followLast, std::string* out) const;
    // The held directory named by `text` (an absolute path as the server wrote it), or null;
    // null too when a directory was moved or removed since it was reached.
    const Held* Find(const std::string& text) const;
    void Put(const std::string& text, Held held);
    // The count of moves and removals so far, on this connection and those sharing its count.
    uint64_t Changes() const { return changes->load(std::memory_order_acquire); }
    // A directory or link may have moved or gone: every held directory of every connection that
    // shares the count is stale from now on.
    void Changed();
    // Shares the count and the lock of `other` (the connection whose command this one serves).
    void ShareChanges(const ClientDirCache& other);
    // Held from the check of what a link may lead to until the link stands under its name, and
    // by a move from its checks until its rename: a link is judged by where its directory lies,
    // and a move by the links it carries, so neither may happen inside the other, on any
    // connection serving the command. Also by each judged act on a held entry (ClientHoldJudge),
    // which the handlers' own acts take again inside their hold of it.
    std::recursive_mutex& LinkLock() { return *linkLock; }
    // The places of the protected files as this command resolved them from the protected map of
    // build `build`; null before, and once the command ended or the map was built again.
    std::shared_ptr<const ClientProtected> Places(int build) const { return placesBuild == build ? places : nullptr; }
    void SetPlaces(std::shared_ptr<const ClientProtected> resolved, int build);
    // The real paths of the existing directories of a ';'-separated list, in its order.
    const std::vector<std::string>& Roots(const StrPtr& list);
    void Clear();

    // Splits an absolute path into the text of its directory and its last name; false for a
    // relative path, or a last name that is empty, "." or "..": those always take the long way.
    static bool Split(const StrPtr& path, std::string* dirText, std::string* name);

private:
    std::unordered_map<std::string, Held> dirs;
    std::unordered_map<std::string, std::vector<std::string>> roots;
    std::shared_ptr<std::atomic<uint64_t>> changes = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::recursive_mutex> linkLock = std::make_shared<std::recursive_mutex>();
    std::shared_ptr<const ClientProtected> places;
    int placesBuild = -1;
};
