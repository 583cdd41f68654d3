// The TCP endpoint and transport over real loopback sockets: both ends in
// this process (the listener on port 0, its real port read back), outside
// clients where the first bytes matter, and strace for the socket options.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/values.h"
#include "net/endpoint.h"
#include "net/msgs.h"
#include "net/netutils.h"
#include "net/tcp.h"
#include "support/settingstable.h"

namespace {

// Drives the TCP endpoint and transport against kernel sockets on loopback and checks bytes,
// return codes and exact message texts. Tests that need a conversation build a Loopback, which
// listens at once, and call Pair for the client and server transports; a second thread runs where
// one side would otherwise block the other. Tunables changes settings shared by the whole process,
// so it is created before the endpoint calls it should affect and undone at the end of its scope.
// Debug output and socket options are checked on tcp_prog in a process of its own, where its
// settings cannot leak into other tests.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Sets integer tunables for one test and puts their values back after it.
class Tunables {
public:
    // The old value is saved before the new one is set. An index may be listed once only, since
    // values are restored in the same forward order.
    Tunables(std::initializer_list<std::pair<int, int>> values) {
        for (auto [index, value] : values) {
            saved.emplace_back(index, SettingsTable::Value(index));
            SettingsTable::SetValue(index, value);
        }
    }
    // Runs on a failed ASSERT too, because that returns from the test, so later tests see the
    // former values.
    ~Tunables() {
        for (auto [index, value] : saved)
            SettingsTable::SetValue(index, value);
    }

private:
    std::vector<std::pair<int, int>> saved;
};

// A listening endpoint and the connections made to it.
struct Loopback {
    // The host to connect to is given apart from the listen address, since a form like "tcp4::0"
    // names no host to reach.
    explicit Loopback(const std::string& listen = "127.0.0.1:0", const std::string& host = "127.0.0.1")
        : server(NetEndPoint::MakeForPort(listen.c_str(), &e)) {
        server->Listen(&e);
        // For host "[::1]" and a listener that was given port 4242 this makes "[::1]:4242".
        address = host + ":" + std::to_string(NetTcpEndPoint::ListeningPortOf(server->GetFd()));
    }
    // A client connection and the server's side of it.
    bool Pair(std::unique_ptr<NetTransport>& c, std::unique_ptr<NetTransport>& s) {
        // One thread is enough: the kernel completes the handshake for a listening socket by
        // itself, so Connect returns before Accept is called. On false the reason is in e.
        client.reset(NetEndPoint::MakeForPort(address.c_str(), &e));
        c.reset(client->Connect(&e));
        if (!c)
            return false;
        s.reset(server->Accept(nullptr, &e));
        return s != nullptr;
    }
    // Must stay the first member: members are initialised in declaration order, and the
    // initialiser of server already passes &e.
    Error e;
    std::unique_ptr<NetEndPoint> server;
    std::unique_ptr<NetEndPoint> client;
    std::string address;
};

// Gathers at least want bytes, or fewer if the stream ends or fails, so callers compare the
// result. It can return more than want, because Receive is offered the whole buffer whatever is
// still missing.
std::string ReceiveAll(NetTransport* t, size_t want, Error* e) {
    std::string got;
    char buf[65536];
    while (got.size() < want) {
        int n = t->Receive(buf, sizeof buf, e);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

TEST(NetTcp, ExchangesBytesOverIPv4AndIPv6) {
    struct Row {
        const char* listen;
        const char* host;
        // What the client's socket must report. The last row listens without a host and connects
        // through localhost, held to IPv4 by its prefix.
        bool ipv6;
    } rows[] = {
        { "127.0.0.1:0", "127.0.0.1", false },
        { "tcp6:[::1]:0", "[::1]", true },
        { "tcp64:[::1]:0", "tcp6:[::1]", true },
        { "tcp4::0", "tcp4:localhost", false },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.listen);
        Loopback l(r.listen, r.host);
        std::unique_ptr<NetTransport> c, s;
        ASSERT_TRUE(l.Pair(c, s)) << Messages(l.e);
        EXPECT_TRUE(s->IsAccepted());
        EXPECT_FALSE(c->IsAccepted());
        EXPECT_EQ(r.ipv6, c->IsSockIPv6() != 0);
        // The last colon is the one before the port, even in an IPv6 address: "[::1]:4242" gives
        // 4242.
        EXPECT_EQ(s->GetPortNum(), std::stoi(FirstLine(l.address.substr(l.address.rfind(':') + 1))));
        // The client's peer is the server's own end, so the two texts must agree, port included.
        EXPECT_EQ(std::string(c->GetPeerAddress(NetTextPort)->Text()), std::string(s->GetAddress(NetTextPort)->Text()));

        // Larger than the socket buffers, so that both sides really wait.
        std::string data(8 << 20, '\0');
        // i * 7 alone repeats every 256 bytes; adding i / 4096 shifts the pattern by one in each
        // 4096-byte block, so neighbouring blocks differ and a lost or swapped one shows.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char(i * 7 + i / 4096);
        // Two Errors, because the sending and receiving threads each write their own at the same
        // time.
        Error se, re;
        // Send does not return until the data is taken, so it needs its own thread while this one
        // reads.
        std::thread sender([&] { c->Send(data.data(), int(data.size()), &se); });
        std::string got = ReceiveAll(s.get(), data.size(), &re);
        // The join comes before se is read, which the sender may still be writing until then.
        sender.join();
        EXPECT_FALSE(se.Test()) << Messages(se);
        EXPECT_FALSE(re.Test()) << Messages(re);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 8 MiB of data.
        EXPECT_TRUE(got == data);
        s->Send("back", 4, &se);
        EXPECT_EQ("back", ReceiveAll(c.get(), 4, &re));
    }
}

// Descriptors above 1024 wait in select like any other.
TEST(NetTcp, WorksOnDescriptorsAbove1024) {
    // A standard fd_set has room for descriptors 0 to 1023, so a wait on higher ones needs a
    // larger set. The soft limit is raised first, as far as the hard limit allows, so that such
    // descriptors can exist.
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    std::vector<int> filler;
    // open returns the lowest free number, so filling the numbers below 1100 forces the sockets
    // made next above 1024. If the limit is too low, open fails, the loop ends and the size checks
    // below report it.
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 1100; fd = open("/dev/null", O_RDONLY))
        filler.push_back(fd);
    Loopback l;
    std::unique_ptr<NetTransport> c, s;
    ASSERT_TRUE(l.Pair(c, s)) << Messages(l.e);
    EXPECT_GT(c->GetFd(), 1024);
    EXPECT_GT(s->GetFd(), 1024);
    Error se, re;
    std::string data(4 << 20, 'q');
    std::thread sender([&] { c->Send(data.data(), int(data.size()), &se); });
    EXPECT_EQ(data.size(), ReceiveAll(s.get(), data.size(), &re).size());
    sender.join();
    EXPECT_FALSE(se.Test() || re.Test());
    c.reset();
    s.reset();
    for (int fd : filler)
        close(fd);
}

TEST(NetTcp, EndOfStreamIsZeroNotAnError) {
    Loopback l;
    std::unique_ptr<NetTransport> c, s;
    ASSERT_TRUE(l.Pair(c, s)) << Messages(l.e);
    // Half-closed: the server still sends after the client's end of stream.
    c->Shutdown();
    Error re;
    char buf[8];
    // The return value 0 with an untouched Error is how a caller recognises an orderly end.
    EXPECT_EQ(0, s->Receive(buf, sizeof buf, &re));
    EXPECT_FALSE(re.Test());
    // The client has closed only its sending direction; the server's end is still open, so the
    // connection counts as alive.
    EXPECT_EQ(1, c->IsAlive());
    s->Send("late", 4, &re);
    EXPECT_EQ("late", ReceiveAll(c.get(), 4, &re));
    EXPECT_FALSE(re.Test()) << Messages(re);
    // Closed at once.
    s->Close();
    // The server's side is gone now, so the client sees the end of stream in turn, and IsAlive
    // changes to 0.
    EXPECT_EQ(0, c->Receive(buf, sizeof buf, &re));
    EXPECT_FALSE(re.Test());
    EXPECT_EQ(0, c->IsAlive());
}

// After reading last, the server's Close waits for the client's end of
// stream rather than closing under data still in flight, but no longer than
// net.maxclosewait.
TEST(NetTcp, CloseWaitsForThePeersEndWithinTheLimit) {
    // The first limit, 30 seconds, is far beyond the client's 300 ms delay, so the client's close
    // must be what ends the wait. In the second row the client stays open and only the 200 ms
    // limit can end it.
    struct Row {
        int limitMs;
        bool clientCloses;
    } rows[] = { { 30000, true }, { 200, false } };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.limitMs);
        // This tunable counts milliseconds, while TuneNetMaxwait in the tests below counts
        // seconds.
        Tunables t({ { TuneNetMaxclosewait, r.limitMs } });
        Loopback l;
        std::unique_ptr<NetTransport> c, s;
        ASSERT_TRUE(l.Pair(c, s)) << Messages(l.e);
        Error e;
        c->Send("q", 1, &e);
        // Leaves the server as the side that read last, the state in which its Close waits.
        EXPECT_EQ("q", ReceiveAll(s.get(), 1, &e));
        std::atomic<bool> clientClosed{ false };
        std::thread closer([&] {
            if (!r.clientCloses)
                return;
            usleep(300000);
            // Set before the close, not after: once the server's Close has seen the client's end,
            // the flag is then certain to be true. In the other order the check below could race.
            clientClosed = true;
            c->Close();
        });
        s->Close();
        // True shows that Close waited for the client; false in the second row shows that it
        // returned although the client was still open.
        EXPECT_EQ(r.clientCloses, clientClosed.load());
        closer.join();
        EXPECT_EQ(-1, s->GetFd());
    }
}

