/*
 * Parks byte strings in files and keeps an index in memory that maps each key to its file's name
 * and identity. Put drops any former entry, writes the new file and only then indexes it; Take and
 * Drop copy the entry, forget it and then deal with the file. The directory opened by the first
 * Put serves the later opens, stats and unlinks by name. The index is shared with the interrupt
 * handler, so Put and Forget change it with interrupts blocked.
 */
#include "support/tempstash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "support/dirhandle.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/interrupt.h"
#include "support/tempname.h"
#include "support/vvartree.h"

namespace {

// More tries than any directory should need, spent only on names that are taken: a name that
// exists is never written.
constexpr int kTakenNameLimit = 10000;

// Moves all `left` bytes at p through `step` (read or write), short counts continued: false on
// a failure or an early end.
template <typename Step, typename Byte>
bool Whole(Step step, int fd, Byte* p, int64_t left)
{
    while (left > 0) {
        ssize_t n = step(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero from read means the file ended with bytes still owed, so it counts as a failure
        // just as an error does.
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

bool WriteAll(int fd, const char* p, int64_t left) { return Whole(::write, fd, p, left); }

bool ReadAll(int fd, char* p, int64_t left) { return Whole(::read, fd, p, left); }

// While the index changes an interrupt waits: its clean-up walks the index.
class IndexChange {
public:
    IndexChange() { InterruptHandlers::Block(); }
    ~IndexChange() { InterruptHandlers::Unblock(); }
    IndexChange(const IndexChange&) = delete;
    IndexChange& operator=(const IndexChange&) = delete;
};

} // namespace

// What it takes to find the file again and to recognise it: dev, ino and size are recorded once
// the bytes are written and compared before they are read back.
struct TempStash::Kept {
    StrBuf key;
    StrBuf name;  // in the stash's directory
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0;
};

class TempStash::Index : public VVarTree {
public:
    ~Index() override { Clear(); }

    int Compare(const void* a, const void* b) const override
    {
        return StrPtr::CompareByMode(static_cast<const Kept*>(a)->key.Text(), static_cast<const Kept*>(b)->key.Text());
    }
    void* Copy(const void* value) const override { return new (std::nothrow) Kept(*static_cast<const Kept*>(value)); }
    void Delete(void* value) const override { delete static_cast<Kept*>(value); }
    void Dump(const void* value, StrBuf& out) const override { out.Set(static_cast<const Kept*>(value)->key); }

    // Compare looks at the key alone, so a probe with nothing else filled in finds the entry. The
    // result belongs to the tree: copy it before calling Forget.
    const Kept* Get(const StrPtr& key) const
    {
        Kept probe;
        probe.key.Set(key);
        return static_cast<const Kept*>(Find(&probe));
    }
    void Forget(const StrPtr& key)
    {
        Kept probe;
        probe.key.Set(key);
        IndexChange change;
        Remove(&probe);
    }
};

TempStash::TempStash() : index(new Index) {}

TempStash::~TempStash()
{
    // The files go while the handler is still registered, so an interrupt during this walk still
    // removes the rest; a file already gone fails StatAt and is passed over.
    for (VVarTreeNode* n = index->FirstNode(); n; n = VVarTree::NextNode(n))
        Remove(*static_cast<const Kept*>(n->value));
    if (registered)
        InterruptHandlers::Remove(this);
}

bool TempStash::Put(const StrPtr& key, const StrPtr& bytes, Error* e)
{
    // Dropped before anything can fail, so a failed Put leaves the key empty and not with its
    // former bytes.
    Drop(key);
    Kept kept;
    kept.key.Set(key);
    if (!OpenDirectory(e) || !Write(bytes, &kept, e))
        return false;
    IndexChange change;
    if (index->Insert(&kept, e, TreeInsertOrReplace))
        return true;
    // Without an index entry nothing could find this file later, so it is unlinked here.
    dir->UnlinkAt(kept.name, false);
    return false;
}

int TempStash::Take(const StrPtr& key, StrBuf* out, Error* e)
{
    const Kept* found = index->Get(key);
    if (!found)
        return 0;
    Kept kept(*found);
    index->Forget(key);
    return ReadBack(kept, out, e);
}

void TempStash::Drop(const StrPtr& key)
{
    const Kept* found = index->Get(key);
    if (!found)
        return;
    Kept kept(*found);
    index->Forget(key);
    Remove(kept);
}

int TempStash::Count() const { return index->Count(); }

bool TempStash::OpenDirectory(Error* e)
{
    if (dir)
        return true;
    TempDirectory(&dirPath);
    dir = DirHandle::OpenRoot(dirPath);
    if (!dir) {
        e->AddOsError("open", dirPath.Text());
        return false;
    }
    // Reached once, since later calls return above, and only after dir is set, because the handler
    // unlinks through it.
    if (FileSys::InterruptCleanup()) {
        InterruptHandlers::Add(OnInterrupt, this);
        registered = true;
    }
    return true;
}

bool TempStash::Write(const StrPtr& bytes, Kept* kept, Error* e)
{
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < kTakenNameLimit; ++tries) {
        char name[TempNameSize];
        FileSys::TempName(name);
        kept->name.Set(name);
        fd = dir->OpenAt(kept->name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        // Only a taken name is worth another try; another failure, such as a missing permission,
        // would repeat for every name.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        e->AddOsError("open for write", PathOf(kept->name).Text());
        return false;
    }
    struct stat sb;
    bool written = WriteAll(fd, bytes.Text(), bytes.Length()) && ::fstat(fd, &sb) == 0;
    // close stands first so that the descriptor is released after a failed write too. Its result
    // counts because some file systems report a write error only at close.
    written = ::close(fd) == 0 && written;
    if (!written) {
        e->AddOsError("write", PathOf(kept->name).Text());
        dir->UnlinkAt(kept->name, false);
        return false;
    }
    kept->dev = sb.st_dev;
    kept->ino = sb.st_ino;
    kept->size = bytes.Length();
    return true;
}

int TempStash::ReadBack(const Kept& kept, StrBuf* out, Error* e)
{
    // Without blocking: a pipe put in the file's place must not hold the reader.
    int fd = dir->OpenAt(kept.name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        e->AddOsError("open for read", PathOf(kept.name).Text());
        return -1;
    }
    struct stat sb;
    // The checks are made on the open descriptor, so renaming cannot swap the file between check
    // and read. A mismatch returns -1 without adding a system error to e.
    bool same = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_dev == kept.dev && sb.st_ino == kept.ino &&
                sb.st_size == kept.size;
    out->Clear();
    bool read = same && ReadAll(fd, out->Alloc(int(kept.size)), kept.size);
    if (same && !read)
        e->AddOsError("read", PathOf(kept.name).Text());
    ::close(fd);
    if (!read) {
        out->Clear();
        return -1;
    }
    out->Terminate();
    dir->UnlinkAt(kept.name, false);
    return 1;
}

void TempStash::Remove(const Kept& kept) const
{
    struct stat sb;
    // dir is null until the first Put has opened it. Size is not compared here, unlike in
    // ReadBack.
    if (dir && dir->StatAt(kept.name, &sb) == 0 && sb.st_dev == kept.dev && sb.st_ino == kept.ino)
        dir->UnlinkAt(kept.name, false);
}

StrBuf TempStash::PathOf(const StrPtr& name) const
{
    StrBuf path(dirPath);
    // The path only serves error messages; "/tmp" and "/tmp/" both give "/tmp/name".
    if (path.Length() && path[path.Length() - 1] != '/')
        path.Append("/");
    path.Append(&name);
    return path;
}

void TempStash::OnInterrupt(void* data)
{
    auto* stash = static_cast<TempStash*>(data);
    for (VVarTreeNode* n = stash->index->FirstNode(); n; n = VVarTree::NextNode(n))
        stash->Remove(*static_cast<const Kept*>(n->value));
}
