/*
 * Handlers by which a client tells a server how its workspace differs from what the server knows.
 * Edit is called per known file, compares type, size, time and digest, answers with a status, and
 * collects paths in a ReconcileHandle that outlives the message. Add then walks a directory,
 * passes over the collected paths and reports the other files, either one by one or condensed to
 * "dir/..." lines. Flush deletes the handle, so it belongs after the last Add. The walks are
 * merges: directory listings and known paths must be sorted by the same comparison, or known files
 * would show up as new.
 */
#include "client/clientreconcile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/addtypetable.h"
#include "client/client.h"
#include "client/clientaltsync.h"
#include "client/clientdir.h"
#include "client/clientprogress.h"
#include "client/clientprotected.h"
#include "client/clientuser.h"
#include "diff/sequence.h"
#include "i18n/charsetapi.h"
#include "i18n/charsetcvt.h"
#include "map/pathmaphandle.h"
#include "support/debug.h"
#include "support/dirhandle.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/md5.h"
#include "support/pathsys.h"
#include "support/settingsstore.h"
#include "support/settingstable.h"
#include "support/strdict.h"

namespace {

// The cast is unchecked, so the Rpc given to a handler must really be a Client.
Client* C(Rpc* rpc) { return static_cast<Client*>(rpc); }

// Result variables are numbered from 0 up to this limit, then sent with one Confirm before the
// numbering starts again.
constexpr int kBatch = 1000;

// A link whose target is gone has only the symlink bit, and still counts as being there.
bool Exists(int st) { return (st & (FileStatExists | FileStatSymlink)) != 0; }
bool IsLink(int st) { return (st & FileStatSymlink) != 0; }
// Only real directories are descended into. A link to a directory is handled as an entry, so a
// link that points upward cannot make the walk loop.
bool IsRealDir(int st) { return (st & FileStatDirectory) && !(st & FileStatSymlink); }
bool IsDirLink(int st) { return (st & FileStatDirectory) && (st & FileStatSymlink); }

// An absent variable leaves `out` empty, and the return value tells that apart from a variable
// sent with empty text.
bool Copy(Client* c, const char* name, StrBuf* out)
{
    StrPtr* v = c->GetVar(name);
    out->Set(v ? *v : StrPtr(""));
    return v != nullptr;
}

bool Less(const StrBuf* a, const StrBuf* b) { return StrPtr::CompareByMode(a->Text(), b->Text()) < 0; }

// A sorted view of strings under the process-wide case mode.
std::vector<const StrBuf*> SortedView(const StrArray& a)
{
    // The view holds pointers into `a`, so the array must stay alive and unchanged as long as the
    // view is used.
    std::vector<const StrBuf*> v;
    v.reserve(size_t(a.Count()));
    for (int i = 0; i < a.Count(); ++i)
        v.push_back(a.Get(i));
    std::stable_sort(v.begin(), v.end(), Less);
    return v;
}

// The values of the numbered variables name0, name1 ... up to the first missing one.
void NumberedValues(Client* c, const char* name, StrArray* out, const char* suffix = "")
{
    // A gap ends the list: with name0, name1 and name3 present, only the first two are taken.
    for (int k = 0;; ++k) {
        StrPtr* v = c->GetVar(StrPtr(name), k);
        if (!v)
            return;
        StrBuf* s = out->Put();
        s->Set(*v);
        s->Append(suffix);
    }
}

// An answer variable replaces what the server sent under that name, so the echo that a reply
// makes of the received variables does not carry both.
void Answer(Client* c, const char* name, const StrPtr& value)
{
    // Copied before the removal, so a value that refers to the variable being removed survives it.
    StrBuf copy(value);
    c->Rpc::Remove(StrPtr(name));
    c->SetVar(name, copy);
}

void AnswerNumber(Client* c, const char* name, int64_t n)
{
    StrBuf text;
    text.AppendInt(n);
    Answer(c, name, text);
}

// Turns a digest name into its position counted from 1, so "md5" gives 1 and "sha256" gives 4.
// Zero means an unknown name, and the loop bound has to follow the length of the list.
int DigestKind(const StrPtr& name)
{
    static const char* const kinds[] = { "md5", "GitText", "GitBinary", "sha256" };
    for (int i = 0; i < 4; ++i)
        if (StrPtr::CompareByMode(name.Text(), kinds[i]) == 0)
            return i + 1;
    return 0;
}

// A user interface, where there is one, makes the file object itself. The caller owns the result
// and must be ready for null.
FileSys* NewFile(Client* c, int type)
{
    ClientUser* ui = c->GetUi();
    return ui ? ui->MakeFile(type) : FileSys::Create(type);
}

// The case rule of the client's server (folded when it ignores case).
int ClientCaseMode(Client* c) { return c->ServerIgnoresCase() ? 1 : 0; }

// --- The walks of "client-ReconcileAdd" ---------------------------------------------

struct AddOptions {
    // Each flag is set by the mere presence of its variable. `traverse` allows subdirectories,
    // `summary` picks the condensed walk, `skipIgnore` turns the ignore rules off, and
    // `skipCurrent` condenses new files in the starting directory as well.
    bool traverse = false, summary = false, skipIgnore = false, skipCurrent = false;
    bool sendFileSize = false, sendDigest = false, sendType = false, sendTime = false;
};

// One directory entry. `key` is the name with a suffix that depends on its kind and serves only
// for sorting; paths are built from `name`.
struct Entry {
    StrBuf name;
    StrBuf key;
    int st = 0;
    // A regular file by the directory's own word: it may be opened without a stat first.
    bool regular = false;
};

// The Stat flags the walks look at (exists, directory, link), from the directory entry's
// type where that answers, else from fstatat relative to the open directory.
int EntryStat(int dirFd, const dirent* d, bool* regular)
{
    struct stat sb;
    // The type in the directory entry saves a stat for ordinary files and directories. Links and
    // file systems that give no type still need one.
    switch (d->d_type) {
    case DT_REG:
        *regular = true;
        return FileStatExists;
    case DT_DIR:
        return FileStatExists | FileStatDirectory;
    // Leaves `regular` false, so a link never takes the direct open in RecordEntry, which refuses
    // links.
    case DT_LNK:
        break;
    case DT_UNKNOWN:
        // The first stat looks at the entry itself, to learn whether it is a link. An entry that
        // vanished since the listing yields 0, which the walks pass over.
        if (::fstatat(dirFd, d->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0)
            return 0;
        if (S_ISLNK(sb.st_mode))
            break;
        *regular = S_ISREG(sb.st_mode);
        return FileStatExists | (S_ISDIR(sb.st_mode) ? FileStatDirectory : 0) | (*regular ? 0 : FileStatSpecial);
    default:
        return FileStatExists | FileStatSpecial;
    }
    // This stat follows the link. If the target cannot be reached, the symlink bit alone is
    // returned, which marks a dangling link.
    if (::fstatat(dirFd, d->d_name, &sb, 0) != 0)
        return FileStatSymlink;
    return FileStatSymlink | FileStatExists | (S_ISDIR(sb.st_mode) ? FileStatDirectory : 0) |
           (S_ISREG(sb.st_mode) ? 0 : FileStatSpecial);
}

// Fills `buf` from the descriptor as far as the file goes; -1 on a failed read.
int ReadFully(int fd, char* buf, int want)
{
    // A single read may return less than asked, so reading goes on until `want` bytes or the end
    // of the file. With want 4096 and a file of 100 bytes, the reads give 100 and then 0, and the
    // result is 100.
    int got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, size_t(want - got));
        // A signal interrupted the call before any data came, so it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += int(n);
    }
    return got;
}