TEST(NetTcp, MaxWaitEndsAReceiveFromASilentPeer) {
    Tunables t({ { TuneNetMaxwait, 1 } });
    Loopback l;
    std::unique_ptr<NetTransport> c, s;
    ASSERT_TRUE(l.Pair(c, s)) << Messages(l.e);
    Error re;
    char buf[8];
    // A timeout returns -1 with the message set, unlike the 0 of an end of stream.
    EXPECT_EQ(-1, c->Receive(buf, sizeof buf, &re));
    EXPECT_EQ("TCP receive exceeded maximum configured duration of 1 seconds.", Messages(re));
    // SetMaxWait overrides the tunable.
    c->SetMaxWait(0);
    Error again;
    // The timed-out transport is still usable: the same connection carries this byte.
    s->Send("z", 1, &again);
    EXPECT_EQ(1, c->Receive(buf, sizeof buf, &again));
}

// net.maxwait is counted in 64 bits: a value whose milliseconds pass INT_MAX stays the longest
// limit there is instead of wrapping to a negative one (which waited without end).
TEST(NetTcp, MaxWaitAtTheTopOfItsRangeStaysALimit) {
    struct Row {
        int seconds;
        int ms;
    };
    // Traced in milliseconds: 2147483 seconds make 2147483000, still below INT_MAX at 2147483647,
    // while 2147484 seconds would make 2147484000 and are held at INT_MAX.
    for (const Row& row : { Row{ 1, 1000 }, Row{ 2147483, 2147483000 }, Row{ 2147484, INT_MAX },
                            Row{ INT_MAX, INT_MAX } }) {
        SCOPED_TRACE(row.seconds);
        Tunables t({ { TuneNetMaxwait, row.seconds } });
        Loopback l;
        std::unique_ptr<NetTransport> c, s;
        ASSERT_TRUE(l.Pair(c, s)) << Messages(l.e);
        // The computed limit is read instead of waited for, as the larger rows last over 24 days.
        // The checked cast makes a transport of another type fail the ASSERT.
        auto* tcp = dynamic_cast<NetTcpTransport*>(c.get());
        ASSERT_NE(nullptr, tcp);
        EXPECT_EQ(row.ms, tcp->MaxWaitMs());
    }
}

