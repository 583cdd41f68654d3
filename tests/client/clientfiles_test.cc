// The file handlers driven by the Python stand-in server over loopback into a temporary
// workspace: what the disk holds afterwards (read back with stat, readlink, md5sum and friends),
// what the user was told, and what the server was answered. Every refusal leaves the disk as it
// was, and no temporary file outlives a command.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/clientapi.h"
#include "client/clientdir.h"
#include "client/clientdircache.h"
#include "client/clientprogress.h"
#include "client/clientuser.h"
#include "client/standin.h"
#include "common/filefixture.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "support/error.h"
#include "support/fileioapple.h"
#include "support/filesys.h"

using nlohmann::json;

namespace {

// A progress display that writes what it is shown into a log, one line a call.
class LoggedProgress : public ClientProgress {
public:
    // Logs its own creation, so the "make" line comes before anything else the display is told.
    // DeleteShowsItsProgress compares the whole log in order, which makes a second display or a
    // late description visible as a different list.
    LoggedProgress(std::vector<std::string>* log, int type, int64_t size) : log(log)
    {
        log->push_back("make " + std::to_string(type) + " " + std::to_string(size));
    }
    void SetDescription(const StrPtr& text, int units) override
    {
        // A single space separates the words, so an empty description shows as two spaces in a
        // row: "describe  2" is what the "no path" row of DeleteShowsItsProgress expects.
        log->push_back(std::string("describe ") + text.Text() + " " + std::to_string(units));
    }
    void SetTotal(int64_t total) override { log->push_back("total " + std::to_string(total)); }
    void Update(int64_t position) override { log->push_back("at " + std::to_string(position)); }
    void Done(int result) override { log->push_back("done " + std::to_string(result)); }

private:
    // Borrowed from the test that compares it afterwards, so the vector has to outlive the command
    // that uses the display.
    std::vector<std::string>* log;
};

// The user of a command as the tests see it. Formatted Error objects and plain error text land in
// one list in the order they arrive, while informational output is dropped, so an empty list means
// that nothing was reported as wrong.
class RecordingUi : public ClientUser {
public:
    std::vector<std::string> errors;
    std::vector<std::string>* progress = nullptr;  // displays are handed out only when set
    // Called with the count of file objects made so far, before each is made: the moment
    // between the checks of two paths that a handler names, where a local process may act.
    std::function<void(int made)> beforeMakeFile;
    int filesMade = 0;

    FileSys* MakeFile(int type) override
    {
        // The counter moves only while a hook is set, and it is raised before the hook runs: the
        // first file object calls it with 1, and a hook that tests for 2 acts after the first
        // object exists and before the second does.
        if (beforeMakeFile)
            beforeMakeFile(++filesMade);
        return ClientUser::MakeFile(type);
    }

    ClientProgress* MakeProgressForSize(int type, int64_t size) override
    {
        // A null return means that no display is shown. Every display made in one run writes to
        // the same vector, so calls to several of them would appear interleaved as they happened.
        return progress ? new LoggedProgress(progress, type, size) : nullptr;
    }

