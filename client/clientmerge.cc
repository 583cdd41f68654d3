/*
 * Merges a server file into a workspace file by receiving the server's side into temporary files
 * beside it and renaming one of them over it. A two-way merge takes one side whole; a three-way
 * merge sorts a stream of tagged blocks into base, theirs and result, counting chunks and
 * digesting each side on the way. Open, the writes and Close must come in that order, since the
 * digests are complete only after Close. AutoResolve then proposes an outcome and Select carries
 * one out, after which yours stands for the file now in place.
 */
#include "client/clientmerge.h"

#include "client/clientfilemsgs.h"
#include "client/clientmergemsgs.h"
#include "client/clientuser.h"
#include "i18n/charsetcvt.h"
#include "support/error.h"
#include "support/filesys.h"

namespace {

// Section bits of a three-way block.
constexpr int kBase = 0x01;
// A block carries the sum of the sections it belongs to: 0x0f is text common to all, 0x0a a change
// of theirs alone, and 0x11 the base part of a conflict.
constexpr int kTheirs = 0x02;
constexpr int kYours = 0x04;
constexpr int kMerged = 0x08;
constexpr int kConflict = 0x10;

FileSys* NewFile(ClientUser* ui, int type) { return ui ? ui->MakeFile(type) : FileSys::Create(type); }

// A file that could not be made is passed on as null; PlaceBeside turns that into an error.
FileSys* NewTemp(ClientUser* ui, int type)
{
    FileSys* f = NewFile(ui, type);
    if (f)
        f->DeleteOnClose();
    return f;
}

void Report(ClientUser* ui, Error* note)
{
    if (ui)
        ui->ReportMessage(note);
}

// A server time in seconds: a plain number, read as 64 bits so that times past 2038 keep
// their value; anything else is no time.
int64_t TimeOf(const StrPtr& text)
{
    StrBuf copy(text);
    int64_t t = 0;
    return StrPtr::ParseInt64(copy.Text(), &t) && t > 0 ? t : 0;
}

// A temporary name beside the workspace file (in its held directory); false (the file
// unusable) when none was free.
bool PlaceBeside(FileSys* f, FileSys* yours, Error* e)
{
    if (!f) {
        e->Set(MsgClientFiles::ErrorOpening);
        return false;
    }
    // Sharing the directory of the workspace file lets the later rename stay within one file
    // system.
    f->SetTempBeside(yours);
    if (f->Path()->IsEmpty()) {
        e->Set(MsgClientFiles::ErrorOpening);
        return false;
    }
    return true;
}

} // namespace

// --- The family --------------------------------------------------------------------------

ClientMerge* ClientMerge::Create(ClientUser* ui, int yourType, int resultType, int theirType, int baseType,
                                 int mode)
{
    if (mode == 0)
        return new ClientMerge2(ui, yourType, theirType);
    if (mode == 2)
        return new ClientMerge32(ui, yourType, resultType, theirType, baseType);
    return new ClientMerge3(ui, yourType, resultType, theirType, baseType);
}

// The result takes the type of theirs, and the base takes the type of yours.
ClientMerge* ClientMerge::Create(ClientUser* ui, int yourType, int theirType, int mode)
{
    return Create(ui, yourType, theirType, theirType, yourType, mode);
}

ClientMerge::~ClientMerge() = default;

void ClientMerge::SetWorkspace(std::unique_ptr<FileSys> checked) { workspace = std::move(checked); }

// A workspace file given through SetWorkspace takes the place of the path, so SetWorkspace has to
// come before Open.
void ClientMerge::PlaceYours(FileSys* yours, const StrPtr& path)
{
    if (workspace)
        yours->ShareHold(workspace.get());
    else
        yours->Set(path);
}

// On success from becomes null and yours owns the renamed file, so later calls on yours, such as
// Chmod, reach the new content. On failure both pointers stay as they were.
void ClientMerge::RenameOver(std::unique_ptr<FileSys>& from, std::unique_ptr<FileSys>& yours, Error* e)
{
    if (!from || !yours) {
        e->Set(MsgClientFiles::ErrorOpening);
        return;
    }
    from->Rename(yours.get(), e);
    if (e->Test())
        return;
    from->ShareHold(yours.get());
    yours = std::move(from);
}

