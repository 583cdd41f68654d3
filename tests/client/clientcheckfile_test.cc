// "client-CheckFile" over loopback against real workspace entries (files, executables, links,
// directories, a fifo, Unicode with and without byte-order marks, ignored files), at several
// "xfiles" levels of the server: the answer the Python peer received, or none, and the note the
// user saw. Digests are those of md5sum, sha256sum and git hash-object.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "client/clientapi.h"
#include "client/clientuser.h"
#include "client/standin.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "support/error.h"

using nlohmann::json;

namespace {

// Errors and plain messages both end up in `notes`, in the order they arrive, so the notes alone
// don't tell one from the other; the error count comes from the client API instead. WriteInfo
// output is dropped and so never disturbs a comparison of notes.
class RecordingUi : public ClientUser {
public:
    std::vector<std::string> notes;

    void ReportError(Error* e) override { Keep(e); }
    void ReportMessage(Error* e) override { Keep(e); }
    void WriteInfo(char, const char*) override {}
    void WriteError(const char* text) override { notes.push_back(text); }

private:
    // Formats at once and stores the text, not the pointer, so a note stays readable after the
    // reporting call has returned.
    void Keep(Error* e)
    {
        StrBuf text;
        e->Format(&text, 0);
        notes.push_back(text.Text());
    }
};

std::string Q(const std::string& s) { return ShellQuote(s); }

// A non-zero exit marks the test failed but doesn't stop it, and whatever was printed is still
// returned. Trailing newlines are stripped so that a digest can be placed in a message as it is.
std::string Shell(const std::string& command)
{
    RunResult r = RunShell(command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

std::string Upper(std::string s)
{
    for (char& c : s)
        c = char(toupper(c));
    return s;
}

// What one exchange left behind. `notes` holds the notes joined, each ended by a newline, so an
// expected single note needs that newline too.
struct Checked {
    json answer;  // null: none
    std::string notes;
    int errors = 0;
};

class ClientCheckFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any file is made: t.txt must not gain or lose permission bits through the
        // caller's umask, as the execute bit separates "text" from "xtext" in the cases.
        umask(022);
        ws = dir / "ws";
        std::string w = Q(ws);
        // One chain of &&, so the first failing step leaves the later entries unmade and shows as
        // one failure. Sizes matter below: t.txt is 6 bytes, and big.txt is 4 * 1000 characters
        // plus a newline, 4001 bytes. out/secret lies beside the workspace, not in it.
        Shell("mkdir -p " + w + "/d " + w + "/real " + Q(dir / "out") + " && cd " + w +
              " && printf 'hello\\n' > t.txt && printf '#!/bin/sh\\necho\\n' > x.sh && chmod 755 x.sh"
              " && printf '\\000\\001\\002binary\\377' > b.bin && cp b.bin xb.bin && chmod 755 xb.bin"
              " && ln -s t.txt ln && printf x > d/inside && printf x > real/inner && ln -s real lnk"
              " && mkfifo fifo && : > empty"
              " && printf 'h\\303\\251llo\\n' | iconv -f UTF-8 -t UTF-16 > u16bom"
              " && printf '\\357\\273\\277h\\303\\251llo\\n' > u8bom"
              " && python3 -c 'print(\"line\" * 1000)' > big.txt && cp big.txt xbig.sh && chmod 755 xbig.sh"
              " && printf 'a.o\\n' > .tqignore && printf obj > a.o && printf 'keep me\\n' > " +
              Q(dir / "out/secret"));
        // The temporary directory is admitted beside the client path: one of its own, away
        // from the rest of the test's tree.
        Shell("mkdir " + Q(dir / "tmp"));
        env.Set("TEMP", dir / "tmp");
        env.Set("TMP", dir / "tmp");
        env.Set("TQCLIENTPATH", ws);
        // Unset, so that a value inherited from the developer's shell can't affect the result.
        env.Set("TQINITROOT", std::nullopt);
        env.Set("TQIGNORE", ".tqignore");
    }

    // Runs one complete exchange with a fresh peer and a fresh client, so cases share nothing but
    // the files and the environment. `vars` is a copy; the function name added here doesn't reach
    // the caller's table.
    Checked Check(int xfiles, json vars)
    {
        vars["func"] = "!check";
        // Sent ahead of the check in the same batch, so the client knows the server's level before
        // it handles the request.
        json protocol = { { "func", "protocol" }, { "server2", "46" }, { "xfiles", std::to_string(xfiles) } };
        StandinServer peer(dir.Path(), "serve", json::array({ json::array({ protocol, vars }) }), "chunks_server.py");
        ClientApi api;
        api.SetPort(peer.Address().c_str());
        Error e;
        api.Init(&e);
        // Not an ASSERT: those return without a value, which a function returning Checked can't
        // do.
        EXPECT_FALSE(e.Test());
        // argv wants writable characters, so the argument lives in a string that outlasts Run.
        std::string arg = "0";
        char* argv[] = { arg.data() };
        api.SetArgv(1, argv);
        RecordingUi ui;
        api.Run("script", &ui);
        Checked c;
        c.errors = api.GetErrors();
        api.Final(&e);
        for (const std::string& n : ui.notes)
            c.notes += n + "\n";
        // Without a "check" record the answer stays null, which the tests read as "no answer".
        // With several, the last one counts.
        std::vector<json> records = peer.Records("check");
        if (!records.empty())
            c.answer = records.back()["answer"];
        return c;
    }

    // Plain joining, with nothing resolved: "../out/secret" still begins with the workspace path
    // as text, so a mere prefix comparison would not refuse it.
    std::string P(const std::string& name) { return ws + "/" + name; }

    // Declared before `env`, and so destroyed after it, because the variables set in SetUp name
    // paths inside this directory.
    TempDir dir{ "tqtcheck" };
    ScopedEnv env;
    std::string ws;
};

struct TypeCase {
    const char* entry;
    int xfiles;
    json extra;
    const char* type;   // the answered type, or null for no answer
    const char* note;   // the note shown (with %F for the path), or ""
};

// Replaces until no %F is left, so `path` must not contain %F itself or the loop would not end.
std::string Fill(std::string text, const std::string& path)
{
    for (size_t at; (at = text.find("%F")) != std::string::npos;)
        text.replace(at, 2, path);
    return text;
}

// Without "type" the client detects the type and names it as the add-type table says.
TEST_F(ClientCheckFileTest, DetectedTypes)
{
    // The fileSize rows treat the number as a threshold: big.txt has 4001 bytes, so 1000 gives
    // "ctext" and 100000 gives "text". The u16bom and u8bom rows repeat one file at a lower level
    // to show the fallback type and its note.
    std::vector<TypeCase> cases = {
        { "t.txt", 7, json::object(), "text", "" },
        { "x.sh", 0, json::object(), "xtext", "" },
        { "b.bin", 7, json::object(), "binary", "" },
        { "xb.bin", 0, json::object(), "xbinary", "" },
        { "ln", 7, json::object(), "symlink", "" },
        { "ln", 0, json::object(), nullptr, "%F - symlink file can't be added." },
        { "d", 7, json::object(), nullptr, "%F - directory file can't be added." },
        { "fifo", 7, json::object(), nullptr, "%F - special file can't be added." },
        { "u16bom", 7, json::object(), "utf16", "" },
        { "u16bom", 5, json::object(), "binary", "%F - using binary instead of utf16" },
        { "u8bom", 7, json::object(), "utf8", "" },
        { "u8bom", 3, json::object(), "text", "%F - using text instead of utf8" },
        { "big.txt", 7, { { "fileSize", "1000" } }, "ctext", "" },
        { "big.txt", 7, { { "fileSize", "100000" } }, "text", "" },
        { "xbig.sh", 7, { { "fileSize", "1000" } }, "text+Cx", "" },
        { "t.txt", 7, { { "forceType", "binary+F" } }, "binary+F", "" },
        { "empty", 7, json::object(), "text", "%F - empty, assuming text." },
        { "none", 7, { { "type2", "ktext" } }, "text", "%F - missing, assuming text (ktext)." },
        { "none", 7, { { "type3", "binary" } }, "text", "%F - missing, assuming binary." },
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " at " + std::to_string(c.xfiles));
        json vars = c.extra;
        vars["path"] = P(c.entry);
        Checked got = Check(c.xfiles, vars);
        if (c.type) {
            // Fatal, so a missing answer ends the test and the remaining cases don't run.
            ASSERT_TRUE(got.answer.is_object());
            EXPECT_EQ(got.answer["type"], c.type);
            // Holds even for "none", which isn't on disk: a request without a type is answered
            // "exists" with an assumed type. Only the typed requests of the next test yield
            // "missing".
            EXPECT_EQ(got.answer["status"], "exists");
            // A size the server did not ask for never comes back.
            EXPECT_FALSE(got.answer.contains("fileSize"));
        } else {
            EXPECT_TRUE(got.answer.is_null()) << got.answer.dump();
        }
        // Compares the notes as a whole, so an extra note fails the case, and an empty `note`
        // demands silence.
        EXPECT_EQ(got.notes, *c.note ? Fill(c.note, P(c.entry)) + "\n" : "");
    }
}

