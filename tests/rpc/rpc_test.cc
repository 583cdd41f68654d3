/*
 * Runs Rpc conversations over real loopback connections and checks what was dispatched and what
 * went over the wire. Some tests join two Rpc objects through Pair: handlers on the server's
 * thread write to the shared journal, and the test compares it after joining that thread. The
 * others talk to a Python peer, which prints the messages it received as JSON lines that Finish
 * collects. Tests that use the journal empty it before they start, and the connection has to be
 * closed before the peer or the server thread is waited for.
 */
#include "rpc/rpc.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.h"
#include "net/msgs.h"
#include "net/tcp.h"
#include "common/values.h"
#include "peerprocess.h"
#include "rpc/rpcservice.h"
#include "rpc/rpctransport.h"
#include "support/settingstable.h"

namespace {

using nlohmann::json;

// "<unset>" keeps a missing variable apart from an empty one in the expected events.
std::string Var(Rpc* rpc, const char* name) {
    StrPtr* v = rpc->GetVar(name);
    return v ? std::string(v->Text(), size_t(v->Length())) : "<unset>";
}

// What the handlers of a test saw, in order. The server side runs in its own
// thread, so access is serialised.
struct Journal {
    std::mutex lock;
    std::vector<std::string> events;
    void Add(const std::string& s) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(s);
    }
    // Returns a copy and leaves the events in place, so a test empties events itself.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
};
Journal journal;

// Writes entries such as "hello:1", or "after:<unset>" when the caller set no arg.
void Record(Rpc* rpc, Error*) { journal.Add(Var(rpc, "func") + ":" + Var(rpc, "arg")); }
void RecordError(Rpc*, Error* e) { journal.Add("error:" + Messages(*e)); }
void Fail(Rpc*, Error* e) { e->Set(MsgNet::UnopenedRpc); }

// The server asks the client a question and waits in a nested loop for the
// answer; the client answers, probes a third level and releases.
void Ask(Rpc* rpc, Error*) {
    journal.Add("ask");
    rpc->Invoke("question");
    // Handlers go on running inside this nested loop, so "probe" is recorded before "inner
    // returned".
    rpc->DispatchUntilRelease();
    journal.Add("inner returned");
}
void Probe(Rpc* rpc, Error*) {
    rpc->DispatchUntilRelease();  // a third level returns at once
    journal.Add("probe");
}
void Question(Rpc* rpc, Error*) {
    rpc->Invoke("probe");
    rpc->Invoke("release");
    // Sent behind the release on purpose: the server's inner loop must stop without touching it.
    rpc->Invoke("after");
}

// Streams "bulkback" of the same size as each "bulk" received.
void Bulk(Rpc* rpc, Error*) {
    StrPtr* data = rpc->GetVar("data");
    StrBuf copy(*data);
    rpc->SetVar("data", copy);
    rpc->InvokeCounted("bulkback");
}
std::atomic<long> bulkBackBytes{0};
// Listed in the client's table, so the sum grows while the client dispatches, not when the server
// sends.
void BulkBack(Rpc* rpc, Error*) { bulkBackBytes += rpc->GetVar("data")->Length(); }

// Tables end with a null row. This one has no entry for "release" or "release2", so it is Rpc
// itself that has to act on them and end the loop.
const RpcDispatch kServerTable[] = {
    {"hello", Record}, {"ask", Ask}, {"probe", Probe}, {"after", Record}, {"fail", Fail},
    {"bulk", Bulk},    {nullptr, nullptr},
};
const RpcDispatch kClientTable[] = {
    {"question", Question}, {"bulkback", BulkBack}, {"release2", Record}, {nullptr, nullptr},
};
// Special names that serve as fallbacks. funcHandler runs for a name found in no table and still
// sees that name in "func"; errorHandler receives the error of an unknown or failing function.
const RpcDispatch kFuncHandler[] = {{"funcHandler", Record}, {nullptr, nullptr}};
const RpcDispatch kErrorHandler[] = {{"errorHandler", RecordError}, {nullptr, nullptr}};

