// Content matching: the common-line count against GNU diff's longest common subsequence (also
// ignoring blanks and carriage returns), and the matching handlers driven by the Python
// stand-in: the best candidate, ties, the line window, candidates already matched, the
// acknowledgement rule and candidates outside the client path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/clientmatch.h"
#include "diff/diffflags.h"
#include "diff/sequence.h"
#include "reconcilehelp.h"
#include "support/debug.h"
#include "support/filesys.h"
#include "support/settingstable.h"

using nlohmann::json;

namespace {

// Quotes a path so that the shell sees it as one word, whatever characters it holds.
std::string Q(const std::string& s) { return ShellQuote(s); }

std::string Lines(int from, int to, const std::string& tag = "line")
{
    std::string s;
    for (int i = from; i < to; ++i)
        s += tag + " " + std::to_string(i) + "\n";
    return s;
}

// Builds a Sequence over each file under the given flags and returns the common-line count of the
// two.
int CountWithUs(const std::string& a, const std::string& b, const char* flags)
{
    DiffFlags f(flags);
    // Declared before the sequences, which are handed the raw pointers, so that the files are
    // destroyed after them.
    std::unique_ptr<FileSys> fa(FileSys::Create(FileTypeBinary)), fb(FileSys::Create(FileTypeBinary));
    fa->Set(StrPtr(a.c_str()));
    fb->Set(StrPtr(b.c_str()));
    Error e;
    Sequence sa(fa.get(), f, &e);
    Sequence sb(fb.get(), f, &e);
    EXPECT_FALSE(e.Test());
    return CommonLineCount(&sa, nullptr, &sb);
}

// Prints just the lines diff holds to be unchanged and counts them. Without --minimal, GNU diff
// may settle for a longer edit script and so for fewer common lines than the longest subsequence.
// The option goes in unquoted, so an empty one leaves nothing but a blank in the command.
int CountWithDiff(const std::string& a, const std::string& b, const char* option)
{
    return std::stoi(Sh("diff --minimal " + std::string(option) +
                        " --unchanged-line-format='%L' --old-line-format='' --new-line-format='' " + Q(a) + " " +
                        Q(b) + " | wc -l"));
}

// Lines from a small vocabulary, so that many lines repeat; blanks and line ends vary where the
// flags under test would forgive them.
std::string RandomText(std::mt19937& rng, int lines, int variant)
{
    // The size of this table must stay in step with the "% 8" that picks from it. The empty string
    // is a word too, which gives empty lines and lines that end in a blank.
    static const char* const words[] = { "alpha", "beta", "gamma", "delta", "{", "}", "return x;", "" };
    std::string s;
    for (int i = 0; i < lines; ++i) {
        std::string w = words[rng() % 8];
        // Two lines in three get a second word, parted from the first by a single blank.
        std::string line = w + (rng() % 3 ? std::string(" ") + words[rng() % 8] : "");
        // For "b": a run of blanks and a tab counts as one blank, so "alpha  \t beta" equals
        // "alpha beta" under the flag and differs without it.
        if (variant == 1 && rng() % 3 == 0)
            line = w + "  \t " + words[rng() % 8];
        // For "w": blanks at both ends are dropped from the comparison, so " alpha " equals
        // "alpha".
        if (variant == 2 && rng() % 3 == 0)
            line = " " + w + " ";
        // For "l": about half the lines end in a carriage return and a newline, so that equal
        // words often meet with unequal line ends.
        s += line + (variant == 3 && rng() % 2 ? "\r\n" : "\n");
    }
    return s;
}

// Compares 25 random pairs of files under each of four flag settings, 100 pairs in all.
TEST(CommonLineCount, EqualsTheLongestCommonSubsequenceOfGnuDiff)
{
    TempDir dir("tqtlcs");
    // The fixed seed gives the same texts on every run, so a failure named by its flags and round
    // can be repeated.
    std::mt19937 rng(17);
    // One setting in both notations, with the variant of RandomText that makes the setting matter.
    struct Flag {
        const char* ours;
        const char* diff;
        int variant;
    };
    const Flag flags[] = { { "", "", 0 }, { "b", "-b", 1 }, { "w", "-w", 2 }, { "l", "--strip-trailing-cr", 3 } };
    for (const Flag& f : flags) {
        for (int round = 0; round < 25; ++round) {
            std::string a = dir / "a", b = dir / "b";
            // The first file has 1 to 200 lines and the second 0 to 199, so the second may be
            // empty while the first is not.
            WriteFile(a, RandomText(rng, 1 + int(rng() % 200), f.variant));
            WriteFile(b, RandomText(rng, int(rng() % 200), f.variant));
            ASSERT_EQ(CountWithUs(a, b, f.ours), CountWithDiff(a, b, f.diff))
                << "flags '" << f.ours << "' round " << round;
        }
    }
}

class MatchTest : public ReconcileFixture {
protected:
    // The messages that stream `content` into a match handle and acknowledge it.
    json MatchScript(const std::string& content, json vars)
    {
        // vars is a copy, so a caller can hand the same candidates to several scripts. The path is
        // set here in any case; a test that wants another one must change the finished script.
        vars["path"] = ws + "/target.txt";
        vars["handle"] = "m";
        if (!vars.contains("fromFile"))
            vars["fromFile"] = "//depot/target.txt";
        vars["key"] = "k1";
        // The order matters: the handle "m" opened by the first message is what the other three
        // refer to, and the acknowledgement that brings the reply comes after the content is
        // closed. The reply arrives under the name given as confirm, which is what the tests wait
        // for.
        return json::array({ Msg("client-OpenMatch", vars),
                             Msg("client-WriteMatch", { { "handle", "m" }, { "data", content } }),
                             Msg("client-CloseMatch", { { "handle", "m" } }),
                             Msg("client-AckMatch", { { "handle", "m" }, { "confirm", "dm-Ack" } }) });
    }

