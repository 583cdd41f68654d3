/*
 * Resolves addresses, opens listening and connecting sockets, and moves bytes over the resulting
 * connections. Listen, ListenCheck and Connect all go through Open, which tries one address of the
 * preferred family and then possibly one of the other; Connect and Accept wrap the descriptor in a
 * transport, which closes it. Send and Receive describe their buffers as windows and pass them to
 * SendOrReceive, which waits in select and lets Exchange read and write. State carries over
 * between those calls: the ready flags let the next call skip the wait, and lastRead decides
 * whether Close waits for the peer to finish first.
 */
#include "net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net/msgs.h"
#include "net/netutils.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/stopwatch.h"

namespace {

int NetLevel() { return DebugLevels::Level(DebugNet); }
int SslLevel() { return DebugLevels::Level(DebugSsl); }

StrBuf ErrnoString(int err) {
    StrBuf text;
    Error::ErrnoText(&text, err);
    return text;
}

// Owns a getaddrinfo result list.
struct AddrList {
    addrinfo* head = nullptr;
    ~AddrList() {
        if (head)
            freeaddrinfo(head);
    }
};

// The getaddrinfo hints that an address asks for in a mode.
int HintFlags(const NetPortParser& p, int mode) {
    // AI_ADDRCONFIG hides families for which the machine has no configured address, so it is left
    // out when the address names IPv6 explicitly. AI_PASSIVE turns a missing host into the
    // wildcard address to bind to. Listening with both families allowed, for example, gives
    // AI_ALL, AI_PASSIVE and AI_V4MAPPED, plus AI_ADDRCONFIG unless IPv6 is named.
    int flags = AI_ALL;
    if (!p.NamesIPv6())
        flags |= AI_ADDRCONFIG;
    if (mode != NetTcpEndPoint::ModeConnect) {
        flags |= AI_PASSIVE;
        if (p.MayIPv4() && p.MayIPv6())
            flags |= AI_V4MAPPED;
    }
    return flags;
}

// AF_UNSPEC keeps both families in the result, which is what lets Open fall back from one to the
// other.
int HintFamily(const NetPortParser& p) {
    if (p.IPv4Only())
        return AF_INET;
    if (p.IPv6Only())
        return AF_INET6;
    return AF_UNSPEC;
}

// getaddrinfo with the two retries: without the flags a resolver rejects,
// then without AI_ADDRCONFIG when that hid every address. `label` names the
// caller in the debug lines.
addrinfo* LookUp(const NetPortParser& p, const StrBuf& host, const StrBuf& port, int mode, const char* label,
                 Error* e) {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = HintFamily(p);
    hints.ai_flags = HintFlags(p, mode);
    // Whatever the Error held before is dropped, so after a failure it describes this lookup
    // alone.
    e->Clear();
    if (NetUtils::PortOutOfRange(port.Text())) {
        e->Set(MsgNet::PortOutOfRange) << port;
        return nullptr;
    }
    StrBuf where;
    where << "[" << host << "]:" << port;
    const char* retry = "";
    addrinfo* result = nullptr;
    // The counter marks the retry stage as well as the round. Rejected flags are retried in round
    // 0 alone; a missing name sets the counter to 1, which the loop raises to 2, where neither
    // retry applies. The longest path is therefore three lookups: rejected flags, no name, and a
    // last one without AI_ADDRCONFIG.
    for (int attempt = 0;; ++attempt) {
        if (NetLevel() > 0)
            DebugLevels::Print("NetTcpEndPoint::%s(port=%s, family=%d, flags=0x%x)%s\n", label, where.Text(),
                               hints.ai_family, unsigned(hints.ai_flags), retry);
        // Empty texts are passed as null, getaddrinfo's way of saying "not given". It fails with
        // EAI_NONAME when both are null.
        int rc = getaddrinfo(host.IsEmpty() ? nullptr : host.Text(), port.IsEmpty() ? nullptr : port.Text(), &hints,
                             &result);
        if (rc == 0)
            return result;
        e->Set(MsgNet::ResolverError) << gai_strerror(rc);
        if (rc == EAI_BADFLAGS && attempt == 0) {
            // The flags are rebuilt from nothing, which drops AI_ALL and AI_V4MAPPED and keeps the
            // two that change which addresses are suitable.
            hints.ai_flags = (p.NamesIPv6() ? 0 : AI_ADDRCONFIG) | (mode != NetTcpEndPoint::ModeConnect ? AI_PASSIVE : 0);
            retry = " [retry]";
        } else if (rc == EAI_NONAME && (hints.ai_flags & AI_ADDRCONFIG) && attempt < 2) {
            hints.ai_flags &= ~AI_ADDRCONFIG;
            retry = " [retry-2]";
            attempt = 1;
        } else {
            return nullptr;
        }
        // Reached only before a retry; a later success must not return with the earlier round's
        // error still set.
        e->Clear();
    }
}

// A write to a connection whose peer is gone then fails with EPIPE instead of ending the process.
// The setting holds for the whole process, not for one socket.
void IgnoreSigPipe() { signal(SIGPIPE, SIG_IGN); }

void LocalAddressText(int fd, int flags, StrBuf& out) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0)
        out.Set("unknown");
    else
        NetUtils::AddressText(ss.ss_family, reinterpret_cast<sockaddr*>(&ss), flags, out);
}

// net.maxwait (seconds) in milliseconds, counted in 64 bits and clamped: a
// large value must stay a limit, never wrap to a negative or zero one.
int MaxWaitSettingMs() {
    long long ms = (long long)SettingsTable::Value(TuneNetMaxwait) * 1000;
    // For example, 2,147,483 seconds still fit, while one second more is clamped to 2,147,483,647
    // ms. A negative setting becomes 0, which the users of this value take as no limit.
    return ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : int(ms);
}

