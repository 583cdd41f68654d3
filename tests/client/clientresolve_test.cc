// The resolve dialogues as a user meets them: the client runs a stand-in server's merge or
// action resolve on a pseudo-terminal (tests/client/ptydialogue.py types the answers), with an
// editor and a merge program that record their arguments and change the file they are given.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "client/standin.h"
#include "common/process.h"
#include "common/scopedenv.h"

using nlohmann::json;

namespace {

// Used for paths that end up in the generated tool scripts as well as in commands run directly, so
// both read a path as one word.
std::string Q(const std::string& s) { return ShellQuote(s); }

// Gives the form for the data:hex key, two digits a byte, so that file contents with NUL bytes can
// travel inside a JSON script: "a\n" becomes 610a.
std::string Hex(const std::string& s)
{
    std::string out;
    // The bytes are taken as unsigned because a negative char would be widened with leading ones:
    // 0xe9 would print as ffffffe9 and be cut to ff by the buffer of three.
    for (unsigned char c : s) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// The part of the three-way prompt that stays the same. Each test adds the suggested answer, as in
// [e]: with a space after it, since the steps and the transcript are matched with the spaces
// included.
const char kPrompt3[] = "Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) ";

// Compared as part of a whole transcript, so every space and blank line counts, the empty line at
// the end included.
const char kHelp3[] =
    "Three-way merge options:\n"
    "\n"
    "    Accept:\n"
    "            at              Keep only changes to their file.\n"
    "            ay              Keep only changes to your file.\n"
    "            am              Keep merged file.\n"
    "            ae              Keep merged and edited file.\n"
    "            a               Keep autoselected file.\n"
    "\n"
    "    Diff:\n"
    "            dt              See their changes alone.\n"
    "            dy              See your changes alone.\n"
    "            dm              See merged changes.\n"
    "            d               Diff your file against merged file.\n"
    "\n"
    "    Edit:\n"
    "            et              Edit their file (read only).\n"
    "            ey              Edit your file (read/write).\n"
    "            e               Edit merged file (read/write).\n"
    "\n"
    "    Misc:\n"
    "            m               Run '$TQMERGE base theirs yours merged'.\n"
    "            s               Skip this file.\n"
    "            h               Print this help message.\n"
    "            ^C              Quit the resolve operation.\n"
    "\n"
    "The autoselected 'accept' option is shown in []'s on the prompt.\n"
    "\n";

// The two-way text differs in substance from the three-way one: it offers no merged file to
// accept, edit or diff, and no merge program.
const char kHelp2[] =
    "Two-way merge options:\n"
    "\n"
    "    Accept:\n"
    "            at              Keep only changes to their file.\n"
    "            ay              Keep only changes to your file.\n"
    "\n"
    "    Diff:\n"
    "            d               Diff their file against yours->\n"
    "\n"
    "    Edit:\n"
    "            et              Edit their file (read/write).\n"
    "            ey              Edit your file (read/write).\n"
    "\n"
    "    Misc:\n"
    "            s               Skip this file.\n"
    "            h               Print this help message.\n"
    "            ^C              Quit the resolve operation.\n"
    "\n";

class ResolveDialogueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fixes the permissions of what the test and its child processes create, whatever the
        // umask of the shell that started it.
        umask(022);
        ws = dir / "ws";
        mkdir(ws.c_str(), 0755);
        std::string tmp = dir / "tmp";
        mkdir(tmp.c_str(), 0755);
        log = dir / "tools.log";
        // The editor records its arguments and leaves one resolved line; the merge program
        // records its arguments with what each file holds and takes theirs as the result.
        WriteFile(dir / "editor", "#!/bin/sh\necho \"editor $#: $*\" >> " + Q(log) + "\nprintf 'resolved\\n' > \"$1\"\n",
                  0755);
        // The contents are logged before the copy, so the log shows the fourth file as the client
        // prepared it and not as the script leaves it. Line ends become spaces, which puts each
        // file on one log line: a, b and c on three lines are logged as "a b c " with a space at
        // the end.
        WriteFile(dir / "merge",
                  "#!/bin/sh\necho \"merge $#\" >> " + Q(log) +
                      "\nfor f in \"$@\"; do echo \"$f: $(cat \"$f\" | tr '\\n' ' ')\" >> " + Q(log) +
                      "; done\ncp \"$2\" \"$4\"\n",
                  0755);
        env.Set("TEMP", tmp);
        env.Set("TMP", tmp);
        env.Set("TQCLIENTPATH", ws);
        env.Set("TQINITROOT", std::nullopt);
        env.Set("TQEDITOR", dir / "editor");
        env.Set("TQMERGE", dir / "merge");
        env.Set("TQPAGER", std::nullopt);
        env.Set("PAGER", std::nullopt);
    }

