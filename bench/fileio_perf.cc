// Throughput of the buffered text and binary file classes against dd bs=64k, on one 1 GiB file
// per run. Usage: fileio_perf [directory] (default /tmp). The last line is "ratio: X", the time
// of the file classes divided by the time of dd for the same reads and writes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/filesys.h"

namespace {

constexpr int64_t kTotal = int64_t(1) << 30;
constexpr int kChunk = 65536;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Fail(const char* what, const Error& e) {
    StrBuf text;
    e.Format(&text);
    std::fprintf(stderr, "%s: %s\n", what, text.Text());
    std::exit(1);
}

// Writes kTotal bytes of 80-column lines through a file of the type; returns seconds.
double WriteWith(int type, const std::string& path, const std::vector<char>& chunk) {
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->Set(StrPtr(path.c_str()));
    f->SetPerm(PermReadWrite);
    Error e;
    auto start = std::chrono::steady_clock::now();
    f->Open(FileOpenWrite, &e);
    for (int64_t done = 0; done < kTotal && !e.Test(); done += kChunk) f->Write(chunk.data(), kChunk, &e);
    f->Close(&e);
    if (e.Test()) Fail("write", e);
    return Seconds(start);
}

double ReadWith(int type, const std::string& path) {
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->Set(StrPtr(path.c_str()));
    std::vector<char> buf(kChunk);
    Error e;
    int64_t total = 0;
    auto start = std::chrono::steady_clock::now();
    f->Open(FileOpenRead, &e);
    for (int n; (n = f->Read(buf.data(), kChunk, &e)) > 0;) total += n;
    f->Close(&e);
    if (e.Test()) Fail("read", e);
    if (total != kTotal) std::fprintf(stderr, "read %lld bytes, expected %lld\n", (long long)total, (long long)kTotal);
    return Seconds(start);
}

double Shell(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    std::string path = dir + "/tq-fileio-perf." + std::to_string(getpid());
    std::vector<char> chunk(kChunk, 'x');
    for (int i = 79; i < kChunk; i += 80) chunk[size_t(i)] = '\n';

    struct Row { const char* name; int type; } rows[] = {{"text", 0x0001}, {"binary", 0x0002}};
    double ours = 0;
    for (const Row& row : rows) {
        double w = WriteWith(row.type, path, chunk);
        double r = ReadWith(row.type, path);
        std::printf("%-8s write %.3f s (%.0f MiB/s)  read %.3f s (%.0f MiB/s)\n", row.name, w, 1024 / w, r, 1024 / r);
        ours += w + r;
    }
    std::remove(path.c_str());

    std::string count = std::to_string(kTotal / kChunk);
    double dw = Shell("dd if=/dev/zero of=" + path + " bs=64k count=" + count + " status=none");
    double dr = Shell("dd if=" + path + " of=/dev/null bs=64k status=none");
    std::remove(path.c_str());
    std::printf("%-8s write %.3f s (%.0f MiB/s)  read %.3f s (%.0f MiB/s)\n", "dd", dw, 1024 / dw, dr, 1024 / dr);
    // Both classes ran once each, dd once: compare the mean of the classes with dd.
    std::printf("ratio: %.2f\n", (ours / 2) / (dw + dr));
    return 0;
}
