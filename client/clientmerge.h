// The merges a server streams to the client for a resolve: ClientMerge (the handle kept between
// the open, write and close messages), ClientMerge2 (two versions compared by digest),
// ClientMerge3 (three versions, written as the server's section bits say) and ClientMerge32 (no
// common base). A merge owns its file objects and digests; its temporary files lie beside the
// workspace file until the merge is deleted. The dispatch thread of one client uses it.
#pragma once

#include <memory>

#include "support/filesys.h"
#include "support/handletable.h"
#include "support/md5.h"
#include "support/strbuf.h"

class CharSetCvt;
class ClientUser;
class Error;

// What automatic and interactive resolution answer.
enum MergeStatus { MergeNone = 0, MergeSkip = 1, MergeMerged = 2, MergeEdit = 3, MergeTheirs = 4, MergeYours = 5 };

// How firmly AutoResolve decides.
enum MergeAutoMode { MergeAuto = 0, MergeSafe = 1, MergeForce = 2 };

class ClientMerge : public LastChance {
public:
    // mode 0: two-way, 2: three-way without a common base, else three-way.
    static ClientMerge* Create(ClientUser* ui, int yourType, int resultType, int theirType, int baseType,
                               int mode);
    static ClientMerge* Create(ClientUser* ui, int yourType, int theirType, int mode);

    explicit ClientMerge(ClientUser* ui) : ui(ui) {}
    ~ClientMerge() override;

    // The workspace file as the path check held it: Open then acts on the file through it and
    // places the temporary files in its directory.
    void SetWorkspace(std::unique_ptr<FileSys> checked);

    virtual int AutoResolve(int mode) = 0;
    virtual int Resolve(Error* e) = 0;
    virtual int ClassifyResult() = 0;
    virtual bool VerifyNoMarkers() = 0;

    virtual FileSys* GetBaseFile() = 0;
    virtual FileSys* GetYoursFile() = 0;
    virtual FileSys* GetTheirsFile() = 0;
    virtual FileSys* GetResultFile() = 0;

    virtual int GetYoursChunks() = 0;
    virtual int GetTheirsChunks() = 0;
    virtual int GetBothChunks() = 0;
    virtual int GetConflictChunks() = 0;

    virtual const StrPtr* GetMergedDigest() { return nullptr; }
    virtual const StrPtr* GetYoursDigest() { return nullptr; }
    virtual const StrPtr* GetTheirsDigest() { return nullptr; }

    virtual void SetNames(const StrPtr* base, const StrPtr* theirs, const StrPtr* yours) {
        (void)base, (void)theirs, (void)yours;
    }
    virtual void SetBaseDigest(const StrPtr& digest) { (void)digest; }
    virtual void SetShowAll() {}
    virtual void SetDiffFlags(const StrPtr& flags) { (void)flags; }

    virtual void Open(const StrPtr& path, Error* e, CharSetCvt* cvt, int charset) = 0;
    virtual void Write(const StrPtr& data, const StrPtr* bits, Error* e) = 0;
    virtual void Close(Error* e) = 0;
    virtual void Select(int status, Error* e) = 0;
    virtual void Chmod(const char* perms, Error* e) = 0;
    // The server's time in seconds since the epoch, given to theirs before it is written.
    virtual void SetTheirTime(const StrPtr& time) = 0;
    virtual int TryChmod(const char* perms, Error* e) {
        Chmod(perms, e);
        return 0;
    }

protected:
    // The dialogues' common steps: a catalogue question formatted and asked, echo on; an
    // answer matched by its first two characters; a y/n confirmation asked until answered.
    bool AskQuestion(const MessageId& id, const char* arg, StrBuf* answer, Error* e);
    static bool Matches(const StrBuf& answer, const char* word);
    bool Confirm(const MessageId& id);
    // Shows an action's failure and clears it, so that the dialogue can ask again.
    void ShowAndClear(Error* e);
    void Edit(FileSys* f, Error* e);
    // Renames `from` over `yours` and, when that worked, lets it stand for the workspace file.
    static void RenameOver(std::unique_ptr<FileSys>& from, std::unique_ptr<FileSys>& yours, Error* e);
    // Points `yours` at the workspace file: the held one when there is one, else the path.
    void PlaceYours(FileSys* yours, const StrPtr& path);

    ClientUser* ui;
    std::unique_ptr<FileSys> workspace;
};

class ClientMerge2 : public ClientMerge {
public:
    ClientMerge2(ClientUser* ui, int yourType, int theirType);
    ~ClientMerge2() override;