// Unlike in TypeCase, a non-empty `note` need only occur somewhere in what was shown.
struct StatusCase {
    const char* name;
    json vars;          // "path" relative to the workspace
    const char* status; // null: no answer
    const char* note;   // a part of the note shown, or ""
};

TEST_F(ClientCheckFileTest, StatusesDigestsAndRefusals)
{
    std::string t = P("t.txt");
    // md5sum prints a file name after the digest; cut keeps the 32 hex digits. MD5 is sent in
    // upper case, the other digests in lower case as printed.
    std::string md5 = Upper(Shell("md5sum < " + Q(t) + " | cut -c1-32"));
    std::string sha = Shell("sha256sum < " + Q(t) + " | cut -c1-64");
    // Git hashes a header with the object's kind and length before the content, so a plain SHA-1
    // of the file would not match.
    std::string git = Shell("git hash-object " + Q(t));
    // Some rows send the right digest and still expect "exists": fileSize 7 against the real 6
    // outweighs a matching MD5, and "ln" checked as text isn't "same" although its target has that
    // very content. real/inner and lnk/inner are one file, refused only when reached through the
    // link.
    std::vector<StatusCase> cases = {
        { "md5 same", { { "path", "t.txt" }, { "type", "text" }, { "digestType", "md5" }, { "digest", md5 } }, "same", "" },
        { "md5 other", { { "path", "t.txt" }, { "type", "text" }, { "digestType", "MD5" }, { "digest", Upper(Shell("printf x | md5sum | cut -c1-32")) } }, "exists", "" },
        { "sha256 same", { { "path", "t.txt" }, { "type", "text" }, { "digestType", "sha256" }, { "digest", sha } }, "same", "" },
        { "git text same", { { "path", "t.txt" }, { "type", "text" }, { "digestType", "GitText" }, { "digest", git } }, "same", "" },
        { "git binary same", { { "path", "t.txt" }, { "type", "binary" }, { "digestType", "GitBinary" }, { "digest", git } }, "same", "" },
        { "digest of no file", { { "path", "none" }, { "type", "text" }, { "digestType", "md5" }, { "digest", md5 } }, "missing", "" },
        { "typed, no digest", { { "path", "t.txt" }, { "type", "text" } }, "exists", "" },
        { "typed, missing", { { "path", "none" }, { "type", "text" } }, "missing", "" },
        { "typed with md5", { { "path", "t.txt" }, { "type", "text" }, { "digest", md5 } }, "same", "" },
        { "typed, size differs", { { "path", "t.txt" }, { "type", "text" }, { "digest", md5 }, { "fileSize", "7" } }, "exists", "" },
        { "link checked as text", { { "path", "ln" }, { "type", "text" }, { "digest", md5 } }, "exists", "" },
        { "ignored", { { "path", "a.o" }, { "ignore", "" } }, nullptr, "a.o - ignored file can't be added." },
        { "link on the way", { { "path", "lnk/inner" }, { "checkLinks", "" } }, nullptr, "/lnk', file can't be added." },
        { "link to a directory", { { "path", "lnk" }, { "checkLinks", "" } }, nullptr, "/lnk', file can't be added." },
        { "no link on the way", { { "path", "real/inner" }, { "checkLinks", "" } }, "exists", "" },
        { "revert move onto a directory", { { "path", "d" }, { "revertmovecheck", "moved" } }, nullptr, "Can't revert moved file moved\nsince the original file " },
        { "outside the client path", { { "path", "../out/secret" } }, nullptr, "is not inside permitted filesystem path" },
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        json vars = c.vars;
        vars["path"] = P(vars["path"]);
        // The empty value in the table is a placeholder; the workspace root is filled in here.
        if (vars.contains("checkLinks"))
            vars["checkLinks"] = ws;
        Checked got = Check(7, vars);
        if (c.status) {
            ASSERT_TRUE(got.answer.is_object()) << got.notes;
            EXPECT_EQ(got.answer["status"], c.status);
        } else {
            EXPECT_TRUE(got.answer.is_null()) << got.answer.dump();
            // A refusal must also count as an error for the client, not just show a note.
            EXPECT_GE(got.errors, 1);
        }
        if (*c.note)
            EXPECT_NE(got.notes.find(c.note), std::string::npos) << got.notes;
        else
            EXPECT_EQ(got.notes, "");
    }
}

