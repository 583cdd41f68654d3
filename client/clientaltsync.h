// ClientAltSyncHandler: the outside agent named by TQALTSYNC that may take over steps of the
// client's work on its workspace: a child program on two pipes, or a Unix-domain socket for
// "pipe:". One compact JSON line goes each way per request. The handler is kept in its client's
// handle table and belongs to the thread that dispatches that client's messages.
#pragma once

#include "support/commandrunner.h"
#include "support/handletable.h"
#include "support/strbuf.h"

class Client;
class Error;
class Rpc;
class StrBufDict;
class StrDict;

// "client-AltSync".
void ClientAltSync(Rpc* rpc, Error* e);

class ClientAltSyncHandler : public LastChance {
public:
    explicit ClientAltSyncHandler(Client* client);
    // Stops a started agent; errors of that stop are dropped.
    ~ClientAltSyncHandler() override;

    // The client's handler, made and installed on first use; null when TQALTSYNC is "unset" or
    // the handle table is full (then e says so).
    static ClientAltSyncHandler* Get(Client* client, Error* e);
    // The client's handler when one was made; none is made here.
    static ClientAltSyncHandler* Find(Client* client);

    // The agent's word on the workspace file of the "client-CheckFile" request being dispatched
    // on `client`. 1: the agent answered with a status other than "exists"; `status` is "same",
    // "missing", "virtual" or "exists" (any other value it gave), to be answered as it is.
    // 0: no agent is set, the request carries no "altSync", the connection is not known to reach
    // the user's side (Client::ReachesUser), the agent answered "exists" or the exchange failed
    // (its errors already went to the user): the local check goes on.
    // -1 with e failed: the handler could not be made; the check ends without an answer.
    static int CheckFile(Client* client, StrBuf* status, Error* e);

    // One request and its reply: 0 passed, non-zero failed, -1 when the request lacks "altSync"
    // or the agent could not be started (e tells why). Other errors go to the user at once.
    // `result` receives the reply's members; `pass` is set when the step is to be passed on.
    int Exchange(Error* e, StrDict* result, int* pass);
    void Start(Error* e);
    // The child's exit status, or for a socket 1 when closing failed.
    int Stop(Error* e);
    bool IsAlive();

    // "clientRoot" of the last "check" request that passed.
    const StrPtr& ClientRoot() const { return clientRoot; }

private:
    void CollectRequest(StrBufDict& out);
    void Connect(const StrPtr& path, Error* e);
    void Spawn(const StrPtr& line, StrBufDict& values, Error* e);
    void CloseChannel(Error* e);
    int Reap(bool force);
    // `written` (when given) receives the bytes that left before a failure.
    bool Send(const StrPtr& text, Error* e, size_t* written = nullptr);
    // 1 with a line, 0 at end of input or a failed read, -1 when the wait ran out.
    int ReadLine(StrBuf* line, Error* e);
    // As ReadLine; `untouched` is set when no byte of the line reached the agent.
    int SendAndRead(const StrPtr& line, StrBuf* reply, bool* untouched, Error* e);
    int NoReply(int got, Error* e);
    int JudgeReply(StrBuf& text, const StrPtr& mode, StrDict* result, int* pass, Error* e);
    void Report(Error* e);

    bool started = false;
    Client* client;
    CommandRunner runner;
    int readFd = -1;
    int writeFd = -1;
    bool socketMode = false;
    StrBuf pending;
    StrBuf clientRoot;
};
