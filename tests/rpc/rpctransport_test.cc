#include "rpc/rpctransport.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "net/endpoint.h"
#include "net/tcp.h"
#include "common/values.h"
#include "peerprocess.h"
#include "rpc/rpcbuffer.h"
#include "support/error.h"
#include "support/settingstable.h"

namespace {

using nlohmann::json;

// A framed connection to a listening address on loopback.
std::unique_ptr<RpcTransport> ConnectTo(const std::string& address) {
    Error e;
    std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(address.c_str(), &e));
    NetTransport* t = end ? end->Connect(&e) : nullptr;
    EXPECT_FALSE(e.Test()) << Messages(e);
    return std::unique_ptr<RpcTransport>(t ? new RpcTransport(t) : nullptr);
}

void SendVars(RpcTransport& t, const std::vector<std::pair<std::string, std::string>>& vars, Error* re,
              Error* se) {
    RpcSendBuffer b;
    for (const auto& v : vars)
        b.SetVar(StrPtr(v.first.data(), int(v.first.size())), StrPtr(v.second.data(), int(v.second.size())));
    t.Send(b, re, se);
}

// Ends the whole program when a test that could deadlock has not finished in time.
class Watchdog {
public:
    explicit Watchdog(int seconds) : thread([this, seconds] {
        for (int i = 0; i < seconds * 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            std::fprintf(stderr, "deadlock: the test did not finish within %d s\n", seconds);
            std::abort();
        }
    }) {}
    ~Watchdog() {
        done = true;
        thread.join();
    }

private:
    std::atomic<bool> done{false};
    std::thread thread;
};

// Sets integer tunables for one test and puts the old values back.
class Tunables {
public:
    void Set(int index, int value) {
        saved.push_back({index, SettingsTable::Value(index)});
        SettingsTable::SetValue(index, value);
    }
    ~Tunables() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) SettingsTable::SetValue(it->first, it->second);
    }

private:
    std::vector<std::pair<int, int>> saved;
};

TEST(RpcTransport, PeerDecodesOurFrames) {
    PeerProcess peer({"capture"});
    auto t = ConnectTo(peer.Address());
    ASSERT_TRUE(t);
    Error re, se;
    std::string big(300000, 'b');
    SendVars(*t, {{"arg", "hi"}, {"func", "echo"}}, &re, &se);
    SendVars(*t, {{"func", "client-Ack"}}, &re, &se);
    SendVars(*t, {{"", "x"}, {"data", big}, {"func", "f"}}, &re, &se);
    SendVars(*t, {{"v", std::string(293, 'v')}}, &re, &se);  // a payload of 300 bytes
    t->Flush(&re, &se);
    t->Close();
    ASSERT_FALSE(se.Test()) << Messages(se);
    std::vector<json> lines = peer.Finish();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["message"], json::parse(R"([["arg","hi",2],["func","echo",4]])"));
    EXPECT_EQ(lines[0]["header"], "1919000000");
    EXPECT_EQ(lines[1]["message"], json::parse(R"([["func","client-Ack",10]])"));
    EXPECT_EQ(lines[2]["message"], json::parse(R"([["","x",1],["data",null,300000],["func","f",1]])"));
    EXPECT_EQ(lines[3]["header"], "2d2c010000");
    EXPECT_EQ(lines[4]["end"], 4);
}

