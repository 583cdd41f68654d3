/*
 * Finds which workspace file holds the server's content, by MD5 or by counting common lines, and
 * answers with a confirm. The exact path is one handler that takes the first candidate whose
 * digest agrees. The content path spans three messages: Open receives the content into a temporary
 * file and saves the match variables with it, Close runs a MatchPass that writes its choice into
 * those variables, and Ack sends the choice back and deletes the file. Both paths share the
 * ReconcileHandle, which caches digests and line sequences by path and holds the indexes already
 * matched.
 */
#include "client/clientmatch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <thread>

#include "client/client.h"
#include "client/clientfilemsgs.h"
#include "client/clientfiles.h"
#include "client/clientreconcile.h"
#include "client/clientuser.h"
#include "diff/diffflags.h"
#include "diff/diffsolver.h"
#include "diff/sequence.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/stopwatch.h"
#include "support/strdict.h"

namespace {

// The cast is unchecked, so these handlers may be registered only with an Rpc that is a Client.
Client* C(Rpc* rpc) { return static_cast<Client*>(rpc); }

bool Exists(int st) { return (st & (FileStatExists | FileStatSymlink)) != 0; }

// Leaves out empty when the variable is absent; only the return value tells an absent variable
// from an empty one.
bool Copy(StrDict* d, const char* name, StrBuf* out)
{
    StrPtr* v = d->GetVar(name);
    out->Set(v ? *v : StrPtr(""));
    return v != nullptr;
}

// An answer variable replaces what the server sent under that name.
void Answer(Client* c, const char* name, const StrPtr& value)
{
    // The copy comes first because value may point into the dictionary that the next two calls
    // change.
    StrBuf copy(value);
    c->Rpc::Remove(StrPtr(name));
    c->SetVar(name, copy);
}

FileSys* NewFile(Client* c, int type)
{
    ClientUser* ui = c->GetUi();
    return ui ? ui->MakeFile(type) : FileSys::Create(type);
}

// A handle that names another kind of object fails the dynamic_cast and is reported like an
// unknown one, so callers get either a ClientMatchFile or null with e set.
ClientMatchFile* FindMatchFile(Client* c, const StrPtr& handle, Error* e)
{
    LastChance* held = c->Handles().Get(handle, e);
    if (e->Test())
        return nullptr;
    auto* cf = dynamic_cast<ClientMatchFile*>(held);
    if (!cf)
        e->Set(MsgHandle::NoSuch) << handle;
    return cf;
}

// --- "client-ExactMatch" ------------------------------------------------------------

// The MD5 of a candidate, from the cache of the reconcile or read now (and kept).
bool CandidateDigest(Client* c, ReconcileHandle* h, FileSys* f, StrBuf* out)
{
    if (const StrBuf* kept = h->digests.Get(*f->Path())) {
        out->Set(*kept);
        return true;
    }
    f->SetCharSetCvt(c->GetContentConverter(1));
    StopWatch watch;
    Error e;
    f->Md5Digest(out, &e);
    // The converter is detached before the error test, so f leaves here without it on either path.
    f->SetCharSetCvt(nullptr);
    if (e.Test())
        return false;
    // Failing to cache costs only another read later. A failed digest is not cached at all, so a
    // later request tries the file again.
    Error ignored;
    h->digests.Put(*f->Path(), *out, &ignored);
    ++h->digestCount;
    h->digestTime += watch.Time();
    return true;
}

// The index is the server's number for a candidate, not its position k: with index3 = 17, position
// 3 is skipped once 17 is in matched. A candidate without an index is not skipped.
bool AlreadyMatched(ReconcileHandle* h, StrDict* vars, int k)
{
    StrPtr* index = vars->GetVar(StrPtr("index"), k);
    return index && h->matched.Has(StrPtr::ParseInteger(index->Text()));
}

// --- Content matching ----------------------------------------------------------------

// One comparison of a pass: the candidate's objects, and the thread that compares them.
struct MatchJob {
    MatchJob() = default;
    MatchJob(const MatchJob&) = delete;
    MatchJob& operator=(const MatchJob&) = delete;
    // Destroying a joinable std::thread ends the program, and the worker still uses the files
    // above, so the join must come before the members go.
    ~MatchJob()
    {
        if (thread.joinable())
            thread.join();
    }

