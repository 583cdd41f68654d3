// Socket utilities seen from outside: options through strace and getsockopt,
// address texts against Python's resolver, and interface lookups inside a
// private network namespace with an interface of a chosen hardware address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>

#include "common/process.h"
#include "net/netutils.h"
#include "support/settingstable.h"

namespace {

std::string Prog() { return std::string(TQ_TEST_HELPER_DIR "/netinfo_prog"); }

// The storage is zeroed and large enough for either family, so both builders can return the same
// type. The port goes in network byte order.
sockaddr_storage V4(const char* text, int port) {
    sockaddr_storage ss = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, text, &sin->sin_addr);
    return ss;
}

sockaddr_storage V6(const char* text, int port) {
    sockaddr_storage ss = {};
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, text, &sin6->sin6_addr);
    return ss;
}

TEST(NetUtils, AddressTexts) {
    struct Row {
        sockaddr_storage ss;
        // Without NetTextPort the port is left out, but an IPv6 address keeps its brackets. An
        // IPv4-mapped address is written as plain IPv4, and the unspecified address stays numeric
        // even when a lookup is asked for.
        int flags;
        const char* expected;
    } rows[] = {
        { V4("10.1.2.3", 1666), NetTextPort, "10.1.2.3:1666" },
        { V4("10.1.2.3", 1666), 0, "10.1.2.3" },
        { V6("::ffff:10.1.2.3", 1666), NetTextPort, "10.1.2.3:1666" },
        { V6("::1", 1666), NetTextPort, "[::1]:1666" },
        { V6("2001:db8::7", 0), 0, "[2001:db8::7]" },
        { V6("::", 5), NetTextPort | NetTextLookup, "[::]:5" },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.expected);
        StrBuf out;
        const sockaddr* sa = reinterpret_cast<const sockaddr*>(&r.ss);
        NetUtils::AddressText(sa->sa_family, sa, r.flags, out);
        EXPECT_EQ(r.expected, std::string(out.Text()));
    }
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    StrBuf out;
    NetUtils::AddressText(AF_UNIX, reinterpret_cast<sockaddr*>(&sun), NetTextPort, out);
    // A family that isn't IP gives a fixed text with no port, even though the port was requested,
    // and it counts as unspecified.
    EXPECT_EQ("unknown", std::string(out.Text()));
    EXPECT_EQ(-1, NetUtils::Port(reinterpret_cast<sockaddr*>(&sun)));
    EXPECT_TRUE(NetUtils::IsUnspecified(reinterpret_cast<sockaddr*>(&sun)));

    // A name lookup gives what the system resolver gives.
    RunResult py = RunProgram({ "python3", "-c", "import socket; print(socket.getnameinfo(('127.0.0.1', 7), 0)[0])" });
    ASSERT_EQ(0, py.status) << py.err;
    sockaddr_storage lo = V4("127.0.0.1", 7);
    NetUtils::AddressText(AF_INET, reinterpret_cast<sockaddr*>(&lo), NetTextLookup | NetTextPort, out);
    // The expected name comes from Python because it depends on the machine's resolver setup. The
    // substr drops the newline that print adds.
    EXPECT_EQ(py.out.substr(0, py.out.size() - 1) + ":7", std::string(out.Text()));
}

TEST(NetUtils, SocketAddressHelpers) {
    sockaddr_storage v4 = V4("10.1.2.3", 80), v6 = V6("2001:db8::1", 443);
    auto* s4 = reinterpret_cast<sockaddr*>(&v4);
    auto* s6 = reinterpret_cast<sockaddr*>(&v6);
    // These are the sizes of sockaddr_in and sockaddr_in6, not of the larger sockaddr_storage that
    // holds them.
    EXPECT_EQ(16u, NetUtils::AddressLength(s4));
    EXPECT_EQ(28u, NetUtils::AddressLength(s6));
    EXPECT_EQ(80, NetUtils::Port(s4));
    EXPECT_EQ(443, NetUtils::Port(s6));
    EXPECT_FALSE(NetUtils::IsUnspecified(s4));
    NetUtils::SetUnspecified(s4);
    NetUtils::SetUnspecified(s6);
    EXPECT_TRUE(NetUtils::IsUnspecified(s4));
    EXPECT_TRUE(NetUtils::IsUnspecified(s6));
    StrBuf mac;
    const unsigned char bytes[6] = { 0x02, 0x00, 0xab, 0xcd, 0xef, 0x10 };
    NetUtils::MacText(bytes, mac);
    EXPECT_EQ("02:00:AB:CD:EF:10", std::string(mac.Text()));
}

