// Reconcile driven by the Python stand-in server over loopback into a real temporary workspace:
// the status of known files (against md5sum, sha256sum, git hash-object and stat), the files a
// walk finds (against an independent Python model of the tree, the view and the ignore file),
// their sizes, times and digests, the numbering of batches, summaries, and the refusal of paths
// outside the client path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "client/clientreconcile.h"
#include "reconcilehelp.h"
#include "support/strbuf.h"

using nlohmann::json;

namespace {

// Searched for as a substring of a collected error, so the rest of the message, the refused path
// included, can change without breaking the three tests that use it.
const char kNotPermitted[] = "is not inside permitted filesystem path";

// Paths pasted into a command line for Sh go through this, so that the shell takes each of them as
// one word whatever characters the temporary directory's name holds.
std::string Q(const std::string& s) { return ShellQuote(s); }

// One row gives one script and one run of the client. The position in the table is also the script
// number at the server, so rows can be added or moved freely as long as the scripts are built from
// the same table in the same order.
struct EditRow {
    const char* name;
    // Joined to the temporary directory, not to the workspace, to form the path that is sent. That
    // lets a row name ws/f, a file that does not exist, or out/secret beside the workspace.
    std::string file;      // content of ws/f, or "" for no file
    json vars;             // beside path and confirm
    const char* status;    // expected, or "" for no reply
    // When set, the time in the reply must equal the file's own. When not set, the reply must
    // carry no time, unless the row itself sent one; then the time in the reply is not checked.
    bool timeBack;         // the reply carries the file's time
};

class ReconcileTest : public ReconcileFixture {};

// Each row asks about one path with different facts and expects one status back. The expected
// digests, blob name and time come from command line tools, so that the client's own digest code
// is never compared with itself.
TEST_F(ReconcileTest, EditStatusOfKnownFiles)
{
    // These are 8 bytes, which is why the row that sends fileSize 8 agrees and the one that sends
    // 3 does not.
    WriteFile(ws + "/f", "content\n");
    // A fixed time in the past makes the rows that send a time exact: the file's own time matches,
    // and the time 1 cannot.
    Sh("touch -d @1600000000 " + Q(ws + "/f"));
    std::string mtime = Sh("stat -c %Y " + Q(ws + "/f"));
    // The MD5 is sent in upper case, while the SHA-256 and the blob name below keep the lower case
    // that their tools print.
    std::string md5 = UpperHex(Sh("md5sum " + Q(ws + "/f") + " | cut -c1-32"));
    std::string sha = Sh("sha256sum " + Q(ws + "/f") + " | cut -c1-64");
    std::string blob = Sh("git hash-object " + Q(ws + "/f"));
    // The link's target has the same bytes as the digest that is sent, so the status exists in its
    // row can come only from the path being a link and not a plain file.
    symlink("f", (ws + "/l").c_str());
    // The same content as ws/f, so its MD5 would match if the file were read. The refusal in the
    // last row therefore depends on the path and not on a digest that differs.
    WriteFile(out + "/secret", "content\n");
    // The rows are built to leave one cause for each result. With digest 0 and the right time, the
    // answer same can come only from the time, since no MD5 is 0. With the time 1 and the right
    // MD5, the content must decide. With the right MD5 and fileSize 3, the size alone turns the
    // answer to exists. The row for a wrong SHA-256 sends the blob name, a well formed digest of
    // the same file that is of another kind.
    const EditRow rows[] = {
        { "missing", "ws/none", json::object(), "missing", false },
        { "exists without digest", "ws/f", json::object(), "exists", false },
        { "same by md5", "ws/f", { { "digest", md5 } }, "same", true },
        { "changed by md5", "ws/f", { { "digest", UpperHex(std::string(32, 'a')) } }, "exists", false },
        { "same by time, not read", "ws/f", { { "digest", "0" }, { "time", mtime } }, "same", false },
        { "other time, same content", "ws/f", { { "digest", md5 }, { "time", "1" } }, "same", true },
        { "size differs", "ws/f", { { "digest", md5 }, { "fileSize", "3" } }, "exists", false },
        { "size agrees", "ws/f", { { "digest", md5 }, { "fileSize", "8" } }, "same", true },
        { "md5 kind", "ws/f", { { "digest", md5 }, { "digestType", "md5" } }, "same", false },
        { "sha256 kind", "ws/f", { { "digest", sha }, { "digestType", "sha256" } }, "same", false },
        { "blob kind", "ws/f", { { "digest", blob }, { "digestType", "GitBinary" } }, "same", false },
        { "text blob kind", "ws/f", { { "digest", blob }, { "digestType", "GitText" } }, "same", false },
        { "wrong sha256", "ws/f", { { "digest", blob }, { "digestType", "sha256" } }, "exists", false },
        { "link known as a file", "ws/l", { { "digest", md5 } }, "exists", false },
        { "outside the client path", "out/secret", { { "digest", md5 } }, "", false },
    };
    // A script here is an array with a single message, pushed in row order, so that script i
    // belongs to rows[i].
    json scripts = json::array();
    for (const EditRow& r : rows) {
        json vars = r.vars;
        vars["path"] = dir / r.file;
        vars["confirm"] = "dm-Edit";
        scripts.push_back(json::array({ Msg("client-ReconcileEdit", vars) }));
    }
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const EditRow& r = rows[i];
        SCOPED_TRACE(r.name);
        // The server keeps the messages of earlier runs. Counting them before the run lets Replies
        // look only at what this row brought in; without it the second row would already see two
        // dm-Edit replies.
        size_t from = MessageCount(server);
        RunOutcome o = Run(server, i);
        std::vector<json> replies = Replies(server, "dm-Edit", from);
        // An empty status stands for a refusal: the server hears nothing at all about the path,
        // and the user sees exactly one error.
        if (!*r.status) {
            EXPECT_TRUE(replies.empty());
            ASSERT_EQ(o.errors.size(), 1u);
            EXPECT_NE(o.errors[0].find(kNotPermitted), std::string::npos) << o.errors[0];
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["status"], r.status);
        EXPECT_EQ(replies[0]["type"], "text");
        // A row that sent a time and does not set timeBack passes through both branches unchecked,
        // as in the row that is the same by time.
        if (r.timeBack) {
            EXPECT_EQ(replies[0]["time"], mtime);
        } else if (!r.vars.contains("time")) {
            EXPECT_FALSE(replies[0].contains("time"));
        }
        EXPECT_EQ(o.errorCount, 0);
    }
}

