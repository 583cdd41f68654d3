// Parallel transfer against a Python peer on loopback that serves every connection in a process
// of its own: the "transmit" commands and their arguments as the peer received them, the
// client's connections and threads as ss and /proc saw them, files on disk, the sum of the
// workers' failures, and the output that reached the one user interface. Runs under
// ThreadSanitizer too (label "threads").
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/clientapi.h"
#include "client/clientmsgs.h"
#include "client/clientpeerpolicy.h"
#include "client/clientprogress.h"
#include "client/clientuser.h"
#include "client/threadedtransfer.h"
#include "common/filefixture.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "support/error.h"
#include "support/interrupt.h"
#include "support/strdict.h"
#include "support/vararray.h"

using nlohmann::json;

namespace {

class TransmitPeer {
public:
    TransmitPeer(const std::string& dir, json config) : logPath(dir + "/peer.log")
    {
        config["log"] = logPath;
        std::string configPath = dir + "/peer.json";
        WriteFile(configPath, config.dump());
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execlp("python3", "python3", TQ_SOURCE_DIR "/tests/client/transmit_peer.py", configPath.c_str(),
                   (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[64] = {};
        if (f && fgets(line, sizeof line, f))
            port = std::atoi(line);
        if (f)
            fclose(f);
    }
    ~TransmitPeer()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    TransmitPeer(const TransmitPeer&) = delete;
    TransmitPeer& operator=(const TransmitPeer&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

    // Waits until `count` connections have said goodbye: their messages are all recorded then.
    void AwaitClosed(size_t count) const
    {
        for (int i = 0; i < 200 && Messages("release2").size() < count; ++i)
            usleep(50000);
    }

    std::vector<json> Events(const std::string& kind) const
    {
        std::vector<json> out;
        std::ifstream in(logPath);
        std::string line;
        while (std::getline(in, line))
            if (json j = json::parse(line, nullptr, false); !j.is_discarded() && j["event"] == kind)
                out.push_back(j);
        return out;
    }
    std::vector<json> Messages(const std::string& func) const
    {
        std::vector<json> out;
        for (json& m : Events("message"))
            if (m["func"] == func)
                out.push_back(m);
        return out;
    }
    // Every message of the connections that ran "transmit", by serving process.
    std::map<int, std::vector<json>> WorkerConnections() const
    {
        std::set<int> workers;
        for (json& m : Messages("user-transmit"))
            workers.insert(int(m["pid"]));
        std::map<int, std::vector<json>> out;
        for (json& m : Events("message"))
            if (workers.count(int(m["pid"])))
                out[int(m["pid"])].push_back(m);
        return out;
    }

    int port = 0;

private:
    std::string logPath;
    int pid = -1;
};

class CountingProgress : public ClientProgress {
public:
    void SetDescription(const StrPtr&, int) override {}
    void SetTotal(int64_t) override {}
    void Update(int64_t) override {}
    void Done(int) override {}
};

// The real user interface of a transfer. WriteText copies its text a byte at a time, so that
// two calls running at once would leave their bytes mixed in `stream`.
class SharedUi : public ClientUser {
public:
    void WriteText(const char* data, int length) override
    {
        for (int i = 0; i < length; ++i) {
            stream.push_back(data[i]);
            std::this_thread::yield();
        }
    }
    void WriteInfo(char, const char* text) override
    {
        if (std::string(text) == "THROW")
            throw std::runtime_error("user interface gave up");
        infos.push_back(text);
    }
    void WriteError(const char* text) override { errors.push_back(text); }
    void ReportError(Error* e) override
    {
        StrBuf t;
        e->Format(&t, 0);
        reported.push_back(t.Text());
    }
    int ProgressFromThreads() override { return progressFromThreads; }
    ClientProgress* MakeProgress(int) override
    {
        ++progressMade;
        return new CountingProgress;
    }
    // The interactive calls are only recorded: a worker's server asks them of this interface.
    void OpenBrowser(const StrPtr* url) override { asked.push_back("browse " + std::string(url->Text())); }
    int ReadInput(StrBuf* out, Error*) override
    {
        asked.push_back("input");
        out->Set("typed by the user\n");
        return out->Length();
    }
    void PauseOnError(const char* text, Error*) override { asked.push_back("pause " + std::string(text)); }
    // Runs no editor, as root's child does not: no form is written for one.
    int RefusesEditor(Error* e) override
    {
        asked.push_back("refuses editor");
        e->Set(MsgClient::EofReadingTerminal);
        return 1;
    }
    void EditFile(FileSys*, Error*) override { asked.push_back("edit"); }

    std::string stream;
    std::vector<std::string> infos, errors, reported, asked;
    int progressFromThreads = 0;
    std::atomic<int> progressMade { 0 };
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

std::string Md5(const std::string& path)
{
    RunResult r = RunShell("md5sum < " + ShellQuote(path));
    return r.out.substr(0, 32);
}

class ThreadedTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        umask(022);
        ws = dir / "ws";
        mkdir(ws.c_str(), 0755);
        std::string tmp = dir / "tmp";
        mkdir(tmp.c_str(), 0755);
        env.Set("TEMP", tmp);
        env.Set("TMP", tmp);
        env.Set("TQCLIENTPATH", ws);
        env.Set("TQINITROOT", std::nullopt);
        env.Set("TQUSER", "tqtworker");
        env.Set("TQCLIENT", "tqtws");
        env.Set("TQCHARSET", std::nullopt);
    }

    // Runs one request command through the handler; the request client's error count.
    int RunRequest(TransmitPeer& peer, SharedUi& ui)
    {
        ClientApi api;
        api.SetPort(peer.Address().c_str());
        Error e;
        api.Init(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        api.Run("fetch", &ui);
        int errors = api.GetErrors();
        api.Final(&e);
        return errors;
    }

    // Calls the transfer itself on a connected request client; its sum.
    int RunTransfer(TransmitPeer& peer, SharedUi& ui, int threads, Error* e, ThreadedTransfer* given = nullptr)
    {
        ClientApi api;
        api.SetPort(peer.Address().c_str());
        api.Init(e);
        EXPECT_FALSE(e->Test()) << ErrorText(*e);
        StrArray args;
        args.Put()->Set("-tT1");
        StrBufDict vars;
        ThreadedTransfer own;
        ThreadedTransfer& transfer = given ? *given : own;
        int sum = transfer.Transfer(&api, &ui, "transmit", args, vars, threads, e);
        Error done;
        api.Final(&done);
        return sum;
    }

    TempDir dir { "tqtpar" };
    ScopedEnv env;
    std::string ws;
};

// Polls `done` for up to a minute.
bool WaitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 1200; ++i) {
        if (done())
            return true;
        usleep(50000);
    }
    return done();
}

TEST_F(ThreadedTransferTest, EachPeerRunsTransmitOnItsOwnConnection)
{
    std::vector<std::string> sources;
    json workers = json::array();
    for (int w = 0; w < 4; ++w) {
        json actions = json::array({ json::array({ "text", 25 }) });
        for (int f = 0; f < 2; ++f) {
            std::string src = dir / ("src" + std::to_string(w) + std::to_string(f));
            std::string body;
            for (int i = 0; i < 2000 * (w + 1) + f; ++i)
                body += char('a' + (i * 7 + w) % 26);
            WriteFile(src, body);
            sources.push_back(src);
            actions.push_back(json::array({ "file", src, ws + "/w" + std::to_string(w) + "/f" + std::to_string(f) }));
        }
        workers.push_back(actions);
    }
    json request = { { "token", "T42" }, { "peer", "4" }, { "blockCount", "3" }, { "scanSize", "9" },
                     { "clientSend", "" }, { "doPublish", "" }, { "proxyload", "" }, { "proxyverbose", "" },
                     { "app", "bench" }, { "confirm", "dm-TransferFailed" } };
    TransmitPeer peer(dir.Path(), { { "request", request }, { "workers", workers }, { "expect", 4 } });
    SharedUi ui;
    EXPECT_EQ(RunRequest(peer, ui), 0);
    peer.AwaitClosed(5);
    EXPECT_EQ(ui.reported, std::vector<std::string>{});

    std::vector<json> transmits = peer.Messages("user-transmit");
    ASSERT_EQ(transmits.size(), 4u);
    json fetch = peer.Messages("user-fetch").at(0);
    for (json& t : transmits) {
        EXPECT_EQ(t["args"], json::array({ "-tT42", "-b3", "-s9", "-r", "-p" }));
        EXPECT_EQ(t["vars"]["user"], "tqtworker");
        EXPECT_EQ(t["vars"]["client"], fetch["vars"]["client"]);
    }
    std::map<int, std::vector<json>> connections = peer.WorkerConnections();
    EXPECT_EQ(connections.size(), 4u);
    for (auto& [pid, messages] : connections) {
        json protocol = messages.at(0);
        ASSERT_EQ(protocol["func"], "protocol") << pid;
        for (const char* name : { "enableStreams", "enableGraph", "expandAndmaps", "proxyload", "proxyverbose", "tag" })
            EXPECT_EQ(protocol["vars"].value(name, "<none>"), "") << name;
        EXPECT_EQ(protocol["vars"]["api"], "99999");
        EXPECT_EQ(protocol["vars"]["app"], "bench");
    }

    // While all four ran, the request's connection and theirs were open, each on a thread.
    int conns = 0, threads = 0;
    for (json& c : peer.Events("census")) {
        EXPECT_EQ(int(c["client"]), int(getpid()));
        conns = std::max(conns, int(c["conns"]));
        threads = std::max(threads, int(c["threads"]));
    }
    EXPECT_EQ(conns, 5);
    EXPECT_GE(threads, 5);

    for (int w = 0; w < 4; ++w)
        for (int f = 0; f < 2; ++f)
            EXPECT_EQ(Md5(ws + "/w" + std::to_string(w) + "/f" + std::to_string(f)), Md5(sources[size_t(w * 2 + f)]));

    // A hundred lines, none cut by another worker's.
    std::multiset<std::string> expected, got;
    for (int w = 0; w < 4; ++w)
        for (int k = 0; k < 25; ++k)
            expected.insert("w" + std::to_string(w) + " line " + std::to_string(k));
    for (const std::string& l : Lines(ui.stream))
        got.insert(l);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(peer.Messages("dm-TransferFailed").empty());
}

TEST_F(ThreadedTransferTest, FailuresOfAllWorkersAreSummedAndAnsweredOnce)
{
    // The request and two workers are served; the third worker finds the port closed.
    json config = { { "workers", json::array({ json::array({ json::array({ "error", 3 }) }) }) }, { "accept", 3 } };
    {
        TransmitPeer peer(dir.Path(), config);
        SharedUi ui;
        Error e;
        EXPECT_EQ(RunTransfer(peer, ui, 3, &e), 7);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(ui.errors.size(), 6u);
        ASSERT_EQ(ui.reported.size(), 1u);
        EXPECT_NE(ui.reported[0].find("Connect to server failed"), std::string::npos) << ui.reported[0];
    }
    TempDir second("tqtpar");
    config["request"] = { { "token", "T7" }, { "peer", "3" }, { "confirm", "dm-TransferFailed" } };
    config["accept"] = 3;
    TransmitPeer peer(second.Path(), config);
    SharedUi ui;
    EXPECT_EQ(RunRequest(peer, ui), 1);
    peer.AwaitClosed(3);
    EXPECT_EQ(peer.Messages("dm-TransferFailed").size(), 1u);
}

TEST_F(ThreadedTransferTest, ServerChoosesTheWorkersWithinABound)
{
    struct Row {
        const char* name;
        const char* peer;
        int parallelMax;  // 0: unset
        size_t workers;
    } rows[] = {
        { "a large count stops at 32", "1000", 0, 32 },
        { "net.parallel.max bounds it", "100", 3, 3 },
        { "two", "2", 0, 2 },
        { "zero starts none", "0", 0, 0 },
        { "a word starts none", "many", 0, 0 },
        { "a negative count starts none", "-4", 0, 0 },
    };
    for (const Row& r : rows) {
        TempDir d("tqtpar");
        std::unique_ptr<ScopedTunable> tunable;
        if (r.parallelMax)
            tunable.reset(new ScopedTunable("net.parallel.max", r.parallelMax));
        json request = { { "token", "B" }, { "peer", r.peer }, { "confirm", "dm-TransferFailed" } };
        TransmitPeer peer(d.Path(), { { "request", request } });
        SharedUi ui;
        EXPECT_EQ(RunRequest(peer, ui), 0) << r.name;
        peer.AwaitClosed(r.workers + 1);
        EXPECT_EQ(peer.Messages("user-transmit").size(), r.workers) << r.name;
        EXPECT_TRUE(peer.Messages("dm-TransferFailed").empty()) << r.name;
    }
}

TEST_F(ThreadedTransferTest, AWorkerThatThrowsIsLeftOutAndTheOthersFinish)
{
    json workers = json::array({ json::array({ json::array({ "info", "THROW" }), json::array({ "error", 5 }) }),
                                 json::array({ json::array({ "error", 2 }) }),
                                 json::array({ json::array({ "error", 2 }) }) });
    TransmitPeer peer(dir.Path(), { { "workers", workers } });
    SharedUi ui;
    ThreadedTransfer transfer;
    Error e;
    EXPECT_EQ(RunTransfer(peer, ui, 3, &e, &transfer), 4);
    EXPECT_EQ(ui.errors.size(), 4u);
    // Nothing was left locked: the user interface still takes output through the transfer.
    transfer.WriteInfo('0', "after");
    EXPECT_EQ(ui.infos, std::vector<std::string>{ "after" });
}

TEST_F(ThreadedTransferTest, WorkersGetProgressDisplaysOnlyWhereTheUserAllowsIt)
{
    for (int allowed : { 0, 1 }) {
        TempDir d("tqtpar");
        json workers = json::array();
        for (int w = 0; w < 2; ++w)
            workers.push_back(json::array({ json::array({ "progress", 300000, ws + "/p" + std::to_string(w) }) }));
        TransmitPeer peer(d.Path(), { { "workers", workers } });
        SharedUi ui;
        ui.progressFromThreads = allowed;
        Error e;
        EXPECT_EQ(RunTransfer(peer, ui, 2, &e), 0);
        EXPECT_EQ(ui.progressMade.load(), allowed ? 2 : 0) << allowed;
        struct stat sb;
        EXPECT_EQ(stat((ws + "/p1").c_str(), &sb), 0);
        EXPECT_EQ(sb.st_size, 300000);
    }
}

// A client whose fence was set on the client object itself, not in the settings the workers
// copy: the workers stay inside it, and what their server asks of the user reaches the request's
// own interface, not a default one that opens browsers, reads the terminal and starts editors
// (an interface that refuses every editor refuses a worker's form too).
TEST_F(ThreadedTransferTest, WorkersKeepTheRequestsFenceAndUserInterface)
{
    env.Set("TQCLIENTPATH", std::nullopt);
    std::string tools = dir / "tools";
    mkdir(tools.c_str(), 0755);
    WriteFile(tools + "/xdg-open", "#!/bin/sh\necho \"$@\" > " + dir / "browser-started" + "\n", 0755);
    env.Set("PATH", tools + ":/usr/bin:/bin");
    std::string src = dir / "src";
    WriteFile(src, "from the server\n");
    std::string outside = dir / "outside", trust = ws + "/trust";
    json actions = json::array({
        json::array({ "file", src, outside }),
        json::array({ "file", src, trust }),
        json::array({ "file", src, ws + "/inside" }),
        json::array({ "send", { { "func", "client-OpenUrl" }, { "url", "http://127.0.0.1:1/x" } } }),
        json::array({ "send", { { "func", "client-InputData" }, { "confirm", "dm-Echo" } } }),
        json::array({ "send", { { "func", "client-ErrorPause" }, { "data", "paused" } } }),
        json::array({ "send", { { "func", "client-EditData" }, { "data", "form\n" }, { "confirm", "dm-Edited" },
                                { "decline", "dm-Declined" } } }),
    });
    TransmitPeer peer(dir.Path(), { { "workers", json::array({ actions }) } });
    SharedUi ui;
    ClientApi api;
    api.SetPort(peer.Address().c_str());
    api.GetClient()->SetClientPath(ws.c_str());
    api.SetTrustFile(trust.c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    StrArray args;
    args.Put()->Set("-tF");
    StrBufDict vars;
    ThreadedTransfer transfer;
    // Two paths refused and the editor refused.
    EXPECT_EQ(transfer.Transfer(&api, &ui, "transmit", args, vars, 1, &e), 3);
    api.Final(&e);

    EXPECT_NE(access(outside.c_str(), F_OK), 0) << "a worker wrote outside the client path";
    EXPECT_NE(access(trust.c_str(), F_OK), 0) << "a worker wrote the trust file";
    EXPECT_EQ(access((ws + "/inside").c_str(), F_OK), 0);
    EXPECT_NE(access((dir / "browser-started").c_str(), F_OK), 0) << "a worker started a program";
    EXPECT_EQ(ui.asked, (std::vector<std::string>{ "browse http://127.0.0.1:1/x", "input", "pause paused",
                                                    "refuses editor" }));
}

// One connection moves a directory that another has already held, and makes one of the old
// name again: the other's next file goes where its name says now, not into the directory that
// moved. Between two workers (each waits on disk for the other's step), and between a worker
// and the request's own connection after the transfer.
TEST_F(ThreadedTransferTest, AMoveOnOneConnectionIsSeenByTheOthers)
{
    std::string src = dir / "src";
    WriteFile(src, "from the server\n");
    auto file = [&](const std::string& path) { return json::array({ "file", src, ws + "/" + path }); };
    auto hold = [&](const std::string& path) { return json::array({ "hold", ws + "/" + path }); };
    auto move = [&](const std::string& from, const std::string& to) {
        return json::array({ "send", { { "func", "client-MoveFile" }, { "path", ws + "/" + from },
                                       { "path2", ws + "/" + to }, { "confirm", "dm-Moved" } } });
    };
    struct Case {
        const char* name;
        json config;
        std::vector<std::string> present, missing;  // below ws
    };
    std::vector<Case> cases = {
        { "worker and worker",
          { { "request", { { "token", "M" }, { "peer", "2" } } },
            { "workers", json::array({ json::array({ file("a/b/first"), hold("a/b/again"), file("a/b/misdirected") }),
                                       json::array({ hold("a/b/first"), move("a/b", "b"), file("a/b/again") }) }) } },
          { "b/first", "a/b/again", "a/b/misdirected" },
          { "b/misdirected" } },
        { "worker and the request after the transfer",
          { { "request", { { "token", "M" }, { "peer", "1" } } },
            { "before", json::array({ file("a/b/first") }) },
            { "workers", json::array({ json::array({ move("a/b", "b"), file("a/b/again") }) }) },
            { "after", json::array({ file("a/b/late") }) } },
          { "b/first", "a/b/again", "a/b/late" },
          { "b/late" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d("tqtpar");
        RunShell("rm -rf " + ShellQuote(ws) + " && mkdir " + ShellQuote(ws));
        TransmitPeer peer(d.Path(), c.config);
        SharedUi ui;
        EXPECT_EQ(RunRequest(peer, ui), 0);
        EXPECT_EQ(ui.reported, std::vector<std::string>{});
        for (const std::string& path : c.present)
            EXPECT_EQ(access((ws + "/" + path).c_str(), F_OK), 0) << path;
        for (const std::string& path : c.missing)
            EXPECT_NE(access((ws + "/" + path).c_str(), F_OK), 0) << path;
    }
}

// A worker serves the request's command as the request would: it writes no settings file where
// the request may not (the server's character set learned), and gives up on a silent server
// when the request would.
TEST_F(ThreadedTransferTest, WorkersKeepTheRequestsBoundsOnWaitingAndSaving)
{
    std::string enviro = dir / "enviro";
    WriteFile(enviro, "");
    env.Set("TQENVIRO", enviro);
    {
        TempDir d("tqtpar");
        TransmitPeer peer(d.Path(), { { "discover", "release" }, { "workers", json::array({ json::array() }) } });
        ClientApi api;
        api.SetPort(peer.Address().c_str());
        api.GetClient()->SetSavesSettings(false);
        Error e;
        api.Init(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        SharedUi ui;
        StrArray args;
        StrBufDict vars;
        ThreadedTransfer transfer;
        EXPECT_EQ(transfer.Transfer(&api, &ui, "transmit", args, vars, 1, &e), 0);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        api.Final(&e);
        EXPECT_EQ(peer.Messages("user-transmit").size(), 1u);
        EXPECT_EQ(ReadFile(enviro), "");
    }

    TempDir d("tqtpar");
    std::string release = d / "release";
    TransmitPeer peer(d.Path(), { { "workers", json::array({ json::array({ json::array({ "hold", release }) }) }) } });
    ClientApi api;
    api.SetPort(peer.Address().c_str());
    api.SetMaxWait(1000);
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    SharedUi ui;
    std::atomic<bool> done { false };
    int sum = -1;
    std::thread transfer([&] {
        StrArray args;
        StrBufDict vars;
        ThreadedTransfer t;
        Error te;
        sum = t.Transfer(&api, &ui, "transmit", args, vars, 1, &te);
        done = true;
    });
    // The server never answers until told: the worker ends by its bound, not by the server.
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    WriteFile(release, "");
    transfer.join();
    Error ignored;
    api.Final(&ignored);
    EXPECT_EQ(sum, 1);
    ASSERT_FALSE(ui.reported.empty());
    for (const std::string& r : ui.reported)
        EXPECT_NE(r.find("exceeded maximum configured duration"), std::string::npos) << r;
}

// A worker's connection is judged by the request's peer policy before it answers a password
// challenge with the request's password: a program that trusts no connection of the request's
// (root's controller child) gets none answered by its workers either.
TEST_F(ThreadedTransferTest, WorkersAnswerForTheUserOnlyWhereThePolicySays)
{
    class Refuses : public ClientPeerPolicy {
    public:
        bool ReachesUser(Client&) override { return false; }
        bool MayRecordKey(Client&) override { return false; }
    };
    json challenge = { { "func", "client-Crypto" }, { "token", "0123456789ABCDEF" }, { "confirm", "dm-Answer" } };
    for (bool refused : { false, true }) {
        SCOPED_TRACE(refused ? "policy refuses" : "no policy");
        TempDir d("tqtpar");
        TransmitPeer peer(d.Path(), { { "workers", json::array({ json::array({ json::array({ "send", challenge }) }) }) } });
        Refuses policy;
        ClientApi api;
        api.SetPort(peer.Address().c_str());
        api.SetPassword("hunter2");
        if (refused)
            api.GetClient()->SetPeerPolicy(&policy);
        Error e;
        api.Init(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        SharedUi ui;
        StrArray args;
        StrBufDict vars;
        ThreadedTransfer transfer;
        transfer.Transfer(&api, &ui, "transmit", args, vars, 1, &e);
        api.Final(&e);
        peer.AwaitClosed(2);
        std::vector<json> answers = peer.Messages("dm-Answer");
        ASSERT_EQ(answers.size(), 1u);
        std::string token = answers[0]["vars"].value("token", "");
        EXPECT_EQ(token.empty(), refused) << token;
    }
}

// A worker sent "client-ReceiveFiles" starts no workers of its own, and the server learns that
// it failed; transfers side by side share one bound on the workers of the process.
TEST_F(ThreadedTransferTest, WorkersDoNotMultiply)
{
    json nested = { { "func", "client-ReceiveFiles" }, { "token", "N" }, { "peer", "1" }, { "confirm", "dm-Nested" } };
    {
        // Only the first arrival asks again, so that a client that nests still comes to an end.
        json workers = json::array({ json::array({ json::array({ "send", nested }) }), json::array() });
        TransmitPeer peer(dir.Path(), { { "workers", workers } });
        SharedUi ui;
        Error e;
        EXPECT_EQ(RunTransfer(peer, ui, 1, &e), 1);
        peer.AwaitClosed(2);
        EXPECT_EQ(peer.Messages("user-transmit").size(), 1u);
        EXPECT_EQ(peer.Messages("dm-Nested").size(), 1u);
        ASSERT_EQ(ui.reported.size(), 1u);
        EXPECT_NE(ui.reported[0].find("starts no transfer"), std::string::npos) << ui.reported[0];
    }

    TempDir second("tqtpar");
    ScopedTunable most("net.parallel.max", 4);
    std::string release = second / "release";
    json held = json::array({ json::array({ json::array({ "hold", release }) }) });
    TransmitPeer peer(second.Path(), { { "workers", held } });
    SharedUi first, other;
    Error firstError, otherError;
    std::thread a([&] { RunTransfer(peer, first, 3, &firstError); });
    EXPECT_TRUE(WaitFor([&] { return peer.Messages("user-transmit").size() >= 3; }));
    std::thread b([&] { RunTransfer(peer, other, 3, &otherError); });
    EXPECT_TRUE(WaitFor([&] { return peer.Messages("user-transmit").size() >= 4; }));
    // With all four places taken a third transfer starts nothing and says why.
    SharedUi third;
    Error thirdError;
    EXPECT_EQ(RunTransfer(peer, third, 2, &thirdError), 0);
    EXPECT_NE(ErrorText(thirdError).find("No parallel connection is free: 4"), std::string::npos)
        << ErrorText(thirdError);
    WriteFile(release, "");
    a.join();
    b.join();
    EXPECT_FALSE(firstError.Test()) << ErrorText(firstError);
    EXPECT_FALSE(otherError.Test()) << ErrorText(otherError);
    EXPECT_EQ(peer.Messages("user-transmit").size(), 4u);
    EXPECT_EQ(ThreadedTransfer::LiveWorkers(), 0);
}

// In a child process: whatever happened to the transfer, an interrupt afterwards ends the
// process at once (status 255; a ThreadSanitizer build reports the exit from a signal handler
// and ends with its own status 66). An interrupt only remembered ends it with 1.
int InterruptAfter(const std::function<void()>& body)
{
    pid_t child = fork();
    if (child == 0) {
        body();
        raise(SIGINT);
        _exit(InterruptHandlers::IsPending() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ThreadedTransferTest, ThreadsThatCannotStartLeaveInterruptsWorking)
{
    TransmitPeer peer(dir.Path(), { { "workers", json::array({ json::array({ json::array({ "error", 1 }) }) }) } });
    int first = InterruptAfter([&] {
        SharedUi ui;
        Error e;
        RunTransfer(peer, ui, 2, &e);
    });
    EXPECT_TRUE(first == 255 || first == 66) << first;

    // A user allowed only a few more tasks than it runs: the eighth worker cannot start.
    int uid = EnsureTestUser("tqtcmd1");
    int status = InterruptAfter([&] {
        if (setuid(uid) != 0)
            _exit(3);
        rlimit few { 4, 4 };
        setrlimit(RLIMIT_NPROC, &few);
        SharedUi ui;
        Error e;
        RunTransfer(peer, ui, 8, &e);
        bool told = ErrorText(e).find("thread") != std::string::npos;
        if (!told)
            _exit(4);
    });
    EXPECT_TRUE(status == 255 || status == 66) << status;
}


// A user interface that lets a local process act while the server waits for the user's input.
class ActingUi : public SharedUi {
public:
    explicit ActingUi(std::function<void()> act) : act(std::move(act)) {}
    int ReadInput(StrBuf* out, Error* e) override
    {
        act();
        return SharedUi::ReadInput(out, e);
    }

private:
    std::function<void()> act;
};

// Where the protected files are is taken as the request's command starts, and its workers judge
// by the same places. Once the command has begun (here while the server waits for the user's
// input) a local process swaps the trust file's directory with a decoy: the real file under its
// new name is reached neither on the request's connection nor by a worker.
TEST_F(ThreadedTransferTest, ProtectedPlacesAreTakenAsTheCommandStarts)
{
    std::string conf = ws + "/conf", decoy = ws + "/decoy", src = dir / "src";
    env.Set("TQTRUST", conf + "/trust");
    WriteFile(src, "from the server\n");
    json input = json::array({ "send", { { "func", "client-InputData" }, { "confirm", "dm-Echo" } } });
    json write = json::array({ "file", src, decoy + "/trust" });
    json request = { { "token", "M" }, { "peer", "1" } };
    struct Case {
        const char* name;
        json config;
    };
    std::vector<Case> cases = {
        { "on the request's connection",
          { { "request", request }, { "before", json::array({ input, write }) }, { "workers", json::array({ json::array() }) } } },
        { "by a worker",
          { { "request", request }, { "before", json::array({ input }) }, { "workers", json::array({ json::array({ write }) }) } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d("tqtpar");
        RunShell("rm -rf " + ShellQuote(conf) + " " + ShellQuote(decoy) + " && mkdir " + ShellQuote(conf) + " " + ShellQuote(decoy));
        WriteFile(conf + "/trust", "users trust\n", 0600);
        WriteFile(decoy + "/trust", "decoy\n", 0600);
        TransmitPeer peer(d.Path(), c.config);
        ActingUi ui([&] { EXPECT_EQ(renameat2(AT_FDCWD, conf.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0); });
        EXPECT_EQ(RunRequest(peer, ui), 1);
        EXPECT_EQ(ui.asked, std::vector<std::string>{ "input" });
        EXPECT_EQ(ReadFile(decoy + "/trust"), "users trust\n");
        EXPECT_EQ(ui.reported.size(), 1u);
        for (const std::string& r : ui.reported)
            EXPECT_NE(r.find("is protected"), std::string::npos) << r;
    }
}

} // namespace
