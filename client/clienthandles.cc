/*
 * Carries a command's state between server messages through the client's handle table. Both Get
 * functions look under a fixed name first and install a new object only when that finds none, so
 * later calls share the same temporary files or counters. The transfer figures add up in the
 * shared object and are formatted when it is destroyed.
 */
#include "client/clienthandles.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "client/client.h"
#include "client/clientworkspacemsgs.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/md5.h"
#include "support/progress.h"
#include "support/stopwatch.h"

ClientFile::~ClientFile()
{
    delete file;
    delete existing;
    delete entry;
    delete received;
    delete progress;
    delete chunkOffsets;
}

bool ClientFile::TakeContent(ContentKind kind, Error* e)
{
    if (content == NoContent || content == kind) {
        content = kind;
        return true;
    }
    // The message names the file found at open, else the entry to be created, else the bare path
    // text when neither object exists.
    FileSys* named = existing ? existing : entry;
    e->Set(MsgClientWorkspace::MixedContent) << (named ? *named->Path() : workspacePath);
    return false;
}

// --- ClientTempFiles ---------------------------------------------------------------

ClientTempFiles* ClientTempFiles::Get(Client* client, Error* e, int create)
{
    StrPtr name("clientTempFiles");
    // A failed lookup is the normal first-use case, so its error stays in this local and does not
    // reach the caller.
    Error missing;
    if (auto* t = dynamic_cast<ClientTempFiles*>(client->Handles().Get(name, &missing)))
        return t;
    if (!create)
        return nullptr;
    // Callers may pass a null e; the install still needs somewhere to report.
    Error own;
    Error* err = e ? e : &own;
    err->Clear();
    auto* t = new ClientTempFiles;
    if (!client->Handles().Install(name, t, err)) {
        delete t;
        return nullptr;
    }
    return t;
}

// --- CDCStats ----------------------------------------------------------------------

CDCStats::~CDCStats()
{
    if (DebugLevels::Level(DebugDltxfer) <= 2)
        return;
    StrBuf text;
    Summary(text);
    DebugLevels::Print("%s", text.Text());
}

CDCStats* CDCStats::Get(Client* client, Error* e)
{
    StrPtr name("cdcStats");
    Error missing;
    if (auto* s = dynamic_cast<CDCStats*>(client->Handles().Get(name, &missing)))
        return s;
    // Unlike ClientTempFiles::Get, e must not be null here, and whatever it held is lost when a
    // new object is made.
    e->Clear();
    auto* s = new CDCStats;
    if (!client->Handles().Install(name, s, e)) {
        delete s;
        return nullptr;
    }
    return s;
}

void CDCStats::AddTime(StopWatch* watch)
{
    millis += watch->Elapsed();
}

void CDCStats::Summary(StrBuf& out) const
{
    char line[160];
    out.Append("Delta Transfer stats:\n");
    out.Append("files/chunkmaps/chunks count+bytes:\n");
    // 64-bit totals: a transfer of more than 2 GiB is the normal case, not an overflow.
    std::snprintf(line, sizeof line, "%d+%" PRId64 " %d+%" PRId64 " %d+%" PRId64 "\n", filesCount, filesBytes,
                  mapsCount, mapsBytes, chunksCount, chunksBytes);
    out.Append(line);
    // Chunk maps count as cost: 1000 file bytes, 300 chunk bytes and 50 map bytes print "650
    // fewer", while 100, 120 and 10 print "30 more".
    int64_t saved = filesBytes - chunksBytes - mapsBytes;
    std::snprintf(line, sizeof line, "%" PRId64 " %s bytes transferred\n", saved < 0 ? -saved : saved,
                  saved > 0 ? "fewer" : "more");
    out.Append(line);
    NumberBuffer buffer;
    // The formatter is given an int, so longer totals are capped at INT32_MAX milliseconds, about
    // 24.8 days, instead of wrapping.
    int ms = millis > INT32_MAX ? INT32_MAX : int(millis);
    StrPtr seconds = FormatMillisAsSeconds(buffer, ms);
    out.Append("Processing time: ");
    out.Append(&seconds);
    out.Append("s\n");
}