// The replies of one walk joined into a single list, with the length of each reply kept aside so
// that a test can also check how the list was cut.
struct Found {
    std::vector<json> files;  // per entry: path, and size/time/digest/type when sent
    std::vector<size_t> batches;
};

// The entries of the replies in order, each reply checked to number its entries from 0.
Found Collect(const std::vector<json>& replies)
{
    Found f;
    for (const json& r : replies) {
        size_t n = 0;
        // Entries are numbered by a suffix on the key, file0, file1 and so on, and the loop ends
        // at the first number that is missing.
        while (r.contains("file" + std::to_string(n))) {
            std::string k = std::to_string(n);
            json e = { { "path", r["file" + k] } };
            // Only the values that were sent are copied, under their names without the number, so
            // a test can tell a value that is absent from one that is sent empty.
            for (const char* v : { "fileSize", "time", "digest", "type" })
                if (r.contains(v + k))
                    e[v] = r[v + k];
            f.files.push_back(e);
            ++n;
        }
        // Catches a gap in the numbering. With file0 and file2 but no file1, the loop stops at n =
        // 1 and this finds file2; otherwise the entries after the gap would be lost silently.
        EXPECT_FALSE(r.contains("file" + std::to_string(n + 1)));
        // A reply without entries is recorded as 0, since a list that ends exactly on a full batch
        // is closed by an empty reply.
        f.batches.push_back(n);
    }
    return f;
}

// Hands the request as JSON to the Python script on its standard input and parses the list it
// prints. The status is checked with EXPECT because gtest's ASSERT macros return without a value
// and cannot be used in a function that returns one.
json Model(const json& request)
{
    RunOptions options;
    options.input = request.dump();
    RunResult r = RunProgram({ "python3", std::string(TQ_SOURCE_DIR "/tests/client/reconcile_model.py"), "expect" },
                             options);
    EXPECT_EQ(r.status, 0) << r.err;
    // Parsing an empty string would throw, so no output is read as an empty list, which the
    // caller's check on the size then reports.
    return json::parse(r.out.empty() ? "[]" : r.out);
}

// The same script that later gives the expected list also lays out the tree, so the two share one
// description of what is on disk.
void BuildTree(const std::string& ws, int count)
{
    Sh("python3 " + Q(std::string(TQ_SOURCE_DIR "/tests/client/reconcile_model.py")) + " build " + Q(ws) + " " +
       std::to_string(count));
}

