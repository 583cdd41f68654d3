// Sending workspace files to a server: a Python peer (tests/client/sendfile_peer.py) asks for a
// file at a protocol level and keeps what arrives; what it rebuilt is compared with the original
// by cmp, the digests the client reports by md5sum, sha256sum and git, each chunk by b3sum.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/clientapi.h"
#include "client/clientprogress.h"
#include "client/clientuser.h"
#include "common/filefixture.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "support/error.h"

using nlohmann::json;

namespace {

std::string Shell(const std::string& command)
{
    RunResult r = RunShell(command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

std::string Q(const std::string& s) { return ShellQuote(s); }

std::string Upper(std::string s)
{
    for (char& c : s)
        c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Md5sum(const std::string& path) { return Upper(Shell("md5sum < " + Q(path) + " | cut -c1-32")); }

bool Same(const std::string& a, const std::string& b) { return RunShell("cmp -s " + Q(a) + " " + Q(b)).status == 0; }

void RandomFile(const std::string& path, int64_t size)
{
    Shell("head -c " + std::to_string(size) + " /dev/urandom > " + Q(path));
}

// Overwrites `length` bytes at `offset` with other random bytes.
void Scribble(const std::string& path, int64_t offset, int64_t length)
{
    Shell("head -c " + std::to_string(length) + " /dev/urandom | dd of=" + Q(path) + " bs=1 seek=" +
          std::to_string(offset) + " conv=notrunc status=none");
}

// A user interface that records errors and, when the sender asks for a progress display of
// kind 1 (the moment content starts to go), runs a hook.
class SendUi : public ClientUser {
public:
    std::vector<std::string> errors;
    std::function<void()> onSend;

    void ReportError(Error* e) override
    {
        StrBuf text;
        e->Format(&text, 0);
        errors.push_back(text.Text());
    }
    void WriteInfo(char, const char*) override {}
    void WriteError(const char* text) override { errors.push_back(text); }
    ClientProgress* MakeProgressForSize(int type, int64_t size) override
    {
        if (type == 1 && onSend) {
            onSend();
            onSend = nullptr;
        }
        return ClientUser::MakeProgressForSize(type, size);
    }
};

// The peer as a child of the test, on a free loopback port; its output tells when it has kept
// what a request sent.
class SendPeer {
public:
    explicit SendPeer(const std::string& out)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execlp("python3", "python3", TQ_SOURCE_DIR "/tests/client/sendfile_peer.py", out.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        output = fds[0];
        std::string line;
        if (ReadLine(&line))
            port = std::atoi(line.c_str());
    }
    ~SendPeer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0)
            close(output);
    }
    SendPeer(const SendPeer&) = delete;
    SendPeer& operator=(const SendPeer&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

    // Waits for the peer's "done NAME": it has written its results for that request. False when
    // the peer ended first (or fell silent past the net of ReadLine).
    bool WaitDone(const std::string& name)
    {
        std::string line;
        while (ReadLine(&line))
            if (line == "done " + name)
                return true;
        return false;
    }

private:
    // The next line of the peer's output, without its newline; false when the peer ended, or
    // said nothing for far longer than any conversation takes (a net, not a pace).
    bool ReadLine(std::string* line)
    {
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                *line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            pollfd p{ output, POLLIN, 0 };
            if (output < 0 || poll(&p, 1, 120000) <= 0)
                return false;
            char buffer[256];
            ssize_t n = read(output, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            pending.append(buffer, size_t(n));
        }
    }

    int pid = -1;
    int port = 0;
    int output = -1;
    std::string pending;
};

// What one conversation left: the client's errors, and the peer's results.
struct Result {
    std::vector<std::string> errors;
    std::string dir;
    json messages = json::array();

    // The first message of the function, or null.
    json Find(const std::string& func) const
    {
        for (const json& m : messages)
            if (m["func"] == func)
                return m;
        return nullptr;
    }
    int Count(const std::string& func) const
    {
        int n = 0;
        for (const json& m : messages)
            n += m["func"] == func;
        return n;
    }
    // The answer that ended the transfer: confirm or decline.
    json Final() const
    {
        json c = Find("dm-Confirm");
        return c.is_null() ? Find("dm-Decline") : c;
    }
    std::string Var(const json& m, const std::string& name) const { return m["vars"].value(name, std::string("<none>")); }
    json Chunks() const { return json::parse(ReadFile(dir + "/chunks.json")); }
    std::string File(const std::string& name) const { return dir + "/" + name; }
    int64_t Size(const std::string& name) const
    {
        struct stat sb;
        return stat(File(name).c_str(), &sb) == 0 ? int64_t(sb.st_size) : -1;
    }
};

class ClientSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        umask(022);
        ws = dir / "ws";
        out = dir / "out";
        mkdir(ws.c_str(), 0755);
        mkdir(out.c_str(), 0755);
        mkdir((dir / "peer").c_str(), 0755);
        std::string tmp = dir / "tmp";
        mkdir(tmp.c_str(), 0755);
        env.Set("TEMP", tmp);
        env.Set("TMP", tmp);
        env.Set("TQCLIENTPATH", ws);
        env.Set("TQINITROOT", std::nullopt);
    }

    // One command: the peer asks for a file as the request says.
    Result Send(json request, SendUi* given = nullptr)
    {
        std::string name = "r" + std::to_string(++runs);
        request["name"] = name;
        std::string path = dir / (name + ".json");
        WriteFile(path, request.dump());
        ClientApi api;
        api.SetPort(peer.Address().c_str());
        Error e;
        api.Init(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        char* argv[] = { path.data() };
        api.SetArgv(1, argv);
        SendUi own;
        SendUi* ui = given ? given : &own;
        api.Run("send", ui);
        api.Final(&e);
        Result r;
        r.errors = ui->errors;
        r.dir = dir / ("peer/" + name);
        // The peer writes its results once the client has gone.
        EXPECT_TRUE(peer.WaitDone(name)) << "no word from the peer";
        std::string done = r.dir + "/chunks.json";
        EXPECT_EQ(access(done.c_str(), F_OK), 0) << "the peer kept nothing";
        if (access(done.c_str(), F_OK) == 0)
            r.messages = json::parse(ReadFile(r.dir + "/messages.json"));
        return r;
    }

    static json Ask(const std::string& path, int level, json vars = json::object())
    {
        vars["path"] = path;
        return { { "level", level }, { "vars", vars } };
    }

    TempDir dir{ "tqtsend" };
    ScopedEnv env;
    std::string ws, out;
    SendPeer peer{ dir / "peer" };
    int runs = 0;
};

// Which variables the answers carry at each protocol level, and that the file arrives whole.
TEST_F(ClientSendTest, WholeFileAtEachProtocolLevel)
{
    std::string f = ws + "/file.bin";
    RandomFile(f, 200000);
    Shell("touch -d @1700000000 " + Q(f));
    std::string md5 = Md5sum(f);
    struct Row {
        int level;
        bool timeWithOpen, sizeAtEnd, digestAtEnd;
    };
    const Row rows[] = {
        { 16, true, false, false },
        { 17, false, false, true },
        { 18, false, false, true },
        { 19, false, true, true },
        { 42, false, true, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("level " + std::to_string(row.level));
        Result r = Send(Ask(f, row.level));
        EXPECT_EQ(r.errors, std::vector<std::string>{});
        json open = r.Find("dm-Open");
        ASSERT_FALSE(open.is_null());
        EXPECT_EQ(r.Var(open, "fileSize"), "200000");
        EXPECT_EQ(r.Var(open, "time"), row.timeWithOpen ? "1700000000" : "<none>");
        EXPECT_TRUE(Same(r.File("whole.bin"), f));
        EXPECT_EQ(r.Count("dm-Write"), 4);  // pieces of 65536 bytes
        json fin = r.Find("dm-Confirm");
        ASSERT_FALSE(fin.is_null());
        EXPECT_EQ(r.Var(fin, "fileSize"), row.sizeAtEnd ? "200000" : "<none>");
        EXPECT_EQ(r.Var(fin, "digest"), row.digestAtEnd ? md5 : "<none>");
        EXPECT_EQ(r.Var(fin, "time"), row.digestAtEnd ? "1700000000" : "<none>");
        EXPECT_EQ(r.Var(fin, "chunking"), "<none>");
    }
}

TEST_F(ClientSendTest, EmptyFileSendsNoContent)
{
    std::string f = ws + "/empty";
    WriteFile(f, "");
    Result r = Send(Ask(f, 42));
    EXPECT_EQ(r.errors, std::vector<std::string>{});
    EXPECT_EQ(r.Count("dm-Write"), 0);
    json fin = r.Find("dm-Confirm");
    ASSERT_FALSE(fin.is_null());
    EXPECT_EQ(r.Var(fin, "fileSize"), "0");
    EXPECT_EQ(r.Var(fin, "digest"), Md5sum("/dev/null"));
}

// Times are 64-bit: a file of the year 2100 reports its time, and a server's time of that
// year is set on an unchanged file.
TEST_F(ClientSendTest, TimesBeyond2038)
{
    std::string f = ws + "/late";
    WriteFile(f, "content\n");
    Shell("touch -d @4102444800 " + Q(f));
    Result r = Send(Ask(f, 42));
    EXPECT_EQ(r.Var(r.Final(), "time"), "4102444800");

    Shell("touch -d @1000000000 " + Q(f));
    chmod(f.c_str(), 0644);
    r = Send(Ask(f, 42, { { "serverDigest", Md5sum(f) }, { "revertUnchanged", "" }, { "perms", "ro" },
                          { "depotTime", "4102444801" } }));
    EXPECT_EQ(r.errors, std::vector<std::string>{});
    EXPECT_EQ(r.Var(r.Final(), "status"), "same");
    EXPECT_EQ(Shell("stat -c '%Y %a' " + Q(f)), "4102444801 444");

    // A time that is no plain number is not applied; the mode still is.
    for (const char* bad : { "-1", "12x", "99999999999999999999" }) {
        SCOPED_TRACE(bad);
        chmod(f.c_str(), 0644);
        r = Send(Ask(f, 42, { { "serverDigest", Md5sum(f) }, { "revertUnchanged", "" }, { "perms", "ro" },
                              { "depotTime", bad } }));
        EXPECT_EQ(r.errors, std::vector<std::string>{});
        EXPECT_EQ(Shell("stat -c '%Y %a' " + Q(f)), "4102444801 444");
    }
}

// A file the server already holds is answered "same" with the digest it asked for; nothing is
// sent. Any other file goes whole.
TEST_F(ClientSendTest, UnchangedFilesAreNotSent)
{
    std::string f = ws + "/text";
    WriteFile(f, "line one\nline two\n");
    std::string md5 = Md5sum(f);
    std::string sha256 = Shell("sha256sum < " + Q(f) + " | cut -c1-64");
    std::string blob = Shell("git hash-object " + Q(f));
    struct Row {
        const char* name;
        json vars;
        const char* status;     // "same", or "" when the content went
        const char* digestVar;  // the variable with the digest in a "same" answer
        std::string digest;
    };
    const std::vector<Row> rows = {
        { "server digest", { { "serverDigest", md5 } }, "same", "digest", md5 },
        { "pending digest", { { "serverDigest", "0" }, { "pendingDigest", md5 } }, "same", "digest", md5 },
        { "other digest", { { "serverDigest", "0" }, { "pendingDigest", "1" } }, "", "", "" },
        { "sha256", { { "digestType", "sha256" }, { "serverDigest", sha256 } }, "same", "sha", sha256 },
        { "blob name", { { "digestType", "GitText" }, { "serverDigest", blob } }, "same", "sha", blob },
        { "digest type without a match", { { "digestType", "sha256" }, { "serverDigest", md5 } }, "", "", "" },
        { "skip the check", { { "skipDigestCheck", "ABC" } }, "same", "digest", "ABC" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result r = Send(Ask(f, 42, row.vars));
        EXPECT_EQ(r.errors, std::vector<std::string>{});
        json fin = r.Find("dm-Confirm");
        ASSERT_FALSE(fin.is_null());
        if (*row.status) {
            EXPECT_EQ(r.Var(fin, "status"), row.status);
            EXPECT_EQ(r.Var(fin, row.digestVar), row.digest);
            EXPECT_EQ(r.Count("dm-Open"), 0);
            EXPECT_EQ(r.Size("whole.bin"), 0);
        } else {
            EXPECT_EQ(r.Var(fin, "status"), "<none>");
            EXPECT_EQ(r.Count("dm-Open"), 1);
            EXPECT_TRUE(Same(r.File("whole.bin"), f));
            EXPECT_EQ(r.Var(fin, "digest"), md5);
        }
    }
}

// After sending, "perms" sets the mode; "reopen" leaves the file writable above level 41.
TEST_F(ClientSendTest, ModeAfterSending)
{
    std::string f = ws + "/m";
    struct Row {
        int level;
        json vars;
        const char* mode;
    };
    const std::vector<Row> rows = {
        { 42, { { "perms", "ro" } }, "444" },
        { 42, { { "perms", "rw" } }, "644" },
        { 42, { { "reopen", "" } }, "644" },
        { 41, { { "reopen", "" } }, "444" },
        { 42, { { "skipDigestCheck", "X" }, { "perms", "ro" } }, "444" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.vars.dump() + " at " + std::to_string(row.level));
        Shell("rm -f " + Q(f));
        WriteFile(f, "x", 0444);
        if (row.vars.contains("perms"))
            chmod(f.c_str(), 0644);
        Result r = Send(Ask(f, row.level, row.vars));
        EXPECT_EQ(r.errors, std::vector<std::string>{});
        EXPECT_EQ(Shell("stat -c %a " + Q(f)), row.mode);
    }
}

// A send whose read failed (here of a directory) changes nothing: neither "perms" nor "reopen"
// reaches the entry, and the answer is the decline.
TEST_F(ClientSendTest, ASendThatFailedChangesNoMode)
{
    std::string d = ws + "/d";
    mkdir(d.c_str(), 0755);
    for (json vars : { json{ { "perms", "ro" } }, json{ { "reopen", "" } } }) {
        SCOPED_TRACE(vars.dump());
        Result r = Send(Ask(d, 42, vars));
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_FALSE(r.Find("dm-Decline").is_null());
        EXPECT_EQ(Shell("stat -c %a " + Q(d)), "755");
    }
}

// The server names only files the client may reach: anything else is declined unread.
TEST_F(ClientSendTest, ServerNamesOnlyAdmittedFiles)
{
    WriteFile(out + "/secret", "private key\n", 0600);
    WriteFile(ws + "/mine", "mine\n");
    WriteFile(ws + "/.tqconfig", "TQPORT=elsewhere:1666\n");
    symlink((out + "/secret").c_str(), (ws + "/link").c_str());
    struct Row {
        const char* name;
        std::string path;
        const char* message;
    };
    const std::vector<Row> rows = {
        { "outside", out + "/secret", "is not inside permitted filesystem path" },
        { "dot-dot", ws + "/../out/secret", "is not inside permitted filesystem path" },
        { "link leaving", ws + "/link", "is not inside permitted filesystem path" },
        { "protected", ws + "/.tqconfig", "is protected by" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result r = Send(Ask(row.path, 42, { { "chunkMapWrite", "dm-Map" } }));
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_NE(r.errors[0].find(row.message), std::string::npos) << r.errors[0];
        EXPECT_FALSE(r.Find("dm-Decline").is_null());
        EXPECT_EQ(r.Size("whole.bin"), 0);
        EXPECT_EQ(r.Size("map.bin"), 0);
    }
}

// The controller's child admits no file at all: it sends nothing, not even from its workspace.
TEST_F(ClientSendTest, ClientPathAdmittingNoFileSendsNothing)
{
    env.Set("TQCLIENTPATH", dir / "none");
    WriteFile(ws + "/mine", "mine\n");
    Result r = Send(Ask(ws + "/mine", 42, { { "serverDigest", "0" } }));
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("is not inside permitted filesystem path " + dir / "none"), std::string::npos);
    EXPECT_FALSE(r.Find("dm-Decline").is_null());
    EXPECT_EQ(r.Find("dm-Confirm"), nullptr);
    EXPECT_EQ(r.Size("whole.bin"), 0);
}

// Types whose reading changes the bytes go whole even where chunks are offered, and the digest
// reported is the digest of what was sent.
TEST_F(ClientSendTest, TranslatedTypesGoWholeWithTheDigestOfWhatWasSent)
{
    std::string crlf = ws + "/dos.txt", plain = dir / "dos-lf.txt";
    std::string lines;
    for (int i = 0; i < 40000; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    WriteFile(crlf, lines);
    Shell("sed 's/\\r$//' " + Q(crlf) + " > " + Q(plain));
    std::string big = ws + "/big.bin";
    RandomFile(big, 600000);
    struct Row {
        const char* name;
        std::string path;
        const char* type;
        std::function<std::string(const Result&)> received;  // what whole.bin should equal
        std::string expected;
    };
    const std::vector<Row> rows = {
        { "line ends", crlf, "03", [](const Result& r) { return r.File("whole.bin"); }, plain },
        { "compressed stream", big, "101",
          [this](const Result& r) {
              Shell("gzip -dc < " + Q(r.File("whole.bin")) + " > " + Q(dir / "unzipped"));
              return dir / "unzipped";
          },
          big },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result r = Send(Ask(row.path, 42, { { "type", row.type }, { "chunkWrite", "dm-Chunk" }, { "chunkMapWrite", "dm-Map" },
                                            { "chunkMap", "" }, { "depotFile", "//d/f" }, { "depotRev", "1" },
                                            { "depotChange", "2" }, { "lbrChange", "3" }, { "chunkToken", "t" },
                                            { "index", "0" } }));
        EXPECT_EQ(r.errors, std::vector<std::string>{});
        EXPECT_EQ(r.Size("map.bin"), 0);
        EXPECT_EQ(r.Count("dm-Chunk"), 0);
        EXPECT_TRUE(Same(row.received(r), row.expected));
        json fin = r.Find("dm-Confirm");
        ASSERT_FALSE(fin.is_null());
        EXPECT_EQ(r.Var(fin, "digest"), Md5sum(r.File("whole.bin")));
        EXPECT_EQ(r.Var(fin, "fileSize"), std::to_string(r.Size("whole.bin")));
    }
}

// The map as the peer received it, checked against the file with b3sum: the closing digest
// over the version byte and the entries, each entry's digest over the bytes it names, and the
// lengths adding up to the file.
void ExpectMapOf(const std::string& map, const std::string& file)
{
    std::string bytes = ReadFile(map);
    ASSERT_GE(bytes.size(), 33u);
    ASSERT_EQ((bytes.size() - 33) % 36, 0u);
    size_t n = (bytes.size() - 33) / 36;
    auto hex = [](const std::string& raw) {
        static const char* digits = "0123456789ABCDEF";
        std::string h;
        for (unsigned char c : raw) {
            h += digits[c >> 4];
            h += digits[c & 15];
        }
        return h;
    };
    EXPECT_EQ(Upper(Shell("head -c " + std::to_string(1 + 36 * n) + " " + Q(map) + " | b3sum --no-names")),
              hex(bytes.substr(1 + 36 * n)));
    uint64_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char* e = reinterpret_cast<const unsigned char*>(bytes.data()) + 1 + 36 * i;
        uint64_t length = e[0] | e[1] << 8 | e[2] << 16 | uint64_t(e[3]) << 24;
        EXPECT_EQ(Upper(Shell("tail -c +" + std::to_string(offset + 1) + " " + Q(file) + " | head -c " +
                              std::to_string(length) + " | b3sum --no-names")),
                  hex(bytes.substr(1 + 36 * i + 4, 32)))
            << "chunk " << i;
        offset += length;
    }
    EXPECT_EQ(std::to_string(offset), Shell("stat -c %s " + Q(file)));
}

// Every chunk the peer received is what its variables say: b3sum of its bytes is its "hash",
// its length its "size".
void ExpectChunksTrue(const Result& r)
{
    for (const json& c : r.Chunks()) {
        EXPECT_EQ(c["length"], c["size"]);
        EXPECT_EQ(Upper(Shell("b3sum --no-names " + Q(r.File(c["file"])))), c["hash"]);
    }
}

json DepotVars()
{
    return { { "chunkWrite", "dm-Chunk" }, { "chunkMapWrite", "dm-Map" }, { "depotFile", "//depot/f" },
             { "depotRev", "3" }, { "depotChange", "12" }, { "lbrChange", "11" }, { "chunkToken", "tok" },
             { "index", "7" } };
}

class DeltaTest : public ClientSendTest {
protected:
    void SetUp() override
    {
        ClientSendTest::SetUp();
        f = ws + "/big.bin";
        base = dir / "base.bin";
        RandomFile(f, 3000000);
        Shell("cp " + Q(f) + " " + Q(base));
        // The server's map of its copy: the map the client sends of it.
        json ask = Ask(f, 42, DepotVars());
        ask["vars"].erase("chunkWrite");
        Result r = Send(ask);
        ASSERT_GT(r.Size("map.bin"), 33);
        serverMap = dir / "server.map";
        Shell("cp " + Q(r.File("map.bin")) + " " + Q(serverMap));
        // An unrelated file's map: nothing in common.
        std::string other = dir / "other.bin";
        RandomFile(other, 3000000);
        Shell("cp " + Q(other) + " " + Q(f));
        r = Send(ask);
        otherMap = dir / "other.map";
        Shell("cp " + Q(r.File("map.bin")) + " " + Q(otherMap));
        Shell("cp " + Q(base) + " " + Q(f));
        // The workspace file now differs from the server's copy in one place.
        Scribble(f, 1500000, 1000);
    }

    std::string f, base, serverMap, otherMap;
};

// (minimum size, threshold, chunk functions offered, file size, the server's map) decide
// between the whole file, a map followed by the whole file, and only the missing chunks.
TEST_F(DeltaTest, WholeMapOrDelta)
{
    struct Row {
        const char* name;
        int minSize;          // -1: as configured (131072)
        int threshold;        // percent
        const char* offered;  // "both", "map", "chunk"
        int64_t size;         // -1: the 3000000-byte file
        const char* server;   // "near", "far", "handle", "nosuch", "none"
        const char* expect;   // "whole", "map", "delta", "decline"
    };
    const Row rows[] = {
        { "smaller than the minimum", -1, 90, "both", 100000, "near", "whole" },
        { "map only offered", -1, 90, "map", -1, "none", "map" },
        { "chunk function alone", -1, 90, "chunk", -1, "near", "whole" },
        { "threshold zero", -1, 0, "both", -1, "near", "whole" },
        { "minimum size zero", 0, 90, "both", -1, "near", "map" },
        { "no server map", -1, 90, "both", -1, "none", "map" },
        { "server has most chunks", -1, 90, "both", -1, "near", "delta" },
        { "server map in pieces", -1, 90, "both", -1, "handle", "delta" },
        { "server lacks every chunk", -1, 90, "both", -1, "far", "map" },
        { "every chunk missing, threshold 100", -1, 100, "both", -1, "far", "delta" },
        { "server map handle unknown", -1, 90, "both", -1, "nosuch", "decline" },
    };
    std::string small = ws + "/small.bin";
    RandomFile(small, 100000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<ScopedTunable> minSize;
        if (row.minSize >= 0)
            minSize = std::make_unique<ScopedTunable>("net.delta.transfer.minsize", row.minSize);
        ScopedTunable threshold("net.delta.transfer.threshold", row.threshold);
        std::string file = row.size < 0 ? f : small;
        json ask = Ask(file, 42, DepotVars());
        if (std::string(row.offered) == "map")
            ask["vars"].erase("chunkWrite");
        if (std::string(row.offered) == "chunk")
            ask["vars"].erase("chunkMapWrite");
        std::string server = row.server;
        if (server == "near" || server == "handle") {
            ask["map"] = serverMap;
            ask["base"] = base;
        } else if (server == "far") {
            ask["map"] = otherMap;
            ask["base"] = base;
        }
        if (server == "handle")
            ask["mapHandle"] = "smap";
        if (server == "nosuch")
            ask["vars"]["chunkMapHandle"] = "smap";
        Result r = Send(ask);
        std::string expect = row.expect;
        json fin = r.Final();
        ASSERT_FALSE(fin.is_null());
        if (expect == "decline") {
            EXPECT_EQ(fin["func"], "dm-Decline");
            EXPECT_EQ(r.Count("dm-Chunk") + r.Count("dm-Write"), 0);
            continue;
        }
        EXPECT_EQ(r.errors, std::vector<std::string>{});
        EXPECT_EQ(fin["func"], "dm-Confirm");
        EXPECT_EQ(r.Var(fin, "digest"), Md5sum(file));
        EXPECT_EQ(r.Var(fin, "fileSize"), Shell("stat -c %s " + Q(file)));
        if (expect == "whole" || expect == "map") {
            EXPECT_TRUE(Same(r.File("whole.bin"), file));
            EXPECT_EQ(r.Count("dm-Chunk"), 0);
            EXPECT_EQ(r.Var(fin, "chunking"), "<none>");
        }
        if (expect == "whole") {
            EXPECT_EQ(r.Size("map.bin"), 0);
        }
        if (expect == "map" || expect == "delta") {
            ExpectMapOf(r.File("map.bin"), file);
            json last = r.messages[0];
            for (const json& m : r.messages)
                if (m["func"] == "dm-Map")
                    last = m;
            EXPECT_EQ(r.Var(last, "digest"), Md5sum(r.File("map.bin")));
            EXPECT_EQ(r.Var(last, "depotFile"), "//depot/f");
            EXPECT_EQ(r.Var(last, "chunkToken"), "tok");
        }
        if (expect == "delta") {
            EXPECT_EQ(r.Size("whole.bin"), 0);
            EXPECT_TRUE(Same(r.File("rebuilt.bin"), file));
            ExpectChunksTrue(r);
            EXPECT_EQ(r.Var(fin, "chunking"), "");
            EXPECT_EQ(r.Var(fin, "index"), "7");
            json first = r.Find("dm-Chunk");
            ASSERT_FALSE(first.is_null());
            EXPECT_EQ(r.Var(first, "handle"), "h");
            EXPECT_EQ(r.Var(first, "hashType"), "0");
            EXPECT_EQ(r.Var(first, "lbrChange"), "11");
            int64_t mapped = (r.Size("map.bin") - 33) / 36;
            if (server == "far") {
                EXPECT_EQ(r.Count("dm-Chunk"), mapped);
            } else {
                EXPECT_LT(r.Count("dm-Chunk") * 2, mapped);
            }
        }
    }
}

// The map goes in pieces of the buffer size; only the last carries the file size and the map's
// digest.
TEST_F(ClientSendTest, MapGoesInPiecesOfTheBufferSize)
{
    ScopedTunable block("filesys.bufsize", 4096);
    std::string large = ws + "/large.bin";
    RandomFile(large, 32000000);
    json ask = Ask(large, 42, DepotVars());
    ask["vars"].erase("chunkWrite");
    Result r = Send(ask);
    EXPECT_EQ(r.errors, std::vector<std::string>{});
    int64_t mapSize = r.Size("map.bin");
    ASSERT_GT(mapSize, 4096);
    std::vector<json> pieces;
    for (const json& m : r.messages)
        if (m["func"] == "dm-Map")
            pieces.push_back(m);
    ASSERT_EQ(int64_t(pieces.size()), (mapSize + 4095) / 4096);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_EQ(r.Var(pieces[i], "data"), "<4096 bytes>");
        EXPECT_EQ(r.Var(pieces[i], "digest"), "<none>");
        EXPECT_EQ(r.Var(pieces[i], "index"), "7");
    }
    EXPECT_EQ(r.Var(pieces.back(), "fileSize"), "32000000");
    EXPECT_EQ(r.Var(pieces.back(), "digest"), Md5sum(r.File("map.bin")));
    EXPECT_TRUE(Same(r.File("whole.bin"), large));
    EXPECT_EQ(r.Count("dm-Write"), (32000000 + 4095) / 4096);
}

// A server map whose pieces did not fit is no map: the client says so, and sends the map of
// its file and the file whole.
TEST_F(DeltaTest, BrokenServerMapMeansNoDelta)
{
    json ask = Ask(f, 42, DepotVars());
    ask["map"] = serverMap;
    ask["base"] = base;
    ask["mapHandle"] = "smap";
    ask["mapBroken"] = true;
    Result r = Send(ask);
    EXPECT_EQ(r.errors, std::vector<std::string>{ "Data received out of boundaries." });
    EXPECT_EQ(r.Final()["func"], "dm-Confirm");
    EXPECT_EQ(r.Count("dm-Chunk"), 0);
    EXPECT_GT(r.Size("map.bin"), 33);
    EXPECT_TRUE(Same(r.File("whole.bin"), f));
}

// A file that changes after its map was made is not sent as if it had not: the server is
// declined, and no chunk it received differs from its digest.
TEST_F(DeltaTest, FileChangedBetweenMapAndSend)
{
    struct Row {
        const char* name;
        const char* offered;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Row> rows = {
        { "chunks rewritten", "both", [](const std::string& p) { RandomFile(p, 3000000); } },
        { "a missing chunk rewritten", "both", [](const std::string& p) { Scribble(p, 1500500, 10); } },
        { "grown before a whole send", "map", [](const std::string& p) { Shell("printf more >> " + Q(p)); } },
        { "rewritten before a whole send", "map", [](const std::string& p) { Scribble(p, 10, 10); } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Shell("cp " + Q(base) + " " + Q(f));
        Scribble(f, 1500000, 1000);
        json ask = Ask(f, 42, DepotVars());
        if (std::string(row.offered) == "map")
            ask["vars"].erase("chunkWrite");
        ask["map"] = serverMap;
        ask["base"] = base;
        SendUi ui;
        ui.onSend = [&] { row.change(f); };
        Result r = Send(ask, &ui);
        EXPECT_EQ(r.Final()["func"], "dm-Decline");
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], f + " changed while it was being sent.");
        ExpectChunksTrue(r);
    }
}

} // namespace
