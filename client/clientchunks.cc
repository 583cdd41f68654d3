#include "client/clientchunks.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "client/chunkmap.h"
#include "client/client.h"
#include "client/clientdir.h"
#include "client/clientfilemsgs.h"
#include "client/clientfiles.h"
#include "client/clienthandles.h"
#include "client/clientsend.h"
#include "client/clientmsgs.h"
#include "client/clientvarhandle.h"
#include "client/clientworkspacemsgs.h"
#include "support/blake3digest.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/md5.h"
#include "support/settingstable.h"
#include "support/stopwatch.h"
#include "support/strutil.h"

namespace {

Client* C(Rpc* rpc) { return static_cast<Client*>(rpc); }

void AddTime(CDCStats* stats, StopWatch* watch)
{
    if (stats)
        stats->AddTime(watch);
}

// --- The plan of a file being rebuilt -----------------------------------------------------
// Each entry of the ClientFile's chunk-offset tree holds, before the offsets at which its chunk
// belongs, the chunk's length from the server's map: made negative (less one) once the chunk
// has been written, so that a close can tell a file that still has holes.

int64_t PlannedSize(const StrInts* s) { return s->numbers[0] < 0 ? -s->numbers[0] - 1 : s->numbers[0]; }
bool IsWritten(const StrInts* s) { return s->numbers[0] < 0; }
void MarkWritten(StrInts* s)
{
    if (!IsWritten(s))
        s->numbers[0] = -s->numbers[0] - 1;
}

// A server chunk the client lacks: one more offset for its digest.
bool PlanChunk(StrIntsTree* plan, const ChunkRecord& r, const StrPtr& path, Error* e)
{
    StrInts* at = plan->Get(r.hash);
    if (!at && !(at = plan->Add(r.hash, int64_t(r.size), e))) {
        if (!e->Test())
            e->Set(MsgClientFiles::ErrorOpening);
        return false;
    }
    // One digest cannot stand for chunks of two lengths: such a map describes no file.
    if (PlannedSize(at) != int64_t(r.size)) {
        e->Set(MsgClientWorkspace::ChunkMismatch) << path << r.hash;
        return false;
    }
    if (!at->Append(int64_t(r.offs))) {
        e->Set(MsgClientFiles::ErrorOpening);
        return false;
    }
    return true;
}

// The chunk map of the workspace file, read through the directory its check held.
void MapOfExisting(ClientFile* cf, ChunkMap* local, Error* e)
{
    std::unique_ptr<FileSys> old(FileSys::Create(FileTypeBinary));
    old->ShareHold(cf->existing);
    old->Open(FileOpenRead, e);
    if (e->Test())
        return;
    local->Create(old.get(), e, nullptr);
    Error closing;
    old->Close(&closing);
    if (closing.Test() && !e->Test())
        e->Merge(closing, false);
}

// Copies every chunk that the workspace file already has to its place in the new file, and
// plans the places of the others.
void PlaceLocalChunks(ClientFile* cf, const StrPtr& path, const ChunkMap& server, const ChunkMap& local, Error* e)
{
    std::unique_ptr<FileSys> old(FileSys::Create(FileTypeBinary));
    old->ShareHold(cf->existing);
    old->Open(FileOpenRead, e);
    if (e->Test())
        return;
    std::unique_ptr<ChunkVTree> have(local.MakeTree(e));
    ChunkRecord r;
    server.Rewind();
    while (!e->Test() && server.Next(&r)) {
        auto* mine = static_cast<const ChunkRecord*>(have->Find(&r));
        if (!mine) {
            if (!PlanChunk(cf->chunkOffsets, r, path, e))
                break;
        } else if (mine->size != r.size) {
            e->Set(MsgClientWorkspace::ChunkMismatch) << path << r.hash;
        } else {
            old->CopyRange(int64_t(mine->offs), mine->size, cf->file, int64_t(r.offs), e);
        }
    }
    server.Rewind();
    Error ignored;
    old->Close(&ignored);
}

// The bytes of a rebuilt file reach it out of order, so a digest of the bytes as written says
// nothing: every chunk is checked against its map instead.
void StopReceivedDigest(ClientFile* cf)
{
    if (cf->digestAttached)
        cf->file->SetDigest(nullptr);
    delete cf->received;
    cf->received = nullptr;
    cf->digestAttached = false;
}

// The file that the server's map makes must be the one whose size it announced: its chunks
// within the chunker's bounds and their total that size. Else a small map could make a file
// of any size out of one local chunk, or a sparse one past every disk. The size is optional
// in the open: without it the map is held to what its own entries can describe.
bool MapFitsAnnounced(const ClientFile* cf, const StrPtr& path, const ChunkMap& server, Error* e)
{
    if (cf->announcedSize < 0)
        return server.CheckSize(server.TotalSize(), e);
    if (server.CheckSize(uint64_t(cf->announcedSize), e))
        return true;
    e->Set(MsgClientWorkspace::MapNotOfSize) << path << long(cf->announcedSize);
    return false;
}

// The old file whole into the new one; a size the server announced is the size it must have.
void CopyOldFile(ClientFile* cf, const StrPtr& path, CDCStats* stats, Error* e)
{
    std::unique_ptr<FileSys> old(FileSys::Create(FileTypeBinary));
    old->ShareHold(cf->existing);
    old->Open(FileOpenRead, e);
    if (e->Test())
        return;
    int block = FileSys::BufferSize();
    std::unique_ptr<char[]> buf(new char[size_t(block)]);
    int64_t copied = 0;
    while (!e->Test()) {
        int n = old->Read(buf.get(), block, e);
        if (n <= 0 || e->Test())
            break;
        cf->file->Write(buf.get(), n, e);
        copied += n;
    }
    Error ignored;
    old->Close(&ignored);
    if (stats) {
        ++stats->filesCount;
        stats->filesBytes += copied;
    }
    if (!e->Test() && cf->announcedSize >= 0 && copied != cf->announcedSize)
        e->Set(MsgClientWorkspace::NotOfSize) << path << long(copied) << long(cf->announcedSize);
}

enum PlanResult { NoAnswer, DeltaRefused, PlanMade };

// The server's map set aside for the path, read back and checked against the size announced.
bool TakeServerMap(Client* c, ClientFile* cf, const StrPtr& path, StrBuf* bytes, ChunkMap* server, Error* e)
{
    ClientTempFiles* temps = ClientTempFiles::Get(c, nullptr, 0);
    if (!temps || temps->files.Take(path, bytes, e) <= 0) {
        e->Set(MsgClientWorkspace::KeptMapLost) << path;
        return false;
    }
    server->SetBuf(bytes, e);
    return !e->Test() && MapFitsAnnounced(cf, path, *server, e);
}

// Builds the plan from how the path's map was answered: a delta places the local chunks where
// the server's map wants them, "same" copies the old file. Without an answer there is no plan,
// and a refused delta has none; a plan that fails leaves its reason in e.
PlanResult BuildPlan(Client* c, ClientFile* cf, const StrPtr& path, CDCStats* stats, Error* e)
{
    ChunkAnswers* answers = ChunkAnswers::Get(c, false, nullptr);
    ChunkAnswers::Answer answer;
    StrBuf answered;
    if (!answers || !answers->Take(path, &answer, &answered))
        return NoAnswer;
    // The server has nothing to rebuild from.
    if (answer == ChunkAnswers::Refused)
        return DeltaRefused;
    // The map's bytes, which the map borrows.
    StrBuf bytes;
    ChunkMap server;
    if (answer == ChunkAnswers::Delta) {
        if (!TakeServerMap(c, cf, path, &bytes, &server, e))
            return PlanMade;
        if (stats) {
            ++stats->filesCount;
            stats->filesBytes += int64_t(server.TotalSize());
        }
    }
    cf->chunkOffsets = new StrIntsTree;
    StopReceivedDigest(cf);
    ChunkMap local;
    MapOfExisting(cf, &local, e);
    if (e->Test())
        return PlanMade;
    // The server sends only what was named missing in the local file as it was then; another
    // local file would leave chunks that nobody sends.
    StrBuf now;
    local.DigestHex(&now);
    if (!(now == answered)) {
        e->Set(MsgClientWorkspace::ChangedMeanwhile) << path;
        return PlanMade;
    }
    // Equal maps are the same content: the old file is the new one, chunk for chunk.
    if (answer == ChunkAnswers::Same)
        CopyOldFile(cf, path, stats, e);
    else
        PlaceLocalChunks(cf, path, server, local, e);
    return PlanMade;
}

bool ChunkMatches(const StrInts* at, const StrPtr& hash, const StrPtr& data)
{
    if (int64_t(data.Length()) != PlannedSize(at))
        return false;
    unsigned char digest[Blake3Digest::Size];
    Blake3Digest::DigestBuffer(data.Text(), data.Length(), digest);
    StrBuf hex;
    StrUtil::HexEncode(digest, Blake3Digest::Size, hex);
    return hex == hash;
}

void WriteChunk(Client* c, ClientFile* cf, const StrPtr& path, const StrPtr& hash, const StrPtr& data,
                CDCStats* stats, Error* e)
{
    if (stats) {
        ++stats->chunksCount;
        stats->chunksBytes += data.Length();
    }
    c->CountBytesReceived(data.Length());
    // A chunk has a place only in the plan of an agreed delta; dropped, it would leave a hole
    // that the close commits as the new content.
    if (!cf->existing) {
        e->Set(MsgClientWorkspace::NoDeltaAgreed) << path;
        return;
    }
    if (!cf->chunkOffsets) {
        PlanResult plan = BuildPlan(c, cf, path, stats, e);
        if (!e->Test() && plan != PlanMade)
            e->Set(MsgClientWorkspace::NoDeltaAgreed) << path;
    }
    if (e->Test())
        return;
    StrInts* at = cf->chunkOffsets->Get(hash);
    if (!at)
        return;
    if (!ChunkMatches(at, hash, data)) {
        e->Set(MsgClientWorkspace::ChunkMismatch) << path << hash;
        return;
    }
    for (int64_t i = 1; i < at->count && !e->Test(); ++i) {
        cf->file->Seek(at->numbers[i], e);
        if (!e->Test())
            cf->file->Write(data, e);
    }
    if (!e->Test())
        MarkWritten(at);
}

// A message without a chunk: the new content is made of local chunks alone. Where the map was
// answered, they are placed as the server's map says (the old file as it is only when the maps
// agree; a map whose delta was refused agrees with nothing); without a map the server vouches
// for the old file, which is copied whole. Either is done once: a repeated message adds nothing.
void CopyLocalContent(Client* c, ClientFile* cf, const StrPtr& path, CDCStats* stats, Error* e)
{
    if (!cf->existing || cf->chunkOffsets || cf->oldFileCopied)
        return;
    PlanResult plan = BuildPlan(c, cf, path, stats, e);
    if (e->Test() || plan == PlanMade)
        return;
    if (plan == DeltaRefused) {
        e->Set(MsgClientWorkspace::NoDeltaAgreed) << path;
        return;
    }
    cf->oldFileCopied = true;
    CopyOldFile(cf, path, stats, e);
}

// One "client-WriteFileChunks": a chunk (`hash` and `data`), or without one the local content.
void WriteContent(Client* c, ClientFile* cf, const StrPtr& path, const StrPtr* hash, const StrPtr* data,
                  CDCStats* stats, Error* e)
{
    // Chunk maps describe raw bytes; a writer that translates would turn them into other bytes.
    if (cf->existing && !ClientSend::ReadsRawBytes(cf->file))
        e->Set(MsgClientWorkspace::TranslatedChunks) << path;
    else if (hash)
        WriteChunk(c, cf, path, *hash, *data, stats, e);
    else
        CopyLocalContent(c, cf, path, stats, e);
}

ClientFile* FindFile(Client* c, const StrPtr& handle, Error* e)
{
    LastChance* held = c->Handles().Get(handle, e);
    if (e->Test())
        return nullptr;
    auto* cf = dynamic_cast<ClientFile*>(held);
    if (!cf)
        e->Set(MsgHandle::NoSuch) << handle;
    return cf;
}

// --- Answering the server's map -----------------------------------------------------------

// The digests the client lacks, in batches that each fit one I/O buffer; the last batch carries
// the MD5 of all of them. No digest at all is one batch of none.
void SendNeeded(Client* c, const ChunkVArray& needed, const StrPtr& confirm)
{
    int total = needed.Count();
    int per = total ? FileSys::BufferSize() / std::max(1, needed.Record(0)->hash.Length()) : 1;
    per = std::max(per, 1);
    MD5 all;
    int sent = 0;
    do {
        int n = std::min(per, total - sent);
        StrBuf data;
        for (int i = 0; i < n; ++i) {
            const StrBuf& hash = needed.Record(sent + i)->hash;
            data.Append(&hash);
            all.Update(hash);
        }
        sent += n;
        c->SetVar("data", data);
        c->SetVar("total", total);
        c->SetVar("count", n);
        c->SetVar("status", "exists");
        if (sent == total) {
            StrBuf digest;
            all.Final(digest);
            c->SetVar("digest", digest);
        }
        c->Confirm(&confirm, "status");
    } while (sent < total);
}

// The chunks of the server's map that the held file lacks, with the local map; false, with the
// reason in status or e, when no delta is to be had.
bool LocalDelta(FileSys* held, const ChunkMap& server, ChunkMap* local, std::unique_ptr<ChunkVArray>* needed,
                StrBuf* status, Error* e)
{
    if (!ClientChunkHandlers::MapOfHeld(held, local, e)) {
        if (!e->Test())
            status->Set("missing");
        return false;
    }
    needed->reset(server.Missing(*local, e));
    if (e->Test())
        return false;
    return !(*needed)->Count() || server.WithinThreshold(uint64_t((*needed)->Count()), status, true);
}

// Compares the server's map with the workspace file and answers with what the client lacks;
// false, with the reason in status or e, when no delta is to be had.
bool AnswerMap(Client* c, const StrPtr& path, const ChunkMap& server, const StrPtr& confirm, StrBuf* status, Error* e)
{
    if (!SettingsTable::Value(TuneNetDeltaTransferMinsize) || !SettingsTable::Value(TuneNetDeltaTransferThreshold)) {
        status->Set("Delta Transfer disabled");
        return false;
    }
    std::unique_ptr<FileSys> held = ClientChunkHandlers::HoldLocal(c, path, e);
    if (!held)
        return false;
    if (!(held->Stat() & FileStatExists)) {
        status->Set("missing");
        return false;
    }
    ClientTempFiles* temps = ClientTempFiles::Get(c, e, 1);
    ChunkAnswers* answers = temps ? ChunkAnswers::Get(c, true, e) : nullptr;
    if (!answers)
        return false;
    StrBuf serverDigest;
    server.DigestHex(&serverDigest);
    if (serverDigest.IsEmpty()) {
        status->Set("Empty chunk map veryfy hash");
        return false;
    }
    // Chunks the chunker cannot make describe no file: no delta is built on them.
    if (!server.CheckSize(server.TotalSize(), e))
        return false;
    ChunkMap local;
    std::unique_ptr<ChunkVArray> needed;
    bool delta = LocalDelta(held.get(), server, &local, &needed, status, e);
    StrBuf localDigest;
    if (delta)
        local.DigestHex(&localDigest);
    // No chunk missing is not yet the same file: the new content may be the old one cut short
    // or rearranged. Only equal maps are the same content, and only a delta needs the server's
    // map again: a "same" file keeps nothing.
    bool same = delta && needed->Count() == 0 && localDigest == serverDigest;
    if (delta && !same && !temps->files.Put(path, server.GetBytes(), e)) {
        if (!e->Test())
            e->Set(MsgClientFiles::ErrorOpening);
        delta = false;
    }
    if (!delta || same)
        temps->files.Drop(path);
    if (!delta) {
        answers->Record(path, ChunkAnswers::Refused, StrPtr());
        return false;
    }
    answers->Record(path, same ? ChunkAnswers::Same : ChunkAnswers::Delta, localDigest);
    if (same) {
        c->SetVar("status", "same");
        c->Confirm(&confirm, "status");
        return true;
    }
    SendNeeded(c, *needed, confirm);
    return true;
}

} // namespace

