// MD5 and BLAKE3 digests against md5sum and b3sum at the lengths where the
// block and chunk boundaries lie, fed whole and in uneven pieces; the running
// digest of a file object against md5sum of the file.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/values.h"
#include "support/blake3digest.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/md5.h"

namespace {

// Set during static initialization, before any test creates a file, so the inherited mask has no
// influence. The variable exists only to make the call happen there.
[[maybe_unused]] const mode_t kUmask = ::umask(022);

// 64 bytes is the block size of both digests and 1024 the chunk size of BLAKE3, so each is tried
// one below, exactly and one above. The last length, 3145745, exceeds 3 MiB by 17 and ends in a
// partial block.
const size_t kLengths[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3 * 1024 * 1024 + 17};

// Bytes that no simple pattern would hide a fault in.
std::string Bytes(size_t n) {
    std::string s(n, '\0');
    // A xorshift generator, whose seed must not be zero because zero would map to itself for ever.
    // The fixed seed gives the same bytes on each run, and a shorter result is a prefix of a
    // longer one.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x >> 24);
    }
    return s;
}

std::string Upper(std::string s) {
    // The cast is needed because toupper is undefined for negative values other than EOF, which a
    // plain char can hold.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The first word of the tool's answer for the bytes, upper-cased.
std::string ToolDigest(const char* tool, const std::string& data) {
    RunOptions options;
    options.input = data;
    RunResult r = RunProgram({tool}, options);
    // The tools print the digest in lower case, followed by a space and the input name, while the
    // digest classes write upper case.
    EXPECT_EQ(r.status, 0) << r.err;
    return Upper(r.out.substr(0, r.out.find(' ')));
}

std::string Str(const StrBuf& s) { return std::string(s.Text(), size_t(s.Length())); }

// Feeds the bytes in pieces of growing, uneven sizes.
template <class Digest>
void FeedUneven(Digest& d, const std::string& data) {
    // The pieces are 1, 4, 13, 40, 121 and so on, the last one cut to what is left. They start at
    // 0, 1, 5, 18 and 58, so the fifth already crosses the block boundary at 64. For empty data
    // Update is never called.
    size_t at = 0, step = 1;
    while (at < data.size()) {
        size_t n = std::min(step, data.size() - at);
        d.Update(data.data() + at, int(n));
        at += n;
        step = step * 3 + 1;
    }
}

TEST(Md5, AgreesWithMd5sum) {
    for (size_t n : kLengths) {
        std::string data = Bytes(n);
        std::string expected = ToolDigest("md5sum", data);
        MD5 whole, pieces;
        whole.Update(StrPtr(data.data(), int(n)));
        FeedUneven(pieces, data);
        StrBuf a, b;
        whole.Final(a);
        pieces.Final(b);
        EXPECT_EQ(Str(a), expected) << n;
        EXPECT_EQ(Str(b), expected) << n;
        // Count gives the bytes fed and is still valid after Final.
        EXPECT_EQ(whole.Count(), n);
    }
}

TEST(Md5, KnownValuesRawFormAndCopies) {
    MD5 empty;
    StrBuf hex;
    empty.Final(hex);
    EXPECT_EQ(Str(hex), "D41D8CD98F00B204E9800998ECF8427E");

    MD5 abc;
    abc.Update("ab", 2);
    MD5 copy(abc);  // carries the state fed so far
    // The original and the copy each get their own last byte. If they shared state, one of them
    // would digest "abcc".
    abc.Update("c", 1);
    copy.Update("c", 1);
    unsigned char raw[16];
    abc.Final(raw);
    copy.Final(hex);
    EXPECT_EQ(Str(hex), "900150983CD24FB0D6963F7D28E17F72");
    // The raw form holds the same digest as 16 bytes, so its ends must match the first and last
    // hex pairs, 90 and 72.
    EXPECT_EQ(raw[0], 0x90);
    EXPECT_EQ(raw[15], 0x72);
    EXPECT_EQ(copy.Count(), 3u);

    MD5 assigned;
    // Fed first so that the assignment has old state to discard; any remainder of it would change
    // the digest of "abc".
    assigned.Update("zzz", 3);
    MD5 source;
    source.Update("a", 1);
    assigned = source;
    assigned.Update("bc", 2);
    assigned.Final(hex);
    EXPECT_EQ(Str(hex), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Blake3, AgreesWithB3sum) {
    for (size_t n : kLengths) {
        std::string data = Bytes(n);
        std::string expected = ToolDigest("b3sum", data);
        Blake3Digest whole, pieces;
        whole.Update(StrPtr(data.data(), int(n)));
        FeedUneven(pieces, data);
        StrBuf a, b;
        whole.Final(a);
        pieces.Final(b);
        EXPECT_EQ(Str(a), expected) << n;
        EXPECT_EQ(Str(b), expected) << n;
        unsigned char once[Blake3Digest::Size];
        // The one-shot form returns raw bytes, which are spelled out by hand, high half first:
        // 0x9A becomes "9A".
        Blake3Digest::DigestBuffer(data.data(), int(n), once);
        StrBuf c;
        for (unsigned char byte : once) {
            const char* digits = "0123456789ABCDEF";
            c.Extend(digits[byte >> 4]);
            c.Extend(digits[byte & 15]);
        }
        c.Terminate();
        EXPECT_EQ(Str(c), expected) << n;
    }
}

TEST(Blake3, FinishingDoesNotReset) {
    std::string data = Bytes(5000);
    Blake3Digest d;
    // 3000 bytes are two full chunks and 952 bytes of a third, so both Final calls meet a partly
    // filled chunk and must leave it able to take the remaining 2000 bytes.
    d.Update(data.data(), 3000);
    StrBuf first, again, whole;
    d.Final(first);
    d.Final(again);
    EXPECT_EQ(Str(first), Str(again));
    EXPECT_EQ(Str(first), ToolDigest("b3sum", data.substr(0, 3000)));
    d.Update(data.data() + 3000, 2000);
    d.Final(whole);
    EXPECT_EQ(Str(whole), ToolDigest("b3sum", data));
}

// A file read or written through a file object with its running digest set
// gives md5sum's answer for the bytes on disk.
TEST(Md5, RunningDigestOfFileObjects) {
    TempDir dir;
    // 300009 bytes in all. The line ends at the tail give the text type something it could
    // translate; its digest must still be that of the bytes on disk.
    std::string data = Bytes(300000) + "line\nend\n";
    std::string path = dir / "content";
    WriteFile(path, data);
    std::string expected = Upper(RunProgram({"md5sum", path}).out.substr(0, 32));
    for (int type : {int(FileTypeBinary), int(FileTypeText)}) {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->Set(StrPtr(path.c_str()));
        MD5 md5;
        // The digest is attached before Open so that it sees the content from the first byte.
        f->SetDigest(&md5);
        Error e;
        f->Open(FileOpenRead, &e);
        ASSERT_FALSE(e.Test()) << Messages(e);
        char buf[7000];
        // The loop needs no body because Read itself feeds the digest. It stops at the end of the
        // file or on an error, and e tells the two apart after Close.
        while (f->Read(buf, sizeof buf, &e) > 0) {
        }
        f->Close(&e);
        ASSERT_FALSE(e.Test()) << Messages(e);
        StrBuf hex;
        md5.Final(hex);
        EXPECT_EQ(Str(hex), expected) << type;
        EXPECT_EQ(md5.Count(), data.size());
    }
    std::string written = dir / "written";
    std::unique_ptr<FileSys> w(FileSys::Create(FileTypeBinary));
    w->Set(StrPtr(written.c_str()));
    MD5 md5;
    w->SetDigest(&md5);
    Error e;
    w->Open(FileOpenWrite, &e);
    // 300009 bytes make 60 full writes and a last one of 9 bytes.
    for (size_t at = 0; at < data.size(); at += 5000)
        w->Write(data.data() + at, int(std::min<size_t>(5000, data.size() - at)), &e);
    w->Close(&e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    StrBuf hex;
    md5.Final(hex);
    // The first check ties the digest to the file on disk, the second to the source data, so
    // together they also show that the data was written unchanged.
    EXPECT_EQ(Str(hex), Upper(RunProgram({"md5sum", written}).out.substr(0, 32)));
    EXPECT_EQ(Str(hex), expected);
}

}  // namespace
