// Character-set names, the current set, the converter factory and the conversion rules:
// edge cases as a table, streaming split at every byte, whole-buffer retries, UTF-16/32 against
// iconv and the UTF-8 validator against Python's decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "hexbytes.h"
#include "common/values.h"
#include "i18n/charsetcache.h"
#include "i18n/charsetcvt.h"
#include "i18n/charsetvalid.h"
#include "i18n/charstep.h"
#include "i18n/transdict.h"
#include "support/filesys.h"
#include "support/strbuf.h"
#include "support/strutil.h"

namespace {

using Cvt = std::unique_ptr<CharSetCvt>;

// The whole conversion, or "-" with the converter's error.
std::string Whole(CharSetCvt* cvt, const std::string& in, int* error = nullptr) {
    // A failed conversion comes back as a null pointer. The explicit length matters because UTF-16
    // and UTF-32 output contains zero bytes, which would end a plain C string early.
    int len = 0;
    const char* out = cvt->ConvertOwned(in.data(), int(in.size()), &len);
    if (error) *error = cvt->LastError();
    return out ? std::string(out, size_t(len)) : "-";
}

TEST(CharSetApiTest, NamesLookUpExactly) {
    // Lookup is exact: "UTF8" fails although "utf8" is id 1, and an unknown or empty name gives
    // -1.
    struct Row { const char* name; int id; } rows[] = {
        {"none", 0}, {"utf8", 1}, {"UTF8", -1}, {"shiftjis", 4}, {"utf16", 17}, {"utf8unchecked-bom", 26},
        {"cp950", 29}, {"iso8859-2", 37}, {"iso8859-3", -1}, {"", -1},
    };
    for (const Row& r : rows) EXPECT_EQ(CharSetApi::Lookup(r.name), r.id) << r.name;
    EXPECT_EQ(CharSetApi::Count(), 38);
    // Name and Lookup must be inverses over ids 0 to 37. Name gives null just outside that range
    // on both sides, so a new set has to extend the names and the count together.
    for (int id = 0; id < CharSetApi::Count(); ++id) EXPECT_EQ(CharSetApi::Lookup(CharSetApi::Name(id)), id);
    EXPECT_EQ(CharSetApi::Name(38), nullptr);
    EXPECT_EQ(CharSetApi::Name(-1), nullptr);
}

TEST(CharSetApiTest, LocaleCodeSets) {
    // Only the part between the dot and an optional "@" decides: "xx.ISO8859-1" gives 2 although
    // "xx" is no known language. Spelling counts, as "ja_JP.EUC-JP" gives 5 but "ja_JP.eucJP"
    // falls back to 1, the result for a missing or unrecognised code set.
    struct Row { const char* lang; int id; } rows[] = {
        {nullptr, 1}, {"", 1}, {"C", 1}, {"de_DE", 1}, {"en_US.utf-8", 1}, {"ja_JP.eucJP", 1},
        {"ja_JP.EUC-JP", 5}, {"ja_JP.euc-jp@x", 5}, {"xx.ISO8859-1", 2}, {"ru_RU.iso8859-5@cyrillic", 10},
        {"zh_CN.GB18030", 28}, {"ko_KR.KSC5601.1987-0", 27}, {"de_DE.ISO-8859-1", 1},
    };
    for (const Row& r : rows) EXPECT_EQ(CharSetApi::FromLang(r.lang), r.id) << (r.lang ? r.lang : "(null)");

    // The value is copied before the first setenv, because changing the environment may invalidate
    // the pointer getenv returned. The null test on the old pointer later tells an unset LANG from
    // an empty one.
    const char* old = std::getenv("LANG");
    std::string saved = old ? old : "";
    setenv("LANG", "ja_JP.EUC-JP", 1);
    EXPECT_EQ(CharSetApi::Lookup("auto"), 5);
    setenv("LANG", "en_US.utf-8", 1);
    EXPECT_EQ(CharSetApi::Lookup("auto"), 1);
    if (old) setenv("LANG", saved.c_str(), 1);
    else unsetenv("LANG");
}

TEST(CharSetApiTest, UnicodeIdsAndUnitSizes) {
    // The unit size is the width of one code unit, not of a whole character: Shift-JIS (4) and
    // UTF-8 (1) both have 1. Ids on either side of the valid range give 0 and count as not
    // Unicode.
    struct Row { int id; bool unicode; int unit; } rows[] = {
        {0, false, 1}, {1, true, 1}, {2, false, 1}, {3, true, 2}, {4, false, 1}, {13, true, 2}, {17, true, 2},
        {18, true, 1}, {19, true, 4}, {24, true, 4}, {25, true, 1}, {26, true, 1}, {27, false, 1}, {37, false, 1},
        {38, false, 0}, {-1, false, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CharSetApi::IsUnicode(r.id), r.unicode) << r.id;
        EXPECT_EQ(CharSetApi::UnitSize(r.id), r.unit) << r.id;
    }
}

TEST(CharSetApiTest, LanguageTags) {
    // A code set after the dot is dropped, "_" becomes "-" and a two-letter region is put in
    // capitals. "en_u" shows that a one-letter part keeps its case, and "jp" is a special case
    // that becomes a full tag.
    struct Row { const char* in; const char* out; } rows[] = {
        {"jp", "ja-JP"}, {"en_us", "en-US"}, {"en_us.UTF-8", "en-US"}, {"fr", "fr"}, {"de-de", "de-DE"}, {"en_u", "en-u"},
    };
    for (const Row& r : rows) {
        // The tag is rewritten in place, so each row needs its own buffer.
        StrBuf tag(r.in);
        CharSetApi::NormaliseLanguageTag(tag);
        EXPECT_EQ(std::string(tag.Text()), r.out) << r.in;
    }
}

TEST(CharSetApiTest, ThreadSlotStartsFromTheProcessValue) {
    // This sets the value for the whole process, which both threads below should see at their
    // start.
    CharSetApi::SetCurrentCharSet(CharSetApi::EUCJP);
    int seenOwn = -1, seenShared = -1;
    std::thread own([&] {
        // From here on this thread has its own value. Its first read must still give the process
        // value, 5, and the later set to 27 must stay inside the thread.
        CharSetApi::UseThreadCharSet(true);
        int first = CharSetApi::GetCurrentCharSet();
        CharSetApi::SetCurrentCharSet(CharSetApi::CP949);
        // Two readings are packed into one number: 5 before the set and 27 after it give 527.
        // Either one being wrong changes the sum.
        seenOwn = first * 100 + CharSetApi::GetCurrentCharSet();
    });
    // The join comes before the second thread starts, so that thread would notice if the first had
    // changed the process value. It also makes reading the captured variables free of a race.
    own.join();
    std::thread shared([&] { seenShared = CharSetApi::GetCurrentCharSet(); });
    shared.join();
    EXPECT_EQ(seenOwn, 5 * 100 + 27);
    EXPECT_EQ(seenShared, 5);
    EXPECT_EQ(CharSetApi::GetCurrentCharSet(), 5);
    // The current set outlives the test, so it is put back to NONE for the tests that follow.
    CharSetApi::SetCurrentCharSet(CharSetApi::NONE);
}

// The support library's string counters and new file objects start from the current set.
TEST(CharSetApiTest, SupportLibraryFollowsTheCurrentSet) {
    const StrPtr sjis("\x93\xfa\x96\x7b");  // two characters in Shift-JIS
    CharSetApi::SetCurrentCharSet(CharSetApi::SHIFTJIS);
    EXPECT_EQ(StrUtil::CharCount(sjis), 2);
    // The file object must be made while Shift-JIS is current, since it takes its content set at
    // creation.
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeText));
    EXPECT_EQ(f->GetContentCharSet(), CharSetApi::SHIFTJIS);
    CharSetApi::SetCurrentCharSet(CharSetApi::NONE);
    // With no set chosen each byte counts as one character, so the same four bytes now give 4
    // instead of 2.
    EXPECT_EQ(StrUtil::CharCount(sjis), 4);
}

