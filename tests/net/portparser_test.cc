// Server addresses: how every address form splits, which transport and
// families it asks for, how it prints, and what the address checks say.
#include <gtest/gtest.h>

#include <string>

#include "common/values.h"
#include "net/portparser.h"
#include "support/settingstable.h"

namespace {

// Address strings go through NetPortParser, and what its accessors return is compared with literal
// values, mostly row by row from a table; Split is the row of the splitting test. Type numbers
// appear as plain integers, so the tables also pin the numbering that the transport names map to.
// Checks that can fail pass an Error and compare its whole text, with an empty string standing for
// success. The tests share one piece of process state, the net.rfc3484 setting, which the family
// test changes and sets back to 0.
struct Split {
    const char* text;
    const char* host;
    const char* port;
    const char* address;
    const char* zone;
    const char* transport;
    int given;
    int type;
    bool hadHost;
};

TEST(NetPortParser, SplitsEveryAddressForm) {
    const Split rows[] = {
        { "1666", "", "1666", "1666", "", "", 0, 0, false },
        { "server1:1666", "server1", "1666", "server1:1666", "", "", 0, 0, true },
        { "ssl:10.0.0.5:1666", "10.0.0.5", "1666", "10.0.0.5:1666", "", "ssl4", 8, 9, true },
        { "tcp:[fe80::1%eth0]:1666", "fe80::1%eth0", "1666", "[fe80::1%eth0]:1666", "%eth0", "tcp6", 3, 5, true },
        { "rsh:tqd -i -r /srv/a:b", "tqd -i -r /srv/a:b", "", "tqd -i -r /srv/a:b", "", "rsh", 2, 2, false },
        { "jsh:run", "run", "", "run", "", "jsh", 1, 1, false },
        { "ssl64:server1:1666", "server1", "1666", "server1:1666", "", "ssl64", 12, 12, true },
        { "tcp:1666", "", "1666", "1666", "", "tcp", 3, 3, false },
        { "TCP6:server1:1666", "server1", "1666", "server1:1666", "", "tcp6", 5, 5, true },
        { "tcpx:1666", "tcpx", "1666", "tcpx:1666", "", "", 0, 0, true },
        { "abcdef:1666", "abcdef", "1666", "abcdef:1666", "", "", 0, 0, true },
        { "rsh", "rsh", "", "rsh", "", "rsh", 2, 2, false },
        { "RSH", "", "RSH", "RSH", "", "", 0, 0, false },
        { "rsh:", "", "", "", "", "rsh", 2, 2, false },
        { "[::1]", "::1", "", "[::1]", "", "tcp6", 0, 5, false },
        { "[::1]:1666", "::1", "1666", "[::1]:1666", "", "tcp6", 0, 5, true },
        { "::1", ":", "1", "::1", "", "", 0, 0, true },
        { "ssl:server1:1666", "server1", "1666", "server1:1666", "", "ssl", 8, 8, true },
        { "ssl:192.0.2.7:1666", "192.0.2.7", "1666", "192.0.2.7:1666", "", "ssl4", 8, 9, true },
        { "192.0.2.7:1666", "192.0.2.7", "1666", "192.0.2.7:1666", "", "tcp4", 0, 4, true },
        { "tcp6:192.0.2.7:1666", "192.0.2.7", "1666", "192.0.2.7:1666", "", "tcp6", 5, 5, true },
        { "ssl:[2001:db8::7]:1666", "2001:db8::7", "1666", "[2001:db8::7]:1666", "", "ssl6", 8, 10, true },
        { "[::1]x", "::1", "x", "[::1]x", "", "tcp6", 0, 5, false },
        { "10.1.2:1666", "10.1.2", "1666", "10.1.2:1666", "", "", 0, 0, true },
        { "tcp46:server1:http", "server1", "http", "server1:http", "", "tcp46", 6, 6, true },
    };
    for (const Split& r : rows) {
        SCOPED_TRACE(r.text);
        NetPortParser p(r.text);
        // The right side is made a std::string so that the characters are compared; two char
        // pointers would compare as addresses.
        EXPECT_EQ(r.host, std::string(p.Host().Text()));
        EXPECT_EQ(r.port, std::string(p.Port().Text()));
        EXPECT_EQ(r.address, std::string(p.HostPort().Text()));
        EXPECT_EQ(r.zone, std::string(p.Zone().Text()));
        EXPECT_EQ(r.transport, std::string(p.Transport().Text()));
        EXPECT_EQ(r.given, p.GivenType());
        EXPECT_EQ(r.type, p.Type());
        // HadHost is not the same as a non-empty Host: "[::1]" and "[::1]x" fill Host and still
        // report false, as do the rsh and jsh commands.
        EXPECT_EQ(r.hadHost, p.HadHost());
        // String keeps the text as it was given, with its prefix and its case, while HostPort
        // above has lost the prefix.
        EXPECT_EQ(r.text, std::string(p.String().Text()));
    }
}

TEST(NetPortParser, ExtraTableOnlyWhenBuiltInHasNoMatch) {
    // The extra entry for "tcp" clashes with a built-in name on purpose; the list ends with an
    // entry of empty name and type 0.
    const NetPortPrefix extra[] = { { "tcp", 40 }, { "abc", 41 }, { "", 0 } };
    NetPortParser known("tcp:1666", extra);
    // The built-in type 3 wins, so the 40 from the extra table is not used.
    EXPECT_EQ(3, known.Type());
    NetPortParser added(StrPtr("ABC:host:1666"), extra);
    // Extra names match without regard to case as well: "ABC:" finds "abc".
    EXPECT_EQ(41, added.Type());
    EXPECT_EQ("host", std::string(added.Host().Text()));
    // A type from the extra table belongs to none of the built-in groups, so it claims neither TCP
    // nor TLS nor an address family.
    EXPECT_FALSE(added.IsTcp() || added.IsSSL() || added.MayIPv4() || added.MayIPv6());
}

// The family predicates, per transport type, under both net.rfc3484 values.
TEST(NetPortParser, FamilyPredicatesFollowTypeAndRfc3484) {
    // Each digit of expected answers one predicate, in the order listed beside it. "10100100"
    // reads MayIPv4, PreferIPv4 and IPv4Only: an address without a family, under setting 0,
    // behaves just like tcp4. Under setting 1 it becomes "11000001", both families with no
    // preference of ours. Prefixes that name a family ignore the setting.
    struct Row {
        const char* text;
        int rfc3484;
        const char* expected;  // MayIPv4 MayIPv6 PreferIPv4 PreferIPv6 NamesIPv6 IPv4Only IPv6Only UsesRfc3484
    } rows[] = {
        { "server1:1666", 0, "10100100" },
        { "server1:1666", 1, "11000001" },
        { "tcp:server1:1666", 1, "11000001" },
        { "ssl:server1:1666", 0, "10100100" },
        { "tcp4:server1:1666", 1, "10100100" },
        { "tcp6:server1:1666", 0, "01011010" },
        { "tcp46:server1:1666", 0, "11101000" },
        { "tcp64:server1:1666", 0, "11011000" },
        { "ssl4:server1:1666", 0, "10100100" },
        { "ssl6:server1:1666", 1, "01011010" },
        { "ssl46:server1:1666", 1, "11101000" },
        { "ssl64:server1:1666", 1, "11011000" },
        { "rsh:cmd", 1, "00000000" },
        { "jsh:cmd", 0, "00000000" },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " rfc3484=" + std::to_string(r.rfc3484));
        // The setting is in place before the parser is built, so the row holds whether it is read
        // while parsing or when a predicate is asked.
        SettingsTable::SetValue(TuneNetRfc3484, r.rfc3484);
        NetPortParser p(r.text);
        std::string got;
        // This order must stay the order of the digits in expected; swapping two calls would
        // compare the wrong predicates.
        for (bool b : { p.MayIPv4(), p.MayIPv6(), p.PreferIPv4(), p.PreferIPv6(), p.NamesIPv6(), p.IPv4Only(),
                        p.IPv6Only(), p.UsesRfc3484() })
            got += b ? '1' : '0';
        EXPECT_EQ(r.expected, got);
    }
    // Later tests in this process start from 0 again, whichever row came last.
    SettingsTable::SetValue(TuneNetRfc3484, 0);
}

