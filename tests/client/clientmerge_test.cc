// Merges driven by the Python stand-in server over loopback into a temporary workspace. The
// three-way streams are made from GNU diff3's view of three files (tests/client/mergestream.py),
// and what lands in the workspace is held against diff3 and git merge-file; digests against
// md5sum. No temporary file outlives a merge.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/clientapi.h"
#include "client/clientmerge.h"
#include "client/clientuser.h"
#include "client/standin.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "support/error.h"
#include "support/filesys.h"

using nlohmann::json;

namespace {

// Records what the user was told; a merge left to the user is answered from a list of
// statuses, one per question, counted.
class RecordingUi : public ClientUser {
public:
    std::vector<std::string> errors, infos;
    std::vector<int> answers;
    int asked = 0;

    void ReportError(Error* e) override
    {
        StrBuf text;
        e->Format(&text, 0);
        errors.push_back(text.Text());
    }
    void WriteInfo(char, const char* text) override { infos.push_back(text); }
    void WriteError(const char* text) override { errors.push_back(text); }
    // Questions past the end of the list are answered with a skip but still counted, so a test
    // sees it when it is asked more often than expected.
    int ResolveMerge(ClientMerge*, Error*) override
    {
        int i = asked++;
        return i < int(answers.size()) ? answers[size_t(i)] : MergeSkip;
    }
};

std::string Q(const std::string& s) { return ShellQuote(s); }

std::string Shell(const std::string& command)
{
    RunResult r = RunShell(command);
    // Status 1 is no failure here: diff3 and git merge-file return it for a merge with one
    // conflict.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << command << ": " << r.err;
    return r.out;
}

// Takes off newlines at the end and nothing else; blanks stay.
std::string Trim(std::string s)
{
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Reads the file from standard input, so that its name plays no part in the output, and turns the
// digest into upper case as the client sends it.
std::string Md5Sum(const std::string& path) { return Trim(Shell("md5sum < " + Q(path) + " | cut -c1-32 | tr a-f A-F")); }

// Hidden files are listed too, so a temporary file under a dotted name would not escape the
// checks. Several names come back parted by newlines.
std::string Names(const std::string& dir) { return Trim(Shell("ls -A " + Q(dir))); }

// diff3's merge with its conflict brackets rewritten into the client's markers: base first,
// then theirs, then yours. A bracket of two parts (an identical change) keeps its second.
std::string RewriteConflicts(const std::string& merged)
{
    // Goes through the text line by line and gathers the parts of a bracket until its end is seen.
    // "<<<<<<< mine", m, "||||||| older", o, "=======", t, ">>>>>>> theirs" comes out as ">>>>
    // ORIGINAL older", o, "==== THEIRS theirs", t, "==== YOURS mine", m, "<<<<".
    std::string out, mine, older, theirs;
    int part = 0;  // 0 outside, 1 mine, 2 older, 3 theirs
    bool threeParts = false;
    size_t at = 0;
    while (at < merged.size()) {
        size_t end = merged.find('\n', at);
        // The line keeps its newline; a last line without one is taken to the end of the text.
        std::string line = merged.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        at = end == std::string::npos ? merged.size() : end + 1;
        // Tested at the start of the line only. The other three brackets count just inside an open
        // one, so a line of equals signs in ordinary text is passed on as text.
        if (line.rfind("<<<<<<< ", 0) == 0) {
            part = 1;
            threeParts = false;
            mine.clear(), older.clear(), theirs.clear();
        } else if (part && line.rfind("||||||| ", 0) == 0) {
            part = 2;
            threeParts = true;
        } else if (part && line == "=======\n") {
            part = 3;
        } else if (part && line.rfind(">>>>>>> ", 0) == 0) {
            // In the form with two parts diff3 puts the older text first, which was gathered as
            // mine and is dropped here; the second part is the change both sides share.
            if (threeParts)
                out += ">>>> ORIGINAL older\n" + older + "==== THEIRS theirs\n" + theirs + "==== YOURS mine\n" + mine +
                       "<<<<\n";
            else
                out += theirs;
            part = 0;
        } else if (part == 1) {
            mine += line;
        } else if (part == 2) {
            older += line;
        } else if (part == 3) {
            theirs += line;
        } else {
            out += line;
        }
    }
    return out;
}

// Both ends are included: Lines(1, 40) has 40 lines and is the text that Edited(40, ...) starts
// from, so the two differ just in the lines listed there.
std::string Lines(int from, int to, const char* prefix = "line ")
{
    std::string s;
    for (int i = from; i <= to; ++i)
        s += prefix + std::to_string(i) + "\n";
    return s;
}

// A text of n numbered lines in which the listed lines are replaced.
std::string Edited(int n, std::vector<int> changed, const std::string& tag, const std::string& top = "")
{
    std::string s = top;
    for (int i = 1; i <= n; ++i) {
        bool hit = false;
        for (int c : changed)
            hit = hit || c == i;
        s += hit ? tag + " " + std::to_string(i) + "\n" : "line " + std::to_string(i) + "\n";
    }
    return s;
}

class ClientMergeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests check the modes of files, which must not depend on the umask of whoever starts
        // them.
        umask(022);
        ws = dir / "ws";
        in = dir / "in";
        out = dir / "out";
        for (const std::string& d : { ws, in, out })
            mkdir(d.c_str(), 0755);
        std::string tmp = dir / "tmp";
        mkdir(tmp.c_str(), 0755);
        // Temporary files go to a directory of the test's own, outside the workspace, and
        // TQCLIENTPATH limits the client to the workspace.
        env.Set("TEMP", tmp);
        env.Set("TMP", tmp);
        env.Set("TQCLIENTPATH", ws);
        // Removed from the environment, so that a value set by the caller does not reach the
        // client.
        env.Set("TQINITROOT", std::nullopt);
    }