    // Numbers the candidates from 0 and pairs each name with the index at the same position, so
    // indexes needs at least as many entries as names. { "a.txt" }, { 3 } becomes toFile0 =
    // ws/a.txt and index0 = "3". A name that begins with a slash is kept as it is, which lets a
    // test point outside the workspace.
    json Candidates(const std::vector<std::string>& names, const std::vector<int>& indexes)
    {
        json v = json::object();
        for (size_t k = 0; k < names.size(); ++k) {
            v["toFile" + std::to_string(k)] = names[k][0] == '/' ? names[k] : ws + "/" + names[k];
            v["index" + std::to_string(k)] = std::to_string(indexes[k]);
        }
        return v;
    }

    // Values of b win over those of a. The first argument is copied, so the shared base object
    // stays unchanged for the next row.
    static json With(json a, const json& b)
    {
        for (auto& [k, v] : b.items())
            a[k] = v;
        return a;
    }
};

TEST_F(MatchTest, BestCandidateTiesWindowAndThreads)
{
    std::string target = Lines(0, 10);
    WriteFile(ws + "/five.txt", Lines(0, 5) + Lines(0, 5, "other"));
    WriteFile(ws + "/eight.txt", Lines(0, 8));
    WriteFile(ws + "/eight-too.txt", Lines(2, 10) + "tail\n");
    WriteFile(ws + "/none.txt", Lines(0, 10, "other"));
    // For the window, the target has 100 lines and the candidates 40, 250 and 120. long.txt has
    // every line of the target and wins where it is let in, so choosing fits.txt with its 60
    // common lines shows that the window dropped long.txt before any count was compared.
    std::string hundred = Lines(0, 100);
    WriteFile(ws + "/short.txt", Lines(0, 40));
    WriteFile(ws + "/long.txt", Lines(0, 100) + Lines(0, 150, "other"));
    WriteFile(ws + "/fits.txt", Lines(0, 60) + Lines(0, 60, "other"));
    json three = Candidates({ "five.txt", "eight.txt", "eight-too.txt", "none.txt" }, { 7, 8, 9, 10 });
    json window = Candidates({ "short.txt", "long.txt", "fits.txt" }, { 1, 2, 3 });
    struct Row {
        const char* name;
        std::string content;
        json vars;
        const char* toFile;  // "" for no choice
        const char* index;
        // lower is the number of common lines and upper the number of lines in the target, not in
        // the candidate: fits.txt gives 60 and 100 although it has 120 lines itself.
        int lower, upper;
    };
    const Row rows[] = {
        { "most lines wins, ties keep the first", target, three, "eight.txt", "8", 8, 10 },
        { "the same on 32 threads", target, With(three, { { "threads", "32" } }), "eight.txt", "8", 8, 10 },
        { "the same on 2 threads", target, With(three, { { "threads", "2" } }), "eight.txt", "8", 8, 10 },
        { "nothing in common", Lines(0, 3, "x"), three, "", "", 0, 0 },
        { "window drops short and long", hundred, With(window, { { "matchlines", "50" } }), "fits.txt", "3", 60, 100 },
        { "window threaded", hundred, With(window, { { "matchlines", "50" }, { "threads", "64" } }), "fits.txt", "3",
          60, 100 },
        { "no window", hundred, window, "long.txt", "2", 100, 100 },
        { "window of the target's length", hundred, With(window, { { "matchlines", "100" } }), "", "", 0, 0 },
        // A percentage past every product of lines leaves the window without an upper end (it falls
        // to 0), and its arithmetic must not overflow.
        { "window past any size", hundred, With(window, { { "matchlines", "9000000000000000000" } }), "long.txt",
          "2", 100, 100 },
    };
    json scripts = json::array();
    for (const Row& r : rows)
        scripts.push_back(MatchScript(r.content, r.vars));
    // One server holds the scripts of all rows, and each run asks for its own by position, so
    // scripts and rows must keep the same order.
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        // Taken before the run, so that Replies looks past the acknowledgements of earlier rows.
        size_t from = MessageCount(server);
        RunOutcome o = Run(server, i);
        EXPECT_EQ(o.errorCount, 0);
        std::vector<json> acks = Replies(server, "dm-Ack", from);
        ASSERT_EQ(acks.size(), 1u);
        const json& a = acks[0];
        EXPECT_EQ(a["fromFile"], "//depot/target.txt");
        EXPECT_EQ(a["key"], "k1");
        // A match without a choice is still acknowledged, with fromFile and key as sent, but
        // without the fields that would describe a candidate.
        if (!*r.toFile) {
            EXPECT_FALSE(a.contains("toFile"));
            EXPECT_FALSE(a.contains("lower"));
            continue;
        }
        EXPECT_EQ(a["toFile"], ws + "/" + r.toFile);
        EXPECT_EQ(a["index"], r.index);
        EXPECT_EQ(a["lower"], std::to_string(r.lower));
        EXPECT_EQ(a["upper"], std::to_string(r.upper));
    }
    // No received content outlives its match.
    EXPECT_EQ(Sh("find " + Q(dir / "tmp") + " -type f"), "");
}

