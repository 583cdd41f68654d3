#include "client/threadedtransfer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include "client/client.h"
#include "client/clientapi.h"
#include "client/clientmsgs.h"
#include "net/library.h"
#include "support/interrupt.h"
#include "support/settingsstore.h"
#include "support/settingstable.h"
#include "support/strdict.h"
#include "support/vararray.h"

namespace {

constexpr int kThreadFlags = LibraryOwn | LibraryOpenSsl;

// Every worker of every transfer in this process, so that transfers running side by side (or a
// server that makes them multiply) never hold more connections than one transfer may.
std::atomic<int> liveWorkers { 0 };

int MostWorkers()
{
    long most = SettingsTable::Value(TuneNetParallelMax);
    if (most < 1)
        return ThreadedTransfer::kMaxWorkers;
    return most < INT_MAX ? int(most) : INT_MAX;
}

// Up to `wanted` places among the live workers; the number taken.
int ReserveWorkers(int wanted)
{
    int most = MostWorkers();
    int live = liveWorkers.load();
    for (;;) {
        int take = wanted < most - live ? wanted : most - live;
        if (take < 1)
            return 0;
        if (liveWorkers.compare_exchange_weak(live, live + take))
            return take;
    }
}

// A section during which an interrupt is only remembered; the block ends with the scope, also
// when the scope is left by an exception.
class InterruptBlock {
public:
    explicit InterruptBlock(bool on = true) : on(on)
    {
        if (on)
            InterruptHandlers::Block();
    }
    ~InterruptBlock()
    {
        if (on)
            InterruptHandlers::Unblock();
    }
    InterruptBlock(const InterruptBlock&) = delete;
    InterruptBlock& operator=(const InterruptBlock&) = delete;

private:
    bool on;
};

// The library's per-thread start and end steps around one worker.
class ThreadHooks {
public:
    ThreadHooks()
    {
        Error e;
        LibraryThreadInit(kThreadFlags, &e);
    }
    ~ThreadHooks()
    {
        Error e;
        LibraryThreadShutdown(kThreadFlags, &e);
    }
    ThreadHooks(const ThreadHooks&) = delete;
    ThreadHooks& operator=(const ThreadHooks&) = delete;
};

class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t* m) : m(m)
    {
        if (int rc = pthread_mutex_lock(m))
            throw std::system_error(rc, std::generic_category(), "pthread_mutex_lock");
    }
    ~MutexLock() { pthread_mutex_unlock(m); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    pthread_mutex_t* m;
};

} // namespace

// What every worker of one Transfer call reads; nothing in it changes while they run.
struct ThreadedTransfer::Job {
    ClientApi* request;
    const char* command;
    StrArray* args;
    StrDict* vars;
};

// The transfer a worker's user interface hands out: it refuses, so that a server cannot make
// each worker start workers of its own.
class ThreadedTransfer::NoNesting : public ClientTransfer {
public:
    int Transfer(ClientApi*, ClientUser*, const char*, StrArray&, StrDict&, int, Error* e) override
    {
        e->Set(MsgClient::NestedTransfer);
        return 0;
    }
};

// Holds the transfer's mutex for one scope (released also when the scope is left by an
// exception); a mutex that cannot be locked raises a system error.
class ThreadedTransfer::Hold : public MutexLock {
public:
    explicit Hold(ThreadedTransfer* t) : MutexLock(&t->mutex) {}
};

// --- ThreadedKeepAlive -----------------------------------------------------------------------

ThreadedKeepAlive::ThreadedKeepAlive() { pthread_mutex_init(&lock, nullptr); }

ThreadedKeepAlive::~ThreadedKeepAlive() { pthread_mutex_destroy(&lock); }

int ThreadedKeepAlive::IsAlive()
{
    if (InterruptHandlers::IsExiting())
        return 0;
    if (!shared)
        return 1;
    MutexLock hold(&lock);
    return shared->IsAlive();
}

void ThreadedKeepAlive::DefaultHook()
{
    if (!shared)
        return;
    MutexLock hold(&lock);
    shared->DefaultHook();
}

int ThreadedKeepAlive::GetPollMs()
{
    if (!shared)
        return 500;
    MutexLock hold(&lock);
    return shared->GetPollMs();
}

// --- ThreadedTransfer ------------------------------------------------------------------------