// A send that cannot finish fails in the send error, where its caller looks.
TEST(NetTcp, MaxWaitEndsASendToAPeerThatNeverReads) {
    Tunables t({ { TuneNetMaxwait, 1 } });
    Loopback l;
    std::unique_ptr<NetTransport> c, s;
    ASSERT_TRUE(l.Pair(c, s)) << Messages(l.e);
    // 64 MiB is more than the socket buffers of both ends take in, so with s never reading the
    // send has to stall.
    std::string data(64 << 20, 'x');
    Error se;
    c->Send(data.data(), int(data.size()), &se);
    EXPECT_EQ("TCP send exceeded maximum configured duration of 1 seconds.", Messages(se));

    char buf[8];
    // The windows are half-open ranges, each end pointer one past the last byte. Nothing can move
    // either way here: the buffers are still full from the first Send, and s sends nothing.
    NetIoWindows io;
    io.sendBegin = data.data();
    io.sendEnd = data.data() + data.size();
    io.recvBegin = buf;
    io.recvEnd = buf + sizeof buf;
    Error se2, re2;
    // Both directions were waiting, so both Errors are filled, each with its own message. The
    // result is 0 here, where a lone Receive that times out gives -1.
    EXPECT_EQ(0, c->SendOrReceive(io, &se2, &re2));
    EXPECT_EQ("TCP send exceeded maximum configured duration of 1 seconds.", Messages(se2));
    EXPECT_EQ("TCP receive exceeded maximum configured duration of 1 seconds.", Messages(re2));
}

