// Whether the host of a server address is this machine, the condition for recording a server's
// key without a human look: loopback and interface addresses are, other machines are not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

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
    for (const Row& r : rows)
        EXPECT_EQ(ListenerOwner::IsLocalHost(r.host.c_str()), r.local) << "'" << r.host << "'";
}

} // namespace
