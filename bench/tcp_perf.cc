// Throughput of one 1 GiB one-way transfer over loopback through the TCP
// transport (sending and receiving ends both ours) beside the same bytes
// copied by Python's socket.sendfile into a recv_into loop. Usage: tcp_perf
// [directory for the 1 GiB sparse file, default /tmp]. Best of three runs each;
// the last line is "ratio: X", our throughput divided by the outside tool's
// (above 1 is faster than the tool).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.h"
#include "net/tcp.h"
#include "support/error.h"

namespace {

constexpr long long kTotal = 1ll << 30;
constexpr int kChunk = 1 << 20;

void Fail(const char* what, const Error& e) {
    StrBuf text;
    e.Format(&text);
    std::fprintf(stderr, "%s: %s\n", what, text.Text());
    std::exit(1);
}

double Ours() {
    Error e;
    std::unique_ptr<NetEndPoint> server(NetEndPoint::MakeForPort("127.0.0.1:0", &e));
    server->Listen(&e);
    if (e.Test())
        Fail("listen", e);
    std::string address = "127.0.0.1:" + std::to_string(NetTcpEndPoint::ListeningPortOf(server->GetFd()));
    auto start = std::chrono::steady_clock::now();
    std::thread sender([&address] {
        Error se;
        std::unique_ptr<NetEndPoint> client(NetEndPoint::MakeForPort(address.c_str(), &se));
        std::unique_ptr<NetTransport> c(client->Connect(&se));
        std::vector<char> chunk(kChunk, 'x');
        for (long long sent = 0; c && sent < kTotal && !se.Test(); sent += kChunk)
            c->Send(chunk.data(), kChunk, &se);
        if (se.Test())
            Fail("send", se);
        c->Close();
    });
    std::unique_ptr<NetTransport> s(server->Accept(nullptr, &e));
    if (!s)
        Fail("accept", e);
    std::vector<char> buffer(kChunk);
    long long got = 0;
    for (int n; (n = s->Receive(buffer.data(), kChunk, &e)) > 0;)
        got += n;
    sender.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (e.Test() || got != kTotal)
        Fail("receive", e);
    return seconds;
}

const char* kPython = R"(
import os, socket, sys, threading, time
path = sys.argv[1]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
port = srv.getsockname()[1]
def send():
    c = socket.create_connection(("127.0.0.1", port))
    with open(path, "rb") as f:
        c.sendfile(f)
    c.close()
start = time.monotonic()
t = threading.Thread(target=send)
t.start()
s, _ = srv.accept()
view = memoryview(bytearray(1 << 20))
got = 0
while True:
    n = s.recv_into(view)
    if not n:
        break
    got += n
t.join()
print(time.monotonic() - start, got)
)";

double Tool(const std::string& file) {
    std::string script = "/tmp/tq_tcp_perf_" + std::to_string(getpid()) + ".py";
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(kPython, f);
    std::fclose(f);
    std::string command = "python3 " + script + " " + file;
    FILE* p = popen(command.c_str(), "r");
    double seconds = 0;
    long long got = 0;
    if (!p || std::fscanf(p, "%lf %lld", &seconds, &got) != 2 || got != kTotal) {
        std::fprintf(stderr, "python copy failed\n");
        std::exit(1);
    }
    pclose(p);
    unlink(script.c_str());
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    std::string file = dir + "/tq_tcp_perf_" + std::to_string(getpid());
    // Sparse: the tool sends zeros from the page cache, never from a disk.
    if (truncate(file.c_str(), 0) != 0 && errno != ENOENT)
        return 1;
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f || ftruncate(fileno(f), kTotal) != 0)
        return 1;
    std::fclose(f);
    double ours = 1e9, tool = 1e9;
    for (int round = 0; round < 3; ++round) {
        ours = std::min(ours, Ours());
        tool = std::min(tool, Tool(file));
    }
    unlink(file.c_str());
    std::printf("NetTcpTransport: %.3f s, %.0f MiB/s\n", ours, 1024 / ours);
    std::printf("python sendfile: %.3f s, %.0f MiB/s\n", tool, 1024 / tool);
    std::printf("ratio: %.2f\n", tool / ours);
    return 0;
}