// --- ChunkAnswers ---------------------------------------------------------------------------

ChunkAnswers* ChunkAnswers::Get(Client* client, bool create, Error* e)
{
    StrPtr name("chunkAnswers");
    Error missing;
    if (auto* a = dynamic_cast<ChunkAnswers*>(client->Handles().Get(name, &missing)))
        return a;
    if (!create)
        return nullptr;
    Error own;
    auto* a = new ChunkAnswers;
    if (!client->Handles().Install(name, a, e ? e : &own)) {
        delete a;
        return nullptr;
    }
    return a;
}

void ChunkAnswers::Record(const StrPtr& path, Answer answer, const StrPtr& localDigest)
{
    StrBuf value;
    value.Append(answer == Delta ? "D" : answer == Same ? "S" : "R");
    value.Append(&localDigest);
    answers.SetVar(path, value);
}

bool ChunkAnswers::Take(const StrPtr& path, Answer* answer, StrBuf* localDigest)
{
    StrPtr* v = answers.GetVar(path);
    if (!v || !v->Length())
        return false;
    *answer = (*v)[0] == 'D' ? Delta : (*v)[0] == 'S' ? Same : Refused;
    localDigest->Set(v->Text() + 1, v->Length() - 1);
    answers.Remove(path);
    return true;
}

