// ThreadedTransfer: the default parallel transfer. Each worker runs on a thread of its own with
// its own ClientApi, settings copy and connection, fenced as the request's client is; this
// object is their user interface and passes every output and interactive call on to the real
// one under one mutex, which also serialises the workers' set-up. A worker starts no transfer of
// its own, and one process-wide count bounds the live workers. ThreadedKeepAlive ends the
// workers' waits once an interrupt ends the process. Transfer runs on the dispatching thread;
// the overridden ClientUser calls come from any worker.
#pragma once

#include <pthread.h>

#include <memory>

#include "client/clienttransfer.h"
#include "client/clientuser.h"
#include "net/transport.h"

class Rpc;

// "client-ReceiveFiles".
void ClientReceiveFiles(Rpc* rpc, Error* e);

// Workers of one request share it. The request client's own keep-alive, when there is one, is
// asked under a lock of its own: it was written for the one thread of that client.
class ThreadedKeepAlive : public KeepAlive {
public:
    ThreadedKeepAlive();
    ~ThreadedKeepAlive() override;
    ThreadedKeepAlive(const ThreadedKeepAlive&) = delete;
    ThreadedKeepAlive& operator=(const ThreadedKeepAlive&) = delete;

    int IsAlive() override;
    void DefaultHook() override;
    int GetPollMs() override;

    // Set while no worker runs.
    void SetShared(KeepAlive* k) { shared = k; }

private:
    KeepAlive* shared = nullptr;
    pthread_mutex_t lock;
};

class ThreadedTransfer : public ClientTransfer, public ClientUser {
public:
    // The most workers one request may start when net.parallel.max leaves it open.
    static constexpr int kMaxWorkers = 32;

    ThreadedTransfer();
    ~ThreadedTransfer() override;

    int Transfer(ClientApi* client, ClientUser* ui, const char* command, StrArray& args,
                 StrDict& vars, int threads, Error* e) override;

    // The number of workers a request for `requested` gets.
    static int Bound(long requested);
    // The workers running in this process now, of every transfer.
    static int LiveWorkers();

    void ReportError(Error* e) override;
    void ReportMessage(Error* e) override;
    void WriteError(const char* text) override;
    void WriteInfo(char level, const char* text) override;
    void WriteBinary(const char* data, int length) override;
    void WriteText(const char* data, int length) override;
    void WriteTagged(StrDict* vars) override;
    int WriteTaggedPartial(StrDict* vars) override;
    ClientProgress* MakeProgressForSize(int type, int64_t size) override;
    ClientProgress* MakeProgress(int type) override;
    // Each worker's client sets its character set here; kept under the mutex.
    void UseCharSet(int id) override;

    // What a server asks a worker to show, read, edit, run or open is asked of the real user
    // interface, which alone knows what the command allows.
    int ReadInput(StrBuf* out, Error* e) override;
    void AskWithError(Error* question, StrBuf* answer, int noEcho, Error* e) override;
    void AskWithError(Error* question, StrBuf* answer, int noEcho, int noOutput, Error* e) override;
    void Ask(const StrPtr& prompt, StrBuf* answer, int noEcho, Error* e) override;
    void Ask(const StrPtr& prompt, StrBuf* answer, int noEcho, int noOutput, Error* e) override;
    void PauseOnError(const char* text, Error* e) override;
    void OpenBrowser(const StrPtr* url) override;
    void EditFile(FileSys* file, Error* e) override;
    int RefusesEditor(Error* e) override;
    void ShowDiff(FileSys* a, FileSys* b, int doPage, const char* flags, Error* e) override;
    void ShowDiff(FileSys* a, FileSys* b, FileSys* out, int doPage, const char* flags, Error* e) override;
    void RunMergeTool(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result, Error* e) override;
    void PrintHelp(const char* const* lines) override;
    int CanPrompt() override;
    int ShowsTickets() override;
    SsoHandler* GetSsoHandler() override;
    // A worker's "client-ReceiveFiles" is refused: workers would otherwise multiply.
    ClientTransfer* GetTransfer() override;

private:
    struct Job;
    class Hold;
    class NoNesting;

    int Worker(const Job& job);
    void Connect(ClientApi* api, const Job& job, Error* e);
    int RunCommand(ClientApi* api, const Job& job, Error* e);

    ClientUser* real = nullptr;
    pthread_mutex_t mutex;
    ThreadedKeepAlive keepAlive;
    std::unique_ptr<NoNesting> refusal;
};