TEST(CharSetCvtTest, FactoryMakesOnlyPairsWithUtf8) {
    // The loop starts at 1 because 0 (NONE) has no converter in either direction. Each result is
    // held in a Cvt, so it is freed as soon as it has been checked.
    for (int id = 1; id < CharSetApi::Count(); ++id) {
        EXPECT_TRUE(Cvt(CharSetCvt::MakeConverter(CharSetApi::UTF_8, id))) << id;
        EXPECT_TRUE(Cvt(CharSetCvt::MakeConverter(id, CharSetApi::UTF_8))) << id;
    }
    // These pairs give null for one of three reasons: neither side is UTF-8 (4,5 and 27,28), one
    // side is NONE, or an id lies outside 0 to 37.
    int nulls[][2] = {{4, 5}, {1, 0}, {0, 1}, {1, 38}, {-1, 1}, {27, 28}};
    for (auto& p : nulls) EXPECT_FALSE(Cvt(CharSetCvt::MakeConverter(p[0], p[1]))) << p[0] << "," << p[1];
    Cvt cp949(CharSetCvt::MakeConverter(1, 27));
    // The reverse converter is a separate object that the caller owns. Its ids are those of the
    // original, swapped.
    Cvt back(cp949->MakeReverse());
    EXPECT_EQ(back->FromId(), 27);
    EXPECT_EQ(back->ToId(), 1);
}

