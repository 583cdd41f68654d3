/*
 * Resolves path text against the live file system and tests whether one real path lies inside
 * another. Split is the common base: Resolve takes its components and shortens the path until the
 * kernel can resolve a prefix, then adds the rest back. Roots turns a list into real directories
 * through Directory, and RootHolding picks among them with Within. Within compares text alone, so
 * both of its arguments must already be real paths.
 */
#include "client/clientrealpath.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Keeps "." and ".." as they are, since folding them before links are resolved could change where
// the path leads.
std::vector<std::string> Components(const StrPtr& path)
{
    std::string whole;
    if (path.Length() == 0 || path.Text()[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd))
            whole = cwd;
        whole += '/';
    }
    whole.append(path.Text(), size_t(path.Length()));
    return ClientRealPath::Split(whole);
}

std::string Joined(const std::vector<std::string>& parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += "/" + parts[i];
    return out.empty() ? "/" : out;
}

bool IsLink(const std::string& path)
{
    struct stat sb;
    return ::lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode);
}

} // namespace

// Tries the whole path first, then ever shorter prefixes. If /a/b links to /x and holds no c, then
// /a/b/c/d fails twice, /a/b resolves to /x, and the result is /x/c/d. `out` is written on success
// only.
bool ClientRealPath::Resolve(const StrPtr& path, bool followLast, std::string* out)
{
    std::vector<std::string> parts = Components(path);
    size_t n = parts.size();
    for (size_t k = n + 1; k-- > 0;) {
        std::string prefix = Joined(parts, k);
        // The entry itself is acted on, not what it points to: only its directory resolves.
        if (k == n && n > 0 && !followLast && IsLink(prefix))
            continue;
        char real[PATH_MAX];
        if (::realpath(prefix.c_str(), real)) {
            std::string base = real;
            for (size_t i = k; i < n; ++i) {
                if (parts[i] == "." || parts[i] == "..")
                    return false;
                base += (base == "/" ? "" : "/") + parts[i];
            }
            *out = base;
            return true;
        }
        struct stat sb;
        // The prefix exists but did not resolve, as with a dangling link. Going on to a shorter
        // prefix would append the link's name as if it were a plain missing entry.
        if (::lstat(prefix.c_str(), &sb) == 0)
            return false;
    }
    return false;
}

bool ClientRealPath::Within(const std::string& real, const std::string& root)
{
    if (root == "/")
        return !real.empty() && real[0] == '/';
    // The slash after the root is required, or /a/bc would pass as lying below /a/b.
    return real == root ||
           (real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/');
}

bool ClientRealPath::Directory(const StrPtr& path, std::string* out)
{
    char real[PATH_MAX];
    if (path.Length() == 0 || !::realpath(path.Text(), real))
        return false;
    struct stat sb;
    if (::stat(real, &sb) != 0 || !S_ISDIR(sb.st_mode))
        return false;
    *out = real;
    return true;
}

// Text only, nothing is folded or looked up: near "d/l" with target "../t" gives "d/../t". Without
// a slash in `near` the target comes back unchanged.
StrBuf ClientRealPath::BesideOf(const StrPtr& near, const StrPtr& target)
{
    if (target.Length() && target.Text()[0] == '/')
        return StrBuf(target);
    const char* slash = static_cast<const char*>(::memrchr(near.Text(), '/', size_t(near.Length())));
    StrBuf out;
    if (slash)
        out.Set(near.Text(), int(slash - near.Text()) + 1);
    out.Append(&target);
    return out;
}

// Repeated, leading and trailing slashes yield no empty parts: "//a/./b/" gives a, "." and b.
std::vector<std::string> ClientRealPath::Split(const std::string& text)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
        size_t slash = text.find('/', at);
        if (slash == std::string::npos)
            slash = text.size();
        if (slash > at)
            parts.emplace_back(text, at, slash - at);
        at = slash + 1;
    }
    return parts;
}

std::vector<std::string> ClientRealPath::Roots(const StrPtr& list)
{
    std::string all(list.Text(), size_t(list.Length()));
    std::vector<std::string> roots;
    size_t at = 0;
    while (at <= all.size()) {
        size_t semi = all.find(';', at);
        if (semi == std::string::npos)
            semi = all.size();
        std::string entry = all.substr(at, semi - at), root;
        at = semi + 1;
        // Entries that are empty, missing or not directories are dropped silently, so the result
        // can be shorter than the list.
        if (!entry.empty() && Directory(StrPtr(entry.c_str()), &root))
            roots.push_back(root);
    }
    return roots;
}

// For /a/b/c and the list "/a;/a/b", the first match is /a and the longest /a/b. Length is enough
// to find the deepest, as all matching roots are prefixes of the same path.
std::string ClientRealPath::RootHolding(const StrPtr& list, const std::string& real, bool longest)
{
    std::string best;
    for (const std::string& root : Roots(list)) {
        if (!Within(real, root))
            continue;
        if (!longest)
            return root;
        if (root.size() > best.size())
            best = root;
    }
    return best;
}