    void ReportError(Error* e) override
    {
        StrBuf text;
        // One Error becomes one entry however many lines its text has. Tests that expect an exact
        // number of refusals rely on this when they look at errors.size().
        e->Format(&text, 0);
        errors.push_back(text.Text());
    }
    void WriteInfo(char, const char*) override {}
    void WriteError(const char* text) override { errors.push_back(text); }
};

// Runs a command and returns its output without trailing newlines, as command substitution in a
// shell does, so results compare directly with plain strings. A non-zero exit fails the test but
// doesn't stop it: the caller goes on with whatever was printed.
std::string Shell(const std::string& command)
{
    RunResult r = RunShell(command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

std::string Q(const std::string& s) { return ShellQuote(s); }

// What an entry is, read with outside tools: "missing", "dir", "link TARGET" or
// "file MODE CONTENT".
std::string Describe(const std::string& path)
{
    struct stat sb;
    // lstat doesn't follow a link at the last name, so a link is described as itself and a
    // dangling one is not "missing". Links earlier in the path are followed: ws/d/planted with d
    // leading to out looks for out/planted. A failure of lstat for another reason also reads as
    // "missing".
    if (lstat(path.c_str(), &sb) != 0)
        return "missing";
    if (S_ISDIR(sb.st_mode))
        return "dir";
    // Has to come before the content is read, because opening the path would follow the link and
    // describe its target.
    if (S_ISLNK(sb.st_mode))
        return "link " + Shell("readlink " + Q(path));
    // The mode is octal without a leading zero and the content keeps its final newline, since it
    // doesn't pass through Shell: a file of mode 0600 holding "keep me\n" gives "file 600 keep
    // me\n".
    return "file " + Shell("stat -c %a " + Q(path)) + " " + ReadFile(path);
}

// Every entry below a directory with its type, mode, link target, time and content digest
// (directories without their time, which a temporary file beside a file changes).
std::string Listing(const std::string& dir)
{
    // The snapshot that before-and-after comparisons rest on. Changing into the directory first
    // gives relative names, and sorting removes the dependence on directory order. Modification
    // times are printed with their fraction, so a file rewritten with the same bytes still shows
    // as changed. With no regular file below, find starts no md5sum and the digest part is empty.
    return Shell("cd " + Q(dir) + " && { find . -type d -printf '%p %m\\n'; "
                 "find . ! -type d -printf '%p %y %m %l %T@\\n'; } | sort && "
                 "find . -type f -exec md5sum {} + | sort");
}

// Temporary files left below a directory.
std::string Leftovers(const std::string& dir) { return Shell("find " + Q(dir) + " -name 'tmp.*'"); }

std::string Upper(std::string s)
{
    for (char& c : s)
        c = char(toupper(c));
    return s;
}

// printf %s adds no newline and takes the text literally, so the digest covers exactly the given
// bytes. The cut keeps the 32 hex digits and drops the name column of md5sum. These digests are
// sent in upper case, whereas the sha256 and blob digests in ReceivingAFile go out in lower case
// as the tools print them.
std::string Md5Of(const std::string& text) { return Upper(Shell("printf %s " + Q(text) + " | md5sum | cut -c1-32")); }

// Extra variables may be added but can't replace the function, path or handle, which are set last.
// Open, WriteData and Close all use the handle "h", which ties the three messages of one transfer
// together, so transfers in one script have to follow one another.
json Open(const std::string& path, json vars = json::object())
{
    vars["func"] = "client-OpenFile";
    vars["path"] = path;
    vars["handle"] = "h";
    return vars;
}

json WriteData(const std::string& data) { return { { "func", "client-WriteFile" }, { "handle", "h" }, { "data", data } }; }

// Committing is expressed by the presence of the variable, with an empty value. Leaving the key
// out ends the transfer without putting the file in place, as the two "without commit" rows of
// ReceivingAFile show.
json Close(bool commit = true)
{
    json c = { { "func", "client-CloseFile" }, { "handle", "h" } };
    if (commit)
        c["commit"] = "";
    return c;
}

// One whole transfer as a script: open at index 0, data at index 1, close at index 2. Tests build
// on this layout, some appending or inserting messages and the gzip row rewriting the data message
// at index 1.
json Deliver(const std::string& path, const std::string& data, json vars = json::object(), bool commit = true)
{
    return json::array({ Open(path, vars), WriteData(data), Close(commit) });
}

// The function name is assigned after the variables are taken over, so a "func" among them would
// be overwritten.
json Msg(const std::string& func, json vars)
{
    vars["func"] = func;
    return vars;
}

// What Run brings back from one command: the texts the user saw, in order, and the client's own
// error count, both taken before the connection is closed down.
struct Outcome {
    std::vector<std::string> errors;
    int errorCount = 0;
};

// Ends each line with a newline, the last included. No errors therefore give the empty string, and
// an exact comparison with one message needs "\n" at its end.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

class ClientFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected modes depend on this mask: a file delivered with perms "rw" is expected as
        // 644 and one without perms as 444, whatever mask the test runner started with.
        umask(022);
        ws = dir / "ws";
        out = dir / "out";
        mkdir(ws.c_str(), 0755);
        mkdir(out.c_str(), 0755);
        // The bait for the refusal rows. Its content and its unusual mode 0600 both appear in
        // Describe and Listing, so a write, a chmod or a removal that reached it would be noticed.
        WriteFile(out + "/secret", "keep me\n", 0600);
        // The temporary directory is admitted beside the client path: one of its own, away
        // from the rest of the test's tree.
        std::string tmp = dir / "tmp";
        mkdir(tmp.c_str(), 0755);
        env.Set("TEMP", tmp);
        env.Set("TMP", tmp);
        // Admits only the workspace, which makes "out" the forbidden neighbour. A test that needs
        // another client path sets the variable again before it creates its client.
        env.Set("TQCLIENTPATH", ws);
        env.Set("TQINITROOT", std::nullopt);
    }

    // Plays the script at `index` in one complete session, from Init to Final, with a new
    // ClientApi each time so that no client state passes from one table row to the next. The index
    // travels as the command's only argument.
    Outcome Run(StandinServer& server, size_t index, std::vector<std::string>* progress = nullptr,
                std::function<void(int made)> beforeMakeFile = nullptr)
    {
        ClientApi api;
        api.SetPort(server.Address().c_str());
        Error e;
        api.Init(&e);
        // An EXPECT because the fatal ASSERT macros return without a value and can't be used in a
        // function that returns an Outcome.
        EXPECT_FALSE(e.Test());
        std::string arg = std::to_string(index);
        // Points into `arg`, so the string has to stay alive and unmodified until the command has
        // run.
        char* argv[] = { arg.data() };
        api.SetArgv(1, argv);
        RecordingUi ui;
        ui.progress = progress;
        ui.beforeMakeFile = std::move(beforeMakeFile);
        api.Run("script", &ui);
        // Collected before Final, so the outcome describes the command alone and not the closing
        // of the connection.
        Outcome o;
        o.errorCount = api.GetErrors();
        o.errors = ui.errors;
        api.Final(&e);
        return o;
    }

    // The answers the stand-in received from `from` on, once the client has gone.
    std::vector<std::string> Answers(const StandinServer& server, size_t from)
    {
        // Client and server run independently, so the last answers may still be under way when Run
        // returns. The wait ends when "release2" shows up at or after `from`, or after 100 tries
        // of 50 ms, about five seconds. Running out of time is not reported here; the caller then
        // compares whatever has arrived.
        for (int i = 0; i < 100 && server.Find("release2", from).is_null(); ++i)
            usleep(50000);
        std::vector<std::string> funcs;
        std::vector<json> all = server.Messages();
        for (size_t i = from; i < all.size(); ++i) {
            std::string f = all[i]["func"];
            // Matches only at position 0. Names without the prefix, such as "release2" itself, are
            // left out of the list.
            if (f.rfind("dm-", 0) == 0)
                funcs.push_back(f);
        }
        return funcs;
    }

    TempDir dir{ "tqtfiles" };
    ScopedEnv env;
    std::string ws, out;
};

// One row of ReceivingAFile. The scripts of all rows are built before the server starts and before
// any setup runs, so a script may use the two paths but not what its setup creates.
struct ReceiveCase {
    const char* name;
    std::function<void(const std::string& ws, const std::string& out)> setup;
    std::function<json(const std::string& ws, const std::string& out)> script;
    std::string path;      // below ws, the entry to look at afterwards
    // An empty string skips this check. The row with a link out of the client path uses that,
    // because the link's target contains the temporary directory's name and can't be written into
    // the table; the unchanged listing covers it instead.
    std::string expected;  // Describe() of it
    std::string message;   // a part of the one error reported, or "" for none
};

void Nothing(const std::string&, const std::string&) {}

// Writable, and exactly three bytes without a newline. The digest rows count on this, since they
// hash the text "old" with nothing after it.
void OldFile(const std::string& ws, const std::string&) { WriteFile(ws + "/f", "old", 0644); }

TEST_F(ClientFilesTest, ReceivingAFile)
{
    const std::string notPermitted = "is not inside permitted filesystem path";
    // Without a "digestType" the digest describes the content being sent and is compared after the
    // transfer. With one it describes the file expected on disk and decides whether that file may
    // be replaced at all. The rows below cover a match and a mismatch of both kinds.
    std::vector<ReceiveCase> cases = {
        { "new file in new directories", Nothing,
          [](auto& ws, auto&) { return Deliver(ws + "/a/b/new.txt", "hello\n", { { "time", "1600000000" } }); },
          "a/b/new.txt", "file 444 hello\n", "" },
        { "writable file replaced, made writable", OldFile,
          [](auto& ws, auto&) { return Deliver(ws + "/f", "new", { { "perms", "rw" } }); }, "f", "file 644 new", "" },
        { "read-only file replaced",
          [](auto& ws, auto&) { WriteFile(ws + "/f", "old", 0444); },
          [](auto& ws, auto&) { return Deliver(ws + "/f", "new"); }, "f", "file 444 new", "" },
        { "directory is not replaced",
          [](auto& ws, auto&) { mkdir((ws + "/d").c_str(), 0755); WriteFile(ws + "/d/x", "x"); },
          [](auto& ws, auto&) { return Deliver(ws + "/d", "new"); }, "d", "dir",
          "can't replace a directory with a file." },
        { "link inside the workspace is replaced, its target kept",
          [](auto& ws, auto&) { WriteFile(ws + "/t", "target"); symlink("t", (ws + "/l").c_str()); },
          [](auto& ws, auto&) { return Deliver(ws + "/l", "new"); }, "t", "file 644 target", "" },
        { "link leaving the client path is refused",
          [](auto& ws, auto& out) { symlink((out + "/secret").c_str(), (ws + "/l").c_str()); },
          [](auto& ws, auto&) { return Deliver(ws + "/l", "new"); }, "l", "", notPermitted },
        { "directory link leaving the client path is refused",
          [](auto& ws, auto& out) { symlink(out.c_str(), (ws + "/d").c_str()); },
          [](auto& ws, auto&) { return Deliver(ws + "/d/planted", "new"); }, "d/planted", "missing", notPermitted },
        { "dot-dot leaving the client path is refused", Nothing,
          [](auto& ws, auto&) { return Deliver(ws + "/../out/planted", "new"); }, "planted", "missing",
          notPermitted },
        { "path outside the client path is refused", Nothing,
          [](auto&, auto& out) { return Deliver(out + "/planted", "new"); }, "planted", "missing", notPermitted },
        { "noclobber keeps a writable file", OldFile,
          [](auto& ws, auto&) { return Deliver(ws + "/f", "new", { { "noclobber", "" } }); }, "f", "file 644 old",
          "Can't clobber writable file" },
        { "noclobber false is no noclobber", OldFile,
          [](auto& ws, auto&) { return Deliver(ws + "/f", "new", { { "noclobber", "false" } }); }, "f",
          "file 444 new", "" },
        { "noclobber replaces a read-only file",
          [](auto& ws, auto&) { WriteFile(ws + "/f", "old", 0444); },
          [](auto& ws, auto&) { return Deliver(ws + "/f", "new", { { "noclobber", "" } }); }, "f", "file 444 new",
          "" },
        { "digest verified", OldFile,
          [](auto& ws, auto&) { return Deliver(ws + "/f", "new", { { "digest", Md5Of("new") } }); }, "f",
          "file 444 new", "" },
        { "digest mismatch keeps the old file", OldFile,
          [](auto& ws, auto&) { return Deliver(ws + "/f", "new", { { "digest", Md5Of("other") } }); }, "f",
          "file 644 old", "corrupted during transfer (or bad on the server)" },
        { "modified file is not updated", OldFile,
          [](auto& ws, auto&) {
              // The disk holds "old" but the digest is that of "older", so the file counts as
              // edited by the user and stays, mode 644 included.
              return Deliver(ws + "/f", "new", { { "digestType", "md5" }, { "digest", Md5Of("older") } });
          },
          "f", "file 644 old", "Can't update modified file" },
        { "unmodified file by md5", OldFile,
          [](auto& ws, auto&) {
              return Deliver(ws + "/f", "new", { { "digestType", "md5" }, { "digest", Md5Of("old") } });
          },
          "f", "file 444 new", "" },
        { "unmodified file by sha256", OldFile,
          [](auto& ws, auto&) {
              // A sha256 digest has 64 hex digits; the cut drops the name column that sha256sum
              // prints after them.
              std::string d = Shell("printf old | sha256sum | cut -c1-64");
              return Deliver(ws + "/f", "new", { { "digestType", "sha256" }, { "digest", d } });
          },
          "f", "file 444 new", "" },
        { "unmodified file by blob name", OldFile,
          [](auto& ws, auto&) {
              // Git hashes a header in front of the content, here "blob 3" and a zero byte before
              // the three bytes of "old", so this value differs from a plain digest of the file
              // and checks that the client adds the header as well.
              std::string d = Shell("printf old | git hash-object --stdin");
              return Deliver(ws + "/f", "new", { { "digestType", "GitText" }, { "digest", d } });
          },
          "f", "file 444 new", "" },
        { "without commit the old file stays", OldFile,
          [](auto& ws, auto&) { return Deliver(ws + "/f", "new", json::object(), false); }, "f", "file 644 old", "" },
        { "without commit no new file", Nothing,
          [](auto& ws, auto&) { return Deliver(ws + "/n", "new", json::object(), false); }, "n", "missing", "" },
        { "symbolic link received", Nothing,
          [](auto& ws, auto&) { return Deliver(ws + "/l", "target\n", { { "type", "4" } }); }, "l", "link target",
          "" },
        { "symbolic link replacing a file", OldFile,
          [](auto& ws, auto&) { return Deliver(ws + "/f", "elsewhere\n", { { "type", "4" } }); }, "f",
          "link elsewhere", "" },
        { "symbolic link leaving the client path is refused", Nothing,
          [](auto& ws, auto&) { return Deliver(ws + "/l", "../out/secret\n", { { "type", "4" } }); }, "l",
          "missing", notPermitted },
        { "gzip stream type lands uncompressed", Nothing,
          [](auto& ws, auto&) {
              // Starts from an ordinary delivery with empty data and then replaces the data
              // message. Compressed bytes are generally not valid UTF-8 and couldn't be carried in
              // a JSON string, so they go as hex under another key.
              json script = Deliver(ws + "/z", "", { { "type", "101" } });
              script[1].erase("data");
              // The -v keeps od from folding repeated lines into an asterisk, and tr removes the
              // spacing, which leaves one unbroken run of hex digits.
              script[1]["data:hex"] =
                  Shell("printf 'plain content\\n' | gzip -c | od -An -tx1 -v | tr -d ' \\n'");
              return script;
          },
          "z", "file 444 plain content\n", "" },
        { "transfer cut short keeps the old file", OldFile,
          [](auto& ws, auto&) {
              // Data arrives but no close follows, because the server drops the connection
              // instead. The seven bytes of "partial" must not reach the file, and the temporary
              // file that held them has to be gone.
              return json::array({ Open(ws + "/f"), WriteData("partial"), json{ { "func", "!close" } } });
          },
          "f", "file 644 old", "Partner exited unexpectedly." },
    };
    // Built in the order of the table, so the row number used in the loop below also selects the
    // script. Filtering or reordering one without the other would pair a setup with the wrong
    // script.
    json scripts = json::array();
    for (const ReceiveCase& c : cases)
        scripts.push_back(c.script(ws, out));
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        const ReceiveCase& c = cases[row];
        SCOPED_TRACE(c.name);
        // Empties the workspace but keeps the directory itself. The first pattern skips hidden
        // names and the second picks them up without matching "." or "..". A pattern that matches
        // nothing is no failure, thanks to -f.
        Shell("rm -rf " + Q(ws) + "/* " + Q(ws) + "/.[!.]*");
        c.setup(ws, out);
        // Both snapshots are taken after the setup, so what the row itself planted belongs to the
        // state that must survive.
        std::string outside = Listing(out);
        std::string before = Listing(ws);
        Outcome o = Run(server, row);
        std::string messages = Joined(o.errors);
        // A row without a message demands complete silence. A row with one looks only for a part
        // of the text, because the full message also carries paths that differ from run to run.
        if (c.message.empty()) {
            EXPECT_EQ(messages, "");
        } else {
            EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
            // A refusal leaves the workspace as it was.
            EXPECT_EQ(Listing(ws), before);
        }
        if (!c.expected.empty()) {
            EXPECT_EQ(Describe(ws + "/" + c.path), c.expected);
        }
        // Checked for successful rows as well as refused ones: nothing a server sends in this
        // table may alter the neighbouring directory.
        EXPECT_EQ(Listing(out), outside);
        EXPECT_EQ(Leftovers(ws), "");
    }
}

