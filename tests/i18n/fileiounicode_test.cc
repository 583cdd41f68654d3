// Unicode files through the file factory: written and read back, compared byte for byte with
// iconv; characters cut by buffer refills; what a failed translation does to a write and a read.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/process.h"
#include "common/values.h"
#include "i18n/charsetcvt.h"
#include "i18n/fileiounicode.h"
#include "support/error.h"
#include "support/mappedreader.h"
#include "support/settingstable.h"

namespace {

// iconv serves as the independent reference for the expected file contents. Called with a name
// that states the byte order, it writes no mark, so callers put the mark in front themselves.
std::string Iconv(const std::string& text, const char* to) {
    RunOptions o;
    o.input = text;
    RunResult r = RunProgram({"iconv", "-f", "UTF-8", "-t", to}, o);
    // ASSERT returns without a value and cannot be used in a function that returns a string. A
    // failure is therefore recorded and the test goes on with whatever output there is.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::unique_ptr<FileSys> Make(int type, const std::string& path) {
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->Set(StrPtr(path.c_str()));
    return f;
}

// Writes text (attaching cvt when given) and returns the error's messages, "" on success.
std::string WriteText(FileSys* f, const std::string& text, CharSetCvt* cvt = nullptr) {
    Error e;
    f->Open(FileOpenWrite, &e);
    // The converter is attached after Open and before the first Write. The file gets a plain
    // pointer, and the callers keep the converter alive until the file is gone.
    if (cvt) f->SetCharSetCvt(cvt);
    if (!e.Test()) f->Write(text.data(), int(text.size()), &e);
    // Close runs even after a failed write and shares the same Error, so a failure that shows up
    // only when buffered text is flushed is returned too.
    f->Close(&e);
    return e.Test() ? Messages(e) : "";
}

// Reads the whole file in small reads; the messages of a failure go to *messages.
std::string ReadText(FileSys* f, std::string* messages, CharSetCvt* cvt = nullptr) {
    Error e;
    std::string out;
    f->Open(FileOpenRead, &e);
    if (cvt) f->SetCharSetCvt(cvt);
    // This is smaller than the 4096-byte file buffer, so one buffer is handed out over several
    // reads.
    char buf[1000];
    int n;
    while (!e.Test() && (n = f->Read(buf, sizeof buf, &e)) > 0) out.append(buf, size_t(n));
    f->Close(&e);
    *messages = e.Test() ? Messages(e) : "";
    // The text read before a failure is still returned, so callers must look at the messages to
    // tell a short file from a broken one.
    return out;
}

class FileIOUnicodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A small buffer makes the larger texts pass through many refills and flushes. The second
        // setting is the one that makes UTF-8 files start with a mark.
        SettingsTable::SetValue(TuneFilesysBufsize, 4096);
        SettingsTable::SetValue(TuneFilesysUtf8bom, 1);
    }
    // The settings are global, so they are cleared to keep them out of other tests.
    void TearDown() override { SettingsTable::UnsetAll(); }

    TempDir dir;
    const std::string text = "a\nGrüße, 日本語 😀 €\nlast line\n";
};

TEST_F(FileIOUnicodeTest, FactoryMakesTheUnicodeKinds) {
    std::unique_ptr<FileSys> u16(FileSys::Create(FileTypeUtf16));
    std::unique_ptr<FileSys> u8(FileSys::Create(FileTypeUtf8));
    std::unique_ptr<FileSys> any(FileSys::Create(FileTypeUnicode));
    EXPECT_NE(dynamic_cast<FileIOUTF16*>(u16.get()), nullptr);
    EXPECT_NE(dynamic_cast<FileIOUTF8*>(u8.get()), nullptr);
    EXPECT_NE(dynamic_cast<FileIOUnicode*>(any.get()), nullptr);
    // The file types carry their own content set from creation, before a path or a converter has
    // been set.
    EXPECT_EQ(u16->GetContentCharSet(), CharSetApi::UTF_16_BOM);
    EXPECT_EQ(u8->GetContentCharSet(), CharSetApi::UTF_8_BOM);
}