// --- Two-way ------------------------------------------------------------------------------

ClientMerge2::ClientMerge2(ClientUser* ui, int yourType, int theirType)
    : ClientMerge(ui), yours(NewFile(ui, yourType)), theirs(NewTemp(ui, theirType))
{
}

ClientMerge2::~ClientMerge2() = default;

// Must come before Open, which takes the digest of yours, and before the first Write, which feeds
// that of theirs.
void ClientMerge2::SetBaseDigest(const StrPtr& digest)
{
    baseDigest.Set(digest);
    digestMode = true;
}

void ClientMerge2::Open(const StrPtr& path, Error* e, CharSetCvt* cvt, int charset)
{
    if (!yours) {
        e->Set(MsgClientFiles::ErrorOpening);
        return;
    }
    PlaceYours(yours.get(), path);
    if (digestMode) {
        // A workspace file that cannot be read digests as nothing: it then differs from the base.
        Error unread;
        yours->Md5Digest(&yoursDigest, &unread);
    }
    if (!PlaceBeside(theirs.get(), yours.get(), e))
        return;
    theirs->SetPerm(PermReadWrite);
    if (charset) {
        yours->SetContentCharSet(charset);
        theirs->SetContentCharSet(charset);
    }
    theirs->SetCharSetCvt(cvt);
    theirs->Open(FileOpenWrite, e);
}

void ClientMerge2::Write(const StrPtr& data, const StrPtr*, Error* e)
{
    theirs->Write(data, e);
    if (digestMode)
        theirsMd5.Update(data);
}

void ClientMerge2::Close(Error* e)
{
    theirs->Close(e);
    if (!digestMode)
        return;
    theirsMd5.Final(theirsDigest);
    // Equal digests stand for equal content. With base A: yours B and theirs A count as yours, A
    // and B as theirs, B and B as both, B and C as a conflict. When all three agree nothing is
    // counted.
    bool baseIsYours = baseDigest == yoursDigest;
    bool baseIsTheirs = baseDigest == theirsDigest;
    if (!baseIsYours && baseIsTheirs)
        ++chunksYours;
    else if (!baseIsYours && !baseIsTheirs && !(yoursDigest == theirsDigest))
        ++chunksConflict;
    else if (!baseIsYours && !baseIsTheirs)
        ++chunksBoth;
    else if (baseIsYours && !baseIsTheirs)
        ++chunksTheirs;
}

void ClientMerge2::ReportCounts()
{
    Error note;
    note.Set(MsgClientMerge::NonTextDiff) << chunksYours << chunksTheirs << chunksBoth << chunksConflict;
    Report(ui, &note);
}

int ClientMerge2::AutoResolve(int mode)
{
    // The digests settle this case whatever the mode is. Theirs is also the answer when both sides
    // made the same change or nothing changed, as the content is then the same.
    if (digestMode) {
        ReportCounts();
        if (chunksConflict)
            return MergeSkip;
        return chunksYours ? MergeYours : MergeTheirs;
    }
    Error unread;
    // Without a base digest only equality can be shown, so a file that cannot be read counts as
    // different and is not replaced.
    bool differ = yours->Compare(theirs.get(), &unread) || unread.Test();
    if (differ) {
        Error note;
        // The mode changes only the message here: differing files are skipped even under
        // MergeForce.
        note.Set(mode == MergeForce ? MsgClientMerge::NonTextMerge : MsgClientMerge::ResolveManually);
        Report(ui, &note);
        return MergeSkip;
    }
    Error note;
    // Equal files are reported as one chunk changed by both.
    note.Set(MsgClientMerge::NonTextDiff) << 0 << 0 << 1 << 0;
    Report(ui, &note);
    return MergeTheirs;
}

void ClientMerge2::Select(int status, Error* e)
{
    if (status != MergeTheirs)
        return;
    theirs->SetPerm(PermReadWrite);
    RenameOver(theirs, yours, e);
}

