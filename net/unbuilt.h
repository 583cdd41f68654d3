// NetUnbuiltEndPoint stands for the transport this build does not have yet
// (a command's standard input and output): every attempt to listen
// or connect fails with an Error that says so, never falling back to plain
// TCP. Owned by the caller of MakeForPort; one thread at a time.
#pragma once

#include "net/endpoint.h"

class NetUnbuiltEndPoint : public NetEndPoint {
public:
    NetUnbuiltEndPoint() = default;

    StrPtr* GetAddress(int flags) override;
    StrPtr* GetHost() override;
    void Listen(Error* e) override { Refuse(e); }
    void ListenCheck(Error* e) override { Refuse(e); }
    int DiffersFrom(const char* address) override;
    void Unlisten() override {}
    NetTransport* Connect(Error* e) override;
    NetTransport* Accept(KeepAlive* keepAlive, Error* e) override;
    int UsesStdio() override { return 1; }

private:
    void Refuse(Error* e);

    StrBuf text;
};
