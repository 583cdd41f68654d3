// Writes and reads a large file through the gzip file kind beside gzip -6 and gzip -dc, and
// reads it through MappedReader beside cat, in one run; prints each time and the ratios (the
// tool's time over ours; above 1 is faster), `ratio: X` (the lowest) last.
// Usage: fileiogzip_perf [MiB]   (default 1024; files are made under /tmp and removed)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/filesys.h"
#include "support/mappedreader.h"
#include "support/settingstable.h"

namespace {

using Clock = std::chrono::steady_clock;
// Every gzip path moves data in pieces of this size, and the plain file is built from whole blocks
// of it, so its length is MiB count times 1048576.
constexpr size_t kBlock = 1 << 20;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Returns only when no error is set; otherwise the process ends with status 1, so callers carry on
// without testing again.
void Check(const Error& e, const char* what) {
    if (!e.Test()) return;
    StrBuf text;
    e.Format(&text);
    std::fprintf(stderr, "%s: %s\n", what, text.Text());
    std::exit(1);
}

// Text-like content that compresses about as source code does: words from a small
// vocabulary, lines of varying length, a few numbers.
std::string MakePlain(int mib) {
    // mkstemp overwrites the X's in place, so this has to be a writable array, and it holds the
    // real name when it is returned.
    char path[] = "/tmp/tqbench-gzip.XXXXXX";
    int fd = ::mkstemp(path);
    static const char* words[] = {"file", "stream", "return", "int", "const", "error", "buffer", "size", "while",
                                  "for", "if", "else", "static", "void", "char", "offset", "length", "read"};
    // A fixed nonzero seed gives the same content on each run; a zero state would stay zero under
    // the shifts and xors.
    uint32_t x = 2463534242u;
    auto next = [&x]() { return x ^= x << 13, x ^= x >> 17, x ^= x << 5, x; };
    std::string block;
    for (int i = 0; i < mib; ++i) {
        block.clear();
        while (block.size() < kBlock) {
            uint32_t r = next();
            // One random value drives all three choices. For r = 1792: 1792 % 18 = 10 picks "if",
            // 1792 >> 8 = 7 gives a newline, and 1792 >> 12 = 0 appends the number, so the block
            // gains "if", a newline and "1792".
            block += words[r % 18];
            block += (r >> 8) % 7 == 0 ? "\n" : " ";
            if ((r >> 12) % 23 == 0) block += std::to_string(r % 100000);
        }
        // The last word usually runs past the block; cutting it keeps the file at exactly mib
        // blocks, which the byte count check in main depends on.
        block.resize(kBlock);
        if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) {
            std::perror("write");
            std::exit(1);
        }
    }
    ::close(fd);
    return path;
}

// Wall time of a shell command.
double TimeShell(const std::string& command) {
    auto start = Clock::now();
    // The time includes starting the shell, and a nonzero status ends the whole benchmark, so a
    // returned time always belongs to a command that succeeded.
    int status = std::system(command.c_str());
    if (status != 0) {
        std::fprintf(stderr, "%s failed\n", command.c_str());
        std::exit(1);
    }
    return Seconds(start);
}

double TimeGzipWrite(const std::string& plain, const std::string& gz) {
    auto start = Clock::now();
    Error e;
    std::unique_ptr<FileSys> in(FileSys::Create(FileTypeBinary)), out(FileSys::Create(FileTypeBinary | FileModGzipOnDisk));
    in->Set(StrPtr(plain.c_str()));
    out->Set(StrPtr(gz.c_str()));
    in->Open(FileOpenRead, &e);
    out->Open(FileOpenWrite, &e);
    std::vector<char> buf(kBlock);
    // One Error serves both files: a failed open, read or write stops the loop, and n is compared
    // only after a read has set it.
    for (int n; !e.Test() && (n = in->Read(buf.data(), int(buf.size()), &e)) > 0;) out->Write(buf.data(), n, &e);
    in->Close(&e);
    // Closing the output is part of the measured time, and its error still reaches the check
    // below.
    out->Close(&e);
    Check(e, "gzip write");
    return Seconds(start);
}

