// gzip files through the compressed file kinds, judged by independent tools: gzip -t and
// gzip -dc read what we write, gzip at every level (and python's zlib for the header fields
// gzip never writes) makes what we read, cmp compares, python slices for seeks.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/filefixture.h"
#include "common/process.h"
#include "support/error.h"
#include "support/fileiocompress.h"
#include "support/filesys.h"
#include "support/gzipstream.h"
#include "support/settingstable.h"

namespace {

[[maybe_unused]] const mode_t kUmask = ::umask(022);

void Py(const std::string& code, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", "import sys, zlib, struct\n" + code};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.err;
}

// A file of n bytes that compresses to some degree but not trivially: words of a small
// alphabet with a random byte after each.
void Content(const std::string& path, int n) {
    std::string out;
    out.reserve(size_t(n));
    uint32_t x = 7;
    auto next = [&x]() { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7fff; };
    while (int(out.size()) < n) {
        int length = 1 + int(next() % 9);
        for (int i = 0; i < length; ++i) out += "abcdefgh \n"[next() % 10];
        out += char(next() & 0xff);
    }
    out.resize(size_t(n));
    WriteFile(path, out);
}

void WriteThrough(int type, const std::string& path, const std::string& data, int chunk, Error* e) {
    auto f = MakeFileOn(type, path);
    f->Open(FileOpenWrite, e);
    for (size_t at = 0; at < data.size() && !e->Test(); at += size_t(chunk))
        f->Write(data.data() + at, int(std::min(data.size() - at, size_t(chunk))), e);
    f->Close(e);
}

std::string ReadThrough(int type, const std::string& path, int chunk, Error* e) {
    auto f = MakeFileOn(type, path);
    f->Open(FileOpenRead, e);
    std::string out;
    std::vector<char> block(static_cast<size_t>(chunk));
    while (!e->Test()) {
        int n = f->Read(block.data(), chunk, e);
        if (n <= 0) break;
        out.append(block.data(), size_t(n));
    }
    Error ignore;
    f->Close(&ignore);
    return out;
}

constexpr int kGzipOnDisk = FileTypeBinary | FileModGzipOnDisk;
constexpr int kGzipStream = FileTypeBinary | FileModGzipStream;

TEST(GzipFile, WritesTheFixedHeaderRawDeflateAndTrailer) {
    TempDir dir;
    std::string ours = dir / "ours.gz", want = dir / "want.gz";
    Error e;
    WriteThrough(kGzipOnDisk, ours, "abc", 3, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    Py("c=zlib.compressobj(-1, zlib.DEFLATED, -15, 8)\nd=c.compress(b'abc')+c.flush()\n"
       "open(sys.argv[1],'wb').write(bytes([0x1f,0x8b,8,0,0,0,0,0,0,3])+d+struct.pack('<II', zlib.crc32(b'abc'), 3))",
       {want});
    EXPECT_EQ(ReadFile(ours), ReadFile(want));
    EXPECT_EQ(ReadThrough(kGzipOnDisk, ours, 10, &e), "abc");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// Every size class and write pattern produces a member that gzip accepts and expands to the
// original; reading it back in pieces of any size gives the original too.
TEST(GzipFile, OursReadByGzipAndBack) {
    ScopedTunable minimum("filesys.bufsize", 4096);
    TempDir dir;
    const struct {
        const char* name;
        int size;
        int chunk;
        int level;
    } rows[] = {
        {"empty", 0, 1, -1}, {"one", 1, 1, -1}, {"bytewise", 5000, 1, -1}, {"odd", 100000, 4097, 1},
        {"big", 3000000, 65536, 9}, {"stored", 70000, 333, 0},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedTunable level("zlib.compression.level", row.level);
        std::string plain = dir / row.name, gz = dir / (std::string(row.name) + ".gz"), back = plain + ".back";
        Content(plain, row.size);
        Error e;
        WriteThrough(kGzipOnDisk, gz, ReadFile(plain), row.chunk, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        RunResult t = RunProgram({"gzip", "-t", gz});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(RunShell("gzip -dc " + ShellQuote(gz) + " > " + ShellQuote(back)).status, 0);
        EXPECT_EQ(RunProgram({"cmp", plain, back}).status, 0);
        for (int chunk : {1, 1000, 65536}) {
            if (chunk == 1 && row.size > 100000) continue;
            EXPECT_EQ(ReadThrough(kGzipOnDisk, gz, chunk, &e), ReadFile(plain)) << chunk;
            EXPECT_FALSE(e.Test()) << ErrorText(e);
        }
    }
}

TEST(GzipFile, ReadsGzipOfEveryLevelWithItsStoredName) {
    TempDir dir;
    std::string plain = dir / "plain";
    Content(plain, 200000);
    for (int level = 1; level <= 9; ++level) {
        SCOPED_TRACE(level);
        std::string gz = dir / ("l" + std::to_string(level) + ".gz");
        // gzip stores the name and time of a file it compresses (the FNAME field).
        ASSERT_EQ(RunShell("gzip -N -" + std::to_string(level) + " -c " + ShellQuote(plain) + " > " + ShellQuote(gz)).status, 0);
        Error e;
        EXPECT_TRUE(ReadThrough(kGzipOnDisk, gz, 7000, &e) == ReadFile(plain));
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
}

// Header fields that gzip does not write, built by python from the format's layout.
TEST(GzipFile, SkipsEveryOptionalHeaderField) {
    TempDir dir;
    const struct {
        const char* name;
        int flags;
        const char* fields;  // python bytes expression for what follows the fixed header (its CRC aside)
    } rows[] = {
        {"extra", 4, "struct.pack('<H', 6)+b'AB\\x02\\x00xy'"},
        {"name", 8, "b'file.txt\\x00'"},
        {"comment", 0x10, "b'a comment\\x00'"},
        {"headerCrc", 2, "b''"},
        {"all", 4 | 8 | 0x10 | 2, "struct.pack('<H', 3)+b'xyz'+b'n\\x00'+b'c\\x00'"},
        {"bigExtra", 4, "struct.pack('<H', 65535)+b'e'*65535"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string gz = dir / row.name;
        Py("data=b'hello, header fields\\n'*1000\nc=zlib.compressobj(6, zlib.DEFLATED, -15)\n"
           "h=bytes([0x1f,0x8b,8," + std::to_string(row.flags) + ",0,0,0,0,0,3])+" + row.fields + "\n"
           "h+=struct.pack('<H', zlib.crc32(h) & 0xffff) if h[3] & 2 else b''\n"
           "open(sys.argv[1],'wb').write(h+c.compress(data)+c.flush()+struct.pack('<II', zlib.crc32(data), len(data)))",
           {gz});
        EXPECT_EQ(RunProgram({"gzip", "-t", gz}).status, 0);
        for (int bufsize : {4096, 65536}) {
            ScopedTunable buffer("filesys.bufsize", bufsize);
            Error e;
            std::string got = ReadThrough(kGzipOnDisk, gz, 100, &e);
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            std::string want;
            for (int i = 0; i < 1000; ++i) want += "hello, header fields\n";
            EXPECT_TRUE(got == want) << bufsize;
        }
    }
}

TEST(GzipFile, ReadsConcatenatedMembersAsGzipDoes) {
    TempDir dir;
    std::string a = dir / "a", b = dir / "b", both = dir / "both.gz";
    Content(a, 50000);
    Content(b, 7);
    ASSERT_EQ(RunShell("(gzip -c " + a + "; gzip -c " + b + "; gzip -c " + a + ") > " + both).status, 0);
    RunResult oracle = RunShell("gzip -dc " + both);
    ASSERT_EQ(oracle.status, 0);
    Error e;
    EXPECT_TRUE(ReadThrough(kGzipOnDisk, both, 4096, &e) == oracle.out);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// Damaged files fail, as gzip -t says they should; none reads as success.
TEST(GzipFile, DamagedFilesAreErrors) {
    TempDir dir;
    std::string plain = dir / "plain", good = dir / "good.gz";
    Content(plain, 100000);
    ASSERT_EQ(RunShell("gzip -c " + plain + " > " + good).status, 0);
    const struct {
        const char* name;
        const char* damage;  // python over d (the good bytes) giving the damaged bytes
        const char* message;
    } rows[] = {
        {"notGzip", "b'plain text, not gzip at all'", "Gzip magic header wrong!"},
        {"badMethod", "d[:2]+b'\\x07'+d[3:]", "Gzip magic header wrong!"},
        {"emptyFile", "b''", "Unexpected end of file"},
        {"cutInHeader", "d[:6]", "Unexpected end of file"},
        {"cutInData", "d[:len(d)//2]", "Unexpected end of file"},
        {"cutInTrailer", "d[:-3]", "Unexpected end of file"},
        {"crcWrong", "d[:-8]+bytes([d[-8]^1])+d[-7:]", "Gzip trailer check failed!"},
        {"lengthWrong", "d[:-4]+bytes([d[-4]^1])+d[-3:]", "Gzip trailer check failed!"},
        {"junkAfter", "d+b'junk after the member'", "Gzip magic header wrong!"},
        {"junkAfterZeros", "d+bytes(100)+b'junk'", "Gzip magic header wrong!"},
        {"dataFlipped", "d[:200]+bytes([d[200]^0x55])+d[201:]", ""},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string bad = dir / row.name;
        Py("d=open(sys.argv[1],'rb').read()\nopen(sys.argv[2],'wb').write(" + std::string(row.damage) + ")", {good, bad});
        EXPECT_NE(RunProgram({"gzip", "-t", bad}).status, 0);
        Error e;
        ReadThrough(kGzipOnDisk, bad, 65536, &e);
        ASSERT_TRUE(e.Test());
        if (*row.message) {
            EXPECT_EQ(ErrorText(e), row.message);
        }
    }
}

// Zero bytes after the last member are padding, as gzip -t says; a run longer than the read
// buffer too, and in the gzip-stream kind's write direction.
TEST(GzipFile, ZeroPaddingAfterTheLastMemberIsAccepted) {
    ScopedTunable minimum("filesys.bufsize", 4096);
    TempDir dir;
    std::string plain = dir / "plain", good = dir / "good.gz";
    Content(plain, 20000);
    ASSERT_EQ(RunShell("gzip -c " + plain + " > " + good).status, 0);
    for (int zeros : {1, 512, 10000}) {
        SCOPED_TRACE(zeros);
        std::string padded = dir / ("padded" + std::to_string(zeros));
        Py("d=open(sys.argv[1],'rb').read()\nopen(sys.argv[2],'wb').write(d+bytes(int(sys.argv[3])))",
           {good, padded, std::to_string(zeros)});
        ASSERT_EQ(RunProgram({"gzip", "-t", padded}).status, 0);
        Error e;
        EXPECT_TRUE(ReadThrough(kGzipOnDisk, padded, 65536, &e) == ReadFile(plain));
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        std::string stored = dir / "stored";
        WriteThrough(kGzipStream, stored, ReadFile(padded), 3000, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_TRUE(ReadFile(stored) == ReadFile(plain));
    }
}

// A file cut inside its data gives what inflated before the cut (as much as python's zlib
// makes of the same bytes), then the error; the stream size counts the same bytes.
TEST(GzipFile, CutFileDeliversWhatCameBeforeTheCut) {
    TempDir dir;
    std::string plain = dir / "plain", good = dir / "good.gz", cut = dir / "cut.gz";
    Content(plain, 300000);
    ASSERT_EQ(RunShell("gzip -c " + plain + " > " + good).status, 0);
    Py("d=open(sys.argv[1],'rb').read()\nopen(sys.argv[2],'wb').write(d[:len(d)*2//3])", {good, cut});
    RunResult oracle = RunProgram({"/usr/bin/python3", "-c",
                                   "import sys, zlib\nd=open(sys.argv[1],'rb').read()\n"
                                   "sys.stdout.write(str(len(zlib.decompressobj(31).decompress(d))))",
                                   cut});
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    size_t before = std::stoul(oracle.out);
    ASSERT_GT(before, 0u);
    for (int chunk : {65536, 1000}) {
        Error e;
        std::string got = ReadThrough(kGzipOnDisk, cut, chunk, &e);
        EXPECT_EQ(ErrorText(e), "Unexpected end of file");
        EXPECT_EQ(got.size(), before) << chunk;
        EXPECT_TRUE(got == ReadFile(plain).substr(0, got.size())) << chunk;
    }
    auto f = MakeFileOn(kGzipOnDisk, cut);
    EXPECT_EQ(static_cast<FileIOCompress*>(f.get())->StreamSize(), int64_t(before));
}

// The gzip-stream kind: a plain file read as gzip, and gzip written as a plain file.
TEST(GzipFile, PlainFileSeenAsStream) {
    ScopedTunable minimum("filesys.bufsize", 4096);
    TempDir dir;
    std::string plain = dir / "plain", gz = dir / "stream.gz", stored = dir / "stored";
    Content(plain, 123457);
    Error e;
    std::string stream = ReadThrough(kGzipStream, plain, 999, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    WriteFile(gz, stream);
    EXPECT_EQ(RunProgram({"gzip", "-t", gz}).status, 0);
    EXPECT_TRUE(RunShell("gzip -dc " + gz).out == ReadFile(plain));

    RunResult fromGzip = RunShell("gzip -9 -c " + plain);
    for (int chunk : {1, 5000, 1 << 20}) {
        WriteThrough(kGzipStream, stored, fromGzip.out, chunk, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(RunProgram({"cmp", plain, stored}).status, 0) << chunk;
    }
    // A stream that stops inside its member does not become a file that looks whole.
    WriteThrough(kGzipStream, stored, fromGzip.out.substr(0, fromGzip.out.size() / 2), 4096, &e);
    EXPECT_EQ(ErrorText(e), "Unexpected end of file");
}

TEST(GzipFile, StreamSizeCountsWhatReadDelivers) {
    TempDir dir;
    std::string plain = dir / "plain", gz = dir / "p.gz";
    Content(plain, 300000);
    ASSERT_EQ(RunShell("gzip -c " + plain + " > " + gz).status, 0);
    Error e;
    // The size of what Read will deliver, even asked before the file is open.
    EXPECT_EQ(static_cast<FileIOCompress*>(MakeFileOn(kGzipOnDisk, gz).get())->StreamSize(), 300000);
    auto onDisk = MakeFileOn(kGzipOnDisk, gz);
    onDisk->Open(FileOpenRead, &e);
    EXPECT_EQ(static_cast<FileIOCompress*>(onDisk.get())->StreamSize(), 300000);
    onDisk->Close(&e);
    auto asStream = MakeFileOn(kGzipStream, plain);
    asStream->Open(FileOpenRead, &e);
    int64_t size = static_cast<FileIOCompress*>(asStream.get())->StreamSize();
    asStream->Close(&e);
    EXPECT_EQ(size, int64_t(ReadThrough(kGzipStream, plain, 65536, &e).size()));
}

// Forward seeks land exactly on the offset (checked against python's slice of the plain
// data); a seek behind the position does nothing.
TEST(GzipFile, SeekStopsAtTheOffset) {
    ScopedTunable minimum("filesys.bufsize", 4096);
    TempDir dir;
    std::string plain = dir / "plain", gz = dir / "p.gz";
    Content(plain, 100000);
    ASSERT_EQ(RunShell("gzip -c " + plain + " > " + gz).status, 0);
    std::string data = ReadFile(plain);
    auto f = MakeFileOn(kGzipOnDisk, gz);
    Error e;
    f->Open(FileOpenRead, &e);
    int64_t position = 0;
    for (int64_t to : {1, 10, 10, 4095, 4096, 4097, 9000, 5, 70000, 99990}) {
        SCOPED_TRACE(to);
        f->Seek(to, &e);
        position = std::max(position, to);
        EXPECT_EQ(f->Tell(), position);
        char got[20];
        int n = f->Read(got, sizeof got, &e);
        EXPECT_EQ(std::string(got, size_t(n)), data.substr(size_t(position), sizeof got));
        position += n;
    }
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    f->Close(&e);
}

// Buffered text over a gzip layer: line ends are translated on the plain text, never on the
// compressed bytes.
TEST(GzipFile, TextKindsTranslateThePlainSide) {
    TempDir dir;
    std::string gz = dir / "t.gz", plain = dir / "t";
    Error e;
    WriteThrough(0x3001 | FileModGzipOnDisk, gz, "a\nb\n\nc", 2, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(RunShell("gzip -dc " + gz).out, "a\r\nb\r\n\r\nc");
    EXPECT_EQ(ReadThrough(0x3001 | FileModGzipOnDisk, gz, 3, &e), "a\nb\n\nc");

    RunResult member = RunShell("printf 'x\\ny\\n' | gzip -c");
    WriteThrough(0x3001 | FileModGzipStream, plain, member.out, 5, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(ReadFile(plain), "x\r\ny\r\n");
}

}  // namespace
