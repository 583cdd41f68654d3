/*
 * Works out where the protected names lead and judges acts on directory entries against the
 * result. The constructor passes each name to Add, which walks it with Place and fills four lists:
 * entries and files hold device and inode numbers, reals and ways hold path text. Judge looks for
 * the strongest match, by the directory's identity and the entry's name, then by the identity of
 * the file there, then by text. The lists stay fixed after construction, while the file system is
 * read anew for each judgement.
 */
#include "client/clientprotected.h"

#include <fcntl.h>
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

// Joins the first `count` parts, which must not exceed the size of the list; a count of 0 gives
// "/".
std::string Joined(const std::vector<std::string>& parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += "/" + parts[i];
    return out.empty() ? "/" : out;
}

std::string Below(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

void AddOnce(std::vector<std::string>* list, const std::string& text)
{
    if (std::find(list->begin(), list->end(), text) == list->end())
        list->push_back(text);
}

} // namespace

std::string ClientProtected::Place(const std::string& name, bool followLast,
                                   std::vector<std::pair<std::string, std::string>>* passed)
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
        // missing directory the text is all there is. What is left stays passed: a server that
        // made a link there would change where the name leads.
        if (part == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        std::string dir = Joined(done, done.size());
        std::string here = Below(dir, part);
        // Trailing "." parts do not count, so in "dir/link/." the link is still the last
        // component.
        bool last = std::none_of(todo.begin(), todo.end(), [](const std::string& p) { return p != "."; });
        if (passed)
            passed->emplace_back(dir, part);
        struct stat sb;
        char target[PATH_MAX];
        ssize_t n = -1;
        if ((!last || followLast) && hops < kMaxLinkHops && ::lstat(here.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode))
            n = ::readlink(here.c_str(), target, sizeof target - 1);
        // Ordinary entries, missing ones, unreadable links and links past the hop limit all land
        // here and are kept by name.
        if (n <= 0) {
            done.push_back(part);
            continue;
        }
        ++hops;
        target[n] = 0;
        std::vector<std::string> through = ClientRealPath::Split(target);
        // The target's parts go before the remaining ones. The link itself was not added to
        // `done`, so a relative target continues from the link's directory; an absolute one starts
        // again at the root.
        todo.insert(todo.begin(), through.begin(), through.end());
        if (target[0] == '/')
            done.clear();
    }
    return Joined(done, done.size());
}

// Each name is added twice, so that both a final link and the file it points to are protected.
ClientProtected::ClientProtected(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        Add(name, false);
        Add(name, true);
    }
}

// Place reports the final entry among the passed ones, so it is first recorded as Above and then
// raised to Is. The root has no parent entry and is kept by text alone.
void ClientProtected::Add(const std::string& name, bool followLast)
{
    std::vector<std::pair<std::string, std::string>> passed;
    std::string real = Place(name, followLast, &passed);
    AddOnce(&reals, real);
    for (const auto& [dir, entry] : passed) {
        AddEntry(dir, entry, Above);
        AddOnce(&ways, Below(dir, entry));
    }
    std::vector<std::string> parts = ClientRealPath::Split(real);
    if (!parts.empty())
        AddEntry(Joined(parts, parts.size() - 1), parts.back(), Is);
    struct stat sb;
    if (::lstat(real.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode) && !IsProtectedFile(sb))
        files.push_back({ sb.st_dev, sb.st_ino });
}

// A directory that does not exist yet has no identity to store; `reals` and `ways` cover it by
// text. For a known entry the stronger verdict wins, which relies on the order Free, Above, Is.
void ClientProtected::AddEntry(const std::string& dir, const std::string& name, Verdict verdict)
{
    struct stat sb;
    if (::lstat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        return;
    for (OnTheWay& w : entries)
        if (w.dev == sb.st_dev && w.ino == sb.st_ino && w.name == name) {
            w.verdict = std::max(w.verdict, verdict);
            return;
        }
    entries.push_back({ sb.st_dev, sb.st_ino, name, verdict });
}

bool ClientProtected::IsProtectedFile(const struct stat& sb) const
{
    return std::any_of(files.begin(), files.end(),
                       [&](const Identity& f) { return f.dev == sb.st_dev && f.ino == sb.st_ino; });
}

bool ClientProtected::DirectoryPath(int dirFd, std::string* out)
{
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    // Descriptors that are not files or directories read as text such as "pipe:[7]", without a
    // leading slash.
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

// `reals` is searched first because a place is also in `ways` and would otherwise come out as
// Above. With /h/conf/t protected, /h gives Above and /h/other gives Free.
ClientProtected::Verdict ClientProtected::ByText(const std::string& real) const
{
    if (std::find(reals.begin(), reals.end(), real) != reals.end())
        return Is;
    // Every directory above a place is passed on the way to it.
    for (const std::string& way : ways)
        if (ClientRealPath::Within(way, real))
            return Above;
    return Free;
}

ClientProtected::Verdict ClientProtected::JudgeReal(const std::string& real) const
{
    struct stat sb;
    if (::lstat(real.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode) && IsProtectedFile(sb))
        return Is;
    return ByText(real);
}

ClientProtected::Directory ClientProtected::About(int dirFd)
{
    Directory dir;
    struct stat sb;
    if (::fstat(dirFd, &sb) != 0)
        return dir;
    dir.readable = true;
    dir.dev = sb.st_dev;
    dir.ino = sb.st_ino;
    dir.placed = DirectoryPath(dirFd, &dir.real);
    return dir;
}

ClientProtected::Verdict ClientProtected::Judge(int dirFd, const StrPtr& name) const
{
    return Judge(dirFd, About(dirFd), name);
}

// Suppose /h/new/t is protected but /h/new was missing at construction. Its entry "new" in /h is
// matched by identity; once the directory exists, "t" inside it is found by the text check at the
// end.
ClientProtected::Verdict ClientProtected::Judge(int dirFd, const Directory& dir, const StrPtr& name) const
{
    if (!dir.readable)
        return Is;
    std::string entry(name.Text(), size_t(name.Length()));
    Verdict verdict = Free;
    for (const OnTheWay& w : entries)
        if (w.dev == dir.dev && w.ino == dir.ino && w.name == entry)
            verdict = std::max(verdict, w.verdict);
    struct stat sb;
    // Catches another hard link to a protected file. A symbolic link is judged as itself, not as
    // its target.
    if (verdict != Is && !files.empty() && ::fstatat(dirFd, entry.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(sb.st_mode) && IsProtectedFile(sb))
        verdict = Is;
    if (verdict != Is && dir.placed)
        verdict = std::max(verdict, ByText(Below(dir.real, entry)));
    return verdict;
}
