// The plain and buffered file classes on real files: line-end translation checked against
// fixtures made with printf and compared with cmp, modes with stat, descriptors through
// /proc/self/fd, and a full tmpfs in a private mount namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/filefixture.h"
#include "common/process.h"
#include "support/dirhandle.h"
#include "support/error.h"
#include "support/fileio.h"
#include "support/fileiobuffer.h"
#include "support/filesys.h"
#include "support/settingstable.h"

namespace {

// The umask is read once per process: fix it before the first file object exists.
[[maybe_unused]] const mode_t kUmask = ::umask(022);

// The smallest buffer the tunable allows: makes buffer boundaries cheap to reach.
constexpr int kMinBuffer = 4096;

// Makes a fixture with printf(1) from a format of escapes.
void Fixture(const std::string& path, const std::string& printfFormat) {
    RunResult r = RunShell("printf " + ShellQuote(printfFormat) + " > " + ShellQuote(path));
    ASSERT_EQ(r.status, 0) << r.err;
}

// cmp(1) of two files; "" when they are equal, else cmp's report.
std::string Cmp(const std::string& a, const std::string& b) {
    RunResult r = RunProgram({"cmp", a, b});
    return r.status == 0 ? "" : r.out + r.err;
}

std::string OctalMode(const std::string& path) { return RunProgram({"stat", "-c", "%a", path}).out; }

std::string WriteWith(int type, const std::string& path, const std::string& text, int bufferSize = 0) {
    auto f = MakeFileOn(type, path);
    if (bufferSize) f->SetBufferSize(bufferSize);
    Error e;
    f->SetPerm(PermReadWrite);
    f->Open(FileOpenWrite, &e);
    f->Write(text.data(), int(text.size()), &e);
    f->Close(&e);
    return ErrorText(e);
}

// Reads the whole file through Read in pieces of `chunk` bytes.
std::string ReadWith(int type, const std::string& path, int chunk, int bufferSize = 0) {
    auto f = MakeFileOn(type, path);
    if (bufferSize) f->SetBufferSize(bufferSize);
    Error e;
    f->Open(FileOpenRead, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    std::string out;
    std::vector<char> buf(static_cast<size_t>(chunk));
    for (;;) {
        int n = f->Read(buf.data(), chunk, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        if (n <= 0) break;
        out.append(buf.data(), size_t(n));
    }
    f->Close(&e);
    return out;
}

// Reads the whole file with ReadLine: each line, then "|" and the result code.
std::string ReadLines(int type, const std::string& path, int bufferSize = 0) {
    auto f = MakeFileOn(type, path);
    if (bufferSize) f->SetBufferSize(bufferSize);
    Error e;
    f->Open(FileOpenRead, &e);
    std::string out;
    StrBuf line;
    for (int guard = 0; guard < 100000; ++guard) {
        int r = f->ReadLine(&line, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        if (r == 0) break;
        out += std::string(line.Text(), size_t(line.Length())) + "|" + std::to_string(r) + "\n";
    }
    f->Close(&e);
    return out;
}

struct LineEndRow {
    const char* name;
    int type;
    const char* written;   // printf format of the bytes on disk after writing "a\nb\n\nc"
    const char* disk;      // printf format of a fixture on disk
    const char* read;      // what Read yields from that fixture
    const char* lines;     // what ReadLine yields: lines with their result codes
};

// The fixture a CR LF b CR c LF LF d CR shows every translation at once.
const LineEndRow kLineEnds[] = {
    {"raw", 0x0001, "a\\nb\\n\\nc", "a\\r\\nb\\rc\\n\\nd\\r", "a\r\nb\rc\n\nd\r", "a\r|1\nb\rc|1\n|1\nd\r|-1\n"},
    {"raw1000", 0x1001, "a\\nb\\n\\nc", "a\\r\\nb\\rc\\n\\nd\\r", "a\r\nb\rc\n\nd\r", "a\r|1\nb\rc|1\n|1\nd\r|-1\n"},
    {"cr", 0x2001, "a\\rb\\r\\rc", "a\\r\\nb\\rc\\n\\nd\\r", "a\n\nb\nc\n\nd\n", "a|1\n|1\nb|1\nc|1\n|1\nd|1\n"},
    {"crlf", 0x3001, "a\\r\\nb\\r\\n\\r\\nc", "a\\r\\nb\\rc\\n\\nd\\r", "a\nb\rc\n\nd\r", "a|1\nb\rc|1\n|1\nd\r|-1\n"},
    {"lfacceptcrlf", 0x4001, "a\\nb\\n\\nc", "a\\r\\nb\\rc\\n\\nd\\r", "a\nb\nc\n\nd\n", "a|1\nb\rc|1\n|1\nd\r|-1\n"},
    {"raw5000", 0x5001, "a\\nb\\n\\nc", "a\\r\\nb\\rc\\n\\nd\\r", "a\r\nb\rc\n\nd\r", "a\r|1\nb\rc|1\n|1\nd\r|-1\n"},
};

TEST(FileIOBuffer, LineEndsInEveryMode) {
    TempDir dir;
    for (const LineEndRow& row : kLineEnds) {
        SCOPED_TRACE(row.name);
        std::string out = dir / (std::string(row.name) + ".out"), want = dir / (std::string(row.name) + ".want");
        EXPECT_EQ(WriteWith(row.type, out, "a\nb\n\nc"), "");
        Fixture(want, row.written);
        EXPECT_EQ(Cmp(want, out), "");

        std::string disk = dir / (std::string(row.name) + ".disk");
        Fixture(disk, row.disk);
        for (int chunk : {1, 2, 3, 4096}) {
            SCOPED_TRACE(chunk);
            EXPECT_EQ(ReadWith(row.type, disk, chunk), row.read);
        }
        EXPECT_EQ(ReadLines(row.type, disk), row.lines);
    }
}

// Sets filesys.bufsize to its minimum for one test and puts it back after.
class MinimumBuffer {
public:
    MinimumBuffer() {
        char item[] = "filesys.bufsize=1";  // clamped up to the minimum
        SettingsTable::ApplyList(item);
    }
    ~MinimumBuffer() { SettingsTable::Unset("filesys.bufsize"); }
};

// Line ends that straddle a buffer boundary, with the buffer at the tunable's minimum.
TEST(FileIOBuffer, PairsSplitAtBufferBoundary) {
    MinimumBuffer minimum;
    ASSERT_EQ(FileSys::BufferSize(), kMinBuffer);
    TempDir dir;
    std::string fill(kMinBuffer - 1, 'x');
    std::string disk = dir / "split";
    // CR is the last byte of the first buffer, LF the first of the second.
    RunResult r = RunShell("{ head -c 4095 /dev/zero | tr '\\0' x; printf '\\r\\ny\\r\\n'; } > " + ShellQuote(disk));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(RunProgram({"od", "-An", "-tx1", "-j4094", "-N3", disk}).out, " 78 0d 0a\n");

    struct Row { const char* name; int type; std::string read; std::string lines; } rows[] = {
        {"crlf", 0x3001, fill + "\ny\n", fill + "|1\ny|1\n"},
        {"lfacceptcrlf", 0x4001, fill + "\ny\n", fill + "|1\ny|1\n"},
        {"cr", 0x2001, fill + "\n\ny\n\n", fill + "|1\n|1\ny|1\n|1\n"},
        {"raw", 0x0001, fill + "\r\ny\r\n", fill + "\r|1\ny\r|1\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int chunk : {1, 4095, 4096, 10000}) {
            SCOPED_TRACE(chunk);
            EXPECT_EQ(ReadWith(row.type, disk, chunk), row.read);
        }
        EXPECT_EQ(ReadLines(row.type, disk), row.lines);
    }

    // Writing: the CR of a CR LF pair fills the buffer, the LF starts the next one.
    std::string out = dir / "written";
    EXPECT_EQ(WriteWith(0x3001, out, fill + "\ny\n"), "");
    EXPECT_EQ(Cmp(disk, out), "");
}

// A line as long as the buffer ends with its line end; a longer one comes in pieces.
// Write calls this process has made so far, from /proc/self/io; -1 where the kernel keeps no count.
long WriteCalls() {
    std::FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return -1;
    long calls = -1;
    char line[128];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "syscw: %ld", &calls) == 1) break;
    std::fclose(f);
    return calls;
}

// Blocks of a buffer's size or more go down in one write each when nothing is to be translated;
// translated text still passes through the buffer. Each row writes its pieces, closes, and
// compares the file with the pieces as they must lie on disk and the write calls with a bound.
TEST(FileIOBuffer, LargeBlocksGoDownInOneWrite) {
    MinimumBuffer minimum;
    TempDir dir;
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) block += "line " + std::to_string(i) + "\n";
    std::string crlf;
    for (char c : block) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    struct Row {
        const char* name;
        int type;
        std::vector<std::string> pieces;
        std::string disk;
        long maxCalls;  // -1: no bound
    } rows[] = {
        {"one block", 0x0001, {block}, block, 1},
        {"block after a few bytes", 0x0001, {"head", block, "tail"}, "head" + block + "tail", 3},
        {"exactly a buffer", 0x4001, {block.substr(0, kMinBuffer), block.substr(0, kMinBuffer)},
         block.substr(0, kMinBuffer) + block.substr(0, kMinBuffer), 2},
        {"translated block", 0x3001, {block}, crlf, -1},
    };
    long before = WriteCalls();
    if (before < 0) GTEST_SKIP() << "no write count in /proc/self/io";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = dir / "out", want = dir / "want";
        auto f = MakeFileOn(row.type, path);
        Error e;
        f->Open(FileOpenWrite, &e);
        long start = WriteCalls();
        for (const std::string& piece : row.pieces) f->Write(piece.data(), int(piece.size()), &e);
        f->Close(&e);
        long calls = WriteCalls() - start;
        EXPECT_EQ(ErrorText(e), "");
        if (row.maxCalls >= 0) {
            EXPECT_LE(calls, row.maxCalls);
        }
        std::FILE* w = std::fopen(want.c_str(), "wb");
        ASSERT_NE(w, nullptr);
        std::fwrite(row.disk.data(), 1, row.disk.size(), w);
        std::fclose(w);
        EXPECT_EQ(Cmp(want, path), "");
    }
}