// A server on a loopback port accepting one connection in its own thread and
// dispatching until released; the client connects from the test's thread.
class Pair {
public:
    explicit Pair(std::vector<const RpcDispatch*> serverTables) {
        // The socket is listening and its port is known before the thread starts, so the client
        // can connect without waiting for the server to reach its accept.
        server.SetEndpoint("127.0.0.1:0", &e);
        server.SetRole(RpcService::Accept);
        for (auto* t : serverTables) server.AddDispatcher(t);
        // The server finds its functions through the name index, the client row by row.
        server.BuildDispatchIndex();
        server.Listen(&e);
        EXPECT_FALSE(e.Test()) << Messages(e);
        int port = NetTcpEndPoint::ListeningPortOf(server.EndPoint()->GetFd());
        // The thread serves in two rounds. The first loop runs until the client releases the
        // server; then the receive error is stored, the server sends its own release, and a second
        // loop takes whatever still comes until another release or the end of the connection. The
        // lambda uses this, so the Pair must stay in place until the thread is joined.
        thread = std::thread([this] {
            Rpc rpc(&server);
            Error ae;
            rpc.Connect(&ae);
            if (ae.Test()) return;
            rpc.DispatchUntilRelease();
            journal.Add("outer returned");
            serverRecvError = Messages(rpc.RecvError());
            if (afterRelease) afterRelease(&rpc);
            rpc.Invoke("release");
            // The client is waiting for this release, so it is pushed out before the thread starts
            // waiting itself.
            rpc.Flush();
            rpc.DispatchUntilRelease();
        });
        client.SetEndpoint(("127.0.0.1:" + std::to_string(port)).c_str(), &e);
        client.AddDispatcher(kClientTable);
        rpc = std::make_unique<Rpc>(&client);
    }
    ~Pair() {
        // Finish and several tests join the thread themselves, and a second join would be an
        // error. Where a test returned early, this join is needed, as destroying a joinable
        // std::thread ends the process.
        if (thread.joinable()) thread.join();
    }
    void Connect() {
        rpc->Connect(&e);
        // A failed ASSERT returns from this method but not from the test that called it.
        ASSERT_FALSE(e.Test()) << Messages(e);
    }
    // Releases the server, waits for its release and ends the connection.
    void Finish() {
        // The first release ends the server's first loop, which answers with a release of its own.
        // The second one ends the server's second loop, so that the join below can return.
        rpc->Invoke("release");
        rpc->DispatchUntilRelease();
        rpc->Invoke("release");
        rpc->Disconnect();
        thread.join();
    }

    Error e;
    RpcService server;
    RpcService client;
    // Declared after the services and therefore destroyed before them, since it was built on
    // client.
    std::unique_ptr<Rpc> rpc;
    std::thread thread;
    // Written by the server thread, so read it after the join.
    std::string serverRecvError;
    std::function<void(Rpc*)> afterRelease;
};

TEST(Rpc, ReleaseEndsTheServersLoop) {
    for (const char* release : {"release", "release2"}) {
        journal.Take().clear();
        // No server thread is running yet, so the lock is not taken.
        journal.events.clear();
        Pair p({kServerTable});
        p.Connect();
        p.rpc->SetVar("arg", "1");
        p.rpc->Invoke("hello");
        p.rpc->Invoke(release);
        p.rpc->DispatchUntilRelease();
        p.rpc->Invoke("release");
        p.rpc->Disconnect();
        p.thread.join();
        // The release leaves no entry of its own: it ends the loop without reaching a handler.
        EXPECT_EQ(journal.Take(), (std::vector<std::string>{"hello:1", "outer returned"})) << release;
        EXPECT_EQ(p.serverRecvError, "") << release;
    }
}

// The client sends one release in answer to the question, and it unwinds both server loops. The
// inner loop runs "probe" and stops at the release, Ask returns, and the outer loop then returns
// as well without reading another message. The thread releases the client, and its second loop
// picks up the "after" that was left waiting.
TEST(Rpc, NestedDispatchReleasesOnlyTheOuterLoopAfterTheInner) {
    journal.events.clear();
    Pair p({kServerTable});
    p.Connect();
    p.rpc->Invoke("ask");
    p.rpc->DispatchUntilRelease();  // answers the question; the server then releases us
    p.rpc->Disconnect();
    p.thread.join();
    // "after" came behind the release: only the server's next loop dispatched it.
    EXPECT_EQ(journal.Take(),
              (std::vector<std::string>{"ask", "probe", "inner returned", "outer returned", "after:<unset>"}));
}

