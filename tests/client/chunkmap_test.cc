// Chunk maps against outside tools: every digest checked by b3sum over the bytes it names,
// the whole-file MD5 by md5sum, the JSON view by Python's parser, the cut positions by a
// Python model of the chunker; block sizes of the input must not change a map.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/chunkmap.h"
#include "client/contentchunker.h"
#include "common/filefixture.h"
#include "common/process.h"
#include "support/blake3digest.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/md5.h"

namespace {

StrBuf Bytes(const std::string& s) {
    StrBuf b;
    b.Set(s.data(), int(s.size()));
    return b;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// b3sum's digest of a byte range of a file, upper-case.
std::string B3Range(const std::string& path, uint64_t offs, uint64_t len) {
    RunResult r = RunShell("tail -c +" + std::to_string(offs + 1) + " " + ShellQuote(path) + " | head -c " +
                           std::to_string(len) + " | b3sum --no-names");
    EXPECT_EQ(0, r.status) << r.err;
    return Upper(Trim(r.out));
}

std::string RandomFile(const TempDir& dir, const std::string& name, int64_t size) {
    std::string path = dir / name;
    RunResult r = RunShell("head -c " + std::to_string(size) + " /dev/urandom > " + ShellQuote(path));
    EXPECT_EQ(0, r.status) << r.err;
    return path;
}

ChunkMap MapOf(const std::string& path) {
    ChunkMap map;
    Error e;
    map.Create(StrBuf(path.c_str()), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return map;
}

std::vector<uint32_t> Sizes(const ChunkMap& map) {
    std::vector<uint32_t> out;
    ChunkRecord r;
    map.Rewind();
    while (map.Next(&r)) out.push_back(r.size);
    return out;
}

// The chunk sizes, a line each, as the independent model cuts the file and as our map holds them.
RunResult ModelSizes(const std::string& path) {
    return RunProgram({ "python3", TQ_SOURCE_DIR "/tests/client/chunker_model.py", path });
}
std::string SizeLines(const ChunkMap& map) {
    std::ostringstream ours;
    for (uint32_t size : Sizes(map)) ours << size << "\n";
    return ours.str();
}

// Every digest of the map against b3sum, and the chunks against the file's length.
void CheckWithB3sum(const ChunkMap& map, const std::string& file, const TempDir& dir) {
    const StrBuf& bytes = map.GetBytes();
    ASSERT_EQ(33 + 36 * map.GetCount(), bytes.Length());
    EXPECT_EQ(0, bytes.Text()[0]);
    std::string mapPath = dir / "map.bin";
    WriteFile(mapPath, std::string(bytes.Text(), size_t(bytes.Length())));
    StrBuf closing;
    map.DigestHex(&closing);
    EXPECT_EQ(B3Range(mapPath, 0, uint64_t(1 + 36 * map.GetCount())), closing.Text());
    ChunkRecord r;
    uint64_t end = 0;
    map.Rewind();
    while (map.Next(&r)) {
        EXPECT_EQ(end, r.offs);
        EXPECT_EQ(B3Range(file, r.offs, r.size), r.hash.Text()) << "chunk at " << r.offs;
        end = r.offs + r.size;
    }
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(uint64_t(st.st_size), end);
    EXPECT_EQ(end, map.TotalSize());
    Error e;
    EXPECT_TRUE(map.CheckSize(end, &e)) << ErrorText(e);
}

// A chunker fed by the test in blocks of its choosing; its chunks become map bytes.
class MapBuilder : public ContentChunker {
public:
    StrBuf bytes{ Bytes(std::string(1, '\0')) };

    std::string Finish() {
        Feed(nullptr, 0);
        unsigned char d[32];
        Blake3Digest::DigestBuffer(bytes.Text(), bytes.Length(), d);
        bytes.Append(reinterpret_cast<const char*>(d), 32);
        return std::string(bytes.Text(), size_t(bytes.Length()));
    }

protected:
    void OnChunk(const char* data, size_t length) override {
        unsigned char entry[36];
        for (int i = 0; i < 4; i++) entry[i] = uint8_t(length >> (8 * i));
        Blake3Digest::DigestBuffer(data, int(length), entry + 4);
        bytes.Append(reinterpret_cast<const char*>(entry), 36);
    }
};

std::string MapFedInBlocks(const std::string& data, size_t block) {
    MapBuilder b;
    for (size_t at = 0; at < data.size(); at += block) b.Feed(data.data() + at, std::min(block, data.size() - at));
    return b.Finish();
}

class ChunkMapTest : public testing::Test {
protected:
    TempDir dir{ "tqchunk" };
};

TEST_F(ChunkMapTest, EmptyFileHasTheMapOfItsVersionByte) {
    std::string path = dir / "empty";
    WriteFile(path, "");
    ChunkMap map = MapOf(path);
    EXPECT_EQ(33, map.GetBytes().Length());
    EXPECT_EQ(0, map.GetCount());
    StrBuf hex;
    map.DigestHex(&hex);
    RunResult r = RunShell("printf '\\0' | b3sum --no-names");
    EXPECT_EQ(Upper(Trim(r.out)), hex.Text());
    CheckWithB3sum(map, path, dir);
}

TEST_F(ChunkMapTest, ZeroBytesRunEachChunkToItsLimit) {
    std::string path = dir / "zeros";
    ASSERT_EQ(0, RunShell("head -c 3000000 /dev/zero > " + ShellQuote(path)).status);
    ChunkMap map = MapOf(path);
    EXPECT_EQ((std::vector<uint32_t>{ 1024000, 1024000, 952000 }), Sizes(map));
    CheckWithB3sum(map, path, dir);
    Error e;
    std::unique_ptr<ChunkVTree> tree(map.MakeTree(&e));
    EXPECT_EQ(2, tree->Count());
}

// Random data, data repeating a short pattern (no window hash reaches the threshold, so the
// best candidate decides), and sizes at the minimum chunk size.
TEST_F(ChunkMapTest, CutsAgreeWithTheModelAndDoNotDependOnBlocks) {
    std::string repeated = dir / "repeated";
    RandomFile(dir, "pattern", 997);
    ASSERT_EQ(0, RunShell("cd " + ShellQuote(dir.Path()) +
                          " && for i in $(seq 3200); do cat pattern; done | head -c 2100000 > repeated").status);
    std::vector<std::string> files = { RandomFile(dir, "r1", 1), RandomFile(dir, "r128000", 128000),
                                       RandomFile(dir, "r128001", 128001), RandomFile(dir, "r1500k", 1500000),
                                       repeated };
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        ChunkMap map = MapOf(path);
        CheckWithB3sum(map, path, dir);

        RunResult model = ModelSizes(path);
        ASSERT_EQ(0, model.status) << model.err;
        EXPECT_EQ(model.out, SizeLines(map));

        std::string data = ReadFile(path);
        std::string mapBytes(map.GetBytes().Text(), size_t(map.GetBytes().Length()));
        EXPECT_EQ(mapBytes, MapFedInBlocks(data, 1));
        EXPECT_EQ(mapBytes, MapFedInBlocks(data, 65536));
        // Blocks longer than the largest chunk: chunks cut inside a block and chunks that
        // span two blocks alternate.
        EXPECT_EQ(mapBytes, MapFedInBlocks(data, 300007));
        EXPECT_EQ(mapBytes, MapFedInBlocks(data, 1100000));
        EXPECT_EQ(mapBytes, MapFedInBlocks(data, data.size() ? data.size() : 1));
    }
}

// A cut that the bytes already fix is taken before the rest of the input comes: a file longer
// than one read of the map builder carries its unfinished chunk from one read to the next, and
// a first block that ends just before, at and just after a cut (or where the cut's window
// begins) must not move any cut.
TEST_F(ChunkMapTest, CutsFixedBeforeTheEndOfABlockAgreeWithTheModel) {
    std::string path = RandomFile(dir, "r9000k", 9000000);
    ChunkMap map = MapOf(path);
    CheckWithB3sum(map, path, dir);
    RunResult model = ModelSizes(path);
    ASSERT_EQ(0, model.status) << model.err;
    ASSERT_EQ(model.out, SizeLines(map));

    std::string data = ReadFile(path);
    std::string mapBytes(map.GetBytes().Text(), size_t(map.GetBytes().Length()));
    const std::vector<uint32_t> sizes = Sizes(map);
    ASSERT_GE(sizes.size(), 3u);
    const size_t firstCut = sizes[0], secondCut = sizes[0] + sizes[1];
    for (size_t cut : { firstCut, secondCut }) {
        for (long shift : { -65L, -64L, -1L, 0L, 1L }) {
            const size_t edge = size_t(long(cut) + shift);
            SCOPED_TRACE("first block ends at " + std::to_string(edge));
            // The first block in a buffer of its own, so that no scan can read past its end
            // unseen.
            std::vector<char> first(data.begin(), data.begin() + long(edge));
            MapBuilder b;
            b.Feed(first.data(), first.size());
            for (size_t at = edge; at < data.size(); at += 1100000)
                b.Feed(data.data() + at, std::min<size_t>(1100000, data.size() - at));
            EXPECT_EQ(mapBytes, b.Finish());
        }
    }
}

// A file may hold more than its size said when the map began: a compressed file is as long as
// it is on disk, and any file may grow while it is read. Its map is of all that it holds.
TEST_F(ChunkMapTest, AFileLongerThanItsSizeSaidIsMappedWhole) {
    RandomFile(dir, "pattern", 997);
    ASSERT_EQ(0, RunShell("cd " + ShellQuote(dir.Path()) +
                          " && python3 -c 'import sys; sys.stdout.buffer.write(open(\"pattern\", \"rb\").read() * 2200)'" +
                          " | head -c 2100000 > repeated && gzip -c repeated > repeated.gz").status);
    ChunkMap plain = MapOf(dir / "repeated");
    std::unique_ptr<FileSys> file = MakeFileOn(FileTypeBinary | FileModGzipOnDisk, dir / "repeated.gz");
    Error e;
    file->Open(FileOpenRead, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_LT(file->GetSize(), 100000);
    ChunkMap map;
    map.Create(file.get(), &e, nullptr);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    file->Close(&e);
    StrBuf expected, made;
    plain.DigestHex(&expected);
    map.DigestHex(&made);
    EXPECT_EQ(2100000u, map.TotalSize());
    EXPECT_STREQ(expected.Text(), made.Text());
}

TEST_F(ChunkMapTest, WholeFileMd5InTheSamePassAndFilePositionKept) {
    std::string path = RandomFile(dir, "r", 2000000);
    std::unique_ptr<FileSys> file = MakeFileOn(FileTypeBinary, path);
    Error e;
    file->Open(FileOpenRead, &e);
    char some[1000];
    ASSERT_EQ(1000, file->Read(some, 1000, &e));
    ChunkMap map;
    MD5 md5;
    map.Create(file.get(), &e, &md5);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(1000, file->Tell());
    file->Close(&e);
    StrBuf digest;
    md5.Final(digest);
    RunResult r = RunShell("md5sum < " + ShellQuote(path) + " | cut -d' ' -f1");
    EXPECT_EQ(Upper(Trim(r.out)), digest.Text());
    CheckWithB3sum(map, path, dir);
}

// A valid map with two chunks to break in every way validation must notice.
std::string ValidMap() {
    std::string data(1100000, 'x');
    return MapFedInBlocks(data, data.size());
}

TEST_F(ChunkMapTest, ValidationRefusesWithTheFirstFailingReason) {
    const std::string good = ValidMap();
    ASSERT_EQ(33u + 2 * 36u, good.size());
    struct Case {
        std::string bytes;
        const char* reason;
    };
    std::vector<Case> cases = { { good.substr(0, 32), "minimum size" },
                                { good.substr(0, 34), "bad chunk space" },
                                { std::string(1, '\1') + good.substr(1), "unsupported version!" } };
    for (size_t i = 1; i < good.size(); i++) {
        std::string flipped = good;
        flipped[i] = char(flipped[i] ^ (1 << (i % 8)));
        cases.push_back({ flipped, "digest mismatch!" });
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Error e;
        ChunkMap map(Bytes(c.bytes), &e);
        EXPECT_EQ(std::string("Chunk map format error: 'CopyBuf', '', '") + c.reason + "'", Trim(ErrorText(e)));
        EXPECT_EQ(0, map.GetCount());
        StrBuf borrowed = Bytes(c.bytes);
        Error e2;
        map.SetBuf(&borrowed, &e2);
        EXPECT_EQ(std::string("Chunk map format error: 'SetBuf', '', '") + c.reason + "'", Trim(ErrorText(e2)));
    }
    Error e;
    ChunkMap map(Bytes(good), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(2, map.GetCount());
}

// Map bytes for the given chunk sizes (the digests only need to differ per chunk index).
std::string MapOfSizes(const std::vector<uint32_t>& sizes, const std::vector<int>& ids = {}) {
    StrBuf bytes = Bytes(std::string(1, '\0'));
    for (size_t i = 0; i < sizes.size(); i++) {
        unsigned char entry[36];
        for (int k = 0; k < 4; k++) entry[k] = uint8_t(sizes[i] >> (8 * k));
        int id = ids.empty() ? int(i) : ids[i];
        Blake3Digest::DigestBuffer(&id, sizeof id, entry + 4);
        bytes.Append(reinterpret_cast<const char*>(entry), 36);
    }
    unsigned char d[32];
    Blake3Digest::DigestBuffer(bytes.Text(), bytes.Length(), d);
    bytes.Append(reinterpret_cast<const char*>(d), 32);
    return std::string(bytes.Text(), size_t(bytes.Length()));
}

TEST_F(ChunkMapTest, CheckSizeTable) {
    struct Case {
        std::vector<uint32_t> sizes;
        uint64_t fileSize;
        const char* reason;  // null: accepted
    };
    const Case cases[] = {
        { { 128000, 1 }, 128001, nullptr },
        { { 1024000, 127999 }, 1151999, nullptr },
        { { 128000, 127999, 5 }, 256004, "bad chunk size" },
        { { 1024001 }, 1024001, "bad chunk size" },
        { { 128000, 1024001, 5 }, 1152006, "bad chunk size" },
        { { 200000 }, 200001, "map size does not match expected size" },
        { {}, 0, nullptr },
        { {}, 1, "map size does not match expected size" },
    };
    for (const Case& c : cases) {
        Error e;
        std::string bytes = MapOfSizes(c.sizes);
        ChunkMap map(Bytes(bytes), &e);
        ASSERT_FALSE(e.Test());
        bool ok = map.CheckSize(c.fileSize, &e);
        EXPECT_EQ(c.reason == nullptr, ok) << c.fileSize;
        if (c.reason) {
            EXPECT_EQ(std::string("Chunk map format error: '', '', '") + c.reason + "'", Trim(ErrorText(e)));
        }
    }
}

TEST_F(ChunkMapTest, MissingListsEachAbsentDigestOnceAtItsFirstOffset) {
    Error e;
    std::string a = MapOfSizes({ 200000, 200000, 200000, 200000, 5 }, { 1, 2, 3, 2, 4 });
    std::string b = MapOfSizes({ 200000, 200000 }, { 1, 9 });
    ChunkMap mapA(Bytes(a), &e), mapB(Bytes(b), &e);
    ASSERT_FALSE(e.Test());
    std::unique_ptr<ChunkVArray> missing(mapA.Missing(mapB, &e));
    ASSERT_EQ(3, missing->Count());
    EXPECT_EQ(200000u, missing->Record(0)->offs);
    EXPECT_EQ(400000u, missing->Record(1)->offs);
    EXPECT_EQ(800000u, missing->Record(2)->offs);
    EXPECT_EQ(5u, missing->Record(2)->size);
    std::unique_ptr<ChunkVArray> none(mapA.Missing(mapA, &e));
    EXPECT_EQ(0, none->Count());
    // Of two chunks with one digest the tree keeps the last.
    std::unique_ptr<ChunkVTree> tree(mapA.MakeTree(&e));
    EXPECT_EQ(4, tree->Count());
    ChunkRecord key;
    mapA.Rewind();
    mapA.Next(&key);
    mapA.Next(&key);
    EXPECT_EQ(600000u, static_cast<ChunkRecord*>(tree->Find(&key))->offs);
}

// Sanitizers reserve address space of their own: GCC and clang name them differently.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TQ_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TQ_UNDER_SANITIZER 1
#endif
#endif
#ifndef TQ_UNDER_SANITIZER
#define TQ_UNDER_SANITIZER 0
#endif

// The other map comes from a server and may be huge: comparing against it must not cost memory
// in proportion to it. A child with little address space to spare compares a small map with one
// of three million entries.
TEST_F(ChunkMapTest, MissingDoesNotCopyTheOtherMap) {
#if TQ_UNDER_SANITIZER
    GTEST_SKIP() << "address-space limits do not mix with sanitizers";
#else
    const int n = 3000000;
    StrBuf big;
    big.Alloc(1 + 36 * n + 32);
    std::memset(big.Value(), 0, size_t(big.Length()));
    for (int i = 0; i < n; i++) {
        unsigned char* entry = reinterpret_cast<unsigned char*>(big.Value()) + 1 + 36 * i;
        entry[0] = 0x40;  // 200000 bytes each; the digest bytes just have to differ
        entry[1] = 0x0d;
        entry[2] = 0x03;
        std::memcpy(entry + 4, &i, sizeof i);
    }
    Blake3Digest::DigestBuffer(big.Text(), 1 + 36 * n, reinterpret_cast<unsigned char*>(big.Value()) + 1 + 36 * n);
    Error e;
    ChunkMap server;
    server.SetBuf(&big, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string small = MapOfSizes({ 200000, 200000, 7 });
    ChunkMap mine(Bytes(small), &e);
    EXPECT_EXIT(
        {
            // 150 MB beyond what the process holds now: the three million records of a copied
            // map need several times that.
            struct rlimit limit;
            getrlimit(RLIMIT_AS, &limit);
            std::ifstream status("/proc/self/status");
            std::string line;
            long vmKb = 0;
            while (std::getline(status, line))
                if (line.rfind("VmSize:", 0) == 0) vmKb = std::atol(line.c_str() + 7);
            limit.rlim_cur = rlim_t(vmKb + 150 * 1024) * 1024;
            setrlimit(RLIMIT_AS, &limit);
            Error inner;
            std::unique_ptr<ChunkVArray> missing(mine.Missing(server, &inner));
            std::exit(missing->Count() == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(ChunkMapTest, ThresholdTable) {
    std::string ten = MapOfSizes(std::vector<uint32_t>(10, 200000));
    Error e;
    ChunkMap map(Bytes(ten), &e);
    struct Case {
        int threshold;
        uint64_t missing;
        bool transfer;
        bool ok;
        const char* reason;
    };
    const Case cases[] = {
        { 90, 9, true, true, "" },
        { 90, 10, true, false, "net.delta.transfer.threshold set/actual 90/100" },
        { 0, 0, true, false, "net.delta.transfer.threshold=0" },
        { 100, 10, true, true, "" },
        { 50, 6, false, false, "net.delta.transfer.threshold set/actual 50/60" },
        { 50, 5, false, true, "" },
    };
    for (const Case& c : cases) {
        ScopedTunable t(c.transfer ? "net.delta.transfer.threshold" : "net.delta.rpl.threshold", c.threshold);
        StrBuf reason;
        EXPECT_EQ(c.ok, map.WithinThreshold(c.missing, &reason, c.transfer)) << c.reason;
        EXPECT_STREQ(c.reason, reason.Text());
    }
}

TEST_F(ChunkMapTest, WriteAndReadBack) {
    std::string path = RandomFile(dir, "r", 700000);
    ChunkMap map = MapOf(path);
    Error e;
    std::string stored = dir / "stored.map";
    map.Write(StrBuf(stored.c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    struct stat st {};
    ASSERT_EQ(0, stat(stored.c_str(), &st));
    EXPECT_EQ(0, st.st_mode & 0222);
    ChunkMap back;
    back.Read(StrBuf(stored.c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(std::string(map.GetBytes().Text(), size_t(map.GetBytes().Length())),
              std::string(back.GetBytes().Text(), size_t(back.GetBytes().Length())));
    EXPECT_EQ("r\nstored.map\n", RunShell("ls -A " + ShellQuote(dir.Path())).out);

    // A corrupt file names itself.
    std::string bad = dir / "bad.map";
    WriteFile(bad, std::string(40, '\0'));
    Error e2;
    back.Read(StrBuf(bad.c_str()), &e2);
    EXPECT_EQ("Chunk map format error: 'disk', '" + bad + "', 'bad chunk space'", Trim(ErrorText(e2)));
}

// The target is a directory with something in it: the rename fails and so must Write, and the
// temporary file goes.
TEST_F(ChunkMapTest, WriteFailsWhenTheRenameFails) {
    ChunkMap map = MapOf(RandomFile(dir, "r", 1000));
    std::string target = dir / "target";
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    WriteFile(target + "/keep", "x");
    Error e;
    map.Write(StrBuf(target.c_str()), &e);
    EXPECT_TRUE(e.Test());
    RunResult r = RunShell("ls -A " + ShellQuote(dir.Path()));
    EXPECT_EQ("r\ntarget\n", r.out);
}

TEST_F(ChunkMapTest, JsonViewIsWhatPythonWrites) {
    RunOptions options;
    for (const std::string& path : { RandomFile(dir, "r", 1500000), RandomFile(dir, "e", 0) }) {
        ChunkMap map = MapOf(path);
        StrBuf json;
        map.ToJson(&json);
        std::string text = json.Text();
        options.input = text;
        RunResult r = RunProgram({ "python3", "-m", "json.tool", "--indent", "4", "--no-ensure-ascii" }, options);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(r.out, text);
        RunResult check = RunProgram(
            { "python3", "-c",
              "import json,sys; m=json.load(sys.stdin); print(len(m['chunks']), m['version'], len(m['verify_hash']),"
              " sum(c['size'] for c in m['chunks']), list(m), [list(c) for c in m['chunks']][:1])" },
            options);
        std::ostringstream want;
        want << map.GetCount() << " 0 64 " << map.TotalSize() << " ['chunks', 'verify_hash', 'version'] "
             << (map.GetCount() ? "[['hash', 'offs', 'size']]" : "[]") << "\n";
        EXPECT_EQ(want.str(), check.out);
    }
}

}  // namespace