ThreadedTransfer::ThreadedTransfer() : ClientUser(0), refusal(new NoNesting) { pthread_mutex_init(&mutex, nullptr); }

ThreadedTransfer::~ThreadedTransfer() { pthread_mutex_destroy(&mutex); }

// Each worker is one more connection carrying the user's credentials: a server's count is
// bounded as content matching bounds its threads, or by net.parallel.max when that is set.
int ThreadedTransfer::Bound(long requested)
{
    long most = MostWorkers();
    if (requested < 1)
        return 0;
    return int(requested < most ? requested : most);
}

int ThreadedTransfer::LiveWorkers() { return liveWorkers.load(); }

int ThreadedTransfer::Transfer(ClientApi* client, ClientUser* ui, const char* command, StrArray& args,
                               StrDict& vars, int threads, Error* e)
{
    real = ui;
    bool wasDisabled = InterruptHandlers::IsDisabled();
    int extension = client->GetExtensionFlag();
    client->ClearExtensionFlag();
    int sum = 0;
    {
        InterruptBlock block;
        // The copies the workers take must not load files of their own (see SettingsStore).
        client->GetSettings()->Lookup("TQPORT");
        keepAlive.SetShared(client->GetBreak());
        Job job { client, command, &args, &vars };
        std::vector<std::future<int>> tasks;
        int granted = ReserveWorkers(threads);
        if (threads > 0 && !granted)
            e->Set(MsgClient::WorkersBusy) << MostWorkers();
        try {
            tasks.reserve(size_t(granted));
            for (int i = 0; i < granted; ++i)
                tasks.push_back(std::async(std::launch::async, [this, &job] { return Worker(job); }));
        } catch (const std::system_error& failed) {
            // The workers already started still run to their end; no more are started.
            errno = failed.code().value();
            e->AddOsError("thread", command);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            e->AddOsError("thread", command);
        }
        for (std::future<int>& task : tasks) {
            try {
                sum += task.get();
            } catch (...) {
                // A worker that ended with an exception counts for nothing; the others go on.
            }
        }
        liveWorkers -= granted;
        keepAlive.SetShared(nullptr);
    }
    // A worker's user interface may have switched the handlers off.
    if (!wasDisabled)
        InterruptHandlers::Enable();
    if (extension)
        e->AddMessage(MsgClient::NoExtensions);
    return sum;
}

int ThreadedTransfer::Worker(const Job& job)
{
    ThreadHooks hooks;
    Error e;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ClientApi> api;
    {
        Hold hold(this);
        settings.reset(new SettingsStore(*job.request->GetSettings()));
        settings->SetFeedsTunables(false);
        api.reset(new ClientApi(settings.get()));
        Connect(api.get(), job, &e);
    }
    if (e.Test()) {
        ReportError(&e);
        return 1;
    }
    return RunCommand(api.get(), job, &e);
}

// Under the mutex: the new client set up like the request's, then connected.
void ThreadedTransfer::Connect(ClientApi* api, const Job& job, Error* e)
{
    StrPtr name, value;
    for (int i = 0; job.vars->GetAt(i, &name, &value); ++i)
        api->SetProtocol(StrBuf(name).Text(), StrBuf(value).Text());
    api->SetProtocol("api", "99999");
    api->SetProtocol("enableStreams");
    api->SetProtocol("enableGraph");
    api->SetProtocol("expandAndmaps");

    ClientApi* request = job.request;
    Client* from = request->GetClient();
    if (request->IsTranslating())
        api->SetTrans(request->GetTrans());
    api->SetPort(StrBuf(request->GetPort()).Text());
    api->SetUser(StrBuf(request->GetUser()).Text());
    api->SetClient(StrBuf(request->GetClientName()).Text());
    const StrPtr& password = from->GetPassword();
    if (password.Length())
        api->SetPassword(StrBuf(password).Text());
    api->SetProtocol("tag");
    api->SetProg(StrBuf(from->GetProg()).Text());
    api->GetClient()->TakeFence(*from);
    api->Init(e);
    api->SetVersion(StrBuf(from->GetVersion()).Text());
    api->SetBreak(&keepAlive);
}

