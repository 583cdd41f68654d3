/*
 * Sends named variables as messages over one connection, runs handlers for the messages that come
 * back, and limits how much data is in flight. A caller fills outgoing, Invoke adds the function
 * name and sends it, and Dispatch receives into received and calls the handler that func names.
 * The flow counters tie the two together: counted sends raise them, SendFlushRequest announces
 * them to the peer, and FlushAcknowledged lowers them so that a waiting Dispatch can return.
 * Connect must come first, and while sendError or recvError is set Invoke drops its message.
 */
#include "rpc/rpc.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <thread>

#include "net/endpoint.h"
#include "net/msgs.h"
#include "rpc/rpcservice.h"
#include "rpc/rpctransport.h"
#include "support/debug.h"
#include "support/interrupt.h"
#include "support/logger.h"
#include "support/settingstable.h"

namespace {

const char* const kDebugPrefixes[] = {
    "",      "rmt: ",  "px: ",  "",     "bgd: ", "pxc: ", "rpl: ",
    "bs: ",  "bc: ",   "rauth: ", "sbx: ", "x3: ", "ukn: ", "dmrpc: ",
};

// What a flush request costs in the accounting of data in flight.
constexpr int kFlushRequestBytes = 60;

int RpcLevel() { return DebugLevels::Level(DebugRpc); }

// Both callers start the stop watch before calling this, so a configured delay is part of the
// measured send and receive times.
void DelayFor(const char* direction) {
    int ms = SettingsTable::Value(TuneRpcDelay);
    if (!ms) return;
    DebugLevels::PrintTimeStamp();
    DebugLevels::Print("Delaying RPC %s by %dms configured with 'rpc.delay'\n", direction, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SetNumber(RpcSendBuffer& b, const char* name, long long value) {
    StrBuf text;
    text.AppendInt(value);
    b.SetVar(name, text);
}

}  // namespace

// The four objects created here are freed in the destructor; the service is borrowed and has to
// stay valid while calls use it. Both high marks start from one tunable until SetHimark fits them
// to the connection's buffers.
Rpc::Rpc(RpcService* s)
    : service(s),
      outgoing(new RpcSendBuffer),
      received(new RpcRecvBuffer),
      protocolDict(new StrBufDict),
      lowMark(SettingsTable::Value(TuneRpcLowmark)),
      sendHimark(SettingsTable::Value(TuneRpcHimark)),
      recvHimark(SettingsTable::Value(TuneRpcHimark)),
      stopWatch(new StopWatch) {}

Rpc::~Rpc() {
    InterruptHandlers::Remove(this);
    Disconnect();
    delete outgoing;
    delete received;
    delete protocolDict;
    delete stopWatch;
}

const char* Rpc::DebugPrefix() {
    int i = DebugPrefixIndex();
    return i >= 0 && i < int(sizeof kDebugPrefixes / sizeof *kDebugPrefixes) ? kDebugPrefixes[i] : "";
}

// --- the dictionary view ----------------------------------------------------------

StrPtr* Rpc::Lookup(const StrPtr& name) { return received ? received->Lookup(name) : nullptr; }
// Writes go to outgoing while Lookup and Remove work on received, so a stored value cannot be read
// back unless LoopbackMessage carries it over.
void Rpc::Store(const StrPtr& name, const StrPtr& value) { outgoing->SetVar(name, value); }
void Rpc::Remove(const StrPtr& name) { if (received) received->Variables().Remove(name); }
bool Rpc::GetAt(int i, StrPtr* name, StrPtr* value) {
    return received && received->Variables().GetAt(i, name, value);
}
void Rpc::Clear() { outgoing->Clear(); }
void Rpc::ReleaseStorage() { outgoing->Release(); }
int Rpc::Count() { return received ? received->Variables().Count() : 0; }

// The variable stays open for the caller to append to; SendMessage and LoopbackMessage close it
// with EndVar before they use the bytes.
StrBuf& Rpc::BeginVar(const char* name) { return outgoing->BeginVar(StrPtr(name)); }
int Rpc::GetArgc() { return received ? received->ArgCount() : 0; }
StrPtrArray* Rpc::GetArgv() { return received ? &received->Arguments() : nullptr; }

// received is null inside Dispatch until the first receive, which is why the readers here test it.
StrPtr* Rpc::GetArgi(int i) {
    if (!received) return nullptr;
    return const_cast<StrPtr*>(received->Arg(i));
}

StrPtr* Rpc::GetArgiRequired(int i, Error* e) {
    StrPtr* arg = GetArgi(i);
    if (!arg) e->Set(MsgNet::NoPositional);
    return arg;
}

void Rpc::CopyReceivedVars() {
    if (received) outgoing->CopyVars(*received);
}

// Makes the outgoing variables readable as if a peer had sent them: the bytes are copied and
// parsed without a transport, and outgoing is emptied for the next message.
void Rpc::LoopbackMessage(Error* e) {
    outgoing->EndVar();
    received->Bytes().Set(outgoing->Bytes());
    received->Parse(e);
    outgoing->Clear();
}

// --- the connection -----------------------------------------------------------------

void Rpc::ResetForConnect() {
    outgoing->Clear();
    dispatchDepth = 0;
    endDispatch = 0;
    flow = Flow();
    // Makes the first Invoke on the new connection send the protocol message again. protocolDict
    // is not cleared, so values given to SetProtocol carry over.
    protocolSent = 0;
    stats = Stats();
    // Failures of an earlier connection do not carry over to this one.
    sendError.Clear();
    recvError.Clear();
    unsentError.Clear();
}

void Rpc::Connect(Error* e) {
    // An open connection is left as it is, and only the caller's error reports the refusal.
    if (transport) {
        e->Set(MsgNet::ConnectExisting);
        return;
    }
    ResetForConnect();
    NetEndPoint* end = service->EndPoint();
    NetTransport* t = nullptr;
    int role = end ? service->GetRole() : RpcService::Failed;
    if (role == RpcService::Accept) t = end->Accept(keepAlive, e);
    else if (role == RpcService::Connect) t = end->Connect(e);
    else e->Set(MsgNet::UnopenedRpc);
    if (e->Test()) {
        delete t;
        // Both directions are marked failed, so Invoke sends nothing and Dispatch finds nothing to
        // wait for.
        sendError = *e;
        recvError = *e;
        return;
    }
    transport = new RpcTransport(t);
    if (keepAlive) transport->SetKeepAlive(keepAlive);
    transport->SetBufferSizes(sendHimark, recvHimark);
    if (role == RpcService::Connect) {
        // Removing first keeps a repeated Connect from registering the callback twice.
        InterruptHandlers::Remove(this);
        InterruptHandlers::Add(OnInterrupt, this);
    }
}

// Runs inside the SIGINT handler, where the interrupted code may be halfway
// through the same buffers: deflating or writing them is not safe there, so
// the connection is only shut down (shutdown(2) is async-signal-safe) and
// the peer sees its end.
void Rpc::OnInterrupt(void* self) {
    Rpc* rpc = static_cast<Rpc*>(self);
    if (rpc->transport) rpc->transport->Shutdown();
}

void Rpc::Disconnect() {
    if (!transport) return;
    // The interrupt callback must never see a transport being deleted.
    InterruptHandlers::Remove(this);
    // Queued messages have to leave before Close. Both error slots are sendError, so a failure in
    // this last flush leaves recvError as it was.
    transport->Flush(&sendError, &sendError);
    transport->Close();
    delete transport;
    transport = nullptr;
}

void Rpc::DoHandshake(Error* e) { if (transport) transport->DoHandshake(e); }

// The value is read when the protocol message is built, so setting it after the first Invoke
// affects only a later connection.
void Rpc::SetProtocol(const char* name, const StrPtr& value) { protocolDict->ReplaceVar(StrPtr(name), value); }
void Rpc::ClearProtocol(const char* name) { protocolDict->RemoveVar(name); }

void Rpc::SetKeepAlive(KeepAlive* k) {
    keepAlive = k;
    if (transport) transport->SetKeepAlive(k);
}

void Rpc::GetPeerFingerprint(StrBuf& out) {
    if (transport) transport->GetPeerFingerprint(out);
    else out.Clear();
}

NetSslCredentials* Rpc::GetPeerCredentials() { return transport ? transport->GetPeerCredentials() : nullptr; }
StrPtr* Rpc::GetAddress(int flags) { return transport ? transport->GetAddress(flags) : nullptr; }
StrPtr* Rpc::GetPeerAddress(int flags) { return transport ? transport->GetPeerAddress(flags) : nullptr; }
int Rpc::GetConnectionInfo(StrBuf& out) { return transport ? transport->GetInfo(out) : 0; }
void Rpc::SetupSocket() { if (transport) transport->SetupSocket(); }
void Rpc::CheckHandshakePeek(Error* e) { if (transport) transport->CheckHandshakePeek(e); }
void Rpc::SetMaxWait(int ms) { if (transport) transport->SetMaxWait(ms); }
int Rpc::IsNetwork() { return transport ? transport->IsNetwork() : 0; }
int Rpc::IsStdio() { return transport ? transport->IsStdio() : 0; }
int Rpc::GetFd() { return transport ? transport->GetFd() : -1; }
int Rpc::GetPortNum() { return transport ? transport->GetPortNum() : -1; }
int Rpc::IsSockIPv6() { return transport ? transport->IsSockIPv6() : 0; }
int Rpc::GetRecvBuffering() { return transport ? transport->GetRecvBuffering() : 0; }
int Rpc::GetSendBuffering() { return transport ? transport->GetSendBuffering() : 0; }
void Rpc::Flush() { if (transport) transport->Flush(&recvError, &sendError); }
void Rpc::Shutdown() { if (transport) transport->Shutdown(); }

void Rpc::GetEncryptionType(StrBuf& out) {
    if (transport) transport->GetEncryptionType(out);
    else out.Clear();
}

void Rpc::StartCompression() {
    if (!transport) return;
    // The announcement must go out before the switch, while the peer still reads plain data. It
    // can run handlers through Dispatch, so transport is tested again afterwards.
    InvokeDuplex("compress1");
    if (transport) transport->SendCompression(&sendError);
}

// --- invoking -------------------------------------------------------------------------

void Rpc::SendProtocolMessage() {
    // A separate buffer is needed because outgoing already holds the variables of the message
    // whose Invoke led here.
    RpcSendBuffer message;
    RpcSendBuffer* vars = service->ProtocolVars();
    message.Bytes().Append(&vars->Bytes());
    StrPtr name, value;
    for (int i = 0; protocolDict->GetAt(i, &name, &value); ++i) message.SetVar(name, value);
    SetNumber(message, "sndbuf", transport->GetSendBuffering());
    SetNumber(message, "rcvbuf", transport->GetRecvBuffering());
    if (SettingsTable::Value(TuneNetAutotune)) message.SetVar("autoTune", StrPtr("1"));
    message.SetVar("func", StrPtr("protocol"));
    if (RpcLevel() > 1) DebugLevels::Print("%sRpc invoking protocol\n", DebugPrefix());
    SendMessage(message, false);
}

// The peer shows our failure instead of receiving a frame it would refuse.
// The conversation goes on: the caller learns of the lost message from
// Invoke's 0 and UnsentError, and every later message is sent as usual
// (a peer waiting for a release or a flush acknowledgement still gets it).
void Rpc::SubstituteTooBig(RpcSendBuffer& message) {
    Error tooBig;
    tooBig = sendError;
    sendError.Clear();
    // The first lost message is the one kept; later ones are still reported to the log.
    if (!unsentError.Test()) unsentError = tooBig;
    ProcessLogger.Report(&tooBig, Logger::Header | Logger::CallBack);
    StrBufDict form;
    tooBig.WriteToDict(&form, 0);
    message.Clear();
    StrPtr name, value;
    for (int i = 0; form.GetAt(i, &name, &value); ++i) message.SetVar(name, value);
    message.SetVar("func", StrPtr("client-Message"));
    message.EndVar();
    // Sends directly instead of through SendMessage, so a failure here is not substituted again.
    // It stays in sendError and stops later sends.
    transport->Send(message, &recvError, &sendError);
}

int Rpc::SendMessage(RpcSendBuffer& message, bool counted) {
    stopWatch->Start();
    DelayFor("send");
    message.EndVar();
    transport->Send(message, &recvError, &sendError);
    // Kept in a variable because SubstituteTooBig clears sendError, and the caller must still get
    // 0 for its own message even when the substitute was sent.
    bool substituted = sendError.HasId(MsgNet::BufferTooBig);
    if (substituted) SubstituteTooBig(message);
    stats.sendMs += stopWatch->Time();
    if (sendError.Test() || substituted) {
        message.Clear();
        return 0;
    }
    // The size is taken before Clear empties the message. A message of 1000 bytes returns 1005,
    // the amount the flow counters then add.
    int bytes = message.Length() + 5;
    if (counted) {
        stats.messagesSent += 1;
        stats.bytesSent += bytes;
    }
    message.Clear();
    return bytes;
}

int Rpc::Invoke(const char* func) {
    // The variables are dropped as well, or they would leak into the next message built in
    // outgoing.
    if (sendError.Test() || recvError.Test() || !transport) {
        outgoing->Clear();
        return 0;
    }
    if (!protocolSent && std::strcmp(func, "protocol") != 0) SendProtocolMessage();
    // Also set when the caller sends "protocol" itself, so no second one follows automatically.
    protocolSent = 1;
    outgoing->SetVar("func", StrPtr(func));
    if (RpcLevel() > 1) DebugLevels::Print("%sRpc invoking %s\n", DebugPrefix(), func);
    return SendMessage(*outgoing, true);
}

void Rpc::InvokeDuplex(const char* func) {
    // With no reply outstanding the message is sent without being counted, so it neither triggers
    // a flush request nor waits.
    if (flow.reverseOutstanding == 0) {
        Invoke(func);
        return;
    }
    InvokeCounted(func);
}

// Adds the message and extra to both counters: sent is what the next flush request will announce,
// sentOutstanding what the peer has not yet acknowledged. Dispatch then decides whether to request
// a flush or to receive.
void Rpc::InvokeCounted(const char* func, int extra) {
    int n = Invoke(func) + extra;
    flow.sent += n;
    flow.sentOutstanding += n;
    Dispatch(Duplex, service->Dispatchers());
}

void Rpc::InvokeAndRequestFlush(const char* func) {
    int n = Invoke(func);
    flow.sent += n;
    flow.sentOutstanding += n;
    // FlushOnly announces everything sent so far, as its low mark is 0, but does not wait for the
    // acknowledgement unless a send error is set.
    Dispatch(FlushOnly, service->Dispatchers());
}

void Rpc::InvokeExpectingReply(const char* func) {
    // Raised before the send so that the Dispatch inside InvokeCounted already sees a reply
    // outstanding and uses recvHimark as its limit.
    flow.reverse += 1;
    flow.reverseOutstanding += 1;
    InvokeCounted(func);
}

void Rpc::FlushUntilAcknowledged() {
    if (flow.sentOutstanding <= 0) return;
    // Everything outstanding may have been announced already, leaving sent at 0. The extra 1 makes
    // Dispatch send a hard flush request regardless, and it is acknowledged along with the rest.
    flow.sent += 1;
    flow.sentOutstanding += 1;
    Dispatch(HardFlush, service->Dispatchers());
}

// This kind is always due to receive, so it ends through endDispatch or a receive error, not
// through the counters.
void Rpc::DispatchUntilRelease() { Dispatch(UntilRelease, service->Dispatchers()); }

// --- flow control ---------------------------------------------------------------------

void Rpc::SetHimark(int peerSendBuffering, int peerRecvBuffering) {
    if (!transport || SettingsTable::IsSet(TuneRpcHimark)) return;
    int himark = SettingsTable::Value(TuneRpcHimark);
    int ownSend = transport->GetSendBuffering();
    int ownRecv = transport->GetRecvBuffering();
    // Each limit is a receive buffer less lowMark, but never below the tunable. With a buffer of
    // 65536, a lowMark of 700 and a tunable of 2000 the result is 64836; a buffer of 1000 would
    // give 300, so 2000 is used.
    sendHimark = std::max(ownRecv - lowMark, himark);
    recvHimark = std::max(peerRecvBuffering - lowMark, himark);
    transport->SetBufferSizes(sendHimark, recvHimark);
    if (RpcLevel() > 0)
        DebugLevels::Print("%sRpc himark: snd+rcv server %d+%d client %d+%d = %d/%d\n", DebugPrefix(), ownSend,
                           ownRecv, peerSendBuffering, peerRecvBuffering, sendHimark, recvHimark);
}

void Rpc::FlushAcknowledged() {
    // The peer returns the amounts a flush request announced, and exactly those are subtracted. A
    // variable that is absent leaves its counter unchanged.
    if (StrPtr* fseq = GetVar("fseq")) flow.sentOutstanding -= int(StrPtr::ParseInteger(fseq->Text()));
    if (StrPtr* rseq = GetVar("rseq")) flow.reverseOutstanding -= int(StrPtr::ParseInteger(rseq->Text()));
}

int Rpc::CanDispatch() {
    if (endDispatch) return 0;
    if (!recvError.Test()) return 1;
    // After a receive error, messages already buffered can still be dispatched.
    return transport && transport->Unread() > 0;
}

int Rpc::WantsDispatch(int) {
    if (endDispatch || !transport) return 0;
    return transport->WantsRead();
}

void Rpc::SendFlushRequest(int kind, int announced) {
    if (RpcLevel() > 0) DebugLevels::Print("%sRpc flush %d bytes\n", DebugPrefix(), flow.sent);
    SetNumber(*outgoing, "himark", announced);
    if (kind == HardFlush) outgoing->SetVar("flushHard", StrPtr(""));
    // The request is charged at a fixed cost before fseq is written, so the acknowledgement covers
    // it too: 1005 bytes sent are announced as 1065, and an fseq of 1065 takes sentOutstanding
    // back to 0.
    flow.sent += kFlushRequestBytes;
    flow.sentOutstanding += kFlushRequestBytes;
    if (flow.sent) SetNumber(*outgoing, "fseq", flow.sent);
    if (flow.reverse) SetNumber(*outgoing, "rseq", flow.reverse);
    // Reset once announced, so the same bytes are not announced twice. The size Invoke returns
    // below is not added, as the fixed cost already stands for it.
    flow.sent = 0;
    flow.reverse = 0;
    Invoke("flush1");
}

// Decides whether the loop must receive before it may return. Duplex does so only above the high
// mark and when the transport wants reading; HardFlush waits for the full acknowledgement;
// FlushOnly takes the default and never waits.
bool Rpc::ReceiveDue(int kind, int high) {
    switch (kind) {
    case UntilRelease: return true;
    case Duplex: return flow.sentOutstanding > high && transport && transport->WantsRead();
    case HardFlush: return flow.sentOutstanding != 0;
    case UntilHandlerError: return !handlerError.Test();
    default: return false;
    }
}

void Rpc::Dispatch(int kind, RpcDispatcherList* dispatchers) {
    // At most two loops nest: a handler may wait for its own answers once.
    if (dispatchDepth > 1) return;
    // Loops waiting for a handler error are not counted, so they do not use up a nesting level.
    if (kind != UntilHandlerError) ++dispatchDepth;
    const char* plus = kind == UntilHandlerError ? "+" : "";
    if (RpcLevel() > 4)
        DebugLevels::Print("%s>>> Dispatch(%d%s) %d/%d %d/%d %d\n", DebugPrefix(), dispatchDepth, plus, flow.sent,
                           flow.sentOutstanding, flow.reverse, flow.reverseOutstanding, kind);
    int high = flow.reverseOutstanding ? recvHimark : sendHimark;
    // Only Duplex lets bytes gather before asking for a flush. With a lowMark of 700, 500 bytes
    // sent cause no request, while 900 cause one and leave 960 outstanding; at a high mark of 2000
    // the loop then returns without receiving.
    int low = kind == Duplex ? lowMark : 0;
    if (kind == HardFlush) high = 0;
    int announced = low ? high : 0;

    // The handler that called us still reads its own message afterwards; it is put back also
    // when an exception of a user interface unwinds through here (a transfer worker's).
    struct Restore {
        RpcRecvBuffer*& slot;
        RpcRecvBuffer* saved;
        ~Restore()
        {
            delete slot;
            slot = saved;
        }
    } restore { received, received };
    // Sets the caller's message aside so that receiving here cannot overwrite it. A new buffer is
    // made only once something is to be received.
    received = nullptr;
    while (!endDispatch) {
        // A receive error ends the loop only when the buffer is empty, so messages that arrived
        // before the failure are still handled.
        if (recvError.Test() && !(transport && transport->Unread() > 0)) break;
        if (flow.sent > low && !sendError.Test()) {
            SendFlushRequest(kind, announced);
            continue;
        }
        // After a send error the loop goes on receiving even when nothing is due, so what the peer
        // sent before the connection broke still reaches its handlers.
        if (!ReceiveDue(kind, high) && !sendError.Test()) break;
        if (!received) received = new RpcRecvBuffer;
        ReceiveAndDispatch(dispatchers, kind == UntilHandlerError);
        // A handler may have disconnected, so transport is tested again here.
        if (SettingsTable::Value(TuneNetAutotune) && transport) transport->Compact();
    }

    if (RpcLevel() > 4)
        DebugLevels::Print("%s<<< Dispatch(%d%s) %d/%d %d/%d %d\n", DebugPrefix(), dispatchDepth, plus, flow.sent,
                           flow.sentOutstanding, flow.reverse, flow.reverseOutstanding, kind);
    // A nested loop leaves endDispatch set when it returns to depth 1, so the outer loop stops
    // too; the outermost one clears it for the next Dispatch.
    if (kind == UntilHandlerError || --dispatchDepth == 0) endDispatch = 0;
}

// A peer that sent a message we cannot read is not resynchronised with: what
// it sent after is dropped unread and the connection ends here, so nothing
// after the bad message is ever dispatched.
void Rpc::EndAtBadMessage() {
    if (!transport) return;
    // Dispatch carries on past a receive error while unread bytes remain, so they must be dropped
    // for its loop to stop. The transport is closed but not deleted, since callers up the stack
    // still use it.
    transport->DiscardInput();
    transport->Close();
}

void Rpc::ReceiveAndDispatch(RpcDispatcherList* dispatchers, int suppressErrors) {
    stopWatch->Start();
    DelayFor("receive");
    received->Clear();
    int got = transport ? transport->Receive(*received, &recvError, &sendError) : 0;
    stats.receiveMs += stopWatch->Time();
    if (got < 0) {
        EndAtBadMessage();
        return;
    }
    if (got == 0) {
        // An orderly end of stream is turned into an error, because the loop in Dispatch and the
        // test in Invoke look only at recvError.
        if (!recvError.Test()) recvError.Set(MsgNet::PartnerExited);
        return;
    }
    stats.messagesReceived += 1;
    stats.bytesReceived += received->Bytes().Length();
    Error parse;
    received->Parse(&parse);
    StrPtr* func = GetRequiredVar("func", &parse);
    if (parse.Test()) {
        // Stored as a receive error, so the conversation ends as it would after a broken
        // connection and Invoke refuses further messages.
        recvError = parse;
        EndAtBadMessage();
        return;
    }
    if (RpcLevel() > 1) DebugLevels::Print("%sRpc dispatch %s\n", DebugPrefix(), func->Text());
    dispatchError.Clear();
    DispatchOne(dispatchers, *func, suppressErrors);
}

void Rpc::DispatchOne(RpcDispatcherList* dispatchers, const StrPtr& func, int suppressErrors) {
    const RpcDispatch* row = dispatchers->Find(func.Text());
    // A list can register "funcHandler" to catch functions that have no row of their own.
    if (!row) row = dispatchers->Find("funcHandler");
    if (row) {
        row->handler(this, &dispatchError);
        // Copied before the severity test and before a fatal error is reworded, so a loop waiting
        // for a handler error sees what the handler itself set. An unregistered function does not
        // change handlerError.
        handlerError = dispatchError;
        // With an interrupt pending, a client-Ack ends the dispatch loops, and its error is not
        // reported.
        if (InterruptHandlers::IsPending() && func == StrPtr("client-Ack")) {
            endDispatch = 1;
            return;
        }
        if (dispatchError.GetSeverity() < E_WARN) return;
        if (dispatchError.GetSeverity() == E_FATAL) dispatchError.Set(MsgNet::OperationFailed) << row->name;
    } else {
        dispatchError.Set(MsgNet::Unregistered) << func;
    }
    // The loop that suppresses errors leaves them to its caller, which can find a handler's result
    // in handlerError.
    if (suppressErrors) return;
    if (const RpcDispatch* handler = dispatchers->Find("errorHandler")) handler->handler(this, &dispatchError);
    else ProcessLogger.Report(&dispatchError, Logger::Header | Logger::CallBack);
}
