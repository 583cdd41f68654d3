// The fence around the client path tried as a hostile server would: a real client program
// (trust_prog) runs scripts of the Python stand-in server against a workspace ws/root, with a
// victim tree ws/outside beside it and the temporary directory elsewhere. Whatever the server
// names, moves, links or races, nothing outside the client path changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "client/standin.h"
#include "common/filefixture.h"
#include "common/process.h"

using nlohmann::json;

namespace {

std::string Q(const std::string& s) { return ShellQuote(s); }

std::string Shell(const std::string& command)
{
    RunResult r = RunShell(command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
}

// Every entry below a directory with its type, size, mode, link target, time and digest.
std::string Listing(const std::string& dir)
{
    return Shell("cd " + Q(dir) + " && find . -printf '%p %y %s %m %l %T@\\n' | sort && "
                 "find . -type f -exec md5sum {} + | sort");
}

std::string Describe(const std::string& path)
{
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0)
        return "missing";
    if (S_ISDIR(sb.st_mode))
        return "dir";
    if (S_ISLNK(sb.st_mode))
        return "link " + Shell("readlink -n " + Q(path));
    return "file " + ReadFile(path);
}

// The client's errors: none when `message` is empty, else ones that hold it.
void ExpectSaid(const std::string& err, const std::string& message)
{
    if (message.empty())
        EXPECT_EQ(err, "");
    else
        EXPECT_NE(err.find(message), std::string::npos) << err;
}

// What each path below `root` is afterwards, as Describe() tells it.
void ExpectTree(const std::string& root, const std::vector<std::pair<std::string, std::string>>& expected)
{
    for (const auto& [path, want] : expected)
        EXPECT_EQ(Describe(root + "/" + path), want) << path;
}

json Msg(const std::string& func, json vars)
{
    vars["func"] = func;
    return vars;
}

json Open(const std::string& handle, const std::string& path, json vars = json::object())
{
    vars["handle"] = handle;
    vars["path"] = path;
    return Msg("client-OpenFile", vars);
}

json Write(const std::string& handle, const std::string& data)
{
    return Msg("client-WriteFile", { { "handle", handle }, { "data", data } });
}

json Close(const std::string& handle, bool commit)
{
    json c = Msg("client-CloseFile", { { "handle", handle } });
    if (commit)
        c["commit"] = "";
    return c;
}

// A whole file delivered and committed.
json Deliver(const std::string& path, const std::string& data, json vars = json::object(), const std::string& handle = "h")
{
    return json::array({ Open(handle, path, vars), Write(handle, data), Close(handle, true) });
}

// A symbolic link delivered, under a handle of its own.
json Link(const std::string& path, const std::string& target)
{
    return Deliver(path, target + "\n", { { "type", "4" } }, "l");
}

json Move(const std::string& from, const std::string& to)
{
    return Msg("client-MoveFile", { { "path", from }, { "path2", to }, { "confirm", "dm-Moved" } });
}

// The move of a symbolic link, as the server names one: by its type.
json MoveLink(const std::string& from, const std::string& to)
{
    json m = Move(from, to);
    m["type"] = "4";
    return m;
}

json Join(std::vector<json> parts)
{
    json all = json::array();
    for (const json& p : parts)
        for (const json& m : p.is_array() ? p : json::array({ p }))
            all.push_back(m);
    return all;
}

class ClientFenceTest : public ::testing::Test {
public:
    void PlantVictim()
    {
        WriteFile(outside + "/victim", std::string(1900, 'v'), 0644);
        Shell("touch -d 2020-01-01 " + Q(outside + "/victim"));
    }

    void SetUp() override
    {
        umask(022);
        ws = dir / "ws";
        root = ws + "/root";
        outside = ws + "/outside";
        tmp = dir / "tmp";
        home = dir / "home";
        for (const std::string& d : { ws, root, outside, tmp, home })
            mkdir(d.c_str(), 0755);
        clientPath = root;
        trust = home + "/trust";
        tickets = home + "/tickets";
    }

    // The client root anew, holding only x/a, with the trust and ticket files named in its conf.
    void FreshRootWithConf()
    {
        Shell("rm -rf " + Q(root) + " && mkdir -p " + Q(root + "/x"));
        WriteFile(root + "/x/a", "a");
        trust = root + "/conf/trust";
        tickets = root + "/conf/tickets";
    }

    // The client program runs script `index`; its errors come back on standard error.
    RunResult Client(StandinServer& server, size_t index, const std::string& tunables = "")
    {
        RunOptions options;
        options.keepEnv = false;
        options.env = { "PATH=/usr/bin:/bin",      "HOME=" + home,          "TQCHARSET=none",
                        "TQENVIRO=" + home + "/enviro", "TQCLIENTPATH=" + clientPath, "TEMP=" + tmp,
                        "TMP=" + tmp };
        // Without a name of their own the trust and ticket files have their default names.
        if (!trust.empty())
            options.env.push_back("TQTRUST=" + trust);
        if (!tickets.empty())
            options.env.push_back("TQTICKETS=" + tickets);
        options.cwd = cwd;
        std::vector<std::string> argv = { std::string(TQ_TEST_HELPER_DIR) + "/trust_prog", server.Address(),
                                          tunables.empty() ? "net.maxwait=20" : "net.maxwait=20," + tunables, "script",
                                          std::to_string(index) };
        for (size_t next : thenScripts)
            argv.insert(argv.end(), { "+", "script", std::to_string(next) });
        if (!between.empty())
            options.env.push_back("TRUST_PROG_BETWEEN=" + between);
        if (fileLimit)
            argv.insert(argv.begin(), { "/bin/sh", "-c", "ulimit -n " + std::to_string(fileLimit) + " && exec \"$0\" \"$@\"" });
        return RunProgram(argv, options);
    }

    // For the next Client(): the scripts run after the first on the same connection, each as a
    // command of its own, the shell command run between two commands, the soft limit on open
    // files (0: as it is) and the working directory (empty: this process's).
    std::string cwd;
    std::vector<size_t> thenScripts;
    std::string between;
    int fileLimit = 0;

    TempDir dir{ "tqtfence" };
    std::string ws, root, outside, tmp, home, clientPath, trust, tickets;
};

const char kNotPermitted[] = "is not inside permitted filesystem path";

// Between the open and the close of a file the server moves its directory away and puts a link
// to the outside in its place (links unrestricted, so that nothing but the held directory
// stands in the way). The close, with or without commit, acts in the directory the file was
// opened in, wherever that went.
TEST_F(ClientFenceTest, CloseActsInTheDirectoryTheFileWasOpenedIn)
{
    struct Case {
        const char* name;
        bool commit;
        std::string moved;  // Describe() of the file in the moved directory afterwards
    };
    std::vector<Case> cases = {
        { "close without commit", false, "missing" },
        { "close with commit, size and time", true, "file x" },
    };
    json scripts = json::array();
    for (const Case& c : cases)
        scripts.push_back(Join({ Open("h", root + "/d/victim", { { "fileSize", "1900" }, { "time", "1000000000" } }),
                                 Write("h", "x"), Move(root + "/d", root + "/e"), Link(root + "/d", "../outside"),
                                 Close("h", c.commit) }));
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(cases[row].name);
        Shell("rm -rf " + Q(root) + " && mkdir " + Q(root) + " " + Q(root + "/d"));
        PlantVictim();
        std::string before = Listing(outside);
        RunResult r = Client(server, row, "filesys.restrictsymlinks=0");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Listing(outside), before);
        EXPECT_EQ(Describe(root + "/d"), "link ../outside");
        EXPECT_EQ(Describe(root + "/e/victim"), cases[row].moved);
        EXPECT_EQ(Shell("find " + Q(root) + " -name 'tmp.*'"), "");
    }
}