// A descriptor closed when it goes.
struct OpenFd {
    // Negative when the open failed; the destructor then closes nothing.
    int fd;
    explicit OpenFd(int f) : fd(f) {}
    ~OpenFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Two copies would close the same descriptor twice, and the second close could hit a file
    // opened in between.
    OpenFd(const OpenFd&) = delete;
    OpenFd& operator=(const OpenFd&) = delete;
};

// State of one walk for one request. The client, handle and view are borrowed and the options are
// held by reference, so all of them must outlive the walker. The cursors move only forward, so an
// instance serves for a single walk.
class ReconcileWalker {
public:
    ReconcileWalker(Client* c, ReconcileHandle* h, const AddOptions& o, PathMapHandle* view, const StrBuf& dir)
        : c(c), h(h), o(o), view(view), dir(dir)
    {
        // A converter is needed only when file names live in a dictionary other than the client
        // itself. Without one, Display passes paths through unchanged.
        if (c->FileNameDict() != c)
            toUtf8.reset(CharSetCvt::MakeConverter(CharSetApi::GetCurrentCharSet(), CharSetApi::UTF_8));
        if (const char* config = c->GetSettings() ? c->GetSettings()->Get("TQCONFIG") : nullptr) {
            configName.Set(config);
            hasConfig = true;
        }
        ignoreList.Set(c->GetIgnoreFile());
    }

    // Each from the top path (held from the client root), or from the entry `name` of the
    // held directory `in`: nothing is read by a path that could lead elsewhere since its check.
    void Walk(const StrBuf& path, const std::shared_ptr<DirHandle>& in = nullptr, const StrBuf* name = nullptr);
    int Summary(const StrBuf& path, bool top, bool newDir, const std::shared_ptr<DirHandle>& in = nullptr,
                const StrBuf* name = nullptr);

    // Sorted paths the server already knows; whoever starts a walk must fill this first.
    std::vector<const StrBuf*> known;
    // Parallel arrays: index j in each means the same file. `digests` and `types` are filled only
    // when asked for, and a file that could not be read gets empty entries so that later files
    // stay aligned.
    StrArray names, sizes, times, digests, types;
    // Finished lines of the condensed walk, used instead of the parallel arrays.
    StrArray output;
    // Names from the server with "/" appended, taken relative to the starting directory.
    StrArray serverDirs;

private:
    FileSys* Binary(const StrPtr& path);
    void Display(const StrPtr& path, StrBuf* out);
    bool Mapped(const StrPtr& text);
    bool Rejected(const StrPtr& path, bool isDir);
    bool IsProtectedEntry(const DirHandle& in, const ClientProtected::Directory& about, const StrBuf& name);
    // Where the walk stands at `path`: its file object held in its directory and, for a real
    // directory, the directory opened (else its Stat flags, and why it did not open).
    struct Place {
        std::unique_ptr<FileSys> f;
        std::shared_ptr<DirHandle> dir;
        int st = 0;
        int openErrno = 0;
    };
    bool Reach(const StrBuf& path, const std::shared_ptr<DirHandle>& in, const StrBuf* name, Place* out);
    void DirFailed(const StrBuf& path, int openErrno);
    bool ListSorted(int dirFd, const StrBuf& path, bool summary, std::vector<Entry>* out);
    void Record(FileSys* f, const StrBuf& display);
    void RecordEntry(FileSys* f, const std::shared_ptr<DirHandle>& in, const Entry& en, const StrBuf& path,
                     const StrBuf& display);
    bool RecordOpened(FileSys* f, int fd, const StrBuf& display);
    void PutResult(int code, const StrBuf* digest, int64_t size);
    bool SummaryPath(const StrBuf& display, StrBuf* out);
    void SummaryOf(const StrPtr& parent, StrBuf* out);

    Client* c;
    ReconcileHandle* h;
    const AddOptions& o;
    PathMapHandle* view;
    StrBuf dir;
    std::unique_ptr<CharSetCvt> toUtf8;
    StrBuf configName;
    bool hasConfig = false;
    StrBuf ignoreList;
    // Shared by all levels of the recursion, which works because the walk visits full paths in the
    // same order as `known`.
    size_t knownCursor = 0;
    std::vector<const StrBuf*> serverView;
    size_t serverCursor = 0;
    // Subdirectories of the starting directory, added in the order they are visited. The cursor
    // beside it passes each one once.
    StrArray topDirs;
    int topCursor = 0;
    // Kept between files and only ever enlarged, to avoid an allocation per file.
    std::vector<char> readBuffer;
};

