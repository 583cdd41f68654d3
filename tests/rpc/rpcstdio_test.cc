// RPC over "rsh:" and "jsh:" addresses: a command's standard input and
// output as the connection, with cat as a loop, the foreign wire peer and our
// own stdio server as real servers, and commands that end at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/values.h"
#include "rpc/rpc.h"
#include "rpc/rpcservice.h"

namespace {

using nlohmann::json;

std::atomic<long> bulkBackBytes{0};
void BulkBack(Rpc* rpc, Error*) { bulkBackBytes += rpc->GetVar("data")->Length(); }
const RpcDispatch kClientTable[] = {{"bulkback", BulkBack}, {nullptr, nullptr}};

std::string TempName(const char* tag) {
    return std::string("/tmp/tq-stdio-") + tag + "-" + std::to_string(getpid());
}

TEST(RpcStdio, CatLoopsEveryFrameBack) {
    for (const char* address : {"rsh:cat", "jsh:cat"}) {
        SCOPED_TRACE(address);
        RpcService service;
        Error e;
        service.SetEndpoint(address, &e);
        Rpc rpc(&service);
        rpc.Connect(&e);
        ASSERT_FALSE(e.Test()) << Messages(e);
        rpc.SetVar("arg", "came back");
        testing::internal::CaptureStdout();
        rpc.Invoke("echo");
        rpc.Invoke("release");
        // Our own "protocol", "echo" and "release" arrive and are dispatched here.
        rpc.DispatchUntilRelease();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "came back\n");
        EXPECT_FALSE(rpc.RecvError().Test()) << Messages(rpc.RecvError());
        rpc.Disconnect();
    }
}

TEST(RpcStdio, ForeignPeerServesOnItsStandardStreams) {
    for (const char* kind : {"rsh", "jsh"}) {
        SCOPED_TRACE(kind);
        std::string out = TempName(kind);
        std::string address = std::string(kind) + ":python3 " TQ_SOURCE_DIR "/tests/rpc/peer.py stdio " + out + " serve";
        {
            RpcService service;
            Error e;
            service.SetEndpoint(address.c_str(), &e);
            Rpc rpc(&service);
            rpc.Connect(&e);
            ASSERT_FALSE(e.Test()) << Messages(e);
            rpc.Invoke("hello");
            rpc.DispatchUntilRelease();
            EXPECT_EQ(rpc.GetPeerLevel(), 99);
            rpc.Invoke("bye");
            rpc.Disconnect();
        }  // the service's endpoint waits for the peer
        std::ifstream in(out);
        std::vector<json> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
        std::remove(out.c_str());
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[1]["message"], json::parse(R"([["func","hello",5]])"));
        EXPECT_EQ(lines[2]["message"],
                  json::parse(R"([["himark","2000",4],["fseq","123",3],["rseq","4",1],["extra","x",1],["func","flush2",6]])"));
        EXPECT_EQ(lines[3]["message"], json::parse(R"([["func","bye",3]])"));
    }
}

// Both sides send megabytes at once over a connection that moves one
// direction at a time; flow control must keep them from blocking each other.
TEST(RpcStdio, LargeTwoWayExchangeWithOurServer) {
    for (const char* kind : {"rsh", "jsh"}) {
        SCOPED_TRACE(kind);
        bulkBackBytes = 0;
        std::string self = std::string(kind) + ":x";
        std::string address = std::string(kind) + ":" TQ_TEST_HELPER_DIR "/rpcstdio_prog " + self;
        RpcService service;
        Error e;
        service.SetEndpoint(address.c_str(), &e);
        service.AddDispatcher(kClientTable);
        Rpc rpc(&service);
        rpc.Connect(&e);
        ASSERT_FALSE(e.Test()) << Messages(e);
        if (std::string(kind) == "rsh") rpc.Invoke("hello");  // a stray print must not reach us
        std::string data(256 * 1024, 'q');
        const int messages = 24;
        for (int i = 0; i < messages; ++i) {
            data[size_t(i)] = char('a' + i);
            rpc.SetVar("data", StrPtr(data.data(), int(data.size())));
            rpc.InvokeCounted("bulk");
        }
        rpc.FlushUntilAcknowledged();
        rpc.Invoke("release");
        rpc.DispatchUntilRelease();
        rpc.Invoke("release");
        rpc.Disconnect();
        EXPECT_EQ(bulkBackBytes.load(), long(messages) * long(data.size()));
        EXPECT_FALSE(rpc.RecvError().Test()) << Messages(rpc.RecvError());
        EXPECT_FALSE(rpc.SendError().Test()) << Messages(rpc.SendError());
    }
}

// socat hands each TCP connection to our stdio server as its standard
// streams (one socket pair, as "rsh" gives).
TEST(RpcStdio, StdioServerBehindSocat) {
    HeldPort port;
    std::string listen = "TCP-LISTEN:" + port.Text() + ",bind=127.0.0.1,reuseaddr";
    std::string exec = "EXEC:" TQ_TEST_HELPER_DIR "/rpcstdio_prog rsh";
    pid_t socat = fork();
    if (socat == 0) {
        execlp("socat", "socat", listen.c_str(), exec.c_str(), nullptr);
        _exit(127);
    }
    std::string address = "127.0.0.1:" + port.Text();
    RpcService service;
    Error e;
    service.SetEndpoint(address.c_str(), &e);
    service.AddDispatcher(kClientTable);
    Rpc rpc(&service);
    for (int attempt = 0; attempt < 200; ++attempt) {  // until socat listens
        e.Clear();
        rpc.Connect(&e);
        if (!e.Test()) break;
        usleep(50 * 1000);
    }
    ASSERT_FALSE(e.Test()) << Messages(e);
    bulkBackBytes = 0;
    rpc.SetVar("data", "through socat");
    rpc.InvokeCounted("bulk");
    rpc.FlushUntilAcknowledged();
    rpc.Invoke("release");
    rpc.DispatchUntilRelease();
    rpc.Invoke("release");
    rpc.Disconnect();
    EXPECT_EQ(bulkBackBytes.load(), 13);
    int status = 0;
    waitpid(socat, &status, 0);  // socat ends with its one connection
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With the default SIGPIPE action restored, a command that is gone before
// we write must still end in a reported failure, not in our death.
TEST(RpcStdio, CommandThatExitsAtOnceIsAnError) {
    for (const char* address : {"rsh:true", "jsh:true", "rsh:/nonexistent/tq-command"}) {
        SCOPED_TRACE(address);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            close(out[0]);
            RpcService service;
            Error e;
            service.SetEndpoint(address, &e);
            Rpc rpc(&service);
            rpc.Connect(&e);
            std::string text = Messages(e);
            if (!e.Test()) {
                usleep(200 * 1000);  // not needed for the outcome; makes the gone child likely
                std::string data(1 << 20, 'x');
                rpc.SetVar("data", StrPtr(data.data(), int(data.size())));
                rpc.Invoke("bulk");
                rpc.Flush();
                rpc.DispatchUntilRelease();
                text = Messages(rpc.SendError()) + "|" + Messages(rpc.RecvError());
            }
            if (write(out[1], text.data(), text.size()) < 0) _exit(3);
            _exit(0);
        }
        close(out[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(text, "|") << "no failure was reported";
        EXPECT_FALSE(text.empty());
        std::printf("%s: %s\n", address, text.c_str());
    }
}

}  // namespace
