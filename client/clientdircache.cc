/*
 * Answers path lookups from directories reached earlier. A path is split at its last slash, the
 * directory text is looked up, and the last name is joined to the stored real path; whatever
 * cannot be served so goes to ClientRealPath. An entry counts only while its recorded count equals
 * the shared one, so the count must be read before the walk whose result goes to Put.
 */
#include "client/clientdircache.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "client/clientprotected.h"
#include "client/clientrealpath.h"
#include "support/dirhandle.h"

namespace {

// Each held directory keeps a descriptor open: a walk over many directories keeps only the
// most recent ones (files arrive directory by directory).
constexpr size_t kMaxHeld = 64;

} // namespace

bool ClientDirCache::Resolve(const StrPtr& path, bool followLast, std::string* out) const
{
    std::string dirText, name;
    const Held* held = Split(path, &dirText, &name) ? Find(dirText) : nullptr;
    struct stat sb;
    // A name that is missing fails the stat and is still joined, so true does not mean that the
    // file exists.
    if (!held || (followLast && held->dir->StatAt(StrPtr(name.c_str()), &sb) == 0 && S_ISLNK(sb.st_mode)))
        return ClientRealPath::Resolve(path, followLast, out);
    *out = held->real == "/" ? "/" + name : held->real + "/" + name;
    return true;
}

const ClientDirCache::Held* ClientDirCache::Find(const std::string& text) const
{
    auto it = dirs.find(text);
    return it == dirs.end() || it->second.changes != Changes() ? nullptr : &it->second;
}

void ClientDirCache::Put(const std::string& text, Held held)
{
    // Dropping everything also ends the pointers that Find gave out.
    if (dirs.size() >= kMaxHeld)
        dirs.clear();
    dirs[text] = std::move(held);
}

const std::vector<std::string>& ClientDirCache::Roots(const StrPtr& list)
{
    std::string all(list.Text(), size_t(list.Length()));
    auto it = roots.find(all);
    if (it != roots.end())
        return it->second;
    return roots[all] = ClientRealPath::Roots(list);
}

void ClientDirCache::Changed()
{
    changes->fetch_add(1, std::memory_order_acq_rel);
    dirs.clear();
}

void ClientDirCache::ShareChanges(const ClientDirCache& other)
{
    changes = other.changes;
    linkLock = other.linkLock;
    // Counts recorded under the old counter could equal the new one by chance, so those entries
    // must go.
    dirs.clear();
}

void ClientDirCache::SetPlaces(std::shared_ptr<const ClientProtected> resolved, int build)
{
    places = std::move(resolved);
    placesBuild = build;
}

void ClientDirCache::Clear()
{
    dirs.clear();
    roots.clear();
    places.reset();
    placesBuild = -1;
}

bool ClientDirCache::Split(const StrPtr& path, std::string* dirText, std::string* name)
{
    const char* text = path.Text();
    const char* slash = static_cast<const char*>(::memrchr(text, '/', size_t(path.Length())));
    // "/ws/a/f.c" splits into "/ws/a" and "f.c"; "/f.c" has no directory text before its slash and
    // is turned down.
    if (path.Length() == 0 || text[0] != '/' || !slash || slash == text)
        return false;
    dirText->assign(text, size_t(slash - text));
    name->assign(slash + 1, size_t(path.Length() - (slash + 1 - text)));
    return !name->empty() && *name != "." && *name != "..";
}