    // The three-way script of one merge of the files in `in`, the workspace file being mine.
    json Merge3(const std::string& path, json open, json close)
    {
        // Reads the three files as Inputs last wrote them, so Inputs must come first. The script
        // takes them in the order mine, older, theirs.
        RunResult r = RunProgram({ "python3", std::string(TQ_SOURCE_DIR "/tests/client/mergestream.py"),
                                   in + "/mine", in + "/older", in + "/theirs" });
        EXPECT_EQ(r.status, 0) << r.err;
        json stream = json::parse(r.out);
        // Also leaves the chunk counts of this stream in the fixture, where Chunks looks for them.
        // A test that builds several scripts before running any must save the counts after each
        // call.
        classes = stream["classes"];
        open["func"] = open.value("func", "client-OpenMerge3");
        open["path"] = path;
        open["handle"] = "m";
        open["baseName"] = "older";
        open["theirName"] = "theirs";
        open["yourName"] = "mine";
        json script = json::array({ open });
        // Each block is a pair of section bits and text in hex; the bits are sent as a decimal
        // string.
        for (const json& block : stream["blocks"])
            script.push_back({ { "func", "client-WriteMerge" },
                               { "handle", "m" },
                               { "bits", std::to_string(block[0].get<int>()) },
                               { "data:hex", block[1] } });
        close["func"] = "client-CloseMerge";
        close["handle"] = "m";
        script.push_back(close);
        return script;
    }

    // Replaces the files of the previous case; both the stream and the diff3 and git commands read
    // them.
    void Inputs(const std::string& mine, const std::string& older, const std::string& theirs)
    {
        WriteFile(in + "/mine", mine);
        WriteFile(in + "/older", older);
        WriteFile(in + "/theirs", theirs);
    }

    // The line the client should show first for a three-way merge, made from the counts of the
    // last stream.
    std::string Chunks() const
    {
        return "Diff chunks: " + std::to_string(classes["yours"].get<int>()) + " yours + " +
               std::to_string(classes["theirs"].get<int>()) + " theirs + " +
               std::to_string(classes["both"].get<int>()) + " both + " +
               std::to_string(classes["conflicting"].get<int>()) + " conflicting";
    }