// connect, waiting through select in slices so that net.maxwait (when set)
// limits a connection attempt that nobody answers; 0 or -1 with errno as
// connect gives them.
int ConnectInSlices(int fd, const sockaddr* sa, socklen_t length) {
    // The descriptor is non-blocking just for this call. Its former flags are put back at the end,
    // on success and on failure.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = connect(fd, sa, length);
    // From here r stays -1 until the socket reports success, so leaving the loop by a failed wait
    // or the time limit returns a failure.
    if (r < 0 && errno == EINPROGRESS) {
        long long limit = MaxWaitSettingMs();
        long long start = MonotonicMs();
        SelectPair pair(fd);
        for (;;) {
            bool readable = false, writable = false;
            int w = pair.Wait(false, true, 500, &readable, &writable);
            if (w < 0 && errno != EINTR)
                break;
            if (writable) {
                // A socket becomes writable when the attempt has ended, whether well or badly.
                // SO_ERROR tells which, and its value is handed on as errno, as a blocking connect
                // would do.
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                errno = err;
                r = err ? -1 : 0;
                break;
            }
            // The limit is checked between slices of 500 ms, so it is rounded up: a limit of 1200
            // ms ends the attempt after about 1500. With a limit of 0 the loop runs until the
            // system decides.
            if (limit && MonotonicMs() - start >= limit) {
                errno = ETIMEDOUT;
                break;
            }
        }
    }
    // The fcntl that restores the flags may overwrite errno, which the caller needs for its
    // report.
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return r;
}

// Without this flag, a program started by this process would inherit the socket and keep the
// connection or port open after it is closed here.
void SetCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

// ---- NetTcpEndPoint ----

NetTcpEndPoint::NetTcpEndPoint(Error*) {}

// Closes the listening socket and nothing else; accepted and connected descriptors belong to their
// transports.
NetTcpEndPoint::~NetTcpEndPoint() { Unlisten(); }

void NetTcpEndPoint::Listen(Error* e) {
    listening = true;
    isListening = 1;
    sock = Open(ModeListen, e);
    if (sock < 0) {
        e->Set(MsgNet::TcpListen) << portParser.String();
        return;
    }
    if (listen(sock, SettingsTable::Value(TuneNetBacklog)) < 0) {
        e->AddOsError("listen", portParser.String().Text());
        // The address text is copied before Unlisten, because GetAddress asks the socket itself
        // and would answer "unknown" once it is closed.
        StrBuf local(*GetAddress(NetTextPort));
        Unlisten();
        e->Set(MsgNet::TcpListen) << local;
        return;
    }
    IgnoreSigPipe();
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpEndPoint %s listening\n", Side(), GetAddress(NetTextPort)->Text());
}

void NetTcpEndPoint::ListenCheck(Error* e) {
    // Binding is the whole test: the socket is closed again at once, so success does not reserve
    // the port. A failure is left in the Error.
    int fd = Open(ModeBindTest, e);
    if (fd >= 0)
        close(fd);
}

void NetTcpEndPoint::Unlisten() {
    if (sock >= 0)
        close(sock);
    // The reset makes a second call, such as the destructor's after an explicit Unlisten, do
    // nothing.
    sock = -1;
}

NetTransport* NetTcpEndPoint::Connect(Error* e) {
    int fd = Open(ModeConnect, e);
    if (fd < 0) {
        e->Set(MsgNet::TcpConnect) << portParser.String();
        return nullptr;
    }
    IgnoreSigPipe();
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpEndpoint connect on %d\n", Side(), fd);
    return MakeTransport(fd, false);
}

NetTcpTransport* NetTcpEndPoint::MakeTransport(int fd, bool accepted) {
    auto* t = new NetTcpTransport(fd, accepted);
    // Hands the transport the configured address, which GetPeerAddress returns when it is asked
    // for that instead of the socket's own peer.
    t->SetAddressParser(portParser);
    return t;
}

bool NetTcpEndPoint::WaitForClient(KeepAlive* keepAlive, Error* e) {
    SelectPair pair(sock);
    for (;;) {
        // Asked before each wait of at most 500 ms, so a request to stop is noticed within about
        // that time even if no client arrives.
        if (!keepAlive->IsAlive()) {
            e->Set(MsgNet::ReceiveInterrupted);
            return false;
        }
        bool readable = false, writable = false;
        int r = pair.Wait(true, false, 500, &readable, &writable);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            e->AddOsError("select", "accept");
            return false;
        }
        if (readable)
            return true;
    }
}

NetTransport* NetTcpEndPoint::Accept(KeepAlive* keepAlive, Error* e) {
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpEndpoint accept on %d\n", Side(), sock);
    for (;;) {
        // Without a keep-alive, accept itself does the waiting. A signal starts the round again,
        // including the keep-alive question.
        if (keepAlive && !WaitForClient(keepAlive, e))
            return nullptr;
        int fd = accept(sock, nullptr, nullptr);
        if (fd >= 0) {
            // The descriptor that accept returns does not carry the listener's close-on-exec flag,
            // so the setup is done again. The family is read from the socket because accept was
            // given no address buffer.
            SetupSocket(fd, SocketFamily(fd), ModeListen);
            return MakeTransport(fd, true);
        }
        if (errno == EINTR)
            continue;
        e->AddOsError("accept", "socket");
        e->Set(MsgNet::TcpAccept);
        return nullptr;
    }
}

StrPtr* NetTcpEndPoint::GetAddress(int flags) {
    LocalAddressText(sock, flags, addressText);
    return &addressText;
}

StrPtr* NetTcpEndPoint::GetHost() {
    hostText.Set(portParser.Host());
    return &hostText;
}

StrBuf NetTcpEndPoint::GetPrintableHost() {
    const StrBuf& host = portParser.Host();
    // The brackets keep the address's colons apart from one that introduces a port: ::1 becomes
    // [::1], and a host that already starts with a bracket is left as it is.
    if (NetUtils::IsIpV6Address(host.Text()) && host[0] != '[') {
        StrBuf out;
        out << "[" << host << "]";
        return out;
    }
    return host;
}