// Makes one edit message for each path. The messages have to stand before client-ReconcileAdd in
// the same script, because the walk leaves out the files the client has been told of by then. The
// same list goes to the model as known.
json KnownEdits(const std::vector<std::string>& known)
{
    json msgs = json::array();
    for (const std::string& k : known)
        msgs.push_back(Msg("client-ReconcileEdit", { { "path", k }, { "digest", "0" }, { "confirm", "dm-Edit" } }));
    return msgs;
}

// Two runs walk one tree: the first asks for size, time and digest, the second for the type alone.
// Both must list the same number of entries as the model, and the comparisons by index also need
// the same order.
TEST_F(ReconcileTest, AddWalkFindsWhatTheModelFinds)
{
    BuildTree(ws, 2300);
    // Picked for the places where matching known paths against a walk can slip: a file beside a
    // directory of the same stem (in byte order lib.c comes just before lib/a.c, as '.' is one
    // below '/'), a name outside ASCII, a file in a numbered directory and a link.
    std::vector<std::string> known = { ws + "/lib.c", ws + "/foo.c", ws + "/lib/a.c", ws + "/d000/f0001.txt",
                                       ws + "/\u00e9t\u00e9/\u00fcber.txt", ws + "/link-file" };
    // The second view line begins with a minus sign and takes the skip directory out. The model is
    // told of the same directory through exclude, so a change to one must be made to the other.
    json add = { { "dir", ws }, { "confirm", "dm-Add" }, { "traverse", "" }, { "mapTable0", ws + "/..." },
                 { "mapTable1", "-" + ws + "/skip/..." } };
    json full = add, typed = add;
    full["sendDigest"] = full["sendTime"] = full["sendFileSize"] = "";
    typed["sendType"] = "";
    json script0 = KnownEdits(known), script1 = KnownEdits(known);
    script0.push_back(Msg("client-ReconcileAdd", full));
    script0.push_back(Msg("client-ReconcileFlush"));
    // A missing known file makes every entry carry its size even unasked.
    script1.push_back(Msg("client-ReconcileEdit", { { "path", ws + "/gone.c" }, { "confirm", "dm-Edit" } }));
    // This request does not ask for sizes. The size that the second half expects in every entry is
    // owed to the missing gone.c named just before it, so the order of these two messages matters.
    script1.push_back(Msg("client-ReconcileAdd", typed));
    script1.push_back(Msg("client-ReconcileFlush"));
    StandinServer server(dir.Path(), "serve", json::array({ script0, script1 }));

    json expected = Model({ { "dir", ws }, { "known", known }, { "exclude", { ws + "/skip" } } });
    // Guards against a comparison that passes on a small or empty tree, and ensures two full
    // batches and a closing one: 2001 entries already give 2001 / 1000 + 1 = 3 replies.
    ASSERT_GT(expected.size(), 2000u);

    RunOutcome o = Run(server, 0);
    EXPECT_EQ(o.errorCount, 0);
    Found found = Collect(Replies(server, "dm-Add"));
    // Fatal, because the loop below reads both lists with one index and would run past the end of
    // the shorter one.
    ASSERT_EQ(found.files.size(), expected.size());
    // At most 1000 entries a reply, and a final reply closes the list.
    for (size_t i = 0; i + 1 < found.batches.size(); ++i)
        EXPECT_EQ(found.batches[i], 1000u);
    // For 2345 entries this is 3 replies of 1000, 1000 and 345. For exactly 2000 it is also 3, the
    // last one empty, because the closing reply is sent even when nothing is left for it.
    EXPECT_EQ(found.batches.size(), expected.size() / 1000 + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        const json& want = expected[i];
        const json& got = found.files[i];
        ASSERT_EQ(got["path"], want["path"]) << i;
        // Where the model gives no MD5, the entry is compared by path alone.
        if (!want.contains("md5"))
            continue;
        EXPECT_EQ(got["fileSize"], std::to_string(want["size"].get<int>())) << want["path"];
        EXPECT_EQ(got["time"], std::to_string(want["time"].get<int>())) << want["path"];
        EXPECT_EQ(got["digest"], want["md5"]) << want["path"];
    }
    // A known file beside a directory of the same stem is not offered as new.
    for (const json& f : found.files) {
        EXPECT_NE(f["path"], ws + "/lib.c");
        EXPECT_NE(f["path"], ws + "/foo.c");
    }

    size_t from = MessageCount(server);
    o = Run(server, 1);
    Found sized = Collect(Replies(server, "dm-Add", from));
    ASSERT_EQ(sized.files.size(), expected.size());
    // Counts the entries whose type came back empty. The count is checked after the loop against
    // the number of errors, so that an entry without a type is also known to have been reported to
    // the user.
    int untyped = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const json& got = sized.files[i];
        std::string path = got["path"];
        ASSERT_TRUE(got.contains("fileSize")) << path;
        EXPECT_FALSE(got.contains("digest")) << path;
        if (expected[i].contains("md5")) {
            EXPECT_EQ(got["fileSize"], std::to_string(expected[i]["size"].get<int>())) << path;
        }
        // The types are checked by suffix since the model's list is not asked for them. Files with
        // other endings are held only to the checks on size and digest above.
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".bin") == 0) {
            EXPECT_EQ(got["type"], "binary") << path;
        } else if (path.size() > 4 && path.compare(path.size() - 4, 4, ".txt") == 0) {
            EXPECT_EQ(got["type"], "text") << path;
        }
        untyped += got["type"] == "";
    }
    // The two links not known cannot be added at the server's level; each counts one error.
    EXPECT_EQ(untyped, 2);
    EXPECT_EQ(o.errorCount, 2);
}