double TimeGzipRead(const std::string& gz, long long* bytes) {
    auto start = Clock::now();
    Error e;
    std::unique_ptr<FileSys> in(FileSys::Create(FileTypeBinary | FileModGzipOnDisk));
    in->Set(StrPtr(gz.c_str()));
    in->Open(FileOpenRead, &e);
    std::vector<char> buf(kBlock);
    *bytes = 0;
    // The data is dropped and only its length kept, for main to compare with the size of the plain
    // file.
    for (int n; !e.Test() && (n = in->Read(buf.data(), int(buf.size()), &e)) > 0;) *bytes += n;
    in->Close(&e);
    Check(e, "gzip read");
    return Seconds(start);
}

double TimeMappedRead(const std::string& plain, bool* mapped) {
    // Starts above any real time, so the first round replaces it; the fastest of three rounds
    // counts, as for cat in main.
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        Error e;
        std::unique_ptr<FileSys> in(FileSys::Create(FileTypeBinary));
        in->Set(StrPtr(plain.c_str()));
        MappedReader reader;
        reader.Open(in.get(), &e);
        Check(e, "mapped read");
        *mapped = reader.IsMapped();
        // The block cat reads in, so that both copy through the same cache footprint.
        std::vector<char> buf(128 << 10);
        while (reader.Read(buf.data(), int(buf.size())) > 0) {}
        best = std::min(best, Seconds(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int mib = argc > 1 ? std::atoi(argv[1]) : 1024;
    // Matches the -6 passed to the gzip command, so both sides are set to the same level.
    char item[] = "zlib.compression.level=6";
    SettingsTable::ApplyList(item);
    std::string plain = MakePlain(mib), ours = plain + ".ours.gz", theirs = plain + ".gzip.gz";
    TimeShell("cat " + plain + " > /dev/null");  // warms the page cache

    double writeOurs = TimeGzipWrite(plain, ours);
    double writeTool = TimeShell("gzip -6 -c " + plain + " > " + theirs);
    long long bytes = 0;
    // Reads the file gzip wrote, so both decompressors get identical input.
    double readOurs = TimeGzipRead(theirs, &bytes);
    double readTool = TimeShell("gzip -dc " + theirs + " > /dev/null");
    bool mapped = false;
    double mapOurs = TimeMappedRead(plain, &mapped);
    double catTool = 1e30;
    for (int round = 0; round < 3; ++round) catTool = std::min(catTool, TimeShell("cat " + plain + " > /dev/null"));
    // gzip -t runs only if the byte count matches; if it rejects our file, TimeShell ends the
    // program, so the comparison with 0 merely turns its time into a true value.
    bool same = bytes == (long long)mib * (long long)kBlock && TimeShell("gzip -t " + ours) >= 0;
    for (const std::string& p : {plain, ours, theirs}) ::unlink(p.c_str());

    double writeRatio = writeTool / writeOurs, readRatio = readTool / readOurs, mapRatio = catTool / mapOurs;
    std::printf("file: %d MiB, gzip -6 output checked: %s\n", mib, same ? "yes" : "NO");
    std::printf("gzip write  ours %6.2f s  gzip -6 -c %6.2f s  ratio %.2f\n", writeOurs, writeTool, writeRatio);
    std::printf("gzip read   ours %6.2f s  gzip -dc   %6.2f s  ratio %.2f\n", readOurs, readTool, readRatio);
    std::printf("plain read  ours %6.2f s  cat        %6.2f s  ratio %.2f (%s)\n", mapOurs, catTool, mapRatio,
                mapped ? "mapped" : "buffered");
    // Taking the minimum keeps a slow path visible: ratios 1.50, 0.90 and 1.20 print 0.90.
    std::printf("ratio: %.2f\n", std::min({writeRatio, readRatio, mapRatio}));
    return 0;
}