    // The script of a three-way merge of file.txt, the blocks given as [bits, text].
    json Merge3(const std::vector<std::pair<int, std::string>>& blocks, json extra = json::object())
    {
        // The handle ties the messages together: the blocks and the closing message refer to the
        // merge opened here by the same m.
        json open = { { "func", "client-OpenMerge3" }, { "path", ws + "/file.txt" }, { "handle", "m" },
                      { "baseName", "base" }, { "theirName", "theirs" }, { "yourName", "yours" } };
        json script = json::array({ open });
        for (const auto& [bits, text] : blocks)
            script.push_back({ { "func", "client-WriteMerge" }, { "handle", "m" }, { "bits", std::to_string(bits) },
                               { "data:hex", Hex(text) } });
        // Both names begin with dm-, the prefix by which Reply picks the client's answer out of
        // the recorded messages.
        json close = { { "func", "client-CloseMerge" }, { "handle", "m" }, { "mergeConfirm", "dm-MergeOk" },
                       { "mergeDecline", "dm-MergeNo" } };
        close.update(extra);
        script.push_back(close);
        return script;
    }

    // Runs script `index` on a terminal with the steps; what it showed, temporary names of
    // the workspace as NAME.
    std::string Talk(const StandinServer& server, int index, const json& steps)
    {
        // Each step is a pair, the prompt to wait for and the answer to type. They go through a
        // file because the terminal is driven by a separate Python process.
        WriteFile(dir / "steps.json", steps.dump());
        RunResult r = RunProgram({ "python3", std::string(TQ_SOURCE_DIR "/tests/client/ptydialogue.py"),
                                   dir / "steps.json", std::string(TQ_TEST_HELPER_DIR "/clientterminal_prog"),
                                   server.Address(), std::to_string(index) });
        EXPECT_EQ(r.err, "");
        // The names of temporary files change from run to run, so they are replaced by a fixed
        // word before the transcript is compared as a whole.
        return std::regex_replace(r.out, std::regex(ws + "/tmp\\.[0-9.]+"), "NAME");
    }

    // Returns the first message at or after the index from whose name starts with dm-. It polls,
    // as the server may record the message a little after the client has ended: 200 tries with 50
    // ms between them allow about 10 seconds. After that the result is a JSON null, which callers
    // check before they read any field.
    json Reply(const StandinServer& server, size_t from)
    {
        for (int tries = 0; tries < 200; ++tries) {
            std::vector<json> all = server.Messages();
            for (size_t i = from; i < all.size(); ++i)
                if (all[i]["func"].get<std::string>().rfind("dm-", 0) == 0)
                    return all[i];
            usleep(50000);
        }
        return nullptr;
    }

    // Lists hidden files too, so a temporary file left behind under any name makes the comparison
    // fail.
    std::string Names() { return RunShell("ls -A " + Q(ws)).out; }

    TempDir dir{ "tqtresolve" };
    ScopedEnv env;
    std::string ws, log;
};