// The tree has one file at the top, two directories that are wholly new, and old, which holds one
// file the server lists and one it does not. A directory with something new in it is reported as a
// single entry ending in /... and not file by file.
TEST_F(ReconcileTest, SummaryReportsNewFilesAndNewDirectories)
{
    WriteFile(ws + "/new.txt", "n\n");
    Sh("mkdir -p " + Q(ws + "/sub") + " " + Q(ws + "/a") + " " + Q(ws + "/old"));
    WriteFile(ws + "/sub/one.txt", "1\n");
    WriteFile(ws + "/sub/two.txt", "2\n");
    WriteFile(ws + "/a/x.txt", "x\n");
    WriteFile(ws + "/old/known.txt", "k\n");
    WriteFile(ws + "/old/fresh.txt", "f\n");
    json base = { { "dir", ws }, { "confirm", "dm-Add" }, { "summary", "" }, { "traverse", "" },
                  { "mapTable0", ws + "/..." }, { "depotDirs0", "old" }, { "depotFiles0", ws + "/old/known.txt" } };
    // Differs from the first request in skipCurrent alone, so the collapse of the whole result to
    // ws/... in the second run is due to that variable.
    json current = base;
    current["skipCurrent"] = "";
    StandinServer server(dir.Path(), "serve",
                         json::array({ json::array({ Msg("client-ReconcileAdd", base) }),
                                       json::array({ Msg("client-ReconcileAdd", current) }) }));
    Run(server, 0);
    std::vector<json> replies = Replies(server, "dm-Add");
    ASSERT_EQ(replies.size(), 1u);
    Found f = Collect(replies);
    std::vector<std::string> paths;
    for (const json& e : f.files)
        paths.push_back(e["path"]);
    // Files and directories come in one sorted list: new.txt stands between a/... and old/..., and
    // not before or after all the directories.
    EXPECT_EQ(paths, (std::vector<std::string>{ ws + "/a/...", ws + "/new.txt", ws + "/old/...", ws + "/sub/..." }));

    size_t from = MessageCount(server);
    Run(server, 1);
    f = Collect(Replies(server, "dm-Add", from));
    ASSERT_EQ(f.files.size(), 1u);
    EXPECT_EQ(f.files[0]["path"], ws + "/...");
}

// The view in both requests covers the outside directory, so the view would let the file through
// and the refusal has to come from the client path.
TEST_F(ReconcileTest, ServerNamedPlacesOutsideTheClientPathAreRefused)
{
    WriteFile(out + "/secret.txt", "s\n");
    json add = { { "dir", out }, { "confirm", "dm-Add" }, { "traverse", "" }, { "mapTable0", out + "/..." } };
    json dotdot = add;
    // As text this path starts with the workspace, so a plain comparison of prefixes would accept
    // it. It must be refused for the place it leads to once the two dots are resolved.
    dotdot["dir"] = ws + "/../out";
    StandinServer server(dir.Path(), "serve",
                         json::array({ json::array({ Msg("client-ReconcileAdd", add) }),
                                       json::array({ Msg("client-ReconcileAdd", dotdot) }) }));
    for (size_t i = 0; i < 2; ++i) {
        size_t from = MessageCount(server);
        RunOutcome o = Run(server, i);
        EXPECT_TRUE(Replies(server, "dm-Add", from).empty());
        ASSERT_EQ(o.errors.size(), 1u);
        EXPECT_NE(o.errors[0].find(kNotPermitted), std::string::npos) << o.errors[0];
    }
}

