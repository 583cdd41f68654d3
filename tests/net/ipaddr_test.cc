// IP addresses and the address text tests. Conversions and network matches
// are checked against Python's socket and ipaddress modules, run as an oracle.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "net/ipaddr.h"
#include "net/netutils.h"

namespace {

// Runs a Python script over input lines; its output lines, one per input line.
std::vector<std::string> Oracle(const char* script, const std::vector<std::string>& lines) {
    RunOptions options;
    for (const std::string& l : lines)
        options.input += l + "\n";
    RunResult r = RunProgram({ "python3", "-c", script }, options);
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    EXPECT_EQ(lines.size(), out.size()) << r.out << r.err;
    // A script that fails or stops early gives fewer lines. Padding with empty strings keeps the
    // callers' indexes in range, so the failure shows up as mismatches and not as a read past the
    // end.
    out.resize(lines.size());
    return out;
}

// The address bytes of a parsed address in hexadecimal (16 bytes for IPv6).
std::string Hex(const NetIPAddr& a) {
    const unsigned char* bytes;
    int n;
    // Any family other than IPv4 is read as a sockaddr_in6, so the callers pass only addresses
    // they expect to be valid.
    if (a.GetFamily() == NetIPAddr::IPv4) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&a.Address())->sin_addr);
        n = 4;
    } else {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(&a.Address())->sin6_addr);
        n = 16;
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        // The high half of each byte goes first, so 10 becomes "0a", the form Python's hex()
        // prints.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

const char* kConvert = R"(
import socket, sys
for line in sys.stdin:
    family, text = line.rstrip("\n").split(" ", 1)
    if family == "4":
        print(socket.inet_aton(text).hex())
    else:
        t = text[1:-1] if text.startswith("[") else text
        print(socket.inet_pton(socket.AF_INET6, t.split("%")[0]).hex())
)";

TEST(NetIPAddr, ParsesLikeTheClassicConversions) {
    // Only valid rows have their bytes compared with the oracle. That matters for 0x7f.1, which
    // inet_aton would accept but NetIPAddr is expected to refuse.
    struct Row {
        const char* text;
        int family;  // 2: invalid
        // The zone keeps its percent sign, so "fe80::1%" has the zone "%" and not an empty one.
        const char* zone;
    } rows[] = {
        { "10.1.2.3", 0, "" }, { "10.1", 0, "" }, { "127.1", 0, "" }, { "1.2.3", 0, "" },
        { "4294967295", 0, "" }, { "255.255.255.255", 0, "" }, { "010.0.0.1", 0, "" },
        { "256.1.1.1", 2, "" }, { "999.1.1.1", 2, "" }, { "1.2.3.4.5", 2, "" }, { "0x7f.1", 2, "" },
        { "::1", 1, "" }, { "::", 1, "" }, { "fe80::1%eth0", 1, "%eth0" }, { "[::1]", 1, "" },
        { "[fe80::1%eth0]", 2, "" }, { "[::1", 2, "" }, { "::ffff:10.1.2.3", 1, "" },
        { "2001:db8::1", 1, "" }, { "1:2:3:4:5:6:7:8", 1, "" }, { "1:2:3:4:5:6:7", 2, "" },
        { "1::2::3", 2, "" }, { "abc", 2, "" }, { "", 2, "" }, { "fe80::1%", 1, "%" },
    };
    std::vector<std::string> valid;
    for (const Row& r : rows)
        if (r.family != 2)
            valid.push_back(std::string(r.family == 0 ? "4 " : "6 ") + r.text);
    // All valid rows go to a single Python process, and the answers come back in the same order.
    std::vector<std::string> expected = Oracle(kConvert, valid);
    size_t next = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        NetIPAddr a(r.text, -1);
        EXPECT_EQ(r.family, a.GetFamily());
        EXPECT_EQ(r.text, std::string(a.Text().Text()));
        EXPECT_EQ(r.zone, std::string(a.Zone().Text()));
        // The index moves on only for valid rows, which keeps it in step with the batch sent
        // above. The increment inside the macro is fine because gtest evaluates the argument once.
        if (r.family != 2 && next < expected.size()) {
            EXPECT_EQ(expected[next++], Hex(a));
        }
    }
}

const char* kMatch = R"(
import ipaddress, socket, sys
def addr(t):
    if ":" not in t:
        return ipaddress.IPv4Address(socket.inet_aton(t))
    return ipaddress.IPv6Address(t)
for line in sys.stdin:
    a, p, length = line.split()
    a, p, length = addr(a), addr(p), int(length)
    if a.version != p.version:
        if a.version == 4:
            a = ipaddress.IPv6Address("::ffff:" + str(a))
        else:
            p = ipaddress.IPv6Address("::ffff:" + str(p))
            if length >= 0:
                length += 96
    width = a.max_prefixlen
    if length < 0 or length > width:
        length = width
    print(int(a in ipaddress.ip_network((p, length), strict=False)))
)";