// Returns a bound or connected descriptor with close-on-exec set, or -1. At most two addresses are
// tried, the first suitable one of each family; further entries of the same family are not.
int NetTcpEndPoint::Open(int mode, Error* e) {
    StrBuf host(portParser.Host());
    StrBuf port(portParser.Port());
    if (mode == ModeBindTest && host.IsEmpty()) {
        // The text is taken as the name of a host to bind to.
        host.Set(portParser.HostPort());
        port.Clear();
    }
    if (mode != ModeBindTest && !portParser.CheckAddress(e))
        return -1;
    AddrList list;
    list.head = LookUp(portParser, host, port, mode, "GetAddrInfo", e);
    if (!list.head)
        return -1;

    // Family 0 follows the resolver's order: the head of the list, then the first entry of the
    // opposite family. Otherwise the preferred family goes first, and the other follows only if
    // the address allows it.
    int family = portParser.UsesRfc3484() ? 0 : portParser.PreferIPv6() ? AF_INET6 : AF_INET;
    int fd = Try(mode, list.head, family, false, e);
    if (fd < 0) {
        if (family == 0)
            fd = Try(mode, list.head, 0, true, e);
        else if (family == AF_INET6 && portParser.MayIPv4())
            fd = Try(mode, list.head, AF_INET, false, e);
        else if (family == AF_INET && portParser.MayIPv6())
            fd = Try(mode, list.head, AF_INET6, false, e);
        // The first attempt has already recorded its failure, which must not survive when the
        // fallback has worked.
        if (fd >= 0)
            e->Clear();
    }
    if (fd >= 0)
        SetCloseOnExec(fd);
    return fd;
}

const addrinfo* NetTcpEndPoint::FindAddrInfo(const addrinfo* list, int family, bool other) {
    if (!list)
        return nullptr;
    // For a list of IPv6, IPv6, IPv4, family 0 gives the first entry, family 0 with `other` gives
    // the third, and AF_INET also gives the third.
    if (family == 0 && !other)
        return list;
    if (family == 0) {
        int first = list->ai_family;
        // A first entry of some other family yields -1, which matches no entry, so the search
        // finds nothing.
        int opposite = first == AF_INET ? AF_INET6 : first == AF_INET6 ? AF_INET : -1;
        for (const addrinfo* ai = list->ai_next; ai; ai = ai->ai_next)
            if (ai->ai_family == opposite)
                return ai;
        return nullptr;
    }
    for (const addrinfo* ai = list; ai; ai = ai->ai_next)
        if (ai->ai_family == family)
            return ai;
    return nullptr;
}

int NetTcpEndPoint::Try(int mode, const addrinfo* list, int family, bool other, Error* e) {
    const addrinfo* ai = FindAddrInfo(list, family, other);
    // A list without a suitable entry leaves the Error untouched; Listen and Connect add their own
    // message on top.
    if (!ai)
        return -1;
    StrBuf where;
    NetUtils::AddressText(ai->ai_family, ai->ai_addr, NetTextPort, where);
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpEndPoint try socket(%d, %d, %d, %s)\n", Side(), ai->ai_family, ai->ai_socktype,
                           ai->ai_protocol, where.Text());
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
        e->AddOsError("socket", "create");
        if (NetLevel() > 0)
            DebugLevels::Print("%s NetTcpEndPoint socket(%d, %d, %d) failed, error = %s\n", Side(), ai->ai_family,
                               ai->ai_socktype, ai->ai_protocol, ErrnoString(errno).Text());
        return -1;
    }
    // Options go on before bind, because SO_REUSEADDR and IPV6_V6ONLY have no effect on a binding
    // that is already made.
    SetupSocket(fd, ai->ai_family, mode);
    bool binding = mode != ModeConnect;
    int r = binding ? bind(fd, ai->ai_addr, ai->ai_addrlen) : ConnectInSlices(fd, ai->ai_addr, ai->ai_addrlen);
    if (r == 0)
        return fd;
    // The IPv6 failure keeps its own placeholders, so that it and an IPv4
    // failure of the same attempt both survive in one Error.
    if (ai->ai_family == AF_INET6)
        e->AddOsError2(binding ? "bind (IPv6)" : "connect (IPv6)", where.Text());
    else
        e->AddOsError(binding ? "bind" : "connect", where.Text());
    // Closing the socket may change errno, so the value from the failed bind or connect is carried
    // across it.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

void NetTcpEndPoint::SetupSocket(int fd, int family, int mode) {
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpEndPoint::SetupSocket(%d)\n", Side(), fd);
    NetUtils::SetupSocketSizes(fd, 0);
    SetCloseOnExec(fd);
    if (mode != ModeConnect) {
        int one = 1;
        NetUtils::SetSockOpt("NetTcpEndPoint", fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one, "SO_REUSEADDR");
        if (SettingsTable::Value(TuneNetReuseport))
            NetUtils::SetSockOpt("NetTcpEndPoint", fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one, "SO_REUSEPORT");
    }
    if (mode == ModeListen && family == AF_INET6) {
        // Set explicitly in both directions, since the default is a system setting. With 0, one
        // IPv6 wildcard socket also takes IPv4 clients; with 1, it takes IPv6 alone. A bind test
        // skips this and runs with the default.
        int only = portParser.IPv6Only();
        if (NetLevel() > 0)
            DebugLevels::Print("%s NetTcpEndPoint setsockopt(IPV6_V6ONLY, %d)\n", Side(), only);
        NetUtils::SetSockOpt("NetTcpEndPoint", fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only, "IPV6_V6ONLY");
    }
    MoreSocketSetup(fd, mode);
}

void NetTcpEndPoint::SetNagle(int fd, int mode) {
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpEndPoint::SetNagle(fd=%d, mode=%d)\n", Side(), fd, mode);
    NetUtils::SetNagle(fd, mode);
}

void NetTcpEndPoint::ApplyNagle(int fd) { SetNagle(fd, SettingsTable::Value(TuneNetNagle) ? 1 : 0); }

void NetTcpEndPoint::ApplyNagleToListener() { ApplyNagle(sock); }

