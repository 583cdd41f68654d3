// TempStash: byte strings set aside under a key, each in a file of its own in the temporary
// directory, and taken back later. No descriptor is held in between, so a stash of any size costs
// one (its directory, opened at the first Put). Each file is made new in that directory (O_EXCL,
// mode 0600), written and closed at once; it is read back by its name there, never through a link,
// and only while it is still the file written (a regular file of the same device, inode and size).
// What is not taken back is removed with the stash, or by the interrupt handler. One thread at a
// time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "support/strbuf.h"

class DirHandle;
class Error;

class TempStash {
public:
    TempStash();
    // Removes every file still kept that is still the one written.
    ~TempStash();
    TempStash(const TempStash&) = delete;
    TempStash& operator=(const TempStash&) = delete;

    // Sets a copy of `bytes` aside under `key` (keys compare by the process-wide case mode), in
    // place of what was kept under it before. False when no file could be made or written (e
    // carries the system's reason when there is one); nothing is kept under the key then.
    bool Put(const StrPtr& key, const StrPtr& bytes, Error* e);
    // What was kept under `key`, into `out`: 1, the file removed; 0 when nothing is kept under it;
    // -1 when its file is gone or is not the one written (e carries the system's reason when there
    // is one), which is then left where it is. The key is forgotten either way.
    int Take(const StrPtr& key, StrBuf* out, Error* e);
    // Forgets the key and removes its file.
    void Drop(const StrPtr& key);
    // The number of keys with something kept.
    int Count() const;

private:
    struct Kept;
    class Index;

    bool OpenDirectory(Error* e);
    bool Write(const StrPtr& bytes, Kept* kept, Error* e);
    int ReadBack(const Kept& kept, StrBuf* out, Error* e);
    // Unlinks the file of kept when it is still the one written.
    void Remove(const Kept& kept) const;
    StrBuf PathOf(const StrPtr& name) const;
    static void OnInterrupt(void* data);

    StrBuf dirPath;
    std::shared_ptr<DirHandle> dir;
    std::unique_ptr<Index> index;
    bool registered = false;
};