// One conflict between common lines: "a", then b against B1 (yours) and B2 (theirs), then "c".
const std::vector<std::pair<int, std::string>> kConflict = {
    { 15, "a\n" }, { 17, "b\n" }, { 26, "B2\n" }, { 28, "B1\n" }, { 15, "c\n" },
};

// Takes the dialogue through wrong answers, help and two questions answered with no, before the
// edited result is accepted. No answer before the final one may change the outcome.
TEST_F(ResolveDialogueTest, ThreeWayConflictAnsweredAtTheTerminal)
{
    WriteFile(ws + "/file.txt", "a\nB1\nc\n");
    StandinServer server(dir.Path(), "serve", json::array({ Merge3(kConflict) }));
    std::string p = std::string(kPrompt3);
    // Accepting theirs would override a change of the user's, so it is confirmed first; maybe
    // repeats the question and n goes back to the prompt. The first empty answer takes the
    // suggested e and runs the editor, after which the suggestion becomes ae. Accepting the merge
    // without the edit is then questioned too, and the last empty answer takes ae.
    json steps = json::array({
        { p + "[e]: ", "x" },
        { p + "[e]: ", "s2" },
        { p + "[e]: ", "?" },
        { p + "[e]: ", "at" },
        { "confirm accept (y/n)? ", "maybe" },
        { "confirm accept (y/n)? ", "n" },
        { p + "[e]: ", "" },
        { p + "[ae]: ", "am" },
        { "confirm accept merge (y/n)? ", "n" },
        { p + "[ae]: ", "" },
    });
    std::string shown = Talk(server, 0, steps);
    // The whole transcript is compared, typed answers included, so an extra or missing prompt is
    // noticed as well as a wrong text.
    EXPECT_EQ(shown, "Diff chunks: 0 yours + 0 theirs + 0 both + 1 conflicting\n" + p + "[e]: x\n" +
                         "Unknown flag.  Try ? for help.\n" + p + "[e]: s2\n" + "Unknown flag.  Try ? for help.\n" +
                         p + "[e]: ?\n" + kHelp3 + p + "[e]: at\n" +
                         "This overrides your changes: confirm accept (y/n)? maybe\n" +
                         "This overrides your changes: confirm accept (y/n)? n\n" + p + "[e]: \n" + p +
                         "[ae]: am\n" + "Use 'ae' to indicate original edits: confirm accept merge (y/n)? n\n" + p +
                         "[ae]: \n" + "status 0\n");
    json reply = Reply(server, 0);
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["func"], "dm-MergeOk");
    EXPECT_EQ(reply["vars"].value("mergeHow", ""), "edit");
    EXPECT_EQ(ReadFile(ws + "/file.txt"), "resolved\n");
    EXPECT_EQ(Names(), "file.txt\n");
    // The editor was given the merged file, a temporary file beside the workspace file.
    EXPECT_EQ(std::regex_replace(ReadFile(log), std::regex(ws + "/tmp\\.[0-9.]+"), "NAME"), "editor 1: NAME\n");
}