// Each open takes filesys.client.nullsync for the handlers that follow it on the thread, the
// match open as much as the file open, so that a write never goes by another reading than its
// open did.
TEST_F(MatchTest, NullSyncIsTakenByEveryOpen)
{
    WriteFile(ws + "/a.txt", Lines(0, 20));
    // A plain file delivery of one line, to set beside the match script.
    json deliver = json::array({ Msg("client-OpenFile", { { "path", ws + "/f.txt" }, { "handle", "h" } }),
                                 Msg("client-WriteFile", { { "handle", "h" }, { "data", "x\n" } }),
                                 Msg("client-CloseFile", { { "handle", "h" }, { "commit", "" } }) });
    json match = MatchScript(Lines(0, 20), Candidates({ "a.txt" }, { 1 }));
    json unacknowledged = match;
    // Drops the AckMatch message at the end, so that this script brings no dm-Ack.
    unacknowledged.erase(unacknowledged.size() - 1);
    // The setting goes from 0 to 1 at the second row and back to 0 at the last. Both changes are
    // met by a match open, so one that went on with the value of an earlier open would show up
    // here.
    struct Row {
        const char* name;
        int nullsync;
        json script;
        const char* toFile;  // of the match's acknowledgement, or null for none asked
    } rows[] = {
        { "a file received", 0, deliver, nullptr },
        { "matching without the disk", 1, unacknowledged, nullptr },
        { "a file received without the disk", 1, deliver, nullptr },
        { "matching with the disk", 0, match, "a.txt" },
    };
    json scripts = json::array();
    for (const Row& r : rows)
        scripts.push_back(r.script);
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        // Lives for one turn of the loop, so the value is in force during this row's run and is
        // put back before the next row sets its own.
        ScopedTunable nullsync("filesys.client.nullsync", r.nullsync);
        size_t from = MessageCount(server);
        RunOutcome o = Run(server, i);
        EXPECT_EQ(o.errors, std::vector<std::string>{});
        // Waited for in every row, so that a late end of one is not taken for the next's.
        std::vector<json> acks = Replies(server, "dm-Ack", from);
        if (!r.toFile)
            continue;
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].value("toFile", ""), ws + "/" + r.toFile);
    }
    // The first row puts this text on disk, and the later delivery under nullsync must leave the
    // file standing.
    EXPECT_EQ(ReadFile(ws + "/f.txt"), "x\n");
}

