/*
 * Sets socket options, turns socket addresses into text, lists the machine's interface addresses
 * and tells from a text what kind of address it is. The text checks judge form without a lookup;
 * ResolveAddressTexts runs them first and asks the resolver just for what is left. IsAnyAddress
 * and IsLoopbackAddress go through NetIPAddr, whose parser calls IsIpV4Address and IsIpV6Address
 * here, so a change to those two reaches further than it seems. Interface queries read a new
 * system list at each call, and add to the caller's arrays without clearing them.
 */
#include "net/netutils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/ipaddr.h"
#include "net/portparser.h"
#include "support/debug.h"
#include "support/vararray.h"

namespace {

int NetLevel() { return DebugLevels::Level(DebugNet); }

// This is the GNU strerror_r, which returns the text and may leave buf unused, so the return value
// is what must be printed.
const char* ErrnoText(int err, char* buf, size_t size) { return strerror_r(err, buf, size); }

}  // namespace

namespace {

// A failed option call is only logged: the socket works on without it.
int Logged(int r, const char* who, const char* call, const char* name, int value) {
    if (r < 0 && NetLevel() > 0) {
        char buf[256];
        // Printing may change errno, so it is copied first and put back afterwards; the caller
        // then still sees the error of the option call.
        int saved = errno;
        DebugLevels::Print("%s %s(%s, %d) failed, error = %s\n", who, call, name, value,
                           ErrnoText(saved, buf, sizeof buf));
        errno = saved;
    }
    return r;
}

}  // namespace

int NetUtils::SetSockOpt(const char* who, int fd, int level, int option, int* value, int length, const char* name) {
    return Logged(setsockopt(fd, level, option, value, socklen_t(length)), who, "setsockopt", name, *value);
}

int NetUtils::GetSockOpt(const char* who, int fd, int level, int option, int* value, socklen_t* length,
                         const char* name) {
    return Logged(getsockopt(fd, level, option, value, length), who, "getsockopt", name, *value);
}

void NetUtils::SetNagle(int fd, int mode) {
    // The sense turns round: mode 0 means no Nagle delay, so TCP_NODELAY becomes 1; another mode
    // gives 0.
    int nodelay = mode == 0 ? 1 : 0;
    if (NetLevel() > 0)
        DebugLevels::Print("NetUtils::SetNagle(fd=%d, TCP_NODELAY, %d)\n", fd, nodelay);
    SetSockOpt("NetTcpEndPoint", fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay, "TCP_NODELAY");
}

void NetUtils::SetNagle(int fd) { SetNagle(fd, SettingsTable::Value(TuneNetNagle)); }

void NetUtils::SetQuickAck(int fd, int enable) {
    if (NetLevel() > 1)
        DebugLevels::Print("NetUtils::SetQuickAck(fd=%d, TCP_QUICKACK, %d)\n", fd, enable);
    // Zero leaves the socket as it is and does not switch the option off.
    if (!enable)
        return;
    int one = 1;
    SetSockOpt("NetTcpTransport", fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one, "TCP_QUICKACK");
}

void NetUtils::SetQuickAck(int fd) { SetQuickAck(fd, SettingsTable::Value(TuneNetQuickack)); }

void NetUtils::SetupSocketSizes(int fd, int after) {
    int autotune = SettingsTable::Value(TuneNetAutotune);
    int wanted = SettingsTable::Value(TuneNetTcpsize);
    if (NetLevel() > 0)
        DebugLevels::Print("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d)\n", fd, autotune, after,
                           wanted);
    // Setting a buffer size by hand stops Linux from tuning it, so with autotune on neither buffer
    // is touched.
    if (autotune)
        return;
    struct Buffer {
        int option;
        const char* name;
        const char* label;
        const char* setLabel;
    };
    static const Buffer kBuffers[] = {
        { SO_SNDBUF, "SO_SNDBUF", "snd buf", "sndbuf" },
        { SO_RCVBUF, "SO_RCVBUF", "rcv buf", "rcvbuf" },
    };
    for (const Buffer& b : kBuffers) {
        int size = 0;
        socklen_t len = sizeof size;
        if (GetSockOpt("NetUtils", fd, SOL_SOCKET, b.option, &size, &len, b.name) < 0)
            continue;
        if (NetLevel() > 0)
            DebugLevels::Print("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): %s=%d\n", fd,
                               autotune, after, wanted, b.label, size);
        // Buffers are raised but not cut: with 65536 wanted, one of 87380 stays and one of 16384
        // is set.
        if (size >= wanted)
            continue;
        SetSockOpt("NetUtils", fd, SOL_SOCKET, b.option, &wanted, sizeof wanted, b.name);
        if (NetLevel() > 1)
            DebugLevels::Print("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): %s=%d\n", fd,
                               autotune, after, wanted, b.setLabel, wanted);
    }
}

