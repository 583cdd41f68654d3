// tqdctl status of versioning servers and proxies: "info" asked of the running stand-in as the
// owner; a server that does not answer is running but not responding. Runs as root, each
// tqdctl inside a private mount namespace.
#include "controller/clientcommand_e2e.h"

namespace e2e {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST_F(ClientCommandTest, StatusAsksTheServerAsTheOwner)
{
    Account owner = LookUp(kOwner1);
    for (const char* type : { "tqd", "tqp" }) {
        for (const Caller& caller : Callers()) {
            SCOPED_TRACE(std::string(type) + " by " + (caller.user.empty() ? "root" : caller.user));
            Fresh();
            Prepare();
            if (!caller.user.empty() && !setuidUsable)
                GTEST_SKIP() << D() << " is mounted nosuid";
            Configure(Service{ type, "serve", "", "0" });
            Start(caller, type);
            RunResult r = Tqdctl(caller, { "status", "main" });
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "'main' " + std::string(type) + " service is running.\n") << r.out;
            ASSERT_FALSE(Command("protocol").is_null()) << Slurp(Log());
            json info = Command("user-info");
            ASSERT_FALSE(info.is_null()) << Slurp(Log());
            EXPECT_EQ(info["peer_uid"], owner.uid);
            EXPECT_EQ(info["vars"]["user"], kOwner1);
            EXPECT_EQ(Tqdctl(caller, { "stop", "main" }).status, 0);
        }
    }
}

// A stopped server still completes connections; each wait on it is bounded, and its process
// is alive: running but not responding.
TEST_F(ClientCommandTest, StoppedServerIsRunningButNotResponding)
{
    for (const Caller& caller : Callers()) {
        SCOPED_TRACE(caller.user.empty() ? "root" : caller.user);
        Fresh();
        Prepare();
        if (!caller.user.empty() && !setuidUsable)
            GTEST_SKIP() << D() << " is mounted nosuid";
        Configure(Service{ "tqd", "serve", "", "0" });
        int pid = Start(caller, "tqd");
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        RunResult r = Tqdctl(caller, { "status", "main" });
        EXPECT_EQ(r.err, "'main' tqd service is running but not responding.\n") << r.out;
        EXPECT_EQ(ServiceProcesses(), 0);
        kill(pid, SIGCONT);
    }
}

} // namespace
} // namespace e2e
