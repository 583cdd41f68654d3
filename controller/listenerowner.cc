#include "controller/listenerowner.h"

#include <dirent.h>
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