TEST_F(ResolveDialogueTest, TheMergeProgramGetsBaseTheirsYoursResult)
{
    // Yours changed the first line, theirs the last: merged is suggested.
    WriteFile(ws + "/file.txt", "A\nb\nc\n");
    // The log below shows where each block goes: 3 to base and theirs, 12 to yours and the result,
    // 15 to all four, 5 to base and yours, 10 to theirs and the result. Base is thus a b c, theirs
    // a b C, yours A b c and the result A b C.
    std::vector<std::pair<int, std::string>> blocks = {
        { 3, "a\n" }, { 12, "A\n" }, { 15, "b\n" }, { 5, "c\n" }, { 10, "C\n" }, { 15, "" },
    };
    StandinServer server(dir.Path(), "serve", json::array({ Merge3(blocks) }));
    std::string p = std::string(kPrompt3);
    // The merge program copies theirs over the result, so the suggestion moves from am to at once
    // it returns. The answer a takes whatever is suggested at that moment and is not asked to
    // confirm.
    json steps = json::array({ { p + "[am]: ", "m" }, { p + "[at]: ", "a" } });
    std::string shown = Talk(server, 0, steps);
    EXPECT_EQ(shown, "Diff chunks: 1 yours + 1 theirs + 0 both + 0 conflicting\n" + p + "[am]: m\n" + p +
                         "[at]: a\nstatus 0\n");
    json reply = Reply(server, 0);
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["vars"].value("mergeHow", ""), "theirs");
    EXPECT_EQ(reply["vars"].value("force", ""), "yes");
    EXPECT_EQ(ReadFile(ws + "/file.txt"), "a\nb\nC\n");
    // The order of the arguments is the contract with the merge program. The first, second and
    // fourth are temporary files, while the third is the workspace file itself.
    EXPECT_EQ(std::regex_replace(ReadFile(log), std::regex(ws + "/tmp\\.[0-9.]+"), "NAME"),
              "merge 4\nNAME: a b c \nNAME: a b C \n" + ws + "/file.txt: A b c \nNAME: A b C \n");
    EXPECT_EQ(Names(), "file.txt\n");
}

TEST_F(ResolveDialogueTest, EditingYourFileDoesNotLoseItToALaterMessage)
{
    WriteFile(ws + "/file.txt", "a\nB1\nc\n");
    json script = Merge3(kConflict);
    // After the merge, the server says something: an informational message.
    script.push_back({ { "func", "client-Message" }, { "code0", std::to_string((1 << 28) | (6 << 10) | 501) },
                       { "fmt0", "file.txt - resolved" } });
    StandinServer server(dir.Path(), "serve", json::array({ script }));
    std::string p = std::string(kPrompt3);
    // The answer ey opens the workspace file itself, so the editor's line is in place before ay is
    // given. Keeping yours must then keep that edit and not bring back the text from before the
    // merge.
    std::string shown = Talk(server, 0, json::array({ { p + "[e]: ", "ey" }, { p + "[e]: ", "ay" } }));
    EXPECT_NE(shown.find("file.txt - resolved"), std::string::npos) << shown;
    json reply = Reply(server, 0);
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["vars"].value("mergeHow", ""), "yours");
    // The edit must still be there after the server's message has been handled, which comes when
    // the merge is already closed.
    EXPECT_EQ(ReadFile(ws + "/file.txt"), "resolved\n");
    EXPECT_EQ(Names(), "file.txt\n");
}

TEST_F(ResolveDialogueTest, TwoWayBinaryMerge)
{
    // The length is given so that the NUL at the end belongs to the content; without it the string
    // would stop after yours.
    WriteFile(ws + "/f.bin", std::string("yours\0", 6));
    json script = json::array({
        { { "func", "client-OpenMerge2" }, { "path", ws + "/f.bin" }, { "handle", "m" }, { "type", "1" } },
        { { "func", "client-WriteMerge" }, { "handle", "m" }, { "data:hex", Hex(std::string("theirs\0", 7)) } },
        { { "func", "client-CloseMerge" }, { "handle", "m" }, { "mergeConfirm", "dm-MergeOk" },
          { "mergeDecline", "dm-MergeNo" } },
    });
    StandinServer server(dir.Path(), "serve", json::array({ script }));
    // No suggestion is shown because the two files differ and there is no base to judge them by.
    // An empty answer is therefore treated as an unknown flag.
    std::string p = "Accept (at/ay) Skip (s) Help (?) : ";
    // The refusal to edit is not an error that ends the dialogue: the same prompt returns after
    // it, as it does after the help and the empty answer, until ay settles the merge.
    json steps = json::array({ { p, "et" }, { p, "?" }, { p, "" }, { p, "ay" } });
    std::string shown = Talk(server, 0, steps);
    EXPECT_EQ(shown, "Non-text file merge.\n" + p + "et\n" + "NAME - can't edit this type of file!\n" + p + "?\n" +
                         kHelp2 + p + "\n" + "Unknown flag.  Try ? for help.\n" + p + "ay\nstatus 0\n");
    json reply = Reply(server, 0);
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["vars"].value("mergeHow", ""), "yours");
    EXPECT_EQ(ReadFile(ws + "/f.bin"), std::string("yours\0", 6));
    EXPECT_EQ(Names(), "f.bin\n");
}