// Small frames gather in the send buffer (grown up to a few times its size),
// large ones partly leave from the caller's memory; whichever path a frame
// takes, the peer decodes every one, whole and in order.
TEST(RpcTransport, FramesOfMixedSizesArriveWhole) {
    const std::vector<int> sizes = {20, 65536, 30, 65536, 65536, 3000, 200000, 10, 300000, 65536, 40};
    for (int bufsize : {1000, 65536}) {
        Tunables tune;
        tune.Set(TuneNetBufsize, bufsize);
        PeerProcess peer({"capture"});
        auto t = ConnectTo(peer.Address());
        ASSERT_TRUE(t);
        Error re, se;
        for (size_t i = 0; i < sizes.size(); ++i)
            SendVars(*t, {{"data", std::string(size_t(sizes[i]), char('a' + i))}, {"func", "f"}}, &re, &se);
        t->Flush(&re, &se);
        t->Close();
        ASSERT_FALSE(se.Test()) << Messages(se);
        std::vector<json> lines = peer.Finish();
        ASSERT_EQ(lines.size(), sizes.size() + 1) << bufsize;
        for (size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(lines[i]["message"][0][2], sizes[i]) << bufsize << " row " << i;
            if (sizes[i] <= 64) {
                EXPECT_EQ(lines[i]["message"][0][1], std::string(size_t(sizes[i]), char('a' + i)));
            }
        }
    }
}

TEST(RpcTransport, ReceiverJudgesCraftedFrames) {
    const std::string okPayload = "66756e6300010000007800";  // func=x, 11 bytes
    struct Row {
        const char* label;
        std::vector<std::string> bytes;  // one case for the peer
        int result;
        const char* error;
    } rows[] = {
        {"length 11 accepted", {"0b0b000000" + okPayload}, 1, ""},
        {"header split across writes", {"0b0b,000000" + okPayload}, 1, ""},
        {"length 10 refused", {"0a0a000000" "66756e63000100000078"}, -1,
         "RpcTransport: partner is not a Thessel client/server."},
        {"bad check byte", {"0c0b000000" + okPayload}, -1, "RpcTransport: partner is not a Thessel client/server."},
        {"length above 2^29-2", {"1fff1f0020" + okPayload}, -1,
         "RpcTransport: partner is not a Thessel client/server."},
        {"end inside the payload", {"0b0b000000" "66756e630001"}, -1, "RpcTransport: partial message read"},
        {"end inside the header", {"0b0b00"}, 0, ""},
        {"end before any header", {}, 0, ""},
    };
    std::vector<std::string> script = {"feed"};
    for (const Row& r : rows) script.push_back(r.bytes.empty() ? "" : r.bytes[0]);
    PeerProcess peer(script);
    for (const Row& r : rows) {
        auto t = ConnectTo(peer.Address());
        ASSERT_TRUE(t) << r.label;
        RpcRecvBuffer in;
        Error re, se;
        EXPECT_EQ(t->Receive(in, &re, &se), r.result) << r.label;
        EXPECT_EQ(Messages(re), r.error) << r.label;
        if (r.result == 1) {
            in.Parse(&re);
            ASSERT_NE(in.Lookup(StrPtr("func")), nullptr) << r.label;
            EXPECT_EQ(std::string(in.Lookup(StrPtr("func"))->Text()), "x") << r.label;
            // The stream's end then reads as no message, without an error.
            RpcRecvBuffer next;
            Error re2;
            EXPECT_EQ(t->Receive(next, &re2, &se), 0) << r.label;
        }
        t->Close();
    }
    peer.Finish();
}

// A deflate stream that the peer finishes inside a payload must not hand up
// the bytes that never came as if they had.
TEST(RpcTransport, FinishedDeflateStreamInsidePayloadIsPartial) {
    PeerProcess peer({"feed", "z:0b0b000000" "66756e6300010000007800", "z:0b0b000000" "66756e630001"});
    for (int result : {1, -1}) {
        auto t = ConnectTo(peer.Address());
        ASSERT_TRUE(t);
        Error re, se;
        t->RecvCompression(&re);
        RpcRecvBuffer in;
        EXPECT_EQ(t->Receive(in, &re, &se), result);
        EXPECT_EQ(Messages(re), result == 1 ? "" : "RpcTransport: partial message read");
        t->Close();
    }
    peer.Finish();
}

