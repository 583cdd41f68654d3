// Files with fork data: images built by a Python writer from the format's published layout
// (entry table with offsets, entries in any order, gaps) are split into the file pair, and the
// pair reads back as an image that the Python reader takes apart.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/filefixture.h"
#include "common/process.h"
#include "support/applefork.h"
#include "support/dirhandle.h"
#include "support/error.h"
#include "support/fileioapple.h"
#include "support/filesys.h"

namespace {

[[maybe_unused]] const mode_t kUmask = ::umask(022);

// Writer: image(magic, [(id, bytes)], order, gap) lays out the entries' data in `order` (indices
// into the table) with `gap` filler bytes before each. Reader: entries(image) gives
// [(id, bytes)] in table order, checking that every entry lies inside the image.
const char* kPyFormat = R"(
import struct, sys
def image(magic, entries, order=None, gap=0):
    order = list(range(len(entries))) if order is None else order
    pos = 26 + 12 * len(entries)
    offsets = [0] * len(entries)
    body = b''
    for i in order:
        body += b'\xee' * gap
        pos += gap
        offsets[i] = pos
        body += entries[i][1]
        pos += len(entries[i][1])
    head = struct.pack('>II16sH', magic, 0x20000, b'', len(entries))
    for (eid, data), off in zip(entries, offsets):
        head += struct.pack('>III', eid, off, len(data))
    return head + body
def entries(img):
    magic, version, _, n = struct.unpack('>II16sH', img[:26])
    out = []
    for k in range(n):
        eid, off, ln = struct.unpack('>III', img[26 + 12 * k: 38 + 12 * k])
        assert off + ln <= len(img)
        out.append((eid, off, img[off:off + ln]))
    return magic, version, out
)";

RunResult Py(const std::string& code, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", std::string(kPyFormat) + code};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
}

// Writes the image through a fork file in pieces of `chunk` bytes.
void WriteImage(const std::string& path, const std::string& image, int chunk, Error* e) {
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeAppleBinary));
    f->Set(StrPtr(path.c_str()));
    f->Open(FileOpenWrite, e);
    for (size_t at = 0; at < image.size() && !e->Test(); at += size_t(chunk))
        f->Write(image.data() + at, int(std::min(image.size() - at, size_t(chunk))), e);
    f->Close(e);
}

std::string ReadImage(const std::string& path, Error* e) {
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeAppleBinary));
    f->Set(StrPtr(path.c_str()));
    f->Open(FileOpenRead, e);
    std::string out;
    char block[333];
    for (int n; !e->Test() && (n = f->Read(block, sizeof block, e)) > 0;) out.append(block, size_t(n));
    f->Close(e);
    return out;
}

// The Python reader's account of an image file: magic, then one "id offset length sha" per entry.
std::string Describe(const std::string& path) {
    return Py("import hashlib\nm, v, es = entries(open(sys.argv[1],'rb').read())\nprint('%08x %08x' % (m, v))\n"
              "for eid, off, d in es: print(eid, off, len(d), hashlib.sha1(d).hexdigest()[:8])",
              {path})
        .out;
}