// What was asked of the kernel, not what it reports back: buffer sizes are
// doubled and capped on the way in.
TEST(NetUtils, OptionsAsSetOnTheSocket) {
    // The leak checker cannot work under ptrace.
    RunOptions options;
    options.env = EnvironmentWithoutLeakCheck();
    // strace writes its trace to standard error, so the calls are read from r.err.
    RunResult r = RunProgram({ "strace", "-e", "trace=setsockopt", Prog(), "sockopts" }, options);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> calls;
    std::istringstream in(r.err);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("setsockopt(", 0) == 0)
            calls.push_back(std::regex_replace(l, std::regex("^setsockopt\\(\\d+, "), ""));
    // The helper makes six calls on the socket, but the trace holds just five lines. One of the
    // two quick-ack calls asks nothing of the kernel, and with autotuning on, the buffer sizes are
    // left alone. With it off, 8 << 20 = 8388608 is set for sending and receiving.
    const std::vector<std::string> expected = {
        "SOL_TCP, TCP_NODELAY, [1], 4) = 0",
        "SOL_TCP, TCP_NODELAY, [0], 4) = 0",
        "SOL_TCP, TCP_QUICKACK, [1], 4) = 0",
        "SOL_SOCKET, SO_SNDBUF, [8388608], 4) = 0",
        "SOL_SOCKET, SO_RCVBUF, [8388608], 4) = 0",
    };
    EXPECT_EQ(expected, calls) << r.err;
}

TEST(NetUtils, NagleReadBack) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    for (int mode : { 0, 1, 2 }) {
        NetUtils::SetNagle(fd, mode);
        int v = -1;
        socklen_t len = sizeof v;
        ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len));
        // Only mode 0 turns TCP_NODELAY on. The value is compared with zero because any nonzero
        // value means the option is set.
        EXPECT_EQ(mode == 0, v != 0) << mode;
    }
    close(fd);
}

// Interfaces in a private network namespace: a veth end with a chosen
// hardware address, a documentation IPv4 and IPv6 address and no link-local
// address; the index is the one `ip` shows. The loopback interface's
// all-zero hardware address is listed with every kind, and the peer end,
// being down, with none.
TEST(NetUtils, InterfacesOfAPrivateNamespace) {
    // The trailing && ties the setup to the first echo, so a failed step leaves out the "IP" line
    // and the search for the index fails below. The nodad option makes the IPv6 address usable at
    // once, without waiting for duplicate address detection. The namespace goes away with its last
    // process, so nothing has to be removed.
    std::string setup =
        "ip link add tqt0 type veth peer name tqt1 && ip link set tqt0 addrgenmode none && "
        "ip link set tqt0 address 02:00:00:aa:bb:cc && ip addr add 192.0.2.5/24 dev tqt0 && "
        "ip addr add 2001:db8::5/64 dev tqt0 nodad && ip link set tqt0 up && ip link set lo up && ";
    std::string p = ShellQuote(Prog());
    // The first lookup mixes upper and lower case and must still match, and the second is wrong by
    // one digit. The all-zero address finds nothing, although the loopback interface has it. In
    // the parse calls the hardware address is replaced by an address of its interface: IPv4 when
    // no prefix is given, IPv6 for tcp6 and ssl64.
    std::string script = setup + "echo IP; ip -o link show tqt0; echo MAC; " + p +
                         " mac 02:00:00:AA:bb:cc; " + p + " mac 02:00:00:aa:bb:cd; " + p +
                         " mac 00:00:00:00:00:00; echo LIST; " + p + " list; echo PARSE; " + p +
                         " parse '[02:00:00:aa:bb:cc]:1666'; " + p + " parse 'tcp6:[02:00:00:aa:bb:cc]:1666'; " + p +
                         " parse 'ssl64:02:00:00:aa:bb:cc:1666'";
    RunResult r = RunProgram({ "unshare", "--net", "sh", "-c", script });
    ASSERT_EQ(0, r.status) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("IP\n(\\d+): tqt0"))) << r.out;
    // The kernel chooses the index, so it is read from the output and put into the expected text.
    // It also appears as the zone of the IPv6 address that a hardware address leads to, but not in
    // the plain listing.
    std::string index = m[1];
    std::string expected = "MAC\nfound=1 v4=192.0.2.5 v6=2001:db8::5%" + index +
                           "\nfound=0 v4= v6=\nfound=0 v4= v6=\n"
                           "LIST\ninet 00:00:00:00:00:00 1\ninet 127.0.0.1 1\ninet 192.0.2.5 " + index +
                           "\ninet6 00:00:00:00:00:00 1\ninet6 ::1 1\ninet6 2001:db8::5 " +
                           index + "\nlink 00:00:00:00:00:00 1\nlink 02:00:00:AA:BB:CC " + index +
                           "\nPARSE\nhost=192.0.2.5 type=0\nhost=2001:db8::5%" + index +
                           " type=5\nhost=2001:db8::5%" + index + " type=12\n";
    // The comparison starts at "MAC" because the line before it is the ip tool's own output.
    EXPECT_EQ(expected, r.out.substr(r.out.find("MAC")));
}

}  // namespace