TEST(RpcTransport, CompressedFlushPointsEndInSyncMarker) {
    PeerProcess peer({"capture", "inflate", "ack"});
    auto t = ConnectTo(peer.Address());
    ASSERT_TRUE(t);
    Error re, se;
    t->SendCompression(&se);
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a compressible text\n";
    for (int round = 0; round < 3; ++round) {
        SendVars(*t, {{"round", std::to_string(round)}, {"text", text}, {"func", "c"}}, &re, &se);
        t->Flush(&re, &se);
        RpcRecvBuffer ack;
        ASSERT_EQ(t->Receive(ack, &re, &se), 1) << Messages(re);
    }
    t->Close();
    std::vector<json> lines = peer.Finish();
    ASSERT_GE(lines.size(), 4u);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(lines[size_t(round)]["message"][0][1], std::to_string(round));
        EXPECT_EQ(lines[size_t(round)]["message"][1][2], text.size());
        EXPECT_EQ(lines[size_t(round)]["sync"], true) << "round " << round;
    }
}

TEST(RpcTransport, ReadsCompressedStreamFromPeer) {
    PeerProcess peer({"stream", "40", "65536", "deflate"});
    auto t = ConnectTo(peer.Address());
    ASSERT_TRUE(t);
    Error re, se;
    t->RecvCompression(&re);
    Watchdog dog(60);
    for (int i = 0; i < 40; ++i) {
        RpcRecvBuffer in;
        ASSERT_EQ(t->Receive(in, &re, &se), 1) << i << " " << Messages(re);
        in.Parse(&re);
        const StrPtr* data = in.Lookup(StrPtr("data"));
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(data->Length(), 65536);
        EXPECT_EQ(data->Text()[0], char('A' + i % 26));
    }
    RpcRecvBuffer end;
    EXPECT_EQ(t->Receive(end, &re, &se), 0);
    t->Close();
    peer.Finish();
}

// Both ends ours, both sending several MB before reading anything: each
// send must drain what arrives meanwhile, or the two wait on each other.
TEST(RpcTransport, BothEndsSendMegabytesAtOnce) {
    for (bool compress : {false, true}) {
        Error le;
        std::unique_ptr<NetEndPoint> listen(NetEndPoint::MakeForPort("127.0.0.1:0", &le));
        listen->Listen(&le);
        ASSERT_FALSE(le.Test()) << Messages(le);
        std::string address = "127.0.0.1:" + std::to_string(NetTcpEndPoint::ListeningPortOf(listen->GetFd()));
        const int messages = 64;
        const std::string chunk(128 * 1024, compress ? 'z' : 'p');
        auto run = [&](RpcTransport& t, int* received) {
            Error re, se;
            if (compress) {
                t.SendCompression(&se);
                t.RecvCompression(&re);
            }
            for (int i = 0; i < messages; ++i) SendVars(t, {{"data", chunk}, {"func", "bulk"}}, &re, &se);
            t.Flush(&re, &se);
            for (int i = 0; i < messages; ++i) {
                RpcRecvBuffer in;
                if (t.Receive(in, &re, &se) != 1) break;
                in.Parse(&re);
                if (in.Lookup(StrPtr("data")) && in.Lookup(StrPtr("data"))->Length() == int(chunk.size()))
                    ++*received;
            }
        };
        Watchdog dog(60);
        int serverGot = 0, clientGot = 0;
        std::thread server([&] {
            Error e;
            NetTransport* a = listen->Accept(nullptr, &e);
            ASSERT_NE(a, nullptr);
            RpcTransport t(a);
            run(t, &serverGot);
            t.Close();
        });
        auto client = ConnectTo(address);
        ASSERT_TRUE(client);
        run(*client, &clientGot);
        server.join();
        client->Close();
        EXPECT_EQ(serverGot, messages) << "compress " << compress;
        EXPECT_EQ(clientGot, messages) << "compress " << compress;
    }
}


