// Sending a 1 GiB workspace file to a server over loopback through "client-SendFile", beside
// socat copying the same file over loopback (both with 64 KiB blocks, the size of our pieces).
// The server end is a small receiver in a thread of this program that asks for the file and
// takes the "data" of each piece. One untimed round writes what arrives to disk and compares it
// with cmp; the timed rounds (best of two) let both receivers discard, so that the disk does
// not set the pace: protocol level 42 (the client digests what it sends) against socat
// followed by md5sum, and level 16 (no digest) against socat alone.
// Usage: clientsend_perf [directory] (default /tmp). Prints throughput ratios (socat's time /
// ours, so above 1 is faster than socat); the last line is "ratio: X" of the level-42 round.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"
#include "client/clientapi.h"
#include "client/clientuser.h"
#include "support/error.h"

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

std::string Frame(const Vars& vars)
{
    std::string payload;
    for (const auto& [name, value] : vars) {
        uint32_t n = uint32_t(value.size());
        payload += name;
        payload += '\0';
        payload.append(reinterpret_cast<const char*>(&n), 4);  // little-endian hosts only
        payload += value;
        payload += '\0';
    }
    uint32_t len = uint32_t(payload.size());
    unsigned char h[5];
    std::memcpy(h + 1, &len, 4);
    h[0] = h[1] ^ h[2] ^ h[3] ^ h[4];
    return std::string(reinterpret_cast<char*>(h), 5) + payload;
}

void SendAll(int s, const std::string& bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = send(s, bytes.data() + at, bytes.size() - at, 0);
        if (n <= 0)
            return;
        at += size_t(n);
    }
}

// The server's end of one command: answers the client's probe, asks for the file, writes every
// "dm-Write" piece to `copy`, and ends at "release2". Returns the final answer's function.
std::string Receive(int listener, const std::string& path, int level, const std::string& copy)
{
    int s = accept(listener, nullptr, nullptr);
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool discard = copy == "/dev/null";
    std::vector<char> buf(8 << 20);
    size_t have = 0, at = 0;
    std::string final;
    for (bool done = false; !done;) {
        if (have - at < 5 || have - at < 5 + *reinterpret_cast<uint32_t*>(&buf[at + 1])) {
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
            at = 0;
            ssize_t n = recv(s, buf.data() + have, buf.size() - have, 0);
            if (n <= 0)
                break;
            have += size_t(n);
            continue;
        }
        uint32_t len;
        std::memcpy(&len, &buf[at + 1], 4);
        const char* p = &buf[at + 5];
        const char* end = p + len;
        at += 5 + len;
        std::string func;
        const char* data = nullptr;
        uint32_t dataLen = 0;
        while (p < end) {
            const char* name = p;
            p += std::strlen(p) + 1;
            uint32_t n;
            std::memcpy(&n, p, 4);
            p += 4;
            if (!std::strcmp(name, "func"))
                func.assign(p, n);
            else if (!std::strcmp(name, "data"))
                data = p, dataLen = n;
            p += n + 1;
        }
        if (func == "dm-Write") {
            if (!discard && write(out, data, dataLen) != ssize_t(dataLen))
                break;
        } else if (func == "user-send") {
            SendAll(s, Frame({ { "server2", std::to_string(level) }, { "func", "protocol" } }) +
                           Frame({ { "path", path }, { "handle", "h" }, { "open", "dm-Open" }, { "write", "dm-Write" },
                                   { "confirm", "dm-Confirm" }, { "decline", "dm-Decline" }, { "func", "client-SendFile" } }) +
                           Frame({ { "func", "release" } }));
        } else if (func.rfind("user-", 0) == 0) {
            SendAll(s, Frame({ { "func", "release" } }));
        } else if (func == "dm-Confirm" || func == "dm-Decline") {
            final = func;
        } else if (func == "release2") {
            done = true;
        }
    }
    close(out);
    close(s);
    return final;
}

class QuietUi : public ClientUser {
public:
    int errors = 0;
    void ReportError(Error* e) override
    {
        StrBuf text;
        e->Format(&text, 0);
        std::fprintf(stderr, "client: %s\n", text.Text());
        ++errors;
    }
};

// Seconds for the client to send the file at the level, the copy written and closed.
double SendOnce(const std::string& file, int level, const std::string& copy)
{
    int port = 0;
    int listener = LoopbackListener(&port);
    std::string final;
    std::thread server([&] { final = Receive(listener, file, level, copy); });
    auto start = std::chrono::steady_clock::now();
    ClientApi api;
    api.SetPort(("127.0.0.1:" + std::to_string(port)).c_str());
    Error e;
    api.Init(&e);
    QuietUi ui;
    api.Run("send", &ui);
    api.Final(&e);
    server.join();
    double took = Seconds(start);
    close(listener);
    if (e.Test() || ui.errors || final != "dm-Confirm") {
        std::fprintf(stderr, "the send failed (%s)\n", final.c_str());
        return -1;
    }
    return took;
}

} // namespace

int main(int argc, char** argv)
{
    std::string base = argc > 1 ? argv[1] : "/tmp";
    std::string work = Output("mktemp -d " + base + "/tqbench-send.XXXXXX");
    std::string data = work + "/data.bin", copy = work + "/copy.bin";
    Must("head -c 1073741824 /dev/urandom > " + data);
    setenv("TQCLIENTPATH", work.c_str(), 1);
    std::string port = Output("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
                              "print(s.getsockname()[1])'");
    std::string socatCopy = "socat -b 65536 -u TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr OPEN:/dev/null" +
                            " & sleep 0.2; socat -b 65536 -u OPEN:" + data + " TCP:127.0.0.1:" + port + " && wait";

    bool intact = SendOnce(data, 42, copy) > 0 && std::system(("cmp -s " + data + " " + copy).c_str()) == 0;
    Must("rm -f " + copy);
    if (!intact) {
        Must("rm -rf " + work);
        std::fprintf(stderr, "the 1 GiB file did not arrive intact\n");
        return 1;
    }
    double ours42 = 1e30, ours16 = 1e30, socatMd5 = 1e30, socat = 1e30;
    for (int round = 0; round < 2; ++round) {
        ours42 = std::min(ours42, SendOnce(data, 42, "/dev/null"));
        socatMd5 = std::min(socatMd5, Timed(socatCopy + " && md5sum " + data + " > /dev/null") - 0.2);
        ours16 = std::min(ours16, SendOnce(data, 16, "/dev/null"));
        socat = std::min(socat, Timed(socatCopy) - 0.2);
    }
    Must("rm -rf " + work);
    if (ours42 <= 0 || ours16 <= 0)
        return 1;
    std::printf("1 GiB at level 42 (digested): client %.2f s, socat + md5sum %.2f s, throughput ratio %.2f\n", ours42,
                socatMd5, socatMd5 / ours42);
    std::printf("1 GiB at level 16 (no digest): client %.2f s, socat %.2f s, throughput ratio %.2f\n", ours16, socat,
                socat / ours16);
    std::printf("ratio: %.2f\n", socatMd5 / ours42);
    return 0;
}
