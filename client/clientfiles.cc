#include "client/clientfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/clientaltsync.h"
#include "client/clientchunks.h"
#include "client/clientdir.h"
#include "client/clientfilemsgs.h"
#include "client/clienthandles.h"
#include "client/clientprogress.h"
#include "client/clientmsgs.h"
#include "client/clientrealpath.h"
#include "client/clientrpcfunctions.h"
#include "client/clientuser.h"
#include "i18n/charsetapi.h"
#include "i18n/charsetcache.h"
#include "i18n/charsetcvt.h"
#include "support/dirhandle.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/md5.h"
#include "support/progress.h"
#include "support/settingstable.h"
#include "support/strdict.h"
#include "support/strutil.h"

namespace {

// Set by each "client-OpenFile" from filesys.client.nullsync: while it holds, the transfer
// handlers of this thread receive without touching the disk.
thread_local int nullSync = 0;

// Type codes of the server's base digits 0-9, then A-Q (or a-q) for 10-26.
const int kBaseTypes[27] = {
    0x1,   0x2,   0x101, 0x102, 0x6,   0x7,   0x106, 0x107, 0xc,
    0x1001, 0x10c, 0x1101, 0x201, 0x202, 0x301, 0x302, 0x2,   0x2,
    0x2,   0x2,   0xf,   0x2,   0x10f, 0x2,   0xe,   0x2,   0x10e,
};

Client* C(Rpc* rpc) { return static_cast<Client*>(rpc); }

int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return 99;
}

bool IsFatal(const Error* e) { return e->GetSeverity() >= E_FATAL; }

// A flag variable: present, and not the word "false".
bool Flag(Client* c, const char* name)
{
    StrPtr* v = c->GetVar(name);
    return v && !(*v == StrPtr("false"));
}

// A copy of an optional variable (empty when absent), safe from later changes of the message.
bool Copy(Client* c, const char* name, StrBuf* out)
{
    StrPtr* v = c->GetVar(name);
    out->Set(v ? *v : StrPtr(""));
    return v != nullptr;
}