TEST(FileIOApple, SplitsAnImageIntoTheFilePairAndRebuildsIt) {
    TempDir dir;
    std::string image = dir / "image", f = dir / "f", header = dir / "%f", back = dir / "back";
    Py("open(sys.argv[1],'wb').write(image(0x51600, [(1, b'the data fork'), (2, b'resource!')]))", {image});
    for (int chunk : {1, 7, 100000}) {
        SCOPED_TRACE(chunk);
        Error e;
        WriteImage(f, ReadFile(image), chunk, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(ReadFile(f), "the data fork");
        // The header file holds every other entry, right after its one-entry table.
        EXPECT_EQ(Describe(header), "00051607 00020000\n2 38 9 " +
                                        Py("import hashlib\nprint(hashlib.sha1(b'resource!').hexdigest()[:8])").out);
    }
    Error e;
    WriteFile(back, ReadImage(f, &e));
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    RunResult want = Py("import hashlib\nh=lambda b: hashlib.sha1(b).hexdigest()[:8]\nprint('00051600 00020000')\n"
                        "print(2, 50, 9, h(b'resource!'))\nprint(1, 59, 13, h(b'the data fork'))");
    EXPECT_EQ(Describe(back), want.out);
    EXPECT_NE(RunProgram({"file", "-b", back}).out.find("AppleSingle"), std::string::npos);
    EXPECT_NE(RunProgram({"file", "-b", header}).out.find("AppleDouble"), std::string::npos);
}

// Images of other producers: entries out of table order, gaps between them, an empty entry.
TEST(FileIOApple, TakesEntriesAtTheirOffsets) {
    TempDir dir;
    const struct {
        const char* name;
        const char* entries;
        const char* order;
        int gap;
    } rows[] = {
        {"reordered", "[(9, b'F'*32), (2, b'fork'*100), (1, b'data')]", "[2, 0, 1]", 0},
        {"gaps", "[(1, b'data'), (9, b'F'*32), (2, b'R'*5000)]", "None", 17},
        {"reorderedWithGaps", "[(2, b'R'*70000), (1, b'D'*3), (3, b'name')]", "[1, 2, 0]", 5},
        {"emptyEntry", "[(1, b'data'), (4, b''), (2, b'rsrc')]", "None", 0},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string image = dir / row.name, f = dir / (std::string(row.name) + ".f");
        std::string pyEntries = std::string("es=") + row.entries + "\n";
        Py(pyEntries + "open(sys.argv[1],'wb').write(image(0x51607, es, " + row.order + ", " + std::to_string(row.gap) + "))",
           {image});
        Error e;
        WriteImage(f, ReadFile(image), 4096, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // The pair read back holds the same entries as the image, the data fork last (the others
        // in the order of their data).
        std::string back = f + ".back";
        WriteFile(back, ReadImage(f, &e));
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        RunResult same = Py(pyEntries +
                                "m, v, got = entries(open(sys.argv[1],'rb').read())\n"
                                "assert sorted((i, d) for i, _, d in got) == sorted(es), 'entries differ'\n"
                                "assert got[-1][0] == 1 and m == 0x51600, 'data fork not last'\n",
                            {back});
        EXPECT_EQ(same.status, 0) << same.err;
    }
}

TEST(FileIOApple, DamagedImagesAreErrors) {
    TempDir dir;
    const struct {
        const char* name;
        const char* bytes;  // python over the writer
        const char* message;
    } rows[] = {
        {"version1", "b'\\x00\\x05\\x16\\x00\\x00\\x01\\x00\\x00'+b'\\x00'*18", "Bad AppleSingle/Double header."},
        {"badMagic", "b'\\x00\\x05\\x16\\x01'+image(0x51600, [])[4:]", "Bad AppleSingle/Double header."},
        {"count1001", "image(0x51600, [])[:24]+b'\\x03\\xe9'", "Bad AppleSingle/Double header."},
        {"cutInEntry", "image(0x51600, [(2, b'R'*100)])[:-10]", "Premature end of AppleSingle/Double data."},
        {"cutInTable", "image(0x51600, [(2, b'R'*100)])[:30]", "Premature end of AppleSingle/Double data."},
        {"offsetOutside", "image(0x51600, [(2, b'R'*100)])[:30]+b'\\x00\\x01\\x00\\x00'+b'\\x00\\x00\\x00\\x64'+b'R'*100",
         "Premature end of AppleSingle/Double data."},
        {"overlapping", "image(0x51600, [(2, b'R'*10), (9, b'F'*10)])[:42]+b'\\x00\\x00\\x00\\x34'+b'\\x00\\x00\\x00\\x0a'+b'x'*20",
         "AppleSingle/Double corrupted."},
        {"overlapsTable", "image(0x51600, [(2, b'R'*10)])[:30]+b'\\x00\\x00\\x00\\x10'+b'\\x00\\x00\\x00\\x0a'+b'x'*20",
         "AppleSingle/Double corrupted."},
        {"trailingBytes", "image(0x51600, [(2, b'R'*10)])+b'more'", "AppleSingle/Double corrupted."},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string image = dir / row.name, f = dir / (std::string(row.name) + ".f");
        Py("open(sys.argv[1],'wb').write(" + std::string(row.bytes) + ")", {image});
        Error e;
        WriteImage(f, ReadFile(image), 4096, &e);
        ASSERT_TRUE(e.Test());
        EXPECT_NE(ErrorText(e).find(row.message), std::string::npos) << ErrorText(e);
        // No header is left that would read back as a whole image.
        EXPECT_NE(::access((dir / ("%" + std::string(row.name) + ".f")).c_str(), F_OK), 0);
    }
}

TEST(FileIOApple, ReadingNeedsTheHeaderFile) {
    TempDir dir;
    WriteFile(dir / "lonely", "data");
    Error e;
    ReadImage(dir / "lonely", &e);
    EXPECT_EQ(ErrorText(e), "Unable to read AppleDouble Header.");
}

// A fork past the memory limit goes through a private spill file: created owner-only, gone
// from the directory at once, and the round trip is exact.
TEST(FileIOApple, LargeForkSpillsToAPrivateFile) {
    TempDir dir, temp;
    ASSERT_EQ(::setenv("TEMP", temp.Path().c_str(), 1), 0);
    AppleForkCombine combine;
    Error e;
    std::string fork(300000, '\0');
    for (size_t i = 0; i < fork.size(); ++i) fork[i] = char(i * 31 % 251);
    combine.Begin(2, &e);
    combine.Data(fork.data(), 150000, &e);
    combine.Data(fork.data() + 150000, 150000, &e);
    combine.Done(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    int spilled = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[4096];
        ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n <= 0 || std::string(link, size_t(n)).rfind(temp.Path(), 0) != 0) continue;
        struct stat sb;
        ASSERT_EQ(::fstat(fd, &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0600u);
        EXPECT_EQ(sb.st_nlink, 0u);  // already unlinked
        ++spilled;
    }
    EXPECT_EQ(spilled, 1);
    EXPECT_EQ(RunShell("ls -A " + temp.Path()).out, "");
    std::string image;
    char block[4096];
    for (int n; (n = combine.Read(block, sizeof block, &e)) > 0;) image.append(block, size_t(n));
    WriteFile(dir / "image", image);
    WriteFile(dir / "fork", fork);
    RunResult check = Py("m, v, es = entries(open(sys.argv[1],'rb').read())\n"
                         "assert m == 0x51607 and [(i, o) for i, o, _ in es] == [(2, 38)]\n"
                         "assert es[0][2] == open(sys.argv[2],'rb').read()",
                         {dir / "image", dir / "fork"});
    EXPECT_EQ(check.status, 0) << check.err;

    // The same fork through the file pair.
    std::string f = dir / "big";
    Py("open(sys.argv[1],'wb').write(image(0x51600, [(2, open(sys.argv[2],'rb').read()), (1, b'd')]))", {dir / "in", dir / "fork"});
    WriteImage(f, ReadFile(dir / "in"), 65536, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(ReadImage(f, &e) == ReadFile(dir / "in"));
    ::unsetenv("TEMP");
}

TEST(FileIOApple, PathOperationsActOnBothFiles) {
    TempDir dir;
    std::string f = dir / "f", g = dir / "g";
    std::string img = dir / "img";
    Py("open(sys.argv[1],'wb').write(image(0x51600, [(1, b'data'), (2, b'rsrc')]))", {img});
    Error e;
    WriteImage(f, ReadFile(img), 4096, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::unique_ptr<FileSys> pair(FileSys::Create(FileTypeAppleBinary));
    pair->Set(StrPtr(f.c_str()));
    EXPECT_TRUE(pair->Stat() & FileStatExists);
    pair->Chmod(PermReadOnly, &e);
    EXPECT_EQ(RunShell("stat -c %a " + f + " " + dir.Path() + "/%f").out, "444\n444\n");
    EXPECT_TRUE(pair->HasMode(PermReadOnly));
    std::unique_ptr<FileSys> target(FileSys::Create(FileTypeBinary));
    target->Set(StrPtr(g.c_str()));
    pair->Rename(target.get(), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(RunShell("cd " + dir.Path() + " && ls").out, "%g\ng\nimg\n");
    pair->Set(StrPtr(g.c_str()));
    pair->Unlink(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(RunShell("cd " + dir.Path() + " && ls").out, "img\n");
}

// A judge that notes each change it is asked about ("kind name") and refuses those of the names
// it is given.
class NotingJudge : public HoldJudge {
public:
    std::vector<std::string> asked;
    std::set<std::string> refused;

    bool Run(FileSys* f, HeldChange kind, Error* e, const std::function<void()>& act) override {
        static const char* const kinds[] = {"replace", "remove", "move", "mode", "times"};
        std::string name = f->HeldName().Text();
        asked.push_back(std::string(kinds[kind]) + " " + name);
        if (!refused.count(name)) {
            act();
            return true;
        }
        if (e) e->Set(MsgApple::WriteHeader);
        return false;
    }
};

// Held, a pair is two entries of the directory it was held in: both of its files are read,
// written, re-moded, re-timed, moved and removed there, however that directory was moved and
// whatever was put at its old name since (here a link to a decoy pair), and each file's own name
// is judged at each change. A refused change leaves its file as it was.
TEST(FileIOApple, AHeldPairActsInItsDirectoryUnderItsJudge) {
    TempDir dir;
    std::string a = dir / "a", decoy = dir / "decoy", img = dir / "img";
    ::mkdir(a.c_str(), 0755);
    ::mkdir(decoy.c_str(), 0755);
    Py("open(sys.argv[1],'wb').write(image(0x51600, [(1, b'data'), (2, b'rsrc')]))", {img});
    Py("open(sys.argv[1],'wb').write(image(0x51600, [(1, b'decoy'), (2, b'decoy fork')]))", {dir / "decoyimg"});
    Error e;
    WriteImage(a + "/f", ReadFile(img), 4096, &e);
    for (const char* name : {"/f", "/g", "/n"}) WriteImage(decoy + name, ReadFile(dir / "decoyimg"), 4096, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::shared_ptr<DirHandle> held = DirHandle::OpenRoot(StrPtr(a.c_str()));
    ASSERT_TRUE(held);
    ASSERT_EQ(RunShell("mv " + a + " " + dir / "moved" + " && ln -s decoy " + a).status, 0);
    std::string moved = dir / "moved", decoyBefore = RunShell("cd " + decoy + " && stat -c '%n %a %Y' * && md5sum *").out;
    NotingJudge judge;
    auto heldPair = [&](const char* name) {
        std::unique_ptr<FileSys> f(FileSys::Create(FileTypeAppleBinary));
        f->Set(StrPtr((a + "/" + name).c_str()));
        f->HoldIn(held, StrPtr(name), &judge);
        return f;
    };
    auto modes = [&] { return RunShell("cd " + moved + " && stat -c '%n %a' * | sort | tr '\\n' ' '").out; };

    std::unique_ptr<FileSys> f = heldPair("f");
    EXPECT_TRUE(f->Stat() & FileStatExists);
    StrBuf read;
    f->ReadFile(&read, &e);
    WriteFile(dir / "back", std::string(read.Text(), size_t(read.Length())));
    RunResult same = Py("m, v, got = entries(open(sys.argv[1],'rb').read())\n"
                        "assert sorted((i, d) for i, _, d in got) == [(1, b'data'), (2, b'rsrc')], got\n",
                        {dir / "back"});
    EXPECT_EQ(same.status, 0) << same.err;
    f->Chmod(PermReadOnly, &e);
    f->SetModTimeToApply(1000000000);
    f->ApplyModTime(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(modes(), "%f 444 f 444 ");
    EXPECT_EQ(RunShell("stat -c %Y " + moved + "/f " + moved + "/%f").out, "1000000000\n1000000000\n");

    std::unique_ptr<FileSys> g = heldPair("g");
    f->Rename(g.get(), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(modes(), "%g 444 g 444 ");

    std::unique_ptr<FileSys> n = heldPair("n");
    n->SetPerm(PermReadWrite);
    std::string image = ReadFile(img);
    n->WriteFile(StrPtr(image.c_str(), int(image.size())), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(ReadFile(moved + "/n"), "data");

    judge.refused = {"%n"};
    n->Chmod(PermReadOnly, &e);
    EXPECT_TRUE(e.Test());
    e.Clear();
    judge.refused = {"g"};
    g->Unlink(&e);
    EXPECT_TRUE(e.Test());
    e.Clear();
    EXPECT_EQ(modes(), "%n 644 g 444 n 444 ");
    judge.refused.clear();
    n->Unlink(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(modes(), "g 444 ");

    EXPECT_EQ(judge.asked, (std::vector<std::string>{"mode f", "mode %f", "times f", "times %f", "move %f", "replace %g",
                                                     "move f", "replace g", "mode n", "mode %n", "remove g",
                                                     "remove %g", "remove n", "remove %n"}));
    EXPECT_EQ(RunShell("cd " + decoy + " && stat -c '%n %a %Y' * && md5sum *").out, decoyBefore);
}

}  // namespace