TEST_F(ClientFilesTest, DeliveredFileCarriesTheServersTimeAndMode)
{
    // Perms "rw" under the mask 022 give 644, and the time is in seconds since the epoch, the same
    // unit that stat prints for %Y, so both values can be compared as text.
    StandinServer server(dir.Path(), "serve",
                         json::array({ Deliver(ws + "/t.txt", "x", { { "time", "1500000000" }, { "perms", "rw" } }) }));
    EXPECT_EQ(Run(server, 0).errors, std::vector<std::string>{});
    EXPECT_EQ(Shell("stat -c '%a %Y' " + Q(ws + "/t.txt")), "644 1500000000");
}

TEST_F(ClientFilesTest, AckAfterCloseReturnsTheSyncTime)
{
    json script = Deliver(ws + "/t.txt", "x", { { "time", "1500000000" } });
    // Placed after the close in the same script, because the time it reports is that of the file
    // just put in place.
    script.push_back(Msg("client-Ack", { { "confirm", "dm-Synced" } }));
    StandinServer server(dir.Path(), "serve", json::array({ script }));
    Run(server, 0);
    // Called for its wait only. Without it the search below could run before the server has
    // recorded the acknowledgement.
    Answers(server, 0);
    json ack = server.Find("dm-Synced");
    // Stops the test here if no answer came, since the next line reads a member of it.
    ASSERT_FALSE(ack.is_null());
    EXPECT_EQ(ack["vars"].value("syncTime", ""), "1500000000");
}

// The totals of received files go at "release" to the function the protocol message named,
// and nowhere when it named none.
TEST_F(ClientFilesTest, ReceivedTotalsGoOnlyToANamedStatisticsFunction)
{
    json named = Deliver(ws + "/t.txt", "hello\n");
    // Goes in front of the delivery, so the client knows the function's name before the file
    // arrives and the totals are due.
    named.insert(named.begin(), Msg("protocol", { { "server2", "46" }, { "clientStatsFunc", "dm-Stats" } }));
    StandinServer server(dir.Path(), "serve", json::array({ Deliver(ws + "/u.txt", "hello\n"), named }));

    Run(server, 0);
    Answers(server, 0);
    // An answer sent although no function was named would appear as a message with an empty
    // function name, so that is what is looked for.
    for (const json& m : server.Messages())
        EXPECT_NE(m["func"], "") << m.dump();

    // Taken after the first client has gone, so its late messages can't be mistaken for those of
    // the second run. That run delivers one file of six bytes, "hello" and a newline, hence the
    // totals "1" and "6".
    size_t from = server.Messages().size();
    Run(server, 1);
    Answers(server, from);
    json stats = server.Find("dm-Stats", from);
    ASSERT_FALSE(stats.is_null());
    EXPECT_EQ(stats["vars"].value("recvFileCount", ""), "1");
    EXPECT_EQ(stats["vars"].value("recvFileBytes", ""), "6");
}

TEST_F(ClientFilesTest, NullSyncChangesNothing)
{
    OldFile(ws, out);
    std::string before = Listing(ws);
    StandinServer server(dir.Path(), "serve", json::array({ Deliver(ws + "/f", "new") }));
    // The script is a normal committed delivery that would otherwise leave "file 444 new" in place
    // of the old file. With the tunable on, the command still finishes without an error, and the
    // listing, times included, has to be identical.
    ScopedTunable nullsync("filesys.client.nullsync", 1);
    EXPECT_EQ(Run(server, 0).errors, std::vector<std::string>{});
    EXPECT_EQ(Listing(ws), before);
}

// Like ReceiveCase, but a row may inspect several entries, named from the test directory so that
// both "ws/" and "out/" can be reached. The answers are compared as a complete ordered list: an
// empty one means that no dm- function may have been called.
struct HandlerCase {
    const char* name;
    std::function<void(const std::string& ws, const std::string& out)> setup;
    std::function<json(const std::string& ws, const std::string& out)> script;
    std::vector<std::pair<std::string, std::string>> expected;  // path below the test dir -> Describe()
    std::string message;                                        // part of the error, or ""
    std::vector<std::string> answers;                           // dm- functions the server received
};