// A KeepAlive that gives up after a number of polls.
struct CountingKeepAlive : KeepAlive {
    explicit CountingKeepAlive(int n, int poll = 50) : left(n), pollMs(poll) {}
    // With left at 3 it answers yes three times, then no, and left ends at -1; with 0 the first
    // poll is refused.
    int IsAlive() override { return left-- > 0; }
    int GetPollMs() override { return pollMs; }
    int left;
    int pollMs;
};

TEST(NetTcp, KeepAliveEndsWaits) {
    Loopback l;
    // No client ever connects.
    CountingKeepAlive none(0);
    Error ae;
    // A refused Accept gives a null transport, and its message is the one a refused Receive uses.
    EXPECT_EQ(nullptr, l.server->Accept(&none, &ae));
    EXPECT_EQ("TCP receive interrupted by client.", Messages(ae));

    std::unique_ptr<NetTransport> c, s;
    ASSERT_TRUE(l.Pair(c, s)) << Messages(l.e);
    // A poll interval of 0 must still ask the KeepAlive and end the wait, as 50 ms does.
    for (int poll : { 50, 0 }) {
        SCOPED_TRACE(poll);
        CountingKeepAlive k(3, poll);
        c->SetKeepAlive(&k);
        Error re;
        char buf[8];
        EXPECT_EQ(-1, c->Receive(buf, sizeof buf, &re));
        EXPECT_EQ("TCP receive interrupted by client.", Messages(re));
        // Below zero means the refusing call was reached, so the wait outlasted the three yes
        // answers.
        EXPECT_LT(k.left, 0);
        // k lives for one pass of the loop, so the transport must let go of its address before
        // then.
        c->SetKeepAlive(nullptr);
    }
    // While it answers yes the wait goes on until data comes.
    CountingKeepAlive patient(1000000);
    c->SetKeepAlive(&patient);
    // The byte comes after 200 ms, several 50 ms polls into the wait, and the million yes answers
    // last far longer than that.
    std::thread late([&] {
        usleep(200000);
        Error e;
        s->Send("d", 1, &e);
    });
    Error re;
    char buf[8];
    EXPECT_EQ(1, c->Receive(buf, sizeof buf, &re));
    late.join();
}

TEST(NetTcp, TlsClientOnAPlainPortIsRefused) {
    Loopback l;
    std::string port = l.address.substr(l.address.rfind(':') + 1);
    RunResult client;
    // openssl blocks until the server refuses it, so it runs on a thread; timeout ends it after 20
    // seconds if no refusal comes, and the join below cannot hang.
    std::thread t([&] { client = RunProgram({ "timeout", "20", "openssl", "s_client", "-connect", "127.0.0.1:" + port }); });
    Error e;
    std::unique_ptr<NetTransport> s(l.server->Accept(nullptr, &e));
    ASSERT_TRUE(s) << Messages(e);
    // The client's first bytes may arrive some time after Accept returns, so the peek is repeated
    // for about five seconds, 50 tries with 100 ms between them, until it reports the TLS client.
    for (int i = 0; i < 50 && !e.Test(); ++i) {
        s->CheckHandshakePeek(&e);
        if (!e.Test())
            usleep(100000);
    }
    // client is written by the thread, so its status may be read only after the join.
    t.join();
    EXPECT_EQ("Failed client SSL connection setup, server not using SSL.", FirstLine(Messages(e)));
    // The refusal closes the socket as well as setting the Error.
    EXPECT_EQ(-1, s->GetFd());
    EXPECT_NE(0, client.status);  // the handshake never completed
}

