/*
 * Supplies what a transport does when it overrides nothing: setup and handshake steps do nothing,
 * and queries answer with a neutral value such as -1, 0, null or an empty buffer. On top of the
 * virtual Send, Receive and Peek it builds two working pieces, a one-direction SendOrReceive step
 * and the PeekTest that classifies a connection's first bytes.
 */
#include "net/transport.h"

#include "support/debug.h"
#include "support/error.h"

KeepAlive::~KeepAlive() = default;
void KeepAlive::DefaultHook() {}
int KeepAlive::GetPollMs() { return 500; }

NetTransport::~NetTransport() = default;
void NetTransport::SetupSocket() {}
void NetTransport::MoreSetupSocket() {}
void NetTransport::CheckHandshakePeek(Error*) {}
void NetTransport::SetMaxWait(int) {}
void NetTransport::DoHandshake(Error*) {}
int NetTransport::GetPortNum() { return -1; }
int NetTransport::IsSockIPv6() { return 0; }
void NetTransport::Shutdown() {}
void NetTransport::GetEncryptionType(StrBuf& out) { out.Clear(); }
void NetTransport::GetPeerFingerprint(StrBuf& out) { out.Clear(); }
NetSslCredentials* NetTransport::GetPeerCredentials() { return nullptr; }
void NetTransport::TrustServer() {}
int NetTransport::WantsRead() { return 1; }
int NetTransport::GetInfo(StrBuf&) { return 0; }
int NetTransport::GetFd() { return -1; }
int NetTransport::IsStdio() { return 0; }
int NetTransport::Peek(int, char*, int) { return -1; }

// For transports that only send and receive whole: a pending send goes
// first and ends the step.
int NetTransport::SendOrReceive(NetIoWindows& io, Error* se, Error* re) {
    if (!io.SendEmpty() && !se->Test()) {
        Send(io.sendBegin, int(io.sendEnd - io.sendBegin), se);
        // A failed send falls through, so data the peer has already sent can still be received in
        // this same step.
        if (!se->Test()) {
            io.sendBegin = io.sendEnd;
            return 1;
        }
    }
    if (!io.RecvEmpty() && !re->Test()) {
        int n = Receive(io.recvBegin, int(io.recvEnd - io.recvBegin), re);
        // End of stream and failure both return 0; only re tells them apart.
        if (n <= 0)
            return 0;
        io.recvBegin += n;
        return 1;
    }
    return 0;
}

// The bytes 22, 3, 1 give 1 and the text "GET" gives 2.
int NetTransport::PeekTest(int fd) {
    unsigned char head[3];
    int n = Peek(fd, reinterpret_cast<char*>(head), 3);
    if (n != 3) {
        if (DebugLevels::Level(DebugSsl) > 0)
            DebugLevels::Print("Peek return %d bytes.\n", n);
        return 0;
    }
    // A TLS handshake record of record version 3.1 to 3.4.
    if (head[0] == 22 && head[1] == 3 && head[2] >= 1 && head[2] <= 4)
        return 1;
    if (DebugLevels::Level(DebugSsl) > 0)
        DebugLevels::Print("Peek signature not SSL.\n");
    return 2;
}
