// TLS endpoint and transport: the TCP classes with OpenSSL on the connected
// socket. The client and server contexts, the reload flag and the key-log
// file are process-wide; the client context is made by the first Connect,
// before any worker threads connect. A transport belongs to its caller and
// one thread at a time; a server transport shares its endpoint's credentials.
#pragma once

#include <openssl/ssl.h>

#include "net/sslcredentials.h"
#include "net/tcp.h"

class NetSslTransport;

class NetSslEndPoint : public NetTcpEndPoint {
public:
    explicit NetSslEndPoint(Error* e);
    ~NetSslEndPoint() override;

    void GetExpiration(StrBuf& out) override;
    void GetFingerprint(StrBuf& out) override;
    void ReloadCredentials() override;
    void Listen(Error* e) override;
    void ListenCheck(Error* e) override;
    NetTransport* Connect(Error* e) override;
    NetTransport* Accept(KeepAlive* keepAlive, Error* e) override;
    int IsSsl() override { return 1; }
    void SetNagle(int fd, int mode) override;
    void ApplyNagle(int fd) override;
    void ApplyNagleToListener() override;
    void MoreSocketSetup(int fd, int mode) override;

protected:
    NetTcpTransport* MakeTransport(int fd, bool accepted) override;

private:
    NetSslCredentials* credentials = nullptr;
};

class NetSslTransport : public NetTcpTransport {
public:
    // A server transport shares `creds` (made and owned here when null); a
    // client transport makes its own for the server's certificate.
    NetSslTransport(int fd, bool accepted, NetSslCredentials* creds);
    ~NetSslTransport() override;

    void SetupSocket() override;
    void MoreSetupSocket() override;
    void CheckHandshakePeek(Error* e) override;
    void DoHandshake(Error* e) override;
    void Close() override;
    void GetEncryptionType(StrBuf& out) override;
    void GetPeerFingerprint(StrBuf& out) override;
    NetSslCredentials* GetPeerCredentials() override;
    int SendOrReceive(NetIoWindows& io, Error* se, Error* re) override;
    void SetNagle(int enable) override;
    void TrustServer() override { serverTrusted = true; }

    void SslClientInit(Error* e);
    void SslServerInit(Error* e);

    // The next accepted connection reads the credentials again.
    static void RequestReload() { reloadRequested = true; }

private:
    struct Waits;
    static SSL_CTX* SslInit(const char* side, Error* e);
    static void LoadCaLocations(SSL_CTX* ctx);
    static bool LoadSystemCACerts(SSL_CTX* ctx, const char* path);
    bool CreateSsl(Error* e);
    bool SslHandshake(Error* e);
    bool HandshakeFailure(int code, int ret, int savedErrno, unsigned long queued, Error* e);
    void AddSideFailure(const char* label, const StrBuf& detail, Error* e);
    bool HandshakeWait(bool forRead, bool forWrite, int slice, int timeoutMs, int* counter, Error* e);
    bool AcceptPeerCertificate(Error* e);
    void FailHandshake(Error* e);
    StrBuf ServerAddress();
    int ReadStepSsl(NetIoWindows& io, Error* re, Waits& w, bool writing);
    int WriteStepSsl(NetIoWindows& io, Error* se, Waits& w);
    int PollSlice();
    bool SendRefused(const NetIoWindows& io, Error* se);

    BIO* bio = nullptr;
    SSL* ssl = nullptr;
    StrBuf encryptionType;
    bool notTls = false;
    bool ownsCredentials = false;
    NetSslCredentials* credentials = nullptr;
    StrBuf cipherList;
    StrBuf cipherSuites;
    // A client sends nothing before the trust check has judged the server.
    bool serverTrusted = false;

    static SSL_CTX* clientContext;
    static SSL_CTX* serverContext;
    static bool reloadRequested;
};