TEST(NetTcp, PlainClientPassesTheHandshakePeek) {
    Loopback l;
    std::unique_ptr<NetTransport> c, s;
    ASSERT_TRUE(l.Pair(c, s)) << Messages(l.e);
    Error e;
    c->Send("plain", 5, &e);
    s->CheckHandshakePeek(&e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    // All five bytes are still there, so the peek looked at them without consuming them.
    EXPECT_EQ("plain", ReceiveAll(s.get(), 5, &e));
}

TEST(NetTcp, ConnectAndListenFailures) {
    // Ports nothing listens on, held until the last row.
    HeldPort gone(AF_INET), gone6(AF_INET6);
    std::string freePort = gone.Text();
    std::string freePort6 = gone6.Text();
    // Stays in scope to the end of the test, which keeps its port taken for the row that listens
    // there and for ListenCheck.
    Loopback busy;
    std::string busyPort = busy.address.substr(busy.address.rfind(':') + 1);
    // The resolver's own words for a name it cannot find.
    RunResult gai = RunProgram({ "python3", "-c",
                                 "import socket\ntry: socket.getaddrinfo('no-such-host.invalid', 1666)\n"
                                 "except socket.gaierror as e: print(e.args[1])" });

    // listen selects Listen over Connect. messages is the whole expected text: the failed
    // operation first, then its cause on the next line.
    struct Row {
        std::string address;
        bool listen;
        std::string messages;
    } rows[] = {
        { "127.0.0.1:70000", false, "TCP connect to 127.0.0.1:70000 failed.\nTCP port number 70000 is out of range." },
        // Both messages fill %service%, and one Error holds one value per name.
        { "127.0.0.1:-1", true, "TCP listen on -1 failed.\nTCP port number -1 is out of range." },
        { "127.0.0.1:" + freePort, false,
          "TCP connect to 127.0.0.1:" + freePort + " failed.\nconnect: 127.0.0.1:" + freePort + ": Connection refused" },
        { "tcp6:[::1]:" + freePort6, false,
          "TCP connect to tcp6:[::1]:" + freePort6 + " failed.\nconnect (IPv6): [::1]:" + freePort6 +
              ": Connection refused" },
        { "127.0.0.1:" + busyPort, true,
          "TCP listen on 127.0.0.1:" + busyPort + " failed.\nbind: 127.0.0.1:" + busyPort + ": Address already in use" },
        { "a,b:1666", false, "TCP connect to a,b:1666 failed.\nTQPORT for this server is not valid: a,b:1666." },
        { "no-such-host.invalid:1666", false,
          "TCP connect to no-such-host.invalid:1666 failed.\n" + FirstLine(gai.out) },
        { "[::1]", true, "TCP listen on [::1] failed.\nThis network address '[::1]' does not include a port name or number." },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        // A fresh Error for each row, since messages left from an earlier one would spoil the
        // comparison.
        Error e;
        std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(r.address.c_str(), &e));
        if (r.listen) {
            end->Listen(&e);
        } else {
            std::unique_ptr<NetTransport> t(end->Connect(&e));
            // A failed Connect must return null besides setting the Error, as callers may test
            // either.
            EXPECT_EQ(nullptr, t);
        }
        EXPECT_EQ(r.messages, Messages(e));
    }
    Error check;
    std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(("127.0.0.1:" + busyPort).c_str(), &check));
    // ListenCheck gives its answer through the Error: set for the busy port, clear for the other
    // one.
    end->ListenCheck(&check);
    EXPECT_TRUE(check.Test());
    Error free;
    std::unique_ptr<NetEndPoint> freeEnd(NetEndPoint::MakeForPort(("127.0.0.1:" + freePort).c_str(), &free));
    freeEnd->ListenCheck(&free);
    EXPECT_FALSE(free.Test()) << Messages(free);
}

// An endpoint without a host is compared by the port it really listens on.
TEST(NetTcp, DiffersFrom) {
    Loopback l("127.0.0.1:0");
    std::string port = l.address.substr(l.address.rfind(':') + 1);
    // A port number that differs from the listener's. It is normally the next one up; 65535 has no
    // successor, so 1 is taken there.
    std::string other = std::to_string(std::stoi(port) == 65535 ? 1 : std::stoi(port) + 1);
    Error e;
    // Has no host and does not listen, so it is compared by its configured port, and "localhost:"
    // before the same port makes no difference.
    std::unique_ptr<NetEndPoint> bare(NetEndPoint::MakeForPort(port.c_str(), &e));
    // A service name goes to the resolver, which knows its port.
    RunResult http = RunProgram({ "sh", "-c", "getent services http | awk '{print $2}' | cut -d/ -f1" });
    // The second field of a getent line looks like "80/tcp", and cutting at the slash leaves the
    // number.
    std::string httpPort = FirstLine(http.out);
    std::unique_ptr<NetEndPoint> named(NetEndPoint::MakeForPort("127.0.0.1:http", &e));
    std::unique_ptr<NetEndPoint> anyPort(NetEndPoint::MakeForPort(":0", &e));
    // Has to listen before the table is built, because the real port behind :0 exists only from
    // then on.
    anyPort->Listen(&e);
    std::string anyNum = std::to_string(NetTcpEndPoint::ListeningPortOf(anyPort->GetFd()));
    // The endpoints are borrowed from the owners above, which outlive the table. A service name is
    // resolved on the endpoint's side but not in the compared text, so named equals its number yet
    // differs from "http". The last row switches to port if other happens to be the number anyPort
    // received.
    struct Row {
        NetEndPoint* end;
        std::string address;
        int differs;
    } rows[] = {
        { l.server.get(), "127.0.0.1:" + port, 0 },
        { l.server.get(), port, 0 },
        { l.server.get(), "127.0.0.1:" + other, 1 },
        { l.server.get(), "[::1]", 1 },
        { bare.get(), port, 0 },
        { bare.get(), "localhost:" + port, 0 },
        { bare.get(), other, 1 },
        { bare.get(), "localhost:" + other, 1 },
        { anyPort.get(), anyNum, 0 },
        { named.get(), httpPort, 0 },
        { named.get(), "127.0.0.1:" + httpPort, 0 },
        { named.get(), "http", 1 },
        { anyPort.get(), other == anyNum ? port : other, 1 },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.end->GetPortParser().String().Text()) + " vs " + r.address);
        EXPECT_EQ(r.differs, r.end->DiffersFrom(r.address.c_str()));
    }
}