    void Run(StandinServer& server, size_t index, RecordingUi& ui)
    {
        ClientApi api;
        api.SetPort(server.Address().c_str());
        Error e;
        api.Init(&e);
        // Leaves just this helper when it fails: the test that called it goes on and has to notice
        // the missing output itself.
        ASSERT_FALSE(e.Test());
        // Must outlive the run, since argv points into it.
        std::string arg = std::to_string(index);
        char* argv[] = { arg.data() };
        api.SetArgv(1, argv);
        api.Run("script", &ui);
        api.Final(&e);
    }

    // The reply to the merge's close that the stand-in received from `from` on.
    json Reply(const StandinServer& server, size_t from)
    {
        // The server may record a message a little after the client has returned, so its log is
        // read up to 200 times with 50 milliseconds between, about 10 seconds in all. Returns null
        // when no reply came, which the callers check before they use it.
        for (int tries = 0; tries < 200; ++tries) {
            std::vector<json> all = server.Messages();
            // The first dm- message counts, and the search starts at from so that replies of
            // earlier rows are not taken for this one.
            for (size_t i = from; i < all.size(); ++i)
                if (all[i]["func"].get<std::string>().rfind("dm-", 0) == 0)
                    return all[i];
            usleep(50000);
        }
        return nullptr;
    }

    TempDir dir{ "tqtmerge" };
    ScopedEnv env;
    std::string ws, in, out;
    json classes;
};

// The close names both replies in advance, dm-MergeOk for an accepted merge and dm-MergeNo for a
// declined one, and says how far the client may decide alone.
json Answers(const std::string& how) { return { { "mergeConfirm", "dm-MergeOk" }, { "mergeDecline", "dm-MergeNo" }, { "mergeAuto", how } }; }

struct OracleCase {
    const char* name;
    std::string mine, older, theirs;
    const char* how;       // mergeAuto
    const char* expected;  // "merged", "theirs", "yours", "edit" or "skip"
};