// The caller owns the returned object; null means none could be made.
FileSys* ReconcileWalker::Binary(const StrPtr& path)
{
    FileSys* f = NewFile(c, FileTypeBinary);
    if (!f)
        return nullptr;
    f->SetContentCharSet(c->ContentCharset());
    f->Set(path);
    return f;
}

// Gives the form of a path that is sent and matched against the view. If conversion fails or
// yields nothing, the local text is used as it is.
void ReconcileWalker::Display(const StrPtr& path, StrBuf* out)
{
    int n = 0;
    const char* converted = toUtf8 ? toUtf8->ConvertOwned(path.Text(), path.Length(), &n) : nullptr;
    if (converted && n > 0)
        out->Set(converted, n);
    else
        out->Set(path);
}

// The view decides under the client's own case rule, held by the map itself: the process-wide
// mode stays what it is for every other thread.
bool ReconcileWalker::Mapped(const StrPtr& text)
{
    // The translated text is thrown away; only whether the view matches counts.
    StrBuf image;
    return view->Translate(text, image, 0);
}

// Directories and files go through separate ignore checks. The configuration name is passed as
// null when the setting is absent.
bool ReconcileWalker::Rejected(const StrPtr& path, bool isDir)
{
    if (o.skipIgnore)
        return false;
    const StrPtr* config = hasConfig ? &configName : nullptr;
    return isDir ? h->ignore.RejectDir(path, ignoreList, config, nullptr) != 0
                 : h->ignore.Reject(path, ignoreList, config, nullptr) != 0;
}

// A protected file that lies in the workspace is none of the server's business: the walks report
// neither its content, its size, nor that it is there. Judged on the entry in the directory the
// walk holds, as every act is (what is read of the directory itself read once for its entries).
bool ReconcileWalker::IsProtectedEntry(const DirHandle& in, const ClientProtected::Directory& about,
                                       const StrBuf& name)
{
    return ClientDir::Protection(c, in, about, name) == ClientProtected::Is;
}

// Opening as a directory comes first, and only if that fails is the path held and examined. True
// therefore means just that a file object exists: the path itself may be a file, a link, missing,
// or a directory that would not open.
bool ReconcileWalker::Reach(const StrBuf& path, const std::shared_ptr<DirHandle>& in, const StrBuf* name, Place* out)
{
    out->f.reset(Binary(path));
    if (!out->f)
        return false;
    out->dir = in ? in->Child(*name) : ClientDir::OpenDirectory(c, path);
    if (out->dir)
        return true;
    // Taken at once, since the calls below may overwrite errno before DirFailed needs it.
    out->openErrno = errno;
    if (in) {
        ClientDir::HoldAt(c, out->f.get(), in, *name);
    } else {
        ClientDir::Hold(c, out->f.get(), false);
    }
    out->st = out->f->Stat();
    return true;
}

// A directory that is there but would not open: the error goes to the client.
void ReconcileWalker::DirFailed(const StrBuf& path, int openErrno)
{
    Error e;
    // Puts back the value saved by Reach, because AddOsError is given no error number.
    errno = openErrno;
    e.AddOsError("opendir", path.Text());
    c->HandlerError(&e);
}

// The names of a directory in the order of the full paths below it: a directory sorts as its
// name with "/" appended, so that "lib.c" comes before the files of "lib/" as it does in the
// sorted list of known files.
bool ReconcileWalker::ListSorted(int dirFd, const StrBuf& path, bool summary, std::vector<Entry>* out)
{
    // closedir closes the descriptor under the stream, while the caller still needs `dirFd` to
    // open entries, so the stream gets a duplicate. Both share one read position, so a further
    // listing through `dirFd` would start where this one ended.
    int listFd = ::dup(dirFd);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        Error e;
        // Recorded before the close below, which could change errno.
        e.AddOsError("opendir", path.Text());
        if (listFd >= 0)
            ::close(listFd);
        c->HandlerError(&e);
        return false;
    }
    while (const dirent* d = ::readdir(dir)) {
        // Following these two would send the recursion into the same directory or out of it.
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        Entry en;
        en.name.Set(d->d_name);
        en.st = EntryStat(dirFd, d, &en.regular);
        en.key.Set(en.name);
        if (summary) {
            // The condensed walk drops dangling links here, whereas Walk keeps them and reports
            // them as files.
            if (!(en.st & FileStatExists))
                continue;
            // In the condensed walk a link to a directory sorts as "name//" and a real directory
            // as "name/"; other entries keep the bare name.
            en.key.Append(IsDirLink(en.st) ? "//" : IsRealDir(en.st) ? "/" : "");
        } else if (IsRealDir(en.st)) {
            en.key.Append("/");
        }
        out->push_back(std::move(en));
    }
    ::closedir(dir);
    std::stable_sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) {
        return StrPtr::CompareByMode(a.key.Text(), b.key.Text()) < 0;
    });
    return true;
}

// Visits one directory per call and records files that are not known, match the view, and are
// neither ignored nor protected. Each call adds one progress step, so progress counts the places
// visited, not the files found.
void ReconcileWalker::Walk(const StrBuf& path, const std::shared_ptr<DirHandle>& in, const StrBuf* name)
{
    h->Increment(1);
    Place at;
    if (!Reach(path, in, name, &at))
        return;
    StrBuf display;
    Display(path, &display);
    // The path is a file, a link or nothing at all. A missing one ends the walk quietly; an
    // existing one is recorded without consulting the view.
    if (!at.dir && !IsRealDir(at.st)) {
        if (!Exists(at.st) || Rejected(path, false))
            return;
        Record(at.f.get(), display);
        return;
    }
    // Comes before the failure report, so an ignored directory that cannot be opened raises no
    // error.
    if (Rejected(path, true))
        return;
    if (!at.dir) {
        DirFailed(path, at.openErrno);
        return;
    }
    std::vector<Entry> entries;
    if (!ListSorted(at.dir->Fd(), path, false, &entries))
        return;
    ClientProtected::Directory about = ClientProtected::About(at.dir->Fd());
    for (const Entry& en : entries) {
        PathUNIX child;
        child.SetFromLocal(path, en.name);
        StrBuf childDisplay;
        Display(child, &childDisplay);
        bool knownFile = false;
        // Advances the merge to this entry. With "a" and "c" known and "b" on disk, "a" is passed,
        // "c" stops the loop and "b" counts as new; the cursor stays on "c" for the next entry.
        while (knownCursor < known.size()) {
            int cmp = StrPtr::CompareByMode(child.Text(), known[knownCursor]->Text());
            if (cmp < 0)
                break;
            ++knownCursor;
            if (cmp == 0) {
                knownFile = true;
                break;
            }
        }
        if (knownFile)
            continue;
        if (IsRealDir(en.st)) {
            if (o.traverse)
                Walk(child, at.dir, &en.name);
            continue;
        }
        // The entry disappeared between listing and stat.
        if (!Exists(en.st))
            continue;
        StrBuf test(childDisplay);
        // The view sees a link to a directory with a trailing "/", unlike a file of the same name.
        if (IsDirLink(en.st))
            test.Append("/");
        if (!Mapped(test) || Rejected(child, false) || IsProtectedEntry(*at.dir, about, en.name))
            continue;
        RecordEntry(at.f.get(), at.dir, en, child, childDisplay);
    }
}