// The view follows the case rule of the client's server; the process-wide rule that every other
// thread reads is left as it was.
TEST_F(ReconcileTest, ViewFollowsTheServersCaseRuleAndLeavesTheProcessRule)
{
    WriteFile(ws + "/File.txt", "f\n");
    // A view path that differs from the real directory in letter case alone, so it matches only
    // where case is folded. The dir variable keeps the true spelling in both scripts.
    std::string upper = UpperHex(ws);
    json add = { { "dir", ws }, { "confirm", "dm-Add" }, { "traverse", "" }, { "mapTable0", upper + "/..." } };
    // The scripts differ by the protocol message with nocase, which has to come before the walk
    // for its view to be matched without regard to case.
    StandinServer server(dir.Path(), "serve",
                         json::array({ json::array({ Msg("client-ReconcileAdd", add) }),
                                       json::array({ Msg("protocol", { { "nocase", "" } }),
                                                     Msg("client-ReconcileAdd", add) }) }));
    int saved = CaseMode;
    // Both runs are repeated under two values of the process rule. The first must find nothing and
    // the second must find the file each time, which shows that the result follows the server and
    // not this variable.
    for (int mode : { 0, 2 }) {
        SCOPED_TRACE(mode);
        CaseMode = mode;
        size_t from = MessageCount(server);
        Run(server, 0);
        EXPECT_EQ(CaseMode, mode);
        Found exact = Collect(Replies(server, "dm-Add", from));
        EXPECT_TRUE(exact.files.empty());
        from = MessageCount(server);
        Run(server, 1);
        EXPECT_EQ(CaseMode, mode);
        Found folded = Collect(Replies(server, "dm-Add", from));
        ASSERT_EQ(folded.files.size(), 1u);
        EXPECT_EQ(folded.files[0]["path"], ws + "/File.txt");
    }
    CaseMode = saved;
}

// The controller's child sets a client path that admits nothing: no handler reads there.
TEST_F(ReconcileTest, ClientPathAdmittingNothingRefusesEveryHandler)
{
    // The null device is not a directory, so no file can lie below this path and nothing in the
    // workspace is inside it.
    env.Set("TQCLIENTPATH", "/dev/null/admits-no-file");
    WriteFile(ws + "/f.txt", "f\n");
    // The true digest of the file: if the edit or exact match handler read it in spite of the
    // client path, the answer would be a match and the test would fail.
    std::string md5 = UpperHex(Sh("md5sum " + Q(ws + "/f.txt") + " | cut -c1-32"));
    // All three handlers run in one script, so the test also shows that a refusal does not end the
    // run: three errors are expected, one for each message.
    json script = json::array({
        Msg("client-ReconcileEdit", { { "path", ws + "/f.txt" }, { "digest", md5 }, { "confirm", "dm-Edit" } }),
        Msg("client-ReconcileAdd", { { "dir", ws }, { "confirm", "dm-Add" }, { "mapTable0", ws + "/..." } }),
        Msg("client-ExactMatch",
            { { "toFile0", ws + "/f.txt" }, { "index0", "1" }, { "digest", md5 }, { "confirm", "dm-Exact" } }),
    });
    StandinServer server(dir.Path(), "serve", json::array({ script }));
    RunOutcome o = Run(server, 0);
    EXPECT_TRUE(Replies(server, "dm-Edit").empty());
    EXPECT_TRUE(Replies(server, "dm-Add").empty());
    std::vector<json> exact = Replies(server, "dm-Exact");
    // Unlike the other two, the exact match still sends its confirmation after a refusal. What it
    // must leave out is toFile, which would tell the server that the file matched.
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_FALSE(exact[0].contains("toFile"));
    ASSERT_EQ(o.errors.size(), 3u);
    for (const std::string& e : o.errors)
        EXPECT_NE(e.find(kNotPermitted), std::string::npos) << e;
}