bool ChunkAnswers::Rebuilds(const StrPtr& path)
{
    StrPtr* v = answers.GetVar(path);
    return v && v->Length() && ((*v)[0] == 'D' || (*v)[0] == 'S');
}

// --- The workspace file of a map ---------------------------------------------------------------

std::unique_ptr<FileSys> ClientChunkHandlers::HoldLocal(Client* c, const StrPtr& path, Error* e)
{
    // A file the client may not reach is never read for the server, not even by its chunks.
    std::unique_ptr<FileSys> held(FileSys::Create(FileTypeBinary));
    held->Set(path);
    if (!c->CheckClientFile(held.get(), e, 0))
        return nullptr;
    ClientDir::Hold(c, held.get(), false);
    return held;
}

bool ClientChunkHandlers::MapOfHeld(FileSys* held, ChunkMap* local, Error* e)
{
    // By the name again, a link swapped in after the check would have the server's guesses
    // about any file confirmed: what exists and what is read is what the hold reaches.
    if (!(held->Stat() & FileStatExists))
        return false;
    std::unique_ptr<FileSys> file(FileSys::Create(FileTypeBinary));
    file->ShareHold(held);
    file->Open(FileOpenRead, e);
    if (e->Test())
        return false;
    local->Create(file.get(), e, nullptr);
    Error closing;
    file->Close(&closing);
    if (closing.Test() && !e->Test())
        e->Merge(closing, false);
    return !e->Test();
}

