// RpcService: one side of a connection before it exists: the address and its
// endpoint, whether this side connects or accepts, the dispatch tables and
// the variables that introduce this side to its peer. Owned by the program
// and used by the thread of the connections made through it.
#pragma once

#include "rpc/rpcbuffer.h"
#include "rpc/rpcdispatch.h"
#include "support/strbuf.h"

class Error;
class NetEndPoint;
struct tm;

class RpcService {
public:
    enum Role { Failed = 0, Accept = 1, Connect = 2 };

    RpcService();
    virtual ~RpcService();
    RpcService(const RpcService&) = delete;
    RpcService& operator=(const RpcService&) = delete;

    virtual void GetFingerprint(StrBuf& out);
    virtual StrPtr* GetAddress(int flags);

    void SetEndpoint(const char* address, Error* e);
    void AddDispatcher(const RpcDispatch* table) { dispatchers->Add(table); }
    void BuildDispatchIndex() { dispatchers->BuildIndex(); }
    void SetProtocol(const char* name, const StrPtr& value) { protocolVars->SetVar(name, value); }
    // "name=value", split at the first '='; no '=' gives an empty value.
    void SetProtocolFromText(const char* text);
    void Listen(Error* e);
    StrBuf ValidatePort(const StrPtr& host, Error* e);

    void ListenCheck(Error* e);
    int DiffersFrom(const char* address);
    void Unlisten();
    void GetExpiration(StrBuf& out);
    void ReloadCredentials();
    int UsesStdio();
    int IsSsl();
    // The printable host of the address.
    static void GetListenAddress(const char* address, StrBuf& out);
    // Service helpers (rpcserviceutils.cc). A TLS endpoint picks up replaced
    // credential files.
    void ReloadCredentialsIfChanged();
    // 1 with `out` set to the address without its host when that host
    // cannot be bound here; 0 when it can, or the address names none.
    static int DropUnboundHost(const char* address, StrBuf& out);
    // Sets the daylight-saving flag of a broken-down time (the tm_isdst
    // convention: positive, 0, negative for unknown); the flag it had before.
    static int SetDaylightFlag(tm* t, int flag);

    int GetRole() const { return role; }
    void SetRole(int r) { role = r; }
    RpcDispatcherList* Dispatchers() { return dispatchers; }
    NetEndPoint* EndPoint() { return endpoint; }
    RpcSendBuffer* ProtocolVars() { return protocolVars; }

private:
    int role = Connect;
    RpcDispatcherList* dispatchers;
    NetEndPoint* endpoint = nullptr;
    StrBuf address;
    RpcSendBuffer* protocolVars;
};