int ThreadedTransfer::RunCommand(ClientApi* api, const Job& job, Error* e)
{
    std::vector<char*> argv;
    for (int i = 0; i < job.args->Count(); ++i)
        argv.push_back(job.args->Get(i)->Value());
    {
        InterruptBlock block(std::strcmp(job.command, "transmit") == 0);
        api->SetArgv(int(argv.size()), argv.data());
        api->Run(job.command, this);
        api->Final(e);
    }
    if (e->Test()) {
        ReportError(e);
        return 1;
    }
    return api->GetErrors();
}

void ThreadedTransfer::ReportError(Error* e)
{
    Hold hold(this);
    if (real)
        real->ReportError(e);
}

void ThreadedTransfer::ReportMessage(Error* e)
{
    Hold hold(this);
    if (real)
        real->ReportMessage(e);
}

void ThreadedTransfer::WriteError(const char* text)
{
    Hold hold(this);
    if (real)
        real->WriteError(text);
}

void ThreadedTransfer::WriteInfo(char level, const char* text)
{
    Hold hold(this);
    if (real)
        real->WriteInfo(level, text);
}

void ThreadedTransfer::WriteBinary(const char* data, int length)
{
    Hold hold(this);
    if (real)
        real->WriteBinary(data, length);
}

void ThreadedTransfer::WriteText(const char* data, int length)
{
    Hold hold(this);
    if (real)
        real->WriteText(data, length);
}

void ThreadedTransfer::WriteTagged(StrDict* vars)
{
    Hold hold(this);
    if (real)
        real->WriteTagged(vars);
}

int ThreadedTransfer::WriteTaggedPartial(StrDict* vars)
{
    Hold hold(this);
    return real ? real->WriteTaggedPartial(vars) : 0;
}

// Progress objects are used by the workers without the mutex; only a user interface that says
// its objects allow that hands them out.
ClientProgress* ThreadedTransfer::MakeProgressForSize(int type, int64_t size)
{
    if (!real || !real->ProgressFromThreads())
        return nullptr;
    return real->MakeProgressForSize(type, size);
}

ClientProgress* ThreadedTransfer::MakeProgress(int type)
{
    if (!real || !real->ProgressFromThreads())
        return nullptr;
    return real->MakeProgress(type);
}

void ThreadedTransfer::UseCharSet(int id)
{
    Hold hold(this);
    ClientUser::UseCharSet(id);
}

// Without a real user interface nothing is asked of anyone: each question fails as a user
// interface that cannot prompt fails it.
int ThreadedTransfer::ReadInput(StrBuf* out, Error* e)
{
    Hold hold(this);
    if (!real) {
        e->Set(MsgClient::EofReadingTerminal);
        return -1;
    }
    return real->ReadInput(out, e);
}

void ThreadedTransfer::AskWithError(Error* question, StrBuf* answer, int noEcho, Error* e)
{
    Hold hold(this);
    if (real)
        real->AskWithError(question, answer, noEcho, e);
    else
        e->Set(MsgClient::EofReadingTerminal);
}

void ThreadedTransfer::AskWithError(Error* question, StrBuf* answer, int noEcho, int noOutput, Error* e)
{
    Hold hold(this);
    if (real)
        real->AskWithError(question, answer, noEcho, noOutput, e);
    else
        e->Set(MsgClient::EofReadingTerminal);
}

void ThreadedTransfer::Ask(const StrPtr& prompt, StrBuf* answer, int noEcho, Error* e)
{
    Hold hold(this);
    if (real)
        real->Ask(prompt, answer, noEcho, e);
    else
        e->Set(MsgClient::EofReadingTerminal);
}

void ThreadedTransfer::Ask(const StrPtr& prompt, StrBuf* answer, int noEcho, int noOutput, Error* e)
{
    Hold hold(this);
    if (real)
        real->Ask(prompt, answer, noEcho, noOutput, e);
    else
        e->Set(MsgClient::EofReadingTerminal);
}

void ThreadedTransfer::PauseOnError(const char* text, Error* e)
{
    Hold hold(this);
    if (real)
        real->PauseOnError(text, e);
}

void ThreadedTransfer::OpenBrowser(const StrPtr* url)
{
    Hold hold(this);
    if (real)
        real->OpenBrowser(url);
}

void ThreadedTransfer::EditFile(FileSys* file, Error* e)
{
    Hold hold(this);
    if (real)
        real->EditFile(file, e);
    else
        e->Set(MsgClient::EofReadingTerminal);
}

