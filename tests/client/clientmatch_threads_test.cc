// The matching pool: the same choice on one thread and on many, never more than 32 threads
// alive at once (counted in /proc/self/task while the client works), and, in the
// ThreadSanitizer tree, no data race between the handler and its workers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reconcilehelp.h"

using nlohmann::json;

namespace {

// Linux keeps one directory entry per live thread here. Names that begin with a dot are the
// directory's own entries and are left out. Returns -1 when the directory cannot be opened.
int TaskCount()
{
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Counts this process's threads until stopped, keeping the most seen.
class ThreadSampler {
public:
    // The thread starts while the object is still being built and reads stop and most at once.
    // Members are initialised in the order of their declaration, so worker must stay the last of
    // them.
    ThreadSampler() : worker([this] {
        while (!stop.load()) {
            int n = TaskCount();
            // A plain load and store is enough, because no other thread writes most.
            if (n > most.load())
                most.store(n);
            // A peak shorter than this pause can go unseen, so the result is a lower bound of the
            // true one.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }) {}
    // Must be called before the object is destroyed, since destroying a thread that was not joined
    // ends the process. The flag is set before the join, or the join would wait forever, and most
    // is read after it, when it can no longer change.
    int Stop()
    {
        stop.store(true);
        worker.join();
        return most.load();
    }

private:
    std::atomic<bool> stop{ false };
    std::atomic<int> most{ 0 };
    std::thread worker;
};

// Numbers step by 7 and wrap at a modulus near half the line count, so lines repeat and the
// longest common subsequence is not plain to see. The seed shifts both the start and the modulus:
// Text(23, 1500) starts at 299 (23 * 13), steps to 306 and wraps at 774. Equal arguments give
// equal texts.
std::string Text(int seed, int lines)
{
    std::string s;
    for (int i = 0; i < lines; ++i)
        s += "row " + std::to_string((i * 7 + seed * 13) % (lines / 2 + seed + 1)) + "\n";
    return s;
}

class MatchThreadsTest : public ReconcileFixture {};

TEST_F(MatchThreadsTest, SameChoiceOnAnyNumberOfThreadsAndNeverMoreThan32)
{
    // More than twice the limit of 32, so that there is work for more threads than may be started.
    const int candidates = 80;
    json vars = { { "path", ws + "/target.txt" }, { "handle", "m" }, { "fromFile", "//depot/t" }, { "key", "k" } };
    for (int k = 0; k < candidates; ++k) {
        std::string name = ws + "/c" + std::to_string(k) + ".txt";
        // Candidate 63 has seed 23 (63 % 40) and 1500 lines (63 % 7 is 0), which makes it equal to
        // the target line for line. Candidate 23 has the same seed but 1520 lines, and so another
        // modulus.
        WriteFile(name, Text(k % 40, 1500 + 10 * (k % 7)));
        vars["toFile" + std::to_string(k)] = name;
        vars["index" + std::to_string(k)] = std::to_string(1000 + k);
    }
    std::string target = Text(23, 1500);
    json scripts = json::array();
    // The empty string leaves the variable out. The others stand for one thread, a few, the limit,
    // a number above it, and zero and a negative number, which must give the same choice too.
    for (const char* threads : { "", "1", "2", "32", "64", "0", "-5" }) {
        json v = vars;
        if (*threads)
            v["threads"] = threads;
        scripts.push_back(json::array({ Msg("client-OpenMatch", v),
                                        Msg("client-WriteMatch", { { "handle", "m" }, { "data", target } }),
                                        Msg("client-CloseMatch", { { "handle", "m" } }),
                                        Msg("client-AckMatch", { { "handle", "m" }, { "confirm", "dm-Ack" } }) }));
    }
    StandinServer server(dir.Path(), "serve", scripts);
    json first;
    for (size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(scripts[i][0].value("threads", "unset"));
        size_t from = MessageCount(server);
        // Counted before the sampler starts, so its thread is part of most but not of before.
        int before = TaskCount();
        ThreadSampler sampler;
        RunOutcome o = Run(server, i);
        int most = sampler.Stop();
        EXPECT_EQ(o.errorCount, 0);
        // The sampler itself is one of the threads counted while it ran.
        EXPECT_LE(most - before - 1, 32);
        std::vector<json> acks = Replies(server, "dm-Ack", from);
        ASSERT_EQ(acks.size(), 1u);
        // A field that is missing becomes an empty string, so that an acknowledgement without a
        // choice compares as unequal instead of throwing.
        json choice = { { "toFile", acks[0].value("toFile", "") }, { "index", acks[0].value("index", "") },
                        { "lower", acks[0].value("lower", "") }, { "upper", acks[0].value("upper", "") } };
        // The run without a thread count sets the choice that the later ones are held to. It must
        // name a file, or all of them could agree on having found nothing.
        if (i == 0) {
            first = choice;
            EXPECT_EQ(first["upper"], "1500");
            EXPECT_NE(first["toFile"], "");
        } else {
            EXPECT_EQ(choice, first);
        }
    }
}

// A user who may start no more threads gets the same choice: every comparison the pool cannot
// hand to a thread is made on the handler's own.
TEST_F(MatchThreadsTest, ThreadsThatCannotStartLeaveTheWorkInline)
{
    int uid = EnsureTestUser("tqtcmd1");
    ASSERT_GT(uid, 0);
    // The client runs as another user in the second half of the test and has to create its
    // temporary files here.
    chmod((dir / "tmp").c_str(), 01777);
    json vars = { { "path", ws + "/target.txt" }, { "handle", "m" }, { "fromFile", "//depot/t" }, { "key", "k" } };
    for (int k = 0; k < 12; ++k) {
        std::string name = ws + "/c" + std::to_string(k) + ".txt";
        WriteFile(name, Text(k, 300));
        vars["toFile" + std::to_string(k)] = name;
        vars["index" + std::to_string(k)] = std::to_string(k);
    }
    // Equal to the text of candidate 7, so one candidate matches in full.
    std::string target = Text(7, 300);
    json scripts = json::array();
    for (const char* threads : { "1", "32" }) {
        json v = vars;
        v["threads"] = threads;
        scripts.push_back(json::array({ Msg("client-OpenMatch", v),
                                        Msg("client-WriteMatch", { { "handle", "m" }, { "data", target } }),
                                        Msg("client-CloseMatch", { { "handle", "m" } }),
                                        Msg("client-AckMatch", { { "handle", "m" }, { "confirm", "dm-Ack" } }) }));
    }
    StandinServer server(dir.Path(), "serve", scripts);
    RunOutcome o = Run(server, 0);
    EXPECT_EQ(o.errorCount, 0);
    std::vector<json> inline_ = Replies(server, "dm-Ack");
    ASSERT_EQ(inline_.size(), 1u);

    size_t from = MessageCount(server);
    // Giving up the user id and lowering the limit cannot be undone, so both happen in a child.
    // The child leaves through _exit alone: returning would run the destructors of the server and
    // the directory that the parent still uses.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // Each step has its own exit status, from 3 to 6, which tells the parent where the child
        // failed.
        if (setgid(gid_t(uid)) != 0 && setgid(65534) != 0)
            _exit(3);
        if (setuid(uid_t(uid)) != 0)
            _exit(4);
        // The limit counts the processes and threads of a user and does not bind root, hence the
        // change of user before. The child already uses up the one allowed, so every further
        // thread fails to start.
        struct rlimit one = { 1, 1 };
        if (setrlimit(RLIMIT_NPROC, &one) != 0)
            _exit(5);
        ClientApi api;
        api.SetPort(server.Address().c_str());
        Error e;
        api.Init(&e);
        // Picks the second script, the one that asks for 32 threads.
        char arg[] = "1";
        char* argv[] = { arg };
        api.SetArgv(1, argv);
        ReconcileUi ui;
        api.Run("script", &ui);
        int failed = api.GetErrors();
        api.Final(&e);
        _exit(failed ? 6 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<json> starved = Replies(server, "dm-Ack", from);
    ASSERT_EQ(starved.size(), 1u);
    for (const char* v : { "toFile", "index", "lower", "upper" })
        EXPECT_EQ(starved[0].value(v, ""), inline_[0].value(v, "")) << v;
    // Two acknowledgements without a choice would also be equal, so a file must have been named.
    EXPECT_NE(inline_[0].value("toFile", ""), "");
}

} // namespace