// Identical files: theirs is suggested, shown in brackets as the three-way prompt shows its
// default, and an empty answer takes it.
TEST_F(ResolveDialogueTest, TwoWayMergeShowsItsDefaultInBrackets)
{
    WriteFile(ws + "/f.bin", std::string("same\0", 5));
    json script = json::array({
        { { "func", "client-OpenMerge2" }, { "path", ws + "/f.bin" }, { "handle", "m" }, { "type", "1" } },
        { { "func", "client-WriteMerge" }, { "handle", "m" }, { "data:hex", Hex(std::string("same\0", 5)) } },
        { { "func", "client-CloseMerge" }, { "handle", "m" }, { "mergeConfirm", "dm-MergeOk" },
          { "mergeDecline", "dm-MergeNo" } },
    });
    StandinServer server(dir.Path(), "serve", json::array({ script }));
    std::string p = "Accept (at/ay) Skip (s) Help (?) [at]: ";
    std::string shown = Talk(server, 0, json::array({ { p, "" } }));
    // Checks the end of the transcript alone: the prompt with its suggestion, an empty answer, and
    // a normal finish with no further question.
    EXPECT_NE(shown.find(p + "\nstatus 0\n"), std::string::npos) << shown;
    json reply = Reply(server, 0);
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["vars"].value("mergeHow", ""), "theirs");
}

TEST_F(ResolveDialogueTest, ActionResolve)
{
    json messages = json::array();
    // Script 0 asks the user and script 1 is the preview. In both, the Python script prints one
    // message, which is wrapped in an array to make a complete script.
    for (const char* mode : { "", "preview" }) {
        RunResult r = RunProgram({ "python3", std::string(TQ_SOURCE_DIR "/tests/client/actionresolve.py"), mode });
        ASSERT_EQ(r.status, 0) << r.err;
        messages.push_back(json::array({ json::parse(r.out) }));
    }
    StandinServer server(dir.Path(), "serve", messages);
    // The description is shown again before each prompt, so it appears three times in the first
    // run: at the start, after the unknown answer and after the help.
    const std::string shownEachTime =
        "Resolving filetype change\naccept theirs: text becomes binary\naccept yours: text stays text\n";
    const std::string p = "Accept(a) Skip(s) Help(?) at: ";
    // The letters am mean nothing here, unlike in a three-way merge, and the empty answer takes
    // the suggested at, which the server receives as rOptTheirs.
    std::string shown = Talk(server, 0, json::array({ { p, "am" }, { p, "?" }, { p, "" } }));
    EXPECT_EQ(shown, shownEachTime + p + "am\n" + "Unknown answer am.\n" + shownEachTime + p + "?\n" +
                         "Help on filetype change.\n" + shownEachTime + p + "\nstatus 0\n");
    json reply = Reply(server, 0);
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["func"], "dm-ResolveOk");
    EXPECT_EQ(reply["vars"].value("rUserResult", ""), "rOptTheirs");

    // The first run has left a dm-ResolveOk at the server. Searching from this count on keeps it
    // from being taken for an answer to the preview.
    size_t from = server.Messages().size();
    // No steps are given because the preview shows the choices without asking, and it may send
    // neither an acceptance nor a refusal.
    EXPECT_EQ(Talk(server, 1, json::array()), shownEachTime + "status 0\n");
    for (const json& m : server.Messages())
        EXPECT_NE(m["func"], "dm-ResolveNo");
    EXPECT_TRUE(server.Find("dm-ResolveOk", from).is_null());
}

} // namespace