// One whole conversion per row: the output (hex) or "-" with the error code.
struct EdgeRow {
    // Ids are the plain CharSetApi numbers. In the rows, error 1 stands for input that is
    // malformed or has no counterpart, and error 2 for input that ends inside a character, which
    // more bytes could still complete.
    int from, to;
    const char* in;
    const char* out;
    int error;
    const char* why;
};

// The user-defined rows are computed, not looked up. In Shift-JIS, U+E03F is 63 past U+E000, and
// 0x40 + 63 = 0x7F is skipped, giving trail 0x80. Ten lead bytes of 188 codes make 1880, so the
// last is U+E757. In EUC-JP ten rows of 94 make 940 = 0x3AC, so U+E3AC is the first to need the
// 0x8F prefix.
const EdgeRow kEdges[] = {
    {1, 2, "c3a9", "e9", 0, "e-acute to ISO 8859-1"},
    {2, 1, "e9", "c3a9", 0, "and back"},
    {1, 2, "c241", "-", 1, "C2 needs a continuation byte"},
    {1, 2, "e282ac", "-", 1, "no euro sign in ISO 8859-1"},
    {1, 4, "ee8080", "f040", 0, "U+E000: first user-defined code"},
    {1, 4, "ee80bf", "f080", 0, "U+E03F: trail 0x7F skipped"},
    {4, 1, "f080", "ee80bf", 0, "and back"},
    {4, 1, "f9fc", "ee9d97", 0, "last user-defined code, U+E757"},
    {1, 4, "c2a5", "5c", 0, "yen sign to 0x5C"},
    {1, 4, "e280be", "7e", 0, "overline to 0x7E"},
    {4, 1, "82", "-", 2, "lead byte at the end"},
    {4, 1, "418540", "-", 1, "unassigned pair"},
    {6, 1, "81", "-", 1, "1252 byte 0x81 unmappable"},
    {6, 1, "80", "e282ac", 0, "1252 byte 0x80 is the euro sign"},
    {28, 1, "80", "e282ac", 0, "936 byte 0x80 is the euro sign"},
    {1, 28, "e282ac", "80", 0, "and back"},
    {27, 1, "c9a1", "-", 1, "0xC9 leads no character in 949"},
    {27, 1, "b0a1", "eab080", 0, "949 two-byte"},
    {1, 5, "ee8080", "f5a1", 0, "U+E000 to the first EUC-JP user row"},
    {1, 5, "ee8eac", "8ff5a1", 0, "U+E3AC to the JIS X 0212 user rows"},
    {5, 1, "8ff5a1", "ee8eac", 0, "and back"},
    {5, 1, "8ea0", "efa3b0", 0, "code 0xA0 is U+F8F0"},
    {1, 5, "efa3b0", "8ea0", 0, "and back"},
    {5, 1, "8fb0", "-", 2, "three-byte character cut"},
    {1, 6, "f09f9880", "-", 1, "four-byte UTF-8 has no 8-bit form"},
    {1, 13, "41c3", "-", 2, "UTF-8 cut at the end"},
    {1, 1, "41c3", "41c3", 0, "UTF-8 towards UTF-8 is copied unchecked"},
    {18, 1, "41ff", "-", 1, "invalid UTF-8 read"},
    {1, 13, "f09f9880", "3dd800de", 0, "surrogate pair"},
    {13, 1, "3dd800de", "f09f9880", 0, "and back"},
    {13, 1, "00d8", "-", 2, "high surrogate at the end"},
    {13, 1, "00d84100", "-", 1, "high surrogate without low"},
    {13, 1, "00dc", "-", 1, "lone low surrogate"},
    {13, 1, "d0fd", "-", 1, "U+FDD0 is no character"},
    {13, 1, "41", "-", 2, "odd byte"},
    {3, 1, "4100", "41", 0, "no preference reads little-endian"},
    {14, 1, "0041", "41", 0, "big-endian"},
    {20, 1, "00001100", "-", 1, "UTF-32 above U+10FFFF"},
    {21, 1, "0010ffff", "f48fbfbf", 0, "UTF-32 U+10FFFF"},
    {21, 1, "0000d800", "-", 1, "UTF-32 surrogate"},
    {1, 21, "c3a9", "000000e9", 0, "UTF-32 big-endian"},
    {25, 1, "ff", "ff", 0, "unchecked copies anything"},
};