void ReconcileWalker::RecordEntry(FileSys* f, const std::shared_ptr<DirHandle>& in, const Entry& en,
                                  const StrBuf& path, const StrBuf& display)
{
    // The directory's file object is reused for its entries, so both the path and the hold must be
    // set anew each time.
    f->Set(path);
    ClientDir::HoldAt(c, f, in, en.name);
    if (en.regular) {
        // The entry may have been replaced since it was listed. O_NOFOLLOW refuses a link put in
        // its place, and O_NONBLOCK keeps the open from waiting on a pipe.
        int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
        OpenFd fd(::openat(in->Fd(), en.name.Text(), flags));
        if (fd.fd >= 0 && RecordOpened(f, fd.fd, display))
            return;
    }
    Record(f, display);
}

// One open and one read of a regular file give its time, its type from the first buffer and,
// when asked, its digest, with the size from the stat when no digest needs the read. False,
// with nothing recorded, for a file whose reading the typed reader would change (character
// sets, empty and special files): Record reads those as always.
bool ReconcileWalker::RecordOpened(FileSys* f, int fd, const StrBuf& display)
{
    struct stat sb;
    // Asks about the descriptor, not the name, so the answer describes the very file that is about
    // to be read.
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size == 0)
        return false;
    int st = FileStatExists | (sb.st_mode & S_IWUSR ? FileStatWritable : 0) |
             (sb.st_mode & S_IXUSR ? FileStatExecutable : 0);
    int want = FileSys::DetectSampleSize(-1, sb.st_size);
    // The buffer must hold the type sample and also serves the digest loop, so it takes the larger
    // of the two sizes.
    size_t room = size_t(std::max(want, FileSys::BufferSize()));
    if (readBuffer.size() < room)
        readBuffer.resize(room);
    char* buf = readBuffer.data();
    int n = ReadFully(fd, buf, want);
    if (n <= 0)
        return false;
    f->SetContentCharSet(c->ContentCharset());
    int code = f->DetectTypeOf(buf, n, st);
    int kind = code & FileKindMask;
    if (kind != FileTypeBinary && kind != FileTypeText)
        return false;

    // From here on the file counts as recorded. Returning false after this point would make
    // RecordEntry record it a second time.
    names.Put()->Set(display);
    times.Put()->AppendInt(int64_t(sb.st_mtime));
    if (!o.sendDigest) {
        PutResult(code, nullptr, int64_t(sb.st_size));
        return true;
    }
    MD5 md5;
    // Counts the bytes actually hashed, so size and digest agree even if the file grew after the
    // fstat.
    int64_t total = 0;
    // The sample is hashed first and reading continues behind it, with no seek back. With a sample
    // and buffer of 4096, a file of 10000 bytes goes in as 4096, 4096 and 1808.
    int got = n;
    while (got > 0) {
        md5.Update(buf, got);
        total += got;
        got = ReadFully(fd, buf, int(readBuffer.size()));
    }
    if (got < 0) {
        // A failed read leaves the entry empty, as a failed digest does in Record.
        digests.Put();
        if (o.sendType)
            types.Put();
        sizes.Put();
        return true;
    }
    StrBuf digest;
    md5.Final(digest);
    PutResult(code, &digest, total);
    return true;
}

void ReconcileWalker::PutResult(int code, const StrBuf* digest, int64_t size)
{
    // `digest` may be null when no digest was asked for, so it is touched only under this flag.
    if (o.sendDigest)
        digests.Put()->Set(*digest);
    if (o.sendType) {
        StrBuf name = ClientReconcile::AddTypeName(code, c->XfilesLevel(), true);
        // A type without a name is counted as an error, but an empty text is still stored to keep
        // the arrays aligned.
        if (name.IsEmpty())
            c->CountError();
        types.Put()->Set(name);
    }
    sizes.Put()->AppendInt(size);
}

// The general way to record a file, through a reader made for the detected type. It serves links,
// empty files, kinds other than plain text and binary, and anything RecordOpened declined.
void ReconcileWalker::Record(FileSys* f, const StrBuf& display)
{
    names.Put()->Set(display);
    times.Put()->AppendInt(f->ModTime());
    f->SetContentCharSet(c->ContentCharset());
    int code = f->DetectType(-1);
    std::unique_ptr<FileSys> typed(NewFile(c, code));
    FileSys* reader = typed ? typed.get() : f;
    if (typed) {
        typed->SetContentCharSet(c->ContentCharset());
        // Lets the typed reader work on the same held entry instead of looking the path up again.
        typed->ShareHold(f);
    }
    reader->SetCharSetCvt(c->GetContentConverter(1));
    StrBuf digest;
    Error e;
    // The size is wanted even without a digest, so the call is made either way, with null for the
    // digest.
    int64_t size = reader->Md5Digest(o.sendDigest ? &digest : nullptr, &e);
    // The converter is set only for the one read.
    reader->SetCharSetCvt(nullptr);
    if (e.Test()) {
        if (o.sendDigest)
            digests.Put();
        if (o.sendType)
            types.Put();
        sizes.Put();
        return;
    }
    PutResult(code, &digest, size);
}