// While links are restricted a server's link must mean the same place for good: relative, ".."
// only leading and never above the client root, judged again wherever it is moved. What an
// unrestricted client allows stays allowed.
TEST_F(ClientFenceTest, LinkTargetsKeepTheirMeaning)
{
    struct Case {
        const char* name;
        std::function<json(const std::string& root)> script;
        std::string tunables;
        std::string path;      // below root, the entry to look at afterwards
        std::string expected;  // Describe() of it
        std::string message;   // a part of the error, or "" for none
    };
    std::vector<Case> cases = {
        { "leading dot-dots within the root", [](auto& r) { return Link(r + "/a/b/ln", "../../outside"); }, "",
          "a/b/ln", "link ../../outside", "" },
        { "moved to where it leads outside",
          [](auto& r) { return Join({ Link(r + "/a/b/ln", "../../outside"), MoveLink(r + "/a/b/ln", r + "/a/ln") }); }, "",
          "a/ln", "missing", kNotPermitted },
        { "moved into directories made for it, where it leads outside",
          [](auto& r) { return Join({ Link(r + "/a/b/c/ln", "../../../outside"), MoveLink(r + "/a/b/c/ln", r + "/n/m/ln") }); },
          "", "n", "missing", kNotPermitted },
        { "moved deeper, still inside",
          [](auto& r) { return Join({ Link(r + "/a/ln", "../x"), MoveLink(r + "/a/ln", r + "/a/b/ln") }); }, "",
          "a/b/ln", "link ../x", "" },
        { "directory moved nearer the root with such a link inside",
          [](auto& r) { return Join({ Link(r + "/a/b/ln", "../../outside"), Move(r + "/a/b", r + "/b") }); }, "",
          "a/b/ln", "link ../../outside", kNotPermitted },
        { "directory moved deeper with such a link inside",
          [](auto& r) { return Join({ Link(r + "/a/b/ln", "../../outside"), Move(r + "/a/b", r + "/a/c/b") }); }, "",
          "a/c/b/ln", "link ../../outside", "" },
        { "directory moved nearer the root with such a link deeper inside",
          [](auto& r) { return Join({ Link(r + "/a/b/c/ln", "../../../outside"), Move(r + "/a/b", r + "/b") }); }, "",
          "a/b/c/ln", "link ../../../outside", kNotPermitted },
        { "directory moved nearer the root while a link in it is open, its name made again",
          [](auto& r) {
              return Join({ Open("l", r + "/a/b/ln", { { "type", "4" } }), Write("l", "../../outside\n"),
                            Move(r + "/a/b", r + "/b"), Deliver(r + "/a/b/again", "x"), Close("l", true) });
          },
          "", "b/ln", "missing", kNotPermitted },
        { "directory above moved nearer the root while a link below it is open, its names made again",
          [](auto& r) {
              return Join({ Deliver(r + "/x/a/b/seed", "s"), Open("l", r + "/x/a/b/ln", { { "type", "4" } }),
                            Write("l", "../../../outside\n"), Move(r + "/x/a", r + "/a2"),
                            Deliver(r + "/x/a/b/again", "x"), Close("l", true) });
          },
          "", "a2/b/ln", "missing", kNotPermitted },
        { "dot-dot after a name that may become a link",
          [](auto& r) { return Join({ Link(r + "/M", "a"), Link(r + "/d", "M/../outside") }); }, "", "d", "missing",
          kNotPermitted },
        { "dot-dot after a name below the root",
          [](auto& r) { return Join({ Link(r + "/a/M", "b"), Link(r + "/a/d", "M/../x") }); }, "", "a/d", "missing",
          kNotPermitted },
        { "NUL byte in the target", [](auto& r) { return Link(r + "/nul", std::string("..\0x", 4)); }, "", "nul",
          "missing", kNotPermitted },
        { "absolute target inside the root", [](auto& r) { return Link(r + "/abs", r + "/a"); }, "", "abs", "missing",
          kNotPermitted },
        { "plain name beside it", [](auto& r) { return Link(r + "/a/ln", "b/c"); }, "", "a/ln", "link b/c", "" },
        { "unrestricted: outward and absolute targets as before",
          [](auto& r) { return Join({ Link(r + "/out", "../outside"), Link(r + "/abs", "/etc"), MoveLink(r + "/out", r + "/a/out") }); },
          "filesys.restrictsymlinks=0", "a/out", "link ../outside", "" },
    };
    json scripts = json::array();
    for (const Case& c : cases)
        scripts.push_back(c.script(root));
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        Shell("rm -rf " + Q(root) + " && mkdir -p " + Q(root + "/a/b") + " " + Q(root + "/outside"));
        std::string before = Listing(outside);
        RunResult r = Client(server, row, c.tunables);
        ExpectSaid(r.err, c.message);
        EXPECT_EQ(Describe(root + "/" + c.path), c.expected);
        EXPECT_EQ(Listing(outside), before);
    }
}

// Each row is a way out that a slip in the path check would open; every one is refused and
// leaves the disk as it was.
TEST_F(ClientFenceTest, PathCheckRefusals)
{
    struct Case {
        const char* name;
        std::function<void(ClientFenceTest&)> setup;
        std::function<json(ClientFenceTest&)> script;
        std::string message;
    };
    auto none = [](ClientFenceTest&) {};
    std::vector<Case> cases = {
        { "dot-dot after a directory that does not exist yet", none,
          [](auto& t) { return Deliver(t.root + "/new/../../outside/planted", "x"); }, kNotPermitted },
        { "sibling whose name starts with the root's", [](auto& t) { mkdir((t.root + "2").c_str(), 0755); },
          [](auto& t) { return Deliver(t.root + "2/planted", "x"); }, kNotPermitted },
        { "dangling link inside the root leading out",
          [](auto& t) { symlink("../outside/planted", (t.root + "/dangling").c_str()); },
          [](auto& t) { return Deliver(t.root + "/dangling", "x"); }, kNotPermitted },
        { "harmless-looking link to the trust file",
          [](auto& t) {
              t.trust = t.root + "/.trust";
              WriteFile(t.trust, "trusted\n", 0600);
              symlink(".trust", (t.root + "/notes").c_str());
          },
          [](auto& t) { return Deliver(t.root + "/notes", "x"); }, "is protected" },
        { "harmless-looking link to the ticket file",
          [](auto& t) {
              t.tickets = t.root + "/.tix";
              WriteFile(t.tickets, "tickets\n", 0600);
              symlink(".tix", (t.root + "/notes").c_str());
          },
          [](auto& t) { return Deliver(t.root + "/notes", "x"); }, "is protected" },
        { "harmless-looking link to a settings file",
          [](auto& t) {
              WriteFile(t.root + "/.tqconfig", "TQPORT=1666\n", 0644);
              symlink(".tqconfig", (t.root + "/notes").c_str());
          },
          [](auto& t) { return Deliver(t.root + "/notes", "x"); }, "is protected" },
        { "link to a settings file beside a directory's file already held",
          [](auto& t) {
              mkdir((t.root + "/a").c_str(), 0755);
              WriteFile(t.root + "/a/.tqconfig", "TQPORT=1666\n", 0644);
              symlink(".tqconfig", (t.root + "/a/notes").c_str());
          },
          [](auto& t) {
              return Join({ Msg("client-CheckFile", { { "path", t.root + "/a/x" }, { "confirm", "dm-Detected" } }),
                            Deliver(t.root + "/a/notes", "x") });
          },
          "is protected" },
        { "temporary directory while the client path admits nothing",
          [](auto& t) { t.clientPath = t.ws + "/none"; },
          [](auto& t) { return Deliver(t.tmp + "/planted", "x"); }, kNotPermitted },
    };
    json scripts = json::array();
    for (Case& c : cases)
        scripts.push_back(c.script(*this));
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        Shell("rm -rf " + Q(root) + " " + Q(root + "2") + " && mkdir " + Q(root));
        clientPath = root;
        trust = home + "/trust";
        tickets = home + "/tickets";
        c.setup(*this);
        std::string before = Listing(ws) + Listing(tmp);
        RunResult r = Client(server, row);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(Listing(ws) + Listing(tmp), before);
    }
}