TEST(FileIOBuffer, LinesAtTheLengthLimit) {
    TempDir dir;
    std::string path = dir / "long";
    std::string exact(kMinBuffer - 1, 'e'), longer(kMinBuffer + 10, 'l');
    WriteFile(path, exact + "\r\n" + longer + "\n");
    EXPECT_EQ(ReadLines(0x3001, path, kMinBuffer),
              exact + "|1\n" + std::string(kMinBuffer, 'l') + "|-1\n" + std::string(10, 'l') + "|1\n");
    // The base class reads byte by byte with the same limit.
    WriteFile(path, longer + "\n");
    EXPECT_EQ(ReadLines(0x0002, path), longer + "|1\n");
}

// The byte-at-a-time ReadLine hands back terminated lines in one reused buffer,
// whatever ended them: a line feed, the end of the file, or nothing at all.
TEST(FileIOBinary, ReadLineTerminatesEveryLine) {
    TempDir dir;
    std::string path = dir / "lines";
    WriteFile(path, "a longer first line\nab\n\nlast");
    auto f = MakeFileOn(0x0002, path);
    Error e;
    f->Open(FileOpenRead, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    struct Row { int result; const char* text; } rows[] = {
        {1, "a longer first line"}, {1, "ab"}, {1, ""}, {-1, "last"}, {0, ""},
    };
    StrBuf line;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(f->ReadLine(&line, &e), row.result);
        EXPECT_EQ(line.Length(), int(std::strlen(row.text)));
        EXPECT_STREQ(line.Text(), row.text);
    }
    f->Close(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(FileIOBuffer, TellAndSeek) {
    TempDir dir;
    std::string path = dir / "tell";
    struct Row { const char* name; int type; int openMode; const char* want; } rows[] = {
        {"write", 0x0001, FileOpenWrite, "h\\r\\nEllo"},
        {"readwrite", 0x0001, FileOpenReadWrite, "h\\r\\nEllo"},
        // Untranslated writes kept pending bytes through a Seek only by flushing them first.
        {"untranslated", 0x0001, FileOpenUntranslatedWrite, "h\\r\\nEllo"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(path.c_str());
        auto f = MakeFileOn(row.type, path);
        Error e;
        f->Open(row.openMode, &e);
        f->Write("h\r\nello", 7, &e);
        EXPECT_EQ(f->Tell(), 7);
        f->Seek(3, &e);
        f->Write("E", 1, &e);
        EXPECT_EQ(f->Tell(), 4);
        f->Close(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        Fixture(dir / "want", row.want);
        EXPECT_EQ(Cmp(dir / "want", path), "");
    }

    // Reading in CR LF mode, Tell counts bytes of the file, look-ahead included.
    Fixture(path, "ab\\r\\ncd");
    auto f = MakeFileOn(0x3001, path);
    Error e;
    f->Open(FileOpenRead, &e);
    char buf[8];
    EXPECT_EQ(f->Read(buf, 3, &e), 3);
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    EXPECT_EQ(f->Tell(), 4);
    f->Seek(1, &e);
    EXPECT_EQ(f->Read(buf, 2, &e), 2);
    EXPECT_EQ(std::string(buf, 2), "b\n");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// Whatever the class, a file written with mode 1 gets the permission kind at Close.
TEST(FileIO, ModesAfterClose) {
    TempDir dir;
    struct Row { const char* name; int type; int openMode; int perm; bool setPerm; const char* mode; } rows[] = {
        {"default kind is read-only", 0x0002, FileOpenWrite, 0, false, "444\n"},
        {"read-write", 0x0002, FileOpenWrite, PermReadWrite, true, "644\n"},
        {"executable read-only", 0x0102, FileOpenWrite, PermReadOnly, true, "555\n"},
        {"owner read-write", 0x0001, FileOpenWrite, PermOwnerReadWrite, true, "600\n"},
        {"owner all", 0x0001, FileOpenWrite, PermOwnerAll, true, "700\n"},
        {"read-write mode keeps its mode", 0x0002, FileOpenReadWrite, PermReadOnly, true, "644\n"},
        {"untranslated write keeps its mode", 0x0001, FileOpenUntranslatedWrite, PermReadOnly, true, "644\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = dir / row.name;
        auto f = MakeFileOn(row.type, path);
        if (row.setPerm) f->SetPerm(row.perm);
        f->SetModTimeToApply(1000000000);
        Error e;
        f->Open(row.openMode, &e);
        f->Write("x\n", 2, &e);
        f->Close(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(OctalMode(path), row.mode);
        bool applied = row.openMode == FileOpenWrite;
        EXPECT_EQ(RunProgram({"stat", "-c", "%Y", path}).out == "1000000000\n", applied);
    }
}

// Runs body in a child process and returns its exit status (0 when every check held).
template <typename Body>
int InChild(Body body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) _exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string FdTarget(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, size_t(n));
}

// With the standard descriptors closed, a file never lands on 0, 1 or 2: those are pointed at
// /dev/null instead, and the file's descriptor keeps close-on-exec.
TEST(FileIOBinary, DescriptorsStayAboveTwo) {
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "content");
    int status = InChild([&]() {
        ::close(0);
        ::close(1);
        ::close(2);
        auto f = MakeFileOn(0x0002, path);
        Error e;
        f->Open(FileOpenRead, &e);
        if (e.Test()) return 1;
        int fd = f->GetFd();
        if (fd <= 2) return 2;
        if (FdTarget(fd) != path) return 3;
        if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) return 4;
        if (FdTarget(0) != "/dev/null") return 5;
        f->Close(&e);
        // The standard slots still hold /dev/null, so the next open also stays above 2.
        auto g = MakeFileOn(0x0001, path);
        g->Open(FileOpenRead, &e);
        if (g->GetFd() <= 2 || FdTarget(1) != "/dev/null") return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// "-" reads descriptor 0 and writes descriptor 1, which Close leaves open; a closed
// standard descriptor is first pointed at /dev/null.
TEST(FileIOBinary, DashIsStandardStream) {
    TempDir dir;
    std::string in = dir / "in";
    WriteFile(in, "from stdin");
    int status = InChild([&]() {
        int fd = ::open(in.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        ::close(fd);
        auto f = MakeFileOn(0x0002, "-");
        Error e;
        f->Open(FileOpenRead, &e);
        char buf[32];
        int n = f->Read(buf, sizeof buf, &e);
        if (f->GetFd() != 0 || n != 10 || std::string(buf, 10) != "from stdin") return 1;
        f->Close(&e);
        if (::fcntl(0, F_GETFD) < 0) return 2;
        ::close(0);
        f->Open(FileOpenRead, &e);
        if (e.Test() || f->Read(buf, sizeof buf, &e) != 0 || FdTarget(0) != "/dev/null") return 3;
        f->Close(&e);
        return 0;
    });
    EXPECT_EQ(status, 0);

    std::string out = dir / "out";
    status = InChild([&]() {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::close(fd);
        auto f = MakeFileOn(0x3001, "-");
        Error e;
        f->Open(FileOpenWrite, &e);
        f->Write("a\nb\n", 4, &e);
        f->Close(&e);
        if (e.Test() || ::fcntl(1, F_GETFD) < 0) return 1;
        return ::write(1, "end", 3) == 3 ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    Fixture(dir / "want", "a\\r\\nb\\r\\nend");
    EXPECT_EQ(Cmp(dir / "want", out), "");
    EXPECT_EQ(OctalMode(out), "644\n");
}

// A full disk is reported by Write or Close, never swallowed, for the raw and buffered classes.
TEST(FileIO, FullDiskIsReported) {
    TempDir dir;
    struct Row { const char* name; int type; int size; } rows[] = {
        {"binary, one large write", 0x0002, 200000},
        {"buffered, tail in the last flush", 0x0001, 70000},
        {"buffered crlf", 0x3001, 200000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int status = InChild([&]() {
            if (::unshare(CLONE_NEWNS) != 0) return 10;
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
            if (::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=64k") != 0) return 12;
            std::string path = dir / "big";
            auto f = MakeFileOn(row.type, path);
            Error e;
            f->Open(FileOpenWrite, &e);
            if (e.Test()) return 13;
            std::string text(size_t(row.size), 'z');
            for (size_t i = 80; i < text.size(); i += 81) text[i] = '\n';
            f->Write(text.data(), int(text.size()), &e);
            f->Close(&e);
            if (!e.Test()) return 1;
            std::string msg = ErrorText(e);
            if (msg.find("write") == std::string::npos || msg.find("No space left on device") == std::string::npos)
                return 2;
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
    // The tmpfs lived only in the child's namespace.
    EXPECT_EQ(RunProgram({"findmnt", "-n", dir.Path()}).out, "");
}

TEST(FileIOSymlink, TargetIsTheContent) {
    TempDir dir;
    std::string link = dir / "link";
    // Longer than the default read buffer of 1024 bytes: read whole, never cut.
    std::string target;
    for (int i = 0; i < 30; ++i) target += "directory-name-of-some-length-" + std::to_string(i) + "/";
    target += "end";
    ASSERT_EQ(RunProgram({"ln", "-s", target, link}).status, 0);
    auto f = MakeFileOn(0x0006, link);
    Error e;
    StrBuf got;
    f->ReadFile(&got, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(std::string(got.Text(), size_t(got.Length())), RunProgram({"readlink", link}).out);

    // Writing a name, a line feed and more creates a link to the name alone.
    std::string made = dir / "made";
    auto w = MakeFileOn(0x0006, made);
    w->Open(FileOpenWrite, &e);
    w->Write("somewhere/else\ntrailing", 23, &e);
    w->Close(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(RunProgram({"readlink", made}).out, "somewhere/else\n");
    w.reset();  // the destructor's Cleanup must not make it again
    EXPECT_EQ(RunProgram({"readlink", made}).out, "somewhere/else\n");

    // A NUL byte would cut the target: no link is made of such a text.
    std::string cut = dir / "cut";
    auto n = MakeFileOn(0x0006, cut);
    Error nul;
    n->Open(FileOpenWrite, &nul);
    n->Write("..\0x\n", 5, &nul);
    n->Close(&nul);
    EXPECT_NE(ErrorText(nul).find("symlink"), std::string::npos) << ErrorText(nul);
    struct stat sb;
    EXPECT_NE(::lstat(cut.c_str(), &sb), 0);

    // A symbolic link is never chmod'ed, so its target keeps its mode.
    std::string real = dir / "real";
    WriteFile(real, "x", 0640);
    std::string toReal = dir / "toreal";
    ASSERT_EQ(::symlink(real.c_str(), toReal.c_str()), 0);
    MakeFileOn(0x0006, toReal)->Chmod(PermReadWrite, &e);
    EXPECT_EQ(OctalMode(real), "640\n");
}

// An exclusive create that finds the file is visible and leaves the file alone at Cleanup.
TEST(FileIOBinary, ExclusiveCreateLeavesExistingFile) {
    TempDir dir;
    std::string path = dir / "taken.lck";
    WriteFile(path, "holder");
    {
        auto f = MakeFileOn(0x22, path);
        f->DeleteOnClose();
        Error e;
        f->Open(FileOpenWrite, &e);
        EXPECT_TRUE(e.Test());
        EXPECT_NE(ErrorText(e).find("open for write"), std::string::npos) << ErrorText(e);
        EXPECT_TRUE(f->OpenFoundExisting());
    }
    EXPECT_EQ(ReadFile(path), "holder");

    // Without a competitor the same object creates the file and removes it at Cleanup.
    std::string fresh = dir / "fresh.lck";
    {
        auto f = MakeFileOn(0x22, fresh);
        f->DeleteOnClose();
        Error e;
        f->Open(FileOpenWrite, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_FALSE(f->OpenFoundExisting());
        EXPECT_TRUE(FileSys::FileExists(fresh.c_str()));
    }
    EXPECT_FALSE(FileSys::FileExists(fresh.c_str()));
}

TEST(FileIOBinary, ErrorsNameTheCallAndPath) {
    TempDir dir;
    std::string missing = dir / "missing";
    struct Row { const char* name; int openMode; std::string path; const char* word; } rows[] = {
        {"read", FileOpenRead, missing, "open for read"},
        {"write", FileOpenWrite, dir / "no/such/dir", "open for write"},
        {"read/write", FileOpenReadWrite, dir / "no/such/dir", "open for read/write"},
        {"untranslated", FileOpenUntranslatedWrite, dir / "no/such/dir", "open for untranslated write"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto f = MakeFileOn(0x0002, row.path);
        Error e;
        f->Open(row.openMode, &e);
        ASSERT_TRUE(e.Test());
        EXPECT_EQ(ErrorText(e), std::string(row.word) + ": " + row.path + ": No such file or directory");
        EXPECT_EQ(f->GetFd(), -1);
    }
}

TEST(FileIOEmptyAndDir, DoNothing) {
    TempDir dir;
    auto empty = MakeFileOn(0x000b, dir / "never");
    Error e;
    empty->Open(FileOpenWrite, &e);
    empty->Write("x", 1, &e);
    char c;
    EXPECT_EQ(empty->Read(&c, 1, &e), 0);
    empty->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(empty->Stat(), FileStatEmpty);
    EXPECT_FALSE(FileSys::FileExists((dir / "never").c_str()));

    // A directory object marked delete-on-close removes its tree when it goes.
    std::string tree = dir / "tree";
    ASSERT_EQ(RunShell("mkdir -p " + tree + "/a/b && touch " + tree + "/a/b/f " + tree + "/g").status, 0);
    {
        auto d = MakeFileOn(0x0005, tree);
        d->DeleteOnClose();
        EXPECT_EQ(d->GetFd(), -1);
    }
    EXPECT_FALSE(FileSys::FileExists(tree.c_str()));
}

// Times to the nanosecond: what SetTimesNs writes, ModTimeNs and GNU stat read
// back; a link reports its own time, a missing file none, and setting the
// time of a missing file fails with its system error.
TEST(FileIO, ModificationTimesToTheNanosecond) {
    TempDir dir;
    std::string path = dir / "f", link = dir / "l";
    WriteFile(path, "x");
    struct Row {
        time_t seconds;
        long nanoseconds;
    } rows[] = {{1234567890, 123456789}, {1, 1}, {2000000000, 999999999}, {86400, 0}};
    for (const Row& r : rows) {
        auto f = MakeFileOn(0x0002, path);
        Error e;
        f->SetTimesNs({r.seconds, r.nanoseconds}, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        struct timespec got = f->ModTimeNs();
        EXPECT_EQ(got.tv_sec, r.seconds);
        EXPECT_EQ(got.tv_nsec, r.nanoseconds);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%lld.%09ld\n", (long long)r.seconds, r.nanoseconds);
        EXPECT_EQ(RunProgram({"stat", "-c", "%.9Y", path}).out, expected);
    }

    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ASSERT_EQ(RunProgram({"touch", "-h", "-d", "@1000000000.5", link}).status, 0);
    struct timespec own = MakeFileOn(0x0006, link)->ModTimeNs();
    EXPECT_EQ(own.tv_sec, 1000000000);
    EXPECT_EQ(own.tv_nsec, 500000000);

    auto missing = MakeFileOn(0x0002, dir / "missing");
    struct timespec none = missing->ModTimeNs();
    EXPECT_EQ(none.tv_sec, 0);
    EXPECT_EQ(none.tv_nsec, 0);
    Error e;
    missing->SetTimesNs({5, 5}, &e);
    EXPECT_NE(ErrorText(e).find("utimensat"), std::string::npos) << ErrorText(e);
}

// One act on a held file object and what it tells (or whether it was done), for an entry that
// was a file when held and is a link by now, and for a link held with its target "f".
struct HeldAct {
    const char* name;
    std::string (*act)(FileSys* f);
    const char* fileReplaced;  // "" nothing
    const char* linkRepointed;
};

std::string ReadAll(FileSys* f) {
    Error e;
    f->Open(FileOpenRead, &e);
    if (e.Test()) return "";
    char buf[256];
    int n = f->Read(buf, sizeof buf, &e);
    f->Close(&e);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

std::string Done(const Error& e) { return e.Test() ? "" : "done"; }

const HeldAct kHeldActs[] = {
    {"stat", [](FileSys* f) { return std::to_string(f->Stat() & ~FileStatSymlink); }, "0", "3"},
    {"size", [](FileSys* f) { return std::to_string(f->GetSize()); }, "-1", "6"},
    {"time", [](FileSys* f) { return std::to_string(f->ModTime()); }, "0", "1609459200"},
    {"read", ReadAll, "", "inside"},
    {"chmod",
     [](FileSys* f) {
         Error e;
         f->Chmod(PermReadWrite, &e);
         return Done(e);
     },
     "", "done"},
    {"truncate",
     [](FileSys* f) {
         Error e;
         f->Truncate(int64_t(1), &e);
         return Done(e);
     },
     "done", "done"},
};

// A held entry is never followed by its name: a link put in its place after it was held leads
// nowhere, and a link held with its target acts on that target whatever it says by now. The
// file the link is re-pointed at keeps its content, mode and time, and no act tells of it.
TEST(FileIO, HeldEntriesAreNeverFollowedByName) {
    TempDir dir;
    std::string in = dir / "in", victim = dir / "victim";
    ::mkdir(in.c_str(), 0755);
    for (bool heldAsLink : {false, true}) {
        for (const HeldAct& act : kHeldActs) {
            SCOPED_TRACE(std::string(heldAsLink ? "a link re-pointed, " : "a file replaced by a link, ") + act.name);
            RunShell("rm -f " + ShellQuote(in) + "/*");
            WriteFile(in + "/f", "inside", 0644);
            WriteFile(victim, "the victim's 22 bytes.", 0444);
            ASSERT_EQ(RunShell("touch -d 2021-01-01Z " + ShellQuote(in + "/f") + " && touch -d 2020-01-01Z " +
                               ShellQuote(victim)).status, 0);
            if (heldAsLink) ASSERT_EQ(symlink("f", (in + "/e").c_str()), 0);
            else WriteFile(in + "/e", "inside", 0644);
            std::shared_ptr<DirHandle> held = DirHandle::OpenRoot(StrPtr(in.c_str()));
            ASSERT_TRUE(held);
            auto f = MakeFileOn(0x0002, in + "/e");
            f->HoldIn(held, StrPtr("e"));
            if (heldAsLink) f->HoldTarget(held, StrPtr("f"));
            ASSERT_EQ(RunShell("ln -sfn ../victim " + ShellQuote(in + "/e")).status, 0);
            EXPECT_EQ(act.act(f.get()), heldAsLink ? act.linkRepointed : act.fileReplaced);
            EXPECT_EQ(ReadFile(victim), "the victim's 22 bytes.");
            EXPECT_EQ(OctalMode(victim), "444\n");
            EXPECT_EQ(RunProgram({"stat", "-c", "%Y", victim}).out, "1577836800\n");
        }
    }
}

// A hold is taken whole: held again at another entry, an object forgets the target of the link
// it was held at before, and a share of a hold takes the link's target with it (or that it
// leads nowhere).
TEST(FileIO, HoldsAreTakenWhole) {
    TempDir dir;
    std::string in = dir / "in";
    ::mkdir(in.c_str(), 0755);
    WriteFile(in + "/t", "target", 0644);
    WriteFile(in + "/g", "other", 0644);
    ASSERT_EQ(symlink("t", (in + "/l").c_str()), 0);
    std::shared_ptr<DirHandle> held = DirHandle::OpenRoot(StrPtr(in.c_str()));
    ASSERT_TRUE(held);
    // The link "l" held as the hold of a checked path leaves it: with its target, or none.
    auto link = [&](bool target) {
        auto f = MakeFileOn(0x0002, in + "/l");
        f->HoldIn(held, StrPtr("l"));
        if (target) f->HoldTarget(held, StrPtr("t"));
        else f->HoldTarget(nullptr, StrPtr());
        return f;
    };
    struct Row {
        const char* name;
        std::function<void(FileSys* f)> hold;  // on an object of the path in/l, never held yet
        const char* read;                      // what reading it gives ("" nothing)
    } rows[] = {
        {"a link held with its target", [&](FileSys* f) { f->ShareHold(link(true).get()); }, "target"},
        {"a link held leading nowhere", [&](FileSys* f) { f->ShareHold(link(false).get()); }, ""},
        {"a link's hold, then a file's",
         [&](FileSys* f) {
             f->ShareHold(link(true).get());
             f->HoldIn(held, StrPtr("g"));
         },
         "other"},
        {"a link's hold, then the file its target was", [&](FileSys* f) {
             f->ShareHold(link(false).get());
             f->HoldIn(held, StrPtr("t"));
         },
         "target"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto f = MakeFileOn(0x0002, in + "/l");
        row.hold(f.get());
        EXPECT_EQ(ReadAll(f.get()), row.read);
    }
}

}  // namespace