TEST_F(MatchTest, MatchedCandidatesAreNotMatchedAgain)
{
    // a.txt equals the target, b.txt has 90 of its 100 lines, and c.txt has 40 of them among 100
    // lines of its own.
    std::string text = Lines(0, 100);
    WriteFile(ws + "/a.txt", text);
    WriteFile(ws + "/b.txt", Lines(0, 90));
    WriteFile(ws + "/c.txt", Lines(0, 40) + Lines(0, 60, "other"));
    // Digests travel as upper-case hex, while md5sum prints lower case.
    std::string md5 = UpperHex(Sh("md5sum " + Q(ws + "/a.txt") + " | cut -c1-32"));
    json cands = Candidates({ "a.txt", "b.txt" }, { 3, 4 });
    json exact = With(cands, { { "digest", md5 }, { "confirm", "dm-Exact" } });
    json content = With(cands, { { "matchlines", "50" } });

    // After an exact match of index 3, neither kind of matching takes index 3 again.
    json s0 = json::array({ Msg("client-ExactMatch", exact) });
    // The messages are added one at a time, because pushing the array itself would nest it as a
    // single element.
    for (const json& m : MatchScript(text, content))
        s0.push_back(m);
    s0.push_back(Msg("client-ExactMatch", exact));
    s0.push_back(Msg("client-ReconcileFlush"));
    // An acknowledged match records its index only when lower/upper reaches matchlines.
    json weak = Candidates({ "c.txt" }, { 5 });
    // c.txt has 40 common lines out of 100, which is short of 50 percent. It is still acknowledged
    // as the choice, but index 5 stays free and the exact match that follows can take it.
    json s1 = MatchScript(text, With(weak, { { "matchlines", "50" } }));
    s1.push_back(Msg("client-ExactMatch",
                     With(weak, { { "digest", UpperHex(Sh("md5sum " + Q(ws + "/c.txt") + " | cut -c1-32")) },
                                  { "confirm", "dm-Exact" } })));
    // At 30 percent the same 40 lines are enough, so the first match takes index 5 and the
    // identical second one finds no candidate left.
    json s2 = MatchScript(text, With(weak, { { "matchlines", "30" } }));
    for (const json& m : MatchScript(text, With(weak, { { "matchlines", "30" } })))
        s2.push_back(m);
    // Without a digest nothing is chosen.
    json s3 = json::array({ Msg("client-ExactMatch", With(cands, { { "confirm", "dm-Exact" } })) });
    StandinServer server(dir.Path(), "serve", json::array({ s0, s1, s2, s3 }));

    Run(server, 0);
    std::vector<json> exacts = Replies(server, "dm-Exact");
    std::vector<json> acks = Replies(server, "dm-Ack");
    // The first exact match finds a.txt; the repeated one is answered too, but without a file,
    // since index 3 is taken.
    ASSERT_EQ(exacts.size(), 2u);
    EXPECT_EQ(exacts[0]["toFile"], ws + "/a.txt");
    EXPECT_EQ(exacts[0]["index"], "3");
    EXPECT_FALSE(exacts[1].contains("toFile"));
    ASSERT_EQ(acks.size(), 1u);
    // a.txt would have won with 100 common lines; b.txt with 90 is chosen because index 3 is no
    // longer on offer.
    EXPECT_EQ(acks[0]["toFile"], ws + "/b.txt");
    EXPECT_EQ(acks[0]["lower"], "90");

    size_t from = MessageCount(server);
    Run(server, 1);
    acks = Replies(server, "dm-Ack", from);
    exacts = Replies(server, "dm-Exact", from);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["lower"], "40");
    ASSERT_EQ(exacts.size(), 1u);
    EXPECT_EQ(exacts[0]["index"], "5");

    // Index 5 was taken at the end of the previous run and is free again here: what was matched is
    // not carried from one run to the next.
    from = MessageCount(server);
    Run(server, 2);
    acks = Replies(server, "dm-Ack", from);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0]["index"], "5");
    EXPECT_FALSE(acks[1].contains("toFile"));

    from = MessageCount(server);
    Run(server, 3);
    exacts = Replies(server, "dm-Exact", from);
    ASSERT_EQ(exacts.size(), 1u);
    EXPECT_FALSE(exacts[0].contains("toFile"));
    EXPECT_FALSE(exacts[0].contains("index"));
}