TEST(NetIPAddr, MatchesPrefixesAsTheOracleDoes) {
    struct Row {
        const char* address;
        const char* pattern;
    } pairs[] = {
        { "10.1.2.3", "10.0.0.0" }, { "10.1.2.3", "10.1.2.2" }, { "10.1.2.3", "10.1.2.3" },
        { "10.1.2.3", "138.1.2.3" }, { "10.1", "10.0.0.1" },
        { "2001:db8::1", "2001:db8::" }, { "2001:db8::1", "2001:db8::1" }, { "2001:db8::1", "a001:db8::1" },
        { "::1", "::" }, { "10.1.2.3", "::ffff:10.1.0.0" }, { "::ffff:10.1.2.3", "10.1.0.0" },
        { "::ffff:10.1.2.3", "10.1.2.3" }, { "10.1.2.3", "2001:db8::" },
    };
    // The lengths surround the widths 32 and 128. The two largest would overflow an int once 96 is
    // added for a mapped pattern, which Python's integers don't do.
    const int lengths[] = { 0, 1, 8, 31, 32, 33, 64, 127, 128, 129, -1, 2147483600, 2147483647 };
    std::vector<std::string> lines;
    for (const Row& r : pairs)
        for (int l : lengths)
            lines.push_back(std::string(r.address) + " " + r.pattern + " " + std::to_string(l));
    std::vector<std::string> expected = Oracle(kMatch, lines);
    size_t i = 0;
    // These loops must nest as the ones that built the lines, since the index ties each check to
    // its answer.
    for (const Row& r : pairs) {
        for (int l : lengths) {
            SCOPED_TRACE(lines[i]);
            NetIPAddr a(r.address, -1);
            EXPECT_EQ(expected[i] == "1", a.Match(NetIPAddr(r.pattern, l)));
            // A pattern given as text must agree with the same pattern parsed first.
            EXPECT_EQ(expected[i] == "1", a.MatchText(r.pattern, l));
            ++i;
        }
    }
    // A prefix length of 0 matches every address of a family, yet text that isn't an address
    // matches nothing on either side.
    EXPECT_FALSE(NetIPAddr("nonsense", -1).MatchText("0.0.0.0", 0));
    EXPECT_FALSE(NetIPAddr("10.1.2.3", -1).MatchText("nonsense", 0));
}

TEST(NetIPAddr, MapsToIPv6) {
    NetIPAddr v4("10.1.2.3", 8);
    NetIPAddr mapped = v4.MapToIPv6();
    EXPECT_EQ("::FFFF:10.1.2.3", std::string(mapped.Text().Text()));
    // The 96 bits of the mapped prefix are added to the length, 8 + 96 = 104. A length of -1 stays
    // -1, and 33 + 96 = 129 is capped at 128. The largest int must reach the cap too, without
    // wrapping round to a negative number.
    EXPECT_EQ(104, mapped.PrefixLength());
    EXPECT_EQ(NetIPAddr::IPv6, mapped.GetFamily());
    EXPECT_EQ(Oracle(kConvert, { "6 ::ffff:10.1.2.3" })[0], Hex(mapped));
    EXPECT_EQ(-1, NetIPAddr("10.1.2.3", -1).MapToIPv6().PrefixLength());
    EXPECT_EQ(128, NetIPAddr("10.1.2.3", 33).MapToIPv6().PrefixLength());
    EXPECT_EQ(128, NetIPAddr("10.1.2.3", 2147483647).MapToIPv6().PrefixLength());
    // Equality takes the text into account, so the upper-case FFFF is needed here.
    EXPECT_TRUE(mapped == NetIPAddr("::FFFF:10.1.2.3", 104));
}

