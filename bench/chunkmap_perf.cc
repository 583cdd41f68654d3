// Builds the chunk map of a large file beside single-threaded b3sum over the same file, and
// the map with the whole-file MD5 in the same pass beside b3sum followed by md5sum; b3sum
// reads with read(2) as we do (--no-mmap: its single-threaded mapped path is the slower one
// here and would flatter us); from a warm page cache, best of three. Prints times and ratios
// (tool time / ours; above 1 is faster), `ratio: X` (the lower of the two) last.
// Usage: chunkmap_perf [file]   (default: a 1 GiB file made under /tmp and removed)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tooltime.h"
#include "client/chunkmap.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/md5.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr size_t kBlock = 1 << 20;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double TimeMap(const char* path, bool withMd5, long long* chunks) {
    double best = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        std::unique_ptr<FileSys> file(FileSys::Create(FileTypeBinary));
        file->Set(StrBuf(path));
        Error e;
        file->Open(FileOpenRead, &e);
        ChunkMap map;
        MD5 md5;
        map.Create(file.get(), &e, withMd5 ? &md5 : nullptr);
        file->Close(&e);
        if (e.Test()) {
            std::fprintf(stderr, "ChunkMap::Create failed\n");
            std::exit(1);
        }
        StrBuf hex;
        if (withMd5) md5.Final(hex);
        best = std::min(best, Seconds(start));
        *chunks = map.GetCount();
    }
    return best;
}


std::string MakeFile(long long mib) {
    char path[] = "/tmp/tqbench-chunkmap.XXXXXX";
    int fd = ::mkstemp(path);
    std::vector<char> buf(kBlock);
    uint32_t x = 2463534242u;
    for (long long i = 0; i < mib; ++i) {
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

long long WarmCache(const char* path) {
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) {
        std::perror(path);
        std::exit(1);
    }
    std::vector<char> buf(kBlock);
    long long total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += n;
    ::close(fd);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    // TQ_BENCH_MIB chooses the size of the made file (default 1024).
    const char* mibText = std::getenv("TQ_BENCH_MIB");
    std::string made = argc > 1 ? "" : MakeFile(mibText ? std::atoll(mibText) : 1024);
    const char* path = argc > 1 ? argv[1] : made.c_str();
    double mb = double(WarmCache(path)) / 1e6;

    long long chunks = 0;
    double ours = TimeMap(path, false, &chunks);
    double oursMd5 = TimeMap(path, true, &chunks);
    double b3 = TimeTools({ { "b3sum", "--num-threads", "1", "--no-mmap", path, nullptr } }, kRounds);
    double b3Md5 = TimeTools({ { "b3sum", "--num-threads", "1", "--no-mmap", path, nullptr }, { "md5sum", path, nullptr } }, kRounds);
    if (!made.empty()) ::unlink(made.c_str());

    double ratio = b3 / ours, ratioMd5 = b3Md5 / oursMd5;
    std::printf("file: %.0f MB, %lld chunks\n", mb, chunks);
    std::printf("map         %6.2f s (%5.0f MB/s)  b3sum --num-threads 1 --no-mmap          %6.2f s  ratio %.2f\n", ours,
                mb / ours, b3, ratio);
    std::printf("map + MD5   %6.2f s (%5.0f MB/s)  b3sum --num-threads 1 --no-mmap ; md5sum %6.2f s  ratio %.2f\n", oursMd5,
                mb / oursMd5, b3Md5, ratioMd5);
    std::printf("ratio: %.2f\n", std::min(ratio, ratioMd5));
    return 0;
}