void NetTcpEndPoint::MoreSocketSetup(int fd, int mode) {
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpEndPoint::MoreSocketSetup(%d)\n", Side(), mode);
    ApplyNagle(fd);
}

// Two addresses name the same listening port when they resolve to the same
// port; an address without a host is resolved as the wildcard it listens on,
// and a port of 0 is read from the listening socket, never taken as "any".
int NetTcpEndPoint::DiffersFrom(const char* address) {
    NetPortParser other(address);
    Error e;
    if (!other.CheckAddress(&e))
        return 1;
    AddrList list;
    list.head = LookUp(portParser, portParser.Host(), portParser.Port(), ModeBindTest, "GetAddrInfo", &e);
    int family = portParser.UsesRfc3484() ? 0 : portParser.PreferIPv6() ? AF_INET6 : AF_INET;
    const addrinfo* ai = FindAddrInfo(list.head, family, false);
    // The same family fallback as in Open, so that the port is taken from an entry this endpoint
    // could have used.
    if (!ai && family == AF_INET6 && portParser.MayIPv4())
        ai = FindAddrInfo(list.head, AF_INET, false);
    if (!ai && family == AF_INET && portParser.MayIPv6())
        ai = FindAddrInfo(list.head, AF_INET6, false);
    if (!ai)
        return 1;
    int port = NetUtils::Port(ai->ai_addr);
    if (port == 0 && sock >= 0)
        port = ListeningPortOf(sock);
    // Returns 0 for the same port and 1 otherwise; the hosts are not compared. If this endpoint
    // asked for port 0 and the system gave it 40123, an address with port 40123 answers 0. A port
    // that is still 0 here counts as different.
    return port != 0 && uint16_t(port) == uint16_t(other.PortNum()) ? 0 : 1;
}

int NetTcpEndPoint::ListeningPortOf(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0)
        return 0;
    return NetUtils::Port(reinterpret_cast<sockaddr*>(&ss));
}

bool NetTcpEndPoint::IsLocalHost(const char* address, int mode) {
    // An empty address, a command address or one without a host is local by definition and needs
    // no lookup.
    if (!*address)
        return true;
    NetPortParser p(address);
    if (p.IsJsh() || p.IsRsh() || p.Host().IsEmpty())
        return true;
    // A host that starts with a colon, bare or in brackets, is an IPv6 literal such as ::1 and is
    // judged from its text without asking the resolver.
    if (p.Host()[0] == ':' || p.Host().StartsWith("[:", 2))
        return NetUtils::IsLoopbackAddress(p.Host().Text(), true);
    Error e;
    AddrList list;
    list.head = LookUp(p, p.Host(), p.Port(), mode, "IsLocalHost", &e);
    // One loopback address among the results is enough. A failed lookup leaves the list empty, so
    // the answer is false and the error is dropped.
    for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
        StrBuf text;
        NetUtils::AddressText(ai->ai_family, ai->ai_addr, 0, text);
        bool loopback = NetUtils::IsLoopbackAddress(text.Text(), true);
        if (NetLevel() > 0)
            DebugLevels::Print("NetTcpEndPoint::IsLocalAddress(%s) = %s\n", text.Text(), loopback ? "true" : "false");
        if (loopback)
            return true;
    }
    return false;
}

int NetTcpEndPoint::ConnectUnix(const StrBuf& path, Error* e) {
    if (path.IsEmpty()) {
        e->Set(MsgNet::UnixSocketSetup) << "open" << "invalid filename";
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        e->Set(MsgNet::UnixSocketSetup) << "socket" << ErrnoString(errno);
        return -1;
    }
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the cleared structure supplies as
    // memcpy does not copy it. With Linux's 108-byte field, the longest accepted path has 107
    // bytes.
    if (size_t(path.Length()) >= sizeof sun.sun_path) {
        close(fd);
        e->Set(MsgNet::UnixSocketSetup) << "connect" << ErrnoString(ENAMETOOLONG);
        return -1;
    }
    std::memcpy(sun.sun_path, path.Text(), size_t(path.Length()));
    // The server may still be starting: a refused or missing socket is tried
    // again for some seconds.
    for (int attempt = 1;; ++attempt) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0)
            return fd;
        int err = errno;
        // Ten attempts with a second between them give the server about nine seconds. An error
        // other than these two ends the loop at once, since waiting would not cure it.
        if (attempt == 10 || (err != ECONNREFUSED && err != ENOENT)) {
            close(fd);
            e->Set(MsgNet::UnixSocketSetup) << "connect" << ErrnoString(err);
            return -1;
        }
        sleep(1);
    }
}

int NetTcpEndPoint::SocketFamily(int fd) {
    int family = 0;
    // Failure becomes 0, which is AF_UNSPEC and so cannot be mistaken for the family of a real
    // socket.
    return SocketFamilyOrErrno(fd, &family) == 0 ? family : 0;
}

int NetTcpEndPoint::SocketFamilyOrErrno(int fd, int* family) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // The error number is the return value, with 0 for success; on failure the caller's variable
    // is left unchanged.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0)
        return errno;
    *family = ss.ss_family;
    return 0;
}

// ---- NetTcpTransport ----

// What one SendOrReceive call has done so far.
struct NetTcpTransport::Step {
    // Retry means that nothing moved and nothing was reported. Failed means that the step has
    // already put its error into the Error of its direction.
    enum Outcome { Moved, Retry, EndOfStream, Failed };
    bool moved = false;
};

NetTcpTransport::NetTcpTransport(int fd, bool isAccepted) : sock(fd), select(fd), accepted(isAccepted) {
    // The socket must not block, because Exchange may be called without a select before it. An
    // early read or write then returns EAGAIN and the caller goes on to wait.
    SetSockBlocking(fd, 0);
    if (NetLevel() > 0) {
        StrBuf local(*GetAddress(NetTextPort));
        DebugLevels::Print("%s NetTcpTransport %s connected to %s\n", Side(), local.Text(),
                           GetPeerAddress(NetTextPort)->Text());
    }
    NetTcpTransport::SetupSocket();
    // Set after the first setup, so that the setup functions can tell the initial call from a
    // later one that applies changed settings.
    reloaded = true;
}

