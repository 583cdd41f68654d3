#include "client/clientprotected.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>

#include "client/clientrealpath.h"

namespace {

// Links followed one after another before a name counts as the link itself, as the kernel's own
// limit.
constexpr int kMaxLinkHops = 40;

std::string Joined(const std::vector<std::string>& parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += "/" + parts[i];
    return out.empty() ? "/" : out;
}

std::string Below(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

} // namespace

std::string ClientProtected::Place(const std::string& name, bool followLast,
                                   std::vector<std::pair<std::string, std::string>>* links)
{
    std::string whole = name;
    if (whole.empty() || whole[0] != '/') {
        char cwd[PATH_MAX];
        whole = std::string(::getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + whole;
    }
    std::vector<std::string> split = ClientRealPath::Split(whole);
    std::deque<std::string> todo(split.begin(), split.end());
    std::vector<std::string> done;
    int hops = 0;
    while (!todo.empty()) {
        std::string part = todo.front();
        todo.pop_front();
        if (part == ".")
            continue;
        // `done` is a real path (no link in it), so its parent is its text's parent; below a
        // missing directory the text is all there is.
        if (part == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        std::string dir = Joined(done, done.size());
        std::string here = Below(dir, part);
        bool last = std::none_of(todo.begin(), todo.end(), [](const std::string& p) { return p != "."; });
        struct stat sb;
        char target[PATH_MAX];
        ssize_t n = -1;
        if ((!last || followLast) && hops < kMaxLinkHops && ::lstat(here.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode))
            n = ::readlink(here.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            done.push_back(part);
            continue;
        }
        ++hops;
        if (links)
            links->emplace_back(dir, part);
        target[n] = 0;
        std::vector<std::string> through = ClientRealPath::Split(target);
        todo.insert(todo.begin(), through.begin(), through.end());
        if (target[0] == '/')
            done.clear();
    }
    return Joined(done, done.size());
}

ClientProtected::ClientProtected(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        Add(name, false);
        Add(name, true);
    }
}

void ClientProtected::Add(const std::string& name, bool followLast)
{
    std::vector<std::pair<std::string, std::string>> links;
    std::string real = Place(name, followLast, &links);
    if (std::find(reals.begin(), reals.end(), real) == reals.end())
        reals.push_back(real);
    std::vector<std::string> parts = ClientRealPath::Split(real);
    struct stat sb;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (::lstat(Joined(parts, i).c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
            break;
        entries.push_back({ sb.st_dev, sb.st_ino, parts[i], i + 1 == parts.size() ? Is : Above });
    }
    for (const auto& [dir, link] : links)
        if (::lstat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
            entries.push_back({ sb.st_dev, sb.st_ino, link, Above });
}

bool ClientProtected::DirectoryPath(int dirFd, std::string* out)
{
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0 || path[0] != '/')
        return false;
    path[n] = 0;
    static const char kDeleted[] = " (deleted)";
    size_t deletedLength = sizeof kDeleted - 1;
    if (size_t(n) >= deletedLength && std::string(path + n - deletedLength) == kDeleted)
        return false;
    *out = path;
    return true;
}

ClientProtected::Verdict ClientProtected::JudgeReal(const std::string& real) const
{
    Verdict verdict = Free;
    for (const std::string& place : reals) {
        if (real == place)
            return Is;
        if (ClientRealPath::Within(place, real))
            verdict = Above;
    }
    return verdict;
}

ClientProtected::Verdict ClientProtected::Judge(int dirFd, const StrPtr& name) const
{
    struct stat sb;
    if (::fstat(dirFd, &sb) != 0)
        return Is;
    std::string entry(name.Text(), size_t(name.Length()));
    Verdict verdict = Free;
    for (const OnTheWay& w : entries)
        if (w.dev == sb.st_dev && w.ino == sb.st_ino && w.name == entry)
            verdict = std::max(verdict, w.verdict);
    std::string dir;
    if (verdict != Is && DirectoryPath(dirFd, &dir))
        verdict = std::max(verdict, JudgeReal(Below(dir, entry)));
    return verdict;
}