// "/w/lib" becomes "/w/lib/...". A path that already ends in "/" gets no second one, so "/"
// becomes "/...".
void ReconcileWalker::SummaryOf(const StrPtr& parent, StrBuf* out)
{
    out->Set(parent);
    if (out->Length() && (*out)[out->Length() - 1] != '/')
        out->Append("/");
    out->Append("...");
}

// Where a new file is reported in summary: its top directory followed by "/...". False when
// it is reported as itself; `out` then holds the path as the computation left it.
bool ReconcileWalker::SummaryPath(const StrBuf& display, StrBuf* out)
{
    if (o.skipCurrent) {
        SummaryOf(dir, out);
        return true;
    }
    PathUNIX p;
    p.Set(display);
    p.GoUp(nullptr);
    out->Set(p);
    // The file lies directly in the starting directory, so there is no subdirectory to name in its
    // place.
    if (StrPtr::CompareByMode(p.Text(), dir.Text()) == 0)
        return false;
    // With "/w/a" and "/w/b" visited and a file "/w/b/x.c", "/w/a" is passed and the result is
    // "/w/b/...". The match is passed too, which fits because each top directory yields at most
    // one line.
    while (topCursor < topDirs.Count()) {
        const StrBuf* top = topDirs.Get(topCursor++);
        if (p.IsWithin(*top)) {
            SummaryOf(*top, out);
            return true;
        }
    }
    return false;
}

// Returns 1 once something is reported and 0 otherwise. Below the top, one find settles the whole
// subtree, so the search stops there. At the top it goes on unless skipCurrent is set, so each new
// file and each subdirectory with new content gets its own line.
int ReconcileWalker::Summary(const StrBuf& path, bool top, bool newDir, const std::shared_ptr<DirHandle>& in,
                             const StrBuf* name)
{
    h->Increment(1);
    Place at;
    if (!Reach(path, in, name, &at))
        return 0;
    StrBuf display;
    Display(path, &display);
    if (!at.dir && !IsRealDir(at.st)) {
        if (!Exists(at.st) || Rejected(path, false))
            return 0;
        output.Put()->Set(display);
        return 1;
    }
    if (!at.dir) {
        DirFailed(path, at.openErrno);
        return 0;
    }
    std::vector<Entry> entries;
    if (!ListSorted(at.dir->Fd(), path, true, &entries))
        return 0;
    ClientProtected::Directory about = ClientProtected::About(at.dir->Fd());
    // Only the top level compares directories with the server's list; deeper levels inherit
    // `newDir` from their parent.
    if (top) {
        serverView = SortedView(serverDirs);
        serverCursor = 0;
    }
    for (const Entry& en : entries) {
        PathUNIX child;
        child.SetFromLocal(path, en.name);
        StrBuf childDisplay;
        Display(child, &childDisplay);
        if (IsRealDir(en.st)) {
            if (!o.traverse)
                continue;
            bool childNew = newDir;
            if (top) {
                topDirs.Put()->Set(childDisplay);
                StrBuf text(childDisplay);
                // Add put a "/" after the server's names, so this side needs one too, both for
                // equality and for the order of the merge.
                text.Append("/");
                // Taken as new until the server's list proves otherwise.
                childNew = true;
                while (serverCursor < serverView.size()) {
                    PathUNIX server;
                    server.SetFromLocal(dir, *serverView[serverCursor]);
                    int cmp = StrPtr::CompareByMode(server.Text(), text.Text());
                    if (cmp > 0)
                        break;
                    ++serverCursor;
                    if (cmp == 0) {
                        childNew = false;
                        break;
                    }
                }
            }
            if (Summary(child, false, childNew, at.dir, &en.name) && (!top || o.skipCurrent))
                return 1;
            continue;
        }
        StrBuf test(childDisplay);
        if (IsDirLink(en.st))
            test.Append("/");
        if (!Mapped(test) || Rejected(child, false) || IsProtectedEntry(*at.dir, about, en.name))
            continue;
        StrBuf summary;
        // The server knows nothing below this directory, so the first file that passes the filters
        // is enough and the known list need not be searched.
        if (newDir) {
            SummaryPath(childDisplay, &summary);
            output.Put()->Set(summary);
            return 1;
        }
        // Known paths are compared with the converted name here, while Walk compares them with the
        // local one.
        while (knownCursor < known.size() &&
               StrPtr::CompareByMode(known[knownCursor]->Text(), childDisplay.Text()) < 0)
            ++knownCursor;
        if (knownCursor < known.size() &&
            StrPtr::CompareByMode(known[knownCursor]->Text(), childDisplay.Text()) == 0) {
            ++knownCursor;
            continue;
        }
        // One "/..." line for the starting directory covers everything below it, so the walk ends
        // here.
        if (top && o.skipCurrent) {
            PathUNIX parent;
            parent.Set(child);
            parent.GoUp(nullptr);
            SummaryOf(parent, &summary);
            output.Put()->Set(summary);
            return 1;
        }
        if (SummaryPath(childDisplay, &summary))
            output.Put()->Set(summary);
        else
            output.Put()->Set(childDisplay);
        if (!top || o.skipCurrent)
            return 1;
    }
    return 0;
}

// --- "client-ReconcileAdd" ----------------------------------------------------------

void ReadAddOptions(Client* c, AddOptions* o)
{
    // Only presence counts: a variable sent with the value "0" still switches its option on.
    o->traverse = c->GetVar("traverse") != nullptr;
    o->summary = c->GetVar("summary") != nullptr;
    o->skipIgnore = c->GetVar("skipIgnore") != nullptr;
    o->skipCurrent = c->GetVar("skipCurrent") != nullptr;
    o->sendFileSize = c->GetVar("sendFileSize") != nullptr;
    o->sendDigest = c->GetVar("sendDigest") != nullptr;
    o->sendType = c->GetVar("sendType") != nullptr;
    o->sendTime = c->GetVar("sendTime") != nullptr;
}