// The fallback table is added behind kServerTable, so known names still find their own handler. A
// row leaves exactly one event before the outer loop returns, either from funcHandler or from
// errorHandler.
TEST(Rpc, UnregisteredAndFailingFunctions) {
    struct Row {
        const char* label;
        std::vector<const RpcDispatch*> tables;
        const char* func;
        std::string event;
    } rows[] = {
        {"funcHandler takes every unknown name", {kServerTable, kFuncHandler}, "nosuch", "nosuch:x"},
        {"errorHandler gets the unregistered message", {kServerTable, kErrorHandler}, "nosuch",
         "error:Internal function 'nosuch' unregistered!"},
        {"a fatal handler error names the operation", {kServerTable, kErrorHandler}, "fail",
         "error:Operation 'fail' failed.\nConnection attempt on unopened rpc!"},
    };
    for (const Row& r : rows) {
        journal.events.clear();
        Pair p(r.tables);
        p.Connect();
        p.rpc->SetVar("arg", "x");
        p.rpc->Invoke(r.func);
        p.Finish();
        EXPECT_EQ(journal.Take(), (std::vector<std::string>{r.event, "outer returned"})) << r.label;
    }
}

TEST(Rpc, FlushRequestsAreAcknowledged) {
    journal.events.clear();
    Pair p({kServerTable});
    p.Connect();
    for (int i = 0; i < 50; ++i) {
        p.rpc->SetVar("arg", std::to_string(i).c_str());
        p.rpc->InvokeCounted("after");
    }
    // Returns once the server has acknowledged the counted calls, which is why both flow figures
    // are back at 0 right after it.
    p.rpc->FlushUntilAcknowledged();
    EXPECT_EQ(p.rpc->GetFlow().sentOutstanding, 0);
    EXPECT_EQ(p.rpc->GetFlow().sent, 0);
    EXPECT_LE(p.rpc->GetFlow().sentOutstanding, p.rpc->GetSendHimark());
    p.Finish();
    // The 50 "after" calls and the final "outer returned".
    EXPECT_EQ(journal.Take().size(), 51u);
}

TEST(Rpc, CompressedStreamsBothWays) {
    journal.events.clear();
    bulkBackBytes = 0;
    Pair p({kServerTable});
    p.Connect();
    // The test switches compression on from the client alone, yet the replies have to arrive whole
    // too.
    p.rpc->StartCompression();
    std::string data(256 * 1024, 'q');
    // Puts a letter at every hundredth byte up to offset 3100, so the data is not one long run of
    // the same byte.
    for (int i = 0; i < 32; ++i) data[size_t(i) * 100] = char('a' + i % 26);
    const int messages = 32;
    for (int i = 0; i < messages; ++i) {
        p.rpc->SetVar("data", StrPtr(data.data(), int(data.size())));
        p.rpc->InvokeCounted("bulk");
    }
    // The client also dispatches while it waits, so "bulkback" messages can be taken in here;
    // Finish takes in the rest.
    p.rpc->FlushUntilAcknowledged();
    p.Finish();
    // 32 messages of 262144 bytes make 8388608 bytes that have to come back.
    EXPECT_EQ(bulkBackBytes.load(), long(messages) * long(data.size()));
    EXPECT_EQ(p.serverRecvError, "");
}