TEST_F(ClientFilesTest, OneFileHandlers)
{
    // One file at the bottom of two directories. Deleting it empties b and then a, so the rows can
    // tell whether the removal climbs both levels and stops at the workspace.
    auto deep = [](const std::string& ws, const std::string&) {
        mkdir((ws + "/a").c_str(), 0755);
        mkdir((ws + "/a/b").c_str(), 0755);
        WriteFile(ws + "/a/b/c", "c");
    };
    auto link = [](const std::string& ws, const std::string& out) {
        symlink((out + "/secret").c_str(), (ws + "/l").c_str());
    };
    const std::string notPermitted = "is not inside permitted filesystem path";
    std::vector<HandlerCase> cases = {
        { "delete", OldFile,
          [](auto& ws, auto&) { return json::array({ Msg("client-DeleteFile", { { "path", ws + "/f" }, { "confirm", "dm-Done" } }) }); },
          { { "ws/f", "missing" } }, "", { "dm-Done" } },
        { "delete removes emptied directories up to the client root", deep,
          [](auto& ws, auto&) { return json::array({ Msg("client-DeleteFile", { { "path", ws + "/a/b/c" }, { "rmdir", "" } }) }); },
          { { "ws/a", "missing" }, { "ws", "dir" } }, "", {} },
        { "rmdir false keeps directories", deep,
          [](auto& ws, auto&) { return json::array({ Msg("client-DeleteFile", { { "path", ws + "/a/b/c" }, { "rmdir", "false" } }) }); },
          { { "ws/a/b/c", "missing" }, { "ws/a/b", "dir" } }, "", {} },
        { "delete of a modified file declines", OldFile,
          [](auto& ws, auto&) {
              // Both answers are offered, and only the declining one may be used. The digest is
              // that of "other" while the disk holds "old", so the file counts as modified and
              // stays.
              return json::array({ Msg("client-DeleteFile", { { "path", ws + "/f" }, { "handle", "h" }, { "digestType", "md5" },
                                                               { "digest", Md5Of("other") }, { "confirm", "dm-Done" },
                                                               { "decline", "dm-Declined" } }) });
          },
          { { "ws/f", "file 644 old" } }, "Can't delete modified file", { "dm-Declined" } },
        { "delete outside is refused and declined", Nothing,
          [](auto&, auto& out) {
              return json::array({ Msg("client-DeleteFile", { { "path", out + "/secret" }, { "handle", "h" },
                                                               { "confirm", "dm-Done" }, { "decline", "dm-Declined" } }) });
          },
          { { "out/secret", "file 600 keep me\n" } }, notPermitted, { "dm-Declined" } },
        { "delete reverting a move where a directory of two entries stands declines",
          [](auto& ws, auto&) {
              // The second argument is a parameter that OldFile doesn't use. The directory gets
              // two entries because the row is about one that holds more than a single file.
              OldFile(ws, "");
              mkdir((ws + "/d").c_str(), 0755);
              WriteFile(ws + "/d/1", "1");
              WriteFile(ws + "/d/2", "2");
          },
          [](auto& ws, auto&) {
              return json::array({ Msg("client-DeleteFile", { { "path", ws + "/f" }, { "revertmovermdir", ws + "/d" }, { "handle", "h" },
                                                               { "confirm", "dm-Done" }, { "decline", "dm-Declined" } }) });
          },
          { { "ws/f", "file 644 old" } }, "/ws/d is not empty.", { "dm-Declined" } },
        // A link there is no directory, whatever it leads to.
        { "delete reverting a move where a link to such a directory stands",
          [](auto& ws, auto&) {
              OldFile(ws, "");
              mkdir((ws + "/d").c_str(), 0755);
              WriteFile(ws + "/d/1", "1");
              WriteFile(ws + "/d/2", "2");
              // Leads to the same crowded directory as in the row before, but through a link.
              // Since the name itself is a link, its target isn't counted and the delete goes
              // ahead, leaving both files in d.
              symlink("d", (ws + "/r").c_str());
          },
          [](auto& ws, auto&) {
              return json::array({ Msg("client-DeleteFile", { { "path", ws + "/f" }, { "revertmovermdir", ws + "/r" }, { "handle", "h" },
                                                               { "confirm", "dm-Done" }, { "decline", "dm-Declined" } }) });
          },
          { { "ws/f", "missing" }, { "ws/d/2", "file 644 2" } }, "", { "dm-Done" } },
        // A directory the client may not reach is not counted: the delete stops with the reason.
        { "delete reverting a move where the directory named lies outside keeps the file",
          [](auto& ws, auto& out) {
              OldFile(ws, "");
              // With "secret" this makes two entries, so a client that did count the directory
              // would complain that it is not empty. The row expects the path refusal instead,
              // which shows that the check comes before the count. The file stays in "out" for
              // later rows, which is harmless because each takes its snapshot after its setup.
              WriteFile(out + "/1", "1");
          },
          [](auto& ws, auto& out) {
              return json::array({ Msg("client-DeleteFile", { { "path", ws + "/f" }, { "revertmovermdir", out }, { "handle", "h" },
                                                               { "confirm", "dm-Done" }, { "decline", "dm-Declined" } }) });
          },
          { { "ws/f", "file 644 old" } }, notPermitted, { "dm-Declined" } },
        { "delete of a link removes the link only", link,
          [](auto& ws, auto&) { return json::array({ Msg("client-DeleteFile", { { "path", ws + "/l" }, { "type", "4" } }) }); },
          { { "ws/l", "missing" }, { "out/secret", "file 600 keep me\n" } }, "", {} },
        { "chmod with time", OldFile,
          [](auto& ws, auto&) {
              return json::array({ Msg("client-ChmodFile", { { "path", ws + "/f" }, { "perms", "ro" }, { "time", "1400000000" },
                                                              { "confirm", "dm-Done" } }) });
          },
          { { "ws/f", "file 444 old" } }, "", { "dm-Done" } },
        { "chmod through a link to a workspace file changes that file",
          [](auto& ws, auto&) {
              // Starts read-only so that the change to 644 is visible on the target. The link has
              // to survive, unlike in ReceivingAFile, where a delivery to a link replaces the link
              // and leaves its target alone.
              WriteFile(ws + "/t", "t", 0444);
              symlink("t", (ws + "/l").c_str());
          },
          [](auto& ws, auto&) {
              return json::array({ Msg("client-ChmodFile", { { "path", ws + "/l" }, { "perms", "rw" }, { "confirm", "dm-Done" } }) });
          },
          { { "ws/t", "file 644 t" }, { "ws/l", "link t" } }, "", { "dm-Done" } },
        { "chmod through a link leaving the client path is refused", link,
          [](auto& ws, auto&) { return json::array({ Msg("client-ChmodFile", { { "path", ws + "/l" }, { "perms", "rw" } }) }); },
          { { "out/secret", "file 600 keep me\n" } }, notPermitted, {} },
        { "move into new directories", OldFile,
          [](auto& ws, auto&) {
              // The directory n doesn't exist yet, so the move has to create it before the rename
              // can succeed.
              return json::array({ Msg("client-MoveFile", { { "path", ws + "/f" }, { "path2", ws + "/n/g" }, { "confirm", "dm-Moved" } }) });
          },
          { { "ws/f", "missing" }, { "ws/n/g", "file 644 old" } }, "", { "dm-Moved" } },
        { "move onto an existing file", [](auto& ws, auto&) { WriteFile(ws + "/f", "old"); WriteFile(ws + "/g", "g"); },
          [](auto& ws, auto&) {
              return json::array({ Msg("client-MoveFile", { { "path", ws + "/f" }, { "path2", ws + "/g" }, { "confirm", "dm-Moved" } }) });
          },
          { { "ws/f", "file 644 old" }, { "ws/g", "file 644 g" } }, "can't overwrite existing file.", {} },
        { "forced move onto an existing file", [](auto& ws, auto&) { WriteFile(ws + "/f", "old"); WriteFile(ws + "/g", "g"); },
          [](auto& ws, auto&) {
              // Force is a flag by presence, with an empty value. It is the only difference from
              // the row above, where both files stay and no confirmation is sent.
              return json::array({ Msg("client-MoveFile", { { "path", ws + "/f" }, { "path2", ws + "/g" }, { "force", "" },
                                                             { "confirm", "dm-Moved" } }) });
          },
          { { "ws/f", "missing" }, { "ws/g", "file 644 old" } }, "", { "dm-Moved" } },
        { "move onto a directory of two entries that holds it",
          [](auto& ws, auto&) {
              // The file to be moved is itself one of the two entries, so y would still be in the
              // directory after x had left. The move therefore can't put a file in the directory's
              // place.
              mkdir((ws + "/d").c_str(), 0755);
              WriteFile(ws + "/d/x", "x");
              WriteFile(ws + "/d/y", "y");
          },
          [](auto& ws, auto&) {
              return json::array({ Msg("client-MoveFile", { { "path", ws + "/d/x" }, { "path2", ws + "/d" }, { "confirm", "dm-Moved" } }) });
          },
          { { "ws/d/x", "file 644 x" } }, "/ws/d is not empty.", {} },
        { "move of a missing file", Nothing,
          [](auto& ws, auto&) {
              return json::array({ Msg("client-MoveFile", { { "path", ws + "/f" }, { "path2", ws + "/g" }, { "confirm", "dm-Moved" } }) });
          },
          { { "ws/g", "missing" } }, "- file does not exist.", {} },
        { "move out of the client path is refused", OldFile,
          [](auto& ws, auto& out) {
              return json::array({ Msg("client-MoveFile", { { "path", ws + "/f" }, { "path2", out + "/f" }, { "confirm", "dm-Moved" } }) });
          },
          { { "ws/f", "file 644 old" }, { "out/f", "missing" } }, notPermitted, {} },
        { "convert outside is refused", Nothing,
          [](auto&, auto& out) {
              return json::array({ Msg("client-ConvertFile", { { "path", out + "/secret" }, { "perms", "rw" },
                                                                { "charset1", "iso8859-1" }, { "charset2", "utf8" } }) });
          },
          { { "out/secret", "file 600 keep me\n" } }, notPermitted, {} },
        { "convert with an unknown character set", OldFile,
          [](auto& ws, auto&) {
              // The unknown name has to be noticed before the file is touched: the bytes and the
              // mode 644 stay as they were, although the request also asks for a change of
              // permissions.
              return json::array({ Msg("client-ConvertFile", { { "path", ws + "/f" }, { "perms", "rw" },
                                                                { "charset1", "klingon" }, { "charset2", "utf8" } }) });
          },
          { { "ws/f", "file 644 old" } }, "from klingon to utf8 failed -- correct before proceeding.", {} },
    };
    json scripts = json::array();
    for (const HandlerCase& c : cases)
        scripts.push_back(c.script(ws, out));
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        const HandlerCase& c = cases[row];
        SCOPED_TRACE(c.name);
        Shell("rm -rf " + Q(ws) + "/* " + Q(ws) + "/.[!.]*");
        // These rows act on "out" as well, so its state is restored too. The secret is written
        // again and a file that a move may have placed there is removed, which keeps a failure in
        // one row from spreading to the following ones.
        WriteFile(out + "/secret", "keep me\n", 0600);
        Shell("rm -rf " + Q(out + "/f"));
        c.setup(ws, out);
        // Joins both trees into one string, because a refused move or delete could have gone wrong
        // on either side.
        std::string before = Listing(ws) + Listing(out);
        // Remembered before the run so that only this row's answers are compared; the server keeps
        // the messages of all rows in one list.
        size_t seen = server.Messages().size();
        Outcome o = Run(server, row);
        std::string messages = Joined(o.errors);
        if (c.message.empty()) {
            EXPECT_EQ(messages, "");
        } else {
            EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
            EXPECT_EQ(Listing(ws) + Listing(out), before);
        }
        for (const auto& [path, state] : c.expected)
            EXPECT_EQ(Describe(dir / path), state) << path;
        EXPECT_EQ(Answers(server, seen), c.answers);
        EXPECT_EQ(Leftovers(ws) + Leftovers(out), "");
    }
}

// A delete shows its one file done, or failed (after a fatal error too), as the other file
// handlers show theirs.
TEST_F(ClientFilesTest, DeleteShowsItsProgress)
{
    WriteFile(ws + "/f", "old");
    WriteFile(ws + "/g", "old");
    // Four scripts in the order of the rows below: a delete that succeeds, one refused because the
    // digest differs, one with no path, and one with a path but a type code that can't be parsed.
    // The last two end in a fatal error.
    StandinServer server(dir.Path(), "serve",
                         json::array({ json::array({ Msg("client-DeleteFile", { { "path", ws + "/f" } }) }),
                                       json::array({ Msg("client-DeleteFile", { { "path", ws + "/g" }, { "handle", "h" },
                                                                                { "digestType", "md5" },
                                                                                { "digest", Md5Of("other") } }) }),
                                       json::array({ Msg("client-DeleteFile", { { "type", "binary-and-more" } }) }),
                                       json::array({ Msg("protocol", { { "server2", "60" } }),
                                                     Msg("client-DeleteFile", { { "path", ws + "/f" },
                                                                                { "type", "binary-and-more" } }) }) }));
    // The expected logs differ at their end. Success moves to position 1 and finishes with "done
    // 1"; a failure skips the position and finishes with "done 2". The opening lines are the same
    // in all four, even where the handler ends early.
    struct Row {
        const char* name;
        std::vector<std::string> shown;
    } rows[] = {
        { "removed", { "make 7 0", "describe " + ws + "/f 2", "total 1", "at 1", "done 1" } },
        { "refused", { "make 7 0", "describe " + ws + "/g 2", "total 1", "done 2" } },
        // A fatal error ends the handler early; the display still learns that it failed.
        { "no path", { "make 7 0", "describe  2", "total 1", "done 2" } },
        { "bad type code", { "make 7 0", "describe " + ws + "/f 2", "total 1", "done 2" } },
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        std::vector<std::string> shown;
        Run(server, i, &shown);
        EXPECT_EQ(shown, rows[i].shown);
    }
}

