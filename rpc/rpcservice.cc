/*
 * Holds what one side needs before a connection exists and passes address work on to its endpoint.
 * SetEndpoint has to come before Listen, which fails without an endpoint. The other forwarding
 * calls then do nothing or give 0, null or empty text, and ValidatePort also sets an error. The
 * role starts as Connect, and Listen turns it into Accept or Failed.
 */
#include "rpc/rpcservice.h"

#include <cstring>
#include <memory>

#include "net/endpoint.h"
#include "net/msgs.h"
#include "rpc/rpcfunctions.h"
#include "support/error.h"

RpcService::RpcService() : dispatchers(new RpcDispatcherList), protocolVars(new RpcSendBuffer) {
    dispatchers->Add(RpcLayerFunctions);
}

RpcService::~RpcService() {
    delete dispatchers;
    delete endpoint;
    delete protocolVars;
}

void RpcService::GetFingerprint(StrBuf& out) {
    if (endpoint) endpoint->GetFingerprint(out);
    else out.Clear();
}

StrPtr* RpcService::GetAddress(int flags) { return endpoint ? endpoint->GetAddress(flags) : nullptr; }

void RpcService::SetEndpoint(const char* text, Error* e) {
    delete endpoint;
    endpoint = NetEndPoint::MakeForPort(text, e);
    // Kept even when no endpoint could be made, because Listen names this address in its error.
    address.Set(text);
}

void RpcService::SetProtocolFromText(const char* text) {
    const char* eq = std::strchr(text, '=');
    if (!eq) {
        SetProtocol(text, StrPtr(""));
        return;
    }
    // "a=b=c" gives the name "a" and the value "b=c". The name is copied because SetProtocol takes
    // it without a length.
    StrBuf name(StrPtr(text, int(eq - text)));
    SetProtocol(name.Text(), StrPtr(eq + 1));
}

void RpcService::Listen(Error* e) {
    role = Accept;
    if (!endpoint) {
        e->Set(MsgNet::ListenFailed) << address;
        role = Failed;
        return;
    }
    endpoint->Listen(e);
    if (e->Test()) {
        e->Set(MsgNet::ListenFailed) << address;
        role = Failed;
    }
}

StrBuf RpcService::ValidatePort(const StrPtr& host, Error* e) {
    if (!endpoint) {
        e->Set(MsgNet::BadTqport) << "no endpoint";
        return StrBuf();
    }
    return endpoint->GetPortParser().AddressWithHost(host, e);
}

void RpcService::ListenCheck(Error* e) { if (endpoint) endpoint->ListenCheck(e); }
int RpcService::DiffersFrom(const char* a) { return endpoint ? endpoint->DiffersFrom(a) : 0; }
void RpcService::Unlisten() { if (endpoint) endpoint->Unlisten(); }
void RpcService::ReloadCredentials() { if (endpoint) endpoint->ReloadCredentials(); }
int RpcService::UsesStdio() { return endpoint ? endpoint->UsesStdio() : 0; }
int RpcService::IsSsl() { return endpoint ? endpoint->IsSsl() : 0; }

void RpcService::GetExpiration(StrBuf& out) {
    if (endpoint) endpoint->GetExpiration(out);
    else out.Clear();
}

void RpcService::GetListenAddress(const char* text, StrBuf& out) {
    // The error stays local: the caller sees a failed address as an empty result.
    Error e;
    std::unique_ptr<NetEndPoint> temporary(NetEndPoint::MakeForPort(text, &e));
    if (temporary) out = temporary->GetPrintableHost();
    else out.Clear();
}