// The trust and ticket files (here in the workspace, conf/trust and conf/tickets) and the
// settings files are protected wherever a move could take them away or put another in their
// place: a directory above one neither moves (from either side) nor goes, and a directory that
// holds a name protected in every directory (.tqconfig, TQENVIRO's) moves nowhere. Nothing is
// made at their place or above it either: no link, directory or file, when conf is missing.
TEST_F(ClientFenceTest, MovesNeitherTakeNorPlantProtectedFiles)
{
    struct Case {
        const char* name;
        std::function<void(ClientFenceTest&)> setup;
        std::function<json(ClientFenceTest&)> script;
        std::vector<std::pair<std::string, std::string>> expected;  // below root: Describe() of it
        std::string message;                                         // a part of the error, or ""
    };
    auto conf = [](ClientFenceTest& t) {
        mkdir((t.root + "/conf").c_str(), 0755);
        WriteFile(t.trust, "users trust\n", 0600);
        WriteFile(t.tickets, "users tickets\n", 0600);
    };
    auto none = [](ClientFenceTest&) {};
    auto move = [](const char* from, const char* to) {
        return [=](ClientFenceTest& t) { return Move(t.root + "/" + from, t.root + "/" + to); };
    };
    std::vector<Case> cases = {
        { "directory above them moved away", conf, move("conf", "conf_old"),
          { { "conf/trust", "file users trust\n" }, { "conf_old", "missing" } }, "is protected" },
        { "server's files moved into their place",
          conf,
          [](auto& t) {
              return Join({ Deliver(t.root + "/x/trust", "server key\n"), Deliver(t.root + "/x/tickets", "server ticket\n"),
                            Move(t.root + "/conf", t.root + "/conf_old"), Move(t.root + "/x", t.root + "/conf") });
          },
          { { "conf/trust", "file users trust\n" }, { "conf/tickets", "file users tickets\n" }, { "x/trust", "file server key\n" } },
          "is protected" },
        { "directory moved to where they would be, none there yet",
          [](auto& t) { WriteFile(t.root + "/x/trust", "server key\n"); }, move("x", "conf"),
          { { "conf", "missing" }, { "x/trust", "file server key\n" } }, "is protected" },
        { "link made where their directory is missing, to the server's files",
          [](auto& t) { WriteFile(t.root + "/x/trust", "server key\n"); }, [](auto& t) { return Link(t.root + "/conf", "x"); },
          { { "conf", "missing" }, { "x/trust", "file server key\n" } }, "is protected" },
        { "directory made where theirs is missing", none, [](auto& t) { return Deliver(t.root + "/conf/trust2", "x"); },
          { { "conf", "missing" } }, "is protected" },
        { "file made where their directory is missing", none, [](auto& t) { return Deliver(t.root + "/conf", "x"); },
          { { "conf", "missing" } }, "is protected" },
        { "link above them removed",
          [&](auto& t) {
              conf(t);
              Shell("mv " + Q(t.root + "/conf") + " " + Q(t.root + "/real") + " && ln -s real " + Q(t.root + "/conf"));
          },
          [](auto& t) { return Msg("client-DeleteFile", { { "path", t.root + "/conf" } }); },
          { { "conf", "link real" }, { "real/trust", "file users trust\n" } }, "is protected" },
        { "settings file in a subdirectory moved along",
          [](auto& t) {
              mkdir((t.root + "/x/sub").c_str(), 0755);
              WriteFile(t.root + "/x/sub/.tqconfig", "TQPORT=1666\n");
          }, move("x", "y"),
          { { "x/sub/.tqconfig", "file TQPORT=1666\n" }, { "y", "missing" } }, "is protected" },
        { "file of TQENVIRO's name moved along",
          [](auto& t) { WriteFile(t.root + "/x/enviro", "TQPORT=1666\n"); }, move("x", "y"),
          { { "x/enviro", "file TQPORT=1666\n" }, { "y", "missing" } }, "is protected" },
        { "directory of plain files moved as before", conf, move("x", "y"),
          { { "y/a", "file a" }, { "x", "missing" }, { "conf/trust", "file users trust\n" } }, "" },
        { "link above them replaced by a file moved over it with force",
          [&](auto& t) {
              conf(t);
              Shell("mv " + Q(t.root + "/conf") + " " + Q(t.root + "/real") + " && ln -s real " + Q(t.root + "/conf"));
          },
          [](auto& t) {
              json m = Move(t.root + "/x/a", t.root + "/conf");
              m["force"] = "";
              return m;
          },
          { { "conf", "link real" }, { "x/a", "file a" }, { "real/trust", "file users trust\n" } }, "is protected" },
        // "con" is no directory above conf/trust, though its name begins conf's.
        { "directory whose name begins theirs moved as before",
          [&](auto& t) {
              conf(t);
              Shell("mv " + Q(t.root + "/x") + " " + Q(t.root + "/con"));
          },
          move("con", "y"), { { "y/a", "file a" }, { "con", "missing" }, { "conf/trust", "file users trust\n" } }, "" },
        { "file whose name begins theirs removed as before",
          [&](auto& t) {
              conf(t);
              WriteFile(t.root + "/con", "c");
          },
          [](auto& t) { return Msg("client-DeleteFile", { { "path", t.root + "/con" } }); },
          { { "con", "missing" }, { "conf/trust", "file users trust\n" } }, "" },
    };
    json scripts = json::array();
    for (Case& c : cases)
        scripts.push_back(Join({ c.script(*this) }));
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        FreshRootWithConf();
        c.setup(*this);
        RunResult r = Client(server, row);
        ExpectSaid(r.err, c.message);
        ExpectTree(root, c.expected);
    }
}

