// NetBuffer: a transport wrapped around another one (which it owns) that
// gathers small writes, reads ahead, lets both directions progress together
// and can deflate either direction. One connection, one thread at a time.
#pragma once

#include "net/transport.h"
#include "support/strbuf.h"

struct z_stream_s;

class NetBuffer : public NetTransport {
public:
    explicit NetBuffer(NetTransport* wrapped);
    ~NetBuffer() override;
    NetBuffer(const NetBuffer&) = delete;
    NetBuffer& operator=(const NetBuffer&) = delete;

    int IsAlive() override;
    void SetupSocket() override;
    void MoreSetupSocket() override {}
    void CheckHandshakePeek(Error* e) override;
    void SetMaxWait(int ms) override;
    void DoHandshake(Error* e) override;
    int IsNetwork() override;
    int IsStdio() override;
    StrPtr* GetAddress(int flags) override;
    StrPtr* GetPeerAddress(int flags) override;
    int GetPortNum() override;
    int IsSockIPv6() override;
    int IsAccepted() override;
    void Send(const char* data, int length, Error* e) override { Write(data, length, e, e); }
    int Receive(char* buffer, int length, Error* e) override { return Read(buffer, length, e, e); }
    void Close() override;
    void SetKeepAlive(KeepAlive* k) override;
    int GetSendBuffering() override;
    int GetRecvBuffering() override;
    void Shutdown() override;
    void GetEncryptionType(StrBuf& out) override;
    void GetPeerFingerprint(StrBuf& out) override;
    NetSslCredentials* GetPeerCredentials() override;
    void TrustServer() override;
    int WantsRead() override;
    int GetInfo(StrBuf& out) override;
    int GetFd() override;
    int Peek(int, char*, int) override { return -1; }

    // Grows (never shrinks) the buffers, keeping their contents.
    void SetBufferSizes(int recvSize, int sendSize);
    // Note the order: the receive error comes first here, the send error
    // first in SendOrReceive.
    void Write(const char* data, int length, Error* re, Error* se);
    void Flush(Error* re, Error* se);
    // Exactly `length` bytes (the result), or 0 when the stream ended or failed first.
    int Read(char* buffer, int length, Error* re, Error* se);
    // Appends exactly `length` bytes to `to` (the result), or 0 when the stream ended or
    // failed first (`to` is then as it was). Without compression, what is not buffered yet is
    // read straight into `to`'s memory, together with a little of what follows.
    int ReadAppend(StrBuf& to, int length, Error* re, Error* se);
    // One-way switches, once per direction.
    void SendCompression(Error* e);
    void RecvCompression(Error* e);
    void Compact();
    int Fill(Error* re, Error* se);
    // Drops every received byte not yet read: input that can no longer be
    // trusted (after a bad frame) is never handed out.
    void DiscardInput();

    int Unread() const { return int(io.recvBegin - readCursor); }
    int Queued() const { return int(io.sendEnd - io.sendBegin); }
    int RecvBufferSize() const { return recvBuffer.Length(); }
    int SendBufferSize() const { return sendBuffer.Length(); }
    NetTransport* Wrapped() { return transport; }

private:
    char* SendStart() { return sendBuffer.Value(); }
    char* SendLimitEnd() { return sendBuffer.Value() + sendBuffer.Length(); }
    char* RecvStart() { return recvBuffer.Value(); }
    char* RecvLimitEnd() { return recvBuffer.Value() + recvBuffer.Length(); }
    void MoveQueuedToStart();
    bool MakeRoom(int n);
    void TidyReceive();
    void GrowReceive(int size);
    void GrowSend(int size);
    bool DeflateInto(int flush, Error* se);
    int ReadDirect(char* d, int n, Error* re, Error* se);
    int ReadAhead(StrBuf& to, int need, Error* re, Error* se);
    int ReadInflated(char*& d, int& n, Error* re);
    int FillEmpty(Error* re, Error* se);

    NetTransport* transport;
    char* readCursor;
    NetIoWindows io;
    StrBuf sendBuffer;
    StrBuf recvBuffer;
    // The last message read was large: the next fill takes only the start of the next one.
    bool expectLarge = false;
    int deflatePending = 0;
    z_stream_s* inflater = nullptr;
    z_stream_s* deflater = nullptr;
};