TEST(NetTcp, IsLocalHost) {
    struct Row {
        const char* address;
        bool local;
    } rows[] = {
        { "", true }, { "rsh:tqd -i", true }, { "jsh:x", true }, { "1666", true },
        { "localhost:1666", true }, { "127.0.0.1:1666", true }, { "127.8.9.1:1", true }, { "[::1]:1666", true },
        { "tcp6:[::1]:1", true }, { "192.0.2.1:1666", false }, { "[2001:db8::1]:1", false },
        { "no-such-host.invalid:1666", false },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        EXPECT_EQ(r.local, NetTcpEndPoint::IsLocalHost(r.address, NetTcpEndPoint::ModeConnect));
    }
}

TEST(NetTcp, ConnectUnix) {
    TempDir dir;
    std::string path = dir / "sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the copied path stays null-terminated.
    std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&sun), sizeof sun));
    // No accept follows: connecting to a Unix-domain socket succeeds as soon as the connection is
    // queued.
    ASSERT_EQ(0, listen(listener, 1));
    Error e;
    // Returns a plain descriptor that belongs to the caller, hence the close below.
    int fd = NetTcpEndPoint::ConnectUnix(StrBuf(path.c_str()), &e);
    EXPECT_GE(fd, 0) << Messages(e);
    close(fd);
    close(listener);

    // The two rows fail at different stages, named in the message: an empty path is refused at
    // open, while a path below a regular file gets as far as connect.
    struct Row {
        const char* path;
        const char* message;
    } rows[] = {
        { "", "Fail to setup Unix-domain socket during open with error: invalid filename." },
        { "/etc/passwd/sock", "Fail to setup Unix-domain socket during connect with error: Not a directory." },
    };
    for (const Row& r : rows) {
        Error fail;
        EXPECT_EQ(-1, NetTcpEndPoint::ConnectUnix(StrBuf(r.path), &fail));
        EXPECT_EQ(r.message, Messages(fail));
        EXPECT_EQ(E_FATAL, fail.GetSeverity());
    }
}