TEST(CharSetCvtTest, EdgeCases) {
    for (const EdgeRow& r : kEdges) {
        // A new converter for each row keeps an error or a text position from one row out of the
        // next.
        Cvt cvt(CharSetCvt::MakeConverter(r.from, r.to));
        ASSERT_TRUE(cvt) << r.why;
        int error = 0;
        std::string out = Whole(cvt.get(), Bytes(r.in), &error);
        // The failure mark is compared as it is. Passed through Hex it would become "2d" and match
        // no row.
        EXPECT_EQ(out == "-" ? out : Hex(out), r.out) << r.why;
        EXPECT_EQ(error, r.error) << r.why;
    }
}

TEST(CharSetCvtTest, DebugLines) {
    // 0xfffe in the middle column marks a code without a mapping, so the way back reads "unknown".
    // For EUC-JP the three-byte characters are passed as 16-bit codes without high bits: 0x3021
    // becomes 0x8F, then 0x30 | 0x80 = 0xB0 and 0x21 | 0x80 = 0xA1.
    struct Row { int from, to; bool roundTrip; unsigned code; const char* line; } rows[] = {
        {6, 1, true, 0x80, "0080 -> 20ac -> 0080\n"},
        {6, 1, true, 0x81, "0081 -> fffe -> unknown\n"},
        {1, 6, false, 0x20ac, "20ac -> 0080\n"},
        {4, 1, false, 0x82a0, "82a0 -> U+3042\n"},
        {1, 4, false, 0x3042, "U+3042 -> 82a0\n"},
        {1, 5, false, 0xff71, "U+ff71 ->   8eb1\n"},
        {5, 1, false, 0x3021, "8fb0a1 -> U+4e02\n"},
    };
    for (const auto& r : rows) {
        Cvt cvt(CharSetCvt::MakeConverter(r.from, r.to));
        StrBuf out;
        if (r.roundTrip) cvt->DebugRoundTrip(r.code, &out);
        else cvt->DebugMapping(r.code, &out);
        EXPECT_EQ(std::string(out.Text(), size_t(out.Length())), r.line);
    }
}