// The class name bypasses virtual dispatch: an override of Close in a derived class does not run
// from here, as that part of the object is already gone.
NetTcpTransport::~NetTcpTransport() { NetTcpTransport::Close(); }

void NetTcpTransport::SetSockBlocking(int fd, int blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        int err = errno;
        DebugLevels::Print("NetTcpTransport::SetSockBlocking: F_GETFL failed, error=\"%s\" (%d)\n",
                           ErrnoString(err).Text(), err);
        return;
    }
    // The other status flags are kept; only O_NONBLOCK changes. A failure is printed at every
    // debug level and leaves the mode as it was.
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (fcntl(fd, F_SETFL, flags) < 0) {
        int err = errno;
        DebugLevels::Print("NetTcpTransport::SetSockBlocking: F_SETFL failed, error=\"%s\" (%d)\n",
                           ErrnoString(err).Text(), err);
    }
}

void NetTcpTransport::SetupSocket() {
    if (NetLevel() > 0) {
        DebugLevels::Print("%s NetTcpTransport::SetupSocket(fd=%d, reload=%d)\n", Side(), sock, reloaded);
        DebugLevels::Print("%s NetTcpTransport::SetupSocket(fd=%d, reload=%d, autotune=%d)\n", Side(), sock, reloaded,
                           SettingsTable::Value(TuneNetAutotune));
    }
    SetupKeepAlives(sock);
    NetUtils::SetupSocketSizes(sock, reloaded);
    int nagle = SettingsTable::Value(TuneNetNagle);
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpTransport: reload=%d, nagle=%d\n", Side(), reloaded, nagle);
    SetNagle(nagle);
    // Kept in a member because the choice is applied again after reads, without looking up the
    // setting each time.
    quickAck = SettingsTable::Value(TuneNetQuickack) != 0;
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpTransport: reload=%d, quickAck=%d\n", Side(), reloaded, quickAck);
    SetQuickAck(sock, quickAck);
    MoreSetupSocket();
}

void NetTcpTransport::MoreSetupSocket() {
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpTransport::MoreSetupSocket(fd=%d, reload=%d)\n", Side(), sock, reloaded);
}

void NetTcpTransport::SetupKeepAlives(int fd) {
    const char* who = "NetTcpTransport";
    if (SettingsTable::Value(TuneNetKeepaliveDisable)) {
        int off = 0;
        if (NetLevel() > 0)
            DebugLevels::Print("%s NetTcpTransport: disabling TCP keepalives\n", Side());
        NetUtils::SetSockOpt(who, fd, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off, "SO_KEEPALIVE");
        // With keepalives off, the timer options below would have no effect, so they are not
        // touched.
        return;
    }
    int on = 1;
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpTransport: enabling TCP keepalives\n", Side());
    NetUtils::SetSockOpt(who, fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, "SO_KEEPALIVE");
    struct Timer {
        int tunable;
        int option;
        const char* name;
        const char* format;
    };
    static const Timer kTimers[] = {
        { TuneNetKeepaliveCount, TCP_KEEPCNT, "TCP_KEEPCNT", "%s NetTcpTransport: setting TCP keepalive count = %d\n" },
        { TuneNetKeepaliveIdle, TCP_KEEPIDLE, "TCP_KEEPIDLE",
          "%s NetTcpTransport: setting TCP keepalive idle secs = %d\n" },
        { TuneNetKeepaliveInterval, TCP_KEEPINTVL, "TCP_KEEPINTVL",
          "%s NetTcpTransport: setting TCP keepalive interval secs = %d\n" },
    };
    for (const Timer& t : kTimers) {
        int value = SettingsTable::Value(t.tunable);
        // A setting of 0 leaves the system's own value for that timer in force.
        if (!value)
            continue;
        if (NetLevel() > 0)
            DebugLevels::Print(t.format, Side(), value);
        NetUtils::SetSockOpt(who, fd, IPPROTO_TCP, t.option, &value, sizeof value, t.name);
    }
}

void NetTcpTransport::SetNagle(int enable) {
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetTcpTransport::SetNagle(fd=%d, reload=%d, enable=%d)\n", Side(), sock, reloaded,
                           enable);
    NetUtils::SetNagle(sock, enable);
}

void NetTcpTransport::SetQuickAck(int fd, int enable) {
    if (NetLevel() > 1)
        DebugLevels::Print("%s NetTcpTransport::SetQuickAck(fd=%d, TCP_QUICKACK, enable=%d, reload=%d)\n", Side(), fd,
                           enable, reloaded);
    NetUtils::SetQuickAck(fd, enable);
}

void NetTcpTransport::ApplyQuickAck(int fd) { SetQuickAck(fd, quickAck); }

// Linux does not treat TCP_QUICKACK as permanent and may leave that mode by itself, so the read
// paths call this after taking data or meeting the end of the stream.
void NetTcpTransport::ReapplyQuickAck() { ApplyQuickAck(sock); }

int NetTcpTransport::MaxWaitMs() {
    // A negative value means that no limit has been chosen yet. The setting is then read once and
    // kept, so later changes to it do not affect this transport; SetMaxWait with 0 removes the
    // limit, and with a negative value has the setting read again.
    if (maxWait < 0)
        maxWait = MaxWaitSettingMs();
    return maxWait;
}

void NetTcpTransport::SetMaxWait(int ms) { maxWait = ms; }

bool NetTcpTransport::IsRetryErrno(int e) { return e == EAGAIN || e == EINTR; }

int NetTcpTransport::PendingBytes() {
    int n = 0;
    // A failing query counts as no bytes. IsAlive therefore answers "not alive" when the socket is
    // readable but the count cannot be had.
    return ioctl(sock, FIONREAD, &n) < 0 ? 0 : n;
}

