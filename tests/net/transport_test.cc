// The endpoint factory, the default send-or-receive step, and the test that
// tells a TLS client from a plain one by its first bytes, with real clients.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/values.h"
#include "net/endpoint.h"
#include "net/stdio.h"
#include "net/tcp.h"

namespace {

// Builds an endpoint from each address and compares its C++ type with what the endpoint says of
// itself through UsesStdio and IsSsl. The stdio column serves both checks: a stdio endpoint has to
// pass the cast and also report 1.
TEST(NetEndPoint, MakeForPortPicksTheTransport) {
    struct Row {
        const char* address;
        bool tcp;
        int stdio;
        int ssl;
    } rows[] = {
        { "rsh:tqd -i", false, 1, 0 },
        { "jsh:tqd -i", false, 1, 0 },
        // TLS endpoints are TCP endpoints with TLS on top.
        { "ssl4:server1:1666", true, 0, 1 },
        { "ssl:127.0.0.1:1", true, 0, 1 },
        { "ssl6:h:1", true, 0, 1 },
        { "ssl46:h:1", true, 0, 1 },
        { "ssl64:h:1", true, 0, 1 },
        { "tcpx:1666", true, 0, 0 },
        { "1666", true, 0, 0 },
        { "tcp64:h:1", true, 0, 0 },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        Error e;
        std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(r.address, &e));
        // The checks below dereference end, so a null result must stop the test here.
        ASSERT_TRUE(end);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(r.tcp, dynamic_cast<NetTcpEndPoint*>(end.get()) != nullptr);
        EXPECT_EQ(r.stdio, dynamic_cast<NetStdioEndPoint*>(end.get()) != nullptr);
        EXPECT_EQ(r.stdio, end->UsesStdio());
        EXPECT_EQ(r.ssl, end->IsSsl());
        // The parser has to hand back the address text as it was given: "1666" stays "1666", with
        // no host or prefix filled in.
        EXPECT_EQ(r.address, std::string(end->GetPortParser().String().Text()));
    }
    Error e;
    // The part behind the percent sign stays in the host. The brackets are dropped, so Host()
    // gives "fe80::1%eth0" while Zone() is empty.
    std::unique_ptr<NetEndPoint> zoned(NetEndPoint::MakeForPort("tcp:[fe80::1%eth0]:1666", &e));
    EXPECT_TRUE(zoned->GetPortParser().Zone().IsEmpty());
    EXPECT_EQ("fe80::1%eth0", std::string(zoned->GetPortParser().Host().Text()));
}

// A transport that only sends and receives whole, recording what it was asked.
class Recorder : public NetTransport {
public:
    int IsAlive() override { return 1; }
    int IsNetwork() override { return 0; }
    StrPtr* GetAddress(int) override { return &text; }
    StrPtr* GetPeerAddress(int) override { return &text; }
    int IsAccepted() override { return 0; }
    // The bytes are recorded before the error is set, so a failing send still shows up in sent.
    // The row with the failed send relies on this when it expects "abc" there.
    void Send(const char* data, int length, Error* e) override {
        sent.append(data, size_t(length));
        if (failSend)
            e->Set(MsgOs::Sys) << "write" << "socket" << "broken";
    }
    // Hands out at most length bytes and removes them from incoming. With room for 4 and "xyz12"
    // waiting, the caller gets "xyz1" and "2" stays behind. An empty incoming gives 0, which plays
    // the part of the end of the stream.
    int Receive(char* buffer, int length, Error*) override {
        int n = std::min(length, int(incoming.size()));
        std::memcpy(buffer, incoming.data(), size_t(n));
        incoming.erase(0, size_t(n));
        return n;
    }
    void Close() override {}
    void SetKeepAlive(KeepAlive*) override {}
    int GetSendBuffering() override { return 0; }
    int GetRecvBuffering() override { return 0; }

    StrBuf text;
    std::string sent, incoming;
    bool failSend = false;
};