// After SkipByteOrderMark a text starts: marks are dropped on input and written by the BOM ids.
TEST(CharSetCvtTest, ByteOrderMarksAtTheStartOfAText) {
    // The row without the skip shows what the call changes: id 17 then takes "feff0041" as
    // little-endian text, U+FFFE and U+4100, and not as a big-endian mark with an "A". Id 18 drops
    // an incoming mark and writes its own, so the output holds one and not two. Id 13 drops it and
    // writes none.
    struct Row { int from, to; bool skip; const char* in; const char* out; } rows[] = {
        {1, 17, true, "41", "fffe4100"},
        {1, 17, false, "41", "4100"},
        {1, 16, true, "41", "feff0041"},
        {17, 1, true, "feff0041", "41"},
        {17, 1, true, "fffe4100", "41"},
        {17, 1, false, "feff0041", "efbfbee48480"},
        {1, 24, true, "41", "fffe000041000000"},
        {24, 1, true, "0000feff00000041", "41"},
        {1, 18, true, "41", "efbbbf41"},
        {1, 18, true, "efbbbf41", "efbbbf41"},
        {18, 1, true, "efbbbf41", "41"},
        {1, 2, true, "efbbbfc3a9", "e9"},
        {1, 13, true, "efbbbf41", "4100"},
    };
    for (const auto& r : rows) {
        Cvt cvt(CharSetCvt::MakeConverter(r.from, r.to));
        // The call has to come before the first conversion, because the mark is only looked for
        // and written at the start of the text.
        if (r.skip) cvt->SkipByteOrderMark();
        EXPECT_EQ(Hex(Whole(cvt.get(), Bytes(r.in))), r.out) << r.from << "->" << r.to << " " << r.in;
    }
}

// ConvertAlloc starts too small for UTF-16 and retries: the retry must not lose the mark or
// count lines twice.
TEST(CharSetCvtTest, WholeBufferRetryKeepsTheTextState) {
    std::string text;
    // 300 lines of 5 bytes are 1500 bytes of ASCII, which grow to 3000 bytes in UTF-16, plus 2 for
    // the mark.
    for (int i = 0; i < 300; ++i) text += "line\n";
    Cvt cvt(CharSetCvt::MakeConverter(1, 17));
    cvt->SkipByteOrderMark();
    int len = 0;
    // The result is a new array that belongs to the caller, hence the delete[] once it has been
    // copied.
    char* out = cvt->ConvertAlloc(text.data(), int(text.size()), &len);
    ASSERT_NE(out, nullptr);
    std::string got(out, size_t(len));
    delete[] out;
    ASSERT_EQ(len, 2 + 2 * int(text.size()));
    EXPECT_EQ(Hex(got.substr(0, 4)), "fffe6c00");
    // Lines are counted from 1, so 300 newlines end on 301. A retry that kept the count of the
    // abandoned attempt would give more.
    EXPECT_EQ(cvt->LineCnt(), 301);

    Cvt back(CharSetCvt::MakeConverter(17, 1));
    back->SkipByteOrderMark();
    EXPECT_EQ(Whole(back.get(), got), text);
    EXPECT_EQ(back->LineCnt(), 301);
}

TEST(CharSetCvtTest, SubstituteStepsOverOneSourceCharacter) {
    // One "?" replaces the whole bad character, however long it is: three bytes for the UTF-8
    // snowman and for 8fa1a1, two for 8540, one for ff. If only the lead byte of 8540 were
    // skipped, its trail 0x40 would appear as a stray "@".
    struct Row { int from, to; const char* in; const char* out; } rows[] = {
        {1, 6, "61e29883620a", "613f620a"},
        {4, 1, "41854042", "413f42"},
        {28, 1, "41ff42", "413f42"},
        {5, 1, "418fa1a142", "413f42"},
    };
    for (const auto& r : rows) {
        Cvt cvt(CharSetCvt::MakeConverter(r.from, r.to));
        std::string in = Bytes(r.in);
        int len = 0;
        const char* out = cvt->ConvertOwnedSubstitute(in.data(), int(in.size()), &len);
        ASSERT_NE(out, nullptr) << r.in;
        EXPECT_EQ(Hex(std::string(out, size_t(len))), r.out) << r.in;
    }
}

// Result of a conversion fed in two pieces cut at `cut`: the rest of the first piece is
// offered again with the second, as a reader with a small buffer does.
struct Pieces {
    std::string out;
    int line, column, error;
};