// Run as a user who cannot read some of the tree: an unreadable file is still found, without
// size or digest, and an unreadable directory is reported while the walk goes on.
// The walk opens each regular file once to learn its type, size and digest; what it reports
// must be what md5sum and stat say of the bytes the typed reader gives (a UTF-8 file is read
// without its byte-order mark), with the type names of a server at level 7.
TEST_F(ReconcileTest, AddWalkTypesSizesAndDigestsOfEachKindOfFile)
{
    struct Row {
        const char* name;
        std::string content;
        mode_t mode;
        const char* type;
        // An empty string means that the content itself is digested. This also holds for
        // empty.txt, where both are empty.
        std::string read;  // the bytes digested, when not the content
    };
    std::string big;
    // Grows line by line to at least 300000 bytes, so that typing and digesting are also checked
    // on a file far longer than the others, which hold a few bytes each.
    for (int i = 0; big.size() < 300000; ++i)
        big += "line " + std::to_string(i) + "\n";
    // Strings with NUL bytes are given an explicit length, as the constructor would otherwise stop
    // at the first NUL. Some literals are split because a hex escape takes in every hex digit that
    // follows: without the split, the c, a and f of the bom.txt text would become part of the
    // escape. That file has 9 bytes, of which 3 are the byte-order mark, so its expected size is
    // 6.
    const Row rows[] = {
        { "plain.txt", "hello\n", 0644, "ctext", "" },
        { "run.sh", "#!/bin/sh\nexit 0\n", 0755, "text+Cx", "" },
        { "data.bin", std::string("\x01\x02\0\x03", 4), 0644, "binary", "" },
        { "tool", std::string("\x7f" "ELF\0\0", 6), 0755, "xbinary", "" },
        { "packed.gz", std::string("\x1f\x8b\x08\0\0\0", 6), 0644, "ubinary", "" },
        { "big.txt", big, 0644, "ctext", "" },
        { "accents.txt", "caf\xc3\xa9 cr\xc3\xa8" "me\n", 0644, "ctext", "" },
        { "bom.txt", "\xef\xbb\xbf" "caf\xc3\xa9\n", 0644, "utf8+C", "caf\xc3\xa9\n" },
        { "empty.txt", "", 0644, "text", "" },
    };
    // The mode matters to the result: run.sh and tool are written as executable, and their
    // expected types carry an x.
    for (const Row& r : rows)
        WriteFile(ws + "/" + r.name, r.content, int(r.mode));
    json add = { { "dir", ws }, { "confirm", "dm-Add" }, { "traverse", "" }, { "sendDigest", "" },
                 { "sendFileSize", "" }, { "sendType", "" }, { "sendTime", "" }, { "mapTable0", ws + "/..." } };
    // The protocol message comes first because the type names depend on the level it sets.
    json script = json::array({ Msg("protocol", { { "xfiles", "7" } }), Msg("client-ReconcileAdd", add),
                                Msg("client-ReconcileFlush") });
    StandinServer server(dir.Path(), "serve", json::array({ script }));
    Run(server, 0);
    Found found = Collect(Replies(server, "dm-Add"));
    std::map<std::string, json> byPath;
    for (const json& f : found.files)
        byPath[f["path"].get<std::string>()] = f;
    // Fails on a file that is missing or one too many. It also makes the lookup by path below sure
    // to find an entry as long as the paths are the right ones.
    ASSERT_EQ(byPath.size(), std::size(rows));
    for (const Row& r : rows) {
        std::string path = ws + "/" + r.name;
        std::string digested = r.read.empty() ? r.content : r.read;
        // Written outside the workspace so that md5sum reads exactly the expected bytes, with the
        // mark already removed, while the tree itself stays as it was.
        std::string copy = dir / "digested";
        WriteFile(copy, digested);
        const json& got = byPath[path];
        struct stat sb;
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        EXPECT_EQ(got["digest"], UpperHex(Sh("md5sum " + Q(copy) + " | cut -c1-32"))) << r.name;
        EXPECT_EQ(got["fileSize"], std::to_string(digested.size())) << r.name;
        // The time is that of the original file in the workspace and not of the copy made for
        // md5sum.
        EXPECT_EQ(got["time"], std::to_string(sb.st_mtime)) << r.name;
        EXPECT_EQ(got["type"], r.type) << r.name;
    }
}

