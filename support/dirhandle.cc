/*
 * Wraps the system calls that act on an entry relative to one held directory descriptor. A walk
 * starts with OpenRoot and goes down with Child, and each step yields a handle with a descriptor
 * of its own. A name should be a single entry, because the no-follow flags cover only the last
 * component of a path.
 */
#include "support/dirhandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

DirHandle::~DirHandle()
{
    if (fd >= 0)
        ::close(fd);
}

int DirHandle::OpenAt(const StrPtr& name, int flags, int mode) const
{
    int got;
    do
        got = ::openat(fd, name.Text(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (got < 0 && errno == EINTR);
    return got;
}

int DirHandle::StatAt(const StrPtr& name, struct stat* sb) const
{
    return ::fstatat(fd, name.Text(), sb, AT_SYMLINK_NOFOLLOW);
}

int DirHandle::RenameAt(const StrPtr& name, const DirHandle& to, const StrPtr& toName) const
{
    return ::renameat(fd, name.Text(), to.fd, toName.Text());
}

int DirHandle::UnlinkAt(const StrPtr& name, bool directory) const
{
    return ::unlinkat(fd, name.Text(), directory ? AT_REMOVEDIR : 0);
}

int DirHandle::MkdirAt(const StrPtr& name, int mode) const { return ::mkdirat(fd, name.Text(), mode_t(mode)); }

bool DirHandle::ForEachEntry(const std::function<bool(const StrPtr& name)>& each) const
{
    // The listing reads through a descriptor of its own: this one stays for the *at calls.
    int listFd = ::dup(fd);
    DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!list) {
        // fdopendir takes over the descriptor only when it succeeds, and closedir then closes it.
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    while (const dirent* d = ::readdir(list)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        // The name lies in storage that the next readdir may reuse, so `each` must copy what it
        // wants to keep.
        if (!each(StrPtr(d->d_name)))
            break;
    }
    ::closedir(list);
    return true;
}

std::shared_ptr<DirHandle> DirHandle::Child(const StrPtr& name) const
{
    int got = OpenAt(name, O_RDONLY | O_DIRECTORY);
    if (got < 0)
        return nullptr;
    return std::make_shared<DirHandle>(got);
}

std::shared_ptr<DirHandle> DirHandle::OpenRoot(const StrPtr& path)
{
    int got;
    // Unlike OpenAt this passes no O_NOFOLLOW, so a link as the last component of the root path is
    // followed.
    do
        got = ::open(path.Text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return nullptr;
    return std::make_shared<DirHandle>(got);
}