TEST(NetIPAddr, TextsEqualityAndMasks) {
    EXPECT_EQ("<10.0.0.0/8%v4>", std::string(NetIPAddr("10.0.0.0", 8).DebugText().Text()));
    EXPECT_EQ("<::1/-1%v6>", std::string(NetIPAddr("::1", -1).DebugText().Text()));
    EXPECT_EQ("<x/0%!!>", std::string(NetIPAddr("x", 0).DebugText().Text()));
    NetIPAddr odd("x", 0);
    // The call returns the family held before, here 2 for invalid. The 7 is stored as it is, so
    // the debug text loses its family suffix and the name becomes unknown.
    EXPECT_EQ(2, odd.SetFamily(7));
    EXPECT_EQ("<x/0>", std::string(odd.DebugText().Text()));
    EXPECT_STREQ("<unknown>", odd.FamilyName());
    EXPECT_STREQ("IPv4", NetIPAddr::FamilyName(0));
    EXPECT_STREQ("IPv6", NetIPAddr::FamilyName(1));
    EXPECT_STREQ("<invalid>", NetIPAddr::FamilyName(2));

    EXPECT_TRUE(NetIPAddr("10.1", 8) == NetIPAddr("10.1", 8));
    // Both texts stand for the same four bytes, but addresses compare by their text and prefix
    // length.
    EXPECT_TRUE(NetIPAddr("10.1", 8) != NetIPAddr("10.0.0.1", 8));
    EXPECT_TRUE(NetIPAddr("10.1", 8) != NetIPAddr("10.1", 9));

    struct Row {
        int bits;
        std::vector<unsigned char> mask;
    } rows[] = {
        { 0, std::vector<unsigned char>(16, 0) },
        { 1, { 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { 12, { 0xff, 0xf0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { 128, std::vector<unsigned char>(16, 0xff) },
        { 500, std::vector<unsigned char>(16, 0xff) },
    };
    for (const Row& r : rows) {
        unsigned char mask[16];
        // The filler shows up any byte that MakeMask fails to write. For 12 bits it writes one
        // full byte and then 0xf0, and zeros must follow up to the end.
        std::memset(mask, 0x5a, sizeof mask);
        NetIPAddr::MakeMask(mask, r.bits);
        EXPECT_EQ(r.mask, std::vector<unsigned char>(mask, mask + 16)) << r.bits;
    }
}

TEST(NetUtilsText, AddressTextTests) {
    struct Row {
        const char* text;
        bool lenient4, strict4, ipv6, mac;
    } rows[] = {
        { "10.1.2.3", true, true, false, false },
        { "10.1.2", true, false, false, false },
        { "1.2.3.4.5", false, false, false, false },
        { "999.1.1.1", true, true, false, false },
        { "", false, false, false, false },
        { "::1", false, false, true, false },
        { "[::1]", false, false, true, false },
        { "::1]", false, false, false, false },
        { "fe80::1%eth0", false, false, true, false },
        { "fe80::1%", false, false, true, false },
        { "fe80::1%eth-0", false, false, false, false },
        { "::ffff:10.1.2.3", false, false, true, false },
        { "1.2::3", false, false, false, false },
        { "1:2:3:4:5:6:7:8", false, false, true, false },
        { "1:2:3:4:5:6:7", false, false, false, false },
        { "::1.2.3", false, false, false, false },
        { "aa:bb:cc:dd:ee:ff", false, false, false, true },
        { "[AA:BB:CC:DD:EE:FF]", false, false, false, true },
        { "aa:bb:cc:dd:ee", false, false, false, false },
        { "aa:bb::cc:dd:ee", false, false, true, false },
        { "aaa:bb:cc:dd:ee:ff", false, false, false, false },
        { "aa:bb:cc:dd:ee:ff]", false, false, false, false },
        { "aa:bb:cc:dd:ee:fg", false, false, false, false },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.lenient4, NetUtils::IsIpV4Address(r.text, true));
        EXPECT_EQ(r.strict4, NetUtils::IsIpV4Address(r.text, false));
        EXPECT_EQ(r.ipv6, NetUtils::IsIpV6Address(r.text));
        bool bracketed = false;
        EXPECT_EQ(r.mac, NetUtils::IsMacAddress(r.text, &bracketed));
        // The bracket flag is compared only for texts accepted as hardware addresses.
        if (r.mac) {
            EXPECT_EQ(r.text[0] == '[', bracketed);
        }
    }
}

TEST(NetUtilsText, WellKnownAddresses) {
    struct Row {
        const char* text;
        bool any, loopback;
    } rows[] = {
        { "", true, true }, { "192.0.2.7", false, false }, { "1.0.0.1", true, false },
        { "0.0.0.0", true, false }, { "2.0.0.0", false, false }, { "::", true, false },
        { "::1", false, true }, { "127.0.0.1", false, true }, { "127.200.1.1", false, true },
        { "128.0.0.1", false, false }, { "::ffff:127.0.0.1", false, true }, { "::ffff:127.9.9.9", false, true },
        { "::2", false, false }, { "[::1]", false, true }, { "host", false, false },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.any, NetUtils::IsAnyAddress(r.text));
        EXPECT_EQ(r.loopback, NetUtils::IsLoopbackAddress(r.text, false));
    }
    // The all-zero hardware address counts as loopback only when the caller asks for it with the
    // flag.
    EXPECT_TRUE(NetUtils::IsLoopbackAddress("00:00:00:00:00:00", true));
    EXPECT_FALSE(NetUtils::IsLoopbackAddress("00:00:00:00:00:00", false));
}

}  // namespace
