// Digests a large file with our MD5 and BLAKE3 beside md5sum and single-
// threaded b3sum, in one run, from a warm page cache; prints each throughput
// and the ratios (ours / the tool's; above 1 is faster), `ratio: X` (the
// lower of the two) last.
// Usage: digest_perf [file]   (default: a 1 GiB file made under /tmp and removed)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tooltime.h"
#include "support/blake3digest.h"
#include "support/md5.h"
#include "support/strbuf.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr size_t kBlock = 1 << 20;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Reads the whole file in blocks, handing each to feed.
template <class Feed>
long long ReadFile(const char* path, Feed feed) {
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) {
        std::perror(path);
        std::exit(1);
    }
    std::vector<char> buf(kBlock);
    long long total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
        feed(buf.data(), int(n));
        total += n;
    }
    ::close(fd);
    return total;
}

template <class Digest>
double TimeOurs(const char* path, std::string* hex) {
    double best = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        Digest d;
        ReadFile(path, [&](const char* p, int n) { d.Update(p, n); });
        StrBuf out;
        d.Final(out);
        best = std::min(best, Seconds(start));
        *hex = out.Text();
    }
    return best;
}


std::string MakeFile() {
    char path[] = "/tmp/tqbench-digest.XXXXXX";
    int fd = ::mkstemp(path);
    std::vector<char> buf(kBlock);
    uint32_t x = 2463534242u;
    for (int i = 0; i < 1024; ++i) {
        for (char& c : buf) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        if (::write(fd, buf.data(), buf.size()) != ssize_t(buf.size())) {
            std::perror("write");
            std::exit(1);
        }
    }
    ::close(fd);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    std::string made = argc > 1 ? "" : MakeFile();
    const char* path = argc > 1 ? argv[1] : made.c_str();
    long long bytes = ReadFile(path, [](const char*, int) {});  // warms the page cache
    double mb = double(bytes) / 1e6;

    std::string md5hex, b3hex;
    double md5Ours = TimeOurs<MD5>(path, &md5hex);
    double md5Tool = TimeTools({{"md5sum", path, nullptr}}, kRounds);
    double b3Ours = TimeOurs<Blake3Digest>(path, &b3hex);
    double b3Tool = TimeTools({{"b3sum", "--num-threads", "1", path, nullptr}}, kRounds);
    // The tool maps the file by default; reading it as this program does shows
    // what the mapping costs it.
    double b3Read = TimeTools({{"b3sum", "--num-threads", "1", "--no-mmap", path, nullptr}}, kRounds);
    if (!made.empty()) ::unlink(made.c_str());

    double md5Ratio = md5Tool / md5Ours, b3Ratio = b3Tool / b3Ours;
    std::printf("file: %.0f MB\n", mb);
    std::printf("MD5    ours %7.0f MB/s  md5sum             %7.0f MB/s  ratio %.2f\n", mb / md5Ours, mb / md5Tool,
                md5Ratio);
    std::printf("BLAKE3 ours %7.0f MB/s  b3sum --num-threads 1 %4.0f MB/s  ratio %.2f\n", mb / b3Ours, mb / b3Tool,
                b3Ratio);
    std::printf("       (b3sum --num-threads 1 --no-mmap %.0f MB/s, ratio %.2f)\n", mb / b3Read, b3Read / b3Ours);
    std::printf("ratio: %.2f\n", std::min(md5Ratio, b3Ratio));
    return 0;
}