Pieces TwoPieces(int from, int to, const std::string& in, size_t cut) {
    Cvt cvt(CharSetCvt::MakeConverter(from, to));
    // Four output bytes for each input byte cover the worst growth, ASCII to UTF-32. The extra 8
    // leave some room when the input is tiny or empty.
    std::string out(in.size() * 4 + 8, '\0');
    char* dst = out.data();
    char* dstEnd = dst + out.size();
    const char* src = in.data();
    // Convert moves src and dst forward past what it has finished. If the cut falls inside a
    // character, src stays at its first byte.
    cvt->Convert(src, in.data() + cut, dst, dstEnd);
    // A cut character leaves an error here that is expected and must be cleared before going on. A
    // NOMAPPING error is real, so it is remembered and wins over the result of the second call.
    int first = cvt->LastError();
    cvt->ClearError();
    // This starts at src, not at the cut, so the bytes held back are read again together with the
    // rest.
    cvt->Convert(src, in.data() + in.size(), dst, dstEnd);
    int error = first == CharSetCvt::NOMAPPING ? first : cvt->LastError();
    out.resize(size_t(dst - out.data()));
    return {out, cvt->LineCnt(), cvt->ColumnCnt(), error};
}

TEST(CharSetCvtTest, SplitAtEveryByteGivesTheSameResult) {
    // The texts mix character lengths with line ends, so cuts fall inside two-, three- and
    // four-byte forms, and the line and column counts have something to get wrong.
    struct Row { int id; const char* utf8; } rows[] = {
        {4, "日本語ﾃｷｽﾄ\n①Ⅰ\n\xee\x80\x80"}, {5, "日本語ｶﾀｶﾅ丂\n\xee\x8e\xac"}, {27, "한국어\n텍스트"},
        {28, "中文€\nx"}, {29, "中文繁體\n╔"}, {6, "é€\nx"}, {12, "Жук\n"}, {2, "é\nÿ"},
        {13, "aé€😀\nb"}, {14, "aé€😀\nb"}, {20, "aé€😀\nb"}, {21, "aé😀\n"}, {18, "aé€😀\nb"}, {1, "aé€😀\nb"},
    };
    for (const auto& r : rows) {
        std::string utf8 = r.utf8;
        Cvt enc(CharSetCvt::MakeConverter(1, r.id));
        std::string encoded = Whole(enc.get(), utf8);
        ASSERT_NE(encoded, "-") << r.id;
        for (int dir = 0; dir < 2; ++dir) {
            int from = dir ? r.id : 1, to = dir ? 1 : r.id;
            const std::string& in = dir ? encoded : utf8;
            // A cut at the very end hands over everything in the first call, which makes the
            // result to compare with.
            Pieces whole = TwoPieces(from, to, in, in.size());
            EXPECT_EQ(whole.out, dir ? utf8 : encoded);
            // Both ends are included, so an empty first piece and an empty second piece are tried
            // as well.
            for (size_t cut = 0; cut <= in.size(); ++cut) {
                Pieces p = TwoPieces(from, to, in, cut);
                EXPECT_EQ(Hex(p.out), Hex(whole.out)) << from << "->" << to << " cut " << cut;
                EXPECT_EQ(p.line, whole.line) << from << "->" << to << " cut " << cut;
                // The column shows whether a character offered twice was also counted twice, which
                // the output alone would not reveal.
                EXPECT_EQ(p.column, whole.column) << from << "->" << to << " cut " << cut;
                EXPECT_EQ(p.error, 0) << from << "->" << to << " cut " << cut;
            }
        }
    }
}

TEST(CharSetCvtTest, UnicodeFormsMatchIconv) {
    // The three escaped bytes are U+FFFE, which is passed through in both directions, unlike
    // U+FDD0 in the edge table.
    const std::string text = "Grüße, 日本 😀 \xef\xbf\xbe\n2nd line\n";
    // The iconv names without a byte order write a mark, so ids 15 and 22 need the start-of-text
    // call to match. Ids 3 and 19 have no stated order and must come out little-endian without a
    // mark.
    struct Row { int id; const char* iconvName; bool skip; } rows[] = {
        {13, "UTF-16LE", false}, {14, "UTF-16BE", false}, {20, "UTF-32LE", false}, {21, "UTF-32BE", false},
        {15, "UTF-16", true}, {22, "UTF-32", true}, {3, "UTF-16LE", false}, {19, "UTF-32LE", false},
    };
    for (const auto& r : rows) {
        RunOptions o;
        o.input = text;
        RunResult iconv = RunProgram({"iconv", "-f", "UTF-8", "-t", r.iconvName}, o);
        ASSERT_EQ(iconv.status, 0) << iconv.err;
        Cvt enc(CharSetCvt::MakeConverter(1, r.id));
        if (r.skip) enc->SkipByteOrderMark();
        EXPECT_EQ(Hex(Whole(enc.get(), text)), Hex(iconv.out)) << r.iconvName;
        Cvt dec(CharSetCvt::MakeConverter(r.id, 1));
        if (r.skip) dec->SkipByteOrderMark();
        EXPECT_EQ(Whole(dec.get(), iconv.out), text) << r.iconvName;
        EXPECT_EQ(dec->LineCnt(), 3) << r.iconvName;
    }
}

