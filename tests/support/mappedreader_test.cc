// Whole-file reading through a mapping or a refilled buffer, checked against the bytes on disk
// (python3 builds the fixtures and the translated expectations, cmp judges comparisons), the
// line channel over a file, and the process queries against real processes.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/linefile.h"
#include "support/mappedreader.h"
#include "support/processquery.h"
#include "support/settingstable.h"

namespace {

// The seek offsets 4095, 4096 and 8191 and the 4095-byte run in the CopyText fixture sit at the
// edges of a buffer of this size; change them together.
constexpr int kMinBuffer = 4096;

// Sets an integer tunable for one test and unsets it after.
class Tunable {
public:
    // The setting goes through a "name=value" string that is local and writable, as ApplyList
    // takes a pointer to its characters.
    Tunable(const char* name, int value) : name(name) {
        std::string item = std::string(name) + "=" + std::to_string(value);
        SettingsTable::ApplyList(item.data());
    }
    // The setting is removed, not put back to an earlier value, so two objects for the same name
    // must not overlap in time.
    ~Tunable() { SettingsTable::Unset(name); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name;
};

// Creates the file object and gives it its path but does not open it; MappedReader::Open does that
// through a raw pointer. The tests declare this object before the reader, so the reader is
// destroyed first.
std::unique_ptr<FileSys> Make(int type, const std::string& path) {
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->Set(StrPtr(path.c_str()));
    return f;
}

// A file from a python3 bytes expression.
void PyFixture(const std::string& path, const std::string& bytesExpr) {
    // The path travels as a separate argument and needs no quoting inside the python code. A
    // failed ASSERT leaves only this helper, and the calling test goes on.
    RunResult r = RunProgram({"/usr/bin/python3", "-c", "import sys; open(sys.argv[1],'wb').write(" + bytesExpr + ")", path});
    ASSERT_EQ(r.status, 0) << r.err;
}

// What python3 makes of the file's bytes through an expression over `d`.
std::string PyOf(const std::string& path, const std::string& expr) {
    RunResult r = RunProgram({"/usr/bin/python3", "-c",
                              "import sys; d=open(sys.argv[1],'rb').read(); sys.stdout.buffer.write(" + expr + ")", path});
    // ASSERT cannot be used in a function that returns a value, so a python failure is recorded
    // here and the output is still returned.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string ReadAll(MappedReader& r) {
    std::string out;
    // 1000 does not divide 4096, so with the smallest buffer the fifth read starts 96 bytes before
    // the edge and has to cross it.
    char block[1000];
    for (int n; (n = r.Read(block, sizeof block)) > 0;) out.append(block, size_t(n));
    return out;
}

struct MapRow {
    const char* name;
    int type;
    const char* bytes;  // python3 expression
    int maxMap;         // 0: the default
    bool mapped;
};

// The last two rows pin the limit: the file has 256 * 64 = 16384 bytes, so a maximum of 16383
// forbids the mapping and 16384 allows it. Text, append and empty files are not mapped at all.
const MapRow kMapRows[] = {
    {"binary10", FileTypeBinary, "b'0123456789'", 0, true},
    {"binaryExec", FileTypeBinary | FileModExec, "bytes(range(256))*40", 0, true},
    {"text", FileTypeText, "b'line\\n'*3000", 0, false},
    {"crlfText", 0x3001, "b'x\\n'*10", 0, false},
    {"append", FileTypeAppend, "b'x'", 0, false},
    {"empty", FileTypeBinary, "b''", 0, false},
    {"overMaxMap", FileTypeBinary, "bytes(range(256))*64", 16383, false},
    {"atMaxMap", FileTypeBinary, "bytes(range(256))*64", 16384, true},
};

TEST(MappedReader, MapsWhatItMayAndReadsEverythingElseThroughTheBuffer) {
    Tunable minimum("filesys.bufsize", kMinBuffer);
    TempDir dir;
    for (const MapRow& row : kMapRows) {
        SCOPED_TRACE(row.name);
        // The tunable is set only for rows that name a limit and is gone at the end of the
        // iteration, so the other rows see the default.
        std::unique_ptr<Tunable> maxMap(row.maxMap ? new Tunable("filesys.maxmap", row.maxMap) : nullptr);
        std::string path = dir / row.name;
        PyFixture(path, row.bytes);
        auto f = Make(row.type, path);
        MappedReader r;
        Error e;
        r.Open(f.get(), &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(r.IsMapped(), row.mapped);
        // The bytes on disk can serve as the expectation for the text rows too, because their
        // fixtures contain no CR to translate.
        EXPECT_EQ(ReadAll(r), ReadFile(path));
        EXPECT_TRUE(r.AtEnd());
        EXPECT_EQ(r.Tell(), r.Length());
    }
}

TEST(MappedReader, MissingFileFailsToOpen) {
    TempDir dir;
    auto f = Make(FileTypeBinary, dir / "none");
    MappedReader r;
    Error e;
    r.Open(f.get(), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_FALSE(r.IsOpen());
}

// Seeks of a mapped, a buffered binary and a translated text file, each checked against
// python's slice of the bytes the reader must deliver.
TEST(MappedReader, SeekLandsOnTheAskedOffsetInEveryMode) {
    Tunable minimum("filesys.bufsize", kMinBuffer);
    TempDir dir;
    std::string bin = dir / "bin", text = dir / "crlf";
    // With i*7 alone the bytes would repeat every 256, and so look the same one 4096-byte buffer
    // further on. The i//251 term shifts them, so data from the wrong buffer is noticed.
    PyFixture(bin, "bytes((i*7+i//251)%256 for i in range(20000))");
    PyFixture(text, "b''.join(b'line %d\\r\\n' % i for i in range(3000))");
    struct {
        const char* name;
        int type;
        std::string path;
        int maxMap;
        const char* translate;
    } cases[] = {
        {"mapped", FileTypeBinary, bin, 0, "d"},
        {"buffered", FileTypeBinary, bin, 1, "d"},
        {"crlfText", 0x3001, text, 0, "d.replace(b'\\r\\n', b'\\n')"},
    };
    // One reader takes all the offsets in turn, so the seeks go forwards, backwards and to both
    // sides of a buffer edge. 100000 lies past the end of both files, and the 3 after it checks
    // that the reader recovers.
    const int64_t offsets[] = {10, 5000, 4095, 4096, 0, 12000, 20, 8191, 100000, 3};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Tunable> maxMap(c.maxMap ? new Tunable("filesys.maxmap", c.maxMap) : nullptr);
        std::string want = PyOf(c.path, c.translate);
        auto f = Make(c.type, c.path);
        MappedReader r;
        Error e;
        r.Open(f.get(), &e);
        ASSERT_FALSE(e.Test());
        for (int64_t at : offsets) {
            SCOPED_TRACE(at);
            r.Seek(at);
            char got[50];
            int n = r.Read(got, sizeof got);
            // Near the end substr shortens the expected piece, and past the end it is empty, which
            // requires Read to return 0.
            std::string expect = at < int64_t(want.size()) ? want.substr(size_t(at), sizeof got) : "";
            EXPECT_EQ(std::string(got, size_t(n)), expect);
        }
    }
}

TEST(MappedReader, ReadUntilAndSkipStopAtTheByte) {
    TempDir dir;
    std::string path = dir / "f";
    PyFixture(path, "b'abc\\ndef\\n\\nghi'");
    // 0 keeps the default limit and 1 forbids mapping this file, so the same steps run in both
    // modes.
    for (int maxMap : {0, 1}) {
        SCOPED_TRACE(maxMap);
        std::unique_ptr<Tunable> limit(maxMap ? new Tunable("filesys.maxmap", maxMap) : nullptr);
        auto f = Make(FileTypeBinary, path);
        MappedReader r;
        Error e;
        r.Open(f.get(), &e);
        char out[20];
        // ReadUntil is an argument of the string constructor, so it has filled out before the
        // constructor copies from it. The stop byte is delivered and counted.
        EXPECT_EQ(std::string(out, size_t(r.ReadUntil(out, '\n', 20))), "abc\n");
        EXPECT_EQ(std::string(out, size_t(r.ReadUntil(out, '\n', 2))), "de");
        EXPECT_EQ(r.Skip('\n', -1), 1);  // "f", leaving the "\n"
        EXPECT_EQ(std::string(out, size_t(r.ReadUntil(out, '\n', 20))), "\n");
        // The reader already stands on a newline, so nothing is skipped and it does not move.
        EXPECT_EQ(r.Skip('\n', -1), 0);
        // No 'x' is in the way, so the limit of 2 decides, and the newline counts like any other
        // byte: "\n" and "g" are passed.
        EXPECT_EQ(r.Skip('x', 2), 2);
        EXPECT_EQ(r.Skip('x', -1), 2);  // "hi" up to the end
        EXPECT_EQ(r.ReadUntil(out, '\n', 20), 0);
    }
}

// Each line-end mode against python's rendering of it, over a buffered reader whose CR LF
// pairs fall across buffer boundaries.
TEST(MappedReader, CopyTextTranslatesAcrossBufferBoundaries) {
    Tunable minimum("filesys.bufsize", kMinBuffer);
    Tunable noMap("filesys.maxmap", 1);
    TempDir dir;
    std::string path = dir / "f";
    // A CR as the last byte of the first buffer, its LF opening the second; lone CRs too.
    PyFixture(path, "b'x'*4095 + b'\\r\\n' + b'a\\rb\\r\\n'*3000 + b'\\r'");
    // Mode 1 turns each CR into LF, so a CR LF pair becomes two line ends. Modes 2 and 3 shorten
    // the pair to one LF and leave a lone CR alone, including the one that ends the file.
    const struct {
        int mode;
        const char* expect;
    } modes[] = {
        {0, "d"},
        {1, "d.replace(b'\\r', b'\\n')"},
        {2, "d.replace(b'\\r\\n', b'\\n')"},
        {3, "d.replace(b'\\r\\n', b'\\n')"},
    };
    for (auto& m : modes) {
        std::string want = PyOf(path, m.expect);
        // With room for a single byte, a CR LF pair must still come out as one LF, although no
        // second byte fits in the output.
        for (int room : {1, 7, 4096, 100000}) {
            SCOPED_TRACE(std::to_string(m.mode) + " room " + std::to_string(room));
            auto f = Make(FileTypeBinary, path);
            MappedReader r;
            Error e;
            r.Open(f.get(), &e);
            ASSERT_FALSE(r.IsMapped());
            std::string got;
            std::string block(size_t(room), '\0');
            // The limit of 1 << 20 is far above the 4095 + 2 + 15000 + 1 = 19098 bytes of the
            // file, so only room bounds a call.
            for (int n; (n = r.CopyText(block.data(), room, 1 << 20, m.mode)) > 0;) got.append(block, 0, size_t(n));
            EXPECT_TRUE(got == want);
        }
    }
}

TEST(MappedReader, CopyTextStopsAtTheLimit) {
    TempDir dir;
    std::string path = dir / "f";
    PyFixture(path, "b'ab\\r\\ncd'");
    auto f = Make(FileTypeBinary, path);
    MappedReader r;
    Error e;
    r.Open(f.get(), &e);
    char out[10];
    // Three bytes are delivered though four are consumed, as CR LF becomes one LF. The next call
    // therefore starts at "c".
    EXPECT_EQ(r.CopyText(out, 10, 3, 2), 3);
    EXPECT_EQ(std::string(out, 3), "ab\n");
    EXPECT_EQ(r.CopyText(out, 10, 10, 2), 2);
    EXPECT_EQ(std::string(out, 2), "cd");
}

// Compare agrees with cmp on which pairs differ, mapped against buffered readers.
TEST(MappedReader, CompareAgreesWithCmp) {
    Tunable minimum("filesys.bufsize", kMinBuffer);
    TempDir dir;
    std::string a = dir / "a", same = dir / "same", last = dir / "last", mid = dir / "mid";
    PyFixture(a, "bytes(i%251 for i in range(30000))");
    PyFixture(same, "bytes(i%251 for i in range(30000))");
    PyFixture(last, "bytes(i%251 for i in range(29999)) + b'\\xff'");
    // Seven pairs of bytes change value but not length, the first at offset 5, so all the files
    // have 30000 bytes and only their content can tell them apart.
    PyFixture(mid, "bytes(i%251 for i in range(30000)).replace(b'\\x05\\x06', b'\\x06\\x06', 7)");
    for (const std::string& other : {same, last, mid}) {
        SCOPED_TRACE(other);
        bool cmpSame = RunProgram({"cmp", "-s", a, other}).status == 0;
        // At 20000 the 30000-byte files are over the limit and are compared through refilled
        // buffers.
        for (int maxMap : {0, 20000}) {
            std::unique_ptr<Tunable> limit(maxMap ? new Tunable("filesys.maxmap", maxMap) : nullptr);
            auto fa = Make(FileTypeBinary, a), fb = Make(FileTypeBinary, other);
            MappedReader ra, rb;
            Error e;
            ra.Open(fa.get(), &e);
            rb.Open(fb.get(), &e);
            ASSERT_FALSE(e.Test());
            int r = ra.Compare(&rb, ra.Length());
            // Only zero against non-zero is checked; cmp gives no sign that could be compared.
            EXPECT_EQ(r == 0, cmpSame);
        }
    }
}

TEST(MappedReader, ShortFileLowersTheLength) {
    Tunable minimum("filesys.bufsize", kMinBuffer);
    // Buffered reading matters here: touching a mapping beyond the new end of the file would raise
    // SIGBUS.
    Tunable noMap("filesys.maxmap", 1);
    TempDir dir;
    std::string path = dir / "f";
    PyFixture(path, "b'y'*10000");
    auto f = Make(FileTypeBinary, path);
    MappedReader r;
    Error e;
    r.Open(f.get(), &e);
    ASSERT_EQ(r.Length(), 10000);
    ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
    EXPECT_EQ(ReadAll(r).size(), 5000u);
    // The length taken at open is corrected once reading meets the real end, so Length agrees with
    // the bytes delivered.
    EXPECT_EQ(r.Length(), 5000);
}

struct LineRow {
    const char* name;
    const char* content;
    std::vector<std::string> lines;
};

TEST(LineFile, ReadLineEndsWithNoLine) {
    const LineRow rows[] = {
        {"lastWithoutEnd", "a\nb", {"a", "b"}},
        {"lastWithEnd", "a\nb\n", {"a", "b"}},
        {"emptyLines", "\n\nx\n\n", {"", "", "x", ""}},
        {"empty", "", {}},
        {"long", nullptr, {std::string(10000, 'q'), "r"}},
    };
    TempDir dir;
    for (const LineRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = dir / row.name;
        // A null content stands for the long case: a line of 10000 characters, then "r" without a
        // line end.
        WriteFile(path, row.content ? row.content : std::string(10000, 'q') + "\nr");
        LineFile file{StrPtr(path.c_str())};
        Error e;
        file.Open(&e);
        ASSERT_FALSE(e.Test());
        // Both buffers live outside the loop, so whatever one call leaves in pending is there for
        // the next.
        StrBuf line, pending;
        std::vector<std::string> got;
        // A result of 0 is an empty line and only a negative one is the end. The bound of 10 stops
        // the loop if that end is never reported.
        for (int n; (n = file.ReadLine(&line, &pending, &e)) >= 0 && got.size() < 10;) {
            EXPECT_EQ(n, line.Length());
            got.emplace_back(line.Text(), size_t(line.Length()));
        }
        EXPECT_EQ(got, row.lines);
        EXPECT_EQ(file.ReadLine(&line, &pending, &e), -1);  // and stays at the end
        EXPECT_FALSE(e.Test());
    }
}

TEST(LineFile, WritesCreateTheFileAndClosedFilesGiveNothing) {
    TempDir dir;
    std::string path = dir / "chan";
    LineFile file{StrPtr(path.c_str())};
    StrBuf line, pending;
    Error e;
    EXPECT_EQ(file.ReadLine(&line, &pending, &e), -1);
    file.Open(&e);
    ASSERT_FALSE(e.Test());
    file.Write(StrPtr("one\ntwo\n"), &e);
    file.Close(&e);
    EXPECT_EQ(ReadFile(path), "one\ntwo\n");
    EXPECT_FALSE(file.PeerExited());
    // After closing and opening again, reading starts at the beginning and returns all 8 bytes in
    // one block.
    file.Open(&e);
    StrBuf block;
    EXPECT_EQ(file.Read(&block, &e), 8);
    EXPECT_STREQ(block.Text(), "one\ntwo\n");
}

TEST(ProcessQuery, ExistenceOfRealProcesses) {
    EXPECT_EQ(ProcessId(), int(::getpid()));
    EXPECT_TRUE(ProcessExists(ProcessId()));
    // kill takes 0 as the caller's own group and -1 as every process it may signal, so a bare
    // probe with signal 0 would succeed for both. They are not process ids and must give false.
    for (int group : {0, -1}) EXPECT_FALSE(ProcessExists(group));

    pid_t child = ::fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(ProcessExists(child));  // reaped: the id is free again

    // A process of another user exists for a caller that may not signal it.
    int uid = EnsureTestUser("tqtsrv1");
    // Giving up the user id cannot be undone, so it happens in a child.
    pid_t prober = ::fork();
    if (prober == 0) {
        // The group has to change first, since after setuid the process no longer has the right to
        // do it. Status 3 keeps a failed setup apart from the answer 1 for a process not found.
        if (::setgid(gid_t(uid)) != 0 && ::setgid(65534) != 0) _exit(3);
        if (::setuid(uid_t(uid)) != 0) _exit(3);
        // Process 1 normally belongs to root, so a signal probe from this user is refused with
        // EPERM, and that refusal must count as existing.
        _exit(ProcessExists(1) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(prober, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
