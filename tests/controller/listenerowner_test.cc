// The conditions for recording a server's key without a human look: every socket listening on
// the port (IPv4 and IPv6) is the service process's own, and the address's host is this machine.
// The test process plays the service; a forked child plays a stranger on the same port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "controller/listenerowner.h"

namespace {

// The numeric addresses of this machine's interfaces other than loopback, as text.
std::vector<std::string> InterfaceAddresses()
{
    std::vector<std::string> out;
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return out;
    for (struct ifaddrs* i = all; i; i = i->ifa_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (!i->ifa_addr)
            continue;
        if (i->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        else if (i->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
        std::string t(text);
        if (!t.empty() && t != "127.0.0.1" && t != "::1")
            out.push_back(t);
    }
    freeifaddrs(all);
    return out;
}

// A socket listening on the loopback address of the family at the port (0: any free port); -1
// when it cannot be had.
int Listen(int family, int port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    sockaddr_storage address {};
    socklen_t length;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int PortOf(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// Another process that holds what `open` opens (after the fork, so that the test process does
// not), until the object dies. Ready() is false when it could not open it.
class Stranger {
public:
    explicit Stranger(const std::function<int()>& open)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            char ok = open() >= 0 ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = 0;
        opened = pid > 0 && read(ready[0], &ok, 1) == 1 && ok;
        close(ready[0]);
    }
    ~Stranger()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;
    bool Ready() const { return opened; }

private:
    pid_t pid = -1;
    bool opened = false;
};

TEST(ListenerOwnerTest, EveryListenerOnThePortMustBeTheProcesssOwn)
{
    int own = Listen(AF_INET, 0);
    ASSERT_GE(own, 0);
    int port = PortOf(own);
    EXPECT_TRUE(ListenerOwner::OwnsPort(getpid(), port)) << "the process alone listens";
    {
        // Only the IPv6 table shows the stranger.
        Stranger v6([port] { return Listen(AF_INET6, port); });
        if (v6.Ready()) {
            EXPECT_FALSE(ListenerOwner::OwnsPort(getpid(), port)) << "a stranger listens over IPv6";
        }
    }
    EXPECT_TRUE(ListenerOwner::OwnsPort(getpid(), port));
    close(own);

    // The process holds a listening socket, but on another port; the stranger has this one.
    int other = Listen(AF_INET, 0);
    ASSERT_GE(other, 0);
    int free = Listen(AF_INET, 0);
    ASSERT_GE(free, 0);
    int strangersPort = PortOf(free);
    close(free);
    {
        Stranger v4([strangersPort] { return Listen(AF_INET, strangersPort); });
        ASSERT_TRUE(v4.Ready());
        EXPECT_FALSE(ListenerOwner::OwnsPort(getpid(), strangersPort)) << "the process holds another socket";
    }
    EXPECT_FALSE(ListenerOwner::OwnsPort(getpid(), strangersPort)) << "nobody listens";
    close(other);
}

unsigned long InodeOf(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

// A client socket of the family connected to `port` on loopback; -1 when it cannot be had.
int ConnectTo(int family, int port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address {};
    socklen_t length;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    }
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listener of both families on the IPv6 wildcard: an IPv4 client reaches it as ::ffff:127.0.0.1.
int ListenDualStack()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The server's end of a connection is found by the connection's own address pair, in either
// table and in the mapped form: its owner and its inode are the accepted socket's, never the
// client's own socket's or another connection's to the same port.
TEST(ListenerOwnerTest, ServerEndIsTheAcceptedSocket)
{
    struct Row {
        const char* name;
        int listenFamily;  // 0: dual stack
        int clientFamily;
    };
    const Row rows[] = {
        { "IPv4", AF_INET, AF_INET },
        { "IPv6", AF_INET6, AF_INET6 },
        { "IPv4 client, dual-stack listener", 0, AF_INET },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int listener = row.listenFamily ? Listen(row.listenFamily, 0) : ListenDualStack();
        if (listener < 0 && row.listenFamily != AF_INET)
            continue;  // no IPv6 here
        ASSERT_GE(listener, 0);
        int port = PortOf(listener);
        int first = ConnectTo(row.clientFamily, port), second = ConnectTo(row.clientFamily, port);
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        int acceptedFirst = accept(listener, nullptr, nullptr), acceptedSecond = accept(listener, nullptr, nullptr);
        ASSERT_GE(acceptedSecond, 0);
        for (auto [client, accepted] : { std::pair{ first, acceptedFirst }, std::pair{ second, acceptedSecond } }) {
            ListenerOwner::ServerEnd end;
            ASSERT_TRUE(ListenerOwner::FindServerEnd(client, &end));
            EXPECT_EQ(end.uid, int(getuid()));
            EXPECT_EQ(end.inode, InodeOf(accepted));
            EXPECT_NE(end.inode, InodeOf(client));
            EXPECT_TRUE(ListenerOwner::Holds(getpid(), end.inode));
            EXPECT_EQ(ListenerOwner::PeerPlace(client), ListenerOwner::Place::Local);
        }
        ListenerOwner::ServerEnd end;
        EXPECT_FALSE(ListenerOwner::FindServerEnd(listener, &end)) << "a listener has no peer";
        for (int fd : { first, second, acceptedFirst, acceptedSecond, listener })
            close(fd);
    }
}

TEST(ListenerOwnerTest, PortIsANumberOrAServiceName)
{
    struct Row {
        std::string port;
        int number;
    };
    std::vector<Row> rows = {
        { "17601", 17601 }, { "1", 1 }, { "65535", 65535 }, { "65536", 0 },
        { "82137", 0 },     { "-1", 0 }, { "", 0 }, { "tq-no-such-service", 0 },
    };
    if (struct servent* s = getservbyname("ssh", "tcp"))
        rows.push_back({ "ssh", ntohs(uint16_t(s->s_port)) });
    for (const Row& r : rows)
        EXPECT_EQ(ListenerOwner::PortNumber(r.port.c_str()), r.number) << "'" << r.port << "'";
}

TEST(ListenerOwnerTest, OnlyAHostOfThisMachineIsLocal)
{
    struct Row {
        std::string host;
        bool local;
    };
    std::vector<Row> rows = {
        { "", true },
        { "localhost", true },
        { "127.0.0.1", true },
        { "127.1.2.3", true },
        { "::1", true },
        { "[::1]", true },
        { "::ffff:127.0.0.1", true },
        { "198.51.100.7", false },
        { "::ffff:198.51.100.7", false },
        { "2001:db8::1", false },
        { "server.example", false },
        { "localhost.example", false },
    };
    for (const std::string& a : InterfaceAddresses())
        rows.push_back({ a, true });
    for (const Row& r : rows) {
        EXPECT_EQ(ListenerOwner::IsLocalHost(r.host.c_str()), r.local) << "'" << r.host << "'";
        EXPECT_EQ(ListenerOwner::HostPlace(r.host.c_str()),
                  r.local ? ListenerOwner::Place::Local : ListenerOwner::Place::Remote)
            << "'" << r.host << "'";
    }
}

// A connection's peer is placed only by an address read from it: a connection that was reset
// (its peer gone from the kernel's view), a listener, a descriptor that is no socket and a peer
// of another family (whose address names no host) have no place, which must never pass for
// another machine. A server that closed in good order leaves the connection's addresses
// readable.
TEST(ListenerOwnerTest, OnlyAPeerReadHasAPlace)
{
    using Place = ListenerOwner::Place;
    enum class End { Live, Closed, Reset };
    struct Row {
        const char* name;
        End end;  // what the server's end did
        Place place;
    };
    const Row rows[] = {
        { "live", End::Live, Place::Local },
        { "closed by the server", End::Closed, Place::Local },
        { "reset by the server", End::Reset, Place::Unknown },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int listener = Listen(AF_INET, 0);
        ASSERT_GE(listener, 0);
        int client = ConnectTo(AF_INET, PortOf(listener));
        int accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        if (row.end == End::Reset) {
            linger abort { 1, 0 };
            setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (row.end != End::Live) {
            close(accepted);
            // The end of stream or the reset is the kernel's to deliver: the client's socket
            // has taken it when the read returns.
            char byte;
            EXPECT_EQ(recv(client, &byte, 1, 0), row.end == End::Reset ? -1 : 0);
        }
        EXPECT_EQ(ListenerOwner::PeerPlace(client), row.place);
        EXPECT_EQ(ListenerOwner::PeerPlace(listener), Place::Unknown) << "a listener has no peer";
        if (row.end == End::Live)
            close(accepted);
        close(client);
        close(listener);
    }
    int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(ListenerOwner::PeerPlace(file), Place::Unknown);
    close(file);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(ListenerOwner::PeerPlace(pair[0]), Place::Unknown) << "a socket pair";
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(ListenerOwner::PeerPlace(-1), Place::Unknown);
}

} // namespace