TEST(NetTcp, BufferingAndStatistics) {
    Loopback l;
    std::unique_ptr<NetTransport> c, s;
    ASSERT_TRUE(l.Pair(c, s)) << Messages(l.e);
    int sndbuf = 0, rcvbuf = 0;
    // getsockopt overwrites the length with the size it returned, so it is set again before the
    // second call.
    socklen_t len = sizeof sndbuf;
    getsockopt(c->GetFd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
    len = sizeof rcvbuf;
    getsockopt(c->GetFd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
    // Three quarters of what the kernel reports: a send buffer of 16384 gives 12288, less 1 makes
    // 12287. The long long factor keeps the product from overflowing int.
    EXPECT_EQ(int(sndbuf * 3LL / 4) - 1, c->GetSendBuffering());  // less SO_SNDLOWAT, 1 on this system
    EXPECT_EQ(int(rcvbuf * 3LL / 4), c->GetRecvBuffering());
    StrBuf info;
    EXPECT_EQ(1, c->GetInfo(info));
    EXPECT_NE(nullptr, std::strstr(info.Text(), "retransmits="));
    EXPECT_NE(nullptr, std::strstr(info.Text(), " reordering="));
    // Flag 4 answers with the configured address instead of the socket's.
    EXPECT_EQ(l.address, std::string(c->GetPeerAddress(4 | NetTextPort)->Text()));
    // Without NetTextPort the same configured address comes back with its port left off.
    EXPECT_EQ("127.0.0.1", std::string(c->GetPeerAddress(4)->Text()));
    c->Close();
    // On a closed transport GetInfo returns 0, where the open one above returned 1 and filled the
    // buffer.
    EXPECT_EQ(0, c->GetInfo(info));
    EXPECT_EQ(1, c->WantsRead());
}

// Debug lines by level: the side's prefix, the set-up, the transfers (above
// level 3) and nothing at level 0.
TEST(NetTcp, DebugLinesFollowTheNetLevel) {
    struct Row {
        const char* tunables;
        // Patterns matched line by line, so that ^ and $ fix the whole debug line, including the
        // arrow that tells the accepting side (->) from the connecting side (<-).
        std::vector<std::string> present;
        // Plain substrings, not patterns; a single hit anywhere in the output fails the row.
        std::vector<std::string> absent;
    } rows[] = {
        { "", {}, { "NetTcp" } },
        { "net=1",
          { "^-> NetTcpEndPoint 127\\.0\\.0\\.1:\\d+ listening$", "^<- NetTcpEndpoint connect on \\d+$",
            "^-> NetTcpEndpoint accept on \\d+$", "^<- NetTcpTransport: enabling TCP keepalives$",
            "^-> NetTcpTransport: setting TCP keepalive count = 6$",
            "^<- NetTcpTransport shutting down connection: 127\\.0\\.0\\.1:\\d+ <--> 127\\.0\\.0\\.1:\\d+$",
            "^NetUtils::SetNagle\\(fd=\\d+, TCP_NODELAY, 0\\)$" },
          { "recv 1 bytes", "tcp info:", "TCP_QUICKACK" } },
        { "net=4", { "^-> NetTcpTransport recv 1 bytes$", "^<- NetTcpTransport send 1 bytes$", "^tcp info: retransmits=" },
          {} },
    };
    std::string prog = std::string(TQ_TEST_HELPER_DIR "/tcp_prog");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.tunables);
        // An empty tunables string is still passed as an argument, so the first row goes through
        // the same path with nothing to set.
        RunResult run = RunProgram({ prog, "127.0.0.1:0", "127.0.0.1", r.tunables });
        ASSERT_EQ(0, run.status) << run.err;
        for (const std::string& want : r.present)
            EXPECT_TRUE(std::regex_search(run.out, std::regex(want, std::regex::multiline))) << want << "\n" << run.out;
        for (const std::string& unwanted : r.absent)
            EXPECT_EQ(std::string::npos, run.out.find(unwanted)) << unwanted << "\n" << run.out;
    }
}