TEST(CharSetUTF8ValidTest, AgreesWithPythonsDecoder) {
    const std::vector<std::string> rows = {
        "", "41", "c3a9", "c080", "c1bf", "e08080", "e0a080", "eda080", "ed9fbf", "f0908080", "f08fbfbf",
        "f48fbfbf", "f4908080", "f5808080", "ff", "c3", "e282", "41c3", "e2ac82", "c3a9c3", "f09f98",
    };
    // The script prints the numbers Check returns: 1 for valid text, 3 for text that stops inside
    // a character, 0 for invalid text.
    std::string script =
        "import sys\n"
        "for h in sys.stdin.read().split():\n"
        "    b = bytes.fromhex(h[1:])\n"
        "    try:\n"
        "        b.decode('utf-8'); print(1)\n"
        "    except UnicodeDecodeError as e:\n"
        "        print(3 if e.reason == 'unexpected end of data' else 0)\n";
    RunOptions o;
    // The "x" in front keeps the empty row alive, since split() would drop a blank line and shift
    // every later answer by one. The script cuts it off again.
    for (const std::string& r : rows) o.input += "x" + r + "\n";
    RunResult py = RunProgram({"python3", "-c", script}, o);
    ASSERT_EQ(py.status, 0) << py.err;
    std::istringstream answers(py.out);
    for (const std::string& r : rows) {
        int expected = -1;
        answers >> expected;
        std::string in = Bytes(r);
        // The validator keeps its state between calls, so each row gets a new one. Otherwise a row
        // ending in a cut character would spoil the next.
        CharSetUTF8Valid v;
        const char* end = nullptr;
        EXPECT_EQ(v.Check(in.data(), int(in.size()), &end), expected) << r;
    }
}

TEST(CharSetUTF8ValidTest, StateCarriesAcrossCalls) {
    CharSetUTF8Valid v;
    const char* end = nullptr;
    std::string a = "x\xe2", b = "\x82\xac!";
    EXPECT_EQ(v.Check(a.data(), int(a.size()), &end), 3);
    // The end pointer stops after the last complete character, here the "x", and not after the
    // pending 0xE2.
    EXPECT_EQ(end, a.data() + 1);
    EXPECT_EQ(v.Check(b.data(), int(b.size()), &end), 1);
    // 0x80 is a continuation byte, but after 0xE0 it would make an overlong form. The second call
    // can only refuse it if the validator remembers which lead byte came before, not just how many
    // bytes are missing.
    std::string bad = "\xe0\x80";
    v.Reset();
    EXPECT_EQ(v.Check(bad.data(), 1, &end), 3);
    EXPECT_EQ(v.Check(bad.data() + 1, 1, &end), 0);
}

// Characters counted by the stepper of each set; a trail byte is never counted on its own.
TEST(CharStepTest, CountsWholeCharacters) {
    // The texts are measured with strlen, so they cannot contain a zero byte. In "\xb1" "a" the
    // literal is split because the "a" would otherwise be read as part of the hex escape.
    struct Row { int id; const char* text; int chars; const char* why; } rows[] = {
        {1, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 4, "UTF-8 of 1 to 4 bytes"},
        {4, "\x93\xfa\x96\x7b", 2, "Shift-JIS kanji"},
        {4, "\xfa\x5c\xf0\x40", 2, "IBM and user-defined rows lead two bytes (0x5C is a trail)"},
        {4, "\xb1" "a", 2, "half-width katakana is one byte"},
        {5, "\xc6\xfc\x8e\xb1\x8f\xb0\xa1", 3, "EUC-JP two, katakana and three bytes"},
        {27, "\xb0\xa1\xc9\xa1", 3, "0xC9 leads nothing in 949"},
        {6, "\xe9\x80", 2, "8-bit"},
    };
    for (const auto& r : rows) {
        std::unique_ptr<CharStep> step(CharStep::Create(r.text, r.id));
        EXPECT_EQ(step->CountTo(r.text + std::strlen(r.text)), r.chars) << r.why;
    }
    const char* cut = "\x93";  // a lead byte before the NUL stops there
    std::unique_ptr<CharStep> step(CharStep::Create(cut, 4));
    // The step is one byte although a lead byte normally takes two. Otherwise the stepper would
    // jump over the terminating NUL and run on past the end.
    EXPECT_EQ(step->Next(), cut + 1);
}

