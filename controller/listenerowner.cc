#include "controller/listenerowner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// The state column of a listening socket in /proc/net/tcp and tcp6.
constexpr unsigned long kListenState = 0x0A;

// Inodes of the listening sockets on the port, from one table: each line holds
// "sl local:port remote:port st queues timer retransmits uid timeout inode ...".
void ListeningInodes(const char* table, int port, std::set<unsigned long>& out)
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
        char local[128], remote[128];
        unsigned long state = 0, inode = 0;
        if (std::sscanf(line, " %*[^:]: %127s %127s %lx %*s %*s %*s %*s %*s %lu", local, remote, &state,
                        &inode) != 4)
            continue;
        const char* colon = std::strrchr(local, ':');
        if (!colon || state != kListenState || inode == 0)
            continue;
        if (std::strtol(colon + 1, nullptr, 16) == port)
            out.insert(inode);
    }
    std::fclose(f);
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

bool IsInterfaceAddress(int family, const void* address)
{
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return false;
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
    return found;
}

bool IsLocalV4(const in_addr& a4)
{
    return (ntohl(a4.s_addr) >> 24) == 127 || IsInterfaceAddress(AF_INET, &a4);
}

} // namespace

bool ListenerOwner::IsLocalHost(const char* host)
{
    std::string text(host ? host : "");
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (size_t zone = text.find('%'); zone != std::string::npos)
        text.resize(zone);
    if (text.empty() || text == "localhost")
        return true;
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1)
        return IsLocalV4(a4);
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1)
        return false;
    if (MappedV4(a6, &a4))
        return IsLocalV4(a4);
    return IN6_IS_ADDR_LOOPBACK(&a6) || IsInterfaceAddress(AF_INET6, &a6);
}
