// Receiving files by chunks, driven over loopback by a Python peer that describes the new version
// with its own chunk map (lengths from the chunker model, digests from b3sum): the rebuilt file is
// compared with cmp, the digests the client asks for are checked against b3sum over byte ranges
// of both versions, and rsync's delta report stands beside the bytes that travelled. Every
// failure leaves the old file as it was and no temporary file behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/chunkmap.h"
#include "client/clientapi.h"
#include "client/clientchunks.h"
#include "client/clientuser.h"
#include "client/standin.h"
#include "common/filefixture.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "support/error.h"
#include "support/filesys.h"

using nlohmann::json;

namespace {

class RecordingUi : public ClientUser {
public:
    std::vector<std::string> errors;

    void ReportError(Error* e) override
    {
        StrBuf text;
        e->Format(&text, 0);
        errors.push_back(text.Text());
    }
    void WriteInfo(char, const char*) override {}
    void WriteError(const char* text) override { errors.push_back(text); }
};

std::string Q(const std::string& s) { return ShellQuote(s); }

std::string Shell(const std::string& command)
{
    RunResult r = RunShell(command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

bool Same(const std::string& a, const std::string& b) { return RunShell("cmp -s " + Q(a) + " " + Q(b)).status == 0; }

// Seeded random bytes, so that a failure can be replayed.
void RandomFile(const std::string& path, int seed, long size)
{
    Shell("python3 -c 'import random,sys; random.seed(" + std::to_string(seed) +
          "); sys.stdout.buffer.write(random.randbytes(" + std::to_string(size) + "))' > " + Q(path));
}

// Python slices of the old version make the new one: `expr` uses the name o.
void Derive(const std::string& from, const std::string& to, const std::string& expr)
{
    Shell("python3 -c 'import sys; o = open(sys.argv[1], \"rb\").read(); "
          "open(sys.argv[2], \"wb\").write(" + expr + ")' " + Q(from) + " " + Q(to));
}

std::vector<long> ChunkLengths(const std::string& path)
{
    std::vector<long> out;
    std::string lines = Shell("python3 " TQ_SOURCE_DIR "/tests/client/chunker_model.py " + Q(path));
    size_t at = 0;
    while (at < lines.size()) {
        size_t nl = lines.find('\n', at);
        if (nl == std::string::npos)
            nl = lines.size();
        out.push_back(std::stol(lines.substr(at, nl - at)));
        at = nl + 1;
    }
    return out;
}

std::string Upper(std::string s)
{
    for (char& c : s)
        c = char(toupper(c));
    return s;
}

std::string B3Range(const std::string& path, long offs, long len)
{
    return Upper(Shell("tail -c +" + std::to_string(offs + 1) + " " + Q(path) + " | head -c " + std::to_string(len) +
                       " | b3sum --no-names"));
}

// The digest of every chunk of a file, in order, with the chunk lengths of the model.
std::vector<std::string> ChunkDigests(const std::string& path, std::vector<long>* lengths = nullptr)
{
    std::vector<std::string> out;
    long offs = 0;
    for (long n : ChunkLengths(path)) {
        out.push_back(B3Range(path, offs, n));
        if (lengths)
            lengths->push_back(n);
        offs += n;
    }
    return out;
}

std::string Md5Text(const std::string& text)
{
    return Upper(Shell("printf %s " + Q(text) + " | md5sum | cut -c1-32"));
}

json MapAndChunks(const std::string& file, const std::string& path, json chunks = json::object())
{
    chunks["func"] = "!chunks";
    return json::array({ { { "func", "!chunkmap" }, { "file", file }, { "path", path } }, chunks });
}

struct Outcome {
    std::vector<std::string> errors;
    json answer;              // the last answer to a map
    std::vector<json> answers;
};

// The command reported exactly one error, which says `message`; none where `message` is empty.
void ExpectError(const Outcome& o, const char* message)
{
    if (!*message) {
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        return;
    }
    EXPECT_EQ(o.errors.size(), 1u);
    std::string error = o.errors.empty() ? "" : o.errors[0];
    EXPECT_NE(error.find(message), std::string::npos) << error;
}

class ClientChunksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        umask(022);
        ws = dir / "ws";
        mkdir(ws.c_str(), 0755);
        std::string tmp = dir / "tmp";
        mkdir(tmp.c_str(), 0755);
        env.Set("TEMP", tmp);
        env.Set("TMP", tmp);
        env.Set("TQCLIENTPATH", ws);
        env.Set("TQINITROOT", std::nullopt);
        oldFile = dir / "old";
        newFile = dir / "new";
        target = ws + "/f";
    }

    Outcome Run(const json& script)
    {
        StandinServer peer(dir.Path(), "serve", json::array({ script }), "chunks_server.py");
        ClientApi api;
        api.SetPort(peer.Address().c_str());
        Error e;
        api.Init(&e);
        EXPECT_FALSE(e.Test());
        std::string arg = "0";
        char* argv[] = { arg.data() };
        api.SetArgv(1, argv);
        RecordingUi ui;
        api.Run("script", &ui);
        api.Final(&e);
        Outcome o;
        o.errors = ui.errors;
        std::vector<json> answers = peer.Records("answer");
        o.answer = answers.empty() ? json() : answers.back();
        o.answers = answers;
        return o;
    }

    // The workspace file starts as the old version.
    void Start(int seed, long size)
    {
        RandomFile(oldFile, seed, size);
        Shell("cp " + Q(oldFile) + " " + Q(target));
    }

    std::string Leftovers() { return Shell("find " + Q(dir.Path()) + " -name 'tmp.*'"); }

    TempDir dir{ "tqtchunks" };
    ScopedEnv env;
    std::string ws, oldFile, newFile, target;
};

TEST_F(ClientChunksTest, RebuildsFromTheChunksItLacks)
{
    Start(1, 3000000);
    // An edit inside, an insertion, bytes appended: a few chunks change, most stay.
    Derive(oldFile, newFile,
           "o[:500000] + b\"inserted\" * 600 + o[500000:1500000] + b\"X\" * 1000 + o[1501000:] + o[:100000]");
    Outcome o = Run(MapAndChunks(newFile, target));
    EXPECT_TRUE(o.errors.empty()) << o.errors.front();
    EXPECT_TRUE(Same(target, newFile));
    EXPECT_EQ(o.answer["status"], "exists");

    // Exactly the new chunks whose digest the old file lacks, each once, in the new order.
    std::set<std::string> have;
    for (const std::string& d : ChunkDigests(oldFile))
        have.insert(d);
    std::vector<long> lengths;
    std::vector<std::string> fresh = ChunkDigests(newFile, &lengths);
    std::vector<std::string> expected;
    long literal = 0, total = 0;
    std::set<std::string> listed;
    for (size_t i = 0; i < fresh.size(); ++i) {
        total += lengths[i];
        if (have.count(fresh[i]) || !listed.insert(fresh[i]).second)
            continue;
        expected.push_back(fresh[i]);
        literal += lengths[i];
    }
    EXPECT_EQ(o.answer["needed"], json(expected));
    ASSERT_FALSE(o.answer["batches"].empty());
    json last = o.answer["batches"].back();
    std::string all;
    for (const std::string& d : expected)
        all += d;
    EXPECT_EQ(last["digest"], Md5Text(all));
    EXPECT_EQ(last["total"], std::to_string(expected.size()));

    // rsync's delta of the same pair as a yardstick: it works in small blocks and so sends less
    // literal data, but both must leave most of the file at home.
    std::string copy = dir / "rsync-dest";
    Shell("cp " + Q(oldFile) + " " + Q(copy));
    std::string stats = Shell("rsync --no-whole-file --stats " + Q(newFile) + " " + Q(copy) +
                              " | sed -n 's/^Literal data: \\([0-9,]*\\).*/\\1/p' | tr -d ,");
    long rsyncLiteral = std::stol(stats);
    RecordProperty("literal_bytes", std::to_string(literal));
    RecordProperty("rsync_literal_bytes", std::to_string(rsyncLiteral));
    EXPECT_LT(literal, total / 2);
    EXPECT_GE(literal, rsyncLiteral);
    EXPECT_EQ(Leftovers(), "");
}

// Seeded bytes made here rather than by a program per file: a command of hundreds of files.
std::string Bytes(unsigned seed, size_t size)
{
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = char(random());
    return out;
}

// One command brings hundreds of files by their deltas, a map and then the chunks for each, as a
// sync of many changed files does: every file ends as its new version, byte for byte. Most are
// small (one chunk, sent whole; some unchanged, answered "same"); a few are of two chunks, of
// which the first changed and the second stays at home.
TEST_F(ClientChunksTest, ManyDeltasInOneCommand)
{
    ScopedTunable threshold("net.delta.transfer.threshold", 100);
    const int files = 300;
    std::string newDir = dir / "new";
    mkdir(newDir.c_str(), 0755);
    auto twoChunks = [](int i) { return i % 100 == 50; };
    json script = json::array();
    std::vector<std::string> expected;
    for (int i = 0; i < files; ++i) {
        bool same = i % 10 == 3;
        std::string old = Bytes(unsigned(i), twoChunks(i) ? 140000 + size_t(i) : 1000 + size_t(i) * 7);
        std::string fresh = old;
        if (twoChunks(i)) {
            // Bytes at the front are in no window that decides a cut: the chunks keep their places.
            for (size_t k = 0; k < 16; ++k)
                fresh[k] = char(~fresh[k]);
        } else if (!same) {
            fresh = Bytes(unsigned(i) + 100000, old.size() + size_t(i % 3) * 50 - 50);
        }
        std::string name = "f" + std::to_string(i);
        WriteFile(ws + "/" + name, old);
        WriteFile(newDir + "/" + name, fresh);
        script.push_back({ { "func", "!chunkmap" }, { "file", newDir + "/" + name }, { "path", ws + "/" + name } });
        script.push_back({ { "func", "!chunks" } });
        expected.push_back(same ? "same" : "exists");
    }
    Outcome o = Run(script);
    EXPECT_TRUE(o.errors.empty()) << o.errors.front();
    ASSERT_EQ(o.answers.size(), size_t(files));
    for (int i = 0; i < files; ++i) {
        std::string name = "f" + std::to_string(i);
        EXPECT_EQ(o.answers[size_t(i)]["status"], expected[size_t(i)]) << name;
        if (twoChunks(i)) {
            EXPECT_EQ(o.answers[size_t(i)]["chunks"].size(), 2u) << name;
            EXPECT_EQ(o.answers[size_t(i)]["needed"].size(), 1u) << name;
        }
        EXPECT_TRUE(ReadFile(ws + "/" + name) == ReadFile(newDir + "/" + name)) << name;
    }
    EXPECT_EQ(Leftovers(), "");
}

// The soft limit of open descriptors lowered for a scope, to the one a usual login has.
class ScopedFileLimit {
public:
    explicit ScopedFileLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min(soft, saved.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~ScopedFileLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    ScopedFileLimit(const ScopedFileLimit&) = delete;
    ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

private:
    rlimit saved{};
};

int OpenDescriptors()
{
    return std::stoi(Shell("ls /proc/" + std::to_string(getpid()) + "/fd | wc -l"));
}

// A command of any size works under the usual limit of 1,024 open descriptors: 1,200 maps, all
// answered before the first of their files comes (a server may send its maps ahead), then the
// files, each rebuilt byte for byte: 1,100 real deltas and 100 of the same content. Between a map
// and its file nothing holds a descriptor, and a "same" answer keeps nothing at all.
TEST_F(ClientChunksTest, MoreMapsThanDescriptorsInOneCommand)
{
    ScopedTunable threshold("net.delta.transfer.threshold", 100);
    const int files = 1200;
    auto unchanged = [](int i) { return i % 12 == 5; };
    const std::string newDir = dir / "new", many = ws + "/many", descriptors = dir / "fds", kept = dir / "kept";
    Shell("mkdir " + Q(newDir) + " " + Q(many));
    json script = json::array();
    for (int i = 0; i < files; ++i) {
        std::string old = Bytes(unsigned(i), 500 + size_t(i % 700));
        std::string name = "/f" + std::to_string(i);
        WriteFile(many + name, old);
        WriteFile(newDir + name, unchanged(i) ? old : Bytes(unsigned(i) + 50000, old.size() + size_t(i % 3)));
        script.push_back({ { "func", "!chunkmap" }, { "file", newDir + name }, { "path", many + name } });
    }
    // Every map answered, no file come yet: what the client holds meanwhile.
    script.push_back({ { "func", "!run" },
                       { "command", "ls /proc/" + std::to_string(getpid()) + "/fd | wc -l > " + Q(descriptors) +
                                        "; ls " + Q(dir / "tmp") + " | wc -l > " + Q(kept) } });
    for (int i = 0; i < files; ++i)
        script.push_back({ { "func", "!chunks" }, { "path", many + "/f" + std::to_string(i) } });
    int before = OpenDescriptors();
    Outcome o;
    {
        ScopedFileLimit limit(1024);
        o = Run(script);
    }
    EXPECT_TRUE(o.errors.empty()) << o.errors.size() << " errors, the first: " << o.errors.front();
    ASSERT_EQ(o.answers.size(), size_t(files));
    int answeredOtherwise = 0, different = 0;
    std::string first;
    for (int i = 0; i < files; ++i) {
        std::string name = "/f" + std::to_string(i);
        bool answered = o.answers[size_t(i)]["status"] == (unchanged(i) ? "same" : "exists");
        bool rebuilt = ReadFile(many + name) == ReadFile(newDir + name);
        answeredOtherwise += !answered;
        different += !rebuilt;
        if ((!answered || !rebuilt) && first.empty())
            first = name + ": " + o.answers[size_t(i)]["status"].get<std::string>();
    }
    EXPECT_EQ(answeredOtherwise, 0) << first;
    EXPECT_EQ(different, 0) << first;
    EXPECT_LT(std::stoi(ReadFile(descriptors)), before + 16);
    // The maps of the deltas wait in temporary files; those answered "same" left nothing.
    EXPECT_EQ(std::stoi(ReadFile(kept)), 1100);
    EXPECT_EQ(Leftovers(), "");
}

struct DeltaCase {
    const char* name;
    int changed;       // the chunk of the old version that the new one changes: -1 the last
    bool announced;    // client-OpenFile names the size ("fileSize"), else no size at all
};

// One chunk of the old version changed, wherever it lies: the chunks come after the local ones
// and out of file order, and the rebuilt file is the whole new version, with or without an
// announced size.
TEST_F(ClientChunksTest, ADeltaRebuildsTheWholeFileWhereverItsChangeLies)
{
    Start(13, 1500000);
    std::vector<long> cuts = ChunkLengths(oldFile);
    ASSERT_GE(cuts.size(), 3u);
    std::vector<DeltaCase> cases = {
        { "first chunk, size announced", 0, true },
        { "first chunk, no size", 0, false },
        { "middle chunk, size announced", int(cuts.size() / 2), true },
        { "middle chunk, no size", int(cuts.size() / 2), false },
        { "last chunk, size announced", -1, true },
        { "last chunk, no size", -1, false },
    };
    for (const DeltaCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t k = c.changed < 0 ? cuts.size() - 1 : size_t(c.changed);
        long start = 0;
        for (size_t i = 0; i < k; ++i)
            start += cuts[i];
        // Bytes at the front of a chunk are in no window that decided a cut, so the chunks
        // keep their places and only this one changes.
        std::string from = std::to_string(start), to = std::to_string(start + std::min(16l, cuts[k]));
        Derive(oldFile, newFile, "o[:" + from + "] + bytes(b ^ 255 for b in o[" + from + ":" + to + "]) + o[" + to + ":]");
        Shell("cp " + Q(oldFile) + " " + Q(target));
        json chunks = json::object();
        if (!c.announced)
            chunks["fileSize"] = nullptr;
        Outcome o = Run(MapAndChunks(newFile, target, chunks));
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        EXPECT_EQ(o.answer["status"], "exists");
        EXPECT_EQ(o.answer["needed"], json::array({ B3Range(newFile, start, cuts[k]) }));
        EXPECT_TRUE(Same(target, newFile));
        EXPECT_EQ(Leftovers(), "");
    }
}

struct AnswerCase {
    const char* name;
    const char* derive;     // the new version from the old one, o
    json chunks;            // options of the delivery
    const char* status;     // the answer
    bool nothingListed;     // an "exists" that names no chunk
};

// Content made of local chunks only: "same" only when the maps agree, else the file is rebuilt
// from its local chunks at the server's offsets, with or without a message that says so.
TEST_F(ClientChunksTest, NothingToSendIsNotAlwaysTheSameFile)
{
    Start(2, 1500000);
    std::vector<long> cuts = ChunkLengths(oldFile);
    ASSERT_GE(cuts.size(), 3u);
    std::string c0 = std::to_string(cuts[0]), c01 = std::to_string(cuts[0] + cuts[1]);
    std::string lastCut = std::to_string(1500000 - cuts.back());
    std::string truncated = "o[:" + lastCut + "]";
    std::string swapped = "o[" + c0 + ":" + c01 + "] + o[:" + c0 + "] + o[" + c01 + ":]";
    std::vector<AnswerCase> cases = {
        { "identical", "o", json::object(), "same", false },
        { "last chunk cut off", truncated.c_str(), json::object(), "exists", true },
        { "last chunk cut off, close alone", truncated.c_str(), { { "nowrite", "" } }, "exists", true },
        { "chunks swapped", swapped.c_str(), json::object(), "exists", true },
        { "identical, close alone", "o", { { "nowrite", "" } }, "same", false },
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell("cp " + Q(oldFile) + " " + Q(target));
        Derive(oldFile, newFile, c.derive);
        Outcome o = Run(MapAndChunks(newFile, target, c.chunks));
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        EXPECT_EQ(o.answer["status"], c.status);
        EXPECT_TRUE(Same(target, newFile));
        if (c.nothingListed) {
            json batch = o.answer["batches"].back();
            EXPECT_EQ(batch["total"], "0");
            EXPECT_EQ(batch["count"], "0");
            EXPECT_EQ(batch["digest"], Md5Text(""));
        }
        EXPECT_EQ(Leftovers(), "");
    }
}

struct FailureCase {
    const char* name;
    json chunks;
    const char* between;   // a shell command run between the map and the chunks, or ""
    const char* message;
    bool appended;         // the command appended "more" to the workspace file
    bool mapReplaced;      // ... or replaced the server's map where the client set it aside
};

// A chunk that is not what the map says, one that never comes, a file type whose writing would
// translate the chunks, or a workspace file that changed meanwhile: the transfer fails, and the
// workspace keeps its file.
TEST_F(ClientChunksTest, ABadTransferKeepsTheOldFile)
{
    Start(3, 2000000);
    Derive(oldFile, newFile, "o[:700000] + b\"changed\" * 3000 + o[721000:]");
    std::string change = "printf more >> " + Q(target);
    // The server's map, set aside in the temporary directory, replaced by a copy of itself.
    std::string copy = "cd " + Q(dir / "tmp") + " && for f in tmp.*; do cp $f $f.c && mv $f.c $f; done";
    std::vector<FailureCase> cases = {
        { "wrong digest", { { "corrupt", "digest" } }, "", "does not match the chunk map.", false, false },
        { "wrong length", { { "corrupt", "length" } }, "", "does not match the chunk map.", false, false },
        { "chunks never sent", { { "omit", "" } }, "", "chunks of the new content never arrived.", false, false },
        { "type that translates line ends", { { "type", "03" } }, "", "translates bytes, so it can't be rebuilt",
          false, false },
        { "file changed meanwhile", json::object(), change.c_str(),
          "changed while its new content was assembled from chunks", true, false },
        { "the map set aside replaced", json::object(), copy.c_str(), "was changed or removed meanwhile", false,
          true },
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell("cp " + Q(oldFile) + " " + Q(target));
        json script = json::array({ { { "func", "!chunkmap" }, { "file", newFile }, { "path", target } } });
        if (*c.between)
            script.push_back({ { "func", "!run" }, { "command", c.between } });
        json chunks = c.chunks;
        chunks["func"] = "!chunks";
        script.push_back(chunks);
        Outcome o = Run(script);
        ASSERT_EQ(o.errors.size(), 1u);
        EXPECT_NE(o.errors[0].find(c.message), std::string::npos) << o.errors[0];
        std::string expected = oldFile;
        if (c.appended) {
            expected = dir / "changed";
            Shell("cp " + Q(oldFile) + " " + Q(expected) + " && printf more >> " + Q(expected));
        }
        EXPECT_TRUE(Same(target, expected));
        // What was put in the map's place is not the client's to remove.
        if (c.mapReplaced) {
            EXPECT_EQ(Shell("find " + Q(dir / "tmp") + " -name 'tmp.*' | wc -l"), "1");
            Shell("rm -f " + Q(dir / "tmp") + "/tmp.*");
        }
        EXPECT_EQ(Leftovers(), "");
    }
}

struct MapCase {
    const char* name;
    json map;             // options of "!chunkmap" beyond "path" ("file" is the new version unless given)
    json chunks;          // options of "!chunks"
    const char* status;   // the answer
    const char* message;  // part of the one error, or "" for none
    bool replaced;        // the workspace file ends as the new version, else as it was
};

// The server's map describes the file it makes: chunks the chunker cannot cut refuse the delta,
// and a map whose total is not the size announced for the file fails the transfer before anything
// is written, whichever local chunks it repeats. Without an announced size the map's own total
// is the size.
TEST_F(ClientChunksTest, MapsThatDescribeAnotherFileAreRefused)
{
    Start(12, 1500000);
    Derive(oldFile, newFile, "o[:700000] + b\"changed\" * 3000 + o[721000:]");
    std::string size = std::to_string(std::stol(Shell("stat -c %s " + Q(newFile))));
    std::string bigger = std::to_string(std::stol(size) + 1);
    long first = ChunkLengths(oldFile).at(0);
    json twenty = json::array();
    for (int i = 0; i < 20; ++i)
        twenty.push_back({ nullptr, 0 });
    std::string stranger(64, 'C');
    std::vector<MapCase> cases = {
        { "one local chunk twenty times", { { "file", oldFile }, { "entries", twenty } }, { { "fileSize", "1500000" } },
          "exists", "does not describe the announced 1500000 bytes", false },
        { "a chunk longer than the chunker cuts",
          { { "file", oldFile }, { "entries", { { nullptr, 0 }, { 4294967295u, stranger } } } },
          { { "fileSize", std::to_string(first + 4294967295l) } }, "Chunk map format error", "", false },
        { "a total past the announced size", json::object(), { { "fileSize", size.substr(0, size.size() - 1) } },
          "exists", "does not describe the announced", false },
        { "a total below the announced size", json::object(), { { "fileSize", bigger } }, "exists",
          "does not describe the announced", false },
        { "no size announced", json::object(), { { "fileSize", nullptr } }, "exists", "", true },
        { "no size announced, a chunk longer than the chunker cuts",
          { { "file", oldFile }, { "entries", { { nullptr, 0 }, { 4294967295u, stranger } } } },
          { { "fileSize", nullptr } }, "Chunk map format error", "", false },
        { "the server's size alone", json::object(), { { "fileSize", nullptr }, { "serverSize", size } }, "exists", "",
          true },
        { "one digest of two lengths",
          { { "file", oldFile }, { "entries", { { 200000, stranger }, { 300000, stranger } } } }, { { "nowrite", "" } },
          "exists", "does not match the chunk map.", false },
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell("cp " + Q(oldFile) + " " + Q(target));
        json map = { { "func", "!chunkmap" }, { "file", newFile }, { "path", target } };
        for (auto& [k, v] : c.map.items())
            map[k] = v;
        json chunks = c.chunks;
        chunks["func"] = "!chunks";
        Outcome o = Run(json::array({ map, chunks }));
        std::string status = o.answer["status"];
        EXPECT_EQ(status.rfind(c.status, 0), 0u) << status;
        ExpectError(o, c.message);
        EXPECT_TRUE(Same(target, c.replaced ? newFile : oldFile));
        EXPECT_EQ(Leftovers(), "");
    }
}

std::string MapDigest(const std::string& path)
{
    ChunkMap map;
    Error e;
    map.Create(StrPtr(path.c_str()), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    StrBuf hex;
    map.DigestHex(&hex);
    return hex.Text();
}

struct HeldMapCase {
    const char* name;
    bool swap;          // between the hold and the map the link is swapped for one to the outside
    bool removeTarget;  // ... and the file it led to removed
    bool found;         // a map is made, else there is no file
};

// The map that answers a server's is of the file its check held: the link at the name is read
// once, by the hold, and one swapped in after it (between the two steps, as a local process
// may) leads nowhere new. The map of the outside file, the server's guess, is never the one made.
TEST_F(ClientChunksTest, TheMapIsOfTheFileTheCheckHeld)
{
    std::string in = ws + "/in", outside = dir / "outside", link = ws + "/l";
    mkdir(in.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    WriteFile(outside + "/f", Bytes(2, 3000));
    std::string guess = MapDigest(outside + "/f");
    std::vector<HeldMapCase> cases = {
        { "link as it was", false, false, true },
        { "link swapped for one to the outside", true, false, true },
        { "link swapped, its old target removed", true, true, false },
    };
    for (const HeldMapCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(in + "/f", Bytes(1, 3000));
        std::string inside = MapDigest(in + "/f");
        unlink(link.c_str());
        ASSERT_EQ(symlink("in/f", link.c_str()), 0);
        ClientApi api;
        Error e;
        std::unique_ptr<FileSys> held = ClientChunkHandlers::HoldLocal(api.GetClient(), StrPtr(link.c_str()), &e);
        ASSERT_TRUE(held) << ErrorText(e);
        if (c.swap) {
            ASSERT_EQ(unlink(link.c_str()), 0);
            ASSERT_EQ(symlink("../outside/f", link.c_str()), 0);
        }
        if (c.removeTarget) {
            ASSERT_EQ(unlink((in + "/f").c_str()), 0);
        }
        ChunkMap local;
        EXPECT_EQ(ClientChunkHandlers::MapOfHeld(held.get(), &local, &e), c.found);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        StrBuf made;
        local.DigestHex(&made);
        EXPECT_NE(made.Text(), guess);
        if (c.found) {
            EXPECT_EQ(made.Text(), inside);
        }
    }
}

struct LinkedCase {
    const char* name;
    const char* target;  // of the link at the map's path, from the workspace
    const char* file;    // the server's new version, below the test directory
    bool same;           // answered "same", else anything but
};

// A link at a map's path is followed where it stays inside the client path, and nowhere else:
// a map of the outside file is never confirmed.
TEST_F(ClientChunksTest, ALinkAtAMapsPathIsFollowedOnlyInside)
{
    std::string in = ws + "/in", outside = dir / "outside", link = ws + "/l";
    mkdir(in.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    WriteFile(in + "/f", Bytes(1, 3000));
    WriteFile(outside + "/f", Bytes(2, 3000));
    std::vector<LinkedCase> cases = {
        { "to a file inside", "in/f", "ws/in/f", true },
        { "to a file outside", "../outside/f", "outside/f", false },
    };
    for (const LinkedCase& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(link.c_str());
        ASSERT_EQ(symlink(c.target, link.c_str()), 0);
        Outcome o = Run(json::array({ { { "func", "!chunkmap" }, { "file", dir / c.file }, { "path", link } } }));
        std::string status = o.answer["status"];
        EXPECT_EQ(status == "same", c.same) << status;
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        EXPECT_EQ(Leftovers(), "");
    }
}

struct RefusalCase {
    const char* name;
    const char* tunable;
    int value;
    const char* path;      // below the test directory
    const char* status;    // the answer begins so
};

// A delta that is refused is answered with its reason, and the file then comes whole.
TEST_F(ClientChunksTest, RefusedDeltasAreAnsweredWithTheirReason)
{
    Start(4, 1500000);
    RandomFile(newFile, 5, 1500000);
    mkdir((dir / "out").c_str(), 0755);
    std::vector<RefusalCase> cases = {
        { "threshold", "net.delta.transfer.threshold", 10, "ws/f", "net.delta.transfer.threshold set/actual 10/100" },
        { "disabled", "net.delta.transfer.minsize", 0, "ws/f", "Delta Transfer disabled" },
        { "no local file", nullptr, 0, "ws/new", "missing" },
        { "outside the client path", nullptr, 0, "out/f", "File " },
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell("cp " + Q(oldFile) + " " + Q(target) + " && cp " + Q(oldFile) + " " + Q(dir / "out/f") + " && rm -f " +
              Q(ws + "/new"));
        std::unique_ptr<ScopedTunable> tunable(c.tunable ? new ScopedTunable(c.tunable, c.value) : nullptr);
        std::string path = dir / c.path;
        Outcome o = Run(MapAndChunks(newFile, path));
        std::string status = o.answer["status"];
        EXPECT_EQ(status.rfind(c.status, 0), 0u) << status;
        if (std::string(c.path) == "out/f") {
            EXPECT_NE(status.find("is not inside permitted filesystem path"), std::string::npos) << status;
            EXPECT_TRUE(Same(path, oldFile));
        } else {
            EXPECT_TRUE(o.errors.empty()) << o.errors.front();
            EXPECT_TRUE(Same(path, newFile));
        }
        EXPECT_EQ(Leftovers(), "");
    }
}

// A map that came in pieces, and more needed digests than one I/O buffer holds: several answers,
// each with the total and its own count, only the last with the digest of them all.
TEST_F(ClientChunksTest, LongListsAndMapsInPieces)
{
    ScopedTunable buffer("filesys.bufsize", 4096);
    ScopedTunable threshold("net.delta.transfer.threshold", 100);
    Start(6, 1000000);
    RandomFile(newFile, 7, 20000000);
    json script = MapAndChunks(newFile, target);
    script[0]["pieces"] = 3;
    Outcome o = Run(script);
    EXPECT_TRUE(o.errors.empty()) << o.errors.front();
    EXPECT_TRUE(Same(target, newFile));
    json batches = o.answer["batches"];
    size_t needed = o.answer["needed"].size();
    ASSERT_GT(needed, 64u);
    ASSERT_EQ(batches.size(), (needed + 63) / 64);
    std::string all;
    for (const json& d : o.answer["needed"])
        all += d.get<std::string>();
    for (size_t i = 0; i < batches.size(); ++i) {
        EXPECT_EQ(batches[i]["total"], std::to_string(needed));
        EXPECT_EQ(batches[i]["count"], std::to_string(i + 1 < batches.size() ? 64 : needed - 64 * i));
        EXPECT_EQ(batches[i]["status"], "exists");
        EXPECT_EQ(batches[i]["index"], "7");
        if (i + 1 < batches.size())
            EXPECT_FALSE(batches[i].contains("digest"));
        else
            EXPECT_EQ(batches[i]["digest"], Md5Text(all));
    }
}

} // namespace

namespace {

// A client path that names no directory (the controller's child) admits no file: the delta is
// refused and the file stays as it was.
TEST_F(ClientChunksTest, AClientPathOfNoDirectoryAdmitsNothing)
{
    env.Set("TQCLIENTPATH", "/dev/null/tqdctl-admits-no-file");
    Start(8, 300000);
    RandomFile(newFile, 9, 300000);
    Outcome o = Run(MapAndChunks(newFile, target));
    std::string status = o.answer["status"];
    EXPECT_NE(status.find("is not inside permitted filesystem path"), std::string::npos) << status;
    EXPECT_TRUE(Same(target, oldFile));
    EXPECT_EQ(Leftovers(), "");
}

struct NoDeltaCase {
    const char* name;
    bool refusedMap;   // a map came first and its delta was refused
    bool chunk;        // the message carries a chunk ("hash" and "data")
    const char* path;  // in the workspace; "f" holds the old version
};

// Without an agreed delta nothing stands for the new content: neither the old file (a chunk-free
// message) nor a chunk, which has no place without a plan. The transfer fails, the old file
// stays, and a file that was not there does not appear.
TEST_F(ClientChunksTest, NoNewContentWhereNoDeltaWasAgreed)
{
    ScopedTunable threshold("net.delta.transfer.threshold", 10);
    Start(10, 1500000);
    RandomFile(newFile, 11, 1500000);
    std::vector<NoDeltaCase> cases = {
        { "chunk-free message after a refused map", true, false, "f" },
        { "chunk after a refused map", true, true, "f" },
        { "chunk without a map", false, true, "f" },
        { "chunk for a file that was not there", false, true, "g" },
    };
    for (const NoDeltaCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell("cp " + Q(oldFile) + " " + Q(target));
        std::string path = ws + "/" + c.path;
        json script = json::array();
        if (c.refusedMap)
            script.push_back({ { "func", "!chunkmap" }, { "file", newFile }, { "path", path } });
        script.push_back({ { "func", "client-OpenFile" }, { "path", path }, { "handle", "h" }, { "type", "1" },
                           { "fileSize", "100" } });
        json write = { { "func", "client-WriteFileChunks" }, { "path", path }, { "handle", "h" } };
        if (c.chunk) {
            write["hash"] = std::string(64, 'A');
            write["data"] = std::string(100, 'x');
        }
        script.push_back(write);
        script.push_back({ { "func", "client-CloseFile" }, { "handle", "h" }, { "commit", "" } });
        Outcome o = Run(script);
        if (c.refusedMap) {
            std::string status = o.answer["status"];
            EXPECT_EQ(status.rfind("net.delta.transfer.threshold", 0), 0u) << status;
        }
        ExpectError(o, "no delta was agreed for this file");
        EXPECT_TRUE(Same(target, oldFile));
        EXPECT_EQ(access((ws + "/g").c_str(), F_OK), -1);
        EXPECT_EQ(Leftovers(), "");
    }
}

struct OldContentCase {
    const char* name;
    int messages;         // chunk-free messages for the handle
    json size;            // "fileSize" of client-OpenFile; null for none
    const char* message;  // part of the one error, or "" for none
};

// Without a map the server vouches for the old file: a chunk-free message makes it the new
// content once, however often the message comes. Where a size was announced, an old file of
// another size is not the new content: the transfer fails and the file stays as it was.
TEST_F(ClientChunksTest, WithoutAMapTheOldFileIsTakenOnce)
{
    Start(14, 200000);
    std::vector<OldContentCase> cases = {
        { "one message", 1, "200000", "" },
        { "six messages", 6, "200000", "" },
        { "six messages, no size announced", 6, nullptr, "" },
        { "a smaller size announced", 1, "150000", "the rebuilt file has 200000 bytes, not the announced 150000." },
        { "six messages, their total announced", 6, "1200000",
          "the rebuilt file has 200000 bytes, not the announced 1200000." },
    };
    for (const OldContentCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell("cp " + Q(oldFile) + " " + Q(target));
        json open = { { "func", "client-OpenFile" }, { "path", target }, { "handle", "h" }, { "type", "1" } };
        if (!c.size.is_null())
            open["fileSize"] = c.size;
        json script = json::array({ open });
        for (int i = 0; i < c.messages; ++i)
            script.push_back({ { "func", "client-WriteFileChunks" }, { "path", target }, { "handle", "h" } });
        script.push_back({ { "func", "client-CloseFile" }, { "handle", "h" }, { "commit", "" } });
        Outcome o = Run(script);
        ExpectError(o, c.message);
        EXPECT_EQ(Shell("stat -c %s " + Q(target)), "200000");
        EXPECT_TRUE(Same(target, oldFile));
        EXPECT_EQ(Leftovers(), "");
    }
}

struct MixedCase {
    const char* name;
    bool same;                          // the map is of the old content ("same"), else of another
    std::vector<const char*> messages;  // "plain" data, a "chunk" (the new content's one), or a
                                        // chunk-"free" message, in this order
};

// A handle takes one kind of content: plain data after a chunk message would land behind (or
// over) the rebuilt file, and a chunk message after plain data over it. Either order fails the
// transfer with its reason, and the old file stays as it was.
TEST_F(ClientChunksTest, PlainDataAndChunksDoNotMix)
{
    ScopedTunable threshold("net.delta.transfer.threshold", 100);
    WriteFile(oldFile, Bytes(3, 5000));
    std::string other = dir / "other", otherBytes = Bytes(4, 5000), otherHex;
    WriteFile(other, otherBytes);
    for (unsigned char b : otherBytes)
        otherHex += "0123456789abcdef"[b >> 4] + std::string(1, "0123456789abcdef"[b & 15]);
    std::string hash = B3Range(other, 0, 5000);
    std::string plain(58440, 'p');
    std::vector<MixedCase> cases = {
        { "plain data after a chunk-free message", true, { "free", "plain" } },
        { "plain data after a chunk", false, { "chunk", "plain" } },
        { "a chunk after plain data", false, { "plain", "chunk" } },
        { "a chunk-free message after plain data", true, { "plain", "free" } },
    };
    for (const MixedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell("cp " + Q(oldFile) + " " + Q(target));
        json script = json::array({ { { "func", "!chunkmap" }, { "file", c.same ? oldFile : other }, { "path", target } },
                                    { { "func", "client-OpenFile" }, { "path", target }, { "handle", "h" },
                                      { "type", "1" }, { "fileSize", "5000" } } });
        for (std::string m : c.messages) {
            json write = { { "func", m == "plain" ? "client-WriteFile" : "client-WriteFileChunks" },
                           { "path", target }, { "handle", "h" } };
            if (m == "plain")
                write["data"] = plain;
            if (m == "chunk") {
                write["hash"] = hash;
                write["data:hex"] = otherHex;
            }
            script.push_back(write);
        }
        script.push_back({ { "func", "client-CloseFile" }, { "handle", "h" }, { "commit", "" } });
        Outcome o = Run(script);
        EXPECT_EQ(o.answer["status"], c.same ? "same" : "exists");
        ExpectError(o, "came both as plain data and as chunks");
        EXPECT_TRUE(Same(target, oldFile));
        EXPECT_EQ(Leftovers(), "");
    }
}

} // namespace
