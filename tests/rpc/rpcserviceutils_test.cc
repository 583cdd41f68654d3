// Dropping a listen host that this machine cannot bind, with real binds; the
// daylight-saving flag of a broken-down time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "rpc/rpcservice.h"

namespace {

TEST(RpcServiceUtils, DropUnboundHost) {
    struct Row {
        const char* address;
        int dropped;
        const char* out;
    } rows[] = {
        {"127.0.0.1:0", 0, ""},
        {"tcp:127.0.0.1:0", 0, ""},
        {"1666", 0, ""},  // no host to drop
        // 192.0.2.1 is a documentation address, on no host's interfaces.
        {"192.0.2.1:1666", 1, ":1666"},
        {"tcp4:192.0.2.1:1666", 1, "tcp4::1666"},
    };
    for (const Row& r : rows) {
        StrBuf out;
        EXPECT_EQ(RpcService::DropUnboundHost(r.address, out), r.dropped) << r.address;
        EXPECT_EQ(std::string(out.Text()), r.out) << r.address;
    }
}

// The flag set is the one mktime then honours: the same wall-clock time an
// hour apart under a zone that keeps daylight saving.
TEST(RpcServiceUtils, SetDaylightFlagReturnsThePreviousOne) {
    struct tm t = {};
    t.tm_isdst = -1;
    EXPECT_EQ(RpcService::SetDaylightFlag(&t, 1), -1);
    EXPECT_EQ(RpcService::SetDaylightFlag(&t, 0), 1);
    EXPECT_EQ(RpcService::SetDaylightFlag(&t, 0), 0);
    EXPECT_EQ(t.tm_isdst, 0);

    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct tm summer = {};
    summer.tm_year = 124;
    summer.tm_mon = 6;
    summer.tm_mday = 1;
    summer.tm_hour = 12;
    struct tm asWinter = summer;
    RpcService::SetDaylightFlag(&summer, 1);
    RpcService::SetDaylightFlag(&asWinter, 0);
    EXPECT_EQ(mktime(&asWinter) - mktime(&summer), 3600);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