// A transport around a real one that notes where each receive put its bytes.
class ReceiveRecorder : public NetTransport {
public:
    struct Landing {
        const char* at;
        long bytes;
    };
    ReceiveRecorder(NetTransport* inner, std::vector<Landing>* log) : inner(inner), log(log) {}
    ~ReceiveRecorder() override { delete inner; }
    int SendOrReceive(NetIoWindows& io, Error* se, Error* re) override {
        char* before = io.recvBegin;
        int moved = inner->SendOrReceive(io, se, re);
        if (io.recvBegin != before) log->push_back({before, long(io.recvBegin - before)});
        return moved;
    }
    int IsAlive() override { return inner->IsAlive(); }
    int IsNetwork() override { return inner->IsNetwork(); }
    StrPtr* GetAddress(int flags) override { return inner->GetAddress(flags); }
    StrPtr* GetPeerAddress(int flags) override { return inner->GetPeerAddress(flags); }
    int IsAccepted() override { return inner->IsAccepted(); }
    void Send(const char* data, int length, Error* e) override { inner->Send(data, length, e); }
    int Receive(char* buffer, int length, Error* e) override { return inner->Receive(buffer, length, e); }
    void Close() override { inner->Close(); }
    void SetKeepAlive(KeepAlive* k) override { inner->SetKeepAlive(k); }
    int GetSendBuffering() override { return inner->GetSendBuffering(); }
    int GetRecvBuffering() override { return inner->GetRecvBuffering(); }
    int GetFd() override { return inner->GetFd(); }

private:
    NetTransport* inner;
    std::vector<Landing>* log;
};

// A stream of large messages lands in the messages' own memory: only a header and a little
// look-ahead per message pass through the receive buffer and are copied on. The message is
// reused, as the dispatch loop reuses it, so its memory stays put after the first one.
TEST(RpcTransport, LargeMessagesAreReadIntoTheirOwnMemory) {
    const int messages = 40, size = 262144;
    PeerProcess peer({"stream", std::to_string(messages), std::to_string(size)});
    Error e;
    std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(peer.Address().c_str(), &e));
    NetTransport* tcp = end ? end->Connect(&e) : nullptr;
    ASSERT_NE(tcp, nullptr) << Messages(e);
    std::vector<ReceiveRecorder::Landing> log;
    RpcTransport t(new ReceiveRecorder(tcp, &log));
    Watchdog dog(60);
    RpcRecvBuffer in;
    long direct = 0, total = 0;
    Error re, se;
    for (int i = 0; i < messages; ++i) {
        in.Clear();
        log.clear();
        ASSERT_EQ(t.Receive(in, &re, &se), 1) << i << " " << Messages(re);
        in.Parse(&re);
        const StrPtr* data = in.Lookup(StrPtr("data"));
        ASSERT_NE(data, nullptr) << i;
        ASSERT_EQ(data->Length(), size) << i;
        EXPECT_EQ(std::string(data->Text(), size_t(size)), std::string(size_t(size), char('A' + i % 26))) << i;
        if (i < 2) continue;  // the first ones find the memory too small and grow it
        const char* own = in.Bytes().Text();
        for (const ReceiveRecorder::Landing& l : log) {
            total += l.bytes;
            if (l.at >= own && l.at < own + in.Bytes().Length()) direct += l.bytes;
        }
    }
    EXPECT_GE(direct, total * 9 / 10) << direct << " of " << total << " bytes read into the messages";
    t.Close();
    peer.Finish();
}