// Recorder leaves SendOrReceive alone, so this drives the base class version. Sending comes first;
// receiving happens when there is nothing to send, when the send error was set beforehand, or when
// the send fails. The result is 1 when bytes were moved and 0 at the end of the stream or when
// both windows are empty.
TEST(NetTransport, DefaultSendOrReceive) {
    struct Row {
        const char* name;
        const char* send;
        int recvRoom;
        const char* incoming;
        bool sendErrorBefore, failSend;
        int result;
        const char* sent;
        const char* received;
    } rows[] = {
        { "both windows: send only", "abc", 4, "xy", false, false, 1, "abc", "" },
        { "send error set: receive", "abc", 4, "xy", true, false, 1, "", "xy" },
        { "receive only", "", 4, "xyz12", false, false, 1, "", "xyz1" },
        { "end of stream", "", 4, "", false, false, 0, "", "" },
        { "failed send goes on to receive", "abc", 4, "xy", false, true, 1, "abc", "xy" },
        { "nothing asked", "", 0, "xy", false, false, 0, "", "" },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Recorder t;
        t.incoming = r.incoming;
        t.failSend = r.failSend;
        char room[8] = {};
        NetIoWindows io;
        io.sendBegin = r.send;
        // An empty string makes sendBegin equal sendEnd, which is how a row says that it has
        // nothing to send.
        io.sendEnd = r.send + strlen(r.send);
        io.recvBegin = room;
        io.recvEnd = room + r.recvRoom;
        Error se, re;
        if (r.sendErrorBefore)
            se.Set(MsgOs::Sys) << "x" << "y" << "z";
        EXPECT_EQ(r.result, t.SendOrReceive(io, &se, &re));
        EXPECT_EQ(r.sent, t.sent);
        // recvBegin moves forward past the bytes received, so its distance from room is their
        // number.
        EXPECT_EQ(r.received, std::string(room, size_t(io.recvBegin - room)));
        // A successful send moves sendBegin up to sendEnd, while a failed one leaves the window
        // open even though Recorder noted the bytes. Testing *r.send on both sides keeps rows with
        // an empty window, where the two pointers are equal from the start, from counting as sent.
        bool sent = *r.send && !r.sendErrorBefore && !r.failSend;
        EXPECT_EQ(sent, io.sendBegin == io.sendEnd && *r.send);
    }
}

TEST(NetTransport, PeekTestOfATransportThatCannotPeek) {
    Recorder t;
    EXPECT_EQ(0, t.PeekTest(0));
}

// The listener's side of one client: the port to give it and the accepted
// connection once it came.
struct PlainListener {
    // Port 0 lets the system pick a free port, which Port() then reads back from the listening
    // socket.
    PlainListener() : end(NetEndPoint::MakeForPort("127.0.0.1:0", &e)) { end->Listen(&e); }
    std::string Port() const { return std::to_string(NetTcpEndPoint::ListeningPortOf(end->GetFd())); }
    NetTransport* Accept() { return end->Accept(nullptr, &e); }
    // Must stay declared before end: members are initialised in this order, and the initialiser of
    // end already writes to e.
    Error e;
    std::unique_ptr<NetEndPoint> end;
};

TEST(NetTransport, PeekTestTellsTlsFromPlainClients) {
    struct Row {
        const char* name;
        std::vector<std::string> client;
        int expected;
    } rows[] = {
        { "openssl s_client", { "timeout", "20", "openssl", "s_client", "-connect", "127.0.0.1:PORT" }, 1 },
        { "openssl s_client -tls1_2", { "timeout", "20", "openssl", "s_client", "-tls1_2", "-connect", "127.0.0.1:PORT" }, 1 },
        { "plain bytes", { "python3", "-c",
                           "import socket,sys; s=socket.create_connection(('127.0.0.1',int(sys.argv[1])));"
                           "s.sendall(b'GET / HTTP/1.0\\r\\n'); s.recv(10)", "PORT" }, 2 },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PlainListener l;
        ASSERT_FALSE(l.e.Test()) << Messages(l.e);
        std::vector<std::string> argv = r.client;
        for (std::string& a : argv)
            if (a.find("PORT") != std::string::npos)
                a.replace(a.find("PORT"), 4, l.Port());
        // The client needs its own thread because this one goes on to accept the connection. It
        // works on its own copy of argv.
        std::thread client([argv] { RunProgram(argv); });
        std::unique_ptr<NetTransport> s(l.Accept());
        ASSERT_TRUE(s) << Messages(l.e);
        // The client's first bytes may still be on their way.
        int got = 0;
        // 0 means that no verdict is possible yet. The loop asks up to 50 times, 0.1 seconds
        // apart, so a silent client costs about five seconds.
        for (int i = 0; i < 50 && (got = s->PeekTest(s->GetFd())) == 0; ++i)
            usleep(100000);
        EXPECT_EQ(r.expected, got);
        // Has to come before the join: the Python client sits in recv until the connection ends,
        // and joining first could wait forever.
        s->Close();
        client.join();
    }
}

}  // namespace