// The server's view: "-" excludes, "+" overlays, "&" includes; any other text is an include
// line as it stands. Each line maps the text to itself.
void ReadView(Client* c, PathMapHandle* view)
{
    view->SetCaseMode(ClientCaseMode(c));
    for (int k = 0;; ++k) {
        StrPtr* v = c->GetVar(StrPtr("mapTable"), k);
        if (!v)
            break;
        StrBuf line(*v);
        int type = 0;
        const char* text = line.Text();
        // "-/w/tmp/..." gives type 1 and the text "/w/tmp/...". A line without a mark gets type 0,
        // just like one marked "&".
        if (line.Length() && (text[0] == '-' || text[0] == '+' || text[0] == '&')) {
            type = text[0] == '-' ? 1 : text[0] == '+' ? 2 : 0;
            ++text;
        }
        StrBuf side(text);
        // Both sides are the same text, so translating a path only tests whether it lies in the
        // view.
        view->Insert(side, side, type);
    }
    view->SetCaseMode(ClientCaseMode(c));
}

void SendFound(Client* c, ReconcileHandle* h, const AddOptions& o, ReconcileWalker& w, const StrBuf& confirm)
{
    // Sizes are sent on request, and also when no digest goes out although Edit has counted
    // missing files.
    bool withSize = o.sendFileSize || (!o.sendDigest && h->missingCount != 0);
    size_t cursor = 0;
    int k = 0;
    for (int j = 0; j < w.names.Count(); ++j) {
        const StrBuf& name = *w.names.Get(j);
        // Names are checked against the known list once more, now in their converted form, which
        // can differ from the local path Walk compared.
        bool knownFile = false;
        while (cursor < w.known.size()) {
            int cmp = StrPtr::CompareByMode(name.Text(), w.known[cursor]->Text());
            if (cmp < 0)
                break;
            ++cursor;
            if (cmp == 0) {
                knownFile = true;
                break;
            }
        }
        if (knownFile)
            continue;
        c->SetVar(StrPtr("file"), k, name);
        // The arrays are read at j while variables are numbered by k. The two drift apart after a
        // skipped name or a full batch.
        if (withSize)
            c->SetVar(StrPtr("fileSize"), k, *w.sizes.Get(j));
        if (o.sendDigest)
            c->SetVar(StrPtr("digest"), k, *w.digests.Get(j));
        if (o.sendType)
            c->SetVar(StrPtr("type"), k, *w.types.Get(j));
        if (o.sendTime)
            c->SetVar(StrPtr("time"), k, *w.times.Get(j));
        // With 2500 results, two full batches go out here and the last 500 variables are left for
        // the closing Confirm in Add.
        if (++k == kBatch) {
            c->Confirm(&confirm);
            k = 0;
        }
    }
}

// Batches like SendFound, and likewise leaves the incomplete last batch to Add.
void SendSummary(Client* c, ReconcileWalker& w, const StrBuf& confirm)
{
    int k = 0;
    for (int j = 0; j < w.output.Count(); ++j) {
        c->SetVar(StrPtr("file"), k, *w.output.Get(j));
        if (++k == kBatch) {
            c->Confirm(&confirm);
            k = 0;
        }
    }
}

// "dir" is named by the server, so it must lie where the server may look.
bool DirAdmitted(Client* c, const StrBuf& dir, Error* e)
{
    // The object is made only to carry the path into the check; nothing is opened through it here.
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeBinary));
    f->Set(dir);
    if (c->CheckClientFile(f.get(), e, 0))
        return true;
    c->HandlerError(e);
    return false;
}

} // namespace

// Looks up the row for the type code and picks the action by comparing `xfiles` with the row's
// level: with level 5, a value of 4 takes actionBelow and 5 takes actionAtOrAbove. The result is
// empty if the action is unknown or the chosen name is null, which PutResult counts as an error.
StrBuf ClientReconcile::AddTypeName(int code, int xfiles, bool oversized)
{
    const AddTypeRow* row = &AddTypeTable::Row(code);
    int action = xfiles < row->level ? row->actionBelow : row->actionAtOrAbove;
    const char* name = nullptr;
    switch (action) {
    case 0: name = row->name; break;
    case 1:
    case 2: name = row->alternative; break;
    // The oversized name applies only if the caller asks for it and the row has one.
    case 3: name = oversized && row->oversized ? row->oversized : row->name; break;
    default: break;
    }
    return StrBuf(name ? name : "");
}

// --- The trees ------------------------------------------------------------------------

int TQINT64Tree::Compare(const void* a, const void* b) const
{
    // The number is stored in the pointer itself, with nothing allocated. Comparing instead of
    // subtracting avoids overflow for values far apart.
    auto x = int64_t(reinterpret_cast<intptr_t>(a)), y = int64_t(reinterpret_cast<intptr_t>(b));
    return x < y ? -1 : x > y ? 1 : 0;
}

void TQINT64Tree::Dump(const void* value, StrBuf& out) const
{
    out.AppendInt(int64_t(reinterpret_cast<intptr_t>(value)));
}

void TQINT64Tree::Put(int64_t n, Error* e)
{
    Insert(reinterpret_cast<const void*>(intptr_t(n)), e, TreeInsertOrReplace);
}

bool TQINT64Tree::Has(int64_t n) const
{
    // The node is tested rather than its value, because a stored 0 looks like a null pointer. The
    // value is then compared, so a node holding another number is no hit.
    VVarTreeNode* node = Locate(reinterpret_cast<const void*>(intptr_t(n)));
    return node && int64_t(reinterpret_cast<intptr_t>(node->value)) == n;
}

// Compares bytes, so paths that differ in case are separate keys whatever the process-wide case
// mode.
int DigestTree::Compare(const void* a, const void* b) const
{
    return std::strcmp(static_cast<const DigestPair*>(a)->path.Text(), static_cast<const DigestPair*>(b)->path.Text());
}

// Put hands over a pair that lives on the stack, so the tree needs its own full copy, which Delete
// frees.
void* DigestTree::Copy(const void* value) const
{
    const auto* from = static_cast<const DigestPair*>(value);
    auto* to = new DigestPair;
    to->path.Set(from->path);
    to->digest.Set(from->digest);
    return to;
}

void DigestTree::Delete(void* value) const { delete static_cast<DigestPair*>(value); }

