/*
 * Sends errors through two wire forms and a dictionary form and checks that text, severity and
 * generic code come back the same. Most tests fill an Error with Set and <<, write it out, and
 * read that into a fresh Error to format. A Python script takes the other end of the wire in both
 * directions, so a mistake shared by writer and reader still shows. Arguments fill the newest
 * format's variables in turn, and form two carries the position reached, so a reader can go on
 * where the writer stopped.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/process.h"
#include "common/values.h"
#include "support/error.h"
#include "support/strdict.h"

namespace {

// The wording fixes the walk offsets used below: %configFile% ends at 16 + 12 = 28, %lineNo% at 28
// + 9 + 8 = 45, and the format is 46 characters long.
const MessageId kSyntax = {MakeMessageCode(E_FAILED, 2, 4, 9, 1), "Syntax error in %configFile% at line %lineNo%."};
const MessageId kWarn = {MakeMessageCode(E_WARN, 1, 2, 9, 2), "Careful with %thing%!"};
// Text between %' and '% is literal, so the percent sign after 50 does not start a variable.
const MessageId kPercent = {MakeMessageCode(E_FAILED, 1, 5, 9, 3), "%'50%'% of %what% done"};
const MessageId kMany = {MakeMessageCode(E_FATAL, 0, 6, 9, 4),
                         "%a0%%a1%%a2%%a3%%a4%%a5%%a6%%a7%%a8%%a9%%b0%%b1%%b2%%b3%%b4%%b5%%b6%%b7%%b8%%b9%"};

// Takes the length from the buffer, because the wire forms hold zero bytes and a C string would
// stop at the first.
std::string Bytes(const StrBuf& b) { return std::string(b.Text(), size_t(b.Length())); }

// Feeds raw wire bytes to the script and parses the JSON it prints. ASSERT needs a function
// returning void, so after a failed run the parse still happens and throws on output that is not
// JSON.
nlohmann::json Python(const char* mode, const std::string& input) {
    RunOptions o;
    o.input = input;
    RunResult r = RunProgram({"python3", TQ_SOURCE_DIR "/tests/support/errorwire.py", mode}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out);
}

std::string PythonBytes(const char* mode, const nlohmann::json& j) {
    RunOptions o;
    o.input = j.dump();
    RunResult r = RunProgram({"python3", TQ_SOURCE_DIR "/tests/support/errorwire.py", mode}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Builders of the errors that the tables carry through each form.
struct Case {
    const char* name;
    void (*build)(Error&);
    const char* text;  // as formatted after the round trip
};

// The row with two messages shows the order: the newest is formatted first, and each takes the
// arguments given after its own Set.
const Case kCases[] = {
    {"two arguments", [](Error& e) { e.Set(kSyntax) << "/etc/x.conf" << 12; },
     "Syntax error in /etc/x.conf at line 12."},
    {"two messages", [](Error& e) { e.Set(kWarn) << "knives"; e.Set(kSyntax) << "a" << "b"; },
     "Syntax error in a at line b.\nCareful with knives!"},
    {"literal percent", [](Error& e) { e.Set(kPercent) << "work"; }, "50% of work done"},
    {"no error", [](Error&) {}, ""},
};

TEST(ErrorMarshal, RoundTripsFormatIdentically) {
    for (const Case& c : kCases) {
        Error e;
        c.build(e);
        StrBuf v2, v1;
        e.WriteWireV2(&v2);
        e.WriteWireV1(&v1);
        Error r2, r1, rd;
        r2.ReadWireV2(v2);
        r1.ReadWireV1(v1);
        StrBufDict dict;
        e.WriteToDict(&dict, 1);
        rd.ReadFromDict(&dict);
        for (Error* r : {&r2, &r1, &rd}) {
            StrBuf out;
            r->Format(&out);
            EXPECT_EQ(std::string(out.Text()), c.text) << c.name;
            EXPECT_EQ(r->GetSeverity(), e.GetSeverity()) << c.name;
            EXPECT_EQ(r->GetGeneric(), e.GetGeneric()) << c.name;
        }
    }
}

TEST(ErrorMarshal, EmptyErrorBytes) {
    Error e;
    StrBuf v2, v1;
    e.WriteWireV2(&v2);
    e.WriteWireV1(&v1);
    EXPECT_EQ(Bytes(v2), std::string(4, '\0'));
    EXPECT_EQ(Bytes(v1), std::string("0\0", 2));
}

TEST(ErrorMarshal, PendingArgumentTravelsInFormTwo) {
    Error e;
    // Only %configFile% is filled, so the walk stands at offset 28 and %lineNo% is left for the
    // reader's 7.
    e.Set(kSyntax) << "cfg";
    StrBuf v2;
    e.WriteWireV2(&v2);
    Error r;
    r.ReadWireV2(v2);
    r << 7;
    StrBuf out;
    r.Format(&out);
    EXPECT_EQ(std::string(out.Text()), "Syntax error in cfg at line 7.");
    // The writer's own dictionary is untouched by the offset it wrote.
    EXPECT_EQ(e.GetDict()->GetVar("errorMarshall2WalkOffset"), nullptr);
}

TEST(ErrorMarshal, FullDictionaryKeepsEveryArgument) {
    Error e;
    e.Set(kMany);
    // Nineteen arguments plus the walk offset make twenty variables on the wire.
    for (int i = 0; i < 19; ++i) e << i;  // the twentieth stays pending
    StrBuf v2;
    e.WriteWireV2(&v2);
    Error r;
    r.ReadWireV2(v2);
    r << 19;
    StrBuf out, want;
    r.Format(&out);
    for (int i = 0; i < 20; ++i) want.AppendInt(i);
    EXPECT_EQ(std::string(out.Text()), want.Text());

    // With all twenty filled nothing is pending and all twenty still travel.
    Error full;
    full.Set(kMany);
    for (int i = 0; i < 20; ++i) full << i;
    StrBuf v2full;
    full.WriteWireV2(&v2full);
    Error back;
    back.ReadWireV2(v2full);
    StrBuf text;
    back.Format(&text);
    EXPECT_EQ(std::string(text.Text()), want.Text());
    EXPECT_EQ(full.GetDict()->Count(), 20);
}

TEST(ErrorMarshal, PythonDecodesOurForms) {
    Error e;
    e.Set(kWarn) << "glass";
    e.Set(kSyntax) << "f" << 3;
    StrBuf v2;
    e.WriteWireV2(&v2);
    nlohmann::json j = Python("decode2", Bytes(v2));
    EXPECT_EQ(j["severity"], E_FAILED);
    EXPECT_EQ(j["generic"], 4);
    EXPECT_EQ(j["messages"][0][0], int(kWarn.code));
    EXPECT_EQ(j["messages"][0][1], kWarn.format);
    EXPECT_EQ(j["messages"][1][1], kSyntax.format);
    // The walk position after the last argument travels as a fourth variable.
    nlohmann::json vars = nlohmann::json::array({nlohmann::json::array({"thing", "glass"}),
                                                 nlohmann::json::array({"configFile", "f"}),
                                                 nlohmann::json::array({"lineNo", "3"}),
                                                 nlohmann::json::array({"errorMarshall2WalkOffset", "45"})});
    // Compared as an array of pairs, so order counts: like the messages, the variables travel
    // oldest first, the reverse of what Format prints.
    EXPECT_EQ(j["vars"], vars);

    StrBuf v1;
    e.WriteWireV1(&v1);
    j = Python("decode1", Bytes(v1));
    // Form one puts the arguments into the text, so the four bits of the code that count them come
    // back as zero.
    EXPECT_EQ(j["messages"][0][0], int(kWarn.code & ~0x0f000000u));
    EXPECT_EQ(j["messages"][0][1], "Careful with glass!");
    EXPECT_EQ(j["messages"][1][1], "Syntax error in f at line 3.");
}

TEST(ErrorMarshal, ReadsPythonForms) {
    using J = nlohmann::json;
    J two = {{"severity", 3}, {"generic", 9},
             {"messages", J::array({J::array({int(kSyntax.code), kSyntax.format})})},
             {"vars", J::array({J::array({"configFile", "c"}), J::array({"lineNo", "4"})})}};
    std::string b2 = PythonBytes("encode2", two);
    Error e2;
    e2.ReadWireV2(StrPtr(b2.data(), int(b2.size())));
    StrBuf out;
    e2.Format(&out);
    EXPECT_EQ(std::string(out.Text()), "Syntax error in c at line 4.");

    // Each %s takes the next argument and %% becomes a single percent sign; a %s with no argument
    // left stays as it is.
    struct Row {
        const char* text;
        std::vector<std::string> args;
        const char* want;
    } rows[] = {
        {"file %s missing", {"x"}, "file x missing"},
        {"50%%", {}, "50%"},
        {"%s and %s", {"one"}, "one and %s"},
        {"100%% of %s", {"it"}, "100% of it"},
    };
    for (const Row& r : rows) {
        J one = {{"severity", 3}, {"generic", 7}, {"messages", J::array({J::array({123, r.text, r.args})})}};
        std::string b1 = PythonBytes("encode1", one);
        Error e1;
        e1.ReadWireV1(StrPtr(b1.data(), int(b1.size())));
        StrBuf text;
        e1.Format(&text);
        EXPECT_EQ(std::string(text.Text()), r.want) << r.text;
        ASSERT_EQ(e1.GetIdCount(), 1);
        // The id is rebuilt from severity 3 and generic 7, giving 0x30070000; the 123 sent with
        // the message does not survive.
        EXPECT_EQ(e1.GetId(0)->code, (3u << 28) | (7u << 16)) << r.text;
    }
}

// The walk offset comes from the peer: only digits that stay inside the newest format move
// the walk; anything else (2^31 and up, which an int reads as negative; a value that wraps
// 32 bits; a sign) leaves no pending argument, so the next one is dropped, not stored (and
// the variable it would have filled formats as nothing).
TEST(ErrorMarshal, WalkOffsetOutsideTheFormatIsIgnored) {
    using J = nlohmann::json;
    const char* kNoWalk = "Syntax error in c at line .";
    // 28 is the true position after %configFile%. 4294967324 is 2^32 + 28 and 18446744073709551644
    // is 2^64 + 28, which would pass for 28 if cut to 32 or 64 bits. 46 is the length of the
    // format, so no variable can follow it.
    struct Row { const char* offset; const char* text; } rows[] = {
        {"28", "Syntax error in c at line 7."}, {"4294967324", kNoWalk}, {"2147483648", kNoWalk},
        {"4294967295", kNoWalk}, {"18446744073709551644", kNoWalk}, {"99999999999999999999", kNoWalk},
        {"-1", kNoWalk}, {"", kNoWalk}, {"46", kNoWalk}, {"28x", kNoWalk},
    };
    for (const Row& row : rows) {
        J two = {{"severity", 3}, {"generic", 9},
                 {"messages", J::array({J::array({int(kSyntax.code), kSyntax.format})})},
                 {"vars", J::array({J::array({"configFile", "c"}), J::array({"errorMarshall2WalkOffset", row.offset})})}};
        std::string b2 = PythonBytes("encode2", two);
        Error e;
        e.ReadWireV2(StrPtr(b2.data(), int(b2.size())));
        e << 7;
        StrBuf out;
        e.Format(&out);
        EXPECT_EQ(std::string(out.Text()), row.text) << row.offset;
    }
}

TEST(ErrorMarshal, DictionaryForm) {
    Error e;
    e.Set(kPercent) << "x";
    StrBufDict raw, stripped;
    raw.SetVar("func", "client-Message");
    // Flag 1 writes the format as it stands; flag 0 resolves the quoted literal but leaves %what%
    // for the reader to fill.
    e.WriteToDict(&raw, 1);
    e.WriteToDict(&stripped, 0);
    EXPECT_EQ(std::string(raw.GetVar("fmt0")->Text()), kPercent.format);
    EXPECT_EQ(std::string(stripped.GetVar("fmt0")->Text()), "50% of %what% done");
    EXPECT_EQ(raw.GetVar("code0")->Atoi64(), int64_t(kPercent.code));
    EXPECT_EQ(std::string(raw.GetVar("what")->Text()), "x");

    // Variables named like the message fields, or "func", are not the error's to write.
    std::unique_ptr<StrBufDict> vars(MakeDict({{"codeX", "1"}, {"fmtY", "2"}, {"func", "f"}, {"keep", "k"}}));
    Error named;
    named.AddMessage(kWarn, vars.get());
    StrBufDict out;
    named.WriteToDict(&out, 1);
    // The three are code0, fmt0 and keep.
    EXPECT_EQ(out.Count(), 3);
    EXPECT_NE(out.GetVar("keep"), nullptr);

    // A message needs both its code and its format: code1 has no fmt1, so one message is read and
    // the severity comes from code0.
    std::unique_ptr<StrBufDict> partial(MakeDict({{"code0", std::to_string(kWarn.code)},
                                                  {"fmt0", "first"}, {"code1", "1"}}));
    Error r;
    r.ReadFromDict(partial.get());
    EXPECT_EQ(r.GetIdCount(), 1);
    EXPECT_EQ(r.GetSeverity(), E_WARN);
}

TEST(ErrorMarshal, HostileInputStaysInBounds) {
    // Counts above twenty, lengths past the end and a format without its
    // zero byte: the readers keep what fits and never read beyond the input.
    StrBuf v2;
    const uint32_t header[] = {3, 1, 25};
    v2.Append(reinterpret_cast<const char*>(header), sizeof header);
    for (int i = 0; i < 25; ++i) {
        // The length 1 counts the m but not the zero byte after it; the name and value further
        // down carry no zero at all.
        const uint32_t m[] = {kWarn.code, 1};
        v2.Append(reinterpret_cast<const char*>(m), sizeof m);
        v2.Append("m\0", 2);
    }
    const uint32_t name[] = {1};
    v2.Append(reinterpret_cast<const char*>(name), sizeof name);
    v2.Append("n", 1);
    const uint32_t value[] = {1};
    v2.Append(reinterpret_cast<const char*>(value), sizeof value);
    v2.Append("v", 1);
    Error e;
    e.ReadWireV2(v2);
    // The five messages over the limit are dropped but still stepped over, since the variable
    // behind them is found.
    EXPECT_EQ(e.GetIdCount(), 20);
    EXPECT_EQ(e.GetDict()->Count(), 1);
    EXPECT_EQ(std::string(e.GetDict()->GetVar("n")->Text(), 1), "v");

    // One message claims 255 bytes of format when only the three of abc remain, so it contributes
    // no text.
    std::string cut("\3\0\0\0\1\0\0\0\1\0\0\0\7\0\0\0\xff\0\0\0abc", 23);
    Error c;
    c.ReadWireV2(StrPtr(cut.data(), int(cut.size())));
    StrBuf out;
    c.Format(&out);
    EXPECT_EQ(std::string(out.Text()), "");

    // Form one spells its numbers as decimal digits ended by a zero byte. The 99999 and 9999 go
    // far beyond the few bytes that follow.
    static const char kOne[] = "3\0" "1\0" "99999\0" "0\0" "5\0" "9999\0" "2\0" "ab";
    // Leaves out the literal's own terminator, so no zero byte follows ab to stop a reader.
    std::string one(kOne, sizeof kOne - 1);
    Error r1;
    r1.ReadWireV1(StrPtr(one.data(), int(one.size())));
    EXPECT_LE(r1.GetIdCount(), 20);
    StrBuf text;
    r1.Format(&text);
}

}  // namespace
