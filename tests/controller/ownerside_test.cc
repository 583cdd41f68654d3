// Root's client child speaks as the owner only to the owner's side of the connection it made:
// another user's process holding the port of a stopped service gets no password answer, runs no
// program of the owner's and changes no ticket, while the owner's own service still gets its
// password answer. Runs as root, each tqdctl inside a private mount namespace.
#include <grp.h>
#include <sys/stat.h>

#include "controller/clientcommand_e2e.h"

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

    // The same stand-in run by another user at the service's port.
    int StartStranger(const std::string& user)
    {
        Account a = LookUp(user);
        int pid = fork();
        if (pid == 0) {
            setgroups(0, nullptr);
            if (setgid(gid_t(a.gid)) != 0 || setuid(uid_t(a.uid)) != 0)
                _exit(126);
            setenv("STANDIN_MODE", "script", 1);
            setenv("STANDIN_SCRIPT", (D() + "/script.json").c_str(), 1);
            setenv("STANDIN_LOG", Log().c_str(), 1);
            execl("/usr/bin/python3", "python3", Program().c_str(), "--port", std::to_string(port).c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        children.push_back(pid);
        EXPECT_TRUE(WaitFor([&] { return !Records("start").empty(); })) << Slurp(Log());
        return pid;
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
        bool stranger;
        bool answered;  // a password answer went out
    };
    const Row rows[] = {
        { "another user's process at the port", true, false },
        { "the owner's own service", false, true },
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
        if (row.stranger)
            StartStranger(kOwner2);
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
        // The owner's alt-sync agent is asked by the owner's service only.
        EXPECT_EQ(Recorded("altsync").empty(), row.stranger) << Slurp(Log());
        EXPECT_EQ(Slurp(Tickets()), TicketsBefore());
        EXPECT_FALSE(Exists(OwnerDir() + "/.profile"));
        if (row.stranger) {
            EXPECT_NE(r.out.find("Not speaking as the owner"), std::string::npos) << r.out;
        }
        EXPECT_EQ(ServiceProcesses(), 0);
    }
}

} // namespace
} // namespace e2e