// Frames of every size, with small ones between large ones, cross every read path (the
// receive buffer, reads into the message with look-ahead, payloads in pieces of
// net.rcvbufsize) and arrive whole and in order. Both ends are ours.
TEST(RpcTransport, MixedSizesReceivedWholeOnEveryReadPath) {
    const std::vector<int> sizes = {20, 300000, 30, 65536, 16384, 16383, 5, 1048576, 4091, 4096, 200000,
                                    10, 3000000, 70000, 1, 40};
    for (int rcvbufsize : {0, 20000, 4096, 100}) {
        SCOPED_TRACE(rcvbufsize);
        Tunables tune;
        if (rcvbufsize) tune.Set(TuneNetRcvbufsize, rcvbufsize);
        Error le;
        std::unique_ptr<NetEndPoint> listen(NetEndPoint::MakeForPort("127.0.0.1:0", &le));
        listen->Listen(&le);
        ASSERT_FALSE(le.Test()) << Messages(le);
        std::string address = "127.0.0.1:" + std::to_string(NetTcpEndPoint::ListeningPortOf(listen->GetFd()));
        auto value = [](size_t i, int size) {
            std::string v(size_t(size), '\0');
            for (int j = 0; j < size; ++j) v[size_t(j)] = char((j * 7 + int(i) * 13) % 253);
            return v;
        };
        Watchdog dog(120);
        std::thread server([&] {
            Error e;
            NetTransport* a = listen->Accept(nullptr, &e);
            ASSERT_NE(a, nullptr);
            RpcTransport t(a);
            Error re, se;
            for (size_t i = 0; i < sizes.size(); ++i)
                SendVars(t, {{"data", value(i, sizes[i])}, {"func", "f"}}, &re, &se);
            t.Flush(&re, &se);
            t.Close();
        });
        auto client = ConnectTo(address);
        ASSERT_TRUE(client);
        RpcRecvBuffer in;
        Error re, se;
        for (size_t i = 0; i < sizes.size(); ++i) {
            in.Clear();
            ASSERT_EQ(client->Receive(in, &re, &se), 1) << "row " << i << " " << Messages(re);
            in.Parse(&re);
            const StrPtr* data = in.Lookup(StrPtr("data"));
            ASSERT_NE(data, nullptr) << "row " << i;
            EXPECT_TRUE(std::string(data->Text(), size_t(data->Length())) == value(i, sizes[i])) << "row " << i;
        }
        EXPECT_EQ(client->Receive(in, &re, &se), 0) << Messages(re);
        server.join();
        client->Close();
    }
}

// While incoming data fills the receive buffer, autotune grows it by its
// initial size at a time up to the maximum; without autotune it stays put.
TEST(NetBuffer, AutotuneGrowsTheReceiveBufferUpToItsMaximum) {
    for (int autotune : {1, 0}) {
        Tunables tune;
        tune.Set(TuneNetAutotune, autotune);
        tune.Set(TuneNetRcvbufsize, 4096);
        tune.Set(TuneNetRcvbuflowmark, 0);
        tune.Set(TuneNetRcvbufmaxsize, 10000);
        Error le;
        std::unique_ptr<NetEndPoint> listen(NetEndPoint::MakeForPort("127.0.0.1:0", &le));
        listen->Listen(&le);
        std::string address = "127.0.0.1:" + std::to_string(NetTcpEndPoint::ListeningPortOf(listen->GetFd()));
        std::string data;
        for (int i = 0; i < 65536; ++i) data += char('a' + i % 23);
        std::thread server([&] {
            Error e;
            std::unique_ptr<NetTransport> a(listen->Accept(nullptr, &e));
            ASSERT_TRUE(a);
            a->Send(data.data(), int(data.size()), &e);
            char end;
            a->Receive(&end, 1, &e);  // until the client closes
        });
        auto t = ConnectTo(address);
        ASSERT_TRUE(t);
        Error re, se;
        while (t->Unread() < 10000 && t->Fill(&re, &se)) {
            if (!autotune && t->Unread() == 4096) break;
        }
        EXPECT_EQ(t->RecvBufferSize(), autotune ? 10000 : 4096);
        EXPECT_EQ(t->Fill(&re, &se), 0) << "a full buffer that cannot grow takes nothing more";
        std::string back(data.size(), 0);
        EXPECT_EQ(t->Read(back.data(), int(back.size()), &re, &se), int(back.size()));
        EXPECT_TRUE(back == data);
        t->Close();
        server.join();
    }
}

// Piece k of the peer's "converse" script.
std::string Piece(int k, int size) {
    std::string out(size_t(size), '\0');
    for (int j = 0; j < size; ++j) out[size_t(j)] = char((31 * k + j) % 251);
    return out;
}

