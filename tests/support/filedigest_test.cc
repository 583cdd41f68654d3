// Whole-file digests against md5sum, sha256sum and git hash-object; the SHA holders against
// sha1sum; directory trees made and removed beside mkdir -p and find; path lists and
// lower-casing of paths against python's view of the same text.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/filefixture.h"
#include "common/process.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/lowercase.h"
#include "support/shadigest.h"
#include "support/vararray.h"

namespace {

// Runs during static initialization, before the tests, so the modes of what they create do not
// depend on the caller's umask.
[[maybe_unused]] const mode_t kUmask = ::umask(022);

// The buffer starts with a marker word, so a result of "untouched" proves that ComputeDigest wrote
// nothing, as for a missing file or an unknown kind.
std::string Digest(int type, const std::string& path, int kind, Error* e) {
    StrBuf out("untouched");
    MakeFileOn(type, path)->ComputeDigest(kind, &out, e);
    return std::string(out.Text(), size_t(out.Length()));
}

// Keeps the first word of the output: the sum tools print the file name after the digest, git
// hash-object just a newline.
std::string Tool(const std::string& command) {
    RunResult r = RunShell(command);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find_first_of(" \n"));
}

TEST(ComputeDigest, AgreesWithTheStandardTools) {
    TempDir dir;
    const struct {
        const char* name;
        const char* make;
    } rows[] = {
        {"empty", ": > f"}, {"abc", "printf abc > f"}, {"crlf", "printf 'a\\r\\nb\\r\\n' > f"},
        {"big", "head -c 300000 /bin/ls > f"}, {"blockEdge", "head -c 4096 /bin/ls > f"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string sub = dir / row.name;
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        RunOptions in;
        in.cwd = sub;
        ASSERT_EQ(RunShell(row.make, in).status, 0);
        std::string f = sub + "/f";
        Error e;
        // Kind 1 gives MD5 in upper-case hex. The tr also changes the file name, but Tool cuts
        // that off.
        EXPECT_EQ(Digest(FileTypeBinary, f, 1, &e), Tool("md5sum " + f + " | tr a-f A-F"));
        // Kinds 2 and 3 both give git's blob hash, which covers a header with the length as well
        // as the content, so a plain SHA-1 of the file would not match.
        EXPECT_EQ(Digest(FileTypeBinary, f, 2, &e), Tool("git hash-object " + f));
        EXPECT_EQ(Digest(FileTypeBinary, f, 3, &e), Tool("git hash-object " + f));
        EXPECT_EQ(Digest(FileTypeBinary, f, 4, &e), Tool("sha256sum " + f));
        EXPECT_EQ(Digest(FileTypeBinary, f, 5, &e), "untouched");
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
}

TEST(ComputeDigest, SymlinkHashesItsTarget) {
    TempDir dir;
    std::string link = dir / "link";
    // The link dangles, so the hash can come only from the target text abc itself, three bytes
    // with no newline.
    ASSERT_EQ(::symlink("abc", link.c_str()), 0);
    Error e;
    EXPECT_EQ(Digest(FileTypeSymlink, link, 2, &e), Tool("printf abc | git hash-object --stdin"));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(ComputeDigest, MissingFileWritesNothing) {
    TempDir dir;
    Error e;
    EXPECT_EQ(Digest(FileTypeBinary, dir / "none", 4, &e), "untouched");
    EXPECT_TRUE(e.Test());
    Error e2;
    StrBuf out;
    EXPECT_EQ(MakeFileOn(FileTypeBinary, dir / "none")->Md5Digest(&out, &e2), 0);
    EXPECT_TRUE(e2.Test());
}

TEST(ShaDigest, HexAndValuesAgreeWithSha1sum) {
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "some bytes to hash\n");
    Sha1Digest sha1;
    ASSERT_TRUE(sha1.Ok());
    // Both overloads feed one running hash: 11 and 8 bytes join to the 19 bytes of the file.
    sha1.Update(StrPtr("some bytes "));
    sha1.Update("to hash\n", 8);
    StrBuf hex;
    sha1.Final(&hex);
    EXPECT_EQ(std::string(hex.Text()), Tool("sha1sum " + path));
    unsigned char value[20], zero[20] = {};
    EXPECT_TRUE(Sha1Digest::FromHex(hex, value));
    EXPECT_TRUE(Sha1Digest::IsSet(value));
    EXPECT_FALSE(Sha1Digest::IsSet(zero));
    // The first two are too short; the last has the full 40 characters for 20 bytes but begins
    // with zz, which is not hex.
    for (const char* bad : {"", "abc", "zz3d5bc4aa1f8fc3a2f3d5bc4aa1f8fc3a2f3d5b"}) EXPECT_FALSE(Sha1Digest::FromHex(StrPtr(bad), value));
    Error e;
    Sha256Digest sha256(&e);
    EXPECT_FALSE(e.Test());
    // With no Update the result is the hash of empty input, and Final replaces the SHA-1 text
    // still in hex.
    sha256.Final(&hex);
    EXPECT_EQ(std::string(hex.Text()), Tool("sha256sum /dev/null"));
}

TEST(Directories, MakeDirsCreatesEveryParent) {
    TempDir dir;
    auto f = MakeFileOn(FileTypeBinary, dir / "a/b/c/f");
    Error e;
    // The last component is taken as a file name, so a, a/b and a/b/c are made and f is not.
    f->MakeDirs(*f->Path(), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(RunShell("cd " + dir.Path() + " && find . -type d | sort").out, ".\n./a\n./a/b\n./a/b/c\n");
    f->MakeDirs(*f->Path(), &e);  // all there already
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    WriteFile(dir / "file", "x");
    auto g = MakeFileOn(FileTypeBinary, dir / "file/sub/g");
    g->MakeDirs(*g->Path(), &e);
    EXPECT_NE(ErrorText(e).find("mkdir"), std::string::npos) << ErrorText(e);
}

// A link to a directory outside the tree is removed as a link; what it points to stays.
TEST(Directories, RemoveTreeNeverFollowsLinks) {
    TempDir dir, outside;
    ASSERT_EQ(RunShell("cd " + outside.Path() + " && mkdir -p keep/deep && echo precious > keep/deep/file").status, 0);
    // Besides the outside link the tree holds a dangling link, a fifo and a directory of mode 500,
    // whose entries an ordinary user cannot unlink until write permission is given back.
    ASSERT_EQ(RunShell("cd " + dir.Path() + " && mkdir -p tree/x/y && echo a > tree/x/y/a && ln -s " + outside.Path() +
                       "/keep tree/x/link && ln -s nowhere tree/dangling && mkfifo tree/fifo && chmod 500 tree/x")
                  .status,
              0);
    auto f = MakeFileOn(FileTypeBinary, dir / "tree");
    Error e;
    f->RemoveTree(*f->Path(), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_NE(::access((dir / "tree").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(outside / "keep/deep/file"), "precious\n");

    f->RemoveTree(*f->Path(), &e);  // missing: nothing to do
    EXPECT_FALSE(e.Test());
    WriteFile(dir / "plain", "x");
    auto p = MakeFileOn(FileTypeBinary, dir / "plain");
    p->RemoveTree(*p->Path(), &e);
    EXPECT_NE(ErrorText(e).find("opendir"), std::string::npos) << ErrorText(e);
}

TEST(Directories, RemoveEmptyDirsClimbsAndStops) {
    TempDir dir;
    ASSERT_EQ(RunShell("cd " + dir.Path() + " && mkdir -p a/b/c && touch a/b/c/.DS_Store && mkdir -p keep/x/y && touch keep/file")
                  .status,
              0);
    // The path names an absent file and the climb starts at its parent. c goes although it holds
    // .DS_Store, then b and a are empty in turn.
    auto f = MakeFileOn(FileTypeBinary, dir / "a/b/c/gone");
    Error e;
    f->SetStopDir(StrPtr(dir.Path().c_str()));
    f->RemoveEmptyDirs(*f->Path(), &e);
    EXPECT_EQ(RunShell("cd " + dir.Path() + " && find . | sort").out, ".\n./keep\n./keep/file\n./keep/x\n./keep/x/y\n");

    // The working directory stays when asked to.
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved here and put back before
    // other tests run.
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir((dir / "keep/x").c_str()), 0);
    auto g = MakeFileOn(FileTypeBinary, dir / "keep/x/y/gone");
    // Removing y leaves x empty, but x is the working directory and so survives.
    g->SetKeepWorkingDir(1);
    g->RemoveEmptyDirs(*g->Path(), &e);
    EXPECT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(RunShell("cd " + dir.Path() + " && find keep | sort").out, "keep\nkeep/file\nkeep/x\n");
}

TEST(ListDir, NamesWithoutDotEntries) {
    TempDir dir;
    ASSERT_EQ(RunShell("cd " + dir.Path() + " && touch a .hidden && mkdir d").status, 0);
    auto f = MakeFileOn(FileTypeBinary, dir.Path());
    Error e;
    std::unique_ptr<StrArray> names(f->ListDir(&e));
    ASSERT_TRUE(names);
    std::string got;
    for (int i = 0; i < names->Count(); ++i) got += std::string(names->Get(i)->Text()) + " ";
    // The shell sorts the names, so the test does not depend on the order ListDir returns. Hidden
    // files are listed; . and .. are not.
    EXPECT_EQ(RunShell("printf '%s\\n' " + got + "| sort").out, ".hidden\na\nd\n");
    auto missing = MakeFileOn(FileTypeBinary, dir / "none");
    EXPECT_FALSE(missing->ListDir(&e));
    EXPECT_NE(ErrorText(e).find("opendir"), std::string::npos);
}

TEST(IsUnderPathList, WholeComponentsAndNoClimbing) {
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    std::string here = cwd;
    // List entries are split at semicolons and empty ones skipped, yet an empty list admits /b/c
    // while ;; does not. A .. component is refused even where the path would end up inside:
    // /a/../b amounts to /b but fails against /a;/b. The name ..b is an ordinary one. /bc is not
    // under /b, because whole components are compared, and case counts. Relative paths and entries
    // are taken from the working directory.
    const struct {
        std::string path, list;
        bool admitted;
    } rows[] = {
        {"/b/c", "", true},
        {"/b/c", "/a;/b", true},
        {"/a/../b", "/a;/b", false},
        {"/a/..", "/a", false},
        {"../x", "/", false},
        {"/a/..b/c", "/a", true},
        {"/c", "/a;/b", false},
        {"/bc", "/b", false},
        {"/B/c", "/b", false},
        {"/b", "/b", true},
        {"/b/c", ";;/b;", true},
        {"/b/c", ";;", false},
        {"relative/file", here, true},
        {"relative/file", "/nowhere", false},
        {here + "/sub/file", ".", true},
        {here + "/sub/file", "./sub", true},
        {here + "/other", "./sub", false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.path + " in " + row.list);
        auto f = MakeFileOn(FileTypeBinary, row.path);
        EXPECT_EQ(f->IsUnderPathList(StrPtr(row.list.c_str())), row.admitted);
    }
}

// Every cased character of the tables, folded by us and by python's view of simple folding.
TEST(LowerCase, AgreesWithPythonForEveryCasedCharacter) {
    // Python writes every code point below 0x20000 except surrogates, a newline, then the same
    // characters folded. Where casefold gives several characters it tries lower, and where that
    // does too the character stays, so each maps to exactly one.
    RunResult all = RunProgram({"/usr/bin/python3", "-c",
                                "import sys\n"
                                "cs=[chr(c) for c in range(0x20000) if not 0xd800<=c<0xe000]\n"
                                "def fold(ch):\n"
                                "  f=ch.casefold()\n"
                                "  if len(f)==1: return f\n"
                                "  l=ch.lower()\n"
                                "  return l if len(l)==1 else ch\n"
                                "sys.stdout.buffer.write(''.join(cs).encode()+b'\\n'+''.join(fold(c) for c in cs).encode())"});
    ASSERT_EQ(all.status, 0) << all.err;
    // A newline is also among the characters, near the start of each half, so the search begins
    // just before the middle, where the separator lies.
    size_t nl = all.out.find('\n', all.out.size() / 2 - 8);
    ASSERT_NE(nl, std::string::npos);
    std::string source = all.out.substr(0, nl), want = all.out.substr(nl + 1);
    StrBuf got;
    ASSERT_EQ(LowerCaseUtf8(StrPtr(source.data(), int(source.size())), &got), 0);
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print hundreds of thousands of bytes on a
    // mismatch.
    EXPECT_TRUE(std::string(got.Text(), size_t(got.Length())) == want);
    // 0xB5 moves only by casefold, since lower leaves it alone. 0x1E9E casefolds to two letters
    // and falls back to lower, 0xDF. 0x130 gives two characters both ways and stays. 0x10400 lies
    // beyond 16 bits.
    const struct {
        unsigned from, to;
    } fixed[] = {{0xB5, 0x3BC}, {0x1E9E, 0xDF}, {0x130, 0x130}, {0x10400, 0x10428}, {0x41, 0x61}, {0x3A3, 0x3C3}};
    for (auto& f : fixed) EXPECT_EQ(LowerCaseCode(f.from), f.to) << std::hex << f.from;
}

// What python's strict decoder refuses fails the fold (and leaves ASCII lower-casing to the
// caller): overlong forms above all, which would smuggle a '/' or a NUL past a byte check.
TEST(LowerCase, RefusesWhatPythonsDecoderRefuses) {
    // Refused forms stand beside valid neighbours; no verdict is written down, because Python's
    // exit status supplies it for each row.
    const char* rows[] = {"c0af",     "c1bf",     "e080af", "f08080af", "c080",     "e0a080", "c3a9",
                          "eda080",   "ed9fbf",   "ee8080", "f0908080", "f48fbfbf", "f4908080", "f7bfbfbf",
                          "41c380c3", "c3a92f41", "efbfbf", "e28082"};
    for (const char* hex : rows) {
        SCOPED_TRACE(hex);
        std::string bytes;
        for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) bytes += char(std::stoi(std::string(hex + i, 2), nullptr, 16));
        RunResult py = RunProgram({"/usr/bin/python3", "-c", "import sys; bytes.fromhex(sys.argv[1]).decode('utf-8')", hex});
        StrBuf got;
        int r = LowerCaseUtf8(StrPtr(bytes.data(), int(bytes.size())), &got);
        EXPECT_EQ(r, py.status == 0 ? 0 : 1) << py.err;
    }
    auto f = MakeFileOn(FileTypeBinary, "/A\xC0\xAF\xC0\xAE\xC0\xAE/Etc");
    f->SetPathCharSet(1);
    f->LowerCasePath();
    EXPECT_STREQ(f->Path()->Text(), "/a\xC0\xAF\xC0\xAE\xC0\xAE/etc");
}

TEST(LowerCase, PathsFoldByTheirCharacterSet) {
    // Character set 1 folds UTF-8 and 0 lowers ASCII only, so Ä stays there. Each character folds
    // on its own: the last Σ becomes σ, not the word-final form. A bad or cut sequence keeps its
    // bytes while the ASCII letters around it are still lowered.
    const struct {
        int charSet;
        const char* path;
        const char* folded;
    } rows[] = {
        {1, "/Ä/Straße/ẞ/ΣΑΣ/ABC", "/ä/straße/ß/σασ/abc"},
        {0, "/Ä/ABC", "/Ä/abc"},
        {1, "/Bad\xC3/ABC", "/bad\xC3/abc"},
        {1, "/Cut\xE2\x82", "/cut\xE2\x82"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto f = MakeFileOn(FileTypeBinary, row.path);
        f->SetPathCharSet(row.charSet);
        f->LowerCasePath();
        EXPECT_STREQ(f->Path()->Text(), row.folded);
    }
}

}  // namespace