    int k = 0;
    std::unique_ptr<FileSys> candidateFile;
    // Borrowed from the handle's sequence cache, so the job does not delete it.
    Sequence* candidate = nullptr;
    std::unique_ptr<FileSys> targetFile;
    // A running worker writes result and failed, and the dispatch thread reads them only after the
    // join; that order is why they need no lock.
    int result = 0;
    bool failed = false;
    std::thread thread;
};

// One run over the candidates for one target. The pool holds unfinished comparisons, oldest first,
// while best and bestIndex hold the winner so far. JoinAll must run before best is read, or the
// results still in the pool are missed.
class MatchPass {
public:
    MatchPass(Client* c, ReconcileHandle* h, StrBufDict* vars, FileSys* target, const Sequence* targetSeq,
              const DiffFlags& flags, int threads)
        : c(c), h(h), vars(vars), target(target), targetSeq(targetSeq), flags(flags), threads(threads)
    {
    }
    // On an early exit, such as an exception, clearing the pool joins the workers while the
    // caller's target is still alive.
    ~MatchPass() { pool.clear(); }

    void Consider(int k, int64_t minLines, int64_t maxLines);
    void JoinAll();

    // Zero means that no candidate scored a common line; bestIndex then says nothing.
    int best = 0;
    int bestIndex = 0;

private:
    Sequence* CandidateSequence(FileSys* f);
    void Compare(std::unique_ptr<MatchJob> job);
    void Start(std::unique_ptr<MatchJob> job);
    void Take(MatchJob& job);
    void Score(int n, int k);

