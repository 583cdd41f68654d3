// The password cipher: round trips over block sizes and keys, the input
// checks and their fatal message, a pinned value (the tables must never
// change), and XorHex beside Python.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/values.h"
#include "support/error.h"
#include "support/passwordcipher.h"

namespace {

// Copies by length, so a zero byte inside the buffer takes part in the comparison.
std::string Str(const StrBuf& s) { return std::string(s.Text(), size_t(s.Length())); }

// Encrypts one block with a freshly initialised cipher and returns it as hex digits. The text is
// up to 16 plain bytes or, with hexInput, 32 hex digits standing for 16 bytes.
std::string Encrypt(const std::string& text, const std::string& key, int hexInput = 0) {
    PasswordCipher c;
    c.Init();
    StrBuf in(StrPtr(text.data(), int(text.size()))), out;
    Error e;
    c.Transform(in, StrPtr(key.data(), int(key.size())), out, 0, hexInput, &e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    return Str(out);
}

// The same call with the direction argument at 1. The flag that describes the input when
// encrypting describes the output here: 1 returns the block as hex digits, 0 as text.
std::string Decrypt(const std::string& hex, const std::string& key, int hexOutput = 0) {
    PasswordCipher c;
    c.Init();
    StrBuf in(hex.c_str()), out;
    Error e;
    c.Transform(in, StrPtr(key.data(), int(key.size())), out, 1, hexOutput, &e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    return Str(out);
}

// Keys shorter than, equal to and longer than 16 bytes, one of them with bytes outside ASCII. The
// 16-byte limit on plain text does not apply to the key.
const char* const kKeys[] = {"", "k", "0123456789ABCDEF", "a much longer key than sixteen bytes",
                             "\x01\x02\x03\xff\xfe"};

TEST(PasswordCipher, BlocksRoundTrip) {
    const char* texts[] = {"", "p", "password", "exactly16bytes!!", "\x7f\x80\xff binary"};
    for (const char* key : kKeys) {
        for (const char* text : texts) {
            std::string hex = Encrypt(text, key);
            // The result is one full block whatever the text's length: the 8 bytes of password and
            // the 16 of exactly16bytes!! both give 16 bytes, written as 32 digits.
            ASSERT_EQ(hex.size(), 32u);
            EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
            EXPECT_EQ(Decrypt(hex, key), text) << "key " << key;
        }
    }
    // Hex in, hex out: every byte of the block survives, zero bytes included.
    std::string block = "00FF00112233445566778899AABBCC00";
    EXPECT_EQ(Decrypt(Encrypt(block, "key", 1), "key", 1), block);
}

TEST(PasswordCipher, KeysAndBitsMatter) {
    std::string a = Encrypt("password", "key one");
    EXPECT_NE(a, Encrypt("password", "key two"));
    // The last letters d and e are 0x64 and 0x65, so the two texts differ in a single bit.
    EXPECT_NE(a, Encrypt("passwore", "key one"));
    EXPECT_NE(Decrypt(a, "key two"), "password");
    // One flipped input bit spreads over the whole block.
    std::string b = Encrypt("passwore", "key one");
    int differing = 0;
    // Counts differing hex digits, not bits; more than half of the 32 must change.
    for (size_t i = 0; i < 32; ++i) differing += a[i] != b[i];
    EXPECT_GT(differing, 16);
}

// Stored and exchanged values depend on the tables: this value must never change.
TEST(PasswordCipher, PinnedValue) {
    EXPECT_EQ(Encrypt("password", "0123456789ABCDEF"), "A52256BD6DE7533B1D6F100F77DF0E92");
}

TEST(PasswordCipher, LongTextsInPieces) {
    PasswordCipher c;
    const std::string key = "session key";
    for (std::string text : {std::string(""), std::string("twenty bytes of text"), std::string(16, 'x'),
                             std::string("a text that runs over three blocks of it")}) {
        StrBuf hex, back;
        Error e;
        // Takes text of any length, where Transform takes one block, and is called without a
        // separate Init.
        c.TransformAll(StrPtr(text.data(), int(text.size())), StrPtr(key.c_str()), hex, &e);
        // Rounds up to whole 16-byte pieces of 32 digits each: 20 bytes make 64 digits, 16 make 32
        // and 40 make 96. An empty text gives no digits, whereas a single Transform of it gives a
        // full block.
        EXPECT_EQ(hex.Length(), int((text.size() + 15) / 16 * 32)) << text;
        c.DecryptAll(hex, StrPtr(key.c_str()), back, &e);
        EXPECT_EQ(Str(back), text);
        EXPECT_FALSE(e.Test()) << Messages(e);
    }
}

TEST(PasswordCipher, RefusedInputs) {
    // Plain input may have at most 16 bytes; hex input needs exactly 32 valid digits in either
    // direction. The row of 32 G characters has the right length and fails on the digits.
    const struct { std::string input; int decrypt; int hexInput; } rows[] = {
        {std::string(17, 'a'), 0, 0},
        {std::string(31, 'a'), 0, 0},
        {std::string(32, 'a'), 0, 0},  // 32 bytes are plain text without hexInput
        {std::string(31, 'A'), 0, 1},
        {std::string(32, 'G'), 0, 1},
        {std::string(33, '0'), 1, 0},
        {std::string(16, '0'), 1, 0},
    };
    for (const auto& row : rows) {
        PasswordCipher c;
        c.Init();
        // The output starts with a marker because a refusal must leave it as it was.
        StrBuf in(row.input.c_str()), out("untouched");
        Error e;
        c.Transform(in, StrPtr("key"), out, row.decrypt, row.hexInput, &e);
        EXPECT_EQ(Messages(e), "Bad parameters passed to mangler!") << row.input;
        EXPECT_EQ(e.GetSeverity(), E_FATAL);
        EXPECT_EQ(Str(out), "untouched");
    }
    // A bad piece stops the whole text.
    PasswordCipher c;
    StrBuf out;
    Error e;
    // These are 36 digits: a complete piece of 32, then 4 that cannot form a block.
    c.DecryptAll(StrPtr("0123456789ABCDEF0123456789ABCDEF0123"), StrPtr("k"), out, &e);
    EXPECT_EQ(Messages(e), "Bad parameters passed to mangler!");
}

TEST(PasswordCipher, XorHexAgreesWithPython) {
    // Covers both letter cases on input; the result is upper case either way, so the script ends
    // in upper().
    const std::pair<std::string, std::string> rows[] = {
        {"00000000000000000000000000000000", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
        {"0123456789abcdef0123456789ABCDEF", "fedcba9876543210FEDCBA9876543210"},
        {"D41D8CD98F00B204E9800998ECF8427E", "D41D8CD98F00B204E9800998ECF8427E"},
    };
    // Under -c, sys.argv[0] is the switch itself, so the slices from 1 and 2 pick the first and
    // second value of each pair.
    std::vector<std::string> argv = {"python3", "-c",
                                     "import sys\n"
                                     "for a, b in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                     "    x, y = bytes.fromhex(a), bytes.fromhex(b)\n"
                                     "    print(bytes(p ^ q for p, q in zip(x, y)).hex().upper())"};
    std::string ours;
    for (const auto& [a, b] : rows) {
        argv.push_back(a);
        argv.push_back(b);
        StrBuf x(a.c_str()), y(b.c_str());
        Error e;
        // The result comes back in x, in hex.
        PasswordCipher::XorHex(x, y, &e);
        EXPECT_FALSE(e.Test()) << Messages(e);
        ours += Str(x) + "\n";
    }
    RunResult py = RunProgram(argv);
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(ours, py.out);
    // Two wrong lengths, and one value of 32 characters whose last is no hex digit.
    for (const char* bad : {"", "0123", "0123456789ABCDEF0123456789ABCDEZ"}) {
        StrBuf x(bad), y("00000000000000000000000000000000");
        Error e;
        PasswordCipher::XorHex(x, y, &e);
        EXPECT_EQ(Messages(e), "Bad parameters passed to mangler!") << bad;
        Error e2;
        // The operands are swapped because both are checked: a good first value does not excuse a
        // bad second one.
        PasswordCipher::XorHex(y, x, &e2);
        EXPECT_TRUE(e2.Test()) << bad;
    }
}

}  // namespace