// The size goes back only when asked for; "client-Ack" as the ignore value answers a file that
// is not ignored with no type and no status.
TEST_F(ClientCheckFileTest, SizesAndAcknowledgements)
{
    // t.txt has 6 bytes, more than the 3 sent, hence "ctext"; the size returned is the file's own,
    // not the number sent.
    Checked sized = Check(7, { { "path", P("t.txt") }, { "sendFileSize", "" }, { "fileSize", "3" } });
    ASSERT_TRUE(sized.answer.is_object());
    EXPECT_EQ(sized.answer["fileSize"], "6");
    EXPECT_EQ(sized.answer["type"], "ctext");

    // The size sent equals the real one, yet without "sendFileSize" none comes back.
    Checked typed = Check(7, { { "path", P("t.txt") }, { "type", "text" }, { "fileSize", "6" } });
    ASSERT_TRUE(typed.answer.is_object());
    EXPECT_FALSE(typed.answer.contains("fileSize"));

    Checked acked = Check(7, { { "path", P("t.txt") }, { "ignore", "client-Ack" } });
    ASSERT_TRUE(acked.answer.is_object());
    EXPECT_FALSE(acked.answer.contains("type"));
    EXPECT_FALSE(acked.answer.contains("status"));
}

// A client path that names no directory (the controller's child) admits no file to be looked at.
TEST_F(ClientCheckFileTest, AClientPathOfNoDirectoryAdmitsNothing)
{
    // Replaces the workspace path from SetUp before Check creates the client. /dev/null isn't a
    // directory, so nothing can exist below it.
    env.Set("TQCLIENTPATH", "/dev/null/tqdctl-admits-no-file");
    // Once without a type and once with one, so both detection and status checking are refused.
    // The file exists and is accepted in the other tests, which leaves the client path as the only
    // cause.
    for (json vars : { json{ { "path", P("t.txt") } }, json{ { "path", P("t.txt") }, { "type", "text" } } }) {
        Checked got = Check(7, vars);
        EXPECT_TRUE(got.answer.is_null()) << got.answer.dump();
        EXPECT_NE(got.notes.find("is not inside permitted filesystem path"), std::string::npos) << got.notes;
    }
}

} // namespace