// A move refused after its directories were made removes them again, but only the ones it made:
// an empty directory of the user's exchanged with one of them (as a local process may, between
// the two steps) stays, and so does everything above it.
TEST_F(ClientFilesTest, RemovingWhatAMoveMadeSparesADirectorySwappedIn)
{
    // Not connected to a server: the directory functions are called directly, which lets the test
    // act between making the directories and removing them.
    ClientApi api;
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeText));
    // Neither n nor m exists, so holding the file has to make two directories, which the size
    // check below confirms.
    f->Set(StrPtr((ws + "/n/m/f").c_str()));
    std::vector<ClientDir::Made> made;
    ASSERT_TRUE(ClientDir::Hold(api.GetClient(), f.get(), true, &made));
    ASSERT_EQ(made.size(), 2u);
    std::string users = ws + "/users";
    ASSERT_EQ(mkdir(users.c_str(), 0755), 0);
    // Exchanges the two directories in one step. Afterwards ws/n/m names the user's directory and
    // ws/users the one that was made, though both are empty and look alike, so only the identity
    // of a directory can tell them apart.
    ASSERT_EQ(renameat2(AT_FDCWD, (ws + "/n/m").c_str(), AT_FDCWD, users.c_str(), RENAME_EXCHANGE), 0);
    ClientDir::RemoveMade(made);
    EXPECT_EQ(Describe(ws + "/n/m"), "dir");
    // The directory made, now under the user's name, is the user's to keep or remove.
    EXPECT_EQ(Describe(users), "dir");

    // Undisturbed, both go.
    made.clear();
    // The list was cleared first, so it names only the directories made for this second path.
    // Checking p alone is enough, since p can't be gone while q is still inside it.
    f->Set(StrPtr((ws + "/p/q/f").c_str()));
    ASSERT_TRUE(ClientDir::Hold(api.GetClient(), f.get(), true, &made));
    ClientDir::RemoveMade(made);
    EXPECT_EQ(Describe(ws + "/p"), "missing");
}

// A directory is counted where the path's check finds it, reached from the root that admits it
// without following a link at its name: a link there, or one on the way that leaves the client
// path, counts as no directory at all, whatever it leads to.
TEST_F(ClientFilesTest, CountingADirectoryFollowsNoLinkAtItsName)
{
    // The two directories named "full" hold different numbers of entries, three at the top and two
    // under sub, so the result also tells which one was reached. The link M is a directory on the
    // way, "in" and "outward" are links at the final name, and L leaves the client path.
    Shell("cd " + Q(ws) + " && mkdir full empty sub sub/full && touch full/1 full/2 full/3 sub/full/1 sub/full/2 f"
          " && ln -s full in && ln -s sub M && ln -s " + Q(out) + " L && mkdir " + Q(out + "/crowded") +
          " && touch " + Q(out + "/crowded") + "/1 " + Q(out + "/crowded") + "/2 && ln -s " + Q(out + "/crowded") + " outward");
    struct Row {
        const char* name;
        std::string path;
        int entries;
    } rows[] = {
        { "directory", ws + "/full", 3 },
        { "empty directory", ws + "/empty", 0 },
        { "file", ws + "/f", 0 },
        { "missing", ws + "/none", 0 },
        { "a link on the way inside the client path", ws + "/M/full", 2 },
        { "a link at the name to a directory inside", ws + "/in", 0 },
        { "a link at the name to a directory outside", ws + "/outward", 0 },
        { "a link on the way leaving the client path", ws + "/L/crowded", 0 },
        { "outside the client path", out + "/crowded", 0 },
    };
    ClientApi api;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Error e;
        // Every refusal in the table comes back as 0 with no error set. A caller can't tell
        // "empty" from "not reachable" by this call alone and has to check the path separately, as
        // the delete rows with "revertmovermdir" require.
        EXPECT_EQ(api.GetClient()->CountDirEntries(StrPtr(r.path.c_str()), &e), r.entries);
        EXPECT_EQ(ErrorText(e), "");
    }
}

// A directory moved nearer the root carries links whose meaning hangs on its depth. When the
// directory it is in moves away meanwhile (a local process, here between the checks of the two
// names), its depth can no longer be judged: the move is refused rather than let a link inside
// lead out of the client path.
TEST_F(ClientFilesTest, MovedDirectoryWhoseDepthIsLostStays)
{
    // From ws/a/b the link climbs two levels to ws and names ws/x, which is inside. Moved to ws/b,
    // the same text would climb to the directory above the workspace and lead outside.
    Shell("mkdir -p " + Q(ws + "/a/b") + " && ln -s ../../x " + Q(ws + "/a/b/ln"));
    StandinServer server(dir.Path(), "serve",
                         json::array({ json::array({ Msg("client-MoveFile", { { "path", ws + "/a/b" }, { "path2", ws + "/b" },
                                                                               { "confirm", "dm-Moved" } }) }) }));
    Outcome o = Run(server, 0, nullptr, [&](int made) {
        // Acts just before the second file object is made. Renaming a to c takes the source's
        // parent from under the name the handler was given.
        if (made == 2) {
            ASSERT_EQ(rename((ws + "/a").c_str(), (ws + "/c").c_str()), 0);
        }
    });
    std::string messages = Joined(o.errors);
    EXPECT_NE(messages.find("is not inside permitted filesystem path"), std::string::npos) << messages;
    // The source is looked for under c, where the rename put it. The link text is unchanged and
    // nothing appeared at the target.
    EXPECT_EQ(Describe(ws + "/c/b/ln"), "link ../../x");
    EXPECT_EQ(Describe(ws + "/b"), "missing");
}

