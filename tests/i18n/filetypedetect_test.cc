// Type detection over real files: fixtures made with printf, iconv, gzip, mkfifo and ln, each
// checked with file(1) where its categories meet ours, and the unreadable cases under a
// non-root test user and a descriptor that fails to read.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/filefixture.h"
#include "common/process.h"
#include "i18n/charsetapi.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/settingstable.h"

namespace {

// Each call makes its own FileSys, so a character set left by one detection cannot reach the next.
// A sample of -1 leaves the scan size to the setting. The character set is read back only after
// DetectType, because detection itself may change it.
int Detect(const std::string& path, int contentCharSet = 0, int sample = -1, int* charSetAfter = nullptr) {
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeBinary));
    f->Set(StrPtr(path.c_str()));
    f->SetContentCharSet(contentCharSet);
    int type = f->DetectType(sample);
    if (charSetAfter) *charSetAfter = f->GetContentCharSet();
    return type;
}

// One fixture and the verdict expected for it. The command must leave its result under the name
// "f", or leave nothing when the row is about a missing file.
struct Row {
    const char* name;
    const char* make;  // shell command run in the fixture directory, making "f"
    // Given to the object before detection and, except in the rows with a UTF-16 mark, expected to
    // be unchanged after it.
    int charSet;
    // The whole return value is compared, with its higher bits. Making a file executable changes
    // them: "letter" goes from 0x001 to 0x101 with mode 755, and "gif" from 0x402 to 0x102 with
    // mode 700.
    int type;
    const char* fileSays;  // part of `file -b --mime` for the fixture, when file has a view
};

// The commands are unescaped twice: C++ turns \\351 into \351, and the shell's printf turns that
// into the single byte 0xE9. For the same reason %% in a command prints one percent sign. Many
// rows differ from a neighbour in one respect only (mode, mark, spaces or character set), so a
// changed verdict points at the respect that caused it.
const Row kRows[] = {
    {"missing", "true", 0, 0x009, nullptr},
    {"danglingLink", "ln -s nowhere f", 0, 0x006, nullptr},
    {"directory", "mkdir f", 0, 0x005, "inode/directory"},
    {"fifo", "mkfifo f", 0, 0x008, "inode/fifo"},
    {"empty", ": > f", 0, 0x00b, "inode/x-empty"},
    {"letter", "printf a > f", 0, 0x001, nullptr},
    {"letterExec", "printf a > f && chmod 755 f", 0, 0x101, nullptr},
    {"scriptExec", "printf '#!/bin/sh\\necho hi\\n' > f && chmod 755 f", 0, 0x101, "text/x-shellscript"},
    {"pdfText", "printf '%%PDF-1.4 just words\\n' > f", 0, 0x002, "application/pdf"},
    {"gif", "printf 'GIF89a\\001\\000\\001\\000\\000\\000\\000;' > f", 0, 0x402, "image/gif"},
    {"gifExec", "printf 'GIF89a\\001\\000\\001\\000\\000\\000\\000;' > f && chmod 700 f", 0, 0x102, "image/gif"},
    {"jpeg", "printf '\\377\\330\\377\\340\\000\\020JFIF\\000' > f", 0, 0x402, "image/jpeg"},
    {"gzip", "seq 1000 | gzip > f", 0, 0x402, "application/gzip"},
    {"zip", "printf 'PK\\003\\004\\024\\000\\000\\000' > f", 0, 0x402, nullptr},
    {"shortGzipMagic", "printf '\\037\\213\\001\\002' > f", 0, 0x002, nullptr},
    {"elfExec", "cp /bin/ls f", 0, 0x102, "application/x-pie-executable"},
    {"elf", "cp /bin/ls f && chmod 644 f", 0, 0x002, "application/x-pie-executable"},
    {"latin1InNoSet", "printf 'caf\\351 cr\\350me\\n' > f", 0, 0x001, "text/plain; charset=iso-8859-1"},
    {"utf8Bom", "printf '\\357\\273\\277h\\303\\251llo\\n' > f", 0, 0x00f, "text/plain; charset=utf-8"},
    {"utf8BomControl", "printf '\\357\\273\\277h\\001llo\\n' > f", 0, 0x002, nullptr},
    {"utf8InUtf8", "printf 'h\\303\\251llo w\\303\\266rld\\n' > f", CharSetApi::UTF_8, 0x00c, "charset=utf-8"},
    {"asciiInUtf8", "printf 'hello\\n' > f", CharSetApi::UTF_8, 0x001, "charset=us-ascii"},
    {"latin1InUtf8", "printf 'caf\\351 cr\\350me\\n' > f", CharSetApi::UTF_8, 0x001, "charset=iso-8859-1"},
    {"utf16Bom", "printf 'plain words, with spaces\\n%.0s' $(seq 50) | iconv -f UTF-8 -t UTF-16 > f", 0, 0x00e,
     "charset=utf-16"},
    {"utf16BomBigEndian",
     "{ printf '\\376\\377'; printf 'plain words, with spaces\\n%.0s' $(seq 50) | iconv -f UTF-8 -t UTF-16BE; } > f", 0,
     0x00e, "charset=utf-16be"},
    {"utf16BomNoSpaces", "printf 'wordswithoutanyspacesatall%.0s' $(seq 50) | iconv -f UTF-8 -t UTF-16 > f", 0, 0x002, nullptr},
    {"cp1251", "printf 'Привет, как дела? Всё хорошо.\\n' | iconv -f UTF-8 -t CP1251 > f", CharSetApi::WIN_CP_1251, 0x00c,
     nullptr},
    {"shiftJis", "printf '日本語のテキスト です。 これは テスト。\\n' | iconv -f UTF-8 -t SHIFT_JIS > f", CharSetApi::SHIFTJIS,
     0x00c, nullptr},
    {"utf16leNoBom", "printf 'plain words, with spaces\\n%.0s' $(seq 50) | iconv -f UTF-8 -t UTF-16LE > f",
     CharSetApi::UTF_16_LE, 0x00c, nullptr},
    {"utf16leNoBomNoSpaces", "printf 'wordswithoutspaces%.0s' $(seq 50) | iconv -f UTF-8 -t UTF-16LE > f",
     CharSetApi::UTF_16_LE, 0x002, nullptr},
    {"utf32Bom", "printf 'words and spaces\\n' | iconv -f UTF-8 -t UTF-32 > f", CharSetApi::UTF_32, 0x00c, nullptr},
};

