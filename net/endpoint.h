// NetEndPoint: where connections are made (listen, accept, connect) for one
// server address; MakeForPort picks the transport kind from the address.
// An endpoint is owned by its caller and used by one thread at a time; the
// transports it gives out belong to the caller.
#pragma once

#include "net/portparser.h"
#include "net/transport.h"

class NetEndPoint {
public:
    // The endpoint for an address; owned by the caller.
    static NetEndPoint* MakeForPort(const char* address, Error* e);

    virtual void GetExpiration(StrBuf& out);
    virtual ~NetEndPoint();
    // Local address of the listening socket, in the address-text flags.
    virtual StrPtr* GetAddress(int flags) = 0;
    virtual StrPtr* GetHost() = 0;
    virtual StrBuf GetPrintableHost();
    virtual void GetFingerprint(StrBuf& out);
    virtual int IsListening();
    virtual void ReloadCredentials();
    virtual void Listen(Error* e) = 0;
    // Tests that the address could be bound.
    virtual void ListenCheck(Error* e) = 0;
    // 0 when `address` names the same listening port.
    virtual int DiffersFrom(const char* address) = 0;
    virtual void Unlisten() = 0;
    // A new connection owned by the caller, or null with e set.
    virtual NetTransport* Connect(Error* e) = 0;
    // The next incoming connection; `keepAlive` may be null.
    virtual NetTransport* Accept(KeepAlive* keepAlive, Error* e) = 0;
    virtual int UsesStdio() = 0;
    virtual int IsSsl();
    virtual int GetFd();

    const NetPortParser& GetPortParser() const { return portParser; }
    void SetPortParser(const NetPortParser& p) { portParser = p; }

protected:
    NetPortParser portParser;
    int isListening = 0;
};