    Client* c;
    ReconcileHandle* h;
    StrBufDict* vars;
    FileSys* target;
    const Sequence* targetSeq;
    DiffFlags flags;
    int threads;
    DigestTree seen;
    std::deque<std::unique_ptr<MatchJob>> pool;
};

// Ties keep the earlier candidate: results are taken in the order the candidates come.
void MatchPass::Score(int n, int k)
{
    if (n > best) {
        best = n;
        bestIndex = k;
    }
}

// Returns a sequence attached to f, or null when the file cannot be read. A cached sequence had
// its file closed after its last use, so it is attached to this pass's file object before it is
// used again.
Sequence* MatchPass::CandidateSequence(FileSys* f)
{
    Error e;
    if (Sequence* kept = h->sequences.Get(*f->Path())) {
        kept->ReopenFile(f, &e);
        if (e.Test()) {
            kept->CloseFile();
            return nullptr;
        }
        return kept;
    }
    StopWatch watch;
    auto* s = new Sequence(f, flags, &e);
    if (e.Test()) {
        delete s;
        return nullptr;
    }
    ++h->sequenceCount;
    h->sequenceTime += watch.Time();
    Error ignored;
    return h->sequences.Put(*f->Path(), s, &ignored) ? s : nullptr;
}

void MatchPass::Consider(int k, int64_t minLines, int64_t maxLines)
{
    if (AlreadyMatched(h, vars, k))
        return;
    StrBuf named(*vars->GetVar(StrPtr("toFile"), k));
    // Candidates are paths the server names: they pass the client-path check like any other.
    Error e;
    auto job = std::make_unique<MatchJob>();
    job->k = k;
    // A path that is refused drops this candidate only: e is local, so the pass goes on with the
    // next one.
    job->candidateFile.reset(c->MakeFileFor(named, target->GetType(), nullptr, &e));
    if (!job->candidateFile)
        return;
    // One file is compared once a pass, so its cached sequence is never in two threads.
    Error ignored;
    if (seen.Get(*job->candidateFile->Path()))
        return;
    seen.Put(*job->candidateFile->Path(), StrPtr(""), &ignored);
    job->candidateFile->SetContentCharSet(target->GetContentCharSet());
    job->candidate = CandidateSequence(job->candidateFile.get());
    if (!job->candidate)
        return;
    int lines = job->candidate->Lines();
    // A bound of 0 turns the window off. One target line at 50 percent gives a minimum of 50 / 100
    // = 0, so candidates of every length are then compared.
    if (minLines && maxLines && (lines < minLines || lines > maxLines)) {
        job->candidate->CloseFile();
        h->Increment(0);
        return;
    }
    Compare(std::move(job));
    h->Increment(0);
}

void MatchPass::Compare(std::unique_ptr<MatchJob> job)
{
    StopWatch watch;
    if (threads <= 1) {
        // This also closes the candidate's file, which must happen before job goes out of scope
        // and deletes the file object.
        Score(CommonLineCount(targetSeq, nullptr, job->candidate), job->k);
    } else {
        // A full pool waits for its oldest comparison even if a younger one is done; taking them
        // in order is what lets Score settle ties by candidate order.
        if (int(pool.size()) >= threads) {
            Take(*pool.front());
            pool.pop_front();
        }
        Start(std::move(job));
    }
    ++h->diffCount;
    h->diffTime += watch.Time();
}

// A thread that cannot start leaves the comparison to this thread.
void MatchPass::Start(std::unique_ptr<MatchJob> job)
{
    // j stays valid after the move below, because the deque takes the unique_ptr and not the
    // MatchJob itself. The worker relies on this for its pointers to result and failed.
    MatchJob* j = job.get();
    j->targetFile.reset(NewFile(c, target->GetType()));
    if (j->targetFile) {
        j->targetFile->SetContentCharSet(target->GetContentCharSet());
        j->targetFile->Set(*target->Path());
        try {
            // std::thread copies flags for the worker, but targetSeq goes over as a pointer and
            // must outlive the join.
            j->thread = std::thread(MatchWorker, j->targetFile.get(), targetSeq, j->candidate, flags, &j->result,
                                    &j->failed);
        } catch (const std::exception&) {
            j->failed = true;
        }
    } else {
        j->failed = true;
    }
    pool.push_back(std::move(job));
}

// Joins the job's thread and scores it, comparing here when the thread could not.
void MatchPass::Take(MatchJob& job)
{
    if (job.thread.joinable())
        job.thread.join();
    if (job.failed) {
        Error e;
        // The worker may have closed the candidate's file before it failed, so the file is
        // attached again. A candidate that cannot be reopened scores 0, which never beats best.
        job.candidate->ReopenFile(job.candidateFile.get(), &e);
        job.result = e.Test() ? 0 : CommonLineCount(targetSeq, nullptr, job.candidate);
    }
    job.candidate->CloseFile();
    Score(job.result, job.k);
}

void MatchPass::JoinAll()
{
    if (pool.empty())
        return;
    StopWatch watch;
    while (!pool.empty()) {
        Take(*pool.front());
        pool.pop_front();
    }
    ++h->diffCount;
    h->diffTime += watch.Time();
}

int64_t VarInteger(StrDict* d, const char* name, int64_t absent)
{
    StrPtr* v = d->GetVar(name);
    return v ? StrPtr::ParseInteger(v->Text()) : absent;
}

// Writes the choice under the plain names, beside the numbered candidates. Position 3 with 180
// common lines against a target of 200 gives toFile the value of toFile3, lower 180 and upper 200.
void Choose(StrBufDict* vars, int k, int best, int targetLines)
{
    StrBuf index, toFile, lower, upper;
    StrPtr* i = vars->GetVar(StrPtr("index"), k);
    index.Set(i ? *i : StrPtr(""));
    toFile.Set(*vars->GetVar(StrPtr("toFile"), k));
    lower.AppendInt(best);
    upper.AppendInt(targetLines);
    if (i)
        vars->SetVar("index", index);
    vars->SetVar("toFile", toFile);
    vars->SetVar("lower", lower);
    vars->SetVar("upper", upper);
}

void RunMatch(Client* c, ClientMatchFile* cf, Error* e)
{
    StrBufDict* vars = cf->matchVars;
    StrBuf flagText;
    Copy(vars, "diffFlags", &flagText);
    DiffFlags flags(flagText.Text());
    // The server's percentage, held where matchlines × lines cannot pass 63 bits for any target
    // (its lines are an int); every percentage that means something (0 to 100) keeps its window.
    constexpr int64_t kMaxMatchlines = INT64_MAX / INT_MAX;
    int64_t matchlines = std::clamp<int64_t>(VarInteger(vars, "matchlines", 0), 0, kMaxMatchlines);
    ReconcileHandle* h = ReconcileHandle::Get(c, 1, e);
    if (!h)
        return;
    h->SetDescription(c, StrPtr("Matching content"), 3);
    h->SetTotal(vars->GetVar("count"));
    StopWatch watch;
    Sequence targetSeq(cf->file, flags, e);
    if (e->Test())
        return;
    ++h->sequenceCount;
    h->sequenceTime += watch.Time();
    int64_t targetLines = targetSeq.Lines();
    // Two files share at most as many lines as the shorter one has, so a candidate outside this
    // window cannot reach the percentage. With matchlines 80 and 200 target lines the window is
    // 160 to 250; with matchlines 0 both bounds are 0.
    int64_t minLines = matchlines * targetLines / 100;
    int64_t maxLines = matchlines ? targetLines * 100 / matchlines : 0;
    // A missing, zero or negative count gives 1, which compares on the dispatch thread; 100 is
    // held to 32.
    int threads = int(std::clamp<int64_t>(VarInteger(vars, "threads", 1), 1, ClientMatch::kMaxThreads));
    // Declared after targetSeq so that it is destroyed first: its workers are joined while the
    // sequence they read still exists.
    MatchPass pass(c, h, vars, cf->file, &targetSeq, flags, threads);
    for (int k = 0; vars->GetVar(StrPtr("toFile"), k); ++k)
        pass.Consider(k, minLines, maxLines);
    pass.JoinAll();
    Error ignored;
    // The target closes only after JoinAll, since the fallback in Take still compares through
    // targetSeq.
    cf->file->Close(&ignored);
    h->Increment(1);
    if (pass.best)
        Choose(vars, pass.bestIndex, pass.best, int(targetLines));
}

} // namespace