TEST(DetectType, RealFilesOfEveryKind) {
    TempDir dir;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // Every command makes a file of the same name, so each row needs a directory of its own.
        std::string sub = dir / row.name;
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        RunOptions in;
        in.cwd = sub;
        RunResult made = RunShell(row.make, in);
        // A fixture that could not be made stops the test here, since a verdict on a half-made
        // file would mean nothing. The "missing" row runs "true", which succeeds and makes no
        // file.
        ASSERT_EQ(made.status, 0) << made.err;
        std::string path = sub + "/f";
        // The check is for a part of the text, so a row may name only the type or only the
        // character set. A null skips it.
        if (row.fileSays) {
            std::string says = RunProgram({"file", "-b", "--mime", path}).out;
            EXPECT_NE(says.find(row.fileSays), std::string::npos) << says;
        }
        int after = -1;
        EXPECT_EQ(Detect(path, row.charSet, -1, &after), row.type);
        // Only a UTF-16 mark changes the object's content character set, whatever the verdict.
        bool utf16Mark = std::string(row.name).rfind("utf16Bom", 0) == 0;
        // The prefix test matches utf16Bom, utf16BomBigEndian and utf16BomNoSpaces but not the
        // utf16le rows, which have no mark. In utf16BomNoSpaces the character set still changes
        // although the verdict is 0x002.
        EXPECT_EQ(after, utf16Mark ? int(CharSetApi::UTF_16) : row.charSet);
    }
}