// The result points into sa and lasts as long as sa does: 4 bytes for IPv4, 16 for IPv6, null for
// another family.
const void* NetUtils::AddressBytes(const sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    if (sa->sa_family == AF_INET6)
        return &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return nullptr;
}

socklen_t NetUtils::AddressLength(const sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return sizeof(sockaddr_in);
    if (sa->sa_family == AF_INET6)
        return sizeof(sockaddr_in6);
    return 0;
}

// Judges numbers alone: a service name such as "http", an empty text or a lone sign is not out of
// range.
bool NetUtils::PortOutOfRange(const char* port) {
    const char* p = port;
    while (*p == ' ' || *p == '\t')
        ++p;
    const char* digits = p + (*p == '-' || *p == '+');
    if (!*digits)
        return false;
    for (const char* d = digits; *d; ++d)
        if (*d < '0' || *d > '9')
            return false;
    // The cast turns a small negative number into a large one, so one comparison covers both ends:
    // "-1" becomes 4294967295 and is out, while "65535" is in.
    return static_cast<uint32_t>(std::strtoll(p, nullptr, 10)) > 65535;
}

int NetUtils::Port(const sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return -1;
}

bool NetUtils::IsUnspecified(const sockaddr* sa) {
    const unsigned char* bytes = static_cast<const unsigned char*>(AddressBytes(sa));
    if (!bytes)
        return true;
    int n = sa->sa_family == AF_INET ? 4 : 16;
    for (int i = 0; i < n; ++i)
        if (bytes[i])
            return false;
    return true;
}

void NetUtils::SetUnspecified(sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(sa)->sin_addr.s_addr = htonl(INADDR_ANY);
    else if (sa->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr = in6addr_any;
}

void NetUtils::AddressText(int family, const sockaddr* sa, int flags, StrBuf& out) {
    out.Clear();
    if (family != AF_INET && family != AF_INET6) {
        out.Set("unknown");
        return;
    }
    char name[1025];
    // NI_NAMEREQD makes a nameless IPv6 address fail here and take the bracketed path below;
    // otherwise getnameinfo would return its digits without brackets. For IPv4 the digits look the
    // same either way.
    bool named = (flags & NetTextLookup) && !IsUnspecified(sa) &&
                 getnameinfo(sa, AddressLength(sa), name, sizeof name, nullptr, 0,
                             family == AF_INET6 ? NI_NAMEREQD : 0) == 0;
    if (named) {
        out.Set(name);
    } else if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)) {
        AddressBytesText(static_cast<const char*>(AddressBytes(sa)) + 12, 0, out);
    } else {
        StrBuf numeric;
        AddressBytesText(AddressBytes(sa), family == AF_INET6, numeric);
        if (family == AF_INET6 && !(numeric == "unknown"))
            out << "[" << numeric << "]";
        else
            out.Set(numeric);
    }
    if (flags & NetTextPort)
        out << ":" << Port(sa);
}

void NetUtils::AddressBytesText(const void* bytes, int isIPv6, StrBuf& out) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(isIPv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text))
        out.Set(text);
    else
        out.Set("unknown");
}

void NetUtils::MacText(const unsigned char* mac, StrBuf& out) {
    char text[24];
    snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    out.Set(text);
}

namespace {

// The 6-byte hardware address of a link-layer entry, or null.
const unsigned char* HardwareAddress(const ifaddrs* ifa) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET)
        return nullptr;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    return ll->sll_halen == 6 ? ll->sll_addr : nullptr;
}

bool IsUp(const ifaddrs* ifa) { return ifa->ifa_flags & IFF_UP; }
bool IsLoopbackInterface(const ifaddrs* ifa) { return ifa->ifa_flags & IFF_LOOPBACK; }

// Owns a getifaddrs list.
struct InterfaceList {
    // The order of these two members matters: head is set to null and then filled by getifaddrs
    // for `ok`. The other way round, head's initialiser would wipe the list pointer.
    ifaddrs* head = nullptr;
    bool ok = getifaddrs(&head) == 0;
    ~InterfaceList() {
        if (head)
            freeifaddrs(head);
    }
};

void NumericText(const sockaddr* sa, StrBuf& out) {
    NetUtils::AddressBytesText(NetUtils::AddressBytes(sa), sa->sa_family == AF_INET6, out);
}

}  // namespace