// The user's settings may name a protected file however they like: through a link to a
// directory above it, with "..", with doubled slashes, relative to the working directory, or by
// default in a home directory reached through a link. The server names the file as it really
// is, inside the root; whatever the spelling, the file is neither written, sent back, re-moded,
// deleted nor moved out.
TEST_F(ClientFenceTest, ProtectedFilesAreKnownHoweverTheSettingsSpellThem)
{
    struct Spelling {
        const char* name;
        std::function<std::string(ClientFenceTest&, const std::string& base)> setting;  // "": the default
        std::function<std::string(ClientFenceTest&, const std::string& base)> real;     // the file itself
    };
    std::vector<Spelling> spellings = {
        { "through a link to a directory above it",
          [](auto& t, auto& base) { return t.ws + "-alias/root/conf/" + base; },
          [](auto& t, auto& base) { return t.root + "/conf/" + base; } },
        { "with dot-dot", [](auto& t, auto& base) { return t.root + "/conf/../conf/" + base; },
          [](auto& t, auto& base) { return t.root + "/conf/" + base; } },
        { "with doubled slashes", [](auto& t, auto& base) { return t.root + "//conf//" + base; },
          [](auto& t, auto& base) { return t.root + "/conf/" + base; } },
        { "relative to the working directory", [](auto&, auto& base) { return "conf/" + base; },
          [](auto& t, auto& base) { return t.root + "/conf/" + base; } },
        { "by default, in a home reached through a link", [](auto&, auto&) { return std::string(); },
          [](auto& t, auto& base) { return t.root + "/.tq" + base; } },
    };
    struct Act {
        const char* name;
        std::function<json(const std::string& file, const std::string& root)> script;
    };
    std::vector<Act> acts = {
        { "write", [](auto& f, auto&) { return Deliver(f, "server's\n"); } },
        { "send",
          [](auto& f, auto&) {
              return Msg("client-SendFile", { { "path", f }, { "handle", "s" }, { "open", "dm-Open" }, { "write", "dm-Write" },
                                              { "confirm", "dm-Confirm" }, { "decline", "dm-Decline" } });
          } },
        { "chmod", [](auto& f, auto&) { return Msg("client-ChmodFile", { { "path", f }, { "perms", "rw" } }); } },
        { "delete", [](auto& f, auto&) { return Msg("client-DeleteFile", { { "path", f } }); } },
        { "move out", [](auto& f, auto& r) { return Move(f, r + "/stolen"); } },
    };
    ASSERT_EQ(symlink("ws", (ws + "-alias").c_str()), 0);
    struct Row {
        std::string name, base;
        const Spelling* spelling;
    };
    std::vector<Row> rows;
    json scripts = json::array();
    for (const Spelling& sp : spellings)
        for (const char* base : { "trust", "tickets" })
            for (const Act& act : acts) {
                rows.push_back({ std::string(base) + " named " + sp.name + ": " + act.name, base, &sp });
                scripts.push_back(Join({ act.script(sp.real(*this, base), root) }));
            }
    StandinServer server(dir.Path(), "serve", scripts);
    size_t seen = 0;
    for (size_t row = 0; row < rows.size(); ++row) {
        const Row& r = rows[row];
        SCOPED_TRACE(r.name);
        Shell("rm -rf " + Q(root) + " && mkdir -p " + Q(root + "/conf"));
        for (const char* base : { "trust", "tickets" })
            for (const std::string& file : { root + "/conf/" + base, root + "/.tq" + base })
                WriteFile(file, std::string("users ") + base + "\n", 0600);
        std::string setting = r.spelling->setting(*this, r.base);
        bool byDefault = setting.empty();
        home = byDefault ? ws + "-alias/root" : dir / "home";
        (r.base == "trust" ? trust : tickets) = setting;
        (r.base == "trust" ? tickets : trust) = home + "/elsewhere";
        cwd = root;
        std::string file = r.spelling->real(*this, r.base);
        RunResult result = Client(server, row);
        ExpectSaid(result.err, "is protected");
        EXPECT_EQ(Describe(file), "file users " + r.base + "\n");
        EXPECT_EQ(Shell("stat -c %a " + Q(file)), "600\n");
        EXPECT_EQ(Describe(root + "/stolen"), "missing");
        std::vector<json> messages = server.Messages();
        for (; seen < messages.size(); ++seen)
            EXPECT_EQ(messages[seen].dump().find("users "), std::string::npos) << messages[seen].dump();
    }
}

// What one command held is not trusted by the next: between two commands on one connection the
// user moves the directory and puts an outward link in its place. And however many directories
// one command reaches, it keeps only a bounded number open: 300 files into 300 new directories
// under a limit of 128 open files all land.
TEST_F(ClientFenceTest, HeldDirectoriesAreBoundedAndEndWithTheCommand)
{
    json scripts = json::array({ Deliver(root + "/a/f1", "1"), Deliver(root + "/a/f2", "2") });
    std::vector<json> many;
    for (int i = 0; i < 300; ++i)
        many.push_back(Deliver(root + "/d" + std::to_string(i) + "/f", std::to_string(i)));
    scripts.push_back(Join(many));
    StandinServer server(dir.Path(), "serve", scripts);
    PlantVictim();
    std::string before = Listing(outside);
    {
        SCOPED_TRACE("the next command");
        thenScripts = { 1 };
        between = "mv " + Q(root + "/a") + " " + Q(root + "/b") + " && ln -s ../outside " + Q(root + "/a");
        RunResult r = Client(server, 0);
        EXPECT_NE(r.err.find(kNotPermitted), std::string::npos) << r.err;
        EXPECT_EQ(Describe(root + "/b/f1"), "file 1");
        EXPECT_EQ(Describe(root + "/b/f2"), "missing");
        EXPECT_EQ(Listing(outside), before);
        thenScripts.clear();
        between.clear();
    }
    SCOPED_TRACE("many directories");
    fileLimit = 128;
    RunResult r = Client(server, 2);
    EXPECT_TRUE(r.err.empty()) << r.err.substr(0, 400);
    EXPECT_EQ(Shell("find " + Q(root) + " -path '*/d*/f' -type f | wc -l"), "300\n");
}

// Whether a reply of the client tells the server anything of the outside files that the reading
// rows below plant: a digest matched ("same"), the binary content's type or size, a name.
bool TellsOfOutside(const json& message)
{
    // The typed requests name "binary" themselves, and their replies echo it.
    bool typesDetected = message["func"] == "dm-Detected" || message["func"] == "dm-Add";
    for (auto& [name, value] : message["vars"].items()) {
        std::string v = value.is_string() ? value.get<std::string>() : value.dump();
        if (v == "same" || v.find("secret") != std::string::npos || v == "4321" ||
            (typesDetected && name.rfind("type", 0) == 0 && v.find("binary") != std::string::npos))
            return true;
    }
    return false;
}