// --- Handlers -------------------------------------------------------------------------------

void ClientChunkHandlers::ReceiveMap(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* pathVar = c->FileNameDict()->GetRequiredVar("path", e);
    StrPtr* indexVar = c->GetRequiredVar("index", e);
    // Every answer goes to "confirm": a message without it could only leave the server waiting.
    StrPtr* confirmVar = c->GetRequiredVar("confirm", e);
    if (!pathVar || !indexVar || !confirmVar || e->GetSeverity() >= E_WARN)
        return;
    StrBuf path(*pathVar), confirm(*confirmVar);
    int level = DebugLevels::Level(DebugDltxfer);
    if (level == 5)
        DebugLevels::Print("clientChunkMap: %s\n", path.Text());
    CDCStats* stats = nullptr;
    if (level >= 1 && !(stats = CDCStats::Get(c, e)))
        return;
    StopWatch watch;
    std::unique_ptr<ChunkMap> server = c->ChunkMapFromVars(e);
    if (!server) {
        AddTime(stats, &watch);
        return;
    }
    if (stats) {
        ++stats->mapsCount;
        stats->mapsBytes += server->GetBytes().Length();
    }
    StrBuf status;
    if (!AnswerMap(c, path, *server, confirm, &status, e)) {
        // A refused delta is the server's to handle (it sends the file whole): the reason goes
        // to it, and the command goes on.
        if (status.IsEmpty() && e->Test())
            e->Format(&status, EF_NEWLINE);
        else if (status.IsEmpty())
            status.Set("Client error");
        e->Clear();
        c->SetVar("status", status);
        c->Confirm(&confirm, "status");
    }
    AddTime(stats, &watch);
}