// The protected files in the workspace are not the server's to learn of: the trust and ticket
// files, a hard link of the user's to the trust file, names protected in every directory. A walk
// with digests, sizes and types reports the files beside them; a summary names no directory
// that holds nothing else.
TEST_F(ReconcileTest, WalksLeaveProtectedFilesOut)
{
    // The two variables put the trust and ticket files inside the tree being walked, where a walk
    // with this view would otherwise report them like their neighbour notes.txt.
    env.Set("TQTRUST", ws + "/conf/trust");
    env.Set("TQTICKETS", ws + "/conf/tickets");
    Sh("mkdir -p " + Q(ws + "/conf") + " " + Q(ws + "/a") + " " + Q(ws + "/only"));
    WriteFile(ws + "/conf/trust", "users trust\n", 0600);
    WriteFile(ws + "/conf/tickets", "users tickets\n", 0600);
    // The second name says nothing of what it leads to and lies in another directory, so the file
    // can be recognized only by its identity on disk.
    ASSERT_EQ(link((ws + "/conf/trust").c_str(), (ws + "/hl").c_str()), 0);
    WriteFile(ws + "/a/.tqconfig", "TQPORT=users:1666\n");
    // The directory only holds this one file and a holds just its .tqconfig, so neither may appear
    // in the summary, even as a name with /... after it. The directory conf does appear, on
    // account of notes.txt.
    WriteFile(ws + "/only/.tqenviro", "TQUSER=users\n");
    WriteFile(ws + "/conf/notes.txt", "n\n");
    WriteFile(ws + "/plain.txt", "p\n");
    json add = { { "dir", ws }, { "confirm", "dm-Add" }, { "traverse", "" }, { "mapTable0", ws + "/..." } };
    json full = add, summary = add;
    full["sendDigest"] = full["sendFileSize"] = full["sendType"] = full["sendTime"] = "";
    summary["summary"] = "";
    StandinServer server(dir.Path(), "serve",
                         json::array({ json::array({ Msg("client-ReconcileAdd", full) }),
                                       json::array({ Msg("client-ReconcileAdd", summary) }) }));
    struct Row {
        const char* name;
        std::vector<std::string> paths;
    } rows[] = {
        { "walk", { ws + "/conf/notes.txt", ws + "/plain.txt" } },
        { "summary", { ws + "/conf/...", ws + "/plain.txt" } },
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        size_t from = MessageCount(server);
        RunOutcome o = Run(server, i);
        // Protected files are left out without a word: an error naming one would make this fail.
        EXPECT_EQ(o.errors, std::vector<std::string>{});
        std::vector<std::string> paths;
        for (const json& e : Collect(Replies(server, "dm-Add", from)).files)
            paths.push_back(e["path"]);
        EXPECT_EQ(paths, rows[i].paths);
    }
}