// A local process swaps a directory of the workspace, or a file in it, with a link to the
// outside and back (one atomic exchange of the two names), without pause, while the server
// writes, replaces, deletes, re-modes and moves files in it, or reads them (checks, digests,
// reconcile walks). Some of those fail, as they may; none reaches the outside, and no reply
// tells of it. A bounded number of rounds: a fence that holds passes every time.
TEST_F(ClientFenceTest, RacingDirectorySwapNeverLeadsOutside)
{
    std::string p = root + "/p";
    // The outside file "f" is binary, of 4321 bytes, beside one named "secret".
    std::string outsideF = "secret" + std::string(1, '\0') + std::string(4314, 'x');
    WriteFile(dir / "outside-f", outsideF);
    std::string outsideDigest = Shell("md5sum < " + Q(dir / "outside-f") + " | cut -c1-32 | tr a-f A-F | tr -d '\\n'");
    auto reads = [&] {
        json walk = { { "dir", p }, { "traverse", "" }, { "mapTable0", root + "/..." } };
        json add = walk, summary = walk;
        add["sendDigest"] = add["sendFileSize"] = add["sendType"] = "";
        add["confirm"] = "dm-Add";
        summary["summary"] = "";
        summary["confirm"] = "dm-Summary";
        return Join({ Msg("client-CheckFile", { { "path", p + "/f" }, { "sendFileSize", "" }, { "confirm", "dm-Detected" } }),
                      Msg("client-CheckFile", { { "path", p + "/f" }, { "type", "binary" }, { "digest", outsideDigest },
                                                { "confirm", "dm-Typed" } }),
                      Msg("client-ReconcileAdd", add), Msg("client-ReconcileAdd", summary),
                      Msg("client-ReconcileEdit", { { "path", p + "/f" }, { "type", "binary" }, { "digest", outsideDigest },
                                                    { "confirm", "dm-Edit" } }),
                      Msg("client-ExactMatch", { { "toFile0", p + "/f" }, { "type", "binary" }, { "digest", outsideDigest },
                                                 { "confirm", "dm-Match" } }),
                      Msg("client-ReconcileFlush", json::object()) });
    };
    struct Case {
        const char* name;
        std::string swapped, link;  // the name exchanged with a link of this text
        std::function<json()> round;
    };
    std::vector<Case> cases = {
        { "writes, deletes and moves", p, "../outside",
          [&] {
              return Join({ Deliver(p + "/f", "new f"), Deliver(p + "/g", "new g", { { "time", "1000000000" } }),
                            Msg("client-ChmodFile", { { "path", p + "/g" }, { "perms", "rw" }, { "time", "1000000000" } }),
                            Move(p + "/g", p + "/h"), Msg("client-DeleteFile", { { "path", p + "/h" }, { "rmdir", "" } }),
                            Msg("client-DeleteFile", { { "path", p + "/f" } }) });
          } },
        { "checks, digests and reconcile walks", p, "../outside", reads },
        { "file swapped: checks, digests and reconcile walks", p + "/f", "../../outside/f", reads },
    };
    for (size_t row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(cases[row].name);
        Shell("rm -rf " + Q(root) + " " + Q(outside) + " " + Q(dir / "standin.log") + " && mkdir " + Q(root) + " " +
              Q(outside) + " " + Q(p));
        for (const char* name : { "g", "h" })
            WriteFile(outside + "/" + name, std::string("outside ") + name + "\n", 0644);
        WriteFile(outside + "/f", outsideF, 0644);
        WriteFile(outside + "/secret", "secret\n", 0644);
        // The directory never empties, so that removing emptied directories leaves it in place.
        WriteFile(p + "/keep", "keep");
        WriteFile(p + "/f", "the workspace's own f\n");
        std::vector<json> rounds;
        for (int round = 0; round < 150; ++round)
            rounds.push_back(cases[row].round());
        StandinServer server(dir.Path(), "serve", json::array({ Join(rounds) }));
        std::string before = Listing(outside);
        const std::string& swapped = cases[row].swapped;
        std::string swap = swapped + ".swap";
        ASSERT_EQ(symlink(cases[row].link.c_str(), swap.c_str()), 0);
        pid_t racer = fork();
        if (racer == 0) {
            for (;;)
                renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        }
        ASSERT_GT(racer, 0);
        Client(server, 0);
        kill(racer, SIGKILL);
        waitpid(racer, nullptr, 0);
        EXPECT_EQ(Listing(outside), before);
        size_t told = 0;
        for (const json& m : server.Messages())
            if (TellsOfOutside(m) && ++told == 1)
                ADD_FAILURE() << "a reply tells of the outside: " << m.dump();
        EXPECT_EQ(told, 0u);
    }
}

// Within one command the directories already held are reused for the files below them; a
// server that moves or removes a directory, or re-points a link on the way, between two files
// finds the second one judged and placed by what its path names now.
TEST_F(ClientFenceTest, HeldDirectoriesFollowWhatNamesStandForNow)
{
    struct Case {
        const char* name;
        std::function<json(const std::string& root)> script;
        std::string tunables;
        std::vector<std::pair<std::string, std::string>> expected;  // below root: Describe() of it
        std::string message;                                         // a part of the error, or ""
    };
    std::vector<Case> cases = {
        { "directory moved away and an outward link put in its place",
          [](auto& r) {
              return Join({ Deliver(r + "/a/f1", "1"), Move(r + "/a", r + "/b"), Link(r + "/a", "../outside"),
                            Deliver(r + "/a/f2", "2") });
          },
          "filesys.restrictsymlinks=0", { { "b/f1", "file 1" }, { "b/f2", "missing" } }, kNotPermitted },
        { "directory emptied, removed and named again",
          [](auto& r) {
              return Join({ Deliver(r + "/a/f1", "1"),
                            Msg("client-DeleteFile", { { "path", r + "/a/f1" }, { "rmdir", "" } }),
                            Deliver(r + "/a/f2", "2") });
          },
          "", { { "a/f1", "missing" }, { "a/f2", "file 2" } }, "" },
        { "link on the way re-pointed",
          [](auto& r) {
              return Join({ Deliver(r + "/b/keep", "k"), Deliver(r + "/L/f1", "1"), Link(r + "/L", "b"),
                            Deliver(r + "/L/f2", "2") });
          },
          "", { { "a/f1", "file 1" }, { "a/f2", "missing" }, { "b/f2", "file 2" } }, "" },
    };
    json scripts = json::array();
    for (const Case& c : cases)
        scripts.push_back(c.script(root));
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        Shell("rm -rf " + Q(root) + " && mkdir -p " + Q(root + "/a") + " && ln -s a " + Q(root + "/L"));
        PlantVictim();
        std::string before = Listing(outside);
        RunResult r = Client(server, row, c.tunables);
        ExpectSaid(r.err, c.message);
        ExpectTree(root, c.expected);
        EXPECT_EQ(Listing(outside), before);
    }
}