ClientMatchFile::~ClientMatchFile() { delete matchVars; }

// Each snake is a run of matching lines, so the lengths on the target's side add up to the count:
// runs from 0 to 40 and from 55 to 60 give 45. The candidate needs ReopenFile before it is
// compared again.
int CommonLineCount(const Sequence* target, FileSys* candidateFile, Sequence* candidate)
{
    DiffSolver solver(target, candidate, false);
    int common = 0;
    for (const DiffSnake* s = solver.Head(); s; s = s->next)
        common += s->aEnd - s->aStart;
    candidate->CloseFile();
    delete candidateFile;
    return common;
}

void MatchWorker(FileSys* targetFile, const Sequence* target, Sequence* candidate, const DiffFlags& flags,
                 int* out, bool* failed)
{
    // Nothing may leave a thread: a failure here leaves the comparison to the handler.
    try {
        *out = 0;
        // Other threads use the shared target at the same time, so the worker attaches a copy of
        // it to its own file.
        Sequence copy(*target, flags);
        Error e;
        copy.ReopenFile(targetFile, &e);
        // This sets failed as well, so Take repeats the comparison on the dispatch thread instead
        // of scoring the 0.
        if (e.Test()) {
            *failed = true;
            return;
        }
        *out = CommonLineCount(&copy, nullptr, candidate);
        copy.CloseFile();
    } catch (...) {
        *failed = true;
    }
}