// Socket options and half-closes as the kernel was asked for them.
TEST(NetTcp, SocketOptionsSeenByStrace) {
    struct Row {
        const char* listen;
        const char* host;
        const char* tunables;
        // The middle part is the option name as strace prints it, or "shutdown" with its direction
        // as the value.
        std::vector<std::string> present;  // "role option value", roles l(istener) c(lient) a(ccepted)
        // Checks both that an option is left alone and that an old value is gone: with an idle
        // time of 33, the default 180 must not be set too.
        std::vector<std::string> absent;
    } rows[] = {
        { "127.0.0.1:0", "127.0.0.1", "",
          { "l SO_REUSEADDR 1", "l TCP_NODELAY 0", "c SO_KEEPALIVE 1", "c TCP_KEEPCNT 6", "c TCP_KEEPIDLE 180",
            "c TCP_KEEPINTVL 20", "c TCP_NODELAY 0", "a SO_KEEPALIVE 1", "a TCP_KEEPIDLE 180", "a TCP_NODELAY 0",
            "c shutdown SHUT_WR" },
          { "l SO_REUSEPORT 1", "c SO_REUSEADDR 1", "a shutdown SHUT_WR", "c TCP_QUICKACK 1" } },
        { "127.0.0.1:0", "127.0.0.1", "net.reuseport=1,net.nagle=0,net.quickack=1,net.keepalive.idle=33",
          { "l SO_REUSEPORT 1", "c TCP_NODELAY 1", "a TCP_NODELAY 1", "c TCP_QUICKACK 1", "c TCP_KEEPIDLE 33" },
          { "c TCP_KEEPIDLE 180" } },
        { "127.0.0.1:0", "127.0.0.1", "net.keepalive.disable=1",
          { "c SO_KEEPALIVE 0", "a SO_KEEPALIVE 0" }, { "c TCP_KEEPCNT 6", "a TCP_KEEPIDLE 180" } },
        { "127.0.0.1:0", "127.0.0.1", "net.keepalive.count=0", {}, { "c TCP_KEEPCNT 6", "c TCP_KEEPCNT 0" } },
        { "tcp6:[::1]:0", "[::1]", "", { "l IPV6_V6ONLY 1" }, {} },
        { "tcp64:[::1]:0", "[::1]", "", { "l IPV6_V6ONLY 0" }, {} },
        { "127.0.0.1:0", "127.0.0.1", "net.autotune=0,net.tcpsize=4M",
          { "c SO_SNDBUF 4194304", "c SO_RCVBUF 4194304", "l SO_SNDBUF 4194304" }, {} },
    };
    std::string prog = std::string(TQ_TEST_HELPER_DIR "/tcp_prog");
    // The leak checker cannot work under ptrace.
    RunOptions options;
    // Applies to strace and, by inheritance, to the program it runs.
    options.env = EnvironmentWithoutLeakCheck();
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.listen) + " " + r.tunables);
        // strace writes its trace to standard error, which is why run.err is parsed below. accept
        // is left out of the traced calls, and the roles are worked out without it.
        RunResult run = RunProgram(
            { "strace", "-f", "-e", "trace=socket,setsockopt,bind,listen,connect,shutdown", prog, r.listen, r.host,
              r.tunables },
            options);
        ASSERT_EQ(0, run.status) << run.err;
        std::map<std::string, char> roles;  // descriptor -> role
        std::vector<std::string> created;
        // Keyed by descriptor at first, as in "4 SO_KEEPALIVE 1". Options can be set before the
        // listen or connect that reveals a descriptor's role, so the translation waits until the
        // whole trace has been read.
        std::set<std::string> seen;
        std::istringstream in(run.err);
        std::smatch m;
        // Lines that match none of the patterns are skipped. The setsockopt pattern takes a single
        // integer in brackets, so options with other kinds of value are not recorded.
        for (std::string line; std::getline(in, line);) {
            if (std::regex_search(line, m, std::regex("^socket\\(AF_INET6?, .*\\) = (\\d+)")))
                created.push_back(m[1]);
            else if (std::regex_search(line, m, std::regex("^listen\\((\\d+),")))
                roles[m[1]] = 'l';
            else if (std::regex_search(line, m, std::regex("^connect\\((\\d+), \\{sa_family=AF_INET")))
                roles[m[1]] = 'c';
            else if (std::regex_search(line, m, std::regex("^setsockopt\\((\\d+), \\w+, (\\w+), \\[(-?\\d+)\\]")))
                seen.insert(std::string(m[1]) + " " + std::string(m[2]) + " " + std::string(m[3]));
            else if (std::regex_search(line, m, std::regex("^shutdown\\((\\d+), (\\w+)\\)")))
                seen.insert(std::string(m[1]) + " shutdown " + std::string(m[2]));
        }
        std::set<std::string> byRole;
        for (const std::string& s : seen) {
            std::string fd = s.substr(0, s.find(' '));
            // A descriptor that neither listened nor connected must have come from accept. With 3
            // listening and 4 connecting, "5 TCP_NODELAY 0" becomes "a TCP_NODELAY 0".
            char role = roles.count(fd) ? roles[fd] : 'a';
            // The rest is taken from the space onwards, so the role letter simply replaces the
            // number.
            byRole.insert(std::string(1, role) + s.substr(s.find(' ')));
        }
        for (const std::string& want : r.present)
            EXPECT_TRUE(byRole.count(want)) << want << "\n" << run.err;
        for (const std::string& unwanted : r.absent)
            EXPECT_FALSE(byRole.count(unwanted)) << unwanted << "\n" << run.err;
    }
}

}  // namespace

namespace {

// A listener whose accept queue is full drops new handshakes: a connection
// attempt that nobody answers, without leaving loopback.
TEST(NetTcp, MaxWaitEndsAConnectNobodyAnswers) {
    // Plain sockets play the server, so that the endpoint under test is just the connecting one.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin));
    // With a backlog of 0 Linux still queues one finished connection, so three attempts are more
    // than enough to fill the queue.
    ASSERT_EQ(0, listen(listener, 0));
    // bind was given port 0; this puts the chosen port into sin, which the connects below reuse.
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len));
    std::vector<int> queued;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because a connect that finds the queue full would otherwise hang the test
        // itself.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        queued.push_back(fd);
    }
    // Gives the handshakes time to fill the queue before the endpoint tries.
    usleep(100000);
    Tunables t({ { TuneNetMaxwait, 1 } });
    std::string address = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    Error e;
    std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(address.c_str(), &e));
    std::unique_ptr<NetTransport> c(end->Connect(&e));
    EXPECT_EQ(nullptr, c);
    // The kernel would keep retrying for far longer than a second, so this early timeout comes
    // from net.maxwait. It is worded like the system's own connect error.
    EXPECT_EQ("TCP connect to " + address + " failed.\nconnect: " + address + ": Connection timed out", Messages(e));
    // Closed only now, since the queue had to stay full while Connect was waiting.
    for (int fd : queued)
        close(fd);
    close(listener);
}

}  // namespace
