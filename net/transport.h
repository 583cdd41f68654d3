// The connection side of the network layer: KeepAlive, through which a long
// wait asks whether to go on; NetIoWindows, the buffers one send-or-receive
// step moves; and NetTransport, a made connection (TCP, TLS, stdio, or a
// framing layer wrapped around one). A transport is owned by whoever got it
// from its endpoint and used by one thread at a time; a KeepAlive is called
// from the thread that waits.
#pragma once

#include "support/strbuf.h"

class Error;
class NetSslCredentials;

class KeepAlive {
public:
    virtual ~KeepAlive();
    // 0 tells the waiting code to stop: the other side is gone or the wait was cancelled.
    virtual int IsAlive() = 0;
    virtual void DefaultHook();
    // Milliseconds between polls; below 1 the waiting code uses its own slice.
    virtual int GetPollMs();
};

// A send moves sendBegin forward, a receive recvBegin; an empty window
// (begin equal to end) asks for nothing in that direction.
struct NetIoWindows {
    const char* sendBegin = nullptr;
    const char* sendEnd = nullptr;
    char* recvBegin = nullptr;
    char* recvEnd = nullptr;

    bool SendEmpty() const { return sendBegin == sendEnd; }
    bool RecvEmpty() const { return recvBegin == recvEnd; }
};

class NetTransport : public KeepAlive {
public:
    ~NetTransport() override;

    virtual void SetupSocket();
    virtual void MoreSetupSocket();
    // The accepting side's test of the first bytes a client sent.
    virtual void CheckHandshakePeek(Error* e);
    // Milliseconds for one wait; negative means the net.maxwait tunable.
    virtual void SetMaxWait(int ms);
    virtual void DoHandshake(Error* e);
    // 1 for a socket to a network address (TCP, TLS); 0 for anything else.
    virtual int IsNetwork() = 0;
    // 1 for the standard streams of a command ("rsh:", "jsh:"); 0 for anything else. With
    // IsNetwork it tells such a command from no connection at all, which answers 0 to both.
    virtual int IsStdio();
    virtual StrPtr* GetAddress(int flags) = 0;
    virtual StrPtr* GetPeerAddress(int flags) = 0;
    virtual int GetPortNum();
    virtual int IsSockIPv6();
    virtual int IsAccepted() = 0;
    // Sends everything or fails.
    virtual void Send(const char* data, int length, Error* e) = 0;
    // Bytes read (at least 1), 0 at the peer's end of stream, -1 with e set.
    virtual int Receive(char* buffer, int length, Error* e) = 0;
    virtual void Close() = 0;
    // Remembered, not owned.
    virtual void SetKeepAlive(KeepAlive* k) = 0;
    virtual int GetSendBuffering() = 0;
    virtual int GetRecvBuffering() = 0;
    virtual void Shutdown();
    virtual void GetEncryptionType(StrBuf& out);
    virtual void GetPeerFingerprint(StrBuf& out);
    virtual NetSslCredentials* GetPeerCredentials();
    // The server's trust check has passed: a TLS client sends nothing before.
    virtual void TrustServer();
    // Moves bytes in either direction; 1 when something moved.
    virtual int SendOrReceive(NetIoWindows& io, Error* se, Error* re);
    // Whether a reader should drain incoming data before sending more.
    virtual int WantsRead();
    // Connection statistics as text; 0 when there are none.
    virtual int GetInfo(StrBuf& out);
    virtual int GetFd();
    // Bytes peeked without consuming them; -1 where the transport cannot peek.
    virtual int Peek(int fd, char* buffer, int length);

    // 1 for the start of a TLS handshake record, 2 for other bytes, 0 when
    // fewer than three bytes could be peeked.
    int PeekTest(int fd);
};
