#include "client/clientdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "client/client.h"
#include "client/clientdircache.h"
#include "client/clientprotected.h"
#include "client/clientrealpath.h"
#include "support/dirhandle.h"
#include "support/error.h"
#include "support/filesys.h"

namespace {

// The root a walk to `real` starts from: the client path entry or temporary directory that
// holds it, the system root when the client path admits every place; empty when none does.
std::string RootFor(Client* c, const std::string& real)
{
    const StrPtr& list = c->GetClientPath();
    if (list.IsEmpty())
        return "/";
    std::string best;
    for (const StrPtr* roots : { &list, &c->GetTempPath() })
        for (const std::string& root : c->DirCache().Roots(*roots))
            if (root.size() > best.size() && ClientRealPath::Within(real, root))
                best = root;
    return best;
}

// The components of `real` below `root`.
std::vector<std::string> Below(const std::string& root, const std::string& real)
{
    return ClientRealPath::Split(real.substr(root == "/" ? 0 : root.size()));
}

bool IsDirectoryEntry(const DirHandle& dir, const std::string& name)
{
    struct stat sb;
    return dir.StatAt(StrPtr(name.c_str()), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// One step of the walk: the directory `name` in `dir`, made first when missing and `make`
// (and then noted in `made`, when given), unless it would stand where a protected file is or
// lies below (then `refused`). Null with errno set (ENOENT: missing and not made).
std::shared_ptr<DirHandle> Step(Client* c, const std::shared_ptr<DirHandle>& dir, const std::string& name, bool make,
                                std::vector<ClientDir::Made>* made, bool* refused)
{
    StrPtr n(name.c_str());
    std::shared_ptr<DirHandle> child = dir->Child(n);
    if (child || errno != ENOENT || !make)
        return child;
    if (ClientDir::Protection(c, *dir, n) != ClientProtected::Free) {
        *refused = true;
        errno = EACCES;
        return nullptr;
    }
    bool created = dir->MkdirAt(n) == 0;
    if (!created && errno != EEXIST)
        return nullptr;
    child = dir->Child(n);
    if (child && created && made)
        made->push_back({ dir, child, name });
    return child;
}

// Links followed one after another before a target counts as out of reach, as the kernel's
// own limit.
constexpr int kMaxLinkHops = 40;

bool HoldPath(Client* c, FileSys* f, bool make, std::vector<ClientDir::Made>* made, int hops, bool* refused);

// Holds what the link at `f`'s entry leads to as `f`'s target: its text read once, in the
// held directory, and never followed by name again. A target at a protected file's place
// counts as refused for `f` unless `f` stands for the link itself.
void HoldLinkTarget(Client* c, FileSys* f, const DirHandle& dir, const StrBuf& name, int hops, bool* refused)
{
    char target[4096];
    ssize_t n = ::readlinkat(dir.Fd(), name.Text(), target, sizeof target);
    std::unique_ptr<FileSys> to(FileSys::Create(FileTypeBinary));
    Error outside;
    bool toProtected = false;
    if (n > 0 && size_t(n) < sizeof target && hops < kMaxLinkHops) {
        to->Set(ClientRealPath::BesideOf(*f->Path(), StrPtr(target, int(n))));
        if (c->CheckClientFile(to.get(), &outside, 0) &&
            HoldPath(c, to.get(), false, nullptr, hops + 1, &toProtected)) {
            f->HoldTargetOf(to.get());
            if (toProtected && (f->GetType() & FileKindMask) != FileTypeSymlink)
                *refused = true;
            return;
        }
    }
    f->HoldTarget(nullptr, StrPtr());
}

// Binds `f` to the entry, judged where it is: a protected file's place is fenced off whatever
// name led to it, and so is a file whose companion entry (a pair's header) would be one. Every
// later act that changes the entry is judged again by the connection's judge.
void HoldEntry(Client* c, FileSys* f, std::shared_ptr<DirHandle> dir, const std::string& name, int hops,
               bool* refused)
{
    StrBuf n(StrPtr(name.c_str()));
    StrBuf companion = f->CompanionName(n);
    if (ClientDir::Protection(c, *dir, n) == ClientProtected::Is ||
        (companion.Length() && ClientDir::Protection(c, *dir, companion) == ClientProtected::Is)) {
        *refused = true;
        f->HoldIn(nullptr, StrPtr());
        return;
    }
    struct stat sb;
    bool link = dir->StatAt(n, &sb) == 0 && S_ISLNK(sb.st_mode);
    f->HoldIn(dir, n, c->ServerEntryJudge());
    if (link)
        HoldLinkTarget(c, f, *dir, n, hops, refused);
}

std::string DirectoryOf(const std::string& real)
{
    size_t slash = real.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : real.substr(0, slash);
}

bool SameDirectory(const DirHandle& a, const struct stat& b)
{
    struct stat sb;
    return ::fstat(a.Fd(), &sb) == 0 && sb.st_dev == b.st_dev && sb.st_ino == b.st_ino;
}

} // namespace

bool ClientDir::Hold(Client* c, FileSys* f, bool make, std::vector<Made>* made, bool* refused)
{
    bool ignored = false;
    if (refused)
        *refused = false;
    return HoldPath(c, f, make, made, 0, refused ? refused : &ignored);
}

void ClientDir::HoldAt(Client* c, FileSys* f, std::shared_ptr<DirHandle> dir, const StrPtr& name)
{
    bool refused = false;
    HoldEntry(c, f, std::move(dir), std::string(name.Text(), size_t(name.Length())), 0, &refused);
}

int ClientDir::Protection(Client* c, const DirHandle& dir, const StrPtr& name)
{
    return Protection(c, dir, ClientProtected::About(dir.Fd()), name);
}

int ClientDir::Protection(Client* c, const DirHandle& dir, const ClientProtected::Directory& about, const StrPtr& name)
{
    ClientProtected::Verdict verdict = c->ProtectedPlaces().Judge(dir.Fd(), about, name);
    std::string real = about.real == "/" ? about.real : about.real + "/";
    if (verdict != ClientProtected::Is && about.placed &&
        c->IsProtected(real.append(name.Text(), size_t(name.Length())).c_str()))
        verdict = ClientProtected::Is;
    return verdict;
}

bool ClientDir::ActOnProtected(Client* c, FileSys* f, bool throughLink)
{
    if (!f->IsHeld()) {
        std::string real;
        return !ClientRealPath::Resolve(*f->Path(), false, &real) ||
               c->ProtectedPlaces().JudgeReal(real) != ClientProtected::Free || c->IsProtected(real.c_str());
    }
    if (f->HeldDir() && Protection(c, *f->HeldDir(), f->HeldName()) != ClientProtected::Free)
        return true;
    return throughLink && f->TargetDir() && Protection(c, *f->TargetDir(), f->TargetName()) != ClientProtected::Free;
}

namespace {

bool HoldPath(Client* c, FileSys* f, bool make, std::vector<ClientDir::Made>* made, int hops, bool* refused)
{
    ClientDirCache& cache = c->DirCache();
    std::string dirText, name;
    bool named = ClientDirCache::Split(*f->Path(), &dirText, &name);
    if (const ClientDirCache::Held* held = named ? cache.Find(dirText) : nullptr) {
        HoldEntry(c, f, held->dir, name, hops, refused);
        return true;
    }
    // Read before the walk: a move on another connection during it leaves what it found stale.
    uint64_t changes = cache.Changes();
    std::string real;
    std::string root;
    std::shared_ptr<DirHandle> dir;
    if (ClientRealPath::Resolve(*f->Path(), false, &real))
        root = RootFor(c, real);
    std::vector<std::string> parts;
    if (!root.empty() && real != root) {
        parts = Below(root, real);
        dir = DirHandle::OpenRoot(StrPtr(root.c_str()));
    }
    bool reached = dir != nullptr;
    for (size_t i = 0; dir && i + 1 < parts.size(); ++i) {
        dir = Step(c, dir, parts[i], make, made, refused);
        // A directory that is simply not there yet leaves a missing file, not a failure.
        reached = dir || (errno == ENOENT && !make);
    }
    if (!dir) {
        f->HoldIn(nullptr, StrPtr());
        return reached;
    }
    // Kept for the files beside this one only while the path as named is the real one: with
    // no link or ".." on the way, nothing but moving or removing a directory (which drops the
    // cache) can make it name another place.
    if (named && DirectoryOf(real) == dirText)
        cache.Put(dirText, { dirText, dir, changes });
    HoldEntry(c, f, dir, parts.back(), hops, refused);
    return true;
}

} // namespace

void ClientDir::RemoveMade(const std::vector<Made>& made)
{
    for (size_t k = made.size(); k-- > 0;) {
        struct stat sb;
        StrPtr name(made[k].name.c_str());
        // The name may stand for another directory by now; only the one made goes.
        if (made[k].parent->StatAt(name, &sb) != 0 || !S_ISDIR(sb.st_mode) || !SameDirectory(*made[k].dir, sb) ||
            made[k].parent->UnlinkAt(name, true) != 0)
            return;
    }
}

std::shared_ptr<DirHandle> ClientDir::OpenDirectory(Client* c, const StrPtr& path)
{
    std::string real;
    std::string root;
    if (ClientRealPath::Resolve(path, false, &real))
        root = RootFor(c, real);
    if (root.empty()) {
        errno = EACCES;
        return nullptr;
    }
    std::shared_ptr<DirHandle> dir = DirHandle::OpenRoot(StrPtr(root.c_str()));
    if (real == root)
        return dir;
    for (const std::string& part : Below(root, real)) {
        if (!dir)
            break;
        dir = dir->Child(StrPtr(part.c_str()));
    }
    return dir;
}

int ClientDir::DepthNow(Client* c, const StrPtr& path, const DirHandle& held)
{
    std::string real;
    std::string root;
    if (ClientRealPath::Resolve(path, false, &real))
        root = RootFor(c, real);
    if (root.empty() || real == root)
        return -1;
    std::vector<std::string> parts = Below(root, real);
    std::shared_ptr<DirHandle> dir = DirHandle::OpenRoot(StrPtr(root.c_str()));
    for (size_t i = 0; dir && i + 1 < parts.size(); ++i)
        dir = dir->Child(StrPtr(parts[i].c_str()));
    struct stat sb;
    if (!dir || ::fstat(held.Fd(), &sb) != 0 || !SameDirectory(*dir, sb))
        return -1;
    return int(parts.size()) - 1;
}

bool ClientDir::LinkStaysInside(const StrPtr& target, int depth)
{
    if (target.Length() == 0 || target.Text()[0] == '/')
        return false;
    int ups = 0;
    bool named = false;
    for (const std::string& part : ClientRealPath::Split(std::string(target.Text(), size_t(target.Length())))) {
        if (part == "..") {
            // Read through a name, ".." goes where that name leads at the moment of reading.
            if (named || ++ups > depth)
                return false;
        } else if (part != ".") {
            named = true;
        }
    }
    return true;
}

bool ClientDir::MovedLinksStayInside(const DirHandle& parent, const StrPtr& name, int depth, int newDepth)
{
    std::shared_ptr<DirHandle> dir = parent.Child(name);
    bool inside = true;
    if (!dir)
        return inside;
    dir->ForEachEntry([&](const StrPtr& entry) {
        struct stat sb;
        if (dir->StatAt(entry, &sb) != 0)
            return true;
        if (S_ISDIR(sb.st_mode)) {
            inside = MovedLinksStayInside(*dir, entry, depth + 1, newDepth + 1);
        } else if (S_ISLNK(sb.st_mode)) {
            char target[4096];
            ssize_t n = ::readlinkat(dir->Fd(), entry.Text(), target, sizeof target - 1);
            target[n < 0 ? 0 : n] = 0;
            // Only what kept its meaning where it was is judged: a link the user made is theirs.
            inside = n < 0 || !LinkStaysInside(StrPtr(target), depth) || LinkStaysInside(StrPtr(target), newDepth);
        }
        return inside;
    });
    return inside;
}

void ClientDir::RemoveEmptyParents(Client* c, const std::string& root, const std::string& real, bool keepCwd)
{
    std::vector<std::string> parts = Below(root, real);
    std::vector<std::shared_ptr<DirHandle>> chain;
    chain.push_back(DirHandle::OpenRoot(StrPtr(root.c_str())));
    for (size_t i = 0; chain.back() && i + 1 < parts.size(); ++i)
        chain.push_back(chain.back()->Child(StrPtr(parts[i].c_str())));
    if (!chain.back())
        chain.pop_back();
    struct stat cwd = {};
    bool haveCwd = keepCwd && ::stat(".", &cwd) == 0;
    // chain[k] is the directory of parts[k-1]; each is removed through its parent chain[k-1].
    for (size_t k = chain.size(); k-- > 1;) {
        struct stat sb;
        if (!chain[k] || ::fstat(chain[k]->Fd(), &sb) != 0)
            return;
        if (haveCwd && sb.st_dev == cwd.st_dev && sb.st_ino == cwd.st_ino)
            return;
        if (!IsDirectoryEntry(*chain[k - 1], parts[k - 1]) ||
            Protection(c, *chain[k - 1], StrPtr(parts[k - 1].c_str())) != ClientProtected::Free ||
            chain[k - 1]->UnlinkAt(StrPtr(parts[k - 1].c_str()), true) != 0)
            return;
    }
}
