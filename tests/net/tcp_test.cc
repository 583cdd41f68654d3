// The TCP endpoint and transport over real loopback sockets: both ends in
// this process, the listener on port 0 and its real port read back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "common/values.h"
#include "net/endpoint.h"
#include "net/msgs.h"
#include "net/tcp.h"

namespace {

struct Listener {
    explicit Listener(const std::string& address) : end(NetEndPoint::MakeForPort(address.c_str(), &e)) {
        end->Listen(&e);
    }
    // The address of the listening port for a client, under `prefix`.
    std::string ClientAddress(const std::string& host) const {
        return host + ":" + std::to_string(NetTcpEndPoint::ListeningPortOf(end->GetFd()));
    }
    Error e;
    std::unique_ptr<NetEndPoint> end;
};

TEST(TcpTransport, ExchangesBytesBothWays) {
    struct Row {
        const char* listen;
        const char* connectHost;
    } rows[] = {
        { "127.0.0.1:0", "127.0.0.1" },
        { "tcp6:[::1]:0", "tcp6:[::1]" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.listen);
        Listener l(row.listen);
        ASSERT_FALSE(l.e.Test()) << Messages(l.e);
        Error ce;
        std::unique_ptr<NetEndPoint> client(NetEndPoint::MakeForPort(l.ClientAddress(row.connectHost).c_str(), &ce));
        std::unique_ptr<NetTransport> c(client->Connect(&ce));
        ASSERT_TRUE(c) << Messages(ce);
        Error ae;
        std::unique_ptr<NetTransport> s(l.end->Accept(nullptr, &ae));
        ASSERT_TRUE(s) << Messages(ae);
        EXPECT_TRUE(s->IsAccepted());
        EXPECT_FALSE(c->IsAccepted());

        c->Send("hello", 5, &ce);
        ASSERT_FALSE(ce.Test()) << Messages(ce);
        char buf[16];
        int n = s->Receive(buf, sizeof buf, &ae);
        ASSERT_EQ(5, n) << Messages(ae);
        EXPECT_EQ("hello", std::string(buf, 5));
        s->Send("back", 4, &ae);
        EXPECT_EQ(4, c->Receive(buf, sizeof buf, &ce));
        EXPECT_EQ("back", std::string(buf, 4));
    }
}

}  // namespace