TEST_F(MatchTest, CandidatesOutsideTheClientPathAreRefused)
{
    // The file outside has all 20 lines of the target and half.txt has 10, so half.txt can only
    // win if the better candidate is refused.
    std::string text = Lines(0, 20);
    WriteFile(out + "/secret.txt", text);
    WriteFile(ws + "/half.txt", Lines(0, 10));
    json cands = Candidates({ out + "/secret.txt", "half.txt" }, { 1, 2 });
    // The digest is the true one of the outside file, which leaves the path as the only ground for
    // finding no match.
    json exact = With(cands, { { "digest", UpperHex(Sh("md5sum " + Q(out + "/secret.txt") + " | cut -c1-32")) },
                               { "confirm", "dm-Exact" } });
    json script = MatchScript(text, cands);
    script.push_back(Msg("client-ExactMatch", exact));
    // The received content itself may not land outside either.
    json outside = MatchScript(text, cands);
    // Element 0 is the OpenMatch message. It is changed here because MatchScript sets the path
    // itself.
    outside[0]["path"] = out + "/target.txt";
    StandinServer server(dir.Path(), "serve", json::array({ script, outside }));
    RunOutcome o = Run(server, 0);
    std::vector<json> acks = Replies(server, "dm-Ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["toFile"], ws + "/half.txt");
    EXPECT_EQ(acks[0]["lower"], "10");
    std::vector<json> exacts = Replies(server, "dm-Exact");
    ASSERT_EQ(exacts.size(), 1u);
    EXPECT_FALSE(exacts[0].contains("toFile"));
    // One refusal from the content match and one from the exact match, which both name the outside
    // file; neither stops the rest of the script.
    ASSERT_EQ(o.errors.size(), 2u);
    for (const std::string& err : o.errors)
        EXPECT_NE(err.find("is not inside permitted filesystem path"), std::string::npos) << err;

    size_t from = MessageCount(server);
    o = Run(server, 1);
    EXPECT_TRUE(Replies(server, "dm-Ack", from).empty());
    EXPECT_FALSE(o.errors.empty());
    // Neither the target nor a temporary file was left beside the file that was there before.
    EXPECT_EQ(Sh("ls " + Q(out)), "secret.txt");
}

// The statistics of a reconcile count each cached digest and sequence once, and a candidate
// named twice in one pass is compared once.
TEST_F(MatchTest, CachesAndStatistics)
{
    std::string text = Lines(0, 30);
    WriteFile(ws + "/a.txt", Lines(0, 20));
    WriteFile(ws + "/b.txt", Lines(5, 30));
    // a.txt stands in the list twice under different indexes. It shares 20 lines with the target
    // and b.txt 25, so b.txt wins both passes.
    json cands = Candidates({ "a.txt", "b.txt", "a.txt" }, { 1, 2, 3 });
    // "0" is no MD5 digest, so no candidate can match and the search has to go through all of
    // them.
    json exact = With(cands, { { "digest", "0" }, { "confirm", "dm-Exact" } });
    json script = MatchScript(text, cands);
    for (const json& m : MatchScript(text, cands))
        script.push_back(m);
    script.push_back(Msg("client-ExactMatch", exact));
    script.push_back(Msg("client-ExactMatch", exact));
    // The first flush reports the statistics; the second has nothing left to report, which the
    // last search of the log checks.
    script.push_back(Msg("client-ReconcileFlush"));
    script.push_back(Msg("client-ReconcileFlush"));
    StandinServer server(dir.Path(), "serve", json::array({ script }));

    // Declared before the sink that writes into it through the callback, so that it outlives the
    // sink.
    StrBuf text2;
    TQDebugConfig sink;
    sink.SetCallback([](void* data, StrBuf* line) { static_cast<StrBuf*>(data)->Append(line); }, &text2);
    TQDebugConfig::SetCurrent(&sink);
    char perf[] = "perf=1";
    SettingsTable::SetDebug(perf);
    Run(server, 0);
    SettingsTable::Unset("perf");
    // The sink is a local object, so the pointer to it must be withdrawn before the test returns.
    TQDebugConfig::SetCurrent(nullptr);
    std::string log = text2.Text() ? text2.Text() : "";
    const std::string head = "Reconcile performance stats:\nDigest/Sequence/Diff count+time(ms):\n";
    size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << log;
    // Counts stand at the even places and times in milliseconds at the odd ones; the times vary
    // from run to run and are not checked.
    int counts[6] = {};
    ASSERT_EQ(std::sscanf(log.c_str() + at + head.size(), "%d+%d %d+%d %d+%d", &counts[0], &counts[1], &counts[2], &counts[3],
                          &counts[4], &counts[5]),
              6)
        << log;
    // Two candidate digests; two targets and two candidate sequences; two comparisons a pass.
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[2], 4);
    // Had the repeated name been compared again, each pass would make 3 comparisons and the sum
    // would be 6.
    EXPECT_EQ(counts[4], 4);
    EXPECT_EQ(log.find("Reconcile performance stats:", at + 1), std::string::npos);
    std::vector<json> acks = Replies(server, "dm-Ack");
    // No matchlines was given, so the first acknowledgement does not take b.txt out of the second
    // pass.
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0]["toFile"], ws + "/b.txt");
    EXPECT_EQ(acks[1]["toFile"], ws + "/b.txt");
}

} // namespace
