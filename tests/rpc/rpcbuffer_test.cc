/*
 * Checks how variables are turned into bytes and read back. RpcSendBuffer writes a name, a NUL,
 * the value's length in four bytes with the lowest first, the value and a closing NUL; the tests
 * pass such bytes to an RpcRecvBuffer through Bytes().Set and then call Parse. Named values are
 * found with Lookup and unnamed ones by position with Arg. Broken input and the debug lines of
 * both classes are covered too.
 */
#include "rpc/rpcbuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "support/settingstable.h"

namespace {

using Pair = std::pair<std::string, std::string>;

// Takes the length from the buffer, since the encoded bytes are full of NULs that would cut a C
// string short.
std::string Bytes(RpcSendBuffer& b) { return std::string(b.Bytes().Text(), size_t(b.Length())); }

// "func"="client-Ack" gives 4+1+4+10+1 = 20 bytes, with \x0a as the lowest length byte. The
// expected strings carry their sizes because a plain literal would end at its first NUL.
TEST(RpcSendBuffer, EncodesVariablesByteForByte) {
    struct Row {
        const char* label;
        std::vector<Pair> vars;
        std::string wire;
    } rows[] = {
        {"func client-Ack", {{"func", "client-Ack"}}, std::string("func\0\x0a\0\0\0client-Ack\0", 20)},
        {"positional x", {{"", "x"}}, std::string("\0\x01\0\0\0x\0", 7)},
        {"arg then func", {{"arg", "hi"}, {"func", "echo"}},
         std::string("arg\0\x02\0\0\0hi\0func\0\x04\0\0\0echo\0", 25)},
        {"empty value", {{"n", ""}}, std::string("n\0\0\0\0\0\0", 7)},
        {"embedded NUL", {{"v", std::string("a\0b", 3)}}, std::string("v\0\x03\0\0\0a\0b\0", 10)},
    };
    for (const Row& r : rows) {
        RpcSendBuffer b;
        for (const Pair& p : r.vars)
            b.SetVar(StrPtr(p.first.data(), int(p.first.size())), StrPtr(p.second.data(), int(p.second.size())));
        EXPECT_EQ(Bytes(b), r.wire) << r.label;

        // The same bytes parse back to the same variables.
        RpcRecvBuffer in;
        in.Bytes().Set(r.wire.data(), int(r.wire.size()));
        Error e;
        in.Parse(&e);
        EXPECT_FALSE(e.Test()) << r.label;
        int named = 0, positional = 0;
        for (const Pair& p : r.vars) {
            // An empty name marks a positional variable. These are numbered among themselves, so
            // named ones in between do not shift the index.
            const StrPtr* got = p.first.empty() ? in.Arg(positional++) : in.Lookup(StrPtr(p.first.c_str()));
            if (!p.first.empty()) ++named;
            ASSERT_NE(got, nullptr) << r.label;
            EXPECT_EQ(std::string(got->Text(), size_t(got->Length())), p.second) << r.label;
            EXPECT_EQ(got->Text()[got->Length()], 0) << r.label;  // usable as a C string in place
        }
        EXPECT_EQ(in.Variables().Count(), named) << r.label;
        EXPECT_EQ(in.ArgCount(), positional) << r.label;
    }
}

TEST(RpcSendBuffer, ValueWrittenInPieces) {
    RpcSendBuffer b;
    // The length cannot be known until the variable is closed. "abc" and "de" go into the same
    // open value, and closing it yields the length 5.
    b.BeginVar(StrPtr("data")).Append("abc");
    b.Bytes().Append("de");
    b.BeginVar(StrPtr("x")).Append("1");  // closes the open one
    b.EndVar();
    b.EndVar();  // nothing open: no effect
    // The literal is split before the last "1" because \0 followed by 1 would be read as a single
    // octal escape.
    EXPECT_EQ(Bytes(b), std::string("data\0\x05\0\0\0abcde\0x\0\x01\0\0\0" "1\0", 23));
}

TEST(RpcSendBuffer, CopyVarsSkipsFuncAndData) {
    RpcSendBuffer out;
    out.SetVar("a", StrPtr("1"));
    out.SetVar("func", StrPtr("f"));
    out.SetVar("data", StrPtr("d"));
    out.SetVar("", StrPtr("pos"));
    out.SetVar("b", StrPtr("2"));
    RpcRecvBuffer in;
    in.Bytes().Set(out.Bytes());
    Error e;
    in.Parse(&e);
    RpcSendBuffer copy;
    copy.CopyVars(in);
    // The unnamed "pos" is left out as well, so "a" and "b" remain, at 8 bytes each.
    EXPECT_EQ(Bytes(copy), std::string("a\0\x01\0\0\0" "1\0b\0\x01\0\0\0" "2\0", 16));
}

TEST(RpcRecvBuffer, RepeatedNameFindsTheFirst) {
    RpcSendBuffer out;
    out.SetVar("k", StrPtr("first"));
    out.SetVar("k", StrPtr("second"));
    RpcRecvBuffer in;
    in.Bytes().Set(out.Bytes());
    Error e;
    in.Parse(&e);
    EXPECT_EQ(std::string(in.Lookup(StrPtr("k"))->Text()), "first");
    // The second "k" is still stored and counted, though Lookup does not reach it.
    EXPECT_EQ(in.Variables().Count(), 2);
}

// A sound variable "a" stands in front of a damaged "b". Parse has to report the error, keep "a"
// and leave no trace of "b". The lengths 2^31 and 2^32-1 would turn negative in a signed 32-bit
// int, so a careless comparison with the bytes left could let them through; the declared 9 is
// plainly more than the 2 bytes that follow it.
TEST(RpcRecvBuffer, MalformedPayloadKeepsWhatCameBefore) {
    const std::string good("a\0\x01\0\0\0" "1\0", 8);
    struct Row {
        const char* label;
        std::string tail;
    } rows[] = {
        {"missing final NUL", std::string("b\0\x01\0\0\0" "2", 7)},
        {"final byte not NUL", std::string("b\0\x01\0\0\0" "2x", 8)},
        {"length past the end", std::string("b\0\x09\0\0\0" "2\0", 8)},
        {"length of 2^31", std::string("b\0\0\0\0\x80" "2\0", 8)},
        {"length of 2^32-1", std::string("b\0\xff\xff\xff\xff" "2\0", 8)},
        {"length field cut", std::string("b\0\x01\0", 4)},
        {"name without NUL", std::string("bbb", 3)},
    };
    for (const Row& r : rows) {
        RpcRecvBuffer in;
        std::string wire = good + r.tail;
        in.Bytes().Set(wire.data(), int(wire.size()));
        Error e;
        in.Parse(&e);
        StrBuf text;
        e.Format(&text);
        EXPECT_EQ(std::string(text.Text()), "RpcTransport: partner is not a Thessel client/server.") << r.label;
        ASSERT_NE(in.Lookup(StrPtr("a")), nullptr) << r.label;
        EXPECT_EQ(in.Lookup(StrPtr("b")), nullptr) << r.label;
    }
}

struct Lines {
    // Static because the callback is a plain function pointer. The Lines object comes back as
    // data, the pointer that was given to SetCallback.
    static void Take(void* data, StrBuf* line) { static_cast<Lines*>(data)->got.push_back(line->Text()); }
    std::vector<std::string> got;
};

// Long values never reach a debug line whole: "<big>" up to level 8, from
// level 9 their first 40 bytes percent-encoded.
TEST(RpcSendBuffer, DebugLinesOfLongValues) {
    // 110 bytes, one more than level 9 still prints whole, as the row with 109 shows. The first 40
    // bytes are "a b%" and 36 times x; the percent sign becomes %25 while the space stays as it
    // is.
    std::string big = "a b%" + std::string(106, 'x');
    struct Row {
        int level;
        std::string value;
        std::vector<std::string> lines;
    } rows[] = {
        {2, "short", {}},
        {3, "short", {"RpcSendBuffer n = short\n", "RpcRecvBuffer n = short\n"}},
        {8, big, {"RpcSendBuffer n = <big>\n", "RpcRecvBuffer n = <big>\n"}},
        {9, big.substr(0, 109), {"RpcSendBuffer n = " + big.substr(0, 109) + "\n",
                                 "RpcRecvBuffer n = " + big.substr(0, 109) + "\n"}},
        {9, big, {"RpcSendBuffer n <truncated> a b%25" + std::string(36, 'x') + "\n",
                  "RpcRecvBuffer n <truncated> a b%25" + std::string(36, 'x') + "\n"}},
    };
    int saved = SettingsTable::Value(DebugRpc);
    for (const Row& r : rows) {
        Lines lines;
        TQDebugConfig sink;
        sink.SetCallback(Lines::Take, &lines);
        // From here on debug output goes to a sink on the stack that writes to lines.
        TQDebugConfig::SetCurrent(&sink);
        SettingsTable::SetValue(DebugRpc, r.level);
        RpcSendBuffer out;
        out.SetVar("n", StrPtr(r.value.data(), int(r.value.size())));
        RpcRecvBuffer in;
        in.Bytes().Set(out.Bytes());
        Error e;
        in.Parse(&e);
        // Level and sink are put back before the check. The sink and lines end with this round of
        // the loop, so the current pointer must not outlive them.
        SettingsTable::SetValue(DebugRpc, saved);
        TQDebugConfig::SetCurrent(nullptr);
        EXPECT_EQ(lines.got, r.lines) << "level " << r.level << " length " << r.value.size();
    }
}

}  // namespace