int NetTcpTransport::IsAlive() {
    for (;;) {
        bool readable = false, writable = false;
        // A timeout of 0 makes this a look at the present state, not a wait.
        int r = select.Wait(true, false, 0, &readable, &writable);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return 0;
        // Readable with nothing to read is the peer's end of stream.
        return !readable || PendingBytes() > 0;
    }
}

void NetTcpTransport::CheckHandshakePeek(Error* e) {
    if (PeekTest(sock) != 1)
        return;
    // The client speaks TLS to a plain port; no errno describes that.
    errno = EPROTO;
    e->AddOsError("accept", "socket");
    e->Set(MsgNet::ServerNotSsl);
    Shutdown();
    Close();
}

int NetTcpTransport::Peek(int fd, char* buffer, int length) {
    int r = -1;
    for (int attempt = 0; attempt < 200; ++attempt) {
        // MSG_PEEK leaves the bytes in the socket for the real read that follows. The result may
        // be shorter than asked for, and 0 means the peer has closed.
        r = int(recv(fd, buffer, size_t(length), MSG_PEEK));
        if (r >= 0 || !IsRetryErrno(errno))
            break;
        // The socket is non-blocking, so data that has not arrived yet is polled for: 200 rounds
        // with 1 ms pauses wait at least 0.2 seconds before giving up with -1.
        usleep(1000);
    }
    if (r < 0 && SslLevel() > 0)
        DebugLevels::Print("%s Peek error is: %d\n", Side(), errno);
    return r;
}

int NetTcpTransport::GetSendBuffering() {
    int size = 0, low = 0;
    socklen_t len = sizeof size;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, &len) < 0)
        return 3072;
    // Three quarters of the kernel's buffer, less the low-water mark: 87040 gives 65280, and with
    // a mark of 1 the result is 65279. The product is formed in 64 bits because three times a
    // large buffer size can exceed an int.
    size = int(size * 3LL / 4);
    len = sizeof low;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDLOWAT, &low, &len) == 0)
        size -= low;
    return size;
}

int NetTcpTransport::GetRecvBuffering() {
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, &len) < 0)
        return 3072;
    return int(size * 3LL / 4);
}

int NetTcpTransport::WantsRead() { return SettingsTable::Value(TuneNetAutotune) < 2; }

StrPtr* NetTcpTransport::GetAddress(int flags) {
    // The result points into this transport and is overwritten by the next call, so a caller that
    // needs it longer must copy it. The peer's text has a buffer of its own.
    LocalAddressText(sock, flags, localText);
    return &localText;
}

StrPtr* NetTcpTransport::GetPeerAddress(int flags) {
    // This bit asks for the configured address, not the connected one. It comes from the stored
    // parser, so it also works when the socket is closed.
    if (flags & 4) {
        peerText.Set(flags & NetTextPort ? portParser.HostPort() : portParser.Host());
        return &peerText;
    }
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (sock < 0 || getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
        if (NetLevel() > 0)
            DebugLevels::Print("Unable to get peer address: %s\n", ErrnoString(errno).Text());
        peerText.Set("unknown");
    } else {
        NetUtils::AddressText(ss.ss_family, reinterpret_cast<sockaddr*>(&ss), flags, peerText);
    }
    return &peerText;
}

int NetTcpTransport::GetPortNum() {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
        DebugLevels::Print("Unable to get sockname: %s\n", ErrnoString(errno).Text());
        return -1;
    }
    return NetUtils::Port(reinterpret_cast<sockaddr*>(&ss));
}

int NetTcpTransport::IsSockIPv6() { return NetTcpEndPoint::SocketFamily(sock) == AF_INET6; }

void NetTcpTransport::Send(const char* data, int length, Error* e) {
    NetIoWindows io;
    io.sendBegin = data;
    io.sendEnd = data + length;
    Error unused;
    // One round may take just part of the data, so the window shrinks until it is empty. A round
    // that returns 0 ends the loop, with the reason for a failure in the Error.
    while (!io.SendEmpty())
        if (!SendOrReceive(io, e, &unused))
            break;
}

int NetTcpTransport::Receive(char* buffer, int length, Error* e) {
    NetIoWindows io;
    io.recvBegin = buffer;
    io.recvEnd = buffer + length;
    Error unused;
    // Returns after the first bytes that arrive, possibly fewer than the buffer holds. Without
    // any, -1 means an error and 0 the end of the stream.
    if (!SendOrReceive(io, &unused, e))
        return e->Test() ? -1 : 0;
    return int(io.recvBegin - buffer);
}

bool NetTcpTransport::WantsReceive(const NetIoWindows& io, Error* re) {
    // After a receive error, reading continues while bytes are still queued, so that data which
    // arrived before the failure is not lost.
    return !io.RecvEmpty() && (!re->Test() || PendingBytes() > 0);
}

// How long one select may wait: the keep-alive's poll interval while it is
// asked, the slice while a maximum wait runs, else without limit.
int NetTcpTransport::WaitTimeout(bool receiving, int slice, int maxWaitMs) {
    // With a keep-alive that polls every 200 ms, a receive waits 200. Without one, a 30-second
    // limit gives slices of 500, and no limit gives -1, which waits indefinitely. An interval
    // below 1 falls back to the slice.
    int poll = keepAlive ? keepAlive->GetPollMs() : slice;
    if (poll < 1)
        poll = slice;
    if (receiving && keepAlive)
        return poll;
    return maxWaitMs ? poll : -1;
}

bool NetTcpTransport::KeepAliveStops(Error* re) {
    if (keepAlive->IsAlive())
        return false;
    // Clearing this lets Close finish without waiting for a peer that the caller has given up on.
    lastRead = 0;
    re->Set(MsgNet::ReceiveInterrupted);
    return true;
}