TEST(NetPortParser, KindPredicates) {
    struct Row {
        const char* text;
        bool jsh, rsh, tcp, ssl;
    } rows[] = {
        { "jsh:x", true, false, false, false }, { "rsh:x", false, true, false, false },
        { "1666", false, false, false, false }, { "tcp:1666", false, false, true, false },
        { "tcp64:h:1", false, false, true, false }, { "ssl46:h:1", false, false, false, true },
        { "127.0.0.1:1", false, false, true, false },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        NetPortParser p(r.text);
        EXPECT_EQ(r.jsh, p.IsJsh());
        EXPECT_EQ(r.rsh, p.IsRsh());
        EXPECT_EQ(r.tcp, p.IsTcp());
        EXPECT_EQ(r.ssl, p.IsSSL());
    }
}

TEST(NetPortParser, TextAndPortNumber) {
    // Flag 1 adds the transport and flag 2 the port, so 3 asks for both and 0 leaves the host
    // alone. Plain "tcp" is left out even when asked for, while the "tcp4" derived from a literal
    // is printed. An empty host keeps its colon, hence "ssl::1666".
    struct Row {
        const char* text;
        int flags;
        const char* expected;
    } rows[] = {
        { "ssl:1666", 3, "ssl::1666" },
        { "tcp:server1:1666", 3, "server1:1666" },
        { "tcp:server1:1666", 2, "server1:1666" },
        { "ssl64:server1:1666", 1, "ssl64:server1" },
        { "server1:1666", 0, "server1" },
        { "192.0.2.7:1666", 3, "tcp4:192.0.2.7:1666" },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.expected, std::string(NetPortParser(r.text).Text(r.flags).Text()));
    }
    EXPECT_EQ(1666, NetPortParser("h:1666").PortNum());
    // Service names are not looked up: text without leading digits counts as 0, and "12ab" below
    // stops at the first letter.
    EXPECT_EQ(0, NetPortParser("h:http").PortNum());
    EXPECT_EQ(12, NetPortParser("h:12ab").PortNum());
}