TEST(DetectType, Utf8TunablesDecide) {
    TempDir dir;
    std::string bom = dir / "bom", plain = dir / "plain";
    ASSERT_EQ(RunShell("printf '\\357\\273\\277h\\303\\251llo\\n' > " + bom + "; printf 'h\\303\\251llo\\n' > " + plain).status, 0);
    // The same text is judged with and without a mark under different settings. For the plain file
    // in UTF-8, detectUtf8 at 1 gives 0x00f and at 2 gives 0x00c, and turning detectUnicode off as
    // well lowers that to 0x001.
    const struct {
        int detectUtf8, detectUnicode;
        const char* path;
        int charSet, type;
    } rows[] = {
        {0, 1, "bom", 0, 0x001},  {0, 1, "bom", CharSetApi::UTF_8, 0x00c}, {1, 1, "bom", 0, 0x00f},
        {1, 1, "plain", CharSetApi::UTF_8, 0x00f}, {2, 1, "plain", CharSetApi::UTF_8, 0x00c},
        {2, 0, "plain", CharSetApi::UTF_8, 0x001},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.detectUtf8) + std::to_string(row.detectUnicode));
        // Both settings must be in place before Detect runs, and they are held by objects local to
        // one pass of the loop.
        ScopedTunable utf8("filesys.detectutf8", row.detectUtf8), unicode("filesys.detectunicode", row.detectUnicode);
        EXPECT_EQ(Detect(dir / row.path, row.charSet), row.type);
    }
}

// A caller's sample size holds unless the tunable was set, which then wins.
TEST(DetectType, ExplicitScanSizeWins) {
    TempDir dir;
    std::string path = dir / "f";
    // Twenty-five times "text" is 100 bytes, and the NUL is byte 101. A sample of 10 therefore
    // sees only text, while a scan that reaches the end finds the NUL.
    ASSERT_EQ(RunShell("{ printf 'text%.0s' $(seq 25); printf '\\000'; } > " + path).status, 0);
    EXPECT_EQ(Detect(path, 0, 10), 0x001);
    EXPECT_EQ(Detect(path, 0, -1), 0x002);
    // 200 is more than the file's 101 bytes, so the NUL is found although the caller still asks
    // for 10.
    ScopedTunable scan("filesys.binaryscan", 200);
    EXPECT_EQ(Detect(path, 0, 10), 0x002);
    // A huge size from outside reads no more than the file holds.
    ScopedTunable small("filesys.binaryscan", 2147483647);
    EXPECT_EQ(Detect(path, 0, 2147483647), 0x002);
}

// A file the caller may not read is unreadable, not missing or empty.
TEST(DetectType, NoReadPermissionForATestUser) {
    int uid = EnsureTestUser("tqtsrv1");
    TempDir dir;
    // The test user must be able to pass through the directory. Otherwise the failure would come
    // from reaching the file and not from reading it.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    std::string path = dir / "secret";
    WriteFile(path, "private words\n", 0000);
    // The ids are dropped in a child, because a process that has given up root cannot take it back
    // for the tests that follow.
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: after setuid the process no longer has the right to
        // change it. The status 100 is 0x64, which differs from the expected 0x00a, so a failed
        // setup cannot pass for a verdict.
        if (::setgid(gid_t(uid)) != 0 && ::setgid(65534) != 0) _exit(100);
        if (::setuid(uid_t(uid)) != 0) _exit(100);
        // The verdict travels as the exit status, which keeps only the low eight bits; 0x00a fits.
        // _exit runs no destructors, so the child does not clean up the TempDir that the parent
        // still uses.
        _exit(Detect(path));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status to compare.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0x00a);
}

// Opens, but every read fails (as a failing disk does): unreadable, never empty.
class FailingReads : public FileSysIoHandler {
public:
    int Open(const StrPtr&, int, Error*) override { return 0; }
    void Write(const char*, int, Error*) override {}
    // A return of 0 would mean end of file and make the file look empty, so the failure is told
    // both by -1 and by the error. errno is set first, as a failing system call would leave it.
    int Read(char*, int, Error* e) override {
        errno = EIO;
        e->AddOsError("read", "f");
        return -1;
    }
    void Close(Error*) override {}
};

TEST(DetectType, ReadErrorIsUnreadable) {
    TempDir dir;
    std::string path = dir / "f";
    // The file really exists and has content, so nothing but the handler's reads can bring about
    // the verdict.
    WriteFile(path, "content that cannot be read\n");
    // Declared before the FileSys that is given its address, so that it is destroyed after it.
    FailingReads io;
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeBinary, &io));
    f->Set(StrPtr(path.c_str()));
    EXPECT_EQ(f->DetectType(-1), 0x00a);
}

}  // namespace