TEST(CharSetCvtCacheTest, OneConverterPerPair) {
    CharSetCvtCache cache;
    // The cache keeps ownership of what it hands out, so the pointer is not deleted here.
    CharSetCvt* a = cache.FindConverter(1, 27);
    ASSERT_NE(a, nullptr);
    // The failure is deliberate: it leaves an error in the shared converter. The next lookup must
    // return the same object with that error cleared, which is why LastError is checked after it.
    EXPECT_EQ(Whole(a, "\xe2\x98\x83"), "-");
    EXPECT_EQ(cache.FindConverter(1, 27), a);
    EXPECT_EQ(a->LastError(), 0);
    EXPECT_NE(cache.FindConverter(27, 1), a);
    EXPECT_EQ(cache.FindConverter(4, 5), nullptr);
    EXPECT_EQ(cache.FindConverter(-1, 1), nullptr);
    EXPECT_EQ(cache.FindConverter(1, 38), nullptr);
}

TEST(TransDictTest, TranslatesBothWaysAndReportsWhatItCannot) {
    std::unique_ptr<StrBufDict> target(MakeDict({{"greeting", "caf\xe9"}}));
    // One converter, from the target's set to the caller's, is enough: values set by the caller
    // have to go the opposite way, from UTF-8 to 1252.
    Cvt toCaller(CharSetCvt::MakeConverter(CharSetApi::WIN_US_ANSI, 1));
    Error e;
    // The dictionary is given plain pointers to the target, the converter and the error, so all
    // three are declared before it and outlive it.
    TransDict dict(target.get(), toCaller.get(), &e);

    StrPtr* got = dict.GetVar("greeting");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got->Text()), "caf\xc3\xa9");

    dict.SetVar("name", "\xc3\xa9t\xc3\xa9");
    EXPECT_FALSE(e.Test());
    ASSERT_NE(target->GetVar("name"), nullptr);
    EXPECT_EQ(std::string(target->GetVar("name")->Text()), "\xe9t\xe9");

    // A value that cannot be translated is reported and not stored, so the target never holds a
    // half-converted entry. The message shows the value in the caller's own set.
    dict.SetVar("snow", "\xe2\x98\x83");
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Messages(e), "No Translation for parameter 'snow' value '\xe2\x98\x83'!");
    EXPECT_EQ(target->GetVar("snow"), nullptr);
    EXPECT_TRUE(dict.Failed());

    StrPtr name, value;
    ASSERT_TRUE(dict.GetAt(0, &name, &value));
    EXPECT_EQ(std::string(name.Text()), "greeting");
    EXPECT_EQ(std::string(value.Text()), "caf\xc3\xa9");
    // The target holds two entries by now, so index 5 is past the end and gives false.
    EXPECT_FALSE(dict.GetAt(5, &name, &value));
}

TEST(TransDictTest, QuestionMarksForWhatCannotBeMapped) {
    std::unique_ptr<StrBufDict> target(MakeDict({{"v", "a\x81" "b"}}));
    Cvt toCaller(CharSetCvt::MakeConverter(CharSetApi::WIN_US_ANSI, 1));
    Error e;
    // Unlike TransDict, this class returns a value for the unmappable 0x81, with a "?" in its
    // place.
    TransDictQues dict(target.get(), toCaller.get(), &e);
    StrPtr* got = dict.GetVar("v");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got->Text()), "a?b");
}

}  // namespace
