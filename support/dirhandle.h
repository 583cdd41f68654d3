// DirHandle: an open directory through which files are acted on by entry name (openat,
// renameat, unlinkat ...), so that a directory once reached stays the one acted in whatever is
// later renamed or linked along the path to it. Shared by the file objects that live in it; the
// descriptor closes with the last owner. Any thread may call; the kernel serialises the calls.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>

#include "support/strbuf.h"

class DirHandle {
public:
    // Takes ownership of fd, an open directory.
    explicit DirHandle(int fd) : fd(fd) {}
    ~DirHandle();
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;

    int Fd() const { return fd; }

    // Each as its system call relative to this directory, never following a link at `name`:
    // 0 or a descriptor on success, -1 with errno.
    int OpenAt(const StrPtr& name, int flags, int mode = 0666) const;
    int StatAt(const StrPtr& name, struct stat* sb) const;
    int RenameAt(const StrPtr& name, const DirHandle& to, const StrPtr& toName) const;
    int UnlinkAt(const StrPtr& name, bool directory) const;
    int MkdirAt(const StrPtr& name, int mode = 0777) const;

    // Calls `each` with the name of every entry of this directory but "." and "..", in the
    // order the system lists them, until it returns false. False (errno set) when the directory
    // cannot be listed.
    bool ForEachEntry(const std::function<bool(const StrPtr& name)>& each) const;

    // The directory `name` in this one; null (errno set) when it is missing, a link or no
    // directory at all.
    std::shared_ptr<DirHandle> Child(const StrPtr& name) const;
    // An absolute directory path opened as it is: the start of a walk.
    static std::shared_ptr<DirHandle> OpenRoot(const StrPtr& path);

private:
    int fd;
};
