// tqdctl checkpoint and journal: the running server is asked with the compression flags and
// prefix; without one the server program's own flags run, and their failure is reported.
// Runs as root, each tqdctl inside a private mount namespace.
#include "controller/clientcommand_e2e.h"

namespace e2e {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Each row runs the command twice against one log: first with the service stopped, then with it
// running. The fallback count checked at the end therefore covers both runs.
TEST_F(ClientCommandTest, CheckpointAndJournalArguments)
{
    struct Row {
        const char* label;
        const char* command;
        std::string settings;
        Strings adminArgs;      // what a running server is asked
        Strings fallbackArgs;   // what the program gets when no server answers
    };
    // The two argument lists differ only in their head: "checkpoint" or "journal" for the server,
    // -jc or -jj for the program. A checkpoint is compressed by default (-Z), CompressJnl turns
    // that into -z, and CompressCkp = false drops the flag; a prefix comes last.
    const Row rows[] = {
        { "default compression", "checkpoint", "", { "checkpoint", "-Z" }, { "-jc", "-Z" } },
        { "both compressed", "checkpoint", "    CompressJnl = true\n", { "checkpoint", "-z" }, { "-jc", "-z" } },
        { "uncompressed with prefix", "checkpoint", "    CompressCkp = false\n    Prefix = \"ckp/x\"\n",
          { "checkpoint", "ckp/x" }, { "-jc", "ckp/x" } },
        { "journal", "journal", "", { "journal" }, { "-jj" } },
        { "journal compressed", "journal", "    CompressJnl = true\n    Prefix = \"p\"\n", { "journal", "-z", "p" },
          { "-jj", "-z", "p" } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // SetUp has already called Prepare, whose mkdir calls must succeed, so Fresh has to come
        // before it is called again.
        Fresh();
        Prepare();
        Configure(Service{ "tqd", "serve", row.settings, "0" });
        // Nothing has started the service yet, so this run has to take the fallback.
        RunResult r = Tqdctl(Root(), { row.command, "main" });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<json> fallback = Records("fallback");
        ASSERT_EQ(fallback.size(), 1u) << Slurp(Log()) << r.err;
        EXPECT_EQ(fallback[0]["argv"], json(row.fallbackArgs));
        // Root is the caller, yet the program must run as the configured Owner.
        EXPECT_EQ(fallback[0]["uid"], LookUp(kOwner1).uid);

        Start(Root(), "tqd");
        r = Tqdctl(Root(), { row.command, "main" });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        json admin = Command("user-admin");
        ASSERT_FALSE(admin.is_null()) << Slurp(Log());
        EXPECT_EQ(admin["args"], json(row.adminArgs));
        // Still the one record from the first run: with a server answering, the program must not
        // be run as well.
        EXPECT_EQ(Records("fallback").size(), 1u);
        Tqdctl(Root(), { "stop", "main" });
    }
}

TEST_F(ClientCommandTest, FailingFallbackNeedsInvestigation)
{
    struct Row {
        const char* command;
        std::string message;
    };
    const Row rows[] = {
        { "checkpoint", "Checkpointing 'main' service failed. This needs investigation!" },
        { "journal", "Journal rotation for 'main' service failed. This needs investigation!" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        Fresh();
        Prepare();
        Configure(Service{ "tqd", "serve", "", "1" });
        RunResult r = Tqdctl(Root(), { "-v", "1", row.command, "main" });
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.out << r.err;
        // For "journal" this gives "Trying 'tqd -jj'...", accepted on either stream.
        std::string tried = std::string("Trying 'tqd -") + (row.command[0] == 'c' ? "jc" : "jj") + "'...";
        EXPECT_NE((r.out + r.err).find(tried), std::string::npos) << r.out << r.err;
    }
}

} // namespace
} // namespace e2e