// The walk runs in a child process under another user id, and its errors come back through a pipe.
// The parent keeps its own identity, and with it the right to read the files for md5sum and to
// clean up.
TEST_F(ReconcileTest, UnreadableEntriesAsAnotherUser)
{
    int uid = EnsureTestUser("tqtcmd1");
    ASSERT_GT(uid, 0);
    WriteFile(ws + "/a.txt", "a\n");
    WriteFile(ws + "/locked.txt", "secret\n", 0600);
    Sh("mkdir -p " + Q(ws + "/closed") + " " + Q(ws + "/z"));
    WriteFile(ws + "/closed/inner.txt", "i\n");
    // Leaves the directory to its owner, so the other user can neither list it nor reach
    // inner.txt.
    chmod((ws + "/closed").c_str(), 0700);
    WriteFile(ws + "/z/last.txt", "z\n");
    json add = { { "dir", ws }, { "confirm", "dm-Add" }, { "traverse", "" }, { "sendDigest", "" },
                 { "sendFileSize", "" }, { "mapTable0", ws + "/..." } };
    StandinServer server(dir.Path(), "serve", json::array({ json::array({ Msg("client-ReconcileAdd", add) }) }));
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFd[0]);
        // The group is changed before the user, because a process that has given up root may no
        // longer change its group. The child leaves with _exit and a different code for each
        // failure, so that gtest's exit handlers do not run twice and the status tells which step
        // failed.
        if (setgid(gid_t(uid)) != 0 && setgid(65534) != 0)
            _exit(3);
        if (setuid(uid_t(uid)) != 0)
            _exit(4);
        ClientApi api;
        api.SetPort(server.Address().c_str());
        Error e;
        api.Init(&e);
        char arg[] = "0";
        char* argv[] = { arg };
        api.SetArgv(1, argv);
        ReconcileUi ui;
        api.Run("script", &ui);
        std::string all;
        for (const std::string& line : ui.errors)
            all += line + "\n";
        if (write(pipeFd[1], all.data(), all.size()) < 0)
            _exit(5);
        api.Final(&e);
        _exit(0);
    }
    // The parent must close its own copy of the write end; otherwise read would never see the end
    // of the data, even after the child has gone.
    close(pipeFd[1]);
    std::string reported;
    char buf[4096];
    // The pipe is emptied before waitpid is called. In the other order, a child with more to say
    // than the pipe holds would block in write while the parent waited for it.
    for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) > 0;)
        reported.append(buf, size_t(n));
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(reported.find("closed"), std::string::npos) << reported;
    Found f = Collect(Replies(server, "dm-Add"));
    std::vector<std::string> paths;
    for (const json& e : f.files)
        paths.push_back(e["path"]);
    // The path z/last.txt sorts after closed, so its presence shows that the walk went on past the
    // directory it could not open.
    EXPECT_EQ(paths, (std::vector<std::string>{ ws + "/a.txt", ws + "/locked.txt", ws + "/z/last.txt" }));
    ASSERT_EQ(f.files.size(), 3u);
    EXPECT_EQ(f.files[0]["digest"], UpperHex(Sh("md5sum " + Q(ws + "/a.txt") + " | cut -c1-32")));
    // The locked file keeps its place in the list, with digest and size sent as empty strings and
    // not left out.
    EXPECT_EQ(f.files[1]["digest"], "");
    EXPECT_EQ(f.files[1]["fileSize"], "");
    EXPECT_EQ(f.files[2]["fileSize"], "2");
}

// The values are chosen to fail under shortcuts in comparison. 0 and 1 << 32 have the same low 32
// bits, so a difference cut to an int would call them equal, and the difference between INT64_MAX
// and INT64_MIN does not fit in 64 bits.
TEST(ReconcileTrees, IntegersCompareOverTheirWholeRange)
{
    TQINT64Tree t;
    Error e;
    const int64_t values[] = { 0, 1, -1, int64_t(1) << 32, (int64_t(1) << 32) + 1, INT64_MAX, INT64_MIN,
                               int64_t(3) << 40, 3 };
    for (int64_t v : values)
        t.Put(v, &e);
    // Two values taken for equal would share one node and make the count too small.
    EXPECT_EQ(t.Count(), int(std::size(values)));
    EXPECT_EQ(t.Check(), 0);
    for (int64_t v : values)
        EXPECT_TRUE(t.Has(v)) << v;
    // Values that were never put in but lie close to some that were: 1 << 33 has the same zero low
    // half as 1 << 32, and INT64_MAX - 1 is next to the largest.
    for (int64_t v : { int64_t(2), int64_t(1) << 33, INT64_MAX - 1, int64_t(-2) })
        EXPECT_FALSE(t.Has(v)) << v;
}

TEST(ReconcileTypes, AddTypeNames)
{
    struct Row {
        int code, xfiles;
        bool oversized;
        const char* name;
    };
    // One code can have several names. 0x00c gives text at level 3 but unicode+C at level 5 when
    // oversized, and 0x006 gives an empty name at 0 and symlink at 1. With 0x001 at level 0 it is
    // the oversized flag alone that turns text into ctext.
    const Row rows[] = {
        { 0x001, -1, true, "text" },      { 0x001, 0, true, "ctext" },     { 0x001, 0, false, "text" },
        { 0x101, -1, false, "text" },     { 0x101, 3, true, "text+Cx" },   { 0x002, 7, true, "binary" },
        { 0x006, 0, false, "" },          { 0x006, 1, false, "symlink" },  { 0x00c, 3, false, "text" },
        { 0x00c, 5, true, "unicode+C" },  { 0x005, 9, false, "" },         { 0x00a, 0, false, "text" },
        { 0x0ff, 0, false, "text" },      { 0x10f, 7, false, "xutf8" },
    };
    for (const Row& r : rows)
        EXPECT_STREQ(ClientReconcile::AddTypeName(r.code, r.xfiles, r.oversized).Text(), r.name)
            << r.code << " at " << r.xfiles;
}

} // namespace
