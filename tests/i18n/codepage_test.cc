// Every code of every code page against an outside converter (Python's codecs, glibc's iconv
// for EUC-JP), both ways; the rows where ours differ on purpose are listed with their reason.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "hexbytes.h"
#include "i18n/charsetcvt.h"

namespace {

struct OracleSet {
    int id;
    const char* kind;  // "python" codec or "iconv" name
    const char* name;
    bool single;       // one-byte codes only
};

const OracleSet kSets[] = {
    {CharSetApi::WIN_US_OEM, "python", "cp437", true},      {CharSetApi::MACOS_ROMAN, "python", "mac_roman", true},
    {CharSetApi::ISO8859_15, "python", "iso8859_15", true}, {CharSetApi::ISO8859_5, "python", "iso8859_5", true},
    {CharSetApi::KOI8_R, "python", "koi8_r", true},         {CharSetApi::WIN_CP_1251, "python", "cp1251", true},
    {CharSetApi::WIN_US_ANSI, "python", "cp1252", true},    {CharSetApi::CP850, "python", "cp850", true},
    {CharSetApi::CP858, "python", "cp858", true},           {CharSetApi::CP1253, "python", "cp1253", true},
    {CharSetApi::ISO8859_7, "python", "iso8859_7", true},   {CharSetApi::CP737, "python", "cp737", true},
    {CharSetApi::CP1250, "python", "cp1250", true},         {CharSetApi::CP852, "python", "cp852", true},
    {CharSetApi::ISO8859_2, "python", "iso8859_2", true},   {CharSetApi::ISO8859_1, "python", "latin_1", true},
    {CharSetApi::SHIFTJIS, "python", "cp932", false},       {CharSetApi::EUCJP, "iconv", "EUC-JP-MS", false},
    {CharSetApi::CP949, "python", "cp949", false},          {CharSetApi::CP936, "python", "cp936", false},
    {CharSetApi::CP950, "python", "cp950", false},
};

void PrintTo(const OracleSet& set, std::ostream* os) { *os << set.kind << " " << set.name; }

unsigned Code(const std::string& hex) { return unsigned(std::stoul(hex, nullptr, 16)); }

// Codes the oracle reads that ours do not: the reason, or null.
const char* SettledDecode(int id, const std::string& code) {
    unsigned c = Code(code);
    bool iso = id == CharSetApi::ISO8859_15 || id == CharSetApi::ISO8859_5 || id == CharSetApi::ISO8859_7 ||
               id == CharSetApi::ISO8859_2;
    if (iso && c >= 0x80 && c <= 0x9F) return "the ISO 8859 tables map nothing in 0x80-0x9F";
    if (id == CharSetApi::EUCJP && code.size() == 2 && c >= 0x80 && c <= 0x9F)
        return "single C1 bytes have no code in the 16-bit EUC-JP layout (0x80-0xFF follow 0x8E)";
    if (id == CharSetApi::CP950 && code.size() == 4 && ((c >= 0xC6A1 && c <= 0xC6FE) || (c >> 8) == 0xC7 || (c >> 8) == 0xC8))
        return "0xC6A1-0xC8FE are user-defined in code page 950; 0xC7 and 0xC8 lead no character";
    return nullptr;
}

// Characters that ours write with another of their codes than the oracle: the reason, or null.
const char* SettledEncode(int id, const std::string& ours, const std::string& utf8) {
    if (id == CharSetApi::SHIFTJIS && ours.size() == 4 && Code(ours) >= 0xFA40 && Code(ours) <= 0xFCFF)
        return "characters held twice are written in the IBM extension rows";
    if (id == CharSetApi::CP950 && ours.size() == 4 && Code(ours) >> 8 == 0xF9 && utf8.substr(0, 4) == "e295")
        return "box-drawing characters held twice are written in row 0xF9";
    return nullptr;
}

// The hex of a whole conversion, or "-" when it fails.
std::string ConvertHex(CharSetCvt* cvt, const std::string& hex) {
    std::string in = Bytes(hex);
    int len = 0;
    const char* out = cvt->ConvertOwned(in.data(), int(in.size()), &len);
    return out ? Hex(out, size_t(len)) : "-";
}

class CodePageTest : public ::testing::TestWithParam<OracleSet> {};

TEST_P(CodePageTest, EveryCodeMatchesTheOracleBothWays) {
    const OracleSet& set = GetParam();
    std::vector<std::string> argv = {"python3", std::string(TQ_SOURCE_DIR "/tests/i18n/codepage_oracle.py"),
                                     set.kind, set.name};
    if (set.single) argv.push_back("single");
    RunResult oracle = RunProgram(argv);
    ASSERT_EQ(oracle.status, 0) << oracle.err;

    std::unique_ptr<CharSetCvt> toUtf8(CharSetCvt::MakeConverter(set.id, CharSetApi::UTF_8));
    std::unique_ptr<CharSetCvt> fromUtf8(CharSetCvt::MakeConverter(CharSetApi::UTF_8, set.id));
    ASSERT_TRUE(toUtf8 && fromUtf8);

    std::vector<std::string> faults;
    int rows = 0, settled = 0;
    std::istringstream lines(oracle.out);
    std::string code, utf8, theirs;
    while (lines >> code >> utf8 >> theirs) {
        ++rows;
        std::string decoded = ConvertHex(toUtf8.get(), code);
        if (decoded != utf8) {
            if (SettledDecode(set.id, code)) ++settled;
            else faults.push_back("decode " + code + ": " + decoded + ", oracle " + utf8);
            continue;
        }
        std::string encoded = ConvertHex(fromUtf8.get(), utf8);
        if (encoded != theirs && theirs != "-") {
            if (SettledEncode(set.id, encoded, utf8)) ++settled;
            else faults.push_back("encode " + utf8 + ": " + encoded + ", oracle " + theirs);
        }
        // Whatever code a character is written with reads back as that character.
        std::string back = encoded == "-" ? "-" : ConvertHex(toUtf8.get(), encoded);
        if (back != utf8) faults.push_back("round trip " + utf8 + " -> " + encoded + " -> " + back);
    }
    EXPECT_GT(rows, 100) << oracle.err;
    std::string report;
    for (size_t i = 0; i < faults.size() && i < 20; ++i) report += faults[i] + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << rows << " rows differ:\n" << report;
    RecordProperty("settled", settled);
}

// The walk above starts from codes, so it never meets a character that the code page only
// writes (onto the code of a look-alike). This one starts from every character of the first
// plane: what Python's cp932 encoder writes, ours writes too.
TEST(Cp932Test, WritesEveryCharacterPythonsEncoderWrites) {
    RunResult oracle = RunProgram({"python3", std::string(TQ_SOURCE_DIR "/tests/i18n/codepage_oracle.py"),
                                   "python", "cp932", "encode"});
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    std::unique_ptr<CharSetCvt> fromUtf8(CharSetCvt::MakeConverter(CharSetApi::UTF_8, CharSetApi::SHIFTJIS));
    ASSERT_TRUE(fromUtf8);
    std::vector<std::string> faults;
    int rows = 0;
    std::istringstream lines(oracle.out);
    std::string utf8, theirs;
    while (lines >> utf8 >> theirs) {
        ++rows;
        std::string ours = ConvertHex(fromUtf8.get(), utf8);
        if (ours == theirs || SettledEncode(CharSetApi::SHIFTJIS, ours, utf8)) continue;
        faults.push_back(utf8 + ": " + ours + ", oracle " + theirs);
    }
    EXPECT_GT(rows, 7000);
    std::string report;
    for (size_t i = 0; i < faults.size() && i < 20; ++i) report += faults[i] + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << rows << " characters differ:\n" << report;
}

// Byte runs the table walk above never offers (it reads only what the oracle can decode): each
// is refused by iconv and must be refused by ours, with the input left at the bad character.
TEST(EucJpTest, RefusesWhatIconvRefuses) {
    struct Row { const char* in; const char* why; } rows[] = {
        {"618f212162", "0x8F before two bytes without the high bit"},
        {"8fa121", "0x8F, second JIS byte without the high bit"},
        {"8f21a1", "0x8F, first JIS byte without the high bit"},
        {"a121", "two-byte code with a low trail byte"},
        {"b041", "two-byte code with an ASCII trail byte"},
    };
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(CharSetApi::EUCJP, CharSetApi::UTF_8));
    ASSERT_TRUE(cvt);
    for (const Row& r : rows) {
        RunOptions o;
        o.input = Bytes(r.in);
        RunResult iconv = RunProgram({"iconv", "-f", "EUC-JP-MS", "-t", "UTF-8"}, o);
        EXPECT_NE(iconv.status, 0) << r.why << ": iconv read it as " << Hex(iconv.out);
        cvt->ClearError();
        cvt->ResetCnt();
        EXPECT_EQ(ConvertHex(cvt.get(), r.in), "-") << r.why;
        EXPECT_EQ(cvt->LastError(), CharSetCvt::NOMAPPING) << r.why;
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, CodePageTest, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<OracleSet>& info) {
                             std::string n = CharSetApi::Name(info.param.id);
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