// When the first call is an ordinary one, Rpc puts a "protocol" message of its own in front of it.
// When the caller invokes "protocol" itself, nothing is added, not even the values given to
// SetProtocol.
TEST(Rpc, FirstInvokeAnnouncesTheProtocol) {
    for (bool protocolFirst : {false, true}) {
        PeerProcess peer({"capture"});
        RpcService service;
        Error e;
        service.SetEndpoint(peer.Address().c_str(), &e);
        service.SetProtocol("client", StrPtr("77"));
        Rpc rpc(&service);
        rpc.SetProtocol("tag", StrPtr("t"));
        rpc.Connect(&e);
        ASSERT_FALSE(e.Test()) << Messages(e);
        int sndbuf = rpc.GetSendBuffering(), rcvbuf = rpc.GetRecvBuffering();
        int fd = rpc.Transport()->GetFd();
        int sockSnd = 0, sockRcv = 0;
        socklen_t n = sizeof sockSnd;
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sockSnd, &n);
        // getsockopt writes the result's size into n, so it is set again before the second call.
        n = sizeof sockRcv;
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sockRcv, &n);
        rpc.SetVar("arg", "a");
        rpc.Invoke(protocolFirst ? "protocol" : "hello");
        rpc.Invoke("bye");
        // The peer's closing line comes after the connection has ended, so disconnect before
        // calling Finish.
        rpc.Disconnect();
        std::vector<json> lines = peer.Finish();
        if (protocolFirst) {
            ASSERT_EQ(lines.size(), 3u);
            // A variable is shown as name, value and length of the value, so "protocol" comes with
            // 8. The third line is the peer's closing one.
            EXPECT_EQ(lines[0]["message"], json::parse(R"([["arg","a",1],["func","protocol",8]])"));
            EXPECT_EQ(lines[1]["message"], json::parse(R"([["func","bye",3]])"));
            continue;
        }
        ASSERT_EQ(lines.size(), 4u);
        // The service's values come before those set on the Rpc, then the buffer sizes, and "func"
        // is last.
        json want = json::array({json::array({"client", "77", 2}), json::array({"tag", "t", 1}),
                                 json::array({"sndbuf", std::to_string(sndbuf), std::to_string(sndbuf).size()}),
                                 json::array({"rcvbuf", std::to_string(rcvbuf), std::to_string(rcvbuf).size()})});
        // autoTune is announced only when the setting is not zero.
        if (SettingsTable::Value(TuneNetAutotune)) want.push_back(json::array({"autoTune", "1", 1}));
        want.push_back(json::array({"func", "protocol", 8}));
        EXPECT_EQ(lines[0]["message"], want);
        // "arg" was set before the first Invoke, but it travels with "hello" and not with the
        // announcement in front of it. It is used up by that call, so "bye" goes out without it.
        EXPECT_EQ(lines[1]["message"], json::parse(R"([["arg","a",1],["func","hello",5]])"));
        EXPECT_EQ(lines[2]["message"], json::parse(R"([["func","bye",3]])"));
        // The figures are the real socket's, not fixed numbers.
        EXPECT_GT(sndbuf, 0);
        EXPECT_GT(rcvbuf, 0);
        EXPECT_LE(sndbuf, sockSnd);
        EXPECT_LE(rcvbuf, sockRcv);
    }
}

// A message too big for a frame is not sent; the peer gets the failure as a
// "client-Message" instead, the caller learns that its own message was lost,
// and the conversation goes on: later messages still reach the peer.
TEST(Rpc, TooBigMessageIsReplacedAndReported) {
    PeerProcess peer({"capture"});
    RpcService service;
    Error e;
    service.SetEndpoint(peer.Address().c_str(), &e);
    Rpc rpc(&service);
    rpc.Connect(&e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    // "data" and "func"="bulk" around the value make one byte more than a frame holds.
    const int value = int(RpcTransport::kMaxPayload) + 1 - 24;
    rpc.BeginVar("data").Alloc(value);
    EXPECT_EQ(rpc.Invoke("bulk"), 0);
    rpc.ReleaseStorage();
    // The lost message is reported through UnsentError, while SendError stays clear because the
    // connection still works. That is why the next Invoke succeeds.
    EXPECT_EQ(Messages(rpc.UnsentError()), "Rpc buffer too big to send!");
    EXPECT_FALSE(rpc.SendError().Test()) << Messages(rpc.SendError());
    EXPECT_GT(rpc.Invoke("release"), 0);
    rpc.Disconnect();
    std::vector<json> lines = peer.Finish();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["message"].back()[1], "protocol");
    std::string code = std::to_string(MsgNet::BufferTooBig.code);
    // The error travels as its code and its text, with 27 being the length of that text.
    EXPECT_EQ(lines[1]["message"], json::array({json::array({"code0", code, code.size()}),
                                                json::array({"fmt0", "Rpc buffer too big to send!", 27}),
                                                json::array({"func", "client-Message", 14})}));
    EXPECT_EQ(lines[2]["message"], json::parse(R"([["func","release",7]])"));
    // Three messages arrived: the announcement, the replacement and the release.
    EXPECT_EQ(lines[3]["end"], 3);
}

