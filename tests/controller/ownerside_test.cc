// Root's client child speaks as the owner only to the owner's side of the connection it made:
// another user's process holding the port of a stopped service gets no password answer, runs no
// program of the owner's and changes no ticket, even when it resets the connection before the
// child judges it, while the owner's own service (or root's) still gets its password answer.
// Runs as root, each tqdctl inside a private mount namespace; the policy itself is also judged
// on connections of the test process.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "client/client.h"
#include "controller/clientcommand_e2e.h"
#include "controller/listenerowner.h"
#include "controller/ownerside.h"
#include "support/settingsstore.h"

namespace e2e {
namespace {

using nlohmann::json;

class OwnerSideTest : public ClientCommandTest {
protected:
    void SetUp() override
    {
        ClientCommandTest::SetUp();
        PrepareOwner();
    }

    void PrepareOwner()
    {
        Account owner = LookUp(kOwner1);
        ASSERT_EQ(mkdir(OwnerDir().c_str(), 0700), 0);
        ASSERT_EQ(chown(OwnerDir().c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
        WriteFile(Tickets(), TicketsBefore(), 0600);
        ASSERT_EQ(chown(Tickets().c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
        std::string tools = D() + "/tools";
        ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
        for (const char* program : { "sso", "zerosync" })
            WriteFile(tools + "/" + program,
                      std::string("#!/bin/sh\necho \"$@\" > ") + Rec() + "/" + program + ".$$\necho answer\n", 0755);
        WriteFile(tools + "/altsync", "#!/bin/sh\necho started > " + Rec() + "/altsync.$$\n", 0755);
    }

    std::string OwnerDir() const { return D() + "/owner"; }
    std::string Tickets() const { return OwnerDir() + "/tickets"; }
    std::string TicketsBefore() const
    {
        return Address() + "=" + kOwner1 + ":0123456789ABCDEF0123456789ABCDEF\n";
    }

    // A service of the owner's whose settings hold a password, a single-sign-on and a
    // zero-sync program and a ticket file; its program answers "info" with the script.
    void ConfigureOwner(const json& script)
    {
        WriteFile(D() + "/script.json", json::array({ script }).dump());
        Service s{ "tqd", "script", "", "0" };
        s.environment = "        STANDIN_SCRIPT = \"" + D() + "/script.json\"\n"
                        "        TQPASSWD = \"hunter2\"\n"
                        "        TQTICKETS = \"" + Tickets() + "\"\n"
                        "        TQLOGINSSO = \"" + D() + "/tools/sso %data%\"\n"
                        "        TQZEROSYNC = \"" + D() + "/tools/zerosync %change%\"\n"
                        "        TQALTSYNC = \"" + D() + "/tools/altsync\"\n";
        Configure(s);
    }
};

// What a server may ask that speaks for the owner, asked by another user's process at the port of
// the stopped service and by the owner's own service. Only the owner's service gets an answer
// made from TQPASSWD or reaches the owner's alt-sync agent; neither runs the owner's sign-on or zero-sync program (root's child runs no
// program for a server) or changes the owner's ticket file (the child writes no owner file).
TEST_F(OwnerSideTest, OnlyTheOwnersServiceHearsTheOwner)
{
    struct Row {
        const char* name;
        const char* runner;  // who runs the server at the port; null: the owner's service itself
        bool answered;       // a password answer went out, and the alt-sync agent was asked
    };
    const Row rows[] = {
        { "another user's process at the port", kOwner2, false },
        { "the owner's own service", nullptr, true },
        // Root's sockets are as much beyond another user's reach as the owner's.
        { "a server of root's at the port", "root", true },
    };
    json script = json::array({
        { { "func", "client-Crypto" }, { "token", "CHOSEN-BY-THE-SERVER" }, { "confirm", "dm-Crypto" } },
        { { "func", "client-SSO" }, { "data", "--from-the-server" }, { "ssoArgs", "" }, { "confirm", "dm-SSO" } },
        { { "func", "client-Message" }, { "code0", "268441826" }, { "fmt0", "Change %change% saved." },
          { "change", "--output=" + D() + "/owner/.profile" }, { "zerosync", "1" } },
        { { "func", "client-AltSync" }, { "altSync", "status" }, { "confirm", "dm-AltSync" } },
        { { "func", "client-SetPassword" }, { "data", "" }, { "data2", "logout" }, { "user", kOwner1 } },
        { { "func", "client-SetPassword" }, { "data", "FEDCBA9876543210FEDCBA9876543210" }, { "data2", "login" },
          { "user", "intruder" } },
    });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        Prepare();
        PrepareOwner();
        ConfigureOwner(script);
        if (row.runner)
            StartAtPort(row.runner);
        else
            Start(Root(), "tqd");
        RunResult r = Tqdctl(Root(), { "-v", "1", "status", "main" });
        ASSERT_TRUE(WaitFor([&] { return !Command("release2").is_null(); })) << Slurp(Log()) << r.out;
        json crypto = Command("dm-Crypto");
        ASSERT_FALSE(crypto.is_null()) << Slurp(Log());
        EXPECT_EQ(crypto["vars"]["token"] != "", row.answered) << crypto.dump();
        for (const json& m : Records("message"))
            EXPECT_EQ(m.dump().find("answer"), std::string::npos) << m.dump();
        json sso = Command("dm-SSO");
        ASSERT_FALSE(sso.is_null()) << Slurp(Log());
        EXPECT_EQ(sso["vars"]["status"], "fail") << sso.dump();
        EXPECT_TRUE(Recorded("sso").empty()) << "the sign-on program ran";
        EXPECT_TRUE(Recorded("zerosync").empty()) << "the zero-sync program ran";
        // The owner's alt-sync agent is asked by the owner's side only.
        EXPECT_EQ(Recorded("altsync").empty(), !row.answered) << Slurp(Log());
        EXPECT_EQ(Slurp(Tickets()), TicketsBefore());
        EXPECT_FALSE(Exists(OwnerDir() + "/.profile"));
        EXPECT_EQ(r.out.find("Not speaking as the owner") != std::string::npos, !row.answered) << r.out;
        EXPECT_EQ(ServiceProcesses(), 0);
    }
}

// Another user's process at the port asks for what speaks for the owner and resets the connection
// at once: by the time the child takes up the request, the server's end is gone from the
// kernel's tables and the connection's peer cannot be read. A connection that cannot be judged
// is no owner's side: the agent does not run, no answer is made from TQPASSWD, and -v says why.
TEST_F(OwnerSideTest, AStrangerThatResetsIsNotTheOwnersSide)
{
    struct Row {
        const char* name;
        json request;
    };
    const Row rows[] = {
        { "an alt-sync request", { { "func", "client-AltSync" }, { "altSync", "status" }, { "confirm", "dm-AltSync" } } },
        { "a password challenge",
          { { "func", "client-Crypto" }, { "token", "CHOSEN-BY-THE-SERVER" }, { "confirm", "dm-Crypto" } } },
    };
    for (const char* level : { "0", "1" })
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " at -v " + level);
            Fresh();
            Prepare();
            PrepareOwner();
            ConfigureOwner(json::array({ row.request, { { "func", "!reset" } } }));
            StartAtPort(kOwner2);
            RunResult r = Tqdctl(Root(), { "-v", level, "status", "main" });
            ASSERT_FALSE(Records("closed").empty()) << Slurp(Log()) << r.out;
            EXPECT_TRUE(Recorded("altsync").empty()) << "the owner's alt-sync agent ran";
            EXPECT_EQ(Slurp(Tickets()), TicketsBefore());
            // The verdict is said where it is taken: a line at -v 1 shows that the child asked
            // before it made an answer, and that the answer was no.
            bool said = r.out.find("Not speaking as the owner") != std::string::npos;
            EXPECT_EQ(said, std::string(level) == "1") << r.out;
            EXPECT_EQ(ServiceProcesses(), 0);
        }
}

// A process at the port of a stopped service (no pid file) answers "info" as the service would.
// Only an answer over a connection of the owner's side counts: another user's answer leaves the
// service not running (at -v with the reason) and start starts it; the owner's or root's process
// at the port is taken for the running service.
TEST_F(OwnerSideTest, OnlyTheOwnersSideAnswersForTheService)
{
    struct Row {
        const char* runner;
        bool running;
    };
    const Row rows[] = {
        { kOwner2, false },
        { kOwner1, true },
        { "root", true },
    };
    json info = json::array({
        { { "func", "client-OutputInfo" }, { "level", "0" }, { "data", "Server version: stand-in" } },
    });
    std::string stranger = "a socket of uid " + std::to_string(LookUp(kOwner2).uid) + ", not the owner's";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.runner);
        Fresh();
        Prepare();
        PrepareOwner();
        ConfigureOwner(info);
        StartAtPort(row.runner);

