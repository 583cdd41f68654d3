// The TLS transport beside openssl, in one run, with one RSA-4096 key and
// TLS 1.2 with ECDHE-RSA-AES128-GCM-SHA256 on both sides:
// - handshakes per second of our server and of `openssl s_server`, each
//   driven by `openssl s_time -new`;
// - bulk throughput of framed RPC messages over TLS between our client and
//   server, and of the same number of bytes through `openssl s_client` into
//   `openssl s_server`.
// Prints each figure and the ratios (ours / openssl's; above 1 is faster),
// `ratio: X` (the lower of the two) last.
// Usage: tls_perf [seconds of handshakes] [MiB of bulk]   (defaults 5 and 256)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "net/endpoint.h"
#include "net/tcp.h"
#include "rpc/rpcbuffer.h"
#include "rpc/rpctransport.h"
#include "support/error.h"
#include "support/settingstable.h"

namespace {

using Clock = std::chrono::steady_clock;
// s_time offers this one suite under TLS 1.2, so whichever server answers has to agree on it or
// the handshake fails.
const char* const kCipher = "ECDHE-RSA-AES128-GCM-SHA256";

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The command's exit status is dropped and a failed popen gives an empty string, so callers judge
// success by the text they get back.
std::string Output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

void Shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Listening on port 0 makes the kernel pick a number. The probe endpoint is destroyed on return,
// leaving the port for an openssl server that needs it on its command line.
int FreePort() {
    Error e;
    std::unique_ptr<NetEndPoint> probe(NetEndPoint::MakeForPort("127.0.0.1:0", &e));
    probe->Listen(&e);
    return NetTcpEndPoint::ListeningPortOf(probe->GetFd());
}

// Connections per second that s_time reached against the port.
double STime(int port, int seconds) {
    std::string out = Output("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                             std::to_string(seconds) + " -tls1_2 -cipher " + kCipher + " 2>&1");
    std::smatch m;
    // The words "real seconds" pick the wall-clock line of the report: "1500 connections in 6 real
    // seconds" gives 1500 / 6 = 250 per second. No match means that s_time failed, and its output
    // is shown.
    if (!std::regex_search(out, m, std::regex("(\\d+) connections in ([0-9.]+) real seconds"))) {
        std::fprintf(stderr, "s_time: %s\n", out.c_str());
        std::exit(1);
    }
    return std::stod(m[1]) / std::stod(m[2]);
}

double OurHandshakes(int seconds) {
    Error e;
    std::unique_ptr<NetEndPoint> listen(NetEndPoint::MakeForPort("ssl:127.0.0.1:0", &e));
    listen->Listen(&e);
    if (e.Test()) {
        std::fprintf(stderr, "listen failed\n");
        std::exit(1);
    }
    int port = NetTcpEndPoint::ListeningPortOf(listen->GetFd());
    std::atomic<bool> done{ false };
    std::thread server([&] {
        // Connections are served one at a time, each with a fresh Error, so a failed handshake
        // does not carry over to the next client.
        while (!done) {
            Error ae;
            std::unique_ptr<NetTransport> t(listen->Accept(nullptr, &ae));
            if (!t)
                continue;
            t->DoHandshake(&ae);
            char byte;
            // Waits until the client sends a byte or closes, so the transport is not destroyed
            // straight after the handshake.
            t->Receive(&byte, 1, &ae);
        }
    });
    double rate = STime(port, seconds);
    // Set before the extra connection: the thread tests the flag between connections, so in the
    // reverse order it could block in Accept again and the join would never return.
    done = true;
    // One more connection lets the accepting thread see the flag.
    Output("echo | timeout 5 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1");
    server.join();
    return rate;
}

double OpensslHandshakes(int seconds, const std::string& dir) {
    int port = FreePort();
    std::string p = std::to_string(port);
    // The sleep holds the server's standard input open for longer than the measurement (15 s for a
    // 5 s run). `$!` is the last process of the background pipeline, so the pid file names openssl
    // and not the sleep.
    Shell("(sleep " + std::to_string(seconds + 10) + " | openssl s_server -quiet -accept 127.0.0.1:" + p + " -cert " +
          dir + "/certificate.txt -key " + dir + "/privatekey.txt >/dev/null 2>&1 & echo $! > /tmp/tqtls_s_server.pid)");
    // Polls for up to 200 * 0.05 = 10 s. The space after the port keeps 4433 from matching 44330.
    Shell("for i in $(seq 200); do ss -ltn | grep -q ':" + p + " ' && break; sleep 0.05; done");
    double rate = STime(port, seconds);
    // The status of `rm -f` is what Shell sees, so a server that has already exited does not end
    // the benchmark.
    Shell("kill $(cat /tmp/tqtls_s_server.pid) 2>/dev/null; rm -f /tmp/tqtls_s_server.pid");
    return rate;
}

// Sends whole 1 MiB messages, so `bytes` has to be a multiple of 1 MiB for the rate to be exact;
// main ensures this by shifting. The time covers connecting and the handshake as well as the data.
double OurBulk(long long bytes) {
    Error e;
    std::unique_ptr<NetEndPoint> listen(NetEndPoint::MakeForPort("ssl:127.0.0.1:0", &e));
    listen->Listen(&e);
    std::string address = "ssl:127.0.0.1:" + std::to_string(NetTcpEndPoint::ListeningPortOf(listen->GetFd()));
    const int chunk = 1 << 20;
    long long messages = bytes / chunk;
    std::string data(size_t(chunk), 'b');
    auto start = Clock::now();
    std::thread server([&] {
        Error ae;
        NetTransport* a = listen->Accept(nullptr, &ae);
        if (!a)
            return;
        RpcTransport t(a);
        Error re, se;
        for (long long i = 0; i < messages; ++i) {
            RpcRecvBuffer in;
            // Any result but 1 ends the loop early, so a broken connection cannot keep this
            // thread, and the join on it, waiting for the full count.
            if (t.Receive(in, &re, &se) != 1)
                break;
        }
        t.Close();
    });
    std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(address.c_str(), &e));
    NetTransport* c = end->Connect(&e);
    c->DoHandshake(&e);
    // This benchmark is its own trust check: it talks to the server it made.
    c->TrustServer();
    RpcTransport t(c);
    Error re, se;
    for (long long i = 0; i < messages; ++i) {
        RpcSendBuffer b;
        b.SetVar(StrPtr("data"), StrPtr(data.data(), chunk));
        b.SetVar(StrPtr("func"), StrPtr("bulk"));
        t.Send(b, &re, &se);
    }
    // Whatever is still buffered must go out before the join, because the server thread waits for
    // its full count of messages.
    t.Flush(&re, &se);
    server.join();
    // Taken after the join, so the clock stops once the receiver has finished, not when the last
    // send returns.
    double s = Seconds(start);
    t.Close();
    if (se.Test()) {
        std::fprintf(stderr, "bulk send failed\n");
        std::exit(1);
    }
    // Counts the "data" payload alone, without the RPC framing: 256 MiB in 0.5 s is 512 MiB/s.
    return double(bytes) / s / (1 << 20);
}

double OpensslBulk(long long bytes, const std::string& dir) {
    int port = FreePort();
    std::string p = std::to_string(port);
    std::string mib = std::to_string(bytes >> 20);
    // With `-naccept 1` the server exits by itself after the single transfer.
    Shell("(sleep 120 | openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + p + " -cert " + dir +
          "/certificate.txt -key " + dir + "/privatekey.txt -tls1_2 -cipher " + kCipher + " > /dev/null 2>&1 & echo $! > /tmp/tqtls_s_server.pid)");
    // Looks at the socket table instead of connecting, since a trial connection would use up the
    // one accept.
    Shell("for i in $(seq 200); do ss -ltn | grep -q ':" + p + " ' && break; sleep 0.05; done");
    auto start = Clock::now();
    // `-quiet` alone would keep the client running after its input ends; `-no_ign_eof` makes it
    // finish there, which stops the clock. `|| true` keeps its exit status from ending the
    // benchmark.
    Shell("head -c " + mib + "M /dev/zero | openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" + p + " -tls1_2 -cipher " +
          kCipher + " >/dev/null 2>&1 || true");
    double s = Seconds(start);
    Shell("kill $(cat /tmp/tqtls_s_server.pid) 2>/dev/null; rm -f /tmp/tqtls_s_server.pid");
    return double(bytes) / s / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    // Given in MiB and held in bytes: 256 << 20 is 268435456.
    long long bytes = (argc > 2 ? std::atoll(argv[2]) : 256) << 20;
    char top[] = "/tmp/tqtlsbenchXXXXXX";
    if (!mkdtemp(top))
        return 1;
    std::string dir = std::string(top) + "/ssl";
    // `-nodes` leaves the key unencrypted, so no server stops to ask for a passphrase.
    Shell("mkdir -m 700 " + dir + " && openssl req -x509 -newkey rsa:4096 -nodes -keyout " + dir +
          "/privatekey.txt -out " + dir + "/certificate.txt -subj /CN=localhost -days 30 2>/dev/null && chmod 600 " +
          dir + "/*");
    // Has to precede the first "ssl:" endpoint, so that our side uses the same key pair that the
    // openssl servers get by path.
    setenv("TQSSLDIR", dir.c_str(), 1);
    SettingsTable::SetValue(TuneSslClientTimeout, 30);

    double ours = OurHandshakes(seconds);
    double theirs = OpensslHandshakes(seconds, dir);
    double handshakes = ours / theirs;
    std::printf("handshakes/s (RSA-4096, TLS 1.2): ours %.1f, openssl s_server %.1f, ratio %.2f\n", ours, theirs,
                handshakes);

    double ourBulk = OurBulk(bytes);
    double theirBulk = OpensslBulk(bytes, dir);
    double bulk = ourBulk / theirBulk;
    std::printf("bulk %lld MiB over TLS: ours (framed RPC) %.0f MiB/s, openssl s_client | s_server %.0f MiB/s, "
                "ratio %.2f\n",
                bytes >> 20, ourBulk, theirBulk, bulk);
    Shell(std::string("rm -rf ") + top);
    // The weaker result decides: ratios of 1.20 and 0.85 print 0.85.
    std::printf("ratio: %.2f\n", handshakes < bulk ? handshakes : bulk);
    return 0;
}