void ClientMerge2::Chmod(const char* perms, Error* e)
{
    yours->RewriteInPlace(FileSys::PermissionFromText(perms), e);
}

// Must come before Select takes theirs, because the rename leaves theirs null and the time would
// then be dropped.
void ClientMerge2::SetTheirTime(const StrPtr& time)
{
    if (theirs)
        theirs->SetModTimeToApply(TimeOf(time));
}

// --- Three-way ----------------------------------------------------------------------------

ClientMerge3::ClientMerge3(ClientUser* ui, int yourType, int resultType, int theirType, int baseType)
    : ClientMerge(ui),
      yours(NewFile(ui, yourType)),
      base(NewTemp(ui, baseType)),
      theirs(NewTemp(ui, theirType)),
      result(NewTemp(ui, resultType))
{
}

ClientMerge3::~ClientMerge3()
{
    // The files go before the converters they may still point at.
    yours.reset();
    base.reset();
    theirs.reset();
    result.reset();
}

// Must come before the first block is written: FindMarkers compares whole lines with these texts,
// so markers written under other names would not be found. A missing name leaves the marker with
// an empty one.
void ClientMerge3::SetNames(const StrPtr* baseName, const StrPtr* theirName, const StrPtr* yourName)
{
    StrPtr none;
    const StrPtr& b = baseName ? *baseName : none;
    const StrPtr& t = theirName ? *theirName : none;
    const StrPtr& y = yourName ? *yourName : none;
    markOriginal.Clear();
    markOriginal << ">>>> ORIGINAL " << b;
    markTheirs.Clear();
    markTheirs << "==== THEIRS " << t;
    markYours.Clear();
    markYours << "==== YOURS " << y;
    markBoth.Clear();
    markBoth << "==== BOTH " << t << " " << y;
    markEnd.Set("<<<<");
    named = true;
}

void ClientMerge3::Open(const StrPtr& path, Error* e, CharSetCvt* cvt, int charset)
{
    if (!named)
        SetNames(nullptr, nullptr, nullptr);
    if (!yours) {
        e->Set(MsgClientFiles::ErrorOpening);
        return;
    }
    PlaceYours(yours.get(), path);
    if (!PlaceBeside(base.get(), yours.get(), e) || !PlaceBeside(theirs.get(), yours.get(), e) ||
        !PlaceBeside(result.get(), yours.get(), e))
        return;
    if (charset)
        for (FileSys* f : { yours.get(), base.get(), theirs.get(), result.get() })
            f->SetContentCharSet(charset);
    if (cvt) {
        base->SetCharSetCvt(cvt);
        // Blocks for the three files arrive interleaved and a converter keeps state between
        // writes, so each file gets a converter of its own.
        theirsCvt.reset(cvt->Duplicate());
        resultCvt.reset(cvt->Duplicate());
        theirs->SetCharSetCvt(theirsCvt.get());
        result->SetCharSetCvt(resultCvt.get());
    }
    // Zero means that no section has begun, so the first tagged block counts as a change of
    // section.
    bits = 0;
    markers = 0;
    noNewline = false;
    chunksYours = chunksTheirs = chunksConflict = chunksBoth = 0;
    base->Open(FileOpenWrite, e);
    if (e->Test())
        return;
    result->SetPerm(PermReadWrite);
    theirs->Open(FileOpenWrite, e);
    if (!e->Test())
        result->Open(FileOpenWrite, e);
}

// The added line break and the marker go to the result file only, not into a digest. Counting
// markers is what later tells that the file no longer equals the merged digest.
void ClientMerge3::WriteMarker(const StrBuf& marker, Error* e)
{
    if (noNewline)
        result->Write("\n", 1, e);
    result->Write(marker, e);
    result->Write("\n", 1, e);
    noNewline = false;
    ++markers;
}