// A server-given count of bytes or seconds: a plain non-negative number, else -1.
int64_t NonNegative(Client* c, const char* name)
{
    StrPtr* v = c->GetVar(name);
    int64_t n = -1;
    if (!v || !StrPtr::ParseInt64(v->Text(), &n) || n < 0)
        return -1;
    return n;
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

bool TextLike(int type)
{
    int low = type & 0xf;
    return low == 1 || low == 12 || low == 14 || low == 15;
}

bool IsLinkType(int type) { return (type & FileKindMask) == FileTypeSymlink; }

bool Exists(int st) { return (st & (FileStatExists | FileStatSymlink)) != 0; }

bool IsRealDirectory(int st) { return (st & FileStatDirectory) && !(st & FileStatSymlink); }

FileSys* NewFile(Client* c, int type)
{
    ClientUser* ui = c->GetUi();
    return ui ? ui->MakeFile(type) : FileSys::Create(type);
}

bool Modified(FileSys* f, const StrPtr& digestType, const StrPtr& digest)
{
    StrBuf local;
    Error ignored;
    f->ComputeDigest(DigestKind(digestType), &local, &ignored);
    return !(local == digest);
}

// The entries of the directory at `f`'s held entry, listed through the descriptor the hold
// opened: 0 when the entry is no real directory (a link there is not followed, whatever it
// leads to). A directory that will not open or list is an error, not an empty directory.
int HeldDirEntries(FileSys* f, Error* e)
{
    DirHandle* in = f->HeldDir();
    struct stat sb;
    if (!in || in->StatAt(f->HeldName(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        return 0;
    std::shared_ptr<DirHandle> dir = in->Child(f->HeldName());
    int n = 0;
    auto count = [&n](const StrPtr&) {
        ++n;
        return true;
    };
    if (!dir || !dir->ForEachEntry(count)) {
        e->AddOsError("opendir", f->Path()->Text());
        return 0;
    }
    return n;
}

// A directory the server names that holds two entries or more; it is counted only when the
// client may reach it, and where the check found it.
bool CrowdedDirectory(Client* c, const StrPtr& path, Error* e)
{
    if (path.IsEmpty())
        return false;
    std::unique_ptr<FileSys> dir(FileSys::Create(FileTypeText));
    dir->Set(path);
    if (!c->CheckClientFile(dir.get(), e, 0))
        return false;
    ClientDir::Hold(c, dir.get(), false);
    return HeldDirEntries(dir.get(), e) >= 2;
}

void MarkFailed(Client* c, const StrPtr& handle)
{
    if (handle.IsEmpty())
        return;
    Error ignored;
    c->Handles().SetError(handle, &ignored);
}

// With "confirm", a handler answers as "client-Ack" does: "decline" after a failure recorded
// under "handle", else "confirm" with the pending sync time.
void AckAnswer(Client* c)
{
    if (!c->GetVar("confirm"))
        return;
    Error unused;
    ClientAck(c, &unused);
}

// The progress report of a transfer, when the user interface offers a display for its size.
ProgressReport* StartProgress(Client* c, int type, int64_t size, const StrPtr& description, int units,
                              uint64_t total)
{
    ClientUser* ui = c->GetUi();
    ClientProgress* display = ui ? ui->MakeProgressForSize(type, size) : nullptr;
    if (!display)
        return nullptr;
    auto* report = new ClientProgressReport(display);
    report->Description(description);
    report->Units(units);
    report->Total(total);
    return report;
}

// A delete's display counts one file: finished, or failed at nothing done.
void FinishDeleteProgress(ProgressReport* progress, bool failed)
{
    if (progress)
        progress->Position(failed ? 0 : 1, failed ? 2 : 1);
}

bool Contains(const StrPtr& outer, const StrPtr& inner)
{
    int n = outer.Length();
    return inner.Length() > n && std::memcmp(inner.Text(), outer.Text(), size_t(n)) == 0 && inner.Text()[n] == '/';
}

// The path as named and as it really is (its last name not followed): a protected file may be
// named either way.
std::vector<std::string> BothNames(const StrPtr& path)
{
    std::vector<std::string> names { std::string(path.Text(), size_t(path.Length())) };
    std::string real;
    if (ClientRealPath::Resolve(path, false, &real) && real != names[0])
        names.push_back(real);
    return names;
}

// Whether `path` names a directory (or a link to one) above a protected file: moving or
// removing it would take the file along, or put another in its place.
bool AboveProtected(Client* c, const StrPtr& path)
{
    for (const std::string& name : BothNames(path))
        if (c->IsAboveProtected(name.c_str()))
            return true;
    return false;
}

// Whether the act on `f`'s held entry must be refused as one on a protected file (see
// ClientDir::ActOnProtected); the refusal, naming `path`, is then in e.
bool RefusedAsProtected(Client* c, FileSys* f, bool throughLink, const StrPtr& path, Error* e)
{
    if (!ClientDir::ActOnProtected(c, f, throughLink))
        return false;
    e->Set(MsgClientFiles::Protected) << path;
    return true;
}

// Holds `f` for something to be made at its entry, the directories missing on the way made
// first: nothing (file, link or directory) is made at a protected file's place or above it.
// False with why in e.
bool HoldToMake(Client* c, FileSys* f, std::vector<ClientDir::Made>* made, const StrPtr& path, Error* e)
{
    bool refused = false;
    if (!ClientDir::Hold(c, f, true, made, &refused) || refused) {
        e->Set(refused ? MsgClientFiles::Protected : MsgClientFiles::CantCreateDir) << path;
        return false;
    }
    return !RefusedAsProtected(c, f, false, path, e);
}

// The first entry below the directory `name` of `parent` that would be protected where the
// directory lands (under each of `bases`), as it would be named there; empty when none is.
// Entries are listed through their held directories, links never followed.
std::string ProtectedInside(Client* c, const DirHandle& parent, const StrPtr& name, const std::vector<std::string>& bases)
{
    std::shared_ptr<DirHandle> dir = parent.Child(name);
    std::string found;
    if (!dir)
        return found;
    dir->ForEachEntry([&](const StrPtr& entry) {
        std::vector<std::string> below;
        for (const std::string& base : bases) {
            below.push_back(base + "/" + entry.Text());
            if (found.empty() && c->IsProtected(below.back().c_str()))
                found = below.back();
        }
        struct stat sb;
        if (found.empty() && dir->StatAt(entry, &sb) == 0 && S_ISDIR(sb.st_mode))
            found = ProtectedInside(c, *dir, entry, below);
        return found.empty();
    });
    return found;
}

// A move may neither take a protected file away nor put another in its place: no directory
// above one moves, from either side, and nothing moved lands on a protected name. Judged by
// the names and by the entries held at both ends.
void CheckProtectedMove(Client* c, FileSys* src, FileSys* dst, bool directory, Error* e)
{
    for (FileSys* f : { src, dst })
        if (AboveProtected(c, *f->Path()) || ClientDir::ActOnProtected(c, f, false)) {
            e->Set(MsgClientFiles::Protected) << *f->Path();
            return;
        }
    if (!directory || !src->HeldDir())
        return;
    std::string landing = ProtectedInside(c, *src->HeldDir(), src->HeldName(), BothNames(*dst->Path()));
    if (!landing.empty())
        e->Set(MsgClientFiles::Protected) << landing.c_str();
}

// The directory in which emptied parents stop: the entry of the client path (else the initial
// root, else the working directory) that holds the path; empty when none does.
std::string ClientRootOf(Client* c, const std::string& real)
{
    StrBuf roots(c->GetClientPath());
    if (roots.IsEmpty())
        roots.Set(c->GetInitRoot());
    if (roots.IsEmpty())
        roots.Set(c->GetCwd());
    return ClientRealPath::RootHolding(roots, real, false);
}

// Removes the directories that the removal of `path` left empty, climbing no higher than the
// client root (and, with keepCwd, stopping at the working directory).
void RemoveEmptyParents(Client* c, const StrPtr& path, bool keepCwd)
{
    c->DirCache().Changed();
    std::string real;
    if (!ClientRealPath::Resolve(path, false, &real))
        return;
    std::string root = ClientRootOf(c, real);
    if (root.empty())
        return;
    // An alt-sync agent's root, when the request names the agent, is where its tree begins;
    // it stops the climb earlier, never later.
    std::string agentRoot;
    ClientAltSyncHandler* agent = c->GetVar("altSync") ? ClientAltSyncHandler::Find(c) : nullptr;
    if (agent && agent->ClientRoot().Length() && ClientRealPath::Directory(agent->ClientRoot(), &agentRoot) &&
        ClientRealPath::Within(agentRoot, root) && ClientRealPath::Within(real, agentRoot))
        root = agentRoot;
    ClientDir::RemoveEmptyParents(c, root, real, keepCwd);
}

// --- Receiving a file ---------------------------------------------------------------

// The variables of "client-OpenFile" that later steps read, copied out of the message.
struct OpenVars {
    StrBuf handle, func, path, time, perms, diffFlags, digest, digestType;
    bool noclobber = false, hasDigest = false, hasDigestType = false;
    int64_t fileSize = -1, serverSize = -1, modTime = -1;
};

bool ReadOpenVars(Client* c, OpenVars* v, Error* e)
{
    StrPtr* handle = c->GetRequiredVar("handle", e);
    StrPtr* func = c->GetRequiredVar("func", e);
    StrPtr* path = c->FileNameDict()->GetRequiredVar("path", e);
    if (!handle || !func || !path)
        return false;
    v->handle.Set(*handle);
    v->func.Set(*func);
    v->path.Set(*path);
    v->noclobber = Flag(c, "noclobber");
    Copy(c, "perms", &v->perms);
    Copy(c, "diffFlags", &v->diffFlags);
    v->hasDigest = Copy(c, "digest", &v->digest);
    v->hasDigestType = Copy(c, "digestType", &v->digestType);
    v->modTime = NonNegative(c, "time");
    v->fileSize = NonNegative(c, "fileSize");
    v->serverSize = NonNegative(c, "serverSize");
    return true;
}

// The workspace entry stays as it is until a committed close: the new content goes to a
// temporary file created beside it in its held directory, renamed over it then. A directory
// cannot be replaced so.
void WriteBeside(Client* c, ClientFile* cf, bool exists, Error* e)
{
    FileSys* temp = NewFile(c, cf->file->GetType());
    if (!temp) {
        e->Set(MsgClientFiles::ErrorOpening);
        return;
    }
    temp->SetContentCharSet(cf->file->GetContentCharSet());
    temp->SetTempBeside(cf->file);
    (exists ? cf->existing : cf->entry) = cf->file;
    cf->file = temp;
    if (temp->Path()->IsEmpty())
        e->Set(MsgClientFiles::ErrorOpening);
}

// Steps before the workspace file is opened: the modified-file and clobber checks, where the
// content goes, and what applies at close.
void PrepareWorkspaceFile(Client* c, ClientFile* cf, const OpenVars& v, Error* e)
{
    FileSys* f = cf->file;
    int st = f->Stat();
    if (v.hasDigestType && Exists(st)) {
        StrBuf local;
        Error ignored;
        f->ComputeDigest(DigestKind(v.digestType), &local, &ignored);
        if (!(local == v.digest)) {
            e->Set(MsgClientFiles::ModifiedFile) << "update" << v.path;
            return;
        }
    }
    if (v.noclobber && (st & FileStatExists) && (st & FileStatWritable) && !(st & FileStatSymlink)) {
        e->Set(MsgClientFiles::CantClobber) << v.path;
        return;
    }
    if (IsRealDirectory(st)) {
        e->Set(MsgClientFiles::CantReplaceDir) << v.path;
        return;
    }
    if (Exists(st) ? RefusedAsProtected(c, f, false, v.path, e) : !HoldToMake(c, f, nullptr, v.path, e))
        return;
    WriteBeside(c, cf, Exists(st), e);
    if (e->Test())
        return;
    f = cf->file;
    f->DeleteOnClose();
    if (v.perms == StrPtr("rw"))
        f->SetPerm(PermReadWrite);
    if (v.modTime >= 0) {
        cf->modTime = v.modTime;
        f->SetModTimeToApply(v.modTime);
    }
    if (v.fileSize >= 0)
        f->SetSizeHint(v.fileSize);
    cf->announcedSize = v.fileSize >= 0 ? v.fileSize : v.serverSize;
    if (v.serverSize >= 0)
        cf->progress = StartProgress(c, 2, v.serverSize, v.path, 3, uint64_t(v.serverSize) / 1024);
}

// Opens the file for write and decides how the received bytes are verified at close.
void OpenForWrite(Client* c, ClientFile* cf, const OpenVars& v, Error* e)
{
    FileSys* f = cf->file;
    f->SetCharSetCvt(c->GetContentConverter(0));
    f->Open(FileOpenWrite, e);
    if (e->Test())
        return;
    int type = f->GetType();
    if (v.hasDigestType || !v.hasDigest || !SettingsTable::Value(TuneLbrVerifyOut) || IsLinkType(type))
        return;
    cf->serverDigest.Set(v.digest);
    cf->received = new MD5;
    bool text = TextLike(type);
    bool apple = (type & FileModApple) != 0;
    // Where the file object's bytes are the server's bytes, it feeds the digest itself.
    if ((!text && !apple && (type & FileKindMask) != FileTypeResource) ||
        (text && (type & FileModCompressMask) && !apple)) {
        f->SetDigest(cf->received);
        cf->digestAttached = true;
    }
}

ClientFile* FindClientFile(Client* c, const StrPtr& handle, Error* e)
{
    LastChance* held = c->Handles().Get(handle, e);
    if (e->Test())
        return nullptr;
    auto* cf = dynamic_cast<ClientFile*>(held);
    if (!cf)
        e->Set(MsgHandle::NoSuch) << handle;
    return cf;
}

// The workspace entry that a committed close replaces; null for a file received elsewhere.
FileSys* Destination(ClientFile* cf) { return cf->existing ? cf->existing : cf->entry; }

// Whether a link at `at` (held by `entry`, when given) may lead to `target`: a place the client
// may reach, judged from the link's own directory as the kernel will read it; and, while links
// are restricted, a target whose meaning nothing renamed or linked later can change, judged
// where that directory stands now.
bool CheckLinkAt(Client* c, FileSys* entry, const StrPtr& at, const StrPtr& target, Error* e)
{
    std::unique_ptr<FileSys> named(FileSys::Create(FileTypeText));
    // A link is made of its text up to the first NUL byte: one there makes another link than
    // the one judged.
    if (const char* nul = static_cast<const char*>(std::memchr(target.Text(), '\0', size_t(target.Length())))) {
        named->Set(ClientRealPath::BesideOf(at, StrPtr(target.Text(), int(nul - target.Text()))));
        e->Set(MsgClientFiles::NotPermitted) << *named->Path() << c->GetClientPath();
        return false;
    }
    named->Set(ClientRealPath::BesideOf(at, target));
    int anywhere = !(SettingsTable::Value(TuneFilesysRestrictsymlinks) && c->GetClientPath().Length());
    if (!c->CheckClientFile(named.get(), e, anywhere))
        return false;
    if (anywhere || !entry)
        return true;
    DirHandle* dir = entry->HeldDir();
    int depth = dir ? ClientDir::DepthNow(c, at, *dir) : -1;
    if (depth >= 0 && ClientDir::LinkStaysInside(target, depth))
        return true;
    e->Set(MsgClientFiles::NotPermitted) << *named->Path() << c->GetClientPath();
    return false;
}

// The target of a received symbolic link must itself be a place the client may reach.
void CheckLinkTarget(Client* c, ClientFile* cf, Error* e)
{
    StrBuf target(cf->linkTarget);
    if (const char* nl = static_cast<const char*>(std::memchr(target.Text(), '\n', size_t(target.Length()))))
        target.SetLength(int(nl - target.Text()));
    target.Terminate();
    FileSys* entry = Destination(cf);
    StrBuf at(entry ? *entry->Path() : cf->diffOrMatch ? cf->workspacePath : *cf->file->Path());
    if (!CheckLinkAt(c, entry, at, target, e))
        cf->failed = 1;
}

// A file written front to back ends where its last byte went. A file rebuilt from chunks does
// not: its chunks come in any order, and its size is the total of the map it was checked against.
void FinishWrite(Client* c, ClientFile* cf, Error* e)
{
    FileSys* f = cf->file;
    int64_t hint = f->GetSizeHint();
    int64_t pos = f->Tell();
    if (!cf->chunkOffsets && hint > 0 && pos != 0 && pos < hint)
        f->Truncate(pos, e);
    f->Close(e);
    StrBuf when;
    when.AppendInt(cf->modTime ? cf->modTime : f->ModTime());
    c->SetPendingSyncTime(when);
}

void VerifyDigest(ClientFile* cf, const StrPtr& path, Error* e)
{
    StrBuf got;
    cf->received->Final(got);
    if (!(got == cf->serverDigest))
        e->Set(MsgClientFiles::Corrupted) << path << got << cf->serverDigest;
}

// The received file takes the workspace entry's place, judged as it is now: nothing received
// replaces a protected file or a directory above one.
void CommitOver(Client* c, ClientFile* cf, FileSys* entry, Error* e)
{
    if (!RefusedAsProtected(c, entry, false, *entry->Path(), e))
        cf->file->Rename(entry, e);
}

void ShowDifference(Client* c, ClientFile* cf, Error* e)
{
    std::unique_ptr<FileSys> ws(NewFile(c, cf->file->GetType()));
    ClientUser* ui = c->GetUi();
    if (!ws || !ui)
        return;
    ws->SetContentCharSet(cf->file->GetContentCharSet());
    ws->Set(cf->workspacePath);
    ui->ShowDiff(cf->file, ws.get(), 0, cf->diffFlags.Text(), e);
}

} // namespace

// --- Client operations on server-named files ----------------------------------------

int Client::ParseFileType(const StrPtr* text, Error* e)
{
    if (!text || text->IsEmpty())
        return 1;
    StrBuf t(*text);
    int n = t.Length();
    if (n > 3) {
        e->Set(MsgClientFiles::BadFileType) << t;
        if (std::strncmp(t.Text(), "binary", 6) == 0)
            return 2;
        n = 3;
    }
    int base = DigitValue(t.Text()[0]);
    if (n == 1)
        return base > 26 ? 2 : kBaseTypes[base];
    int lineEnd = DigitValue(t.Text()[1]);
    int uncompress = n == 3 ? DigitValue(t.Text()[2]) : 0;
    if (uncompress > 1)
        e->Set(MsgClientFiles::BadUncompress) << StrBuf(StrPtr(t.Text() + 2, 1)) << t;
    if (lineEnd > 4)
        e->Set(MsgClientFiles::BadLineEnd) << StrBuf(StrPtr(t.Text() + 1, 1)) << t;
    int type = base > 26 ? 2 : kBaseTypes[base];
    if (uncompress == 1)
        type |= FileModGzipStream;
    if (!(type & FileLineEndMask) && lineEnd >= 1 && lineEnd <= 4)
        type |= lineEnd << 12;
    return type;
}

FileSys* Client::OpenFileFromVars(const char* pathVar, const char* typeVar, Error* e)
{
    StrPtr* named = FileNameDict()->GetRequiredVar(pathVar, e);
    if (!named)
        return nullptr;
    StrBuf path(*named);
    StrBuf typeText, bom;
    bool typed = typeVar && Copy(this, typeVar, &typeText);
    bool hasBom = Copy(this, "utf8bom", &bom);
    int type = ParseFileType(typed ? &typeText : nullptr, e);
    if (e->Test()) {
        if (GetPeerLevel() > 53)
            return nullptr;
        e->Clear();
    }
    return MakeFileFor(path, type, hasBom ? &bom : nullptr, e);
}

FileSys* Client::MakeFileFor(const StrPtr& path, int type, const StrPtr* utf8bom, Error* e)
{
    FileSys* f = NewFile(this, type);
    if (!f) {
        e->Set(MsgClientFiles::ErrorOpening);
        HandlerError(e);
        return nullptr;
    }
    f->SetContentCharSet(ContentCharset());
    f->Set(path, e);
    // What passed the check is what is acted on: the file is held in the directory it was
    // found in (a directory that cannot be reached leaves it acting as missing), and judged
    // again there: whatever the name, a protected file's place is refused.
    bool refused = false;
    if (!e->Test() && CheckClientFile(f, e, 0))
        ClientDir::Hold(this, f, false, nullptr, &refused);
    if (refused && !e->Test())
        e->Set(MsgClientFiles::Protected) << path;
    if (e->Test()) {
        delete f;
        HandlerError(e);
        return nullptr;
    }
    int64_t bom = 0;
    if ((type & 0xf) == FileTypeUtf8 && utf8bom && StrPtr::ParseInt64(utf8bom->Text(), &bom))
        f->SetContentCharSet(bom == 1 ? CharSetApi::UTF_8_BOM : CharSetApi::UTF_8);
    return f;
}

CharSetCvt* Client::GetContentConverter(int direction)
{
    int content = ContentCharset();
    if (content <= 0 || (direction != 0 && direction != 1))
        return nullptr;
    if (!contentCvts)
        contentCvts = new CharSetCvtCache;
    return direction == 0 ? contentCvts->FindConverter(CharSetApi::UTF_8, content)
                          : contentCvts->FindConverter(content, CharSetApi::UTF_8);
}

int Client::CountDirEntries(const StrPtr& path, Error* e)
{
    // Reached as a server-named file is, from the root that admits it: a path outside every
    // root, or through a link or file where a directory should be, has no entries to count.
    std::unique_ptr<FileSys> dir(FileSys::Create(FileTypeBinary));
    dir->Set(path);
    ClientDir::Hold(this, dir.get(), false);
    return HeldDirEntries(dir.get(), e);
}

// --- Handlers -----------------------------------------------------------------------

int ClientFileHandlers::TakeNullSync()
{
    nullSync = SettingsTable::Value(TuneFilesysClientNullsync);
    return nullSync;
}

int ClientFileHandlers::NullSync() { return nullSync; }

void ClientFileHandlers::Open(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    c->CountFileReceived(0);
    if (TakeNullSync())
        return;
    OpenVars v;
    bool read = ReadOpenVars(c, &v, e);
    c->PendingSyncTime().Clear();
    if (!read || IsFatal(e))
        return;
    if (e->Test()) {
        Error installed;
        auto* empty = new ClientFile;
        empty->failed = 1;
        if (!c->Handles().Install(v.handle, empty, &installed))
            delete empty;
        c->HandlerError(e);
        return;
    }
    auto* cf = new ClientFile;
    if (!ClientFileHandlers::InstallChecked(c, v.handle, cf, e))
        return;
    if (v.func == StrPtr("client-OpenDiff")) {
        ReceiveAside(cf, v.path, v.diffFlags);
    } else {
        PrepareWorkspaceFile(c, cf, v, e);
    }
    if (!e->Test())
        OpenForWrite(c, cf, v, e);
    if (e->Test()) {
        cf->failed = 1;
        c->HandlerError(e);
    }
}

bool ClientFileHandlers::InstallChecked(Client* c, const StrPtr& handle, ClientFile* cf, Error* e)
{
    cf->file = c->OpenFileFromVars("path", "type", e);
    if (!cf->file) {
        cf->failed = 1;
        // A refused path was reported where it was refused; a bad type code is reported here
        // rather than dropped, so that the user learns why the file did not arrive.
        if (e->Test()) {
            e->Set(MsgClientFiles::ErrorOpening);
            c->HandlerError(e);
        }
    }
    if (!c->Handles().Install(handle, cf, e)) {
        delete cf;
        return false;
    }
    if (cf->failed)
        return false;
    c->Handles().AnyError(StrPtr("sync"));
    return true;
}

void ClientFileHandlers::ReceiveAside(ClientFile* cf, const StrPtr& path, const StrPtr& diffFlags)
{
    cf->diffOrMatch = 1;
    cf->workspacePath.Set(path);
    cf->diffFlags.Set(diffFlags);
    cf->file->DeleteOnClose();
    cf->file->SetTempInTempDir();
}

void ClientFileHandlers::Write(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* handleVar = c->GetRequiredVar("handle", e);
    StrPtr* data = c->GetRequiredVar("data", e);
    if (!handleVar || !data)
        return;
    c->CountBytesReceived(data->Length());
    if (nullSync)
        return;
    ClientFile* cf = FindClientFile(c, StrBuf(*handleVar), e);
    if (!cf || cf->failed)
        return;
    if (!cf->TakeContent(ClientFile::PlainContent, e)) {
        cf->failed = 1;
        c->HandlerError(e);
        return;
    }
    if (cf->received && !cf->digestAttached)
        cf->received->Update(*data);
    cf->file->Write(data->Text(), data->Length(), e);
    cf->written += data->Length();
    if (IsLinkType(cf->file->GetType()))
        cf->linkTarget.Append(data);
    if (cf->progress)
        cf->progress->Increment(uint64_t(data->Length()) / 1024, e->Test() ? 2 : 0);
    if (e->Test()) {
        cf->failed = 1;
        c->HandlerError(e);
    }
}

void ClientFileHandlers::Close(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* handleVar = c->GetRequiredVar("handle", e);
    StrPtr* func = c->GetRequiredVar("func", e);
    if (!handleVar || !func)
        return;
    bool commit = c->GetVar("commit") != nullptr;
    bool diff = *func == StrPtr("client-CloseDiff");
    if (nullSync)
        return;
    ClientFile* cf = FindClientFile(c, StrBuf(*handleVar), e);
    if (!cf)
        return;
    // A link is judged where its directory lies: no move may come between that and its making.
    // The lock is held across the judging and the making only, never across a user's program.
    std::unique_lock<std::recursive_mutex> judged(c->DirCache().LinkLock(), std::defer_lock);
    if (!cf->failed && IsLinkType(cf->file->GetType())) {
        judged.lock();
        CheckLinkTarget(c, cf, e);
    }
    if (!cf->failed && commit)
        ClientChunkHandlers::BeforeClose(c, cf, e);
    if (!cf->failed)
        FinishWrite(c, cf, e);
    FileSys* entry = Destination(cf);
    if (!e->Test() && !cf->failed && cf->received && commit)
        VerifyDigest(cf, entry ? *entry->Path() : *cf->file->Path(), e);
    if (!e->Test() && !cf->failed && diff) {
        if (judged.owns_lock())
            judged.unlock();
        ShowDifference(c, cf, e);
    }
    if (!e->Test() && !cf->failed && commit) {
        if (entry) {
            if (!judged.owns_lock())
                judged.lock();
            CommitOver(c, cf, entry, e);
        }
        if (!e->Test())
            cf->file->KeepOnClose();
    }
    if (judged.owns_lock())
        judged.unlock();
    bool failed = cf->failed || e->Test();
    if (cf->progress)
        cf->progress->Increment(0, failed ? 2 : 1);
    if (e->Test()) {
        cf->failed = 1;
        c->HandlerError(e);
    }
    delete cf;
}

// --- One file at a time -------------------------------------------------------------

namespace {

// Removes the held entry, judged again at the removal, with no move of another connection in
// between (the slower checks of a delete, digests among them, run before and without the lock).
// False when it was refused: then nothing at all is done to it.
bool UnlinkJudged(Client* c, FileSys* f, Error* e)
{
    std::lock_guard<std::recursive_mutex> judged(c->DirCache().LinkLock());
    if (RefusedAsProtected(c, f, false, *f->Path(), e))
        return false;
    f->Unlink(e);
    return true;
}

} // namespace

void ClientFileHandlers::Delete(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    c->PendingSyncTime().Clear();
    StrBuf handle, digest, digestType, rmdir, revert;
    Copy(c, "handle", &handle);
    Copy(c, "digest", &digest);
    bool byDigest = Copy(c, "digestType", &digestType);
    bool noclobber = Flag(c, "noclobber");
    bool removeDirs = Flag(c, "rmdir") && Copy(c, "rmdir", &rmdir);
    bool reverting = Copy(c, "revertmovermdir", &revert);
    StrPtr* shownPath = c->FileNameDict()->GetVar("path");
    std::unique_ptr<ProgressReport> progress(StartProgress(c, 7, 0, shownPath ? *shownPath : StrPtr(""), 2, 1));
    std::unique_ptr<FileSys> f(c->OpenFileFromVars("path", "type", e));
    if (!f) {
        FinishDeleteProgress(progress.get(), true);
        if (IsFatal(e))
            return;
        MarkFailed(c, handle);
        AckAnswer(c);
        return;
    }
    const StrPtr& path = *f->Path();
    int st = f->Stat();
    if (AboveProtected(c, path) || ClientDir::ActOnProtected(c, f.get(), false)) {
        MarkFailed(c, handle);
        e->Set(MsgClientFiles::Protected) << path;
    } else if (IsRealDirectory(st)) {
        // A directory is left for the server to remove through its files.
    } else if (byDigest && Exists(st) && Modified(f.get(), digestType, digest)) {
        MarkFailed(c, handle);
        e->Set(MsgClientFiles::ModifiedFile) << "delete" << path;
    } else if (noclobber && handle.Length() && (st & FileStatExists) && (st & FileStatWritable)) {
        MarkFailed(c, handle);
        e->Set(MsgClientFiles::CantClobber) << path;
    } else if (reverting && (CrowdedDirectory(c, revert, e) || e->Test())) {
        // A directory the client may not reach stops the delete as a crowded one does: the
        // file stays, and the failure reported is what happened.
        MarkFailed(c, handle);
        if (!e->Test())
            e->Set(MsgClientFiles::DirNotEmpty) << revert;
    } else if (Exists(st)) {
        bool tried = UnlinkJudged(c, f.get(), e);
        if (e->Test()) {
            MarkFailed(c, handle);
            Error ignored;
            if (tried && !(st & FileStatWritable))
                f->Chmod(PermReadOnly, &ignored);
        }
    }
    if (!e->Test() && !IsRealDirectory(st) && (removeDirs || reverting))
        RemoveEmptyParents(c, path, rmdir == StrPtr("preserveCWD"));
    FinishDeleteProgress(progress.get(), e->Test());
    c->HandlerError(e);
    AckAnswer(c);
}

void ClientFileHandlers::Chmod(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* permsVar = c->GetRequiredVar("perms", e);
    if (!permsVar)
        return;
    StrBuf perms(*permsVar), handle;
    Copy(c, "handle", &handle);
    int64_t when = NonNegative(c, "time");
    std::unique_ptr<FileSys> f(c->OpenFileFromVars("path", "type", e));
    if (!f) {
        if (IsFatal(e))
            return;
        MarkFailed(c, handle);
        AckAnswer(c);
        return;
    }
    // The mode and time go where the entry's content is: judged there too.
    std::unique_lock<std::recursive_mutex> judged(c->DirCache().LinkLock());
    RefusedAsProtected(c, f.get(), true, *f->Path(), e);
    if (!e->Test() && when >= 0 && (f->Stat() & FileStatWritable)) {
        f->SetModTimeToApply(when);
        f->ApplyModTime(e);
    }
    if (!e->Test())
        f->RewriteInPlace(FileSys::PermissionFromText(perms.Text()), e);
    judged.unlock();
    if (e->Test())
        MarkFailed(c, handle);
    c->HandlerError(e);
    AckAnswer(c);
}

namespace {

// A link means something else in another directory: its target is judged again there.
void CheckMovedLink(Client* c, FileSys* src, FileSys* dst, Error* e)
{
    std::unique_ptr<FileSys> link(FileSys::Create(FileTypeSymlink));
    link->ShareHold(src);
    StrBuf target;
    link->ReadFile(&target, e);
    if (e->Test())
        return;
    if (target.Length() && target.Text()[target.Length() - 1] == '\n')
        target.SetLength(target.Length() - 1);
    target.Terminate();
    CheckLinkAt(c, dst, *dst->Path(), target, e);
}

// The links inside a directory moved nearer to the client root read from there: those that
// would now lead above the root stop the move.
void CheckMovedDirectory(Client* c, FileSys* src, FileSys* dst, Error* e)
{
    DirHandle* from = src->HeldDir();
    DirHandle* to = dst->HeldDir();
    if (!SettingsTable::Value(TuneFilesysRestrictsymlinks) || c->GetClientPath().IsEmpty() || !from || !to)
        return;
    int fromDepth = ClientDir::DepthNow(c, *src->Path(), *from);
    int toDepth = ClientDir::DepthNow(c, *dst->Path(), *to);
    if (fromDepth >= 0 && toDepth >= fromDepth)
        return;
    if (fromDepth < 0 || toDepth < 0 ||
        !ClientDir::MovedLinksStayInside(*from, src->HeldName(), fromDepth + 1, toDepth + 1))
        e->Set(MsgClientFiles::NotPermitted) << *dst->Path() << c->GetClientPath();
}

// Renames the source held by `src` to `dst`, where `judged` is what the checks saw at the source.
// Anything else that stood there by the rename (swapped in by a local process in between) is
// put back unjudged and the move refused.
void RenameJudged(Client* c, FileSys* src, FileSys* dst, const struct stat& judged, Error* e)
{
    src->Rename(dst, e);
    struct stat landed;
    DirHandle* to = dst->HeldDir();
    if (e->Test() || !to || (to->StatAt(dst->HeldName(), &landed) == 0 && landed.st_dev == judged.st_dev &&
                             landed.st_ino == judged.st_ino))
        return;
    ::renameat2(to->Fd(), dst->HeldName().Text(), src->HeldDir()->Fd(), src->HeldName().Text(), RENAME_NOREPLACE);
    e->Set(MsgClientFiles::NotPermitted) << *dst->Path() << c->GetClientPath();
}

} // namespace

void ClientFileHandlers::Move(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* confirmVar = c->GetRequiredVar("confirm", e);
    if (!confirmVar || !c->FileNameDict()->GetRequiredVar("path2", e))
        return;
    StrBuf confirm(*confirmVar);
    bool removeDirs = Flag(c, "rmdir");
    bool force = c->GetVar("force") != nullptr;
    bool keepPerm = c->GetVar("perm") != nullptr;
    std::unique_ptr<FileSys> src(c->OpenFileFromVars("path", "type", e));
    if (!src)
        return;
    int st = src->Stat();
    if (!Exists(st)) {
        e->Set(MsgClientFiles::NoSuchFile) << *src->Path();
        c->HandlerError(e);
        return;
    }
    if (!keepPerm || (st & FileStatWritable))
        src->SetPerm(PermReadWrite);
    std::unique_ptr<FileSys> dst(c->OpenFileFromVars("path2", "type", e));
    if (!dst)
        return;
    const StrPtr& from = *src->Path();
    const StrPtr& to = *dst->Path();
    int dt = dst->Stat();
    int entries = -1;
    if (IsRealDirectory(dt) && (Contains(from, to) || Contains(to, from))) {
        entries = HeldDirEntries(dst.get(), e);
        if (entries >= 2)
            e->Set(MsgClientFiles::DirNotEmpty) << to;
    }
    bool sameName = !c->GetProtocol("nocase") && from == to;
    if (!e->Test() && Exists(dt) && !force && entries != 1 && !sameName)
        e->Set(MsgClientFiles::CantOverwrite) << to;
    // What the checks below judge (the entry moved, the links it carries, where it lands) holds
    // until the rename; the entry is judged as it is by then, and the rename must move that one.
    std::unique_lock<std::recursive_mutex> judged(c->DirCache().LinkLock());
    struct stat moved = {};
    if (!e->Test() && (!src->HeldDir() || src->HeldDir()->StatAt(src->HeldName(), &moved) != 0))
        e->Set(MsgClientFiles::NoSuchFile) << from;
    if (!e->Test())
        CheckProtectedMove(c, src.get(), dst.get(), S_ISDIR(moved.st_mode), e);
    std::vector<ClientDir::Made> made;
    if (!e->Test())
        HoldToMake(c, dst.get(), &made, to, e);
    if (!e->Test() && S_ISLNK(moved.st_mode))
        CheckMovedLink(c, src.get(), dst.get(), e);
    else if (!e->Test() && S_ISDIR(moved.st_mode))
        CheckMovedDirectory(c, src.get(), dst.get(), e);
    if (!e->Test())
        RenameJudged(c, src.get(), dst.get(), moved, e);
    if (!e->Test() && removeDirs)
        RemoveEmptyParents(c, from, false);
    // Whatever moved (or was made and removed again), names held so far, on this connection or
    // another serving the same command, may stand for others.
    c->DirCache().Changed();
    judged.unlock();
    if (e->Test()) {
        // A move that did not happen leaves no trace: the directories made for it go again.
        ClientDir::RemoveMade(made);
        c->HandlerError(e);
        return;
    }
    c->Confirm(&confirm);
}

namespace {

struct Conversion {
    int from = -1, to = -1;
    std::unique_ptr<CharSetCvt> reading, writing;
};

// Copies the file through UTF-8 into a temporary file beside it, renamed over it at the end.
void ConvertThroughUtf8(FileSys* src, Conversion& cv, int perm, Error* e)
{
    int kind = FileTypeUnicode | (src->GetType() & FileModExec);
    std::unique_ptr<FileSys> in(FileSys::Create(kind)), out(FileSys::Create(kind));
    in->ShareHold(src);
    in->SetCharSetCvt(cv.reading.get());
    out->SetTempBeside(src);
    out->DeleteOnClose();
    out->SetPerm(perm);
    out->SetCharSetCvt(cv.writing.get());
    in->Open(FileOpenRead, e);
    if (!e->Test())
        out->Open(FileOpenWrite, e);
    int block = FileSys::BufferSize();
    std::unique_ptr<char[]> buf(new char[size_t(block)]);
    while (!e->Test()) {
        int n = in->Read(buf.get(), block, e);
        if (n <= 0 || e->Test())
            break;
        out->Write(buf.get(), n, e);
    }
    Error ignored;
    in->Close(e->Test() ? &ignored : e);
    if (!e->Test())
        out->Close(e);
    if (!e->Test())
        out->Rename(src, e);
}

} // namespace

void ClientFileHandlers::Convert(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* permsVar = c->GetRequiredVar("perms", e);
    if (!permsVar || !c->FileNameDict()->GetRequiredVar("path", e))
        return;
    StrBuf perms(*permsVar), cs1, cs2;
    if (!Copy(c, "charset1", &cs1) || !Copy(c, "charset2", &cs2)) {
        e->Set(MsgDict::RequiredParameter) << "charset";
        return;
    }
    std::unique_ptr<FileSys> src(c->OpenFileFromVars("path", "type", e));
    if (!src)
        return;
    Conversion cv;
    cv.from = CharSetApi::Lookup(cs1.Text(), c->GetSettings());
    cv.to = CharSetApi::Lookup(cs2.Text(), c->GetSettings());
    int st = src->Stat();
    bool failed = cv.from <= 0 || cv.to <= 0;
    if (!failed && !Exists(st)) {
        e->Set(MsgClientFiles::ErrorOpening);
    } else if (!failed && !(st & FileStatSpecial) && !(st & FileStatSymlink)) {
        cv.reading.reset(CharSetCvt::MakeConverter(cv.from, CharSetApi::UTF_8));
        cv.writing.reset(CharSetCvt::MakeConverter(CharSetApi::UTF_8, cv.to));
        ConvertThroughUtf8(src.get(), cv, FileSys::PermissionFromText(perms.Text()), e);
    }
    if (failed || e->Test()) {
        e->Set(MsgClientFiles::TranslationFailed) << *src->Path() << cs1 << cs2;
        c->HandlerError(e);
    }
}