TEST_F(ClientMergeTest, ThreeWayMergesAgreeWithDiff3)
{
    const std::string older = Lines(1, 40);
    // The three modes part on the same input. With changes on both sides that do not touch, "auto"
    // merges and "safe" skips, as it takes a change of one side alone. On a conflict "auto" skips,
    // while "force" writes the file with markers and answers "edit".
    std::vector<OracleCase> cases = {
        { "only theirs changed", older, older, Edited(40, { 5, 6 }, "theirs"), "auto", "theirs" },
        { "only theirs changed, safe", older, older, Edited(40, { 5 }, "theirs"), "safe", "theirs" },
        { "only yours changed", Edited(40, { 7 }, "mine"), older, older, "auto", "yours" },
        { "both changed apart", Edited(40, { 3 }, "mine"), older, Edited(40, { 30 }, "theirs"), "auto", "merged" },
        { "both changed apart, forced", Edited(40, { 3, 20 }, "mine"), older, Edited(40, { 10, 35 }, "theirs"), "force",
          "merged" },
        { "both changed apart, safe", Edited(40, { 3 }, "mine"), older, Edited(40, { 30 }, "theirs"), "safe", "skip" },
        // The user's edit at the very top is a change of yours like any other: the merge keeps it.
        { "yours inserted at the top, theirs changed", "mine on top\n" + older, older, Edited(40, { 20 }, "theirs"),
          "auto", "merged" },
        { "yours inserted at the top alone, safe", "mine on top\n" + older, older, older, "safe", "yours" },
        { "yours changed the first line, theirs later", Edited(40, { 1 }, "mine"), older,
          Edited(40, { 25 }, "theirs"), "auto", "merged" },
        { "same change on both sides", Edited(40, { 12 }, "same"), older, Edited(40, { 12 }, "same"), "auto",
          "theirs" },
        { "conflict between common text", Edited(40, { 15 }, "mine"), older, Edited(40, { 15 }, "theirs"), "auto",
          "skip" },
        { "conflict, forced", Edited(40, { 15 }, "mine"), older, Edited(40, { 15 }, "theirs"), "force", "edit" },
        { "conflict as the first section, forced", Edited(40, { 1 }, "mine"), older, Edited(40, { 1 }, "theirs"),
          "force", "edit" },
        { "conflict at the end beside changes, forced", Edited(40, { 3, 40 }, "mine"), older,
          Edited(40, { 9, 40 }, "theirs"), "force", "edit" },
        { "many changes on a long file", Edited(3000, { 10, 400, 800, 1900, 2999 }, "mine"), Lines(1, 3000),
          Edited(3000, { 200, 600, 1200, 2500 }, "theirs"), "auto", "merged" },
    };
    // The server takes all scripts when it is created, so they are built in one pass and run in
    // another, with the chunk counts of each case kept between the two.
    json scripts = json::array();
    std::vector<json> classesOf;
    for (const OracleCase& c : cases) {
        Inputs(c.mine, c.older, c.theirs);
        scripts.push_back(Merge3(ws + "/file.txt", json::object(), Answers(c.how)));
        classesOf.push_back(classes);
    }
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        const OracleCase& c = cases[row];
        SCOPED_TRACE(c.name);
        // The building pass left the files of the last case in place; the diff3 and git commands
        // below need those of this one.
        Inputs(c.mine, c.older, c.theirs);
        classes = classesOf[row];
        // Each row starts from the user's own text, since the row before may have replaced the
        // file.
        WriteFile(ws + "/file.txt", c.mine);
        size_t from = server.Messages().size();
        RecordingUi ui;
        Run(server, row, ui);
        EXPECT_EQ(ui.errors, std::vector<std::string>{});
        ASSERT_FALSE(ui.infos.empty());
        EXPECT_EQ(ui.infos[0], Chunks());
        json reply = Reply(server, from);
        ASSERT_FALSE(reply.is_null());
        std::string got = ReadFile(ws + "/file.txt");
        std::string expected = c.expected;
        // A declined merge must leave the workspace file as it was.
        if (expected == "skip") {
            EXPECT_EQ(reply["func"], "dm-MergeNo");
            EXPECT_EQ(got, c.mine);
        } else {
            EXPECT_EQ(reply["func"], "dm-MergeOk");
            EXPECT_EQ(reply["vars"].value("mergeHow", ""), expected);
        }
        if (expected == "merged") {
            // With -p the result goes to standard output; without it the command would overwrite
            // the file of mine. Two separate tools have to agree with the client, so a quirk of
            // one of them cannot pass for the right answer.
            std::string git = Shell("git merge-file -p " + Q(in + "/mine") + " " + Q(in + "/older") + " " +
                                    Q(in + "/theirs"));
            std::string diff3 =
                Shell("diff3 -m -E " + Q(in + "/mine") + " " + Q(in + "/older") + " " + Q(in + "/theirs"));
            EXPECT_EQ(got, git);
            EXPECT_EQ(got, diff3);
            EXPECT_EQ(reply["vars"].value("digest", ""), Md5Sum(ws + "/file.txt"));
        } else if (expected == "theirs") {
            EXPECT_EQ(got, c.theirs);
            EXPECT_EQ(reply["vars"].value("digest", ""), Md5Sum(in + "/theirs"));
            // When both sides made the same change no chunk belongs to theirs alone, so the count
            // is 0 and the reply says "no" although mergeHow is "theirs".
            EXPECT_EQ(reply["vars"].value("force", ""), classes["theirs"].get<int>() ? "theirs" : "no");
        } else if (expected == "yours") {
            EXPECT_EQ(got, c.mine);
            EXPECT_EQ(reply["vars"].value("digest", ""), Md5Sum(in + "/mine"));
        } else if (expected == "edit") {
            std::string diff3 = Shell("diff3 -m " + Q(in + "/mine") + " " + Q(in + "/older") + " " + Q(in + "/theirs"));
            EXPECT_EQ(got, RewriteConflicts(diff3));
            // A file with markers still waits for the user's edit, so no digest is sent for it.
            EXPECT_EQ(reply["vars"].count("digest"), 0u);
        }
        // The merged file is the only one left in the workspace, with no temporary file beside it.
        EXPECT_EQ(Names(ws), "file.txt");
    }
}