// Close and Ack arrive as later messages, so what they need from this one is copied here. When a
// required name is missing, e is set and matchVars stays as it was.
void ClientMatch::SaveMatchVars(Client* c, ClientMatchFile* file, Error* e)
{
    StrPtr* fromFile = c->GetRequiredVar("fromFile", e);
    StrPtr* key = c->GetRequiredVar("key", e);
    if (!fromFile || !key)
        return;
    auto* vars = new StrBufDict;
    vars->SetVar("fromFile", *fromFile);
    vars->SetVar("key", *key);
    for (const char* name : { "diffFlags", "matchlines", "threads", "count" })
        if (StrPtr* v = c->GetVar(name))
            vars->SetVar(name, *v);
    for (int k = 0;; ++k) {
        StrPtr* index = c->GetVar(StrPtr("index"), k);
        StrPtr* toFile = c->GetVar(StrPtr("toFile"), k);
        // The list ends at the first position that lacks either half: candidates after a gap are
        // left out, and each saved one has both an index and a path.
        if (!index || !toFile)
            break;
        vars->SetVar(StrPtr("index"), k, *index);
        vars->SetVar(StrPtr("toFile"), k, *toFile);
    }
    delete file->matchVars;
    file->matchVars = vars;
}

void ClientMatch::MatchContent(Client* c, ClientMatchFile* file, Error* e)
{
    if (!file->matchVars) {
        e->Set(MsgDict::RequiredParameter) << "clientCloseMatch";
        return;
    }
    // Nothing may leave a handler: what cannot be finished leaves no choice behind.
    try {
        RunMatch(c, file, e);
    } catch (const std::exception&) {
        Error ignored;
        file->file->Close(&ignored);
    }
}

// --- Handlers -----------------------------------------------------------------------

void ClientMatch::Exact(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrBuf digest, confirm, count;
    bool hasDigest = Copy(c, "digest", &digest);
    bool hasCount = Copy(c, "count", &count);
    StrPtr* confirmVar = c->GetRequiredVar("confirm", e);
    if (!confirmVar || e->Test())
        return;
    // Copied because the Answer calls below change the dictionary that confirmVar points into.
    confirm.Set(*confirmVar);
    ReconcileHandle* h = ReconcileHandle::Get(c, 1, e);
    if (!h)
        return;
    h->SetDescription(c, StrPtr("Matching digest"), 3);
    h->SetTotal(hasCount ? &count : nullptr);
    // Candidates are tried in the server's order. One that cannot be opened or read is passed over
    // without an error, and the confirm goes out even when none matched, then without an answer
    // from here.
    for (int k = 0; c->GetVar(StrPtr("toFile"), k); ++k) {
        if (AlreadyMatched(h, c, k))
            continue;
        StrBuf name("toFile");
        name.AppendInt(k);
        Error opened;
        std::unique_ptr<FileSys> f(c->OpenFileFromVars(name.Text(), "type", &opened));
        if (!f || opened.Test())
            continue;
        int st = f->Stat();
        // A link is compared only when the server's type says link, and a plain file only when it
        // does not.
        bool linkType = (f->GetType() & 0xf) == FileTypeSymlink;
        if (!Exists(st) || linkType != ((st & FileStatSymlink) != 0) || !hasDigest)
            continue;
        StrBuf local;
        if (!CandidateDigest(c, h, f.get(), &local))
            continue;
        if (!(local == digest)) {
            h->Increment(0);
            continue;
        }
        // Both texts are copied before the first Answer changes the dictionary; after that, index
        // serves only as a null test.
        StrBuf toFile(*c->GetVar(StrPtr("toFile"), k));
        StrPtr* index = c->GetVar(StrPtr("index"), k);
        StrBuf indexText(index ? *index : StrPtr(""));
        Answer(c, "toFile", toFile);
        if (index) {
            Answer(c, "index", indexText);
            Error ignored;
            // Keeps later matching on this handle from choosing the same candidate for other
            // content.
            h->matched.Put(StrPtr::ParseInteger(indexText.Text()), &ignored);
        }
        h->Increment(1);
        break;
    }
    c->Confirm(&confirm);
}

