#include "controller/listenerowner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "net/netutils.h"

namespace {

// The state column of a listening socket in /proc/net/tcp and tcp6.
constexpr unsigned long kListenState = 0x0A;

// One socket line of /proc/net/tcp or tcp6:
// "sl local:port remote:port st queues timer retransmits uid timeout inode ...".
struct TableRow {
    char local[128] = "", remote[128] = "";
    unsigned long state = 0, inode = 0;
    int uid = -1;
};

// Calls `each` with every socket line of the table, until it returns false.
void ForEachRow(const char* table, const std::function<bool(const TableRow&)>& each)
{
    FILE* f = std::fopen(table, "re");
    if (!f)
        return;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        TableRow row;
        if (std::sscanf(line, " %*[^:]: %127s %127s %lx %*s %*s %*s %d %*s %lu", row.local, row.remote, &row.state,
                        &row.uid, &row.inode) != 5)
            continue;
        if (!each(row))
            break;
    }
    std::fclose(f);
}

// Inodes of the listening sockets on the port, from one table.
void ListeningInodes(const char* table, int port, std::set<unsigned long>& out)
{
    ForEachRow(table, [&](const TableRow& row) {
        const char* colon = std::strrchr(row.local, ':');
        if (colon && row.state == kListenState && row.inode != 0 && std::strtol(colon + 1, nullptr, 16) == port)
            out.insert(row.inode);
        return true;
    });
}

// Inodes of the sockets the process holds open.
void SocketInodes(int pid, std::set<unsigned long>& out)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        std::string link = dir + "/" + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            out.insert(inode);
    }
    closedir(d);
}

} // namespace

namespace {

// A TCP address in the one form both tables can be compared in: IPv4 as ::ffff:a.b.c.d.
struct TcpAddress {
    unsigned char ip[16] = {};
    unsigned port = 0;

    bool operator==(const TcpAddress& o) const { return port == o.port && std::memcmp(ip, o.ip, 16) == 0; }
};

void MapV4(const void* v4, unsigned char ip[16])
{
    std::memset(ip, 0, 16);
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip + 12, v4, 4);
}

bool FromSockaddr(const sockaddr_storage& ss, TcpAddress* out)
{
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        MapV4(&a->sin_addr, out->ip);
        out->port = ntohs(a->sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        std::memcpy(out->ip, &a->sin6_addr, 16);
        out->port = ntohs(a->sin6_port);
        return true;
    }
    return false;
}

// An address field of the tables, "HEX:PORT": 8 hex digits (tcp) or 32 (tcp6), each group of 8
// a 32-bit word of the address as it lies in memory, written in this machine's byte order.
bool FromTableField(const char* field, TcpAddress* out)
{
    const char* colon = std::strchr(field, ':');
    size_t digits = colon ? size_t(colon - field) : 0;
    if (digits != 8 && digits != 32)
        return false;
    unsigned char raw[16];
    for (size_t word = 0; word < digits / 8; ++word) {
        char text[9];
        std::memcpy(text, field + word * 8, 8);
        text[8] = 0;
        uint32_t value = uint32_t(std::strtoul(text, nullptr, 16));
        std::memcpy(raw + word * 4, &value, 4);
    }
    if (digits == 8)
        MapV4(raw, out->ip);
    else
        std::memcpy(out->ip, raw, 16);
    out->port = unsigned(std::strtoul(colon + 1, nullptr, 16));
    return true;
}

bool SearchTable(const char* table, const TcpAddress& local, const TcpAddress& remote, ListenerOwner::ServerEnd* out)
{
    bool found = false;
    ForEachRow(table, [&](const TableRow& row) {
        TcpAddress l, r;
        // A row with no inode is a connection already closed, listed under root until it times
        // out: nobody's end of a live connection.
        if (row.inode != 0 && FromTableField(row.local, &l) && FromTableField(row.remote, &r) && l == local &&
            r == remote) {
            out->uid = row.uid;
            out->inode = row.inode;
            found = true;
        }
        return !found;
    });
    return found;
}

} // namespace

bool ListenerOwner::FindServerEnd(int fd, ServerEnd* out)
{
    sockaddr_storage own {}, peer {};
    socklen_t ownLength = sizeof own, peerLength = sizeof peer;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return false;
    TcpAddress ours, theirs;
    if (!FromSockaddr(own, &ours) || !FromSockaddr(peer, &theirs))
        return false;
    // The server's end lists the peer as its local address and us as its remote one.
    return SearchTable("/proc/net/tcp", theirs, ours, out) || SearchTable("/proc/net/tcp6", theirs, ours, out);
}

ListenerOwner::Place ListenerOwner::PeerPlace(int fd)
{
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return Place::Unknown;
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    if (!text[0])
        return Place::Unknown;
    return HostPlace(text);
}

bool ListenerOwner::Holds(int pid, unsigned long inode)
{
    if (pid <= 1 || inode == 0)
        return false;
    std::set<unsigned long> held;
    SocketInodes(pid, held);
    return held.count(inode) != 0;
}

int ListenerOwner::PortNumber(const char* port)
{
    if (!port || !*port || NetUtils::PortOutOfRange(port))
        return 0;
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(nullptr, port, &hints, &found) != 0 || !found)
        return 0;
    int number = NetUtils::Port(found->ai_addr);
    freeaddrinfo(found);
    return number < 0 ? 0 : number;
}

bool ListenerOwner::OwnsPort(int pid, int port)
{
    if (pid <= 1 || port <= 0 || port > 65535)
        return false;
    std::set<unsigned long> listening, held;
    ListeningInodes("/proc/net/tcp", port, listening);
    ListeningInodes("/proc/net/tcp6", port, listening);
    if (listening.empty())
        return false;
    SocketInodes(pid, held);
    for (unsigned long inode : listening)
        if (!held.count(inode))
            return false;
    return true;
}

namespace {

// An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d) as that IPv4 address.
bool MappedV4(const in6_addr& a6, in_addr* a4)
{
    if (!IN6_IS_ADDR_V4MAPPED(&a6))
        return false;
    std::memcpy(&a4->s_addr, a6.s6_addr + 12, 4);
    return true;
}

using Place = ListenerOwner::Place;

// Local when one of this machine's interfaces has the address; Unknown when the interfaces
// cannot be listed.
Place InterfacePlace(int family, const void* address)
{
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return Place::Unknown;
    bool found = false;
    for (struct ifaddrs* i = all; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != family)
            continue;
        if (family == AF_INET)
            found = std::memcmp(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, address, sizeof(in_addr)) == 0;
        else
            found = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, address,
                                sizeof(in6_addr)) == 0;
    }
    freeifaddrs(all);
    return found ? Place::Local : Place::Remote;
}

Place V4Place(const in_addr& a4)
{
    if ((ntohl(a4.s_addr) >> 24) == 127)
        return Place::Local;
    return InterfacePlace(AF_INET, &a4);
}

} // namespace

ListenerOwner::Place ListenerOwner::HostPlace(const char* host)
{
    std::string text(host ? host : "");
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (size_t zone = text.find('%'); zone != std::string::npos)
        text.resize(zone);
    if (text.empty() || text == "localhost")
        return Place::Local;
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1)
        return V4Place(a4);
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1)
        return Place::Remote;
    if (MappedV4(a6, &a4))
        return V4Place(a4);
    if (IN6_IS_ADDR_LOOPBACK(&a6))
        return Place::Local;
    return InterfacePlace(AF_INET6, &a6);
}

bool ListenerOwner::IsLocalHost(const char* host)
{
    return HostPlace(host) == Place::Local;
}