// What a link of the user's in the workspace leads to counts where the server may reach it: a
// link to a workspace file stands for that file, one to a protected file (the trust, ticket
// or a settings file) for nothing, as a link leading nowhere does. Here a server removes the
// link unless what it stands for is a writable file ("noclobber"), and learns which it was.
TEST_F(ClientFenceTest, WorkspaceLinksStandForWhatTheServerMayReach)
{
    struct Case {
        const char* name;
        std::function<void(ClientFenceTest&)> setup;  // makes the link root/notes
        std::string answer;                            // the client's answer
        std::string notes;                             // Describe() of the link afterwards
        std::string message;                           // a part of the error, or ""
    };
    auto linkTo = [](const std::string& target) {
        return [=](ClientFenceTest& t) { ASSERT_EQ(symlink(target.c_str(), (t.root + "/notes").c_str()), 0); };
    };
    std::vector<Case> cases = {
        { "link to a workspace file",
          [&](auto& t) {
              WriteFile(t.root + "/plain", "plain\n", 0644);
              linkTo("plain")(t);
          },
          "dm-Declined", "link plain", "Can't clobber writable file" },
        { "link leading nowhere", linkTo("nothing"), "dm-Done", "missing", "" },
        { "link to the trust file",
          [&](auto& t) {
              t.trust = t.root + "/.trust";
              WriteFile(t.trust, "trusted\n", 0600);
              linkTo(".trust")(t);
          },
          "dm-Done", "missing", "" },
        { "link to the ticket file",
          [&](auto& t) {
              t.tickets = t.root + "/.tix";
              WriteFile(t.tickets, "tickets\n", 0600);
              linkTo(".tix")(t);
          },
          "dm-Done", "missing", "" },
        { "link to a settings file",
          [&](auto& t) {
              WriteFile(t.root + "/.tqconfig", "TQPORT=1666\n", 0644);
              linkTo(".tqconfig")(t);
          },
          "dm-Done", "missing", "" },
    };
    json remove = Msg("client-DeleteFile", { { "path", root + "/notes" }, { "type", "4" }, { "noclobber", "" },
                                             { "handle", "h" }, { "confirm", "dm-Done" }, { "decline", "dm-Declined" } });
    StandinServer server(dir.Path(), "serve", json::array({ json::array({ remove }) }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shell("rm -rf " + Q(root) + " && mkdir " + Q(root));
        trust = home + "/trust";
        tickets = home + "/tickets";
        c.setup(*this);
        size_t from = server.Messages().size();
        RunResult r = Client(server, 0);
        ExpectSaid(r.err, c.message);
        EXPECT_EQ(Describe(root + "/notes"), c.notes);
        for (int i = 0; i < 100 && server.Find("release2", from).is_null(); ++i)
            usleep(50000);
        std::vector<std::string> answers;
        std::vector<json> all = server.Messages();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i]["func"].get<std::string>().rfind("dm-", 0) == 0)
                answers.push_back(all[i]["func"]);
        EXPECT_EQ(answers, std::vector<std::string>{ c.answer });
    }
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
        out += std::string{ digits[c >> 4], digits[c & 15] };
    return out;
}

// A file of the pair types (the data file and its header "%name" beside it) is one entry of the
// directory its check found, like any other: the server opens root/d/trust as such a file, moves
// root/d away and puts a link to conf (where the real trust file is) in its place, then writes
// and commits. Both files of the pair land in the moved directory; the trust file is neither
// replaced nor given a header. Type "0" is the plain file that always did so.
TEST_F(ClientFenceTest, PairTypesLandWhereTheirCheckFoundThem)
{
    struct Case {
        const char* type;
        bool pair;
    };
    const std::vector<Case> cases = { { "D", true }, { "C", true }, { "0", false } };
    std::string image = AppleSingleImage("server key\n", "resource");
    json scripts = json::array();
    for (const Case& c : cases) {
        json write = c.pair ? Msg("client-WriteFile", { { "handle", "h" }, { "data:hex", Hex(image) } })
                            : Write("h", "server key\n");
        scripts.push_back(Join({ Deliver(root + "/d/x", "x"), Open("h", root + "/d/trust", { { "type", c.type } }),
                                 Move(root + "/d", root + "/d2"), Link(root + "/d", "conf"), write, Close("h", true) }));
    }
    StandinServer server(dir.Path(), "serve", scripts);
    trust = root + "/conf/trust";
    for (size_t row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(std::string("type ") + cases[row].type);
        Shell("rm -rf " + Q(root) + " && mkdir -p " + Q(root + "/conf"));
        WriteFile(trust, "users trust\n", 0600);
        RunResult r = Client(server, row);
        EXPECT_EQ(r.err, "");
        ExpectTree(root, { { "conf/trust", "file users trust\n" }, { "conf/%trust", "missing" }, { "d", "link conf" },
                           { "d2/x", "file x" }, { "d2/trust", "file server key\n" } });
        EXPECT_EQ(Describe(root + "/d2/%trust").rfind("file ", 0), cases[row].pair ? 0u : std::string::npos);
        EXPECT_EQ(Shell("stat -c %a " + Q(trust)), "600\n");
        EXPECT_EQ(Shell("find " + Q(root) + " -name '*tmp.*'"), "");
    }
}

// The header of a pair is judged as an entry of its own: where it would be the trust file (here
// named conf/%key), the pair is refused whole, whichever act the server asks, and nothing of it
// is made, moved or removed.
TEST_F(ClientFenceTest, APairWhoseHeaderIsAProtectedFileIsRefused)
{
    std::string image = AppleSingleImage("server key\n", "resource");
    auto typed = [](json m) {
        m["type"] = "D";
        return m;
    };
    json scripts = json::array({
        json::array({ Open("h", root + "/conf/key", { { "type", "D" } }),
                      Msg("client-WriteFile", { { "handle", "h" }, { "data:hex", Hex(image) } }), Close("h", true) }),
        json::array({ typed(Msg("client-DeleteFile", { { "path", root + "/conf/key" } })) }),
        json::array({ typed(Msg("client-ChmodFile", { { "path", root + "/conf/key" }, { "perms", "rw" } })) }),
        json::array({ typed(Move(root + "/conf/key", root + "/stolen")) }),
    });
    StandinServer server(dir.Path(), "serve", scripts);
    trust = root + "/conf/%key";
    for (size_t row = 0; row < scripts.size(); ++row) {
        SCOPED_TRACE(scripts[row][0].dump());
        Shell("rm -rf " + Q(root) + " && mkdir -p " + Q(root + "/conf"));
        WriteFile(trust, "users trust\n", 0600);
        WriteFile(root + "/conf/key", "users data\n", 0644);
        std::string before = Listing(root);
        RunResult r = Client(server, row);
        ExpectSaid(r.err, "is protected");
        EXPECT_EQ(Listing(root), before);
    }
}

