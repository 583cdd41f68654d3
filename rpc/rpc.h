// Rpc: one connection made through an RpcService. As a StrDict it writes
// variables into the message being built and reads them from the last one
// received; it invokes functions on the peer, dispatches the peer's calls
// through the service's tables and keeps the data in flight under a high
// mark. An Rpc and its service are used by one thread.
#pragma once

#include <cstdint>

#include "rpc/rpcbuffer.h"
#include "rpc/rpcdispatch.h"
#include "support/error.h"
#include "support/stopwatch.h"
#include "support/strdict.h"

class KeepAlive;
class NetSslCredentials;
class RpcService;
class RpcTransport;
struct RpcStatsSnapshot;

class Rpc : public StrDict {
public:
    // What Dispatch waits for: 0 until released, 1 down to the low mark while
    // the peer has data for us, 2 until every byte sent is acknowledged
    // (a hard flush), 3 only sends a pending flush request, 4 one nested pass
    // until a handler fails.
    enum DispatchKind { UntilRelease = 0, Duplex = 1, HardFlush = 2, FlushOnly = 3, UntilHandlerError = 4 };

    explicit Rpc(RpcService* service);
    ~Rpc() override;
    Rpc(const Rpc&) = delete;
    Rpc& operator=(const Rpc&) = delete;

    using StrDict::SetVar;
    StrPtr* Lookup(const StrPtr& name) override;
    void Store(const StrPtr& name, const StrPtr& value) override;
    void Remove(const StrPtr& name) override;
    bool GetAt(int i, StrPtr* name, StrPtr* value) override;
    void Clear() override;
    void ReleaseStorage() override;
    int Count() override;

    virtual void Disconnect();
    virtual StrPtr* GetAddress(int flags);
    virtual StrPtr* GetPeerAddress(int flags);
    virtual void InvokeDuplex(const char* func);
    virtual void DispatchUntilRelease();
    virtual StrBuf& BeginVar(const char* name);
    virtual int GetArgc();
    virtual StrPtrArray* GetArgv();
    virtual StrPtr* GetArgi(int i);
    // Bytes queued (payload and header), 0 when the message could not be
    // sent (the connection failed, or see UnsentError).
    virtual int Invoke(const char* func);
    virtual int GetConnectionInfo(StrBuf& out);
    virtual int DebugPrefixIndex() { return 12; }
    virtual void SetupSocket();

    void Connect(Error* e);
    void DoHandshake(Error* e);
    void SetProtocol(const char* name, const StrPtr& value);
    void ClearProtocol(const char* name);
    void SetKeepAlive(KeepAlive* k);
    KeepAlive* GetKeepAlive() { return keepAlive; }
    void GetPeerFingerprint(StrBuf& out);
    NetSslCredentials* GetPeerCredentials();
    // Judges a TLS server's key by the trust file (rpctrust.cc); once it
    // passes, the connection may carry messages. Nothing happens without a
    // peer key; a refusal leaves the changed-key or unknown-key warning.
    // A caller that writes no file of the user's (`writes` 0) still accepts a
    // recorded replacement key, for this connection only.
    void CheckServerTrust(Error* e, const StrPtr& trustFile, bool writes = true);

    void CheckHandshakePeek(Error* e);
    void SetMaxWait(int ms);
    void GetEncryptionType(StrBuf& out);
    // Both 0 without a connection.
    int IsNetwork();
    int IsStdio();
    // The connected socket's descriptor; -1 without one.
    int GetFd();
    int GetPortNum();
    int IsSockIPv6();
    int GetRecvBuffering();
    int GetSendBuffering();
    void Flush();
    void Shutdown();
    void StartCompression();

    // The further invoke forms, each followed by a dispatch that keeps the
    // data in flight under the marks: counted (plus `extra` bytes the caller
    // sent itself), then waiting down to the low mark; counted, then only
    // asking for an acknowledgement; a call the peer answers (counted in the
    // reverse direction too); and waiting until everything sent is acknowledged.
    void InvokeCounted(const char* func, int extra = 0);
    void InvokeAndRequestFlush(const char* func);
    void InvokeExpectingReply(const char* func);
    void FlushUntilAcknowledged();

    StrPtr* GetArgiRequired(int i, Error* e);
    void CopyReceivedVars();
    void LoopbackMessage(Error* e);
    void SendRelease() { InvokeDuplex("release"); }
    void SendRelease2() { InvokeDuplex("release2"); }

    void Dispatch(int kind, RpcDispatcherList* dispatchers);
    void ReceiveAndDispatch(RpcDispatcherList* dispatchers, int suppressErrors);
    void DispatchOne(RpcDispatcherList* dispatchers, const StrPtr& func, int suppressErrors);
    void SetHimark(int peerSendBuffering, int peerRecvBuffering);
    void FlushAcknowledged();
    int CanDispatch();
    int WantsDispatch(int);

    // The layer's own handlers reach the connection through these.
    RpcTransport* Transport() { return transport; }
    RpcService* Service() { return service; }
    void EndDispatch() { endDispatch = 1; }
    void SetPeerLevel(int level) { peerLevel = level; }
    int GetPeerLevel() const { return peerLevel; }
    const char* DebugPrefix();

    Error& SendError() { return sendError; }
    Error& RecvError() { return recvError; }
    Error& DispatchError() { return dispatchError; }
    Error& HandlerError() { return handlerError; }
    // Why the first message of this connection that could not be sent was
    // lost ("Rpc buffer too big to send!"); the connection itself went on.
    Error& UnsentError() { return unsentError; }

    struct Flow {
        int sent = 0;
        int sentOutstanding = 0;
        int reverse = 0;
        int reverseOutstanding = 0;
    };
    const Flow& GetFlow() const { return flow; }
    int GetLowMark() const { return lowMark; }
    int GetSendHimark() const { return sendHimark; }
    int GetRecvHimark() const { return recvHimark; }

    struct Stats {
        int64_t messagesSent = 0, bytesSent = 0;
        int64_t messagesReceived = 0, bytesReceived = 0;
        int sendMs = 0, receiveMs = 0;
        int filesSent = 0, filesReceived = 0;
        int64_t fileBytesSent = 0, fileBytesReceived = 0;
    };
    const Stats& GetStats() const { return stats; }
    // Statistics at a tracking level (rpcstats.cc): whether they are worth
    // reporting, their lines, a copy when due, and a sum over connections.
    void ClearStats();
    int StatsDue(int level) const;
    void StatsText(int level, StrBuf& out) const;
    void TakeStats(int level, RpcStatsSnapshot& out) const;
    void AddStats(RpcStatsSnapshot& sum) const;

private:
    void CopyStats(RpcStatsSnapshot& s) const;
    void ResetForConnect();
    void SendProtocolMessage();
    int SendMessage(RpcSendBuffer& message, bool counted);
    void SubstituteTooBig(RpcSendBuffer& message);
    void SendFlushRequest(int kind, int announced);
    bool ReceiveDue(int kind, int high);
    void EndAtBadMessage();
    static void OnInterrupt(void* self);

    int peerLevel = 0;
    int dispatchDepth = 0;
    int endDispatch = 0;
    RpcService* service;
    RpcTransport* transport = nullptr;
    RpcSendBuffer* outgoing;
    RpcRecvBuffer* received;
    StrBufDict* protocolDict;
    Flow flow;
    int protocolSent = 0;
    Error sendError;
    Error recvError;
    Error dispatchError;
    Error handlerError;
    Error unsentError;
    int lowMark;
    int sendHimark;
    int recvHimark;
    Stats stats;
    StopWatch* stopWatch;
    KeepAlive* keepAlive = nullptr;
};