// A frame with a wrong check byte or length, or whose variables do not
// parse, ends the connection there: the frames the peer sent behind it are
// never dispatched, even though they came in the same read.
TEST(Rpc, BadFrameEndsTheConnection) {
    // "after" is registered so that a frame dispatched by mistake would show up in the journal.
    const RpcDispatch table[] = {{"before", Record}, {"after", Record}, {nullptr, nullptr}};
    const char* kinds[] = {"check", "short", "long", "payload"};
    // One peer process takes all four kinds, one connection for each, in the order of this list.
    std::vector<std::string> script = {"bad"};
    script.insert(script.end(), std::begin(kinds), std::end(kinds));
    PeerProcess peer(script);
    for (const char* kind : kinds) {
        journal.events.clear();
        RpcService service;
        service.AddDispatcher(table);
        Error e;
        service.SetEndpoint(peer.Address().c_str(), &e);
        Rpc rpc(&service);
        rpc.Connect(&e);
        ASSERT_FALSE(e.Test()) << kind << ": " << Messages(e);
        rpc.Invoke("hello");
        rpc.DispatchUntilRelease();
        EXPECT_EQ(journal.Take(), (std::vector<std::string>{"before:1"})) << kind;
        EXPECT_NE(Messages(rpc.RecvError()).find("RpcTransport: partner is not a Thessel client/server."),
                  std::string::npos)
            << kind << ": " << Messages(rpc.RecvError());
        // Once the stream has been found bad, sending gives 0 as well.
        EXPECT_EQ(rpc.Invoke("bye"), 0) << kind;
        rpc.Disconnect();
    }
    std::vector<json> lines = peer.Finish();
    ASSERT_EQ(lines.size(), 3u * std::size(kinds));
    for (size_t i = 0; i < std::size(kinds); ++i) {
        EXPECT_EQ(lines[3 * i + 1]["message"], json::parse(R"([["func","hello",5]])")) << kinds[i];
        EXPECT_EQ(lines[3 * i + 2]["end"], 2) << kinds[i];
    }
}

TEST(Rpc, AnswersAForeignServer) {
    journal.events.clear();
    PeerProcess peer({"serve"});
    RpcService service;
    service.AddDispatcher(kErrorHandler);
    Error e;
    service.SetEndpoint(peer.Address().c_str(), &e);
    Rpc rpc(&service);
    rpc.Connect(&e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    rpc.Invoke("hello");
    rpc.DispatchUntilRelease();
    // The level comes from what the peer announced about itself, so it is known only after
    // dispatching.
    EXPECT_EQ(rpc.GetPeerLevel(), 99);
    rpc.Invoke("bye");
    rpc.Disconnect();
    std::vector<json> lines = peer.Finish();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1]["message"], json::parse(R"([["func","hello",5]])"));
    // No table here names a flush function, so Rpc sends this "flush2" by itself.
    EXPECT_EQ(lines[2]["message"],
              json::parse(R"([["himark","2000",4],["fseq","123",3],["rseq","4",1],["extra","x",1],["func","flush2",6]])"));
    EXPECT_EQ(lines[3]["message"], json::parse(R"([["func","bye",3]])"));
    EXPECT_EQ(journal.Take(), (std::vector<std::string>{"error:Internal function 'no-such-function' unregistered!"}));
}

// The helper runs as a child process so that the signal and the exit it leads to do not hit the
// test itself.
TEST(Rpc, InterruptEndsALongInvoke) {
    PeerProcess peer({"capture"});
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(TQ_TEST_HELPER_DIR "/rpcinterrupt_prog", "rpcinterrupt_prog", peer.Address().c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    char ready[6] = {};
    // Waits for the helper's word before sending the signal, so that it is not interrupted while
    // still starting up.
    ASSERT_EQ(read(out[0], ready, 6), 6);
    EXPECT_EQ(std::string(ready, 5), "ready");
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    // A process killed by the signal would fail here: the helper has to leave through a normal
    // exit, with status 255.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    std::vector<json> lines = peer.Finish();
    ASSERT_FALSE(lines.empty());
    // The peer saw the connection end; every whole frame before it was sound.
    for (const json& l : lines)
        if (l.contains("error")) {
            EXPECT_EQ(l["error"], "stream ended inside a payload");
        }
    ASSERT_TRUE(lines.back().contains("end"));
    // At least two whole messages must have arrived before the interruption.
    EXPECT_GE(lines.back()["end"].get<int>(), 2);
}

}  // namespace