void ClientChunkHandlers::WriteChunks(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* handleVar = c->GetRequiredVar("handle", e);
    StrPtr* pathVar = c->FileNameDict()->GetRequiredVar("path", e);
    if (!handleVar || !pathVar)
        return;
    StrBuf handle(*handleVar), path(*pathVar);
    StrPtr* hash = c->GetVar("hash");
    StrPtr* data = c->GetVar("data");
    bool chunk = hash && data;
    // Without disk traffic "client-OpenFile" kept no file to write into.
    if (ClientFileHandlers::NullSync()) {
        if (chunk)
            c->CountBytesReceived(data->Length());
        return;
    }
    ClientFile* cf = FindFile(c, handle, e);
    if (!cf || cf->failed) {
        if (cf && e->Test())
            cf->failed = 1;
        c->HandlerError(e);
        return;
    }
    CDCStats* stats = nullptr;
    if (DebugLevels::Level(DebugDltxfer) >= 1 && !(stats = CDCStats::Get(c, e))) {
        c->HandlerError(e);
        return;
    }
    StopWatch watch;
    if (cf->TakeContent(ClientFile::ChunkContent, e))
        WriteContent(c, cf, path, chunk ? hash : nullptr, data, stats, e);
    if (e->Test())
        cf->failed = 1;
    c->HandlerError(e);
    AddTime(stats, &watch);
}

void ClientChunkHandlers::BeforeClose(Client* c, ClientFile* cf, Error* e)
{
    if (cf->failed || !cf->existing)
        return;
    StrBuf path(*cf->existing->Path());
    // Told what to send, the server sent no chunk message at all: what it did not send is
    // missing, and a file with nothing to send is its local chunks in the server's order.
    if (!cf->chunkOffsets) {
        ChunkAnswers* answers = ChunkAnswers::Get(c, false, nullptr);
        if (cf->written || cf->oldFileCopied || !answers || !answers->Rebuilds(path))
            return;
        BuildPlan(c, cf, path, nullptr, e);
        if (e->Test() || !cf->chunkOffsets)
            return;
    }
    int missing = 0;
    cf->chunkOffsets->Seek(nullptr);
    while (void* v = cf->chunkOffsets->Next())
        if (!IsWritten(static_cast<StrInts*>(v)))
            ++missing;
    if (missing)
        e->Set(MsgClientWorkspace::ChunksMissing) << path << missing;
}