TEST_F(ClientMergeTest, TwoWayMergesByDigest)
{
    // The base reaches the client as a digest and never as text. A side whose digest equals it is
    // unchanged, so the other side is taken; when neither equals it, the merge is settled only if
    // both sides are alike.
    struct Row {
        const char* name;
        std::string yours, base, theirs;
        const char* expected;  // mergeHow, or "skip"
        const char* note;
    } rows[] = {
        { "yours as the base, theirs changed", "base\x01\x02", "base\x01\x02", "theirs\x03", "theirs",
          "Non-text diff: 0 yours + 1 theirs + 0 both + 0 conflicting" },
        { "theirs as the base, yours changed", "yours\x04", "base\x01", "base\x01", "yours",
          "Non-text diff: 1 yours + 0 theirs + 0 both + 0 conflicting" },
        { "both changed alike", "same\x05", "base\x01", "same\x05", "theirs",
          "Non-text diff: 0 yours + 0 theirs + 1 both + 0 conflicting" },
        { "both changed apart", "yours\x06", "base\x01", "theirs\x07", "skip",
          "Non-text diff: 0 yours + 0 theirs + 0 both + 1 conflicting" },
    };
    json scripts = json::array();
    for (const Row& r : rows) {
        // Written just to have its digest taken; the script carries theirs alone as data.
        WriteFile(in + "/base", r.base);
        std::string theirsHex;
        // Read as unsigned, so that a byte above 0x7f would still print as two digits and not as a
        // negative number widened to eight.
        for (unsigned char ch : r.theirs) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", ch);
            theirsHex += two;
        }
        scripts.push_back(json::array({
            { { "func", "client-OpenMerge2" }, { "path", ws + "/f.bin" }, { "handle", "m" }, { "type", "1" },
              { "digest", Md5Sum(in + "/base") }, { "theirTime", "4102444800" } },
            { { "func", "client-WriteMerge" }, { "handle", "m" }, { "data:hex", theirsHex } },
            { { "func", "client-CloseMerge" }, { "handle", "m" }, { "mergeConfirm", "dm-MergeOk" },
              { "mergeDecline", "dm-MergeNo" }, { "mergeAuto", "auto" } },
        }));
    }
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < std::size(rows); ++row) {
        const Row& r = rows[row];
        SCOPED_TRACE(r.name);
        WriteFile(ws + "/f.bin", r.yours);
        size_t from = server.Messages().size();
        RecordingUi ui;
        Run(server, row, ui);
        json reply = Reply(server, from);
        ASSERT_FALSE(reply.is_null());
        ASSERT_FALSE(ui.infos.empty());
        // The counts name the case the client saw: exactly one of the four is 1 in each row.
        EXPECT_EQ(ui.infos[0], r.note);
        std::string how = r.expected;
        if (how == "skip") {
            EXPECT_EQ(reply["func"], "dm-MergeNo");
            EXPECT_EQ(ReadFile(ws + "/f.bin"), r.yours);
        } else {
            EXPECT_EQ(reply["vars"].value("mergeHow", ""), how);
            // The file holds theirs only where theirs was chosen. In the row where both sides are
            // alike the two texts are the same.
            EXPECT_EQ(ReadFile(ws + "/f.bin"), how == "theirs" ? r.theirs : r.yours);
            EXPECT_EQ(reply["vars"].value("digest", ""), Md5Sum(ws + "/f.bin"));
        }
        if (how == "theirs") {
            // The server's time, past 2038, lands whole.
            EXPECT_EQ(Trim(Shell("stat -c %Y " + Q(ws + "/f.bin"))), "4102444800");
        }
        EXPECT_EQ(Names(ws), "f.bin");
    }
}