void WaitReadable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// With our sending compressed, a read that finds nothing buffered flushes
// first, and that flush may receive the peer's next bytes as well: they are
// the input the read waits for and must be kept. Each row has the peer's next
// piece arrive while a note of ours is still queued. A lost piece would make
// the read wait out net.maxwait and fail.
TEST(NetBuffer, FlushBeforeAReadKeepsWhatItReceived) {
    struct Row {
        const char* label;
        bool peerDeflates;  // our receiving compressed
        int rcvbufsize;     // 0: the default
        std::vector<int> pieces;
    } rows[] = {
        {"both directions compressed", true, 0, {10, 100, 70000}},
        {"only our sending compressed", false, 0, {10, 100, 70000}},
        {"a read straight into the caller's memory", false, 4096, {10, 8192, 5000}},
    };
    for (const Row& r : rows) {
        Tunables tune;
        tune.Set(TuneNetMaxwait, 60);
        if (r.rcvbufsize) tune.Set(TuneNetRcvbufsize, r.rcvbufsize);
        std::vector<std::string> script = {"converse", r.peerDeflates ? "z" : "-", "z"};
        for (int size : r.pieces) script.push_back(std::to_string(size));
        PeerProcess peer(script);
        auto t = ConnectTo(peer.Address());
        ASSERT_TRUE(t) << r.label;
        Error re, se;
        t->SendCompression(&se);
        if (r.peerDeflates) t->RecvCompression(&re);
        for (size_t k = 0; k < r.pieces.size(); ++k) {
            if (k > 0) WaitReadable(t->GetFd());
            std::string got(size_t(r.pieces[k]), '\0');
            ASSERT_EQ(t->Read(got.data(), int(got.size()), &re, &se), int(got.size()))
                << r.label << ", piece " << k << ": " << Messages(re);
            EXPECT_TRUE(got == Piece(int(k), r.pieces[k])) << r.label << ", piece " << k;
            SendVars(*t, {{"func", "ack"}}, &re, &se);
            t->Flush(&re, &se);
            // Queued, not flushed: the next read sends it.
            SendVars(*t, {{"note", std::to_string(k)}, {"func", "note"}}, &re, &se);
        }
        t->Flush(&re, &se);
        t->Close();
        std::vector<json> lines = peer.Finish();
        std::vector<json> want;
        for (size_t k = 0; k < r.pieces.size(); ++k) {
            if (k > 0) want.push_back(json::array({json::array({"note", std::to_string(k - 1), 1}),
                                                   json::array({"func", "note", 4})}));
            want.push_back(json::parse(R"([["func","ack",3]])"));
        }
        std::vector<json> messages;
        for (const json& l : lines)
            if (l.contains("message")) messages.push_back(l["message"]);
        // The last note comes with the capture that follows the pieces.
        ASSERT_EQ(messages.size(), want.size() + 1) << r.label;
        messages.pop_back();
        EXPECT_EQ(messages, want) << r.label;
    }
}

// zlib needs room to finish a flush; with a send buffer smaller than that a
// flush would emit flush markers forever. The buffer grows to what a flush
// needs whatever net.bufsize says.
TEST(NetBuffer, CompressedFlushEndsWithATinySendBuffer) {
    for (int bufsize : {1, 6, 7, 16}) {
        Tunables tune;
        tune.Set(TuneNetBufsize, bufsize);
        PeerProcess peer({"capture", "inflate"});
        auto t = ConnectTo(peer.Address());
        ASSERT_TRUE(t);
        Error re, se;
        t->SendCompression(&se);
        Watchdog dog(60);
        for (int i = 0; i < 3; ++i) SendVars(*t, {{"n", std::to_string(i)}, {"func", "tiny"}}, &re, &se);
        t->Flush(&re, &se);
        t->Close();
        EXPECT_FALSE(se.Test()) << bufsize << ": " << Messages(se);
        std::vector<json> lines = peer.Finish();
        ASSERT_EQ(lines.size(), 5u) << bufsize;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(lines[size_t(i)]["message"][0][1], std::to_string(i)) << bufsize;
        EXPECT_EQ(lines[3]["sync_end"], true) << bufsize;
    }
}

}  // namespace