void ClientMatch::Open(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    c->CountFileReceived(0);
    // No file is installed in this case; Close has a matching test, so it does not report the
    // handle as missing.
    if (ClientFileHandlers::TakeNullSync())
        return;
    StrPtr* handleVar = c->GetRequiredVar("handle", e);
    StrPtr* pathVar = c->FileNameDict()->GetRequiredVar("path", e);
    if (!handleVar || !pathVar || e->Test())
        return;
    StrBuf handle(*handleVar), path(*pathVar), diffFlags;
    Copy(c, "diffFlags", &diffFlags);
    c->PendingSyncTime().Clear();
    auto* cf = new ClientMatchFile;
    // From here on the file is found by its handle, so later errors set failed and leave the
    // deletion to Close.
    if (!ClientFileHandlers::InstallChecked(c, handle, cf, e))
        return;
    // The content goes to a temporary file of its own: the workspace file is only compared.
    ClientFileHandlers::ReceiveAside(cf, path, diffFlags);
    SaveMatchVars(c, cf, e);
    if (e->Test()) {
        cf->failed = 1;
        return;
    }
    cf->file->SetCharSetCvt(c->GetContentConverter(0));
    cf->file->Open(FileOpenWrite, e);
    if (e->Test()) {
        cf->failed = 1;
        c->HandlerError(e);
    }
}

void ClientMatch::Close(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* handleVar = c->GetRequiredVar("handle", e);
    if (!handleVar || !c->GetRequiredVar("func", e))
        return;
    if (ClientFileHandlers::NullSync())
        return;
    ClientMatchFile* cf = FindMatchFile(c, StrBuf(*handleVar), e);
    if (!cf)
        return;
    if (!cf->failed)
        cf->file->Close(e);
    // Matched content stays under its handle until "client-AckMatch" answers for it.
    if (!cf->failed && !e->Test()) {
        MatchContent(c, cf, e);
        return;
    }
    if (e->Test()) {
        cf->failed = 1;
        c->HandlerError(e);
    }
    delete cf;
}

void ClientMatch::Ack(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    StrPtr* handleVar = c->GetRequiredVar("handle", e);
    StrPtr* confirmVar = c->GetRequiredVar("confirm", e);
    if (!handleVar || !confirmVar || e->Test())
        return;
    StrBuf handle(*handleVar), confirm(*confirmVar);
    ClientMatchFile* cf = FindMatchFile(c, handle, e);
    if (!cf) {
        c->HandlerError(e);
        return;
    }
    // Without saved variables an empty dictionary stands in, so their absence takes the same error
    // path as a missing fromFile or key.
    StrBufDict empty;
    StrBufDict* vars = cf->matchVars ? cf->matchVars : &empty;
    StrBuf fromFile, key, toFile, index, lower, upper;
    bool hasFrom = Copy(vars, "fromFile", &fromFile);
    bool hasKey = Copy(vars, "key", &key);
    if (!hasFrom || !hasKey) {
        e->Set(MsgDict::RequiredParameter) << "fromFile/key";
        delete cf;
        return;
    }
    Answer(c, "fromFile", fromFile);
    Answer(c, "key", key);
    int chosen = 0;
    chosen += Copy(vars, "toFile", &toFile);
    chosen += Copy(vars, "index", &index);
    chosen += Copy(vars, "lower", &lower);
    chosen += Copy(vars, "upper", &upper);
    // The four plain names count only together. With fewer, the confirm carries just fromFile and
    // key as answers.
    if (chosen == 4) {
        Answer(c, "toFile", toFile);
        Answer(c, "index", index);
        Answer(c, "lower", lower);
        Answer(c, "upper", upper);
        Error none;
        ReconcileHandle* h = ReconcileHandle::Get(c, 0, &none);
        int64_t up = StrPtr::ParseInteger(upper.Text());
        StrPtr* matchlines = vars->GetVar("matchlines");
        // A common count of 180 with an upper of 200 gives 90; with matchlines 80 the index is
        // marked and later passes skip it. A weaker choice is still answered but stays open to
        // other targets. The test of up also guards the division.
        if (h && matchlines && up > 0 &&
            StrPtr::ParseInteger(lower.Text()) * 100 / up >= StrPtr::ParseInteger(matchlines->Text()))
            h->matched.Put(StrPtr::ParseInteger(index.Text()), &none);
    }
    c->Confirm(&confirm);
    delete cf;
}