// Each form written through a file and compared with iconv, then read back.
TEST_F(FileIOUnicodeTest, FormsMatchIconvAndReadBack) {
    // An id of -1 means that no converter is attached and the file type chooses its own. The other
    // rows attach one for each direction.
    struct Row { int type; int id; const char* mark; const char* iconvName; } rows[] = {
        {FileTypeUtf16, -1, "\xff\xfe", "UTF-16LE"},
        {FileTypeUnicode, CharSetApi::UTF_16_LE, "", "UTF-16LE"},
        {FileTypeUnicode, CharSetApi::UTF_16_BE, "", "UTF-16BE"},
        {FileTypeUnicode, CharSetApi::UTF_16_LE_BOM, "\xff\xfe", "UTF-16LE"},
        {FileTypeUnicode, CharSetApi::UTF_16_BE_BOM, "\xfe\xff", "UTF-16BE"},
        {FileTypeUtf8, -1, "\xef\xbb\xbf", "UTF-8"},
        {FileTypeUnicode, CharSetApi::SHIFTJIS, "", "CP932"},
    };
    // The common text has characters such as "ü" and the emoji that Shift-JIS cannot hold, so this
    // row needs its own.
    const std::string shiftJisText = "a\n日本語 ｶﾅ\nlast line\n";
    for (const Row& r : rows) {
        const std::string& t = r.id == CharSetApi::SHIFTJIS ? shiftJisText : text;
        std::string path = dir / "f";
        std::unique_ptr<CharSetCvt> out(r.id < 0 ? nullptr : CharSetCvt::MakeConverter(CharSetApi::UTF_8, r.id));
        std::unique_ptr<CharSetCvt> in(r.id < 0 ? nullptr : CharSetCvt::MakeConverter(r.id, CharSetApi::UTF_8));
        // The file object is a temporary that is destroyed at the end of this statement, so the
        // file is closed and complete before it is read back as raw bytes.
        EXPECT_EQ(WriteText(Make(r.type, path).get(), t, out.get()), "") << r.iconvName;
        EXPECT_EQ(ReadFile(path), std::string(r.mark) + Iconv(t, r.iconvName)) << r.type << " " << r.id;
        std::string messages;
        EXPECT_EQ(ReadText(Make(r.type, path).get(), &messages, in.get()), t) << r.iconvName;
        EXPECT_EQ(messages, "");
    }
}

TEST_F(FileIOUnicodeTest, Utf8MarkFollowsTheTunable) {
    // Only the value 1 writes a mark; 0 and 2 both leave it out. The text must read back the same
    // in all three cases.
    struct Row { int value; const char* start; } rows[] = {{1, "\xef\xbb\xbf" "a"}, {0, "a\n"}, {2, "a\n"}};
    for (const Row& r : rows) {
        SettingsTable::SetValue(TuneFilesysUtf8bom, r.value);
        std::string path = dir / "u8";
        EXPECT_EQ(WriteText(Make(FileTypeUtf8, path).get(), "a\n"), "");
        // The file's start is cut to the length of the expected start, four bytes with the mark
        // and two without.
        EXPECT_EQ(ReadFile(path).substr(0, 4).substr(0, std::string(r.start).size()), r.start) << r.value;
        std::string messages;
        EXPECT_EQ(ReadText(Make(FileTypeUtf8, path).get(), &messages), "a\n") << r.value;
    }
}

TEST_F(FileIOUnicodeTest, CrLfIsWrittenAsUtf16Units) {
    std::string path = dir / "crlf";
    EXPECT_EQ(WriteText(Make(0x300e, path).get(), "a\n"), "");
    // The line end grows to CR LF before it is widened, so each of the two takes 16 bits: 2 bytes
    // of mark and 3 units make 8. The length is given because the literal contains zero bytes.
    EXPECT_EQ(ReadFile(path), std::string("\xff\xfe" "a\0\r\0\n\0", 8));
    std::string messages;
    EXPECT_EQ(ReadText(Make(0x300e, path).get(), &messages), "a\n");
}

TEST_F(FileIOUnicodeTest, BigEndianMarkIsReadAsBigEndian) {
    std::string path = dir / "be";
    // The file type writes little-endian by default, so the big-endian file is built by hand. No
    // converter is attached, which leaves the mark alone to decide the byte order.
    WriteFile(path, "\xfe\xff" + Iconv(text, "UTF-16BE"));
    std::string messages;
    EXPECT_EQ(ReadText(Make(FileTypeUtf16, path).get(), &messages), text);
    EXPECT_EQ(messages, "");
}

// Many buffers of text whose characters straddle every kind of refill and flush boundary.
TEST_F(FileIOUnicodeTest, CharactersCutByRefillsAreConvertedWhole) {
    std::string big;
    // Each line has 0 to 6 leading "x" and then 2-, 3- and 4-byte characters, so lines are 10 to
    // 16 bytes long and the characters drift across the 4096-byte boundaries instead of meeting
    // them at the same place.
    for (int i = 0; big.size() < 50000; ++i) big += std::string(size_t(i % 7), 'x') + "é日😀\n";
    struct Row { int type; const char* mark; const char* iconvName; } rows[] = {
        {FileTypeUtf16, "\xff\xfe", "UTF-16LE"}, {FileTypeUtf8, "\xef\xbb\xbf", "UTF-8"},
    };
    for (const Row& r : rows) {
        std::string path = dir / "big";
        EXPECT_EQ(WriteText(Make(r.type, path).get(), big), "");
        // The comparison is wrapped in EXPECT_TRUE so that a failure prints the name and not
        // 50,000 bytes of text.
        EXPECT_TRUE(ReadFile(path) == std::string(r.mark) + Iconv(big, r.iconvName)) << r.iconvName;
        std::string messages;
        EXPECT_TRUE(ReadText(Make(r.type, path).get(), &messages) == big) << r.iconvName;
        EXPECT_EQ(messages, "");
    }
}