// Whether a thread of this process waits in the kernel on the futex word at `word`.
bool SomeThreadWaitsOn(const void* word)
{
    char address[32];
    // The kernel prints system call arguments in hex with a 0x prefix, so the address is formatted
    // the same way. The space added after it makes the match end with the whole number: 0x7f10
    // would otherwise match 0x7f100 too.
    std::snprintf(address, sizeof address, "%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(word)));
    std::string futex = std::to_string(SYS_futex) + " " + address + " ";
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
    // A null directory handle ends the loop at once and the answer is false.
    while (const dirent* t = tasks ? readdir(tasks.get()) : nullptr) {
        std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/syscall");
        std::string line;
        // A line begins with the call's number and its first argument, which for futex is the
        // address waited on. A thread that isn't blocked shows no such line, and an entry whose
        // file can't be read, for instance because the thread has just ended, is skipped.
        if (std::getline(in, line) && line.rfind(futex, 0) == 0)
            return true;
    }
    return false;
}

// A move holds the lock that keeps it from falling between another connection's check of a link
// and the link's making: while that lock is taken, the move waits for it (seen as the kernel
// sees it, a thread asleep on the lock), and it goes ahead once the lock is free.
TEST_F(ClientFilesTest, MoveWaitsForTheLinkLock)
{
    WriteFile(ws + "/f", "f");
    StandinServer server(dir.Path(), "serve",
                         json::array({ json::array({ Msg("client-MoveFile", { { "path", ws + "/f" }, { "path2", ws + "/g" },
                                                                               { "confirm", "dm-Moved" } }) }) }));
    // Set up by hand instead of through Run, because the test needs the lock of this very client
    // while its command is under way.
    ClientApi api;
    api.SetPort(server.Address().c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test());
    std::string arg = "0";
    char* argv[] = { arg.data() };
    api.SetArgv(1, argv);
    // The mutex is recursive, so the thread that holds it could take it again without waiting. The
    // command therefore has to run on a thread of its own, or the move would pass straight
    // through.
    std::recursive_mutex& lock = api.GetClient()->DirCache().LinkLock();
    std::unique_lock<std::recursive_mutex> taken(lock);
    std::atomic<bool> ended { false };
    RecordingUi ui;
    std::thread command([&] {
        api.Run("script", &ui);
        ended = true;
    });
    bool waits = false;
    // Looks every 10 ms for up to 6000 rounds, about a minute, and stops early when the command
    // ends or the wait is seen. Polling the kernel's view avoids guessing how long the command
    // needs to reach the lock.
    for (int i = 0; i < 6000 && !ended && !waits; ++i) {
        usleep(10000);
        // With glibc the native handle points to the mutex object, whose first word is the one
        // threads sleep on, so its address can serve as the futex address.
        waits = SomeThreadWaitsOn(lock.native_handle());
    }
    // Non-fatal on purpose: returning here would destroy a thread that is still joinable, which
    // terminates the whole process.
    EXPECT_FALSE(ended) << "the move went ahead while the lock was taken";
    EXPECT_TRUE(waits);
    EXPECT_EQ(Describe(ws + "/g"), "missing");
    // Has to come before the join, as the command can't finish while this thread holds the lock.
    taken.unlock();
    command.join();
    EXPECT_EQ(Describe(ws + "/g"), "file 644 f");
    EXPECT_EQ(ui.errors, std::vector<std::string>{});
    api.Final(&e);
}

// The protected files follow the settings as they are loaded again: once the enviro file names
// more of them, a change of directory (which loads the settings again) protects those from the
// next command on.
TEST_F(ClientFilesTest, ProtectedFilesFollowTheSettingsLoadedAgain)
{
    // Two deliveries of the same file name into different directories, so the results of both
    // commands can be examined at the end.
    StandinServer server(dir.Path(), "serve",
                         json::array({ Deliver(ws + "/a/planted.txt", "1"), Deliver(ws + "/b/planted.txt", "2") }));
    std::string enviro = dir / "enviro";
    // Exists but is empty while the client starts, so the first delivery is judged by the default
    // list and goes through.
    WriteFile(enviro, "");
    env.Set("TQENVIRO", enviro);
    env.Set("TQCONFIG", ".tqcfg");
    ClientApi api;
    api.SetPort(server.Address().c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test());
    std::vector<std::string> said;
    // Both commands use one client. A new one would read the settings anyway and prove nothing
    // about loading them again.
    for (const char* index : { "0", "1" }) {
        if (*index == '1') {
            // The setting is written under a name that contains the server's address, while the
            // message expected below names it without that part. The added pattern matches
            // b/planted.txt in the second script.
            WriteFile(enviro, "TQ_" + server.Address() + "_SYSTEMIGNORE=$defaults;*/planted.txt\n");
            api.SetCwd(ws.c_str());
        }
        std::string arg = index;
        char* argv[] = { arg.data() };
        api.SetArgv(1, argv);
        RecordingUi ui;
        api.Run("script", &ui);
        said.push_back(Joined(ui.errors));
    }
    api.Final(&e);
    EXPECT_EQ(said[0], "");
    EXPECT_EQ(said[1], "File " + ws + "/b/planted.txt is protected by 'TQ_SYSTEMIGNORE'\n");
    EXPECT_EQ(Describe(ws + "/a/planted.txt"), "file 444 1");
    EXPECT_EQ(Describe(ws + "/b/planted.txt"), "missing");
}

// A name checked while it led somewhere harmless may lead to a protected file by the time it is
// held: another worker re-points a link on the way between the two. The hold judges what it
// reached, so the act that follows, whichever it is, leaves the trust file as it was.
TEST_F(ClientFilesTest, AHoldJudgesWhatItReachedNotWhatWasChecked)
{
    std::string trust = ws + "/conf/trust";
    env.Set("TQTRUST", trust);
    // Each act gets the held file after the link has been switched. Whether it reports an error is
    // left open; what counts is the state of the disk, and for the read that no content came out.
    struct Case {
        const char* name;
        std::function<void(Client* c, FileSys* held, Error* e)> act;
    };
    std::vector<Case> cases = {
        { "write", [](Client*, FileSys* f, Error* e) { f->WriteFile(StrPtr("server key\n"), e); } },
        { "read",
          [](Client*, FileSys* f, Error* e) {
              StrBuf read;
              f->ReadFile(&read, e);
              EXPECT_EQ(std::string(read.Text()), "");
          } },
        { "chmod", [](Client*, FileSys* f, Error* e) { f->Chmod(PermReadWrite, e); } },
        { "delete", [](Client*, FileSys* f, Error* e) { f->Unlink(e); } },
        { "move out",
          [&](Client* c, FileSys* f, Error* e) {
              // The destination is a legitimate name in the workspace, held in its own right, so
              // only the source can stop this move. If it went through, ws/stolen would exist.
              std::unique_ptr<FileSys> to(FileSys::Create(FileTypeText));
              to->Set(StrPtr((ws + "/stolen").c_str()));
              ClientDir::Hold(c, to.get(), true);
              f->Rename(to.get(), e);
          } },
        { "move onto",
          [&](Client* c, FileSys* f, Error* e) {
              // Here the held file is the target and an ordinary file is the source: success would
              // put "server key" in the place of the trust file.
              std::unique_ptr<FileSys> from(FileSys::Create(FileTypeText));
              from->Set(StrPtr((ws + "/x/key").c_str()));
              ClientDir::Hold(c, from.get(), false);
              from->Rename(f, e);
          } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the whole workspace for each act, with L leading to x. There is no x/trust at
        // this point, so the check that follows sees a harmless name.
        Shell("rm -rf " + Q(ws) + " && mkdir -p " + Q(ws + "/conf") + " " + Q(ws + "/x") + " && ln -s x " + Q(ws + "/L"));
        WriteFile(trust, "users trust\n", 0600);
        WriteFile(ws + "/x/key", "server key\n");
        ClientApi api;
        Client* client = api.GetClient();
        std::unique_ptr<FileSys> f(FileSys::Create(FileTypeText));
        f->Set(StrPtr((ws + "/L/trust").c_str()));
        Error e;
        ASSERT_TRUE(client->CheckClientFile(f.get(), &e, 0)) << ErrorText(e);
        // Makes the new link beside the old one and renames it into place, so L exists at every
        // moment. The -T keeps mv from treating L as the directory it leads to and moving L2
        // inside it.
        Shell("ln -s conf " + Q(ws + "/L2") + " && mv -T " + Q(ws + "/L2") + " " + Q(ws + "/L"));
        // Comes after the switch, so this hold reaches conf/trust although the check was made for
        // x/trust. Its result isn't used: the act is tried regardless, as a caller that ignored a
        // failed hold would do.
        ClientDir::Hold(client, f.get(), true);
        c.act(client, f.get(), &e);
        // Compares the mode as well as the content, which is what catches the chmod case.
        EXPECT_EQ(Describe(trust), "file 600 users trust\n");
        EXPECT_EQ(Describe(ws + "/stolen"), "missing");
    }
}

// A file of a pair type (the data file and its header "%name") checked and held while a link on
// its way (ws/L) led to x is acted on in x, whichever act follows, after the link was re-pointed
// to conf, where the trust file is: both of its files were held there and are never named again.
TEST_F(ClientFilesTest, APairIsActedOnWhereItWasHeld)
{
    std::string trust = ws + "/conf/trust";
    env.Set("TQTRUST", trust);
    std::string image = AppleSingleImage("server key\n", "server fork");
    // Makes a pair object on a path and holds it. With `make` set, as for a new target, missing
    // directories may be created; an existing source is held without it.
    auto heldPair = [](Client* c, const std::string& path, bool make) {
        std::unique_ptr<FileSys> f(FileSys::Create(FileTypeAppleBinary));
        f->Set(StrPtr(path.c_str()));
        ClientDir::Hold(c, f.get(), make);
        return f;
    };
    struct Case {
        const char* name;
        std::function<void(Client* c, FileSys* held, Error* e)> act;
        std::string x;  // Describe() of x/trust afterwards
    };
    // The acts succeed here, unlike in the test before, because the hold came first. The third
    // value is therefore the result of the act on x/trust, not merely its old state.
    std::vector<Case> cases = {
        { "write", [&](Client*, FileSys* f, Error* e) { f->WriteFile(StrPtr(image.c_str(), int(image.size())), e); },
          "file 444 server key\n" },
        { "read",
          [](Client*, FileSys* f, Error* e) {
              StrBuf read;
              f->ReadFile(&read, e);
              // Built with an explicit length because the combined image is binary and may contain
              // zero bytes, at which a plain C string would end early and hide the rest from the
              // search.
              std::string got(read.Text(), size_t(read.Length()));
              EXPECT_NE(got.find("x key"), std::string::npos);
              EXPECT_EQ(got.find("users trust"), std::string::npos);
          },
          "file 444 x key\n" },
        { "chmod", [](Client*, FileSys* f, Error* e) { f->Chmod(PermReadWrite, e); }, "file 644 x key\n" },
        { "times",
          [](Client*, FileSys* f, Error* e) {
              // Two steps: the time is first remembered in the object and then applied to the held
              // files. Applied to conf instead, it would show in the listing, which includes
              // modification times.
              f->SetModTimeToApply(1000000000);
              f->ApplyModTime(e);
          },
          "file 444 x key\n" },
        { "delete", [](Client*, FileSys* f, Error* e) { f->Unlink(e); }, "missing" },
        { "move out",
          [&](Client* c, FileSys* f, Error* e) {
              // The temporary pair lives until the end of the full expression, so it is still
              // there while the rename uses it.
              f->Rename(heldPair(c, ws + "/stolen", true).get(), e);
              EXPECT_EQ(Describe(ws + "/stolen"), "file 444 x key\n");
          },
          "missing" },
        { "move onto", [&](Client* c, FileSys* f, Error* e) { heldPair(c, ws + "/y/key", false)->Rename(f, e); },
          "file 444 y key\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shell("rm -rf " + Q(ws) + " && mkdir -p " + Q(ws + "/conf") + " " + Q(ws + "/x") + " " + Q(ws + "/y") +
              " && ln -s x " + Q(ws + "/L"));
        WriteFile(trust, "users trust\n", 0600);
        Error e;
        // The pairs are written through x and y directly and not through L, so the preparation
        // doesn't depend on the link that is switched later.
        for (const auto& [path, data] : { std::pair<std::string, std::string>{ ws + "/x/trust", "x key\n" },
                                          { ws + "/y/key", "y key\n" } }) {
            std::string pair = AppleSingleImage(data, "fork");
            MakeFileOn(FileTypeAppleBinary, path)->WriteFile(StrPtr(pair.c_str(), int(pair.size())), &e);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // Taken before the act and covering names, times and digests. A header file appearing
        // beside the trust file would show just as a change to the trust file would.
        std::string conf = Listing(ws + "/conf");
        ClientApi api;
        Client* client = api.GetClient();
        std::unique_ptr<FileSys> f(FileSys::Create(FileTypeAppleBinary));
        f->Set(StrPtr((ws + "/L/trust").c_str()));
        ASSERT_TRUE(client->CheckClientFile(f.get(), &e, 0)) << ErrorText(e);
        // The order is the reverse of AHoldJudgesWhatItReachedNotWhatWasChecked: hold first,
        // switch the link second. From here on L/trust would lead to conf, but the held pair has
        // to stay with x.
        ClientDir::Hold(client, f.get(), true);
        Shell("ln -s conf " + Q(ws + "/L2") + " && mv -T " + Q(ws + "/L2") + " " + Q(ws + "/L"));
        c.act(client, f.get(), &e);
        EXPECT_EQ(ErrorText(e), "");
        EXPECT_EQ(Listing(ws + "/conf"), conf);
        EXPECT_EQ(Describe(ws + "/x/trust"), c.x);
    }
}

// The same with the handlers of a command and another worker of it that makes the link: the
// worker re-points ws/L from x to conf between the hold of a delete's or send's pair and its act.
// The trust file stays, no header is made beside it, and nothing sent carries it.
TEST_F(ClientFilesTest, APairStaysWhereItWasHeldWhileAWorkerRepointsALink)
{
    // A pair that, the first time it is asked about once held, lets the worker act.
    class StagedPair : public FileIOApple {
    public:
        std::function<void()> stage;
        // Both this and ModTime are places where a handler asks about the file, and either may be
        // the first after the hold, so both can set off the worker.
        int Stat() override
        {
            Stage();
            return FileIOApple::Stat();
        }
        int64_t ModTime() override
        {
            Stage();
            return FileIOApple::ModTime();
        }

    private:
        void Stage()
        {
            // Questions asked before the hold are let through without effect, since a switch at
            // that moment would test the check and not the held pair.
            if (!stage || !IsHeld())
                return;
            // Taken out and cleared before it is called, so it runs once per object even if the
            // worker's action leads back here. The explicit null is needed because a moved-from
            // std::function is left in an unspecified state.
            std::function<void()> now = std::move(stage);
            stage = nullptr;
            now();
        }
    };
    class StagingUi : public RecordingUi {
    public:
        std::function<void()> stage;
        FileSys* MakeFile(int type) override
        {
            // Compares the kind bits only, so modifiers in the type don't matter. Files of other
            // kinds are made as usual.
            if ((type & FileKindMask) != FileTypeAppleBinary)
                return RecordingUi::MakeFile(type);
            auto* f = new StagedPair;
            // The object is created directly instead of through the usual factory, so its type has
            // to be set here.
            f->SetType(type);
            f->stage = stage;
            return f;
        }
    };
    std::string trust = ws + "/conf/trust";
    env.Set("TQTRUST", trust);
    // Names a function for each stage of sending, so whatever the client reads from the pair goes
    // to the server, where the messages are searched for the trust file's text at the end.
    json send = Msg("client-SendFile", { { "path", ws + "/L/trust" }, { "type", "D" }, { "handle", "s" }, { "perms", "rw" },
                                         { "open", "dm-Open" }, { "write", "dm-Write" }, { "confirm", "dm-Confirm" },
                                         { "decline", "dm-Decline" } });
    json remove = Msg("client-DeleteFile", { { "path", ws + "/L/trust" }, { "type", "D" } });
    struct Case {
        const char* name;
        json script;
        std::string x;  // Describe() of x/trust afterwards
    };
    std::vector<Case> cases = { { "delete", json::array({ remove }), "missing" }, { "send", json::array({ send }), "file 644 x key\n" } };
    json scripts = json::array();
    for (const Case& c : cases)
        scripts.push_back(c.script);
    mkdir((dir / "command").c_str(), 0755);
    mkdir((dir / "worker").c_str(), 0755);
    StandinServer commands(dir / "command", "serve", scripts);
    // Type "4" delivers a symbolic link, and its content "conf" becomes the target. The worker
    // thus re-points L by the ordinary path of a received file and not by a shell command.
    StandinServer workers(dir / "worker", "serve", json::array({ Deliver(ws + "/L", "conf\n", { { "type", "4" } }) }));
    for (size_t row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(cases[row].name);
        Shell("rm -rf " + Q(ws) + " && mkdir -p " + Q(ws + "/conf") + " " + Q(ws + "/x") + " && ln -s x " + Q(ws + "/L"));
        WriteFile(trust, "users trust\n", 0600);
        std::string pair = AppleSingleImage("x key\n", "fork");
        Error e;
        MakeFileOn(FileTypeAppleBinary, ws + "/x/trust")->WriteFile(StrPtr(pair.c_str(), int(pair.size())), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::string conf = Listing(ws + "/conf");
        size_t from = commands.Messages().size();
        ClientApi command, worker;
        command.SetPort(commands.Address().c_str());
        command.Init(&e);
        worker.SetPort(workers.Address().c_str());
        // Links the two clients as connections of one command before the worker connects, so that
        // they coordinate their work on the disk.
        worker.GetClient()->TakeFence(*command.GetClient());
        worker.Init(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::string index = std::to_string(row), first = "0";
        char* commandArgv[] = { index.data() };
        char* workerArgv[] = { first.data() };
        RecordingUi workerUi;
        StagingUi ui;
        // Runs the worker on a separate thread, as a parallel connection would, and waits for it.
        // The command goes on to its act only after the link has been replaced. If it held a lock
        // the worker needs, this would hang.
        ui.stage = [&] {
            std::thread other([&] {
                worker.SetArgv(1, workerArgv);
                worker.Run("script", &workerUi);
            });
            other.join();
        };
        command.SetArgv(1, commandArgv);
        command.Run("script", &ui);
        command.Final(&e);
        worker.Final(&e);
        EXPECT_EQ(Joined(workerUi.errors), "");
        // Shows that the worker really acted. Had the stage not been reached, the other checks
        // could pass without testing anything.
        EXPECT_EQ(Describe(ws + "/L"), "link conf");
        EXPECT_EQ(Listing(ws + "/conf"), conf);
        EXPECT_EQ(Describe(ws + "/x/trust"), cases[row].x);
        Answers(commands, from);
        std::vector<json> messages = commands.Messages();
        // Searches the complete text of each message from this row, so the content would be found
        // in whichever field it was sent.
        for (size_t i = from; i < messages.size(); ++i)
            EXPECT_EQ(messages[i].dump().find("users trust"), std::string::npos) << messages[i].dump();
    }
}

// A user's diff program runs while the command goes on elsewhere: a move that another connection
// of the same command is asked for completes while the program shows the difference of a link.
TEST_F(ClientFilesTest, AMoveElsewhereCompletesWhileADiffProgramRuns)
{
    // Shows the difference by waiting (boundedly) for the move's result to appear.
    class WaitingUi : public RecordingUi {
    public:
        std::string awaited;
        // Written on the thread of the diff command and read by the test's own thread, which is
        // why they are atomic.
        std::atomic<bool> showing { false }, saw { false };
        void ShowDiff(FileSys*, FileSys*, int, const char*, Error*) override
        {
            showing = true;
            // Up to 600 looks, 50 ms apart, about half a minute. If the move were blocked until
            // the diff ended, this would run out and the test would fail instead of hanging.
            for (int i = 0; i < 600 && access(awaited.c_str(), F_OK) != 0; ++i)
                usleep(50000);
            // Looks once more after the loop, because the loop alone doesn't tell success from
            // running out of time.
            saw = access(awaited.c_str(), F_OK) == 0;
        }
    };
    WriteFile(ws + "/a", "a");
    mkdir((dir / "diffing").c_str(), 0755);
    mkdir((dir / "moving").c_str(), 0755);
    // The server's version of a link is opened, filled and closed like a file; the close is what
    // makes the client show the difference.
    StandinServer diffing(dir / "diffing", "serve",
                          json::array({ json::array({ Msg("client-OpenDiff", { { "handle", "d" }, { "path", ws + "/ln" }, { "type", "4" } }),
                                                      Msg("client-WriteFile", { { "handle", "d" }, { "data", "a\n" } }),
                                                      Msg("client-CloseDiff", { { "handle", "d" } }) }) }));
    StandinServer moving(dir / "moving", "serve",
                         json::array({ json::array({ Msg("client-MoveFile", { { "path", ws + "/a" }, { "path2", ws + "/moved" },
                                                                             { "confirm", "dm-Moved" } }) }) }));
    ClientApi command, worker;
    Error e;
    command.SetPort(diffing.Address().c_str());
    command.Init(&e);
    worker.SetPort(moving.Address().c_str());
    // Makes the worker a connection of the same command. Without this the two would have nothing
    // in common that could block the move, and the test would prove nothing.
    worker.GetClient()->TakeFence(*command.GetClient());
    worker.Init(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    char arg[] = "0";
    char* argv[] = { arg };
    WaitingUi shower;
    shower.awaited = ws + "/moved";
    std::thread diff([&] {
        command.SetArgv(1, argv);
        command.Run("script", &shower);
    });
    // The move starts only once the diff is being shown, so the two really overlap. This wait is
    // bounded too, and `showing` is checked again after the join.
    for (int i = 0; i < 600 && !shower.showing; ++i)
        usleep(50000);
    RecordingUi mover;
    worker.SetArgv(1, argv);
    worker.Run("script", &mover);
    // After this the diff thread has ended, so its results and its errors can be read without a
    // race.
    diff.join();
    EXPECT_TRUE(shower.showing);
    EXPECT_TRUE(shower.saw);
    EXPECT_EQ(Describe(ws + "/moved"), "file 644 a");
    EXPECT_EQ(Joined(shower.errors) + Joined(mover.errors), "");
    command.Final(&e);
    worker.Final(&e);
}

// A move judges its source as it is when it moves it: a local process that puts an outward link
// in the place of a plain file after the server asked for the move does not get that link moved
// into the tree unchecked.
TEST_F(ClientFilesTest, AMoveJudgesTheSourceItRenames)
{
    // Swaps the source for a link when the move's second file (its target) is made.
    class SwappingUi : public RecordingUi {
    public:
        int made = 0;
        std::function<void()> second;
        FileSys* MakeFile(int type) override
        {
            // The first object is the source and the second the target, so the swap happens after
            // the source has been named and before the move is carried out.
            if (++made == 2)
                second();
            return ClientUser::MakeFile(type);
        }
    };
    WriteFile(ws + "/src", "plain");
    StandinServer server(dir.Path(), "serve",
                         json::array({ json::array({ Msg("client-MoveFile", { { "path", ws + "/src" }, { "path2", ws + "/a/b/dst" },
                                                                             { "confirm", "dm-Moved" } }) }) }));
    ClientApi api;
    Error e;
    api.SetPort(server.Address().c_str());
    api.Init(&e);
    char arg[] = "0";
    char* argv[] = { arg };
    api.SetArgv(1, argv);
    SwappingUi ui;
    // The -f replaces the plain file, and -n keeps an existing link at that name from being
    // followed.
    ui.second = [&] { Shell("ln -sfn " + Q(out + "/secret") + " " + Q(ws + "/src")); };
    api.Run("script", &ui);
    api.Final(&e);
    // Confirms that the swap took place and that the handler made exactly two file objects; a
    // third would mean that the chosen moment no longer fits the handler.
    EXPECT_EQ(ui.made, 2);
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(ui.errors.size(), 1u) << Joined(ui.errors);
    EXPECT_NE(ui.errors[0].find("is not inside permitted filesystem path"), std::string::npos) << ui.errors[0];
    EXPECT_EQ(Describe(ws + "/a/b/dst"), "missing");
    EXPECT_EQ(Describe(ws + "/src"), "link " + out + "/secret");
}

TEST_F(ClientFilesTest, ConvertAgreesWithIconv)
{
    // Three ISO 8859-1 letters outside ASCII take one byte each here and two in UTF-8, so the file
    // grows from 17 to 20 bytes. It starts read-only, and perms "rw" has to make it 644.
    WriteFile(ws + "/latin", std::string("caf\xe9 cr\xe8me\nna\xefve\n"), 0444);
    Shell("iconv -f ISO-8859-1 -t UTF-8 " + Q(ws + "/latin") + " > " + Q(dir / "expected"));
    StandinServer server(dir.Path(), "serve",
                         json::array({ json::array({ Msg("client-ConvertFile", { { "path", ws + "/latin" }, { "perms", "rw" },
                                                                                  { "charset1", "iso8859-1" },
                                                                                  { "charset2", "utf8" } }) }) }));
    EXPECT_EQ(Run(server, 0).errors, std::vector<std::string>{});
    // Uses RunShell to get at the exit status itself, which cmp makes 0 only for identical files.
    EXPECT_EQ(RunShell("cmp " + Q(ws + "/latin") + " " + Q(dir / "expected")).status, 0);
    EXPECT_EQ(Shell("stat -c %a " + Q(ws + "/latin")), "644");
    EXPECT_EQ(Leftovers(ws), "");
}

// A client path naming no directory admits nothing: every handler refuses with the reason, and
// the disk stays byte for byte as it was.
TEST_F(ClientFilesTest, ClientPathAdmittingNoFileRefusesEveryHandler)
{
    // Replaces the value from SetUp. The directory is not created, so the path is set but matches
    // nothing, which is different from having no client path at all.
    env.Set("TQCLIENTPATH", dir / "none");
    OldFile(ws, out);
    std::string f = ws + "/f";
    json script = json::array({
        Open(ws + "/new"), WriteData("x"), Close(),
        Open(f), WriteData("x"), Close(),
        Msg("client-OpenDiff", { { "path", f }, { "handle", "d" } }),
        Msg("client-DeleteFile", { { "path", f } }),
        Msg("client-ChmodFile", { { "path", f }, { "perms", "rw" } }),
        Msg("client-MoveFile", { { "path", f }, { "path2", ws + "/g" }, { "confirm", "dm-Moved" } }),
        Msg("client-ConvertFile", { { "path", f }, { "perms", "rw" }, { "charset1", "iso8859-1" }, { "charset2", "utf8" } }),
        Open("/tmp/tqt-files-planted"), WriteData("x"), Close(),
    });
    StandinServer server(dir.Path(), "serve", json::array({ script }));
    std::string before = Listing(ws) + Listing(out);
    Outcome o = Run(server, 0);
    // Five handlers refuse once each and the three opens once each, which makes eight. The writes
    // and closes that follow a refused open have to stay silent, or the count would be higher.
    ASSERT_EQ(o.errors.size(), 8u) << Joined(o.errors);
    for (const std::string& e : o.errors)
        EXPECT_NE(e.find("is not inside permitted filesystem path " + dir / "none"), std::string::npos) << e;
    EXPECT_EQ(Listing(ws) + Listing(out), before);
    EXPECT_EQ(Describe("/tmp/tqt-files-planted"), "missing");
}

TEST_F(ClientFilesTest, ProtectedFilesAreRefusedAnywhere)
{
    // With no client path there is no limit on where files may go, so the refusal can come only
    // from the list of protected names.
    env.Set("TQCLIENTPATH", std::nullopt);
    StandinServer server(dir.Path(), "serve", json::array({ Deliver(ws + "/.tqconfig", "TQPORT=evil:1666\n") }));
    Outcome o = Run(server, 0);
    // Three messages are sent but one error is expected, since the data and the close after a
    // refused open add none.
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0], "File " + ws + "/.tqconfig is protected by 'TQ_SYSTEMIGNORE'");
    EXPECT_EQ(Describe(ws + "/.tqconfig"), "missing");
}

// Settings files under names of the user's choosing are the client's own settings files too,
// in whatever directory the server names.
TEST_F(ClientFilesTest, SettingsFilesUnderChosenNamesAreRefused)
{
    env.Set("TQCONFIG", ".mycfg");
    // The setting names a file in another directory than the one the server aims at, so the
    // refusal has to rest on the file name and not on the full path.
    env.Set("TQENVIRO", dir / "home/.myenv");
    mkdir((ws + "/sub").c_str(), 0755);
    std::string config = ws + "/sub/.mycfg", enviro = ws + "/sub/.myenv";
    json script = Deliver(config, "TQLOGINSSO=/bin/sh -c planted\n");
    // Appends the second delivery to the first, giving one script with two transfers that use the
    // same handle in turn. The errors are expected in that order, and the second shows that a
    // refusal doesn't end the command.
    for (const json& m : Deliver(enviro, "TQUSER=x\n"))
        script.push_back(m);
    StandinServer server(dir.Path(), "serve", json::array({ script }));
    Outcome o = Run(server, 0);
    ASSERT_EQ(o.errors.size(), 2u) << Joined(o.errors);
    EXPECT_EQ(o.errors[0], "File " + config + " is protected by 'TQ_SYSTEMIGNORE'");
    EXPECT_EQ(o.errors[1], "File " + enviro + " is protected by 'TQ_SYSTEMIGNORE'");
    EXPECT_EQ(Describe(config) + " " + Describe(enviro), "missing missing");
}

// The type codes of the server's type texts, with the messages of bad ones.
TEST(ParseFileType, Table)
{
    // A null text stands for a variable the server didn't send. The type is checked in rows with a
    // message too, because a bad code still yields a value: "1010" gives the same 0xc02 as "101"
    // and is refused for its fourth character.
    struct Row {
        const char* text;
        int type;
        const char* message;
    };
    const Row rows[] = {
        { nullptr, 0x1, "" },
        { "0", 0x1, "" },
        { "8", 0xc, "" },
        { "k", 0xf, "" },
        { "Q", 0x10e, "" },
        { "z", 0x2, "" },
        { "101", 0xc02, "" },
        { "03", 0x3001, "" },
        { "91", 0x1001, "" },
        { "24", 0x4101, "" },
        { "z01", 0xc02, "" },
        { "02", 0x2001, "" },
        { "007", 0x1, "Bad uncompress flag (7) in filetype code: 007" },
        { "05", 0x1, "Bad line ending flag (5) in filetype code: 05" },
        { "binary+x", 0x2, "Bad filetype code: binary+x" },
        { "1010", 0xc02, "Bad filetype code: 1010" },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(none)");
        Error e;
        StrBuf text(r.text ? r.text : "");
        // The buffer is made in any case, but a null pointer is passed when the row has no text,
        // so a missing code is tested and not an empty one.
        EXPECT_EQ(Client::ParseFileType(r.text ? &text : nullptr, &e), r.type);
        EXPECT_EQ(ErrorText(e), r.message);
        // An unreadable type code has to be fatal and not a warning, which is what ends the
        // handler early in DeleteShowsItsProgress.
        if (*r.message) {
            EXPECT_EQ(e.GetSeverity(), E_FATAL);
        }
    }
}

} // namespace