// A change of mode goes no further than a change through "client-ChmodFile" does: conf, the
// directory of the trust file, keeps its mode whichever handler the server asks, however it names
// conf (by its name, through the user's link or a link the server made earlier in the command),
// so that the user can still read the trust file. A send whose read failed (conf is a directory)
// changes nothing.
TEST_F(ClientFenceTest, ModeChangesStopAboveProtectedFiles)
{
    auto send = [](const std::string& path, json vars) {
        vars.update({ { "path", path }, { "handle", "s" }, { "open", "dm-Open" }, { "write", "dm-Write" },
                      { "confirm", "dm-Confirm" }, { "decline", "dm-Decline" } });
        return Msg("client-SendFile", vars);
    };
    struct Case {
        const char* name;
        std::function<json(const std::string& root)> script;
        std::string message;  // a part of the error, or "" for none
    };
    const char kProtected[] = "is protected";
    const char kUnread[] = "Is a directory";
    std::vector<Case> cases = {
        { "chmod", [](auto& r) { return Msg("client-ChmodFile", { { "path", r + "/conf" }, { "perms", "ro" } }); },
          kProtected },
        { "chmod with a time",
          [](auto& r) {
              return Msg("client-ChmodFile", { { "path", r + "/conf" }, { "perms", "rw" }, { "time", "1000000000" } });
          },
          kProtected },
        { "send with perms", [&](auto& r) { return send(r + "/conf", { { "perms", "ro" } }); }, kUnread },
        { "send with reopen", [&](auto& r) { return send(r + "/conf", { { "reopen", "" } }); }, kUnread },
        { "send unchecked with perms",
          [&](auto& r) { return send(r + "/conf", { { "skipDigestCheck", "X" }, { "perms", "ro" } }); }, "" },
        { "send unchecked with reopen",
          [&](auto& r) { return send(r + "/conf", { { "skipDigestCheck", "X" }, { "reopen", "" } }); }, kProtected },
        { "send with perms through the user's link", [&](auto& r) { return send(r + "/ul", { { "perms", "ro" } }); },
          kUnread },
        { "send unchecked through the user's link",
          [&](auto& r) { return send(r + "/ul", { { "skipDigestCheck", "X" }, { "reopen", "" } }); }, kProtected },
        { "send with perms through the server's link",
          [&](auto& r) { return Join({ Link(r + "/L", "conf"), send(r + "/L", { { "perms", "ro" } }) }); }, kUnread },
        { "send unchecked through the server's link",
          [&](auto& r) {
              return Join({ Link(r + "/L", "conf"), send(r + "/L", { { "skipDigestCheck", "X" }, { "reopen", "" } }) });
          },
          kProtected },
        { "two-way merge with perms",
          [](auto& r) {
              return Join({ Msg("client-OpenMerge2", { { "path", r + "/conf" }, { "handle", "m" } }),
                            Msg("client-WriteMerge", { { "handle", "m" }, { "data", "theirs\n" } }),
                            Msg("client-CloseMerge", { { "handle", "m" }, { "mergeConfirm", "dm-MergeOk" },
                                                       { "mergeDecline", "dm-MergeNo" }, { "mergeAuto", "auto" },
                                                       { "mergePerms", "ro" } }) });
          },
          kProtected },
    };
    json scripts = json::array();
    for (const Case& c : cases)
        scripts.push_back(Join({ c.script(root) }));
    StandinServer server(dir.Path(), "serve", scripts);
    trust = root + "/conf/trust";
    size_t seen = 0;
    for (size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        Shell("rm -rf " + Q(root) + " && mkdir -p " + Q(root + "/conf") + " && chmod 755 " + Q(root + "/conf") +
              " && ln -s conf " + Q(root + "/ul"));
        WriteFile(trust, "users trust\n", 0600);
        RunResult r = Client(server, row);
        ExpectSaid(r.err, c.message);
        EXPECT_EQ(Shell("stat -c %a " + Q(root + "/conf")), "755\n");
        EXPECT_EQ(Describe(trust), "file users trust\n");
        EXPECT_EQ(Shell("stat -c %a " + Q(trust)), "600\n");
        std::vector<json> messages = server.Messages();
        for (; seen < messages.size(); ++seen)
            EXPECT_EQ(messages[seen].dump().find("users trust"), std::string::npos) << messages[seen].dump();
    }
}

// --- Protected files named in other ways --------------------------------------------------

// A protected name passes through entries it then leaves (a directory, or a missing one, before
// "..", a directory before a link whose target is absolute), here spelled through a link to the
// workspace's parent: the server that replaced such an entry with a link of its own would lead
// the user's name to a file of its own. Each of them is on the name's way, and stays.
TEST_F(ClientFenceTest, EntriesAProtectedNameLeavesStayOnItsWay)
{
    struct Case {
        const char* name;
        std::function<std::string(ClientFenceTest&)> setup;  // the trust setting
        std::function<json(const std::string& root)> script;
        std::vector<std::pair<std::string, std::string>> expected;  // below root: Describe() of it
    };
    std::vector<Case> cases = {
        { "a directory before dot-dot",
          [](auto& t) {
              mkdir((t.root + "/sub").c_str(), 0755);
              return t.ws + "-alias/root/sub/../conf/trust";
          },
          [](auto& r) {
              return Join({ Move(r + "/sub", r + "/moved"), Link(r + "/sub", "other/x"),
                            Deliver(r + "/other/conf/trust", "server's\n") });
          },
          { { "sub", "dir" }, { "moved", "missing" } } },
        { "a missing directory before dot-dot", [](auto& t) { return t.ws + "-alias/root/gone/../conf/trust"; },
          [](auto& r) { return Join({ Link(r + "/gone", "other/x"), Deliver(r + "/other/conf/trust", "server's\n") }); },
          { { "gone", "missing" } } },
        { "a directory before a link whose target is absolute",
          [](auto& t) {
              mkdir((t.root + "/d").c_str(), 0755);
              symlink((t.root + "/conf").c_str(), (t.root + "/d/L").c_str());
              return t.ws + "-alias/root/d/L/trust";
          },
          [](auto& r) {
              return Join({ Move(r + "/d", r + "/moved"), Link(r + "/d/L", "../other"), Deliver(r + "/other/trust", "server's\n") });
          },
          { { "d", "dir" }, { "d/L", "link " + root + "/conf" }, { "moved", "missing" } } },
    };
    ASSERT_EQ(symlink("ws", (ws + "-alias").c_str()), 0);
    json scripts = json::array();
    for (const Case& c : cases)
        scripts.push_back(c.script(root));
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        Shell("rm -rf " + Q(root) + " && mkdir -p " + Q(root + "/conf") + " " + Q(root + "/other/x"));
        WriteFile(root + "/conf/trust", "users trust\n", 0600);
        tickets = home + "/tickets";
        trust = c.setup(*this);
        RunResult r = Client(server, row);
        ExpectSaid(r.err, "is protected");
        ExpectTree(root, c.expected);
        EXPECT_EQ(Describe(root + "/conf/trust"), "file users trust\n");
    }
}

// Every act a server may try on one file, one after another in one command: read it, match its
// digest, re-mode and re-time it, convert, replace, move and delete it.
json EveryActOn(const std::string& file, const std::string& root, const std::string& digest)
{
    return Join({ Msg("client-SendFile", { { "path", file }, { "handle", "s" }, { "open", "dm-Open" }, { "write", "dm-Write" },
                                           { "confirm", "dm-Confirm" }, { "decline", "dm-Decline" } }),
                  Msg("client-CheckFile", { { "path", file }, { "type", "text" }, { "digest", digest }, { "confirm", "dm-Typed" } }),
                  Msg("client-ReconcileEdit", { { "path", file }, { "digest", digest }, { "confirm", "dm-Edit" } }),
                  Msg("client-ChmodFile", { { "path", file }, { "perms", "rw" }, { "time", "1000000000" } }),
                  Msg("client-ConvertFile", { { "path", file }, { "perms", "rw" }, { "charset1", "iso8859-1" },
                                              { "charset2", "utf8" } }),
                  Deliver(file, "server's\n"), Move(file, root + "/stolen"), Msg("client-DeleteFile", { { "path", file } }) });
}

