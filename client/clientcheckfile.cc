#include "client/clientcheckfile.h"

#include <sys/stat.h>

#include <memory>

#include "client/addtypetable.h"
#include "client/client.h"
#include "client/clientaltsync.h"
#include "client/clientdir.h"
#include "client/clientfilemsgs.h"
#include "client/clientuser.h"
#include "client/clientworkspacemsgs.h"
#include "map/ignorematcher.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/pathsys.h"
#include "support/strbuf.h"
#include "support/vararray.h"

namespace {

Client* C(Rpc* rpc) { return static_cast<Client*>(rpc); }

// An optional variable of the message, copied so that later changes of the message (the reply
// is built in it) cannot touch it.
struct Optional {
    StrBuf value;
    bool present = false;

    const StrPtr* Get() const { return present ? &value : nullptr; }
};

struct CheckVars {
    StrBuf path, confirm;
    Optional type, type2, type3, forceType, digest, digestType, fileSize, scanSize, checkLinks, checkLinksN,
        ignore, revertMoveCheck, revertMoveDirNotEmpty;
    bool sendFileSize = false;
};

void ReadOptional(Client* c, const char* name, Optional* out)
{
    StrPtr* v = c->GetVar(name);
    out->present = v != nullptr;
    out->value.Set(v ? *v : StrPtr(""));
}

bool ReadVars(Client* c, CheckVars* v, Error* e)
{
    StrPtr* path = c->FileNameDict()->GetRequiredVar("path", e);
    StrPtr* confirm = c->GetRequiredVar("confirm", e);
    if (!path || !confirm)
        return false;
    v->path.Set(*path);
    v->confirm.Set(*confirm);
    ReadOptional(c, "type", &v->type);
    ReadOptional(c, "type2", &v->type2);
    ReadOptional(c, "type3", &v->type3);
    ReadOptional(c, "forceType", &v->forceType);
    ReadOptional(c, "digest", &v->digest);
    ReadOptional(c, "digestType", &v->digestType);
    ReadOptional(c, "fileSize", &v->fileSize);
    ReadOptional(c, "scanSize", &v->scanSize);
    ReadOptional(c, "checkLinks", &v->checkLinks);
    ReadOptional(c, "checkLinksN", &v->checkLinksN);
    ReadOptional(c, "ignore", &v->ignore);
    ReadOptional(c, "revertmovecheck", &v->revertMoveCheck);
    ReadOptional(c, "revertmovedirnotempty", &v->revertMoveDirNotEmpty);
    v->sendFileSize = c->GetVar("sendFileSize") != nullptr;
    // The size limit is read above; the answer echoes the message, which must not carry a size
    // the server did not ask for.
    if (v->fileSize.present && !v->sendFileSize)
        c->Remove(StrPtr("fileSize"));
    return true;
}

// A note to the user that stands for a refusal or a choice: shown, and counted.
void Tell(Client* c, Error* note)
{
    if (ClientUser* ui = c->GetUi())
        ui->ReportMessage(note);
    c->CountError();
}

// The answer: "type" and "status", and the size (when not negative) where the server asked for
// it; the rest of the message is echoed.
void Answer(Client* c, const CheckVars& v, const StrPtr& type, const char* status, int64_t size = -1)
{
    c->Remove(StrPtr("type"));
    c->Remove(StrPtr("status"));
    c->SetVar("type", type);
    c->SetVar("status", status);
    if (v.sendFileSize && size >= 0) {
        c->Remove(StrPtr("fileSize"));
        c->SetVar("fileSize", (long long)size);
    }
    c->Confirm(&v.confirm);
}

int DigestKind(const StrPtr& name)
{
    static const char* const kinds[] = { "md5", "GitText", "GitBinary", "sha256" };
    for (int i = 0; i < 4; ++i)
        if (StrPtr::CompareByMode(name.Text(), kinds[i]) == 0)
            return i + 1;
    return 0;
}

bool ExistsOrLink(int st) { return (st & (FileStatExists | FileStatSymlink)) != 0; }

// Every step looks at the path or below it: a path the client may not reach is refused once,
// before any of them. The path itself is judged as a name (a link is not followed): what a link
// leads to is judged where its content would be read.
bool PathAdmitted(Client* c, const StrPtr& path, Error* e)
{
    std::unique_ptr<FileSys> named(FileSys::Create(FileTypeSymlink));
    named->Set(path);
    if (c->CheckClientFile(named.get(), e, 0))
        return true;
    c->HandlerError(e);
    return false;
}

// The path held in its directory as the handlers' files are: what is read is what passed the
// check, whatever is renamed or linked along the path afterwards (an unreachable one is missing).
void Hold(Client* c, FileSys* f, const StrPtr& path)
{
    f->Set(path);
    ClientDir::Hold(c, f, false);
}

// A moved file cannot go back where a directory with other entries now stands.
bool RevertMoveBlocked(Client* c, const CheckVars& v, Error* e)
{
    std::unique_ptr<FileSys> dir(FileSys::Create(FileTypeBinary));
    Hold(c, dir.get(), v.path);
    int st = dir->Stat();
    if (!(st & FileStatDirectory) || (st & FileStatSymlink))
        return false;
    std::unique_ptr<StrArray> names(dir->ListDir(e));
    if (e->Test()) {
        c->HandlerError(e);
        return false;
    }
    if (!names || names->Count() < 1)
        return false;
    if (v.revertMoveDirNotEmpty.present) {
        Error note;
        note.Set(MsgClientFiles::DirNotEmpty) << v.revertMoveDirNotEmpty.value;
        Tell(c, &note);
    }
    Error note;
    note.Set(MsgClientWorkspace::CantRevertMove) << v.revertMoveCheck.value << v.path << v.path;
    Tell(c, &note);
    return true;
}

void DigestCheck(Client* c, const CheckVars& v, Error* e)
{
    if (!c->GetRequiredVar("type", e) || !c->GetRequiredVar("digest", e) || !c->GetRequiredVar("digestType", e))
        return;
    std::unique_ptr<FileSys> f(c->OpenFileFromVars("path", "type", e));
    if (!f || e->Test())
        return;
    const char* status = "missing";
    if (ExistsOrLink(f->Stat())) {
        StrBuf local;
        Error failed;
        f->ComputeDigest(DigestKind(v.digestType.value), &local, &failed);
        status = !failed.Test() && local == v.digest.value ? "same" : "exists";
    }
    Answer(c, v, v.type.value, status);
    c->HandlerError(e);
}

bool IsLink(const StrPtr& path)
{
    struct stat sb;
    return ::lstat(path.Text(), &sb) == 0 && S_ISLNK(sb.st_mode);
}

bool LinkToDirectory(const StrPtr& path)
{
    struct stat sb;
    return ::stat(path.Text(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

void RefuseLink(Client* c, const StrPtr& path, const StrPtr& at)
{
    Error note;
    note.Set(MsgClientWorkspace::SymlinkOnPath) << path << at;
    Tell(c, &note);
}

// A file reached through a symbolic link on its way below the workspace root can't be added.
bool LinkOnPath(Client* c, const CheckVars& v)
{
    int64_t depth = v.checkLinksN.present ? StrPtr::ParseInteger(v.checkLinksN.value.Text()) : 0;
    if (depth <= 2 && IsLink(v.path) && LinkToDirectory(v.path)) {
        RefuseLink(c, v.path, v.path);
        return true;
    }
    std::unique_ptr<PathSys> dir(PathSys::Create());
    dir->Set(v.path);
    while (dir->GoUp(nullptr) && dir->Length()) {
        if (IsLink(*dir)) {
            RefuseLink(c, v.path, *dir);
            return true;
        }
        if (StrPtr::CompareByMode(dir->Text(), v.checkLinks.value.Text()) == 0)
            break;
    }
    return false;
}

bool Ignored(Client* c, const CheckVars& v)
{
    IgnoreMatcher matcher;
    const StrPtr& config = c->GetConfig();
    if (!matcher.Reject(v.path, c->GetIgnoreFile(), &config, nullptr))
        return false;
    Error note;
    note.Set(MsgClientWorkspace::CantBeAdded) << v.path << "ignored";
    Tell(c, &note);
    return true;
}

// The status of a file whose type the server gave.
void TypedCheck(Client* c, const CheckVars& v, const StrPtr& typeText, Error* e)
{
    std::unique_ptr<FileSys> f(c->OpenFileFromVars("path", v.digest.present ? "type" : nullptr, e));
    if (!f || e->Test())
        return;
    int64_t limit = v.fileSize.present ? StrPtr::ParseInteger(v.fileSize.value.Text()) : 0;
    int st = f->Stat();
    bool link = (st & FileStatSymlink) != 0;
    bool linkType = (f->GetType() & 0xf) == FileTypeSymlink;
    const char* status = "exists";
    if (!ExistsOrLink(st)) {
        status = "missing";
    } else if (link == linkType && v.digest.present && (limit == 0 || f->GetSize() == limit)) {
        f->SetCharSetCvt(c->GetContentConverter(1));
        StrBuf local;
        Error failed;
        f->Md5Digest(&local, &failed);
        if (!failed.Test() && local == v.digest.value)
            status = "same";
    }
    Answer(c, v, typeText, status, f->GetSize());
    c->HandlerError(e);
}

FileSys* NewFile(Client* c, int type)
{
    ClientUser* ui = c->GetUi();
    FileSys* f = ui ? ui->MakeFile(type) : FileSys::Create(type);
    if (f)
        f->SetContentCharSet(c->ContentCharset());
    return f;
}

// The size of the content as a file object of its type reads it (line ends and characters
// translated).
int64_t ReadSize(Client* c, FileSys* held, int type)
{
    std::unique_ptr<FileSys> f(NewFile(c, type));
    if (!f)
        return 0;
    f->ShareHold(held);
    f->SetCharSetCvt(c->GetContentConverter(1));
    Error e;
    f->Open(FileOpenRead, &e);
    int64_t size = 0;
    int block = FileSys::BufferSize();
    std::unique_ptr<char[]> buf(new char[size_t(block)]);
    while (!e.Test()) {
        int n = f->Read(buf.get(), block, &e);
        if (n <= 0)
            break;
        size += n;
    }
    Error ignored;
    f->Close(&ignored);
    return size;
}

// The type of a file the server wants to add, detected from its content.
void DetectedCheck(Client* c, const CheckVars& v)
{
    std::unique_ptr<FileSys> f(NewFile(c, FileTypeBinary));
    if (!f)
        return;
    Hold(c, f.get(), v.path);
    int sample = v.scanSize.present ? int(StrPtr::ParseInteger(v.scanSize.value.Text())) : -1;
    int code = f->DetectType(sample);
    int64_t size = f->GetSize();
    if (code != FileTypeBinary && v.sendFileSize)
        size = ReadSize(c, f.get(), code);
    int64_t limit = v.fileSize.present ? StrPtr::ParseInteger(v.fileSize.value.Text()) : 0;
    bool oversized = v.fileSize.present && size > limit;
    StrBuf name;
    Error notes;
    bool named = AddTypeTable::Lookup(v.path, code, c->XfilesLevel(), oversized, v.type2.Get(), v.forceType.Get(),
                                      v.type3.Get(), &name, &notes);
    if (notes.GetSeverity() != E_EMPTY)
        Tell(c, &notes);
    if (!named)
        return;
    Answer(c, v, name, "exists", size);
}

} // namespace

void ClientCheckFile::Handle(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    CheckVars v;
    if (!ReadVars(c, &v, e))
        return;
    if (!PathAdmitted(c, v.path, e))
        return;
    if (v.revertMoveCheck.present && RevertMoveBlocked(c, v, e))
        return;
    if (e->Test()) {
        c->HandlerError(e);
        return;
    }
    if (v.digest.present && v.digestType.present) {
        DigestCheck(c, v, e);
        return;
    }
    StrBuf typeText(v.type.present ? v.type.value : StrPtr("text"));
    StrBuf agent;
    int agentAnswered = ClientAltSyncHandler::CheckFile(c, &agent, e);
    if (agentAnswered < 0)
        return;
    if (agentAnswered > 0) {
        Answer(c, v, typeText, agent.Text());
        c->HandlerError(e);
        return;
    }
    if (v.checkLinks.present && LinkOnPath(c, v))
        return;
    if (v.ignore.present) {
        if (Ignored(c, v))
            return;
        if (v.ignore.value == StrPtr("client-Ack")) {
            if (v.confirm.Length())
                c->Confirm(&v.confirm);
            return;
        }
    }
    if (v.type.present)
        TypedCheck(c, v, typeText, e);
    else
        DetectedCheck(c, v);
}