// The first section is counted and marked like any other: a stream that opens with the
// user's own change or a conflict must not read as one that only changed theirs.
void ClientMerge3::ChangeSection(int next, Error* e)
{
    int previous = bits;
    bits = next;
    switch (next) {
    case kTheirs | kMerged:
        ++chunksTheirs;
        if (showAll)
            WriteMarker(markTheirs, e);
        break;
    case kYours | kMerged:
        ++chunksYours;
        if (showAll)
            WriteMarker(markYours, e);
        break;
    case kTheirs | kYours | kMerged:
        ++chunksBoth;
        if (showAll)
            WriteMarker(markBoth, e);
        break;
    case kBase | kTheirs | kYours | kMerged:
        // Common text at the very start ends nothing.
        if ((previous & kConflict) || (showAll && previous))
            WriteMarker(markEnd, e);
        break;
    case kConflict | kBase:
        ++chunksConflict;
        WriteMarker(markOriginal, e);
        break;
    case kConflict | kTheirs | kMerged:
        WriteMarker(markTheirs, e);
        break;
    case kConflict | kYours | kMerged:
        WriteMarker(markYours, e);
        break;
    default:
        if ((next & kConflict) || showAll)
            WriteMarker(markOriginal, e);
        break;
    }
}

// Feeds one block to each file and digest its bits name. Yours is only digested, because its
// content is already in the workspace.
void ClientMerge3::Write(const StrPtr& data, const StrPtr* bitsText, Error* e)
{
    int given = 0;
    if (bitsText) {
        StrBuf copy(*bitsText);
        int64_t n = -1;
        // The five section bits allow 0 to 31. Anything else, such as 32 or -1, is refused before
        // a file or a counter changes.
        if (!StrPtr::ParseInt64(copy.Text(), &n) || n < 0 || n > 0x1f) {
            e->Set(MsgClientMerge::BadBits) << copy;
            return;
        }
        given = int(n);
        if (given != bits)
            ChangeSection(given, e);
    } else if (bits) {
        if (showAll)
            WriteMarker(markOriginal, e);
        bits = 0;
    }
    // The section change comes before this test, so an empty block still gets its marker, as for a
    // conflict side without text. The test also keeps the last-character lookup below within the
    // data.
    if (e->Test() || data.Length() == 0)
        return;
    if (given & kBase)
        base->Write(data, e);
    if (given & kTheirs) {
        theirs->Write(data, e);
        theirsMd5.Update(data);
    }
    if (given & kYours)
        yoursMd5.Update(data);
    if (given & kMerged)
        mergedMd5.Update(data);
    // The flag speaks of the result file alone: a marker starts a line of its own there, and
    // a block that went only to base or theirs must not move it.
    if ((given & kMerged) || showAll || given == (kConflict | kBase)) {
        result->Write(data, e);
        noNewline = data.Text()[data.Length() - 1] != '\n';
    }
}

void ClientMerge3::Close(Error* e)
{
    base->Close(e);
    theirs->Close(e);
    result->Close(e);
    yoursMd5.Final(yoursDigest);
    theirsMd5.Final(theirsDigest);
    mergedMd5.Final(mergedDigest);
}

// The order of the tests decides. Without conflicts, a side with no chunks of its own yields to
// the other: 2 yours and 0 theirs give MergeYours, and no changes at all give MergeTheirs. With 1
// and 1 the result is MergeMerged, or MergeSkip under MergeSafe.
int ClientMerge3::AutoResolve(int mode)
{
    Error note;
    note.Set(MsgClientMerge::DiffChunks) << chunksYours << chunksTheirs << chunksBoth << chunksConflict;
    Report(ui, &note);
    if (showAll && mode == MergeForce)
        return MergeEdit;
    if (!showAll && chunksConflict > 0)
        return mode == MergeForce ? MergeEdit : MergeSkip;
    if (chunksConflict > 0)
        return MergeSkip;
    if (chunksYours == 0)
        return MergeTheirs;
    if (chunksTheirs == 0)
        return MergeYours;
    if (markers)
        return mode == MergeForce ? MergeEdit : MergeSkip;
    return mode == MergeSafe ? MergeSkip : MergeMerged;
}

