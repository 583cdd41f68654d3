// The stdio endpoint and transport: an "rsh:" or "jsh:" address runs its
// command line as a child and speaks over the child's standard input and
// output (one socket pair for rsh, two pipes for jsh); a server started that
// way serves on its own descriptors 0 and 1. The endpoint owns the child's
// runner; transports belong to whoever got them. One thread at a time.
#pragma once

#include <memory>

#include "net/descriptorset.h"
#include "net/endpoint.h"
#include "net/transport.h"

class CommandRunner;

class NetStdioEndPoint : public NetEndPoint {
public:
    NetStdioEndPoint(bool isJsh, Error* e);
    // Waits for the child, when there is one.
    ~NetStdioEndPoint() override;

    StrPtr* GetAddress(int flags) override;
    StrPtr* GetHost() override;
    void Listen(Error* e) override;
    void ListenCheck(Error*) override {}
    int DiffersFrom(const char*) override { return 0; }
    void Unlisten() override {}
    NetTransport* Connect(Error* e) override;
    NetTransport* Accept(KeepAlive* keepAlive, Error* e) override;
    int UsesStdio() override { return 1; }
    int GetFd() override { return descriptor; }

    // The child of Connect, null before.
    CommandRunner* Runner() { return runner.get(); }

private:
    int descriptor = -1;
    bool rsh;
    StrBuf addressText;
    std::unique_ptr<CommandRunner> runner;
};

class NetStdioTransport : public NetTransport {
public:
    NetStdioTransport(int readFd, int writeFd, bool accepted);
    ~NetStdioTransport() override;

    int IsAlive() override;
    int IsNetwork() override { return 0; }
    int IsStdio() override { return 1; }
    StrPtr* GetAddress(int flags) override;
    StrPtr* GetPeerAddress(int flags) override;
    int IsAccepted() override { return accepted; }
    // One write of the whole length; a short write is a failure.
    void Send(const char* data, int length, Error* e) override;
    int Receive(char* buffer, int length, Error* e) override;
    void Close() override;
    void SetKeepAlive(KeepAlive* k) override { keepAlive = k; }
    int GetSendBuffering() override { return 2048; }
    int GetRecvBuffering() override { return 2048; }
    int WantsRead() override { return 1; }

    int ReadFd() const { return readFd; }
    int WriteFd() const { return writeFd; }

private:
    bool accepted;
    int readFd;
    int writeFd;
    KeepAlive* keepAlive = nullptr;
    StrBuf addressText;
    SelectPair select;
};