int NetTcpTransport::ReadStep(NetIoWindows& io, Error* re, bool writeFollows, Step& step) {
    ssize_t n = read(sock, io.recvBegin, size_t(io.recvEnd - io.recvBegin));
    // A filled window suggests that more is queued: 4096 of 4096 bytes marks the socket ready for
    // the next call, while 1000 of 4096, an end of stream or an error makes that call wait in
    // select.
    readReady = n > 0 && n == io.recvEnd - io.recvBegin;
    if (n > 0) {
        if (NetLevel() > 3)
            DebugLevels::Print("%s NetTcpTransport recv %d bytes\n", Side(), int(n));
        ReapplyQuickAck();
        // When draining after an error, this stays set only while more bytes are queued, so Close
        // does not wait for a peer on a broken connection.
        lastRead = re->Test() ? PendingBytes() > 0 : 1;
        io.recvBegin += n;
        step.moved = true;
        return Step::Moved;
    }
    if (n == 0) {
        ReapplyQuickAck();
        return Step::EndOfStream;
    }
    if (IsRetryErrno(errno))
        return Step::Retry;
    // The write that comes next on the same socket reports its own result, so the read error is
    // not recorded in this round.
    if (writeFollows)
        return Step::Retry;
    re->AddOsError("read", "socket");
    re->Set(MsgNet::TcpReceive);
    return Step::Failed;
}

int NetTcpTransport::WriteStep(NetIoWindows& io, Error* se, Step& step) {
    ssize_t n = write(sock, io.sendBegin, size_t(io.sendEnd - io.sendBegin));
    writeReady = n > 0 && n == io.sendEnd - io.sendBegin;
    if (n > 0) {
        if (NetLevel() > 3)
            DebugLevels::Print("%s NetTcpTransport send %d bytes\n", Side(), int(n));
        // After sending last, Close does not wait for the peer's end of stream.
        lastRead = 0;
        io.sendBegin += n;
        step.moved = true;
        return Step::Moved;
    }
    // A return of 0 for a window that is not empty falls through and counts as a failure, which
    // keeps the loop in Send from spinning.
    if (n < 0 && IsRetryErrno(errno))
        return Step::Retry;
    se->AddOsError("write", "socket");
    se->Set(MsgNet::TcpSend);
    return Step::Failed;
}

// A wait that failed or ran out fails the directions it waited for, each in
// its own Error, so that a send that never completed is never taken as sent.
static void ReportWaitEnd(bool sending, bool receiving, Error* se, Error* re, const MessageId* id, int seconds) {
    struct Side {
        bool wanted;
        Error* e;
        const char* name;
    };
    const Side sides[] = { { receiving, re, "receive" }, { sending, se, "send" } };
    for (const Side& s : sides) {
        if (!s.wanted)
            continue;
        if (id)
            s.e->Set(*id) << s.name << seconds;
        else
            s.e->AddOsError("select", "socket");
    }
}

// Reads and writes on a socket found ready: 1 when something moved, 0 when
// the call ends without, -1 when nothing could move and the caller waits again.
int NetTcpTransport::Exchange(NetIoWindows& io, Error* se, Error* re, bool readable, bool writable) {
    Step step;
    int readOutcome = Step::Retry, writeOutcome = Step::Retry;
    // With the setting on and both directions ready, input is taken before more is sent. Otherwise
    // the write goes first and the read follows it.
    bool readFirst = writable && readable && SettingsTable::Value(TuneNetAutotune);
    if (readFirst) {
        readOutcome = ReadStep(io, re, true, step);
        if (readOutcome == Step::EndOfStream)
            return 0;
    }
    if (writable)
        writeOutcome = WriteStep(io, se, step);
    if (readable && !readFirst) {
        readOutcome = ReadStep(io, re, false, step);
        if (readOutcome == Step::EndOfStream)
            return step.moved;
    }
    // Progress in one direction outweighs a failure in the other. That failure is already in its
    // Error, so the next call sees it and leaves that direction out.
    if (step.moved)
        return 1;
    if (readOutcome == Step::Failed || writeOutcome == Step::Failed)
        return 0;
    return -1;
}

// A select that would wait without limit and poll no keep-alive only tells
// readiness; a direction whose last call filled its whole window is taken as
// still ready and tried at once. -1 when a wait is needed after all.
int NetTcpTransport::ExchangeWithoutWait(NetIoWindows& io, Error* se, Error* re, bool receiving, bool sending,
                                         int maxWaitMs) {
    // A time limit or a keep-alive needs the checks in the caller's loop, so the shortcut does not
    // apply to them.
    if (maxWaitMs || (receiving && keepAlive))
        return -1;
    bool readable = receiving && readReady, writable = sending && writeReady;
    if (!readable && !writable)
        return -1;
    // If the socket was not ready after all, the step clears its ready flag and the -1 from
    // Exchange sends the caller on to select.
    return Exchange(io, se, re, readable, writable);
}

int NetTcpTransport::SendOrReceive(NetIoWindows& io, Error* se, Error* re) {
    bool receiving = WantsReceive(io, re);
    // A direction whose Error is set on entry is not tried again for sending; receiving has its
    // own rule in WantsReceive.
    bool sending = !io.SendEmpty() && !se->Test();
    int maxWaitMs = MaxWaitMs();
    if (sock < 0 || (!receiving && !sending))
        return 0;
    int direct = ExchangeWithoutWait(io, se, re, receiving, sending, maxWaitMs);
    if (direct >= 0)
        return direct;
    long long start = maxWaitMs ? MonotonicMs() : 0;
    // A limit below 500 ms becomes the slice itself, so that 200 ms ends after about 200; 30000
    // gives slices of 500.
    int slice = maxWaitMs && maxWaitMs < 500 ? maxWaitMs : 500;
    for (;;) {
        bool readable = false, writable = false;
        int r = select.Wait(receiving, sending, WaitTimeout(receiving, slice, maxWaitMs), &readable, &writable);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            ReportWaitEnd(sending, receiving, se, re, nullptr, 0);
            return 0;
        }
        if (r == 0) {
            // The clock starts with this call, so the limit applies to a stretch without progress
            // and not to a whole Send, which calls again after each part. The message carries
            // whole seconds: 1500 ms is shown as 1.
            if (maxWaitMs && MonotonicMs() - start >= maxWaitMs) {
                lastRead = 0;
                ReportWaitEnd(sending, receiving, se, re, &MsgNet::MaxWaitExceeded, maxWaitMs / 1000);
                return 0;
            }
            if (receiving && keepAlive && KeepAliveStops(re))
                return 0;
            continue;
        }
        // Asked even though the socket is ready, so a busy peer cannot keep a stopped receive
        // going. Plain sends do not ask.
        if (receiving && keepAlive && KeepAliveStops(re))
            return 0;

        int moved = Exchange(io, se, re, readable, writable);
        if (moved >= 0)
            return moved;
    }
}

