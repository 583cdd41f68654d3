// tqdctl stop of a versioning server: "admin stop" asked first; SIGTERM only when the server
// refuses, or says it stops and goes on running or stops itself (then SIGCONT lets it act on it). Runs as root, each tqdctl inside a private
// mount namespace.
#include "controller/clientcommand_e2e.h"

namespace e2e {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST_F(ClientCommandTest, StopAsksTheServerFirst)
{
    struct Row {
        const char* mode;
        bool exits;        // the server ends on "admin stop"
    };
    for (const Row& row : { Row{ "serve", true }, Row{ "refuse", false }, Row{ "linger", false }, Row{ "pause", false } }) {
        for (const Caller& caller : Callers()) {
            SCOPED_TRACE(std::string(row.mode) + " by " + (caller.user.empty() ? "root" : caller.user));
            Fresh();
            Prepare();
            if (!caller.user.empty() && !setuidUsable)
                GTEST_SKIP() << D() << " is mounted nosuid";
            Configure(Service{ "tqd", row.mode, "", "0" });
            int pid = Start(caller, "tqd");
            RunResult r = Tqdctl(caller, { "stop", "main" });
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "Stopped 'main' tqd service.\nStopped 1 services.\n") << r.out;
            EXPECT_FALSE(Exists(PidFile("tqd", "main")));
            EXPECT_TRUE(Gone(pid));
            json admin = Command("user-admin");
            ASSERT_FALSE(admin.is_null()) << Slurp(Log());
            EXPECT_EQ(admin["args"], json({ "stop" }));
            if (row.exits) {
                EXPECT_EQ(Records("exit").size(), 1u) << Slurp(Log());
                EXPECT_TRUE(Records("signal").empty()) << Slurp(Log());
            } else {
                ASSERT_EQ(Records("signal").size(), 1u) << Slurp(Log());
                EXPECT_EQ(Records("signal")[0]["signal"], SIGTERM);
            }
        }
    }
}

} // namespace
} // namespace e2e
