/*
 * Drives one merge through three messages that share nothing but the server's handle. Open makes
 * the merge and installs it under that handle, Write looks it up and passes each block on, and
 * Close finishes it, has a result chosen and put in place, answers the server and deletes it. The
 * merge's `failed` flag carries trouble forward: after a failed open or write, further blocks are
 * dropped and Close sends the decline answer instead of resolving. The messages must therefore
 * come in that order, and Close is what ends a merge once it is installed.
 */
#include "client/clientmergehandlers.h"

#include <memory>

#include "client/client.h"
#include "client/clientmerge.h"
#include "client/clientuser.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/strdict.h"

namespace {

// The cast is unchecked: these handlers may only be registered on an Rpc that is a Client.
Client* C(Rpc* rpc) { return static_cast<Client*>(rpc); }

// The return value tells an absent variable from an empty one, since both leave `out` empty.
// Open's type fallbacks and Close's flags depend on that.
bool Copy(Client* c, const char* name, StrBuf* out)
{
    StrPtr* v = c->GetVar(name);
    out->Set(v ? *v : StrPtr(""));
    return v != nullptr;
}

// The type code of a text (none: plain text); a text that does not parse ends the handler
// only for servers that know every code the client knows.
bool TypeOf(Client* c, const StrBuf* text, int* type, Error* e)
{
    *type = Client::ParseFileType(text, e);
    if (!e->Test())
        return true;
    if (c->GetPeerLevel() > 53)
        return false;
    e->Clear();
    return true;
}

ClientMerge* FindMerge(Client* c, const StrPtr& handle, Error* e)
{
    LastChance* held = c->Handles().Get(handle, e);
    if (e->Test())
        return nullptr;
    auto* merge = dynamic_cast<ClientMerge*>(held);
    // Reached also when the handle exists but belongs to another kind of object, which the server
    // is told in the same way as an unknown handle.
    if (!merge)
        e->Set(MsgHandle::NoSuch) << handle;
    return merge;
}

// The names that the markers show, read as the file's own text for a Unicode file.
void SetNames(Client* c, ClientMerge* merge, int yourType)
{
    StrDict* from = (yourType & 0xf) == FileTypeUnicode ? static_cast<StrDict*>(c) : c->FileNameDict();
    StrBuf names[3];
    // A name the server did not send stays null here. The pointers lead into `names`, which has to
    // live until the call below returns.
    const StrPtr* given[3] = {};
    const char* vars[3] = { "baseName", "theirName", "yourName" };
    for (int i = 0; i < 3; ++i)
        if (StrPtr* v = from->GetVar(vars[i])) {
            names[i].Set(*v);
            given[i] = &names[i];
        }
    merge->SetNames(given[0], given[1], given[2]);
}

// The variables of the answer for a chosen status; the status itself may turn from edit into
// merged for servers that know no edited result.
void DescribeAnswer(Client* c, ClientMerge* merge, int* status)
{
    // At peer level 11 an edit is sent as "edit" without a digest; at level 10 it turns into
    // merged, and the caller's status changes too, so that Select acts on what the server is told.
    // Skip and none set no variables.
    if (*status == MergeEdit) {
        if (c->GetPeerLevel() > 10) {
            c->SetVar("mergeHow", "edit");
            return;
        }
        *status = MergeMerged;
    }
    const StrPtr* digest = nullptr;
    switch (*status) {
    case MergeMerged:
        digest = merge->GetMergedDigest();
        c->SetVar("mergeHow", "merged");
        break;
    case MergeTheirs:
        digest = merge->GetTheirsDigest();
        c->SetVar("mergeHow", "theirs");
        // With 0 yours, 1 conflict and 4 theirs this is "yes"; with only the 4 theirs it is
        // "theirs"; with no chunks at all it is "no".
        c->SetVar("force", merge->GetYoursChunks() > 0 || merge->GetConflictChunks() > 0 ? "yes"
                           : merge->GetTheirsChunks() > 0                                ? "theirs"
                                                                                          : "no");
        break;
    case MergeYours:
        digest = merge->GetYoursDigest();
        c->SetVar("mergeHow", "yours");
        break;
    default:
        break;
    }
    if (digest)
        c->SetVar("digest", *digest);
}

// The flags record which variables came with the message: without mergeConfirm nothing is
// resolved, and without mergeDecline a refusal goes unanswered.
struct CloseVars {
    StrBuf handle, confirm, decline, perms, mode;
    bool confirms = false, declines = false, hasPerms = false;
};

// Any mode but the three known words, an absent one included, leaves the choice to the user.
// `asked` tells Resolve that asking again can help; an automatic choice would only repeat itself.
// Without a user interface the merge is skipped.
int Choose(Client* c, ClientMerge* merge, const CloseVars& v, bool* asked, Error* e)
{
    if (v.mode == StrPtr("safe"))
        return merge->AutoResolve(MergeSafe);
    if (v.mode == StrPtr("force"))
        return merge->AutoResolve(MergeForce);
    if (v.mode == StrPtr("auto"))
        return merge->AutoResolve(MergeAuto);
    *asked = true;
    ClientUser* ui = c->GetUi();
    return ui ? ui->ResolveMerge(merge, e) : MergeSkip;
}

// Resolves and puts the result in place. A user whose choice cannot be put in place is asked
// again, until the same choice fails twice in a row: then the failure stands.
const StrBuf* Resolve(Client* c, ClientMerge* merge, const CloseVars& v, Error* e)
{
    // No status is -1, so a first failure never looks like a repeat. If theirs (4) fails, the user
    // is asked again; a second 4 that fails ends the loop, while a failing 5 earns another round.
    int lastFailed = -1;
    for (;;) {
        if (v.hasPerms)
            merge->Chmod("rw", e);
        bool asked = false;
        int status = Choose(c, merge, v, &asked, e);
        DescribeAnswer(c, merge, &status);
        bool declined = status == MergeNone || status == MergeSkip;
        if (!e->Test())
            merge->Select(status, e);
        // The answer returned says nothing about success, so the caller has to test `e` before
        // sending it.
        if (!e->Test() || !asked || declined || status == lastFailed)
            return declined ? &v.decline : &v.confirm;
        lastFailed = status;
        // The answer's variables go with the answer that failed.
        c->Rpc::Clear();
        c->HandlerError(e);
    }
}

} // namespace