void NetTcpTransport::WaitForFin(const char* transport) {
    SelectPair pair(sock);
    int limit = SettingsTable::Value(TuneNetMaxclosewait);
    long long start = MonotonicMs();
    for (;;) {
        bool readable = false, writable = false;
        // The remaining time is worked out again in each round, so signals cannot stretch the
        // wait. It is held at 0 or above, since a negative timeout would wait without limit.
        int left = int(limit - (MonotonicMs() - start));
        int r = pair.Wait(true, false, left > 0 ? left : 0, &readable, &writable);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char byte;
        // Normally this reads 0 bytes, the peer's end of stream. If data comes instead, one byte
        // is discarded and the close goes ahead.
        if (read(sock, &byte, 1) < 0 && SslLevel() > 0)
            DebugLevels::Print("%s %s::Close: read of FIN packet failed (ignored): %s\n", Side(), transport,
                               ErrnoString(errno).Text());
        break;
    }
    ReapplyQuickAck();
}

void NetTcpTransport::Close() {
    if (sock < 0)
        return;
    if (NetLevel() > 0) {
        StrBuf local(*GetAddress(NetTextPort));
        DebugLevels::Print("%s NetTcpTransport %s closing %s\n", Side(), local.Text(),
                           GetPeerAddress(NetTextPort)->Text());
        DebugLevels::Print("%s NetTcpTransport lastRead=%d\n", Side(), lastRead);
    }
    // When this side read last, the peer is given a chance to close first. The side that closes
    // first is the one TCP leaves in TIME_WAIT.
    if (lastRead)
        WaitForFin("NetTcpTransport");
    CloseSocket();
}

void NetTcpTransport::CloseSocket() {
    // The statistics are collected first, as they can be had only while the socket is open.
    if (NetLevel() > 1) {
        StrBuf info;
        GetInfo(info);
        DebugLevels::Print("tcp info: %s", info.Text());
    }
    Shutdown();
    close(sock);
    sock = -1;
}

void NetTcpTransport::Shutdown() {
    if (NetLevel() > 0) {
        StrBuf local(*GetAddress(NetTextPort));
        DebugLevels::Print("%s *** NetTcpTransport::Shutdown(): t=%d, shutdownCalled=%d, %s <--> %s\n", Side(), sock,
                           shutdownCalled, local.Text(), GetPeerAddress(NetTextPort)->Text());
    }
    // Runs at most once, and not on accepted connections, where the client is left to end the
    // stream first. SHUT_WR announces the end of this side's data while reading still works.
    if (shutdownCalled || sock < 0 || accepted)
        return;
    if (NetLevel() > 0) {
        StrBuf local(*GetAddress(NetTextPort));
        DebugLevels::Print("%s NetTcpTransport shutting down connection: %s <--> %s\n", Side(), local.Text(),
                           GetPeerAddress(NetTextPort)->Text());
    }
    shutdownCalled = true;
    shutdown(sock, SHUT_WR);
}

int NetTcpTransport::GetInfo(StrBuf& out) {
    // Cleared first because a kernel may fill in fewer fields than this structure has; those then
    // print as 0.
    tcp_info ti = {};
    socklen_t len = sizeof ti;
    out.Clear();
    // On failure the caller gets an empty text and 0, not a partial report.
    if (sock < 0 || getsockopt(sock, IPPROTO_TCP, TCP_INFO, &ti, &len) < 0)
        return 0;
    out << "retransmits=" << int(ti.tcpi_retransmits) << " probes=" << int(ti.tcpi_probes)
        << " backoff=" << int(ti.tcpi_backoff) << " options=";
    if (ti.tcpi_options & TCPI_OPT_TIMESTAMPS)
        out << " timestamps";
    if (ti.tcpi_options & TCPI_OPT_SACK)
        out << " sack";
    if (ti.tcpi_options & TCPI_OPT_WSCALE)
        out << " wscale";
    if (ti.tcpi_options & TCPI_OPT_ECN)
        out << " ecn";
    struct Field {
        const char* label;
        unsigned value;
    };
    const Field fields[] = {
        { "sscale", ti.tcpi_snd_wscale }, { "rscale", ti.tcpi_rcv_wscale },
        { "rto", ti.tcpi_rto }, { "ato", ti.tcpi_ato },
        { "snd_mss", ti.tcpi_snd_mss }, { "rcv_mss", ti.tcpi_rcv_mss },
        { "unacked", ti.tcpi_unacked }, { "sacked", ti.tcpi_sacked },
        { "lost", ti.tcpi_lost }, { "retrans", ti.tcpi_retrans },
        { "fackets", ti.tcpi_fackets }, { "last_data_sent", ti.tcpi_last_data_sent },
        { "last_data_recv", ti.tcpi_last_data_recv }, { "last_ack_recv", ti.tcpi_last_ack_recv },
        { "pmtu", ti.tcpi_pmtu }, { "rcv_ssthresh", ti.tcpi_rcv_ssthresh },
        { "rtt", ti.tcpi_rtt }, { "rttvar", ti.tcpi_rttvar },
        { "snd_ssthresh", ti.tcpi_snd_ssthresh }, { "snd_cwnd", ti.tcpi_snd_cwnd },
        { "advmss", ti.tcpi_advmss }, { "reordering", ti.tcpi_reordering },
    };
    for (const Field& f : fields)
        out << " " << f.label << "=" << f.value;
    out << "\n";
    return 1;
}