void DigestTree::Put(const StrPtr& path, const StrPtr& digest, Error* e)
{
    DigestPair probe;
    probe.path.Set(path);
    probe.digest.Set(digest);
    Insert(&probe, e, TreeInsertOrReplace);
}

// Null if the path is absent. The result points into the tree and is valid only until that entry
// is replaced or removed.
const StrBuf* DigestTree::Get(const StrPtr& path) const
{
    DigestPair probe;
    probe.path.Set(path);
    const auto* found = static_cast<const DigestPair*>(Find(&probe));
    return found ? &found->digest : nullptr;
}

SequenceTree::~SequenceTree()
{
    // Delete frees only the pairs, so the sequences have to go first. Clear is called here because
    // the overrides of this class no longer apply once the base destructor runs.
    for (VVarTreeNode* n = FirstNode(); n; n = NextNode(n))
        delete static_cast<SequencePair*>(n->value)->sequence;
    Clear();
}

int SequenceTree::Compare(const void* a, const void* b) const
{
    return std::strcmp(static_cast<const SequencePair*>(a)->path.Text(),
                       static_cast<const SequencePair*>(b)->path.Text());
}

// Copies the path but shares the sequence pointer. Ownership of the sequence is handled by Put and
// the destructor, not by copying.
void* SequenceTree::Copy(const void* value) const
{
    const auto* from = static_cast<const SequencePair*>(value);
    auto* to = new SequencePair;
    to->path.Set(from->path);
    to->sequence = from->sequence;
    return to;
}

// Leaves the sequence alone: during a replacement Put still needs the old one, to compare it and
// then delete it.
void SequenceTree::Delete(void* value) const { delete static_cast<SequencePair*>(value); }

// Takes ownership of `sequence` whatever the outcome: if the insertion fails it is deleted, and
// the caller must not use it again.
bool SequenceTree::Put(const StrPtr& path, Sequence* sequence, Error* e)
{
    SequencePair probe;
    probe.path.Set(path);
    probe.sequence = sequence;
    // Fetched before the insertion, which replaces the pair that holds it.
    Sequence* old = Get(path);
    if (!Insert(&probe, e, TreeInsertOrReplace)) {
        delete sequence;
        return false;
    }
    // Putting the same sequence again under its path must not delete it.
    if (old && old != sequence)
        delete old;
    return true;
}

Sequence* SequenceTree::Get(const StrPtr& path) const
{
    SequencePair probe;
    probe.path.Set(path);
    const auto* found = static_cast<const SequencePair*>(Find(&probe));
    return found ? found->sequence : nullptr;
}

// --- The handle -------------------------------------------------------------------------

ReconcileHandle::ReconcileHandle() : paths(new StrArray) {}

// The statistics are printed only under the debug setting, and only if something was counted.
ReconcileHandle::~ReconcileHandle()
{
    FinishProgress();
    if (SettingsTable::IsSet(DebugPerf) && (digestCount || sequenceCount || diffCount)) {
        StrBuf lines;
        PerfLines(lines);
        DebugLevels::Print("%s", lines.Text());
    }
}

void ReconcileHandle::PerfLines(StrBuf& out) const
{
    out.Append("Reconcile performance stats:\n");
    out.Append("Digest/Sequence/Diff count+time(ms):\n");
    const int64_t figures[] = { digestCount, digestTime, sequenceCount, sequenceTime, diffCount, diffTime };
    // Pairs are joined by "+" and separated by blanks: counts 3, 2, 1 with times 12, 5, 7 give
    // "3+12 2+5 1+7".
    for (int i = 0; i < 6; ++i) {
        out.AppendInt(figures[i]);
        out.Append(i == 5 ? "\n" : i % 2 ? " " : "+");
    }
}

// Finds the handle kept on the client between messages, making one if `create` is set. Null
// without `create` just means there is none yet; null with it means the installation failed and
// `e` has the reason.
ReconcileHandle* ReconcileHandle::Get(Client* client, int create, Error* e)
{
    // A failed lookup is an expected case here, so its error is kept away from the caller.
    Error none;
    auto* h = dynamic_cast<ReconcileHandle*>(client->Handles().Get(StrPtr("skipAdd"), &none));
    if (h || !create)
        return h;
    h = new ReconcileHandle;
    if (!client->Handles().Install(StrPtr("skipAdd"), h, e)) {
        // A handle that was not installed still belongs to this function.
        delete h;
        return nullptr;
    }
    return h;
}

void ReconcileHandle::FinishProgress()
{
    delete progress;
    progress = nullptr;
}

void ReconcileHandle::SetDescription(Client* client, const StrPtr& text, int type)
{
    // Edit runs once per file with the same text, so the running report must continue instead of
    // starting over each time.
    if (description == text)
        return;
    description.Set(text);
    FinishProgress();
    ClientUser* ui = client->GetUi();
    progress = new ClientProgressReport(ui ? ui->MakeProgress(type) : nullptr);
    progress->Description(text);
    progress->Units(type == 3 ? 2 : type == 6 ? 7 : 0);
    progressPosition = 0;
    // Marks the total as unknown; a position that counts upward never equals it.
    progressTotal = -1;
    progress->Report(0);
}

void ReconcileHandle::SetTotal(const StrPtr* count)
{
    if (!count || !progress)
        return;
    progressTotal = StrPtr::ParseInteger(count->Text());
    // Total takes an unsigned number, so a negative count is cut to 0 instead of turning into a
    // huge one.
    progress->Total(uint64_t(std::max<int64_t>(progressTotal, 0)));
}

void ReconcileHandle::Increment(int n)
{
    if (!progress)
        return;
    progress->Increment(uint64_t(n), 0);
    progressPosition += n;
    // Completion is reported on the step that reaches the total: with a total of 3, the third
    // single step does it.
    if (progressPosition != 0 && progressPosition == progressTotal)
        progress->Report(1);
}

// --- Handlers ---------------------------------------------------------------------------

