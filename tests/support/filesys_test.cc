// The FileSys interface: the factory's type codes, Stat flags, permissions and their modes,
// the whole-file helpers, extended attributes, content digests and the directory operations,
// checked against stat, cmp, md5sum, sha1sum and sha256sum.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "common/filefixture.h"
#include "common/process.h"
#include "support/error.h"
#include "support/fileio.h"
#include "support/fileiobuffer.h"
#include "support/filesys.h"
#include "support/interrupt.h"
#include "support/strdict.h"
#include "support/vararray.h"

namespace {

// The umask is read once per process: fix it before the first file object exists.
[[maybe_unused]] const mode_t kUmask = ::umask(022);

// Takes the length from Length() rather than from a terminating null, so a comparison covers every
// byte the string object claims to hold.
std::string Str(const StrPtr& s) { return std::string(s.Text(), size_t(s.Length())); }

// Asks the external stat program, so a mode is judged independently of FileSys. The output keeps
// its line feed, which is why expected modes are written like "644\n".
std::string OctalMode(const std::string& path) { return RunProgram({"stat", "-c", "%a", path}).out; }

// The class the factory picks for each kind, and the kinds it refuses.
TEST(FileSysCreate, TypeCodes) {
    // A lineEnd of -1 means that the row checks only class and type. Codes 0x2001, 0x3001 and
    // 0x4001 differ from 0x0001 only in their top digit, which selects the line ending, while
    // 0x1001 and 0x5001 both come out as LineEndRaw.
    struct Row { int type; const char* cls; int lineEnd; } rows[] = {
        {0x0001, "FileIOBuffer", LineEndRaw},
        {0x2001, "FileIOBuffer", LineEndCr},
        {0x3001, "FileIOBuffer", LineEndCrLf},
        {0x4001, "FileIOBuffer", LineEndLfAcceptCrLf},
        {0x5001, "FileIOBuffer", LineEndRaw},
        {0x1001, "FileIOBuffer", LineEndRaw},
        {0x0002, "FileIOBinary", -1},
        {0x0022, "FileIOBinary", -1},
        {0x0402, "FileIOCompress", -1},
        {0x0802, "FileIOCompress", -1},
        {0x0c02, "FileIOCompress", -1},
        {0x0005, "FileIODir", -1},
        {0x0006, "FileIOSymlink", -1},
        {0x0007, "FileIOResource", -1},
        {0x000b, "FileIOEmpty", -1},
        {0x0011, "FileIOAppend", LineEndRaw},
        {0x4011, "FileIOAppend", LineEndLfAcceptCrLf},
        {0x000c, "FileIOUnavailable", -1},
        {0x000e, "FileIOUnavailable", -1},
        {0x000f, "FileIOUnavailable", -1},
        {0x0201, "FileIOApple", -1},
        {0x0202, "FileIOApple", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        std::unique_ptr<FileSys> f(FileSys::Create(row.type));
        ASSERT_TRUE(f);
        // typeid reports the dynamic class only for an lvalue of a polymorphic type. Binding the
        // object to a reference first gives it that and keeps the smart pointer's operator out of
        // the expression.
        FileSys& object = *f;
        std::string name = typeid(object).name();
        EXPECT_NE(name.find(row.cls), std::string::npos) << name;
        // The implementation may put a prefix before the class name, for example "12FileIOBuffer",
        // so the name is searched for rather than compared whole. It must also end there, or a
        // longer class name that merely starts the same way would pass.
        EXPECT_EQ(name.find(row.cls) + std::string(row.cls).size(), name.size()) << name;
        EXPECT_EQ(f->GetType(), row.type);
        if (row.lineEnd >= 0) {
            // The cast result is dereferenced at once, so a row may carry a line end only if its
            // class is FileIOBuffer or derives from it, as FileIOAppend must.
            EXPECT_EQ(dynamic_cast<FileIOBuffer*>(f.get())->LineEnd(), row.lineEnd);
        }
    }
    // A refused code yields null, not a fallback object. Valid parts do not make a valid whole:
    // 0x0005 and 0x0201 are accepted above but 0x205 is refused, and 0x211 is refused although
    // 0x0011 and 0x0201 both work.
    for (int type : {0x00, 0x03, 0x04, 0x08, 0x09, 0x0a, 0x0d, 0x10, 0x12, 0x1f, 0x200, 0x205, 0x20c, 0x211}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(FileSys::Create(type), nullptr);
    }
}

// A type whose class this build lacks says so at Open instead of handing over the wrong bytes.
TEST(FileSysCreate, UnavailableTypesReportAtOpen) {
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "plain");
    for (int type : {0x000c, 0x000e, 0x000f}) {
        SCOPED_TRACE(type);
        auto f = MakeFileOn(type, path);
        Error e;
        f->Open(FileOpenRead, &e);
        ASSERT_TRUE(e.Test());
        char hex[16];
        // The message gives the code in lower-case hex without padding, so type 0x000c must appear
        // as "0xc".
        std::snprintf(hex, sizeof hex, "0x%x", unsigned(type));
        EXPECT_EQ(ErrorText(e), "Files of type " + std::string(hex) + " are not supported by this build.");
        EXPECT_EQ(f->GetFd(), -1);
        // Only opening is refused: Stat still answers for the path, and the line before shows that
        // no descriptor was left behind.
        EXPECT_TRUE(f->Stat() & FileStatExists);
    }
    // Bit 0x400 alone reads the file as it is.
    auto f = MakeFileOn(0x0402, path);
    StrBuf got;
    Error e;
    f->ReadFile(&got, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Str(got), "plain");
}

TEST(FileSysStat, Flags) {
    TempDir dir;
    // The steps are chained with &&, so one failed step fails the assertion instead of leaving a
    // row to test the wrong thing. The script in exe has content, which keeps the 0x40 bit for
    // empty files out of its row.
    ASSERT_EQ(RunShell("cd " + dir.Path() + " && touch empty && printf x > full && chmod 0444 full && "
                       "printf '#!/bin/sh\\n' > exe && chmod 0755 exe && mkdir sub && ln -s nowhere dangling && "
                       "ln -s full tofull && mkfifo fifo").status, 0);
    // For a link the flags combine the link bit with what the target reports: tofull is 0x08 plus
    // the 0x01 of full, while dangling has 0x08 alone because nothing exists behind it. The value
    // -1 marks the directory row, which is compared separately.
    struct Row { const char* name; int flags; } rows[] = {
        {"empty", 0x01 | 0x02 | 0x40},
        {"full", 0x01},
        {"exe", 0x01 | 0x02 | 0x20},
        {"sub", -1},  // directory: exists, writable, directory, not regular, executable; size per file system
        {"dangling", 0x08},
        {"tofull", 0x08 | 0x01},
        {"fifo", 0x01 | 0x02 | 0x10 | 0x40},
        {"missing", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto f = MakeFileOn(0x0002, dir / row.name);
        if (row.flags >= 0) {
            EXPECT_EQ(f->Stat(), row.flags);
        } else {
            // Whether a new directory has size zero depends on the file system, so the 0x40 bit is
            // masked off before the remaining bits are compared with 0x37.
            EXPECT_EQ(f->Stat() & ~0x40, 0x01 | 0x02 | 0x04 | 0x10 | 0x20);
        }
    }
    // FileExists answers for the target of a link, so a dangling link counts as absent although
    // Stat reports the link itself. A null path is simply absent.
    EXPECT_TRUE(FileSys::FileExists((dir / "tofull").c_str()));
    EXPECT_FALSE(FileSys::FileExists((dir / "dangling").c_str()));
    EXPECT_FALSE(FileSys::FileExists(nullptr));
}

// Chmod applies the kind's mode less the umask (022 for this program); HasMode reads the bits back.
TEST(FileSysPermissions, ChmodAndHasMode) {
    TempDir dir;
    // Type bit 0x0100 adds the execute bits: 0666 less 022 is 0644, and 0777 less 022 is 0755.
    // PermOwnerReadOnly with that bit gives 0511, the owner's read bit plus execute for everyone.
    // The last row shows that the unlisted value 9 is treated like PermReadWrite.
    struct Row { int type; int perm; const char* mode; } rows[] = {
        {0x0002, PermReadOnly, "444\n"},
        {0x0102, PermReadOnly, "555\n"},
        {0x0002, PermReadWrite, "644\n"},
        {0x0102, PermReadWrite, "755\n"},
        {0x0002, PermOwnerReadOnly, "400\n"},
        {0x0102, PermOwnerReadOnly, "511\n"},
        {0x0002, PermOwnerReadExec, "500\n"},
        {0x0002, PermOwnerReadWrite, "600\n"},
        {0x0002, PermOwnerAll, "700\n"},
        {0x0002, 9, "644\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + " kind " + std::to_string(row.perm));
        std::string path = dir / "f";
        WriteFile(path, "x", 0600);
        Error e;
        MakeFileOn(row.type, path)->Chmod(row.perm, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(OctalMode(path), row.mode);
    }

    std::string path = dir / "g";
    WriteFile(path, "x", 0644);
    auto f = MakeFileOn(0x0002, path);
    EXPECT_FALSE(f->HasMode(PermReadOnly));
    // Chmod with PermReadWrite produces this very mode, 0644, under the umask, yet HasMode denies
    // it. HasMode is therefore not the inverse of Chmod; 0644 matches PermOwnerReadWrite instead.
    EXPECT_FALSE(f->HasMode(PermReadWrite));
    EXPECT_TRUE(f->HasMode(PermOwnerReadWrite));
    ::chmod(path.c_str(), 0444);
    // The mode was changed behind the object's back, so the same object must look at the disk
    // again rather than rely on its earlier answer.
    EXPECT_TRUE(f->HasMode(PermReadOnly));
    EXPECT_FALSE(f->HasMode(PermOwnerReadWrite));
    EXPECT_FALSE(MakeFileOn(0x0002, dir / "missing")->HasMode(PermReadOnly));

    Error e;
    MakeFileOn(0x0002, dir / "missing")->Chmod(PermReadWrite, &e);
    // The slash operator binds tighter than plus, so the full path is built before "chmod: " is
    // put in front of it.
    EXPECT_NE(ErrorText(e).find("chmod: " + dir / "missing"), std::string::npos) << ErrorText(e);

    EXPECT_EQ(FileSys::PermissionFromText("rw"), PermReadWrite);
    EXPECT_EQ(FileSys::PermissionFromText("ro"), PermReadOnly);
    // Empty text falls to the more restrictive choice.
    EXPECT_EQ(FileSys::PermissionFromText(""), PermReadOnly);
}

TEST(FileSysHelpers, WholeFiles) {
    TempDir dir;
    std::string a = dir / "a", b = dir / "b", c = dir / "c";
    // Larger than a buffer, so that every helper crosses block boundaries.
    ASSERT_EQ(RunShell("seq 1 30000 > " + a).status, 0);

    StrBuf content;
    Error e;
    MakeFileOn(0x0002, a)->ReadFile(&content, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Str(content), ReadFile(a));

    auto bf = MakeFileOn(0x0002, b);
    bf->SetPerm(PermReadWrite);
    bf->WriteFile(content, &e);
    EXPECT_EQ(RunProgram({"cmp", a, b}).status, 0);
    // Compare returns true for a difference. False can mean equal or, as shown further down, that
    // a file could not be opened, so a caller needs the Error as well to tell the two apart.
    EXPECT_FALSE(MakeFileOn(0x0002, a)->Compare(MakeFileOn(0x0002, b).get(), &e));

    MakeFileOn(0x0002, a)->Copy(MakeFileOn(0x0002, c).get(), PermOwnerReadWrite, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(RunProgram({"cmp", a, c}).status, 0);
    // The target takes the permission passed to Copy, not the mode of the source.
    EXPECT_EQ(OctalMode(c), "600\n");

    // One byte changed deep inside, and one file a byte shorter: both differ.
    ASSERT_EQ(RunShell("printf Z | dd of=" + c + " bs=1 seek=100000 conv=notrunc status=none").status, 0);
    // File a has 168894 bytes, all digits and line feeds, so a Z at offset 100000 is sure to
    // change one. conv=notrunc keeps the size equal, which leaves the contents as the only thing
    // that can reveal the difference.
    EXPECT_TRUE(MakeFileOn(0x0002, a)->Compare(MakeFileOn(0x0002, c).get(), &e));
    // Now c is an exact prefix of a, 168893 bytes long, so every byte the two share is equal and
    // only the early end of c tells them apart.
    ASSERT_EQ(RunShell("head -c -1 " + a + " > " + c).status, 0);
    EXPECT_TRUE(MakeFileOn(0x0002, a)->Compare(MakeFileOn(0x0002, c).get(), &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // A comparison that fails to open is not a difference.
    EXPECT_FALSE(MakeFileOn(0x0002, a)->Compare(MakeFileOn(0x0002, dir / "missing").get(), &e));
    EXPECT_TRUE(e.Test());

    // CopyRange: 1000 bytes from offset 5000 to offset 10 of an open target.
    std::string r = dir / "range";
    auto from = MakeFileOn(0x0002, a);
    auto to = MakeFileOn(0x0002, r);
    // The first Error still holds the failed open from the comparison above, so the range copy
    // needs a fresh one.
    Error e2;
    from->Open(FileOpenRead, &e2);
    to->Open(FileOpenReadWrite, &e2);
    from->CopyRange(5000, 1000, to.get(), 10, &e2);
    from->Close(&e2);
    to->Close(&e2);
    EXPECT_FALSE(e2.Test()) << ErrorText(e2);
    // tail counts bytes from 1, so +5001 starts at offset 5000. The ten bytes before the target
    // offset were never written and must read as zeros. cmp also notices a wrong length, so the
    // result has to be exactly 1010 bytes, and as the last command of the pipeline it sets the
    // status.
    RunResult want = RunShell("{ head -c 10 /dev/zero; tail -c +5001 " + a + " | head -c 1000; } | cmp - " + r);
    EXPECT_EQ(want.status, 0) << want.out;
}

TEST(FileSysHelpers, PathQueries) {
    TempDir dir;
    EXPECT_TRUE(FileSys::IsRelative(StrBuf("a/b")));
    EXPECT_FALSE(FileSys::IsRelative(StrBuf("/a")));

    // Only the directory part is examined: x does not exist either, but its parent does. A name
    // without a directory part, as in the third case, has no missing parent.
    EXPECT_FALSE(FileSys::ParentMissing(MakeFileOn(0x0002, dir / "x").get()));
    EXPECT_TRUE(FileSys::ParentMissing(MakeFileOn(0x0002, dir / "no/x").get()));
    EXPECT_FALSE(FileSys::ParentMissing(MakeFileOn(0x0002, "plain").get()));

    StrBuf name;
    EXPECT_FALSE(FileSys::CannotCreate(StrPtr("nodirectory"), &name));
    std::string fresh = dir / "fresh";
    EXPECT_FALSE(FileSys::CannotCreate(StrPtr(fresh.c_str()), &name));
    EXPECT_FALSE(FileSys::FileExists(fresh.c_str()));  // made, then removed again
    WriteFile(dir / "kept", "k");
    EXPECT_FALSE(FileSys::CannotCreate(StrPtr((dir / "kept").c_str()), &name));
    // Probing a path that already exists must neither empty nor remove the file.
    EXPECT_EQ(ReadFile(dir / "kept"), "k");
    std::string blocked = dir / "no/such/leaf";
    EXPECT_TRUE(FileSys::CannotCreate(StrPtr(blocked.c_str()), &name));
    // On failure the second argument receives just the last component of the path, not the
    // directory that was missing.
    EXPECT_EQ(Str(name), "leaf");
}

TEST(FileSysHelpers, TruncateAndUnlink) {
    TempDir dir;
    std::string path = dir / "t";
    WriteFile(path, "0123456789");
    auto f = MakeFileOn(0x0002, path);
    Error e;
    f->Truncate(4, &e);
    EXPECT_EQ(ReadFile(path), "0123");
    // The overload without a size cuts the file to zero bytes, whereas the call above kept the
    // first four.
    f->Truncate(&e);
    EXPECT_EQ(RunProgram({"stat", "-c", "%s", path}).out, "0\n");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    f->Unlink(&e);
    EXPECT_FALSE(FileSys::FileExists(path.c_str()));
    f->Unlink(nullptr);  // silent without an Error
    // The file is already gone, so this repeated call fails, and with an Error supplied the
    // failure names the call and the path.
    f->Unlink(&e);
    EXPECT_NE(ErrorText(e).find("unlink: " + path), std::string::npos) << ErrorText(e);
    // Truncating a missing file does nothing.
    Error e2;
    f->Truncate(&e2);
    EXPECT_FALSE(e2.Test());
    // Truncating must not create the missing file as an empty one either.
    EXPECT_FALSE(FileSys::FileExists(path.c_str()));
}

TEST(FileSysAttributes, RoundTripWithGrowingBuffer) {
    TempDir dir;
    std::string path = dir / "x";
    WriteFile(path, "x");
    // This call does two jobs: it finds out whether the file system accepts user attributes, and
    // it leaves a second attribute that the listing and the removal below rely on.
    if (::setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    auto f = MakeFileOn(0x0002, path);
    std::string big(3000, 'v');
    StrPtr value(big.c_str());
    Error e;
    f->SetAttribute(StrPtr("user.big"), &value, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Python reads the attribute through its own system calls, so an error shared by SetAttribute
    // and GetAttribute could not hide itself.
    RunResult py = RunProgram({"python3", "-c", "import os,sys; print(len(os.getxattr(sys.argv[1], 'user.big')))", path});
    EXPECT_EQ(py.out, "3000\n");
    StrBuf got;
    f->GetAttribute(StrPtr("user.big"), &got, &e);
    EXPECT_EQ(Str(got), big);

    StrBufDict all;
    f->GetAttributes(&all, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(all.Count(), 2);
    // Lookup returns a pointer that is dereferenced next, so a missing name has to stop the test
    // here.
    ASSERT_TRUE(all.Lookup(StrPtr("user.probe")));
    EXPECT_EQ(Str(*all.Lookup(StrPtr("user.probe"))), "1");

    f->SetAttribute(StrPtr("user.big"), nullptr, &e);  // a null value removes it
    py = RunProgram({"python3", "-c", "import os,sys; print(os.listxattr(sys.argv[1]))", path});
    // Removing one attribute must leave the other in place. The expected text is how Python prints
    // a list with one string.
    EXPECT_EQ(py.out, "['user.probe']\n");
    f->GetAttribute(StrPtr("user.big"), &got, &e);
    EXPECT_NE(ErrorText(e).find("getxattr: " + path), std::string::npos) << ErrorText(e);
}

TEST(FileSysDigest, AgainstCoreutils) {
    TempDir dir;
    struct Row { const char* name; const char* make; } rows[] = {
        {"empty", ": > f"},
        {"abc", "printf abc > f"},
        {"large", "seq 1 50000 > f"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(RunShell(std::string("cd ") + dir.Path() + " && " + row.make).status, 0);
        std::string path = dir / "f";
        // The checksum tools print the digest, blanks and then a name, so cutting at the first
        // blank leaves the digest alone.
        auto hash = [&](const std::string& cmd) {
            std::string out = RunShell(cmd).out;
            return out.substr(0, out.find(' '));
        };
        // The MD5 digest is expected in upper case, the others in lower case. tr also alters
        // letters in the path, but the path lies after the first blank and is cut off.
        std::string md5 = hash("md5sum " + path + " | tr a-f A-F");
        std::string sha256 = hash("sha256sum " + path);
        // This is the hash Git gives a blob: SHA-1 over the word blob, the size in decimal, a null
        // byte and the contents. For the abc row the input is "blob 3", a null byte and "abc".
        std::string blob = hash("{ printf 'blob %s\\0' $(stat -c %s " + path + "); cat " + path + "; } | sha1sum");

        Error e;
        StrBuf out;
        auto f = MakeFileOn(0x0002, path);
        // Besides filling in the digest, Md5Digest returns the number of bytes it read, which for
        // the empty file is 0.
        EXPECT_EQ(f->Md5Digest(&out, &e), int64_t(ReadFile(path).size()));
        EXPECT_EQ(Str(out), md5);
        // Kind 1 is MD5 and kind 4 is SHA-256, while kinds 2 and 3 both give the blob hash for a
        // file of this type. The same output buffer serves each kind in turn, so ComputeDigest
        // must replace its contents rather than append.
        struct Kind { int kind; std::string want; } kinds[] = {{1, md5}, {2, blob}, {3, blob}, {4, sha256}};
        for (const Kind& k : kinds) {
            SCOPED_TRACE(k.kind);
            f->ComputeDigest(k.kind, &out, &e);
            EXPECT_EQ(Str(out), k.want);
        }
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    // A symbolic link hashes its target without the line feed the class adds.
    ASSERT_EQ(::symlink("abc", (dir / "link").c_str()), 0);
    Error e;
    StrBuf out;
    MakeFileOn(0x0006, dir / "link")->ComputeDigest(2, &out, &e);
    // The size in the header is 3, the length of the target "abc"; counting an added line feed
    // would make it 4 and change the hash. A SHA-1 digest has 40 hex digits, so substr drops the
    // line feed that cut prints.
    EXPECT_EQ(Str(out), RunShell("printf 'blob 3\\0abc' | sha1sum | cut -d' ' -f1").out.substr(0, 40));
}

TEST(FileSysDirectories, MakeRemoveAndList) {
    TempDir dir;
    auto f = MakeFileOn(0x0002, dir / "a/b/c/f");
    Error e;
    // MakeDirs treats the last component as a file name: it creates a, a/b and a/b/c, but not f.
    f->MakeDirs(*f->Path(), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(RunProgram({"test", "-d", dir / "a/b/c"}).status, 0);
    EXPECT_FALSE(FileSys::FileExists((dir / "a/b/c/f").c_str()));
    f->MakeDirs(*f->Path(), &e);  // existing parents are no error
    EXPECT_FALSE(e.Test());

    // Only the now-empty parents go, up to the stop directory; ".DS_Store" alone does not keep one.
    WriteFile(dir / "a/b/c/.DS_Store", "");
    WriteFile(dir / "a/keep", "");
    // The walk goes upward from the file's directory: c holds nothing but .DS_Store and goes, b is
    // then empty and goes too, and a stays because it holds keep.
    f->RemoveEmptyDirs(*f->Path(), &e);
    EXPECT_FALSE(FileSys::FileExists((dir / "a/b").c_str()));
    EXPECT_TRUE(FileSys::FileExists((dir / "a/keep").c_str()));

    ASSERT_EQ(RunShell("mkdir -p " + dir / "t/x/y && touch " + dir / "t/x/y/z " + dir / "t/w").status, 0);
    auto lister = MakeFileOn(0x0005, dir / "t");
    // The caller owns the returned array, hence the unique_ptr.
    std::unique_ptr<StrArray> names(lister->ListDir(&e));
    ASSERT_TRUE(names);
    // A directory yields its entries in no fixed order, so they are sorted before being compared
    // by index.
    names->Sort(1);
    // The listing covers one level only and leaves out "." and "..": y and z lie deeper and must
    // not appear.
    ASSERT_EQ(names->Count(), 2);
    EXPECT_EQ(Str(*names->Get(0)), "w");
    EXPECT_EQ(Str(*names->Get(1)), "x");

    // RemoveTree works on the path it is given, not on the object's own path, which here is still
    // a/b/c/f.
    f->RemoveTree(StrPtr((dir / "t").c_str()), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(FileSys::FileExists((dir / "t").c_str()));
    f->RemoveTree(StrPtr((dir / "t").c_str()), &e);  // missing: nothing to do
    EXPECT_FALSE(e.Test());
    WriteFile(dir / "plain", "");
    f->RemoveTree(StrPtr((dir / "plain").c_str()), &e);
    // A plain file is not removed as if it were a tree of one; the attempt to open it as a
    // directory is reported.
    EXPECT_NE(ErrorText(e).find("opendir"), std::string::npos) << ErrorText(e);
}

// Links are never followed, neither as the path itself nor inside the tree: the directories
// they point at keep their contents and modes.
TEST(FileSysDirectories, RemoveTreeLeavesWhatLinksPointAt) {
    TempDir dir;
    // There are two links to target: one is used as the path itself, the other sits inside a real
    // tree. The mode 0750 differs from the 0755 that mkdir gives under the umask 022, so the check
    // at the end would notice a change to the usual mode.
    ASSERT_EQ(RunShell("mkdir -p " + dir / "target/sub && touch " + dir / "target/a " + dir / "target/sub/b" +
                       " && chmod 0750 " + dir / "target && ln -s target " + dir / "link" + " && mkdir " +
                       dir / "tree && ln -s ../target " + dir / "tree/inner")
                  .status,
              0);
    auto f = MakeFileOn(0x0005, dir / "link");
    Error e;
    f->RemoveTree(StrPtr((dir / "link").c_str()), &e);
    EXPECT_NE(ErrorText(e).find("opendir"), std::string::npos) << ErrorText(e);
    // The first call was meant to fail. Its error has to go, or the next check could not show that
    // the second call succeeded.
    e.Clear();
    f->RemoveTree(StrPtr((dir / "tree").c_str()), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(FileSys::FileExists((dir / "tree").c_str()));
    EXPECT_TRUE(FileSys::FileExists((dir / "target/a").c_str()));
    EXPECT_TRUE(FileSys::FileExists((dir / "target/sub/b").c_str()));
    // FileExists follows links, so this holds only if both the link and its target are still
    // there.
    EXPECT_TRUE(FileSys::FileExists((dir / "link").c_str()));
    struct stat sb;
    ASSERT_EQ(::stat((dir / "target").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0750u);
}

// With the clean-up switch on, an interrupt removes files marked delete-on-close, and only those.
TEST(FileSysInterrupt, CleanupRemovesTemporaryFiles) {
    TempDir dir;
    std::string temp = dir / "temp", kept = dir / "kept";
    // The pipe carries one byte from child to parent, so that the interrupt is not sent before the
    // handler is installed and both files are open.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    // The child must not fall through into the rest of the test: it either leaves by _exit or
    // waits until the signal ends it.
    if (pid == 0) {
        ::close(fds[0]);
        FileSys::SetInterruptCleanup(true);
        InterruptHandlers::Install();
        auto t = MakeFileOn(0x0001, temp);
        auto k = MakeFileOn(0x0001, kept);
        // Both files are opened for writing in the same way; this mark is the only thing that sets
        // them apart when the interrupt comes.
        t->DeleteOnClose();
        Error e;
        t->Open(FileOpenWrite, &e);
        k->Open(FileOpenWrite, &e);
        t->Write("pending", 7, &e);
        if (::write(fds[1], "r", 1) != 1) _exit(2);
        // pause returns whenever a handler has run and returned, so the loop keeps the child alive
        // until something really ends it.
        for (;;) ::pause();
    }
    ::close(fds[1]);
    char c;
    // The parent has closed its own writing end, so if the child dies early, read returns 0 and
    // the assertion fails instead of waiting forever.
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit shows that the handler ran and ended the process itself; the default action of
    // SIGINT would show up as death by signal instead. Status 255 also differs from the 2 used
    // when the ready byte cannot be sent.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_FALSE(FileSys::FileExists(temp.c_str()));
    EXPECT_TRUE(FileSys::FileExists(kept.c_str()));
}

// Every destructor level cleans up; the file must be unlinked once only, since
// a second unlink would remove a file that another process has created at the
// same path meanwhile. strace counts the calls of a child that destroys one
// object of each kind.
TEST(FileSysCleanup, DeleteOnCloseUnlinksOnce) {
    // The type is passed as text, written like the hexadecimal codes of the factory test: 11
    // stands for append and 22 for exclusive binary.
    struct Row {
        const char* kind;
        const char* type;
    } rows[] = {
        {"binary", "2"}, {"text", "1"}, {"append", "11"}, {"exclusive binary", "22"}, {"executable text", "101"},
    };
    std::string prog = std::string(TQ_TEST_HELPER_DIR "/deleteonclose_prog");
    for (const Row& r : rows) {
        TempDir dir;
        std::string path = dir / "temp", log = dir / "strace.log";
        RunOptions o;
        // LeakSanitizer cannot do its check in a process that is already being traced, so the
        // check is turned off for a run under strace.
        o.env = EnvironmentWithoutLeakCheck();
        // Both calls are traced because a C library may implement unlink through unlinkat. The log
        // goes to its own file, apart from the output of the program, and strace passes on the
        // program's exit status.
        RunResult run = RunProgram({"strace", "-f", "-qq", "-e", "trace=unlink,unlinkat", "-o", log, prog, r.type, path}, o);
        ASSERT_EQ(run.status, 0) << r.kind << ": " << run.err;
        int unlinks = 0;
        std::string text = ReadFile(log);
        // Each quoted occurrence of the exact path is one call. Failed calls are logged as well,
        // so a second unlink that found nothing to remove would still be counted, which checking
        // for the file alone could not reveal.
        for (size_t at = text.find("\"" + path + "\""); at != std::string::npos;
             at = text.find("\"" + path + "\"", at + 1))
            ++unlinks;
        EXPECT_EQ(unlinks, 1) << r.kind << "\n" << text;
        EXPECT_FALSE(FileSys::FileExists(path.c_str())) << r.kind;
    }
}

}  // namespace
