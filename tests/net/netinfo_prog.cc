// Prints what the network utilities see of this machine's interfaces, for
// tests that build interfaces in a private network namespace:
//   netinfo_prog mac TEXT      -> "found=N v4=... v6=..."
//   netinfo_prog list          -> one "kind address index" line per entry
//   netinfo_prog parse ADDRESS -> "host=... type=N"
//   netinfo_prog sockopts      -> sets the tunable-driven options on one socket
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "net/netutils.h"
#include "net/portparser.h"
#include "support/settingstable.h"
#include "support/vararray.h"

namespace {

void PrintList(const char* kind, bool v4, bool v6, bool hw) {
    StrArray list;
    std::vector<int> indexes;
    NetUtils::InterfaceAddresses(list, &indexes, v4, v6, hw, true);
    for (int i = 0; i < list.Count(); ++i)
        std::printf("%s %s %d\n", kind, list.Get(i)->Text(), indexes[size_t(i)]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && !std::strcmp(argv[1], "mac")) {
        StrBuf v4, v6;
        bool found = NetUtils::MacToAddresses(argv[2], v4, v6);
        std::printf("found=%d v4=%s v6=%s\n", found, v4.Text(), v6.Text());
        return 0;
    }
    if (argc == 2 && !std::strcmp(argv[1], "list")) {
        PrintList("inet", true, false, false);
        PrintList("inet6", false, true, false);
        PrintList("link", false, false, true);
        return 0;
    }
    if (argc == 3 && !std::strcmp(argv[1], "parse")) {
        NetPortParser p(argv[2]);
        std::printf("host=%s type=%d\n", p.Host().Text(), p.Type());
        return 0;
    }
    if (argc == 2 && !std::strcmp(argv[1], "sockopts")) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        NetUtils::SetNagle(fd, 0);
        NetUtils::SetNagle(fd, 2);
        NetUtils::SetQuickAck(fd, 0);
        NetUtils::SetQuickAck(fd, 1);
        SettingsTable::SetValue(TuneNetAutotune, 1);
        NetUtils::SetupSocketSizes(fd, 0);
        SettingsTable::SetValue(TuneNetAutotune, 0);
        SettingsTable::SetValue(TuneNetTcpsize, 8 << 20);
        NetUtils::SetupSocketSizes(fd, 0);
        return 0;
    }
    return 2;
}