        RunResult status = Tqdctl(Root(), { "-v", "1", "status", "main" });
        EXPECT_EQ(status.err, row.running ? "'main' tqd service is running.\n" : "'main' tqd service not running.\n")
            << status.out;
        EXPECT_EQ(status.status, row.running ? 0 : 1);
        EXPECT_FALSE(Command("user-info").is_null()) << Slurp(Log());
        EXPECT_EQ(status.out.find(stranger) != std::string::npos, !row.running) << status.out;
        EXPECT_EQ(status.out.find("The answer does not count") != std::string::npos, !row.running) << status.out;

        RunResult start = Tqdctl(Root(), { "start", "main" });
        EXPECT_EQ(start.err.find("already running") != std::string::npos, row.running) << start.err;
        // The service's program was run (it cannot have the port, which the stranger holds); the
        // process at the port was run by the test with "--port".
        size_t launched = 0;
        for (const json& l : Records("launch"))
            launched += l["uid"] == LookUp(kOwner1).uid && l["argv"].dump().find("--port") == std::string::npos;
        EXPECT_EQ(launched, row.running ? 0u : 1u) << start.out << start.err << Slurp(Log());
        EXPECT_EQ(ServiceProcesses(), 0);
    }
}

// The policy on its own, on connections of the test process: what it can read of a connection
// decides, and what it cannot read says no. A connection never made and one reset by its server
// have no transport or no peer to judge; an rsh: command is the one root's configuration names.
TEST(OwnerSide, JudgesOnlyWhatItCanRead)
{
    enum class Conn { None, Command, Live, Closed, Reset };
    struct Row {
        const char* name;
        Conn conn;
        bool reaches;
        const char* says;  // what -v 1 prints, "" for nothing
    };
    const Row rows[] = {
        { "no connection made", Conn::None, false, "there is no connection to judge" },
        { "an rsh: command", Conn::Command, true, "" },
        { "a server end of the process's own", Conn::Live, true, "" },
        { "a server end closed", Conn::Closed, false, "not in this machine's socket tables" },
        { "a server end reset", Conn::Reset, false, "cannot be read" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
        SettingsStore store;
        Client client(&store);
        Error e;
        int accepted = -1;
        if (row.conn == Conn::Command)
            client.Service()->SetEndpoint("rsh:cat", &e);
        else if (row.conn != Conn::None)
            client.Service()->SetEndpoint(("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), &e);
        if (row.conn != Conn::None)
            client.Connect(&e);
        ASSERT_FALSE(e.Test());
        if (row.conn >= Conn::Live) {
            accepted = accept(listener, nullptr, nullptr);
            ASSERT_GE(accepted, 0);
        }
        if (row.conn == Conn::Reset) {
            linger abort { 1, 0 };
            setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (row.conn == Conn::Closed || row.conn == Conn::Reset) {
            close(accepted);
            accepted = -1;
            // The client's socket has taken the end (or the reset) when its read returns.
            char byte;
            recv(client.GetFd(), &byte, 1, 0);
        }
        OwnerSide policy(0, 1);
        testing::internal::CaptureStdout();
        bool reaches = policy.ReachesUser(client);
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(reaches, row.reaches) << said;
        if (*row.says)
            EXPECT_NE(said.find(row.says), std::string::npos) << said;
        else
            EXPECT_EQ(said, "");
        client.Disconnect();
        if (accepted >= 0)
            close(accepted);
        close(listener);
    }
}

// The steps of JudgeAcrossNamespaces: the first that failed is its exit status.
enum class Across { Judged, OwnNamespace, OtherNamespace, VirtualPair, Listen, Connect, NotRemote, NotReached };
const char* const kAcrossSteps[] = {
    "judged", "no network namespace of its own", "no second namespace", "no virtual pair between them",
    "no server over there", "no connection to it", "its peer is not remote", "it does not reach the owner's side",
};

// Over there, in the namespace of `other`: the pair's far end up, and a server listening on it.
int ListenOverThere(pid_t other, int* listener)
{
    std::string there = "nsenter --net=/proc/" + std::to_string(other) + "/ns/net ";
    if (system(("ip link set lo up && ip link add tqt0 type veth peer name tqt1 netns " + std::to_string(other) +
                " && ip addr add 192.0.2.1/24 dev tqt0 && ip link set tqt0 up && " + there +
                "ip addr add 192.0.2.2/24 dev tqt1 && " + there + "ip link set tqt1 up")
                   .c_str()) != 0)
        return int(Across::VirtualPair);
    int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int away = open(("/proc/" + std::to_string(other) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.2", &a.sin_addr);
    bool listening = setns(away, CLONE_NEWNET) == 0 &&
                     (*listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
                     bind(*listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(*listener, 1) == 0;
    bool back = setns(here, CLONE_NEWNET) == 0;
    close(here);
    close(away);
    return listening && back ? 0 : int(Across::Listen);
}

// In a child: a network namespace of its own stands for this machine, a second one joined to it by
// a virtual pair of interfaces (documentation addresses, reachable from nowhere else) for another
// machine. The client connects from here to a server over there and the connection is judged.
int JudgeAcrossNamespaces()
{
    if (unshare(CLONE_NEWNET) != 0)
        return int(Across::OwnNamespace);
    int ready[2];
    if (pipe(ready) != 0)
        return int(Across::OtherNamespace);
    pid_t other = fork();
    if (other == 0) {
        char ok = unshare(CLONE_NEWNET) == 0;
        if (write(ready[1], &ok, 1) == 1)
            pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    int listener = -1, step = other > 0 && read(ready[0], &ok, 1) == 1 && ok ? ListenOverThere(other, &listener)
                                                                          : int(Across::OtherNamespace);
    if (step == 0) {
        sockaddr_in a {};
        socklen_t length = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        SettingsStore store;
        Client client(&store);
        Error e;
        client.Service()->SetEndpoint(("192.0.2.2:" + std::to_string(ntohs(a.sin_port))).c_str(), &e);
        client.Connect(&e);
        int accepted = e.Test() ? -1 : accept(listener, nullptr, nullptr);
        OwnerSide policy(0, 0);
        if (accepted < 0)
            step = int(Across::Connect);
        else if (ListenerOwner::PeerPlace(client.GetFd()) != ListenerOwner::Place::Remote)
            step = int(Across::NotRemote);
        else if (!policy.ReachesUser(client))
            step = int(Across::NotReached);
        client.Disconnect();
    }
    if (other > 0) {
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
    return step;
}

// A server in another network namespace, reached over a virtual pair of interfaces, is on another
// machine as far as this one can tell: its peer address is remote, and the connection stands as
// the TQPORT that names it (the owner's side).
TEST(OwnerSide, AServerInAnotherNamespaceIsRemote)
{
    pid_t child = fork();
    if (child == 0)
        _exit(JudgeAcrossNamespaces());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    int step = WEXITSTATUS(status);
    EXPECT_EQ(step, 0) << (step < int(std::size(kAcrossSteps)) ? kAcrossSteps[step] : "the child failed");
}

} // namespace
} // namespace e2e