TEST_F(FileIOUnicodeTest, InvalidUtf8IsReportedWithItsLine) {
    std::string path = dir / "bad";
    WriteFile(path, "one\ntwo\nth\xffree\n");
    std::string messages;
    ReadText(Make(FileTypeUtf8, path).get(), &messages);
    EXPECT_EQ(messages, "Translation of file content failed near line 3 file " + path);
}

TEST_F(FileIOUnicodeTest, TextEndingInsideACharacterFailsTheWrite) {
    std::string path = dir / "cut";
    std::string messages = WriteText(Make(FileTypeUtf16, path).get(), "ab\xe2\x82");
    // The missing third byte is only known to be missing once the text ends. The message then has
    // a second line that sets this case apart from an invalid character.
    EXPECT_EQ(messages, "Translation of file content failed near line 1 file " + path +
                            "\nPartial character in translation");
    // The complete characters are still written: 2 bytes of mark and 2 for each of "a" and "b".
    EXPECT_EQ(ReadFile(path), std::string("\xff\xfe" "a\0b\0", 6));
}

TEST_F(FileIOUnicodeTest, UnmappableCharacterFailsAfterTheGoodText) {
    std::string path = dir / "1252";
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(CharSetApi::UTF_8, CharSetApi::WIN_US_ANSI));
    std::string messages = WriteText(Make(FileTypeUnicode, path).get(), "caf\xc3\xa9\nok \xe2\x98\x83 more", cvt.get());
    EXPECT_EQ(messages, "Translation of file content failed near line 2 file " + path);
    // Everything up to the snowman reaches the file and nothing after it does, so a failed write
    // leaves a usable beginning and not an empty file.
    EXPECT_EQ(ReadFile(path), "caf\xe9\nok ");
}

// The reader of whole files delivers the translated text to its end, however much longer its
// UTF-8 form is than the file (CJK in UTF-16: three bytes for every two on disk).
TEST_F(FileIOUnicodeTest, MappedReaderDeliversTextLongerThanTheFile) {
    std::string cjk;
    // Each line has 29 characters and a newline: 88 bytes in UTF-8 but 60 in UTF-16. The whole
    // text is 88,000 bytes against 60,002 on disk with the mark.
    for (int i = 0; i < 1000; ++i) cjk += "日本語の文字列を二十九字で書いた一行です。漢字仮名交じり文\n";
    struct Row { int type; const char* mark; const char* iconvName; } rows[] = {
        {FileTypeUtf16, "\xff\xfe", "UTF-16LE"},
        {FileTypeUtf16, "\xfe\xff", "UTF-16BE"},
    };
    for (const Row& r : rows) {
        std::string path = dir / "cjk";
        WriteFile(path, r.mark + Iconv(cjk, r.iconvName));
        // This guards the test itself: if the file were not the shorter one, a reader that stopped
        // at the file's size would pass.
        ASSERT_LT(ReadFile(path).size(), cjk.size());
        std::unique_ptr<FileSys> f = Make(r.type, path);
        MappedReader reader;
        Error e;
        reader.Open(f.get(), &e);
        ASSERT_FALSE(e.Test()) << Messages(e);
        std::string got;
        char block[1000];
        for (int n; (n = reader.Read(block, sizeof block)) > 0;) got.append(block, size_t(n));
        EXPECT_TRUE(got == cjk) << r.iconvName << ": " << got.size() << " of " << cjk.size() << " bytes";
        EXPECT_TRUE(reader.AtEnd());
        // After reading to the end, the length is that of the translated text and not of the file.
        EXPECT_EQ(reader.Length(), int64_t(cjk.size()));
        // A seek back re-reads from the start and reaches past the file's own size.
        reader.Seek(int64_t(cjk.size()) - 4);
        // The last 4 bytes are one three-byte character and the newline, at offset 87,996. Read
        // fills the block before the string is built, because arguments are evaluated before the
        // constructor runs.
        EXPECT_EQ(std::string(block, size_t(reader.Read(block, sizeof block))), cjk.substr(cjk.size() - 4));
    }
}

}  // namespace