void ClientMergeHandlers::Open(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* pathVar = c->FileNameDict()->GetRequiredVar("path", e);
    StrPtr* handleVar = c->GetRequiredVar("handle", e);
    StrPtr* funcVar = c->GetRequiredVar("func", e);
    if (!pathVar || !handleVar || !funcVar)
        return;
    StrBuf handle(*handleVar), func(*funcVar);

    std::unique_ptr<FileSys> workspace(c->OpenFileFromVars("path", "type", e));
    if (!workspace || e->Test()) {
        c->HandlerError(e);
        return;
    }
    // Copied while `workspace` is still held here; it is moved into the merge before the path is
    // used.
    StrBuf path(*workspace->Path());

    StrBuf texts[4];
    const StrBuf* typeText = Copy(c, "type", &texts[0]) ? &texts[0] : nullptr;
    // Each missing type falls back on one already settled: with only "type" and "type2" sent,
    // theirs follows type2 and the base follows type.
    const StrBuf* resultText = Copy(c, "type2", &texts[1]) ? &texts[1] : typeText;
    const StrBuf* theirText = Copy(c, "type3", &texts[2]) ? &texts[2] : resultText;
    const StrBuf* baseText = Copy(c, "type4", &texts[3]) ? &texts[3] : typeText;
    int yours = 1, result = 1, theirs = 1, base = 1;
    if (!TypeOf(c, typeText, &yours, e) || !TypeOf(c, resultText, &result, e) || !TypeOf(c, theirText, &theirs, e) ||
        !TypeOf(c, baseText, &base, e))
        return;

    // The two-way function wins over noBase, whose mere presence counts, whatever its value.
    int mode = func == StrPtr("client-OpenMerge2") ? 0 : c->GetVar("noBase") ? 2 : 1;
    ClientMerge* merge = ClientMerge::Create(c->GetUi(), yours, result, theirs, base, mode);
    if (c->GetVar("showAll"))
        merge->SetShowAll();
    if (StrPtr* flags = c->GetVar("diffFlags"))
        merge->SetDiffFlags(StrBuf(*flags));
    if (StrPtr* digest = c->GetVar("digest"); digest && c->GetPeerLevel() > 15)
        merge->SetBaseDigest(StrBuf(*digest));
    if (StrPtr* when = c->GetVar("theirTime"))
        merge->SetTheirTime(StrBuf(*when));
    // Until Install succeeds the merge belongs to this function, hence the delete; afterwards it
    // lives until Close.
    if (!c->Handles().Install(handle, merge, e)) {
        delete merge;
        return;
    }
    SetNames(c, merge, yours);
    // Has to come before Open, which reaches the workspace file through it.
    merge->SetWorkspace(std::move(workspace));
    merge->Open(path, e, c->GetContentConverter(0), c->ContentCharset());
    // The merge stays installed after a failed open, so that Close can still find it, decline and
    // delete it.
    if (e->Test())
        merge->failed = 1;
    c->HandlerError(e);
}

void ClientMergeHandlers::Write(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* handleVar = c->GetRequiredVar("handle", e);
    StrPtr* data = c->GetRequiredVar("data", e);
    if (!handleVar || !data)
        return;
    ClientMerge* merge = FindMerge(c, StrBuf(*handleVar), e);
    // Blocks for a merge that has already failed are dropped without a second error.
    if (!merge || merge->failed)
        return;
    StrPtr* bits = c->GetVar("bits");
    merge->Write(*data, bits, e);
    if (e->Test())
        merge->failed = 1;
    c->HandlerError(e);
}

void ClientMergeHandlers::Close(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* handleVar = c->GetRequiredVar("handle", e);
    if (!handleVar)
        return;
    CloseVars v;
    v.handle.Set(*handleVar);
    v.confirms = Copy(c, "mergeConfirm", &v.confirm);
    v.declines = Copy(c, "mergeDecline", &v.decline);
    v.hasPerms = Copy(c, "mergePerms", &v.perms);
    Copy(c, "mergeAuto", &v.mode);
    ClientMerge* merge = FindMerge(c, v.handle, e);
    if (!merge)
        return;

    merge->Close(e);
    bool failedEnd = e->Test() || merge->failed;
    if (!failedEnd && v.confirms) {
        const StrBuf* answer = Resolve(c, merge, v, e);
        if (!e->Test() && v.hasPerms)
            merge->TryChmod(v.perms.Text(), e);
        if (!e->Test()) {
            // Compares addresses, not texts: Resolve returns one of the two buffers in `v`, and
            // equal texts must not be confused.
            if (answer != &v.decline || v.declines)
                c->Confirm(answer);
        } else {
            failedEnd = true;
        }
    }
    if (failedEnd) {
        // Drops variables such as mergeHow that a failed choice has set, so that they do not
        // travel with the decline.
        c->Rpc::Clear();
        if (v.declines)
            c->Confirm(&v.decline);
        merge->failed = 1;
    }
    if (e->Test())
        merge->failed = 1;
    c->HandlerError(e);
    delete merge;
}