TEST(NetPortParser, CopiesDropTheZoneAndEqualityIgnoresIt) {
    NetPortParser original("tcp:[fe80::1%eth0]:1666");
    ASSERT_EQ("%eth0", std::string(original.Zone().Text()));
    NetPortParser copy(original);
    NetPortParser assigned;
    assigned = original;
    // Copy construction and assignment are separate code paths, so both results are held against
    // the original. The type stays 5 although the zone is gone.
    for (const NetPortParser* p : { &copy, &assigned }) {
        EXPECT_TRUE(p->Zone().IsEmpty());
        EXPECT_TRUE(*p == original);
        EXPECT_FALSE(*p != original);
        EXPECT_EQ(5, p->Type());
    }
    // Equality does take the transport into account: the same host and port differ when one side
    // says "tcp:" and the other nothing.
    EXPECT_TRUE(NetPortParser("tcp:h:1") != NetPortParser("h:1"));
    EXPECT_TRUE(NetPortParser("h:1") == NetPortParser("h:1"));
    NetPortParser reset("h:1");
    // Set on a used parser must leave nothing of the old address behind, neither its type nor its
    // host.
    reset.Set("ssl:k:2");
    EXPECT_EQ(8, reset.Type());
    EXPECT_EQ("k", std::string(reset.Host().Text()));
}

TEST(NetPortParser, CheckAddress) {
    // A result of 1 goes with an empty message. Commands need no port, and "server1:" passes with
    // an empty one, whereas "[::1]" and the empty string are refused for having none.
    struct Row {
        const char* text;
        int result;
        const char* message;
    } rows[] = {
        { "rsh:anything", 1, "" },
        { "jsh", 1, "" },
        { "a,b:1666", 0, "TQPORT for this server is not valid: a,b:1666." },
        { "server1:", 1, "" },
        { "1666", 1, "" },
        { "[::1]", 0, "This network address '[::1]' does not include a port name or number." },
        { "", 0, "This network address '' does not include a port name or number." },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        Error e;
        EXPECT_EQ(r.result, NetPortParser(r.text).CheckAddress(&e));
        EXPECT_EQ(r.message, Messages(e));
    }
}

TEST(NetPortParser, AddressWithHost) {
    // An address that has its own host ignores hostText. A bare port borrows the host from
    // hostText, which must itself have the form host:port: "other:1666" is accepted, "other" is
    // not. In the failing rows the result is the address unchanged, so the message is what tells
    // failure.
    struct Row {
        const char* text;
        const char* hostText;
        const char* result;
        const char* message;
    } rows[] = {
        { "server1:", "other:1", "server1:", "TQPORT for this server is not valid: server1:." },
        { "server1:1666", "other", "server1:1666", "" },
        { "1666", "other:1666", "other:1666", "" },
        { "1666", "other", "1666", "Cannot find hostname to use for TQPORT." },
        { "1666", "", "1666", "Cannot find hostname to use for TQPORT." },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " / " + r.hostText);
        Error e;
        StrBuf got = NetPortParser(r.text).AddressWithHost(StrPtr(r.hostText), &e);
        EXPECT_EQ(r.result, std::string(got.Text()));
        EXPECT_EQ(r.message, Messages(e));
    }
}

}  // namespace
