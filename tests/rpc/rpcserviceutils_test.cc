// Dropping a listen host that this machine cannot bind, with real binds.
#include <gtest/gtest.h>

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

}  // namespace
