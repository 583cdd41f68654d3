// TCP endpoint and transport. Sockets are non-blocking and every wait runs
// through select in slices, so that a KeepAlive can end it and net.maxwait
// can limit it; socket options come from the net.* tunables. The TLS classes
// derive from both. Each object is used by one thread at a time; transports
// belong to the caller that got them from Connect or Accept.
#pragma once

#include <sys/socket.h>

#include <netdb.h>

#include "net/descriptorset.h"
#include "net/endpoint.h"
#include "net/transport.h"

class NetTcpTransport;

class NetTcpEndPoint : public NetEndPoint {
public:
    explicit NetTcpEndPoint(Error* e);
    ~NetTcpEndPoint() override;

    StrPtr* GetAddress(int flags) override;
    StrPtr* GetHost() override;
    StrBuf GetPrintableHost() override;
    int IsListening() override { return listening; }
    void Listen(Error* e) override;
    void ListenCheck(Error* e) override;
    int DiffersFrom(const char* address) override;
    void Unlisten() override;
    NetTransport* Connect(Error* e) override;
    NetTransport* Accept(KeepAlive* keepAlive, Error* e) override;
    int UsesStdio() override { return 0; }
    int GetFd() override { return sock; }

    virtual void SetNagle(int fd, int mode);
    virtual void ApplyNagle(int fd);
    virtual void ApplyNagleToListener();
    virtual void MoreSocketSetup(int fd, int mode);

    // 1 when the address names this machine through a loopback address.
    static bool IsLocalHost(const char* address, int mode);
    // A stream socket connected to a Unix-domain path, or -1 with e set.
    static int ConnectUnix(const StrBuf& path, Error* e);
    static int SocketFamily(int fd);
    // The local port of a socket, 0 when it cannot be read.
    static int ListeningPortOf(int fd);
    static int SocketFamilyOrErrno(int fd, int* family);
    static const addrinfo* FindAddrInfo(const addrinfo* list, int family, bool other);

    enum OpenMode { ModeListen = 0, ModeBindTest = 1, ModeConnect = 2 };

protected:
    // A socket bound or connected to the address, or -1 with e set.
    int Open(int mode, Error* e);
    // The debug prefix of this side, "->" listening and "<-" connecting; the
    // lines add the blank after it.
    const char* Side() const { return listening ? "->" : "<-"; }
    // Makes the transport for a connected socket; the TLS endpoint makes its own.
    virtual NetTcpTransport* MakeTransport(int fd, bool accepted);

    int sock = -1;
    StrBuf addressText;
    StrBuf hostText;
    bool listening = false;

private:
    addrinfo* Resolve(const StrBuf& host, const StrBuf& port, int mode, Error* e);
    int Try(int mode, const addrinfo* list, int family, bool other, Error* e);
    void SetupSocket(int fd, int family, int mode);
    bool WaitForClient(KeepAlive* keepAlive, Error* e);
};

class NetTcpTransport : public NetTransport {
public:
    NetTcpTransport(int fd, bool accepted);
    ~NetTcpTransport() override;

    int IsAlive() override;
    void SetupSocket() override;
    void MoreSetupSocket() override;
    void CheckHandshakePeek(Error* e) override;
    void SetMaxWait(int ms) override;
    int IsNetwork() override { return 1; }
    StrPtr* GetAddress(int flags) override;
    StrPtr* GetPeerAddress(int flags) override;
    int GetPortNum() override;
    int IsSockIPv6() override;
    int IsAccepted() override { return accepted; }
    void Send(const char* data, int length, Error* e) override;
    int Receive(char* buffer, int length, Error* e) override;
    void Close() override;
    void SetKeepAlive(KeepAlive* k) override { keepAlive = k; }
    int GetSendBuffering() override;
    int GetRecvBuffering() override;
    void Shutdown() override;
    int SendOrReceive(NetIoWindows& io, Error* se, Error* re) override;
    int WantsRead() override;
    int GetInfo(StrBuf& out) override;
    int GetFd() override { return sock; }
    int Peek(int fd, char* buffer, int length) override;

    virtual void SetSockBlocking(int fd, int blocking);
    virtual void SetupKeepAlives(int fd);
    virtual void SetNagle(int enable);
    virtual void SetQuickAck(int fd, int enable);
    virtual void ApplyQuickAck(int fd);
    virtual void ReapplyQuickAck();

    // The maximum wait in milliseconds, from net.maxwait on first use.
    int MaxWaitMs();
    const NetPortParser& GetAddressParser() const { return portParser; }
    void SetAddressParser(const NetPortParser& p) { portParser = p; }
    static bool IsRetryErrno(int e);

protected:
    const char* Side() const { return accepted ? "->" : "<-"; }
    // The peer's end of stream, read within net.maxclosewait; a failed read is only a debug
    // line that names the transport closing.
    void WaitForFin(const char* transport);
    // The socket's last steps: statistics, the half-close, the descriptor.
    void CloseSocket();

    int sock;
    KeepAlive* keepAlive = nullptr;
    int lastRead = 0;
    SelectPair select;
    bool accepted;
    bool shutdownCalled = false;
    StrBuf localText;
    StrBuf peerText;
    NetPortParser portParser;
    int maxWait = -1;
    bool quickAck = false;
    bool reloaded = false;
    // Readiness the last read or write proved (it filled its whole window),
    // so that the next call can go straight to the socket.
    bool readReady = false;
    bool writeReady = false;

private:
    struct Step;
    bool WantsReceive(const NetIoWindows& io, Error* re);
    int WaitTimeout(bool receiving, int slice, int maxWaitMs);
    int ReadStep(NetIoWindows& io, Error* re, bool writeFollows, Step& step);
    int WriteStep(NetIoWindows& io, Error* se, Step& step);
    int Exchange(NetIoWindows& io, Error* se, Error* re, bool readable, bool writable);
    int ExchangeWithoutWait(NetIoWindows& io, Error* se, Error* re, bool receiving, bool sending, int maxWaitMs);
    bool KeepAliveStops(Error* re);
    int PendingBytes();
};
