// Framing and stream compression: 1 GiB of framed messages with 64 KiB
// payloads sent one way over loopback, plain and deflated, beside a raw TCP
// copy of the same bytes and beside `gzip -6` compressing the same data.
// Prints the plain framing's throughput against raw TCP and, last, the
// compressed transfer's time against gzip's as "ratio: X".
// With the argument "plain" only the plain part runs (its ratio last).
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "loopback.h"
#include "net/endpoint.h"
#include "net/tcp.h"
#include "rpc/rpcbuffer.h"
#include "rpc/rpctransport.h"
#include "support/error.h"

namespace {

constexpr long kMessages = 16384;  // of 64 KiB: 1 GiB
const std::string kBlock = TextLikeBlock(64 * 1024);

double FramedTransfer(bool compress) {
    Error e;
    std::unique_ptr<NetEndPoint> listen(NetEndPoint::MakeForPort("127.0.0.1:0", &e));
    listen->Listen(&e);
    std::string address = "127.0.0.1:" + std::to_string(NetTcpEndPoint::ListeningPortOf(listen->GetFd()));
    long received = 0;
    // The transfer ends when the last message is in: the reader's close
    // then waits (up to net.maxclosewait) for the writer's end of stream,
    // which comes only after the join, and is no part of the transfer.
    std::chrono::steady_clock::time_point done;
    std::thread reader([&] {
        Error ae;
        RpcTransport t(listen->Accept(nullptr, &ae));
        Error re, se;
        if (compress) t.RecvCompression(&re);
        RpcRecvBuffer in;
        for (long i = 0; i < kMessages; ++i) {
            in.Clear();
            if (t.Receive(in, &re, &se) != 1) break;
            received += in.Bytes().Length();
        }
        done = std::chrono::steady_clock::now();
        t.Close();
    });
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(address.c_str(), &e));
    RpcTransport t(end->Connect(&e));
    Error re, se;
    if (compress) t.SendCompression(&se);
    // The message is built once, as the raw copy sends one prepared block:
    // what is timed is the framing and the transport, not building variables.
    RpcSendBuffer out;
    out.SetVar("data", StrPtr(kBlock.data(), int(kBlock.size())));
    for (long i = 0; i < kMessages; ++i)
        t.Send(out, &re, &se);
    t.Flush(&re, &se);
    t.Shutdown();
    reader.join();
    double seconds = std::chrono::duration<double>(done - start).count();
    t.Close();
    if (received < kMessages * long(kBlock.size())) std::fprintf(stderr, "short transfer: %ld bytes\n", received);
    return seconds;
}

double GzipTime() {
    auto start = std::chrono::steady_clock::now();
    FILE* gzip = popen("gzip -6 -c > /dev/null", "w");
    if (!gzip) return 0;
    for (long i = 0; i < kMessages; ++i) std::fwrite(kBlock.data(), 1, kBlock.size(), gzip);
    pclose(gzip);
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    double raw = RawTcpCopy(kBlock, kMessages);
    double plain = FramedTransfer(false);
    if (argc > 1 && std::string(argv[1]) == "plain") {
        std::printf("raw TCP copy %.2f s, framed plain %.2f s\n", raw, plain);
        std::printf("ratio: %.2f\n", raw / plain);
        return 0;
    }
    double compressed = FramedTransfer(true);
    double gzip = GzipTime();
    double gib = double(kMessages) * double(kBlock.size()) / double(1 << 30);
    std::printf("raw TCP copy:        %6.2f s  %7.1f MiB/s\n", raw, gib * 1024 / raw);
    std::printf("framed, plain:       %6.2f s  %7.1f MiB/s\n", plain, gib * 1024 / plain);
    std::printf("framed, compressed:  %6.2f s  %7.1f MiB/s\n", compressed, gib * 1024 / compressed);
    std::printf("gzip -6:             %6.2f s\n", gzip);
    std::printf("plain throughput / raw TCP throughput: %.2f (target at least 0.5)\n", raw / plain);
    std::printf("compressed time / gzip -6 time (target at most 1.2)\n");
    std::printf("ratio: %.2f\n", compressed / gzip);
}