namespace {

// The status of one known file, from its state on disk and what the server knows of it.
const char* EditStatus(Client* c, ReconcileHandle* h, FileSys* f, int st, const StrBuf* digest,
                       const StrBuf* digestType, const StrBuf* fileSize, const StrBuf* time)
{
    // A missing file is counted, which later makes SendFound include sizes, and its path is not
    // collected.
    if (!Exists(st)) {
        ++h->missingCount;
        return "missing";
    }
    bool linkType = (f->GetType() & 0xf) == FileTypeSymlink;
    // A link where a plain file is expected, or the reverse, is a difference no digest needs to
    // confirm. The path is still collected, so Add does not report it as new.
    if (linkType != IsLink(st)) {
        h->paths->Put()->Set(*f->Path());
        return "exists";
    }
    if (!digest)
        return "exists";
    h->paths->Put()->Set(*f->Path());
    Error e;
    StrBuf local;
    // With a named digest type, that digest alone decides; size and time are not looked at.
    if (digestType) {
        f->ComputeDigest(DigestKind(*digestType), &local, &e);
        return !e.Test() && local == *digest ? "same" : "exists";
    }
    // A size that is absent or 0 means no size check. Otherwise a mismatch settles the matter
    // without reading the file.
    int64_t limit = fileSize ? StrPtr::ParseInteger(fileSize->Text()) : 0;
    if (limit != 0 && limit != f->GetSize())
        return "exists";
    f->SetCharSetCvt(c->GetContentConverter(1));
    int64_t modTime = f->ModTime();
    // An equal modification time is accepted as proof, and the content is not read.
    if (time && StrPtr::ParseInteger(time->Text()) == modTime)
        return "same";
    f->Md5Digest(&local, &e);
    if (e.Test() || !(local == *digest))
        return "exists";
    // The content matches but the time does not, so the local time goes back in place of the one
    // the server sent.
    AnswerNumber(c, "time", modTime);
    return "same";
}

} // namespace

// Handles one known file: copies the request variables, opens the file, lets an agent answer first
// and otherwise asks EditStatus. The variables are copied before any answer replaces them. A
// missing "confirm" or a file that cannot be opened ends the call without a reply.
void ClientReconcile::Edit(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrBuf type("text"), digest, digestType, fileSize, time, count, confirm;
    if (!Copy(c, "type", &type))
        type.Set("text");
    bool hasDigest = Copy(c, "digest", &digest);
    bool hasDigestType = Copy(c, "digestType", &digestType);
    bool hasSize = Copy(c, "fileSize", &fileSize);
    bool hasTime = Copy(c, "time", &time);
    bool hasCount = Copy(c, "count", &count);
    StrPtr* confirmVar = c->GetRequiredVar("confirm", e);
    if (!confirmVar)
        return;
    confirm.Set(*confirmVar);
    std::unique_ptr<FileSys> f(c->OpenFileFromVars("path", "type", e));
    if (!f || e->Test())
        return;
    int st = f->Stat();
    ReconcileHandle* h = ReconcileHandle::Get(c, 1, e);
    if (!h)
        return;
    h->SetDescription(c, StrPtr("Reconcile Edit"), 3);
    h->SetTotal(hasCount ? &count : nullptr);
    // An agent's word ("same", "virtual", ...) stands for a file that need not be here at all.
    StrBuf agent;
    // Positive means the agent has decided and its status is sent, negative ends the call without
    // a reply, and 0 leaves the decision to EditStatus.
    int agentAnswered = ClientAltSyncHandler::CheckFile(c, &agent, e);
    if (agentAnswered > 0) {
        Answer(c, "type", type);
        Answer(c, "status", agent);
        c->Confirm(&confirm);
        // Collected even if the file is not on disk, so a later Add does not take it for new.
        h->paths->Put()->Set(*f->Path());
        c->HandlerError(e);
        return;
    }
    if (agentAnswered < 0 || e->Test())
        return;
    // Null stands for a variable that was not sent, which EditStatus treats differently from an
    // empty one.
    const char* status = EditStatus(c, h, f.get(), st, hasDigest ? &digest : nullptr,
                                    hasDigestType ? &digestType : nullptr, hasSize ? &fileSize : nullptr,
                                    hasTime ? &time : nullptr);
    f.reset();
    h->Increment(1);
    Answer(c, "type", type);
    Answer(c, "status", StrPtr(status));
    c->Confirm(&confirm);
    c->HandlerError(e);
}

// Handles the search for new files below "dir". The directory is checked before anything in it is
// read, then the view, handle and walker are set up, one of the two walks runs, and its results go
// out in batches. Edit must have run first for its paths to be left out.
void ClientReconcile::Add(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* dirVar = c->FileNameDict()->GetRequiredVar("dir", e);
    StrPtr* confirmVar = c->GetRequiredVar("confirm", e);
    if (!dirVar || !confirmVar || e->Test())
        return;
    StrBuf dir(*dirVar), confirm(*confirmVar);
    AddOptions o;
    ReadAddOptions(c, &o);
    if (!DirAdmitted(c, dir, e))
        return;
    PathMapHandle view;
    ReadView(c, &view);
    ReconcileHandle* h = ReconcileHandle::Get(c, 1, e);
    if (!h)
        return;
    h->SetDescription(c, StrPtr("Reconcile Add"), 6);
    ReconcileWalker w(c, h, o, &view, dir);
    if (!o.summary) {
        // The view points into the handle's path list, which must not change until the results are
        // sent.
        w.known = SortedView(*h->paths);
        w.Walk(dir);
        SendFound(c, h, o, w, confirm);
    } else {
        StrArray known;
        NumberedValues(c, "depotFiles", &known);
        known.CopyFrom(*h->paths);
        NumberedValues(c, "depotDirs", &w.serverDirs, "/");
        w.known = SortedView(known);
        // Starts at the top level and not as a new directory, so files directly in "dir" are still
        // compared with the known list.
        w.Summary(dir, true, false);
        SendSummary(c, w, confirm);
    }
    if (h->progress)
        h->progress->Report(1);
    // Carries the last incomplete batch. It is sent even if nothing was found, so the server gets
    // its answer.
    c->Confirm(&confirm);
}

void ClientReconcile::Flush(Rpc* rpc, Error*)
{
    Error none;
    // Never creates a handle: if there is none, the delete acts on null and does nothing.
    // Otherwise the collected paths are given up and the destructor closes the progress report.
    delete ReconcileHandle::Get(C(rpc), 0, &none);
}