// Judges by the count of theirs alone. No such chunk gives MergeTheirs, except that MergeForce
// with all sections shown gives MergeEdit; otherwise MergeForce takes theirs over any changes and
// the other modes skip.
int ClientMerge32::AutoResolve(int mode)
{
    Error note;
    note.Set(MsgClientMerge::DiffChunksNoBase) << GetTheirsChunks();
    Report(ui, &note);
    int changes = GetTheirsChunks();
    if (IsShowAll()) {
        if (mode == MergeForce)
            return MergeEdit;
        return changes == 0 ? MergeTheirs : MergeSkip;
    }
    return changes == 0 || mode == MergeForce ? MergeTheirs : MergeSkip;
}

// Null when the result holds markers or a conflict, since the digest covers the merged text
// without markers. It has a value to return only after Close.
const StrPtr* ClientMerge3::GetMergedDigest()
{
    if (markers || chunksConflict > 0)
        return nullptr;
    return &mergedDigest;
}

// Digests the result file as it stands now, so edits made since Close are seen. What cannot be
// read, or matches no known digest, counts as an edit.
int ClientMerge3::ClassifyResult()
{
    if (!result)
        return MergeEdit;
    // The result is read back into the form its digests were taken of, through a converter
    // of its own: the one it was written with keeps the state of that write.
    std::unique_ptr<CharSetCvt> back(resultCvt ? resultCvt->MakeReverse() : nullptr);
    std::unique_ptr<FileSys> now(NewFile(ui, result->GetType()));
    if (!now)
        return MergeEdit;
    now->ShareHold(result.get());
    now->SetContentCharSet(result->GetContentCharSet());
    now->SetCharSetCvt(back.get());
    StrBuf digest;
    Error unread;
    now->Md5Digest(&digest, &unread);
    now.reset();
    if (unread.Test())
        return MergeEdit;
    // Several digests can be equal, and then the first test wins: if both sides made the same
    // change, the answer is MergeTheirs.
    if (digest == theirsDigest)
        return MergeTheirs;
    if (digest == yoursDigest)
        return MergeYours;
    if (digest == mergedDigest)
        return MergeMerged;
    return MergeEdit;
}

bool ClientMerge3::FindMarkers()
{
    std::unique_ptr<CharSetCvt> back(resultCvt ? resultCvt->MakeReverse() : nullptr);
    std::unique_ptr<FileSys> now(NewFile(ui, result ? result->GetType() : FileTypeText));
    if (!now || !result)
        return false;
    now->ShareHold(result.get());
    now->SetContentCharSet(result->GetContentCharSet());
    now->SetCharSetCvt(back.get());
    Error e;
    now->Open(FileOpenRead, &e);
    bool found = false;
    StrBuf line;
    while (!found && !e.Test() && now->ReadLine(&line, &e) != 0) {
        char c = line.Length() ? line.Text()[0] : 0;
        // The markers begin with one of these three characters, so other lines skip the five
        // comparisons. The whole line must match, so a row of equals signs in the user's text is
        // not taken for a marker.
        if (c != '<' && c != '>' && c != '=')
            continue;
        found = line == markOriginal || line == markTheirs || line == markYours || line == markBoth ||
                line == markEnd;
    }
    Error ignored;
    now->Close(&ignored);
    return found;
}

// When no marker was written the file is not read, so text of the user's that happens to look like
// one is no objection.
bool ClientMerge3::VerifyNoMarkers() { return markers == 0 || !FindMarkers(); }

// MergeMerged and MergeEdit both install the result file, edited or not. A status without a case
// leaves the workspace file untouched.
void ClientMerge3::Select(int status, Error* e)
{
    switch (status) {
    case MergeMerged:
    case MergeEdit:
        RenameOver(result, yours, e);
        break;
    case MergeTheirs:
        // The result was given its permission in Open; theirs gets it here, before the rename puts
        // it in the workspace.
        if (theirs)
            theirs->SetPerm(PermReadWrite);
        RenameOver(theirs, yours, e);
        break;
    default:
        break;
    }
}

// Works on yours, so after Select it changes the file that was renamed into place.
void ClientMerge3::Chmod(const char* perms, Error* e)
{
    yours->RewriteInPlace(FileSys::PermissionFromText(perms), e);
}

void ClientMerge3::SetTheirTime(const StrPtr& time)
{
    if (theirs)
        theirs->SetModTimeToApply(TimeOf(time));
}