TEST_F(ClientMergeTest, AMergeOutsideTheClientPathIsRefused)
{
    WriteFile(out + "/victim", "keep\n");
    // Mine and older are equal, so "auto" would take theirs without a question. But for the check
    // of the path, the file outside would end up as "planted".
    Inputs("keep\n", "keep\n", "planted\n");
    json script = Merge3(out + "/victim", json::object(), Answers("auto"));
    StandinServer server(dir.Path(), "serve", json::array({ script }));
    RecordingUi ui;
    Run(server, 0, ui);
    std::string all;
    for (const std::string& e : ui.errors)
        all += e + "\n";
    EXPECT_NE(all.find("is not inside permitted filesystem path"), std::string::npos) << all;
    EXPECT_EQ(ReadFile(out + "/victim"), "keep\n");
    // The refusal comes without a temporary file being left beside the target.
    EXPECT_EQ(Names(out), "victim");
    EXPECT_TRUE(server.Find("dm-MergeOk").is_null());
}

TEST_F(ClientMergeTest, AChoiceThatCannotBePutInPlaceIsAskedAgainOnce)
{
    // A directory where the workspace file should be: nothing can be renamed over it.
    mkdir((ws + "/d").c_str(), 0755);
    // Only theirs changed, but "ask" puts the choice to the user all the same, which brings the
    // answers of RecordingUi into play.
    Inputs("a\n", "a\n", "b\n");
    json script = Merge3(ws + "/d", json::object(), Answers("ask"));
    // The same script twice, since each row needs one of its own position.
    StandinServer server(dir.Path(), "serve", json::array({ script, script }));
    struct Row {
        const char* name;
        std::vector<int> answers;
        int asked;
        const char* reply;
    } rows[] = {
        { "the same failing choice twice ends it", { MergeTheirs, MergeTheirs, MergeTheirs }, 2, "dm-MergeNo" },
        { "another choice after a failure is taken", { MergeTheirs, MergeYours }, 2, "dm-MergeOk" },
    };
    for (size_t row = 0; row < std::size(rows); ++row) {
        SCOPED_TRACE(rows[row].name);
        size_t from = server.Messages().size();
        RecordingUi ui;
        ui.answers = rows[row].answers;
        Run(server, row, ui);
        EXPECT_EQ(ui.asked, rows[row].asked);
        json reply = Reply(server, from);
        ASSERT_FALSE(reply.is_null());
        EXPECT_EQ(reply["func"], rows[row].reply);
        std::string all;
        for (const std::string& e : ui.errors)
            all += e + "\n";
        // Both rows begin with the failing choice, so both must have reported the rename.
        EXPECT_NE(all.find("rename"), std::string::npos) << all;
        // The directory is untouched, and the text that could not be put in place is gone from the
        // workspace.
        EXPECT_EQ(Names(ws), "d");
    }
}