    int AutoResolve(int mode) override;
    int Resolve(Error* e) override;
    int ClassifyResult() override { return MergeSkip; }
    bool VerifyNoMarkers() override { return true; }

    FileSys* GetBaseFile() override { return nullptr; }
    FileSys* GetYoursFile() override { return yours.get(); }
    FileSys* GetTheirsFile() override { return theirs.get(); }
    FileSys* GetResultFile() override { return nullptr; }

    int GetYoursChunks() override { return chunksYours; }
    int GetTheirsChunks() override { return chunksTheirs; }
    int GetBothChunks() override { return chunksBoth; }
    int GetConflictChunks() override { return chunksConflict; }

    const StrPtr* GetYoursDigest() override { return yoursDigest.IsEmpty() ? nullptr : &yoursDigest; }
    const StrPtr* GetTheirsDigest() override { return theirsDigest.IsEmpty() ? nullptr : &theirsDigest; }

    void SetBaseDigest(const StrPtr& digest) override;
    void Open(const StrPtr& path, Error* e, CharSetCvt* cvt, int charset) override;
    void Write(const StrPtr& data, const StrPtr* bits, Error* e) override;
    void Close(Error* e) override;
    void Select(int status, Error* e) override;
    void Chmod(const char* perms, Error* e) override;
    void SetTheirTime(const StrPtr& time) override;

private:
    void ReportCounts();

    std::unique_ptr<FileSys> yours, theirs;
    MD5 theirsMd5;
    StrBuf baseDigest, yoursDigest, theirsDigest;
    int chunksYours = 0, chunksTheirs = 0, chunksConflict = 0, chunksBoth = 0;
    bool digestMode = false;
};

class ClientMerge3 : public ClientMerge {
public:
    ClientMerge3(ClientUser* ui, int yourType, int resultType, int theirType, int baseType);
    ~ClientMerge3() override;

    int AutoResolve(int mode) override;
    int Resolve(Error* e) override;
    int ClassifyResult() override;
    bool VerifyNoMarkers() override;

    FileSys* GetBaseFile() override { return base.get(); }
    FileSys* GetYoursFile() override { return yours.get(); }
    FileSys* GetTheirsFile() override { return theirs.get(); }
    FileSys* GetResultFile() override { return result.get(); }

    int GetYoursChunks() override { return chunksYours; }
    int GetTheirsChunks() override { return chunksTheirs; }
    int GetBothChunks() override { return chunksBoth; }
    int GetConflictChunks() override { return chunksConflict; }

    const StrPtr* GetMergedDigest() override;
    const StrPtr* GetYoursDigest() override { return &yoursDigest; }
    const StrPtr* GetTheirsDigest() override { return &theirsDigest; }

    void SetNames(const StrPtr* baseName, const StrPtr* theirName, const StrPtr* yourName) override;
    void SetShowAll() override { showAll = true; }
    void SetDiffFlags(const StrPtr& flags) override { diffFlags.Set(flags); }

    void Open(const StrPtr& path, Error* e, CharSetCvt* cvt, int charset) override;
    void Write(const StrPtr& data, const StrPtr* bits, Error* e) override;
    void Close(Error* e) override;
    void Select(int status, Error* e) override;
    void Chmod(const char* perms, Error* e) override;
    void SetTheirTime(const StrPtr& time) override;

    int GetMarkerCount() const { return markers; }

protected:
    bool IsShowAll() const { return showAll; }

private:
    void ChangeSection(int next, Error* e);
    void WriteMarker(const StrBuf& marker, Error* e);
    bool FindMarkers();
    void ShowDiff(FileSys* a, FileSys* b, Error* e);
    int Reclassify(int hadMarkers, bool* markerFlag);

    StrBuf markOriginal, markTheirs, markYours, markBoth, markEnd;
    std::unique_ptr<FileSys> yours, base, theirs, result;
    MD5 yoursMd5, theirsMd5, mergedMd5;
    StrBuf yoursDigest, theirsDigest, mergedDigest;
    int chunksYours = 0, chunksTheirs = 0, chunksConflict = 0, chunksBoth = 0;
    int bits = 0;
    int markers = 0;
    bool showAll = false;
    bool named = false;
    bool noNewline = false;  // the result file so far ends inside a line
    StrBuf diffFlags;
    std::unique_ptr<CharSetCvt> theirsCvt, resultCvt;
};

class ClientMerge32 : public ClientMerge3 {
public:
    using ClientMerge3::ClientMerge3;
    int AutoResolve(int mode) override;
};