bool NetUtils::MacToAddresses(const char* mac, StrBuf& ipv4, StrBuf& ipv6) {
    StrBuf wanted(mac);
    if (wanted.Length() > 2 && wanted[0] == '[' && wanted[wanted.Length() - 1] == ']')
        wanted.Set(StrBuf(StrPtr(wanted.Text() + 1, wanted.Length() - 2)));
    InterfaceList list;
    if (!list.ok)
        return false;
    // getifaddrs lists an interface's hardware address and its IP addresses as separate entries,
    // so the first pass finds the interface by hardware address and the second gathers its
    // addresses by name.
    const ifaddrs* match = nullptr;
    for (const ifaddrs* ifa = list.head; ifa && !match; ifa = ifa->ifa_next) {
        const unsigned char* hw = HardwareAddress(ifa);
        if (!hw || !IsUp(ifa) || IsLoopbackInterface(ifa))
            continue;
        StrBuf text;
        MacText(hw, text);
        if (StrPtr::CompareNoCase(text.Text(), wanted.Text()) == 0)
            match = ifa;
    }
    if (!match)
        return false;
    for (const ifaddrs* ifa = list.head; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || std::strcmp(ifa->ifa_name, match->ifa_name) != 0)
            continue;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            NumericText(ifa->ifa_addr, ipv4);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            NumericText(ifa->ifa_addr, ipv6);
            // The interface index is added as the zone, as in "fe80::1%2"; NumericText has just
            // replaced the text, so no zone is added twice.
            ipv6 << "%" << int(if_nametoindex(ifa->ifa_name));
        }
        // The search ends once both kinds are found, so the strings must come in empty: left-over
        // text would count as a find.
        if (!ipv4.IsEmpty() && !ipv6.IsEmpty())
            break;
    }
    // True means the interface was found; it may have no IP address, and then both strings stay as
    // they came.
    return true;
}

bool NetUtils::InterfaceAddresses(StrArray& out, std::vector<int>* indexes, bool ipv4, bool ipv6, bool hardware,
                                  bool loopback) {
    InterfaceList list;
    if (!list.ok)
        return false;
    for (const ifaddrs* ifa = list.head; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !IsUp(ifa) || (IsLoopbackInterface(ifa) && !loopback))
            continue;
        StrBuf text;
        int family = ifa->ifa_addr->sa_family;
        if (const unsigned char* hw = HardwareAddress(ifa)) {
            if (!hardware && !IsLoopbackInterface(ifa))
                continue;
            MacText(hw, text);
        } else if ((family == AF_INET && ipv4) || (family == AF_INET6 && ipv6)) {
            NumericText(ifa->ifa_addr, text);
        } else {
            continue;
        }
        out.Put()->Set(text);
        if (indexes)
            indexes->push_back(int(if_nametoindex(ifa->ifa_name)));
    }
    return true;
}

bool NetUtils::HasInterfaceAddresses(StrArray& out, bool loopback) {
    InterfaceAddresses(out, nullptr, true, true, true, loopback);
    return out.Count() > 0;
}

bool NetUtils::InterfaceAddressLists(StrArray& ipv4, std::vector<int>* ipv4Indexes, StrArray& ipv6,
                                     std::vector<int>* ipv6Indexes, StrArray& hardware,
                                     std::vector<int>* hardwareIndexes, bool loopback) {
    // These are three separate queries, so an interface that comes or goes in between can show in
    // one list and not in another.
    InterfaceAddresses(ipv4, ipv4Indexes, true, false, false, loopback);
    InterfaceAddresses(ipv6, ipv6Indexes, false, true, false, loopback);
    InterfaceAddresses(hardware, hardwareIndexes, false, false, true, loopback);
    return ipv4.Count() > 0 || ipv6.Count() > 0 || hardware.Count() > 0;
}

bool NetUtils::IsLocalAddressText(const char* text, StrBuf* firstNonLoopback) {
    StrArray all;
    InterfaceAddresses(all, nullptr, true, true, true, true);
    for (int i = 0; i < all.Count(); ++i) {
        const StrBuf* entry = all.Get(i);
        // Done before the comparison, so the matching entry can be taken too. Entries after a
        // match are not looked at, and the string may then stay empty.
        if (firstNonLoopback && firstNonLoopback->IsEmpty() && !IsLoopbackAddress(entry->Text(), true))
            firstNonLoopback->Set(*entry);
        // Compared as text: "::1" can be found, but "0:0:0:0:0:0:0:1" is not.
        if (StrPtr::CompareNoCase(entry->Text(), text) == 0)
            return true;
    }
    return false;
}

