// The named per-command objects of the file and transfer handlers, kept in the client's handle
// table between the server's calls: ClientFile (a file being received), ClientTempFiles (the
// temporary files of a command) and CDCStats (delta-transfer figures). Each owns what it points
// to and is deleted by its handler or by the table; the dispatch thread alone uses them.
#pragma once

#include <cstdint>

#include "client/clienttrees.h"
#include "support/handletable.h"
#include "support/strbuf.h"
#include "support/tempstash.h"

class Client;
class Error;
class FileSys;
class MD5;
class ProgressReport;
class StopWatch;

class ClientFile : public LastChance {
public:
    ClientFile() = default;
    // The file first (a file still marked delete-on-close is removed with it), then what
    // came with it; the base then records the failure flag under the handle's name.
    ~ClientFile() override;

    FileSys* file = nullptr;
    FileSys* existing = nullptr;
    // The checked workspace entry, when nothing was there at open, that a committed close
    // renames the received file to.
    FileSys* entry = nullptr;
    StrBuf workspacePath;
    StrBuf diffFlags;
    StrBuf linkTarget;
    int64_t written = 0;
    StrBuf serverDigest;
    MD5* received = nullptr;
    // True when `received` is fed by the file object itself as it writes.
    bool digestAttached = false;
    ProgressReport* progress = nullptr;
    StrIntsTree* chunkOffsets = nullptr;
    // Set once a chunk-free message without a map copied the old file whole: it is copied once.
    bool oldFileCopied = false;
    // The size the server announced for the new content ("fileSize", else "serverSize"), which
    // a chunk map must describe; -1 when it named none.
    int64_t announcedSize = -1;
    int diffOrMatch = 0;
    int64_t modTime = 0;

    // The content of a handle comes one way: plain bytes ("client-WriteFile") or a rebuild
    // from chunks ("client-WriteFileChunks"). Mixed, the bytes would land beside or over the
    // rebuilt file and make one that neither the map nor the plain data described.
    enum ContentKind { NoContent, PlainContent, ChunkContent };
    // Takes content of `kind` from now on; false, with the reason in e, when the handle took
    // the other kind before.
    bool TakeContent(ContentKind kind, Error* e);

private:
    ContentKind content = NoContent;
};

class ClientTempFiles : public LastChance {
public:
    // The command's object under "clientTempFiles"; a new empty one when there is none and
    // `create` is set; null when there is none or it cannot be installed.
    static ClientTempFiles* Get(Client* client, Error* e, int create);

    // What a handler sets aside for a later message about the same workspace path, keyed by
    // that path; removed with this object.
    TempStash files;
};

class CDCStats : public LastChance {
public:
    // Writes the summary to the debug output when the "dltxfer" level is above 2.
    ~CDCStats() override;

    // The command's object under "cdcStats", installed zeroed on first use; null when the
    // install fails.
    static CDCStats* Get(Client* client, Error* e);

    void AddTime(StopWatch* watch);
    // The summary lines, as the destructor writes them.
    void Summary(StrBuf& out) const;

    int filesCount = 0;
    int64_t filesBytes = 0;
    int mapsCount = 0;
    int64_t mapsBytes = 0;
    int chunksCount = 0;
    int64_t chunksBytes = 0;
    int64_t millis = 0;
};