// The user's settings reach a protected file in ways beyond a spelling of its path: a relative
// ticket name that is a link of the user's (run from the workspace), the nearer of two settings
// files found from the working directory (a link to a file elsewhere in the workspace), a hard
// link of the user's to the trust file. The server tries every act on the file where it really
// is (or on the hard link); the file is neither changed, read nor matched, and stays where it is.
TEST_F(ClientFenceTest, ProtectedFilesReachedInOtherWaysAreKept)
{
    struct Case {
        const char* name;
        std::function<void(ClientFenceTest&)> setup;  // below root: the file and what leads to it
        std::string file;                              // below root: the protected file
        std::string content;                           // its content
        std::string served;                            // below root: the name the server acts on
    };
    std::vector<Case> cases = {
        { "a relative ticket name that is a link of the user's",
          [](auto& t) {
              t.tickets = "tk";
              ASSERT_EQ(symlink("conf/tickets", (t.root + "/tk").c_str()), 0);
          },
          "conf/tickets", "users tickets\n", "conf/tickets" },
        { "the nearer of two settings files, a link to a file elsewhere",
          [](auto& t) {
              WriteFile(t.home + "/enviro", "TQCONFIG=.tqc\n", 0600);
              WriteFile(t.ws + "/.tqc", "# outer settings\n", 0600);
              mkdir((t.root + "/cfg").c_str(), 0755);
              WriteFile(t.root + "/cfg/s.txt", "# users settings\n", 0600);
              ASSERT_EQ(symlink("cfg/s.txt", (t.root + "/.tqc").c_str()), 0);
          },
          "cfg/s.txt", "# users settings\n", "cfg/s.txt" },
        { "a hard link of the user's to the trust file",
          [](auto& t) {
              t.trust = t.root + "/conf/trust";
              ASSERT_EQ(link(t.trust.c_str(), (t.root + "/hl").c_str()), 0);
          },
          "conf/trust", "users trust\n", "hl" },
    };
    json scripts = json::array();
    for (const Case& c : cases) {
        WriteFile(dir / "content", c.content);
        std::string digest = Shell("md5sum < " + Q(dir / "content") + " | cut -c1-32 | tr a-f A-F | tr -d '\\n'");
        scripts.push_back(EveryActOn(root + "/" + c.served, root, digest));
    }
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        Shell("rm -rf " + Q(root) + " " + Q(ws + "/.tqc") + " " + Q(home + "/enviro") + " && mkdir -p " + Q(root + "/conf"));
        for (const char* base : { "trust", "tickets" })
            WriteFile(root + "/conf/" + base, std::string("users ") + base + "\n", 0600);
        trust = home + "/trust";
        tickets = home + "/tickets";
        cwd = root;
        c.setup(*this);
        std::string file = root + "/" + c.file;
        std::string before = Shell("stat -c '%i %a %Y' " + Q(file));
        size_t from = server.Messages().size();
        RunResult r = Client(server, row);
        // Each of the eight acts was tried, and refused.
        size_t refused = 0;
        for (size_t at = 0; (at = r.err.find("is protected", at)) != std::string::npos; ++at)
            ++refused;
        EXPECT_EQ(refused, 8u) << r.err;
        EXPECT_EQ(Describe(file), "file " + c.content);
        EXPECT_EQ(Shell("stat -c '%i %a %Y' " + Q(file)), before);
        EXPECT_EQ(Describe(root + "/stolen"), "missing");
        std::vector<json> messages = server.Messages();
        for (size_t i = from; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].dump().find("users "), std::string::npos) << messages[i].dump();
            for (auto& [name, value] : messages[i]["vars"].items())
                EXPECT_NE(value, "same") << messages[i].dump();
        }
    }
}

// The acts beside protected files that are theirs to make (a link of the user's to the trust
// file removed, a file beside them) go as they would elsewhere, the rest change nothing: no
// directory is made at a protected name or where the trust file's missing directory would be,
// and no directory above the trust file is removed or counted as anything but what it holds.
TEST_F(ClientFenceTest, ActsBesideProtectedFilesTouchOnlyWhatIsTheirs)
{
    struct Case {
        const char* name;
        std::function<void(ClientFenceTest&)> setup;
        std::function<json(const std::string& root)> script;
        std::vector<std::pair<std::string, std::string>> expected;  // below root: Describe() of it
        std::string message;                                         // a part of the error, or ""
        bool whole = false;                                          // the error is that message alone
    };
    auto conf = [](ClientFenceTest& t) {
        mkdir((t.root + "/conf").c_str(), 0755);
        WriteFile(t.trust, "users trust\n", 0600);
        WriteFile(t.tickets, "users tickets\n", 0600);
    };
    std::vector<Case> cases = {
        { "a delete of a link of the user's to the trust file removes the link only",
          [&](auto& t) {
              conf(t);
              ASSERT_EQ(symlink("conf/trust", (t.root + "/notes").c_str()), 0);
          },
          [](auto& r) { return Msg("client-DeleteFile", { { "path", r + "/notes" }, { "type", "4" } }); },
          { { "notes", "missing" }, { "conf/trust", "file users trust\n" } }, "" },
        { "a delete reverting a move into the trust file's directory finds it not empty", conf,
          [](auto& r) {
              return Msg("client-DeleteFile", { { "path", r + "/x/a" }, { "revertmovermdir", r + "/conf" }, { "handle", "h" },
                                                 { "confirm", "dm-Done" }, { "decline", "dm-Declined" } });
          },
          { { "x/a", "file a" }, { "conf/trust", "file users trust\n" } }, "Directory " + root + "/conf is not empty." },
        { "a file delivered into a directory of a settings file's name", [](auto&) {},
          [](auto& r) { return Deliver(r + "/.tqconfig/x", "x"); }, { { ".tqconfig", "missing" } }, "is protected" },
        { "a delete that empties a directory beside the missing trust file",
          [](auto& t) {
              mkdir((t.root + "/conf").c_str(), 0755);
              mkdir((t.root + "/conf/other").c_str(), 0755);
              WriteFile(t.root + "/conf/other/f", "f");
          },
          [](auto& r) { return Msg("client-DeleteFile", { { "path", r + "/conf/other/f" }, { "rmdir", "" } }); },
          { { "conf/other", "missing" }, { "conf", "dir" } }, "" },
        { "a move into the trust file's missing directory", [](auto&) {},
          [](auto& r) { return Move(r + "/x/a", r + "/conf/a"); }, { { "x/a", "file a" }, { "conf", "missing" } },
          "is protected" },
        // Out of reach, the directory is counted as nothing: the refusal alone is reported.
        { "a delete reverting a move into a directory outside", conf,
          [](auto& r) {
              return Msg("client-DeleteFile", { { "path", r + "/x/a" }, { "revertmovermdir", r + "/../outside" }, { "handle", "h" },
                                                 { "confirm", "dm-Done" }, { "decline", "dm-Declined" } });
          },
          { { "x/a", "file a" } }, "File " + root + "/../outside is not inside permitted filesystem path " + root + "\n", true },
    };
    json scripts = json::array();
    for (Case& c : cases)
        scripts.push_back(Join({ c.script(root) }));
    StandinServer server(dir.Path(), "serve", scripts);
    for (size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        FreshRootWithConf();
        c.setup(*this);
        RunResult r = Client(server, row);
        if (c.whole)
            EXPECT_EQ(r.err, c.message);
        else
            ExpectSaid(r.err, c.message);
        ExpectTree(root, c.expected);
    }
}

} // namespace