bool NetUtils::ResolveAddressTexts(const char* address, StrArray& out) {
    NetPortParser parser(address);
    StrBuf name(parser.Host().IsEmpty() ? parser.Port() : parser.Host());
    bool bracketed = false;
    // The strict form is asked for: "10.1" has one dot and goes on to the resolver, which gives
    // 10.0.0.1. An empty name is handed back as one empty entry.
    if (name.IsEmpty() || IsIpV4Address(name.Text(), false) || IsMacAddress(name.Text(), &bracketed)) {
        out.Put()->Set(name);
        return true;
    }
    if (IsIpV6Address(name.Text())) {
        const char* zone = std::strrchr(name.Text(), '%');
        out.Put()->Set(name.Text(), zone ? int(zone - name.Text()) : name.Length());
        return true;
    }
    addrinfo hints = {};
    // Without a socket type and protocol the resolver would list an address several times, once
    // for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.Text(), nullptr, &hints, &result) != 0)
        return false;
    for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        NumericText(ai->ai_addr, *out.Put());
    }
    freeaddrinfo(result);
    return out.Count() > 0;
}

bool NetUtils::IsIpV4Address(const char* text, bool lenient) {
    if (!*text)
        return false;
    int dots = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '.')
            ++dots;
        else if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return lenient ? dots <= 3 : dots == 3;
}

bool NetUtils::IsIpV6Address(const char* text) {
    if (!*text)
        return false;
    bool bracketed = *text == '[';
    const char* p = text + bracketed;
    int colons = 0, dots = 0, doubled = 0;
    char previous = 0;
    for (; *p; previous = *p, ++p) {
        char c = *p;
        if (c == '%') {
            for (++p; *p; ++p)
                if (!isalnum(static_cast<unsigned char>(*p)))
                    return false;
            break;
        }
        if (c == ']') {
            if (!bracketed || p[1])
                return false;
            continue;
        }
        if (c == ':') {
            // A dotted IPv4 part can only come last, so a colon after a dot is refused.
            if (dots)
                return false;
            ++colons;
            doubled += previous == ':';
        } else if (c == '.') {
            ++dots;
        } else if (!isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // "::1" has 2 colons that form a pair; "1:2:3:4:5:6:7:8" has 7 and needs no pair. The hardware
    // address "00:11:22:33:44:55" has 5 and no pair, which keeps it out.
    return colons >= 2 && (dots == 0 || dots == 3) && (doubled >= 1 || colons == 7);
}

bool NetUtils::IsMacAddress(const char* text, bool* bracketed) {
    bool open = *text == '[';
    // Set from the first character before the text is checked, so it is written even when the
    // answer is false.
    if (bracketed)
        *bracketed = open;
    const char* p = text + open;
    int colons = 0, group = 0;
    for (; *p; ++p) {
        if (*p == ']') {
            if (!open || p[1])
                return false;
            break;
        }
        if (*p == ':') {
            if (group != 2)
                return false;
            ++colons;
            group = 0;
        } else if (isxdigit(static_cast<unsigned char>(*p))) {
            // A third digit ends the check, so an IPv6 group such as "fe80" is refused.
            if (++group > 2)
                return false;
        } else {
            return false;
        }
    }
    return colons == 5 && group > 0;
}

bool NetUtils::IsAnyAddress(const char* text) {
    if (!*text)
        return true;
    // Kept as the system has always answered: 0.0.0.0/7, not /32.
    static const NetIPAddr anyV4("0.0.0.0", 7);
    static const NetIPAddr anyV6("::", 128);
    NetIPAddr addr(text, 0);
    if (addr.GetFamily() == NetIPAddr::IPv4)
        return addr.Match(anyV4);
    if (addr.GetFamily() == NetIPAddr::IPv6)
        return addr.Match(anyV6);
    return false;
}

bool NetUtils::IsLoopbackAddress(const char* text, bool hardwareValue) {
    if (!*text)
        return true;
    // The loopback interface shows this hardware address on Linux; the caller decides whether it
    // counts.
    if (std::strcmp(text, "00:00:00:00:00:00") == 0)
        return hardwareValue;
    static const NetIPAddr loopV4("127.0.0.1", 8);
    static const NetIPAddr loopV6("::1", 128);
    static const NetIPAddr loopMapped("::ffff:127.0.0.1", 104);
    NetIPAddr addr(text, -1);
    if (addr.GetFamily() == NetIPAddr::IPv4)
        return addr.Match(loopV4);
    if (addr.GetFamily() == NetIPAddr::IPv6)
        return addr.Match(loopV6) || addr.Match(loopMapped);
    // Host names end here, "localhost" included, as nothing is looked up.
    return false;
}
