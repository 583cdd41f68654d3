#include "support/tempname.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "support/dirhandle.h"
#include "support/fileio.h"
#include "support/settingstable.h"
#include "support/vararray.h"

const MessageId MsgRename::ToTempFailed     = { 0x31000588, "Rename of %file% to temporary name failed." };
const MessageId MsgRename::MakeDirsFailed   = { 0x31000589, "Rename directory creation for %file% failed." };
const MessageId MsgRename::RemoveDirsFailed = { 0x3100058A, "Rename directory removal for %file% failed." };
const MessageId MsgRename::SearchFailed     = { 0x3100058B, "Rename directory search for %dir% failed." };
const MessageId MsgRename::NotEmpty         = { 0x3100058C, "Rename failed, directory %dir% not empty." };

namespace {

// random() shares one state across threads; each thread keeps its own.
struct ThreadRandom {
    bool seeded = false;
    random_data data {};
    char state[64] {};
};
thread_local ThreadRandom threadRandom;
thread_local int tempCounter = 0;

int32_t NextRandom()
{
    ThreadRandom& r = threadRandom;
    if (!r.seeded) {
        unsigned seed = unsigned(getpid()) ^ unsigned(time(nullptr));
        initstate_r(seed, r.state, sizeof r.state, &r.data);
        r.seeded = true;
    }
    int32_t value = 0;
    random_r(&r.data, &value);
    return value;
}

// Names that are created by something other than open(2): the kind makes its
// file itself (a link, a directory) or opens with O_EXCL of its own.
bool CreatesOwnFile(int type)
{
    int kind = type & FileKindMask;
    return kind == FileTypeDirectory || kind == FileTypeSymlink || kind == FileTypeEmpty ||
           (type & FileModExclusive);
}

// Claims the object's path for this process: created with O_EXCL and mode 0600 so
// that nothing planted under the name (a file, a link) is ever opened in its place;
// the object keeps the descriptor and writes through it, so nothing swapped in under
// the name later is opened either. 1 claimed (or free, for kinds that create their
// own file), 0 taken, -1 when the directory refuses files (the caller's own open then
// reports why).
int ClaimName(FileSys* f)
{
    const char* path = f->Path()->Text();
    DirHandle* dir = f->HeldDir();
    if (CreatesOwnFile(f->GetType())) {
        struct stat sb;
        return (dir ? dir->StatAt(f->HeldName(), &sb) : ::lstat(path, &sb)) == 0 ? 0 : 1;
    }
    int fd;
    if (dir) {
        fd = dir->OpenAt(f->HeldName(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    } else {
        do
            fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
    }
    if (fd >= 0) {
        f->KeepClaim(fd);
        return 1;
    }
    return errno == EEXIST ? 0 : -1;
}

// More tries than the tunable asks for, only ever spent on names that are taken:
// a name that exists is never handed out.
constexpr int kTakenNameLimit = 10000;

void JoinName(StrBuf& out, const StrPtr& dir, const char* name)
{
    out.Clear();
    if (dir.Length()) {
        out.Append(&dir);
        if (dir[dir.Length() - 1] != '/')
            out.Append("/");
    }
    out.Append(name);
}

// The directory part of a Unix path: "" for a bare name, "/" for the root.
StrBuf DirectoryOf(const StrPtr& path)
{
    StrBuf dir;
    const char* text = path.Text();
    const char* slash = static_cast<const char*>(::memrchr(text, '/', size_t(path.Length())));
    if (!slash)
        return dir;
    const char* end = slash;
    while (end > text && end[-1] == '/')
        --end;
    if (end == text)
        end = text + 1;
    dir.Set(text, int(end - text));
    return dir;
}

bool IsDirectory(const char* path)
{
    struct stat sb;
    return ::lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

} // namespace

int RandomInt(int low, int high)
{
    return low + int(NextRandom() % (int64_t(high) - low + 1));
}

void RandomString(StrBuf* out, int length, int low, int high)
{
    out->Clear();
    char* p = out->Alloc(length);
    for (int i = 0; i < length; ++i)
        p[i] = char(RandomInt(low, high));
    out->Terminate();
}

void FileSys::TempName(char* buffer)
{
    int maxTmp = SettingsTable::Value(TuneFilesysMaxtmp);
    if (maxTmp < 1)
        maxTmp = 1;
    tempCounter = int((int64_t(tempCounter) + RandomInt(1, 100)) % maxTmp);
    // The kernel's thread id: a thread handle would print an address of this
    // process (set-user-id, perhaps) into names that other users can see.
    std::snprintf(buffer, TempNameSize, "tmp.%d.%d.%d", int(getpid()), int(gettid()),
                  tempCounter);
}

// Shared by both forms: new names in `dir` until one can be claimed. After
// `attempts` refusals other than a taken name the last name is kept (its open
// will report the directory's failure); taken names are skipped up to the limit,
// after which the path is left empty so that nothing existing is reused.
static void SetTempIn(FileSys* f, const StrPtr& dir, int attempts)
{
    StrBuf name;
    int refused = 0;
    for (int tries = 0; tries < kTakenNameLimit; ++tries) {
        char temp[TempNameSize];
        FileSys::TempName(temp);
        JoinName(name, dir, temp);
        Error ignored;
        f->Set(name, &ignored);
        int claim = ClaimName(f);
        if (claim > 0)
            return;
        if (claim < 0 && ++refused >= attempts)
            return;
    }
    Error ignored;
    f->Set(StrPtr(), &ignored);
}

void FileSys::SetTempNextTo(const StrPtr& near)
{
    StrBuf copy(near);  // `near` may be this object's own path
    SetTempIn(this, DirectoryOf(copy), SettingsTable::Value(TuneFilesysMaketmp));
}

void FileSys::SetTempBeside(FileSys* near)
{
    if (!near->IsHeld()) {
        SetTempNextTo(*near->Path());
        return;
    }
    StrBuf dir = DirectoryOf(*near->Path());
    std::shared_ptr<DirHandle> place = near->heldDir;
    int attempts = SettingsTable::Value(TuneFilesysMaketmp);
    int refused = 0;
    for (int tries = 0; place && tries < kTakenNameLimit; ++tries) {
        char temp[TempNameSize];
        TempName(temp);
        StrBuf name;
        JoinName(name, dir, temp);
        Set(name);
        HoldIn(place, StrPtr(temp));
        int claim = ClaimName(this);
        if (claim > 0 || (claim < 0 && ++refused >= attempts))
            return;
    }
    Set(StrPtr());
    HoldIn(nullptr, StrPtr());
}

void TempDirectory(StrBuf* out)
{
    const char* dir = std::getenv("TEMP");
    if (!dir || !*dir)
        dir = std::getenv("TMP");
    if (!dir || !*dir)
        dir = "/tmp";
    out->Set(dir);
}

void FileSys::SetTempInTempDir()
{
    StrBuf dir;
    TempDirectory(&dir);
    SetTempIn(this, dir, 10);
}

// --- Rename with fall-backs ------------------------------------------------------------

void FileIOBinary::Rename(FileSys* target, Error* e)
{
    // A held entry moves by descriptor or not at all: the fall-backs below walk path text.
    if (held || target->IsHeld()) {
        FileIO::Rename(target, e);
        return;
    }
    StrBuf to(*target->Path());
    if (RenameRaw(path.Text(), to.Text()) != 0) {
        if (!std::strstr(path.Text(), to.Text()) && !std::strstr(to.Text(), path.Text())) {
            e->AddOsError("rename", to.Text());
            return;
        }
        StrBuf work(path);
        if (path.Length() < to.Length())
            PrepareRenameToChild(&work, target, e);
        else
            PrepareRenameToParent(&work, target, e);
        if (e->Test())
            return;
        if (RenameRaw(work.Text(), to.Text()) != 0) {
            e->AddOsError("rename", to.Text());
            return;
        }
    }
    deleteOnClose = 0;
}

// A temporary name made by appending to `base` that names nothing yet.
static void FreeSiblingName(StrBuf* work, const StrPtr& base)
{
    int attempts = SettingsTable::Value(TuneFilesysMaketmp);
    for (int i = 0; i < attempts; ++i) {
        char temp[TempNameSize];
        FileSys::TempName(temp);
        work->Set(&base);
        work->Append(temp);
        struct stat sb;
        if (::lstat(work->Text(), &sb) != 0)
            return;
    }
}

void FileIO::PrepareRenameToChild(StrBuf* work, FileSys* target, Error* e)
{
    StrBuf to(*target->Path());
    if (to.Length() <= path.Length() || std::memcmp(to.Text(), path.Text(), size_t(path.Length())) ||
        to[path.Length()] != '/')
        return;
    FreeSiblingName(work, path);
    if (RenameRaw(path.Text(), work->Text()) != 0) {
        e->Set(MsgRename::ToTempFailed) << *work;
        return;
    }
    MakeDirs(to, e);
    if (e->Test())
        e->Set(MsgRename::MakeDirsFailed) << path;
}

void FileIO::PrepareRenameToParent(StrBuf* work, FileSys* target, Error* e)
{
    // Only a directory that is an ancestor of this file: the target path, then
    // '/', then the rest of this path.
    StrBuf to(*target->Path());
    if (!IsDirectory(to.Text()) || path.Length() <= to.Length() ||
        std::memcmp(path.Text(), to.Text(), size_t(to.Length())) ||
        (path[to.Length()] != '/' && to[to.Length() - 1] != '/'))
        return;

    // The directory may hold nothing but a single chain of directories down
    // to this file.
    StrBuf dir(to);
    for (;;) {
        FileIOBinary lister;
        lister.Set(dir);
        Error listError;
        std::unique_ptr<StrArray> names(lister.ListDir(&listError));
        if (!names) {
            e->Set(MsgRename::SearchFailed) << to;
            return;
        }
        if (names->Count() > 1) {
            e->Set(MsgRename::NotEmpty) << to;
            return;
        }
        if (names->Count() == 0)
            break;
        StrBuf child(dir);
        child << "/" << *names->Get(0);
        if (!IsDirectory(child.Text()))
            break;
        dir.Set(&child);
    }

    FreeSiblingName(work, to);
    if (RenameRaw(path.Text(), work->Text()) != 0) {
        e->Set(MsgRename::ToTempFailed) << *work;
        return;
    }
    RemoveEmptyDirs(path, e);
    if (e->Test())
        e->Set(MsgRename::RemoveDirsFailed) << path;
}
