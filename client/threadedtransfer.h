// ThreadedTransfer: the default parallel transfer. Each worker runs on a thread of its own with
// its own ClientApi, settings copy and connection; this object is their user interface and
// passes every output call on to the real one under one mutex, which also serialises the
// workers' set-up. ThreadedKeepAlive ends the workers' waits once an interrupt ends the process.
// Transfer runs on the dispatching thread; the overridden ClientUser calls come from any worker.
#pragma once

#include <pthread.h>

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
    // A worker's messages reach the command's own interface, so its word on tickets holds.
    int ShowsTickets() override;
    // Each worker's client sets its character set here; kept under the mutex.
    void UseCharSet(int id) override;

private:
    struct Job;
    class Hold;

    int Worker(const Job& job);
    void Connect(ClientApi* api, const Job& job, Error* e);
    int RunCommand(ClientApi* api, const Job& job, Error* e);

    ClientUser* real = nullptr;
    pthread_mutex_t mutex;
    ThreadedKeepAlive keepAlive;
};