int ThreadedTransfer::RefusesEditor(Error* e)
{
    Hold hold(this);
    return real ? real->RefusesEditor(e) : 0;
}

void ThreadedTransfer::ShowDiff(FileSys* a, FileSys* b, int doPage, const char* flags, Error* e)
{
    Hold hold(this);
    if (real)
        real->ShowDiff(a, b, doPage, flags, e);
}

void ThreadedTransfer::ShowDiff(FileSys* a, FileSys* b, FileSys* out, int doPage, const char* flags, Error* e)
{
    Hold hold(this);
    if (real)
        real->ShowDiff(a, b, out, doPage, flags, e);
}

void ThreadedTransfer::RunMergeTool(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result, Error* e)
{
    Hold hold(this);
    if (real)
        real->RunMergeTool(base, theirs, yours, result, e);
    else
        e->Set(MsgClient::NoMergeProgram);
}

void ThreadedTransfer::PrintHelp(const char* const* lines)
{
    Hold hold(this);
    if (real)
        real->PrintHelp(lines);
}

int ThreadedTransfer::CanPrompt()
{
    Hold hold(this);
    return real ? real->CanPrompt() : 0;
}

int ThreadedTransfer::ShowsTickets()
{
    Hold hold(this);
    return real ? real->ShowsTickets() : 0;
}

SsoHandler* ThreadedTransfer::GetSsoHandler()
{
    Hold hold(this);
    return real ? real->GetSsoHandler() : nullptr;
}

ClientTransfer* ThreadedTransfer::GetTransfer() { return refusal.get(); }

// --- "client-ReceiveFiles" -------------------------------------------------------------------

namespace {

struct ReceiveRequest {
    StrArray args;
    StrBufDict vars;
    StrBuf confirm;
    bool hasConfirm = false;
    long peers = 0;
};

// Reads the call's variables into the arguments and protocol variables of "transmit"; false
// (with e failed) when a required one is missing.
bool ReadRequest(Client* c, ReceiveRequest& r, Error* e)
{
    StrPtr* token = c->GetRequiredVar("token", e);
    StrPtr* peer = token ? c->GetRequiredVar("peer", e) : nullptr;
    if (!peer)
        return false;
    r.peers = std::strtol(StrBuf(*peer).Text(), nullptr, 10);
    auto joined = [&r](const char* flag, const StrPtr& value) {
        StrBuf* a = r.args.Put();
        a->Set(flag);
        a->Append(&value);
    };
    joined("-t", *token);
    if (StrPtr* v = c->GetVar("blockCount"))
        joined("-b", *v);
    if (StrPtr* v = c->GetVar("scanSize"))
        joined("-s", *v);
    if (c->GetVar("clientSend"))
        r.args.Put()->Set("-r");
    if (c->GetVar("doPublish"))
        r.args.Put()->Set("-p");
    if (c->GetVar("proxyload"))
        r.vars.SetVar("proxyload", StrPtr(""));
    if (c->GetVar("proxyverbose"))
        r.vars.SetVar("proxyverbose", StrPtr(""));
    if (StrPtr* v = c->GetVar("app"))
        r.vars.SetVar("app", *v);
    if (StrPtr* v = c->GetVar("confirm")) {
        r.confirm.Set(*v);
        r.hasConfirm = true;
    }
    return true;
}

} // namespace

void ClientReceiveFiles(Rpc* rpc, Error* e)
{
    Client* c = static_cast<Client*>(rpc);
    ReceiveRequest request;
    if (!ReadRequest(c, request, e))
        return;
    ClientUser* ui = c->GetUi();
    ClientTransfer* transfer = ui ? ui->GetTransfer() : nullptr;
    std::unique_ptr<ThreadedTransfer> own;
    if (!transfer) {
        own.reset(new ThreadedTransfer);
        transfer = own.get();
    }
    ClientApi api(c);
    int result = transfer->Transfer(&api, ui, "transmit", request.args, request.vars,
                                    ThreadedTransfer::Bound(request.peers), e);
    if (e->Test()) {
        ++result;
        // Counted once with the workers' failures below, not again as a handler failure.
        if (e->GetSeverity() < E_FATAL) {
            if (ui)
                ui->ReportError(e);
            e->Clear();
        }
    }
    if (!result)
        return;
    c->CountError();
    if (request.hasConfirm)
        c->Confirm(&request.confirm);
}