// Two lower-case digits for each byte, for the data:hex fields. The bytes are read as unsigned, so
// that none is widened with its sign.
std::string HexOf(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

TEST_F(ClientMergeTest, ShowAllNoBaseAndPermissions)
{
    // A file of three lines in which theirs turned b into B while yours kept the older b. All rows
    // send these blocks and differ only in how the merge is opened and closed.
    const std::vector<std::pair<int, std::string>> oneTheirs = {
        { 15, "a\n" }, { 5, "b\n" }, { 10, "B\n" }, { 15, "c\n" },
    };
    // No YOURS part is written, because yours is the same as the original here. Without showAll
    // this change would be merged with no markers at all.
    const std::string marked = "a\n>>>> ORIGINAL older\nb\n==== THEIRS theirs\nB\n<<<<\nc\n";
    struct Row {
        const char* name;
        json open;
        json close;
        const char* note;
        const char* reply;
        std::string content;
        // The workspace file starts as 644. Theirs put in its place is read-only, 444, unless
        // mergePerms asks for "rw". A declined merge leaves the mode alone, and a file with
        // markers stays writable so that the user can edit it.
        const char* mode;
    } rows[] = {
        { "no base, auto", { { "noBase", "" } }, Answers("auto"),
          "Diff chunks: 1 between yours and theirs (no common base)", "dm-MergeNo", "a\nb\nc\n", "644" },
        { "no base, forced", { { "noBase", "" } }, Answers("force"),
          "Diff chunks: 1 between yours and theirs (no common base)", "dm-MergeOk", "a\nB\nc\n", "444" },
        { "show all, forced: every section marked", { { "showAll", "" } }, Answers("force"),
          "Diff chunks: 0 yours + 1 theirs + 0 both + 0 conflicting", "dm-MergeOk", marked, "644" },
        { "show all, auto", { { "showAll", "" } }, Answers("auto"),
          "Diff chunks: 0 yours + 1 theirs + 0 both + 0 conflicting", "dm-MergeOk", "a\nB\nc\n", "444" },
        { "theirs made writable", json::object(), [] { json a = Answers("auto"); a["mergePerms"] = "rw"; return a; }(),
          "Diff chunks: 0 yours + 1 theirs + 0 both + 0 conflicting", "dm-MergeOk", "a\nB\nc\n", "644" },
    };
    json scripts = json::array();
    for (const Row& r : rows) {
        json open = r.open;
        // These fields are merged into those of the row, so noBase and showAll stay in the
        // message.
        open.update({ { "func", "client-OpenMerge3" }, { "path", ws + "/file.txt" }, { "handle", "m" },
                      { "baseName", "older" }, { "theirName", "theirs" }, { "yourName", "mine" } });
        json script = json::array({ open });
        for (const auto& [bits, text] : oneTheirs)
            script.push_back({ { "func", "client-WriteMerge" }, { "handle", "m" }, { "bits", std::to_string(bits) },
                               { "data:hex", HexOf(text) } });
        json close = r.close;
        close.update({ { "func", "client-CloseMerge" }, { "handle", "m" } });
        script.push_back(close);
        scripts.push_back(script);
    }
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < std::size(rows); ++row) {
        const Row& r = rows[row];
        SCOPED_TRACE(r.name);
        // Puts back both text and mode, since an earlier row may have left the file read-only and
        // its mode is part of what is checked.
        WriteFile(ws + "/file.txt", "a\nb\nc\n", 0644);
        size_t from = server.Messages().size();
        RecordingUi ui;
        Run(server, row, ui);
        EXPECT_EQ(ui.errors, std::vector<std::string>{});
        ASSERT_FALSE(ui.infos.empty());
        EXPECT_EQ(ui.infos[0], r.note);
        json reply = Reply(server, from);
        ASSERT_FALSE(reply.is_null());
        EXPECT_EQ(reply["func"], r.reply);
        EXPECT_EQ(ReadFile(ws + "/file.txt"), r.content);
        EXPECT_EQ(Trim(Shell("stat -c %a " + Q(ws + "/file.txt"))), r.mode);
        EXPECT_EQ(Names(ws), "file.txt");
    }
}

