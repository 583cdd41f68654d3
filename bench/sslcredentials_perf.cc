// TLS credentials beside the openssl tool, in one run: generating an RSA-4096
// key and certificate beside `openssl genpkey` of the same key size, and
// reading the credentials with their fingerprint beside `openssl x509 -pubkey
// | openssl dgst`. Prints mean times and the ratios (ours / the tool's; below
// 1 is faster), `ratio: X` (the generation ratio) last.
// Usage: sslcredentials_perf [generation rounds]   (default 6; key generation time varies)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/sslcredentials.h"
#include "support/error.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void Shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string MakeDir(const std::string& top, int i) {
    std::string dir = top + "/ssl" + std::to_string(i);
    if (mkdir(dir.c_str(), 0700) < 0) {
        std::perror(dir.c_str());
        std::exit(1);
    }
    return dir;
}

double GenerateOurs(const std::string& dir) {
    NetSslCredentials c;
    c.SetDirectory(StrBuf(dir.c_str()));
    Error e;
    auto start = Clock::now();
    c.GenerateCredentials(&e);
    double t = Seconds(start);
    if (e.Test()) {
        StrBuf text;
        e.Format(&text);
        std::fprintf(stderr, "generation failed: %s\n", text.Text());
        std::exit(1);
    }
    return t;
}

double Timed(const std::string& command) {
    auto start = Clock::now();
    Shell(command);
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 6;
    char top[] = "/tmp/tqsslbenchXXXXXX";
    if (!mkdtemp(top)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string base = top;
    double ours = 0, tool = 0;
    // Interleaved, so that load on the machine falls on both alike.
    for (int i = 0; i < rounds; ++i) {
        ours += GenerateOurs(MakeDir(base, i));
        tool += Timed("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out " + base + "/tool.key 2>/dev/null");
    }
    ours /= rounds;
    tool /= rounds;
    double generation = ours / tool;
    std::printf("generate RSA-4096 credentials: ours %.3f s, openssl genpkey %.3f s, ratio %.2f\n", ours, tool,
                generation);

    const int readRounds = 50;
    std::string dir = base + "/ssl0";
    double readOurs = 0, readTool = 0;
    std::string fingerprint;
    for (int i = 0; i < readRounds; ++i) {
        auto start = Clock::now();
        NetSslCredentials c;
        c.SetDirectory(StrBuf(dir.c_str()));
        Error e;
        c.ReadCredentials(&e);
        readOurs += Seconds(start);
        if (e.Test() || c.GetFingerprint().Length() != 59) {
            std::fprintf(stderr, "reading failed\n");
            return 1;
        }
        fingerprint = c.GetFingerprint().Text();
        readTool += Timed("openssl x509 -in " + dir +
                          "/certificate.txt -pubkey -noout | openssl dgst -sha1 >/dev/null");
    }
    readOurs /= readRounds;
    readTool /= readRounds;
    std::printf("read credentials + fingerprint: ours %.2f ms, openssl x509 | openssl dgst %.2f ms, ratio %.3f (%s)\n",
                readOurs * 1000, readTool * 1000, readOurs / readTool, fingerprint.c_str());
    Shell("rm -rf " + base);
    std::printf("ratio: %.2f\n", generation);
    return 0;
}
