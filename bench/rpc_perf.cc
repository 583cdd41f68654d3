// Rpc: small "echo"-style round trips (a call answered by a call) beside a
// Python TCP_NODELAY ping-pong on loopback, and a one-way stream of invokes
// carrying 64 KiB each under the flow control beside a raw TCP copy of the
// same bytes. Prints the round-trip time ratio (ours / Python's, target at
// most 1.0) and, last, the stream's throughput ratio (ours / raw TCP, target
// at least 0.6) as "ratio: X".
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "loopback.h"
#include "net/endpoint.h"
#include "net/tcp.h"
#include "rpc/rpc.h"
#include "rpc/rpcservice.h"
#include "support/error.h"

namespace {

constexpr int kRoundTrips = 20000;
constexpr int kSmall = 64;
constexpr long kStreamMessages = 16384;  // of 64 KiB: 1 GiB, long enough to time under load
const std::string kBlock = TextLikeBlock(64 * 1024);
long streamed = 0;

void Ping(Rpc* rpc, Error*) { rpc->Invoke("pong"); }
void Pong(Rpc* rpc, Error*) { rpc->EndDispatch(); }
void Bulk(Rpc* rpc, Error*) { streamed += rpc->GetVar("data")->Length(); }

const RpcDispatch kServer[] = {{"ping", Ping}, {"bulk", Bulk}, {nullptr, nullptr}};
const RpcDispatch kClient[] = {{"pong", Pong}, {nullptr, nullptr}};

// Runs `client` against a server that dispatches until released.
double WithServer(void (*client)(Rpc&)) {
    Error e;
    RpcService server;
    server.SetEndpoint("127.0.0.1:0", &e);
    server.SetRole(RpcService::Accept);
    server.AddDispatcher(kServer);
    server.Listen(&e);
    int port = NetTcpEndPoint::ListeningPortOf(server.EndPoint()->GetFd());
    std::thread thread([&] {
        Rpc rpc(&server);
        Error ae;
        rpc.Connect(&ae);
        rpc.DispatchUntilRelease();
        rpc.Invoke("release");
        rpc.Disconnect();
    });
    RpcService service;
    service.SetEndpoint(("127.0.0.1:" + std::to_string(port)).c_str(), &e);
    service.AddDispatcher(kClient);
    Rpc rpc(&service);
    rpc.Connect(&e);
    auto start = std::chrono::steady_clock::now();
    client(rpc);
    rpc.Invoke("release");
    rpc.DispatchUntilRelease();
    double seconds = Seconds(start);
    rpc.Disconnect();
    thread.join();
    return seconds;
}

void RoundTrips(Rpc& rpc) {
    std::string arg(kSmall, 'p');
    for (int i = 0; i < kRoundTrips; ++i) {
        rpc.SetVar("arg", StrPtr(arg.data(), int(arg.size())));
        rpc.Invoke("ping");
        rpc.DispatchUntilRelease();
    }
}

void Stream(Rpc& rpc) {
    for (long i = 0; i < kStreamMessages; ++i) {
        rpc.SetVar("data", StrPtr(kBlock.data(), int(kBlock.size())));
        rpc.InvokeCounted("bulk");
    }
    rpc.FlushUntilAcknowledged();
}

double PythonPingPong() {
    std::string command = std::string("python3 ") + TQ_BENCH_DIR "/pingpong.py " + std::to_string(kRoundTrips) + " " +
                          std::to_string(kSmall);
    FILE* p = popen(command.c_str(), "r");
    double seconds = 0;
    if (p && std::fscanf(p, "%lf", &seconds) != 1) seconds = 0;
    if (p) pclose(p);
    return seconds;
}

}  // namespace

int main() {
    double ours = WithServer(RoundTrips);
    double python = PythonPingPong();
    double raw = RawTcpCopy(kBlock, kStreamMessages);
    double stream = WithServer(Stream);
    double mib = double(kStreamMessages) * double(kBlock.size()) / double(1 << 20);
    std::printf("%d round trips: rpc %.2f s, python ping-pong %.2f s\n", kRoundTrips, ours, python);
    std::printf("round-trip time ratio (rpc / python, target at most 1.0): %.2f\n", ours / python);
    std::printf("stream of %ld invokes of 64 KiB: rpc %.2f s (%.0f MiB/s), raw TCP %.2f s (%.0f MiB/s)%s\n",
                kStreamMessages, stream, mib / stream, raw, mib / raw,
                streamed == kStreamMessages * long(kBlock.size()) ? "" : " (short!)");
    std::printf("stream throughput ratio (rpc / raw TCP, target at least 0.6)\n");
    std::printf("ratio: %.2f\n", raw / stream);
}