TEST_F(ClientMergeTest, SectionBitsThatAreNoNumberFailTheMerge)
{
    // Beyond 32 bits, and within them but above the five section bits.
    const char* const rows[] = { "4294967306", "40" };
    json scripts = json::array();
    // A good block comes first, so the failure falls in the middle of an open merge. The close is
    // still sent and asks for "force", and even that must not accept a merge that has failed.
    for (const char* bits : rows)
        scripts.push_back(json::array({
            { { "func", "client-OpenMerge3" }, { "path", ws + "/file.txt" }, { "handle", "m" } },
            { { "func", "client-WriteMerge" }, { "handle", "m" }, { "bits", "15" }, { "data", "a\n" } },
            { { "func", "client-WriteMerge" }, { "handle", "m" }, { "bits", bits }, { "data", "b\n" } },
            { { "func", "client-CloseMerge" }, { "handle", "m" }, { "mergeConfirm", "dm-MergeOk" },
              { "mergeDecline", "dm-MergeNo" }, { "mergeAuto", "force" } },
        }));
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i]);
        WriteFile(ws + "/file.txt", "a\n", 0644);
        size_t from = server.Messages().size();
        RecordingUi ui;
        Run(server, i, ui);
        // One message in all: the close that follows the bad block does not report the failure
        // again.
        ASSERT_EQ(ui.errors.size(), 1u);
        EXPECT_NE(ui.errors[0].find(std::string("Bad merge section bits: ") + rows[i]), std::string::npos)
            << ui.errors[0];
        json reply = Reply(server, from);
        ASSERT_FALSE(reply.is_null());
        EXPECT_EQ(reply["func"], "dm-MergeNo");
        EXPECT_EQ(ReadFile(ws + "/file.txt"), "a\n");
        EXPECT_EQ(Names(ws), "file.txt");
    }
}

// A marker always stands on a line of its own in the result file, whatever went to base or
// theirs alone before it, so that the search for whole marker lines finds every one.
TEST_F(ClientMergeTest, MarkersStartTheirOwnLineInTheResult)
{
    // The blocks go straight into a ClientMerge without a server, so that the pieces can be cut at
    // places where no line ends.
    struct Row {
        const char* name;
        std::vector<std::pair<int, std::string>> blocks;
        std::string result;
        int markers;
    } rows[] = {
        { "after a base-only block ending its line", { { 15, "a" }, { 1, "b\n" }, { 17, "o\n" }, { 26, "t\n" }, { 28, "y\n" }, { 15, "" } },
          "a\n>>>> ORIGINAL \no\n==== THEIRS \nt\n==== YOURS \ny\n<<<<\n", 4 },
        { "after a theirs-only block without a line end", { { 15, "a\n" }, { 2, "t" }, { 17, "o\n" } },
          "a\n>>>> ORIGINAL \no\n", 1 },
        { "the only marker", { { 15, "a" }, { 1, "b\n" }, { 17, "o\n" } }, "a\n>>>> ORIGINAL \no\n", 1 },
        { "after the user's own last line", { { 15, "a" }, { 17, "o\n" } }, "a\n>>>> ORIGINAL \no\n", 1 },
    };
    RecordingUi ui;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Made anew for each row and destroyed at its end, which is what removes its files before
        // the workspace is listed after the loop.
        std::unique_ptr<ClientMerge> m(ClientMerge::Create(&ui, 1, 1, 1, 1, 1));
        ASSERT_TRUE(m);
        Error e;
        m->Open(StrPtr((ws + "/file.txt").c_str()), &e, nullptr, 0);
        // The closing "<<<<" comes with the next common block, even an empty one as in the first
        // row, which therefore has four markers. The other rows end inside a marked section and
        // have one.
        for (const auto& [bits, data] : r.blocks) {
            std::string b = std::to_string(bits);
            // Points into b, so the string must live until Write has returned.
            StrPtr bitsText(b.c_str());
            m->Write(StrPtr(data.c_str(), int(data.size())), &bitsText, &e);
        }
        m->Close(&e);
        // One Error goes through all the calls, so a failure in any of them is seen here.
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(ReadFile(m->GetResultFile()->Path()->Text()), r.result);
        // GetMarkerCount is called through ClientMerge3, so the cast holds only as long as the
        // arguments given to Create yield that type.
        EXPECT_EQ(static_cast<ClientMerge3*>(m.get())->GetMarkerCount(), r.markers);
        // False because markers remain: the search of the finished file has to find them as whole
        // lines, in agreement with the count kept while writing.
        EXPECT_FALSE(m->VerifyNoMarkers());
    }
    EXPECT_EQ(Names(ws), "");
}

} // namespace
