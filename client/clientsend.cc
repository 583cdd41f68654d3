#include "client/clientsend.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "client/chunkmap.h"
#include "client/client.h"
#include "client/clientfilemsgs.h"
#include "client/clientprogress.h"
#include "client/clientsendmsgs.h"
#include "client/clientuser.h"
#include "client/clientvarhandle.h"
#include "support/blake3digest.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/md5.h"
#include "support/progress.h"
#include "support/settingstable.h"
#include "support/strdict.h"
#include "support/strutil.h"

namespace {

// The protocol levels at which the answers change.
constexpr int kTimeWithOpen = 16;      // at or below: "time" goes with "open", no digest at the end
constexpr int kSizeInAnswer = 18;      // above: the final answer carries "fileSize"
constexpr int kReopenWritable = 41;    // above: "reopen" leaves the file writable

Client* C(Rpc* rpc) { return static_cast<Client*>(rpc); }

bool Dropped(Client* c) { return c->SendError().Test() || c->RecvError().Test(); }

bool Copy(Client* c, const char* name, StrBuf* out)
{
    StrPtr* v = c->GetVar(name);
    out->Set(v ? *v : StrPtr(""));
    return v != nullptr;
}

bool Required(StrDict* from, const char* name, StrBuf* out, Error* e)
{
    StrPtr* v = from->GetRequiredVar(name, e);
    out->Set(v ? *v : StrPtr(""));
    return v != nullptr;
}

int DigestKind(const StrPtr& name)
{
    if (name == StrPtr("md5"))
        return 1;
    if (name == StrPtr("GitText"))
        return 2;
    if (name == StrPtr("GitBinary"))
        return 3;
    if (name == StrPtr("sha256"))
        return 4;
    return 0;
}

// A time the server names: seconds since the epoch as plain decimal digits, held in 64 bits so
// that it does not wrap in 2038. Anything else is no time at all.
bool ServerTime(const StrPtr& text, int64_t* out)
{
    if (text.IsEmpty() || text.Length() > 18)
        return false;
    int64_t v = 0;
    for (int i = 0; i < text.Length(); ++i) {
        char ch = text.Text()[i];
        if (ch < '0' || ch > '9')
            return false;
        v = v * 10 + (ch - '0');
    }
    *out = v;
    return true;
}

// The variables of the request, copied out of the message: answers the handler makes replace
// the message it reads from.
struct SendVars {
    StrBuf path, handle, open, write, confirm, decline, perms, chunkWrite, chunkMapWrite;
    StrBuf serverDigest, pendingDigest, digestType, depotTime, skipDigest, index, chunkMapHandle;
    bool hasPerms = false, hasChunkWrite = false, hasChunkMapWrite = false, hasServerDigest = false;
    bool hasPendingDigest = false, hasDigestType = false, revertUnchanged = false, hasDepotTime = false;
    bool reopen = false, skipDigestCheck = false, hasIndex = false, hasChunkMapHandle = false;
    bool hasChunkMap = false;
    // Echoed in every map piece and chunk: depotFile, depotRev, depotChange, lbrChange,
    // chunkToken, index.
    StrBuf echoed[6];
};

const char* const kEchoedNames[6] = { "depotFile", "depotRev", "depotChange", "lbrChange", "chunkToken", "index" };

void ReadVars(Client* c, SendVars* v, Error* e)
{
    Required(c->FileNameDict(), "path", &v->path, e);
    Required(c, "handle", &v->handle, e);
    Required(c, "open", &v->open, e);
    Required(c, "write", &v->write, e);
    Required(c, "confirm", &v->confirm, e);
    Required(c, "decline", &v->decline, e);
    v->hasPerms = Copy(c, "perms", &v->perms);
    v->hasChunkWrite = Copy(c, "chunkWrite", &v->chunkWrite);
    v->hasChunkMapWrite = Copy(c, "chunkMapWrite", &v->chunkMapWrite);
    v->hasServerDigest = Copy(c, "serverDigest", &v->serverDigest);
    v->hasPendingDigest = Copy(c, "pendingDigest", &v->pendingDigest);
    v->hasDigestType = Copy(c, "digestType", &v->digestType);
    v->revertUnchanged = c->GetVar("revertUnchanged") != nullptr;
    v->hasDepotTime = Copy(c, "depotTime", &v->depotTime);
    v->reopen = c->GetVar("reopen") != nullptr;
    v->skipDigestCheck = Copy(c, "skipDigestCheck", &v->skipDigest);
    v->hasIndex = Copy(c, "index", &v->index);
    v->hasChunkMapHandle = Copy(c, "chunkMapHandle", &v->chunkMapHandle);
    v->hasChunkMap = c->GetVar("chunkMap") != nullptr;
}

// The progress report of a transfer, when the user interface offers a display for its size.
std::unique_ptr<ProgressReport> StartProgress(Client* c, int64_t size, const StrPtr& description, int units,
                                              uint64_t total)
{
    ClientUser* ui = c->GetUi();
    ClientProgress* display = ui ? ui->MakeProgressForSize(1, size) : nullptr;
    if (!display)
        return nullptr;
    auto report = std::make_unique<ClientProgressReport>(display);
    report->Description(description);
    report->Units(units);
    report->Total(total);
    return report;
}

// Size and modification time of the file on disk: a change between making its map and
// sending it shows in either.
struct DiskState {
    int64_t size = -1;
    struct timespec mtime = {};
    bool operator==(const DiskState& o) const
    {
        return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

DiskState StateOf(FileSys* f) { return DiskState{ f->GetSize(), f->ModTimeNs() }; }

// One request being answered.
struct Sending {
    Sending(Client* client, SendVars& vars, FileSys* file) : c(client), v(vars), f(file), level(client->GetPeerLevel()) {}

    Client* c;
    SendVars& v;
    FileSys* f;
    int level;
    int64_t modTime = 0;
    int64_t size = 0;
    int64_t sent = 0;
    MD5 md5;
    bool chunked = false;
};

// --- Unchanged files ------------------------------------------------------------------

void SkipDigest(Client* c, const SendVars& v, FileSys* f, Error* e)
{
    c->SetVar("status", "same");
    c->SetVar("digest", v.skipDigest);
    c->Confirm(&v.confirm);
    if (c->GetPeerLevel() > kReopenWritable && v.reopen) {
        f->RewriteInPlace(PermReadWrite, e);
    } else if (v.hasPerms) {
        Error ignored;
        f->RewriteInPlace(FileSys::PermissionFromText(v.perms.Text()), &ignored);
    }
    c->HandlerError(e);
}

// The name of the digest variable to answer with when the file is what the server holds, else
// null. A file that cannot be digested counts as changed.
const char* UnchangedDigest(Sending& s, StrBuf* local)
{
    const SendVars& v = s.v;
    Error ignored;
    if (v.hasDigestType) {
        s.f->ComputeDigest(DigestKind(v.digestType), local, &ignored);
        return !ignored.Test() && v.hasServerDigest && *local == v.serverDigest ? "sha" : nullptr;
    }
    if (!v.hasPendingDigest && !v.hasServerDigest)
        return nullptr;
    // Digested as the server stores it: Unicode files in its character set.
    s.f->SetCharSetCvt(s.c->GetContentConverter(1));
    s.f->Md5Digest(local, &ignored);
    if (ignored.Test())
        return nullptr;
    if ((v.hasServerDigest && *local == v.serverDigest) || (v.hasPendingDigest && *local == v.pendingDigest))
        return "digest";
    return nullptr;
}

bool AnswerUnchanged(Sending& s, Error* e)
{
    StrBuf local;
    const char* name = UnchangedDigest(s, &local);
    if (!name)
        return false;
    Client* c = s.c;
    const SendVars& v = s.v;
    c->SetVar("status", "same");
    c->SetVar(name, local);
    c->Confirm(&v.confirm);
    if (v.hasPerms && v.revertUnchanged) {
        int64_t when = 0;
        if (v.hasDepotTime && (s.f->Stat() & FileStatWritable) && ServerTime(v.depotTime, &when)) {
            s.f->SetModTimeToApply(when);
            s.f->ApplyModTime(e);
        }
        if (!e->Test())
            s.f->RewriteInPlace(FileSys::PermissionFromText(v.perms.Text()), e);
    }
    c->HandlerError(e);
    return true;
}

// --- Chunk maps -----------------------------------------------------------------------

struct Plan {
    bool map = false;
    bool delta = false;
};

// Delta upload needs both chunk functions, the tunables and a server map; a map alone is sent
// when the server can store it. Neither for files whose read path changes their bytes.
Plan Decide(Sending& s, Error* e)
{
    const SendVars& v = s.v;
    Plan p;
    uint64_t minSize = uint64_t(SettingsTable::Value(TuneNetDeltaTransferMinsize));
    bool threshold = SettingsTable::Value(TuneNetDeltaTransferThreshold) != 0;
    bool bigEnough = uint64_t(s.size) >= minSize;
    if (!ClientSend::ReadsRawBytes(s.f))
        return p;
    p.delta = minSize && threshold && v.hasChunkWrite && v.hasChunkMapWrite && bigEnough;
    if (p.delta && v.hasChunkMapHandle) {
        LastChance* held = s.c->Handles().Get(v.chunkMapHandle, e);
        if (e->Test())
            return p;
        p.delta = held && !held->failed;
    } else if (p.delta) {
        p.delta = v.hasChunkMap;
    }
    p.map = p.delta || (v.hasChunkMapWrite && threshold && bigEnough);
    return p;
}

void MakeMap(Sending& s, ChunkMap* local, Error* e)
{
    std::unique_ptr<FileSys> raw(s.c->MakeFileFor(s.v.path, FileTypeBinary, nullptr, e));
    if (!raw) {
        if (!e->Test())
            e->Set(MsgClientFiles::ErrorOpening);
        return;
    }
    raw->Open(FileOpenRead, e);
    if (e->Test())
        return;
    local->Create(raw.get(), e, &s.md5);
    Error ignored;
    raw->Close(e->Test() ? &ignored : e);
}

void SetEchoed(Client* c, const SendVars& v)
{
    for (int i = 0; i < 6; ++i)
        c->SetVar(kEchoedNames[i], v.echoed[i]);
}

void SendMap(Sending& s, ChunkMap* local, Error* e)
{
    Client* c = s.c;
    for (int i = 0; i < 6; ++i)
        Required(c, kEchoedNames[i], &s.v.echoed[i], e);
    if (e->Test())
        return;
    MakeMap(s, local, e);
    if (e->Test())
        return;
    const StrBuf& bytes = local->GetBytes();
    MD5 whole;
    whole.Update(bytes);
    StrBuf digest;
    whole.Final(digest);
    int block = FileSys::BufferSize();
    for (int at = 0; at < bytes.Length() && !Dropped(c);) {
        int n = std::min(block, bytes.Length() - at);
        c->SetVar("data", StrPtr(bytes.Text() + at, n));
        SetEchoed(c, s.v);
        at += n;
        if (at == bytes.Length()) {
            c->SetVar("fileSize", (long long)s.size);
            c->SetVar("digest", digest);
        }
        c->Invoke(s.v.chunkMapWrite.Text());
    }
}

// Up to `want` bytes from the file's position, fewer only at its end.
void ReadUpTo(FileSys* f, StrBuf* out, int want, Error* e)
{
    out->Clear();
    char* room = out->Alloc(want);
    int got = 0;
    while (room && got < want) {
        int n = f->Read(room + got, want - got, e);
        if (n <= 0 || e->Test())
            break;
        got += n;
    }
    out->SetLength(got);
}

// What goes is what the map promised: a chunk that no longer has its length and digest means
// the file changed after it was mapped, and the server must not take it.
bool IsChunk(const StrBuf& data, const ChunkRecord& r)
{
    if (uint32_t(data.Length()) != r.size)
        return false;
    unsigned char d[Blake3Digest::Size];
    Blake3Digest::DigestBuffer(data.Text(), data.Length(), d);
    StrBuf hex;
    StrUtil::HexEncode(d, Blake3Digest::Size, hex);
    return hex == r.hash;
}

void SendChunks(Sending& s, const ChunkVArray& list, Error* e)
{
    Client* c = s.c;
    const SendVars& v = s.v;
    int count = list.Count();
    std::unique_ptr<ProgressReport> progress = StartProgress(c, count, v.path, 5, uint64_t(count));
    StrBuf data;
    for (int i = 0; i < count && !Dropped(c) && !e->Test(); ++i) {
        const ChunkRecord& r = *list.Record(i);
        s.f->Seek(int64_t(r.offs), e);
        if (!e->Test())
            ReadUpTo(s.f, &data, int(r.size), e);
        if (e->Test())
            break;
        if (!IsChunk(data, r)) {
            e->Set(MsgClientSend::ChangedWhileSent) << v.path;
            break;
        }
        c->SetVar("data", data);
        for (int k = 0; k < 4; ++k)
            c->SetVar(kEchoedNames[k], v.echoed[k]);
        c->SetVar("offset", (long long)r.offs);
        c->SetVar("size", (long long)r.size);
        c->SetVar("hash", r.hash);
        c->SetVar("hashType", 0);
        c->SetVar("compression", 0);
        c->SetVar("chunkToken", v.echoed[4]);
        c->SetVar("handle", v.handle);
        c->SetVar("index", v.echoed[5]);
        c->Invoke(v.chunkWrite.Text());
        c->CountBytesSent(data.Length());
        if (progress)
            progress->Position(uint64_t(i), e->Test() ? 2 : 0);
    }
    if (progress)
        progress->Position(uint64_t(count), e->Test() ? 2 : 1);
}

// True when the delta decided the transfer (chunks went, or it failed); false when the file is
// better sent whole.
bool SendDelta(Sending& s, const ChunkMap& local, Error* e)
{
    std::unique_ptr<ChunkVArray> list;
    if (std::unique_ptr<ChunkMap> server = s.c->ChunkMapFromVars(e))
        list.reset(local.Missing(*server, e));
    // Without the server's map every chunk would be missing and the answer a decline: nothing
    // is worth sending.
    if (e->Test())
        return true;
    if (!local.WithinThreshold(uint64_t(list->Count()), nullptr, true))
        return false;
    SendChunks(s, *list, e);
    s.sent = s.size;
    s.chunked = true;
    return true;
}

void SendMapped(Sending& s, bool delta, Error* e)
{
    DiskState before = StateOf(s.f);
    ChunkMap local;
    SendMap(s, &local, e);
    if (e->Test() || (delta && SendDelta(s, local, e)))
        return;
    // The map pass has fed the file digest already.
    ClientSend::SendWhole(s.c, s.f, nullptr, &s.sent, s.size, s.level > kTimeWithOpen, s.v.handle, s.v.write,
                          s.v.path, e);
    if (!e->Test() && (uint64_t(s.sent) != local.TotalSize() || !(StateOf(s.f) == before)))
        e->Set(MsgClientSend::ChangedWhileSent) << s.v.path;
}

// --- Changed files --------------------------------------------------------------------

void SendContent(Sending& s, Error* e)
{
    Plan p = Decide(s, e);
    if (e->Test())
        return;
    s.f->SetCharSetCvt(s.c->GetContentConverter(1));
    if (p.map) {
        SendMapped(s, p.delta, e);
        return;
    }
    ClientSend::SendWhole(s.c, s.f, &s.md5, &s.sent, s.size, s.level > kTimeWithOpen, s.v.handle, s.v.write,
                          s.v.path, e);
}

// The mode goes to a file that was sent: one whose open or read failed is left as it was.
void CloseAndSetMode(Sending& s, Error* e)
{
    Error closed;
    s.f->Close(&closed);
    if (closed.Test()) {
        if (!e->Test())
            *e = closed;
        return;
    }
    if (e->Test())
        return;
    if (!s.v.reopen && s.v.hasPerms)
        s.f->RewriteInPlace(FileSys::PermissionFromText(s.v.perms.Text()), e);
    else if (s.level > kReopenWritable && s.v.reopen)
        s.f->RewriteInPlace(PermReadWrite, e);
}

void FinalAnswer(Sending& s, Error* e)
{
    Client* c = s.c;
    if (s.level > kTimeWithOpen) {
        if (s.level > kSizeInAnswer)
            c->SetVar("fileSize", (long long)s.sent);
        StrBuf digest;
        s.md5.Final(digest);
        c->SetVar("digest", digest);
        if (s.modTime)
            c->SetVar("time", (long long)s.modTime);
    }
    bool echoIndex = s.chunked && s.v.hasIndex;
    if (s.chunked)
        c->SetVar("chunking", "");
    if (echoIndex)
        c->SetVar("index", s.v.index);
    c->Confirm(e->Test() ? &s.v.decline : &s.v.confirm, echoIndex ? "index" : nullptr);
    c->HandlerError(e);
}

void SendChanged(Sending& s, Error* e)
{
    Client* c = s.c;
    if (s.modTime && s.level <= kTimeWithOpen)
        c->SetVar("time", (long long)s.modTime);
    s.f->Open(FileOpenRead, e);
    if (!e->Test()) {
        s.size = std::max<int64_t>(s.f->GetSize(), 0);
        c->SetVar("fileSize", (long long)s.size);
    }
    c->CountFileSent();
    c->Confirm(&s.v.open);
    if (!e->Test())
        SendContent(s, e);
    CloseAndSetMode(s, e);
    FinalAnswer(s, e);
}

} // namespace

bool ClientSend::ReadsRawBytes(FileSys* f)
{
    int type = f->GetType();
    int kind = type & FileKindMask;
    int ends = type & FileLineEndMask;
    // Line-end codes 2 to 4 translate; the others (none, local) leave the bytes as they are.
    bool rawEnds = ends != 0x2000 && ends != 0x3000 && ends != 0x4000;
    return (kind == FileTypeText || kind == FileTypeBinary) && !(type & FileModCompressMask) && rawEnds &&
           f->HasOwnIo();
}

void ClientSend::SendWhole(Client* c, FileSys* f, MD5* md5, int64_t* sent, int64_t size, bool digestOn,
                           const StrPtr& handle, const StrPtr& write, const StrPtr& path, Error* e)
{
    std::unique_ptr<ProgressReport> progress = StartProgress(c, size, path, 3, uint64_t(size) / 1024);
    int block = FileSys::BufferSize();
    std::unique_ptr<char[]> buffer(new char[size_t(block)]);
    StrBuf func(write);
    while (!Dropped(c)) {
        int n = f->Read(buffer.get(), block, e);
        if (e->Test()) {
            if (progress)
                progress->Position(uint64_t(*sent) / 1024, 2);
            break;
        }
        if (n <= 0) {
            if (progress)
                progress->Position(uint64_t(size) / 1024, 1);
            break;
        }
        *sent += n;
        if (progress)
            progress->Position(uint64_t(*sent) / 1024, 0);
        if (digestOn && md5)
            md5->Update(buffer.get(), n);
        c->CountBytesSent(n);
        c->SetVar("data", StrPtr(buffer.get(), n));
        c->SetVar("handle", handle);
        c->Invoke(func.Text());
    }
}

void ClientSend::SendFile(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    SendVars v;
    ReadVars(c, &v, e);
    // A missing required variable is fatal and stays for the dispatcher.
    if (e->Test()) {
        c->HandlerError(e);
        return;
    }
    std::unique_ptr<FileSys> f(c->OpenFileFromVars("path", "type", e));
    if (e->Test())
        return;
    if (!f) {
        // Refused (and reported where it was refused): the server learns that nothing comes.
        c->Invoke(v.open.Text());
        c->Confirm(&v.decline);
        return;
    }
    if (v.skipDigestCheck) {
        SkipDigest(c, v, f.get(), e);
        return;
    }
    Sending s(c, v, f.get());
    s.modTime = f->ModTime();
    if (AnswerUnchanged(s, e))
        return;
    SendChanged(s, e);
}
