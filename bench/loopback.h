// Helpers of the network benchmarks: a loopback listener, the raw TCP copy
// that framed transfers are measured against (the wall clock is tooltime.h's).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tooltime.h"

// A socket listening on 127.0.0.1 on a free port.
inline int LoopbackListener(int* port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 4);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return s;
}

inline int LoopbackConnect(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

// Seconds to send `count` copies of `block` over loopback TCP with plain
// send/recv calls, reader in its own thread.
inline double RawTcpCopy(const std::string& block, long count) {
    int port = 0;
    int listener = LoopbackListener(&port);
    long total = long(block.size()) * count;
    std::thread reader([&] {
        int s = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        for (long got = 0; got < total;) {
            ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got += n;
        }
        close(s);
    });
    auto start = std::chrono::steady_clock::now();
    int s = LoopbackConnect(port);
    for (long i = 0; i < count; ++i) {
        for (size_t sent = 0; sent < block.size();) {
            ssize_t n = send(s, block.data() + sent, block.size() - sent, 0);
            if (n <= 0) break;
            sent += size_t(n);
        }
    }
    reader.join();
    double t = Seconds(start);
    close(s);
    close(listener);
    return t;
}

// A payload that compresses about as well as source text does.
inline std::string TextLikeBlock(size_t size) {
    static const char* const words[] = {"transport", "buffer", "message", "the", "of", "frame", "send",
                                        "receive", "compress", "variable", "client", "server", "42", "\n"};
    std::string out;
    unsigned x = 12345;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        out += words[(x >> 16) % 14];
        out += (x & 0x100) ? ' ' : ',';
    }
    out.resize(size);
    return out;
}
