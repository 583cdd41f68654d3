// Debug levels, the debug writer and its sinks. Output to the real standard
// output is checked in forked children whose stdout is a file.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/debug.h"
#include "support/logger.h"
#include "support/settingstable.h"

namespace {

// The output of body run in a child, with standard output sent to a file.
std::string StdoutOfChild(const std::function<void()>& body) {
    // The child needs no cleanup of the directory, since it ends in _exit; dir stays in scope in
    // the parent until the file has been read.
    TempDir dir("tqdebug");
    std::string path = dir / "out";
    // Empties every stdio buffer before the fork; text still pending here would be copied into the
    // child and land in the file ahead of the body's output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // From here descriptor 1 is the file, so buffered stdio output and direct writes to the
        // descriptor both end up in it.
        dup2(fd, 1);
        body();
        // _exit neither flushes stdio nor runs exit handlers, so the flush has to come first. The
        // child must not return, or it would go on running the tests as a second test program.
        fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    // Waiting for the child makes sure the file is complete before it is read.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return ReadFile(path);
}

void ApplyOverrides(const char* list) {
    // ApplyList takes a writable string, so a literal cannot be passed on directly. The copy lives
    // only until this function returns.
    std::string copy = list;
    DebugLevels::ApplyList(copy.data());
}

// Collects delivered lines.
struct Lines {
    // A sink callback is a plain function with a data pointer, so data must be the Lines given to
    // SetCallback. The text is copied into a std::string, which keeps it valid when the sink
    // reuses its buffer.
    static void Take(void* data, StrBuf* line) { static_cast<Lines*>(data)->got.push_back(line->Text()); }
    std::vector<std::string> got;
};

// Reads a sink's fields for the checks, whatever object made it.
struct Peek : TQDebugConfig {
    // Naming the member through Peek satisfies the access rule for protected members. The
    // resulting pointer belongs to the base class, so it works on any TQDebugConfig without
    // casting it to Peek.
    static int Widest(const TQDebugConfig& c) { return c.*(&Peek::widest); }
    static Logger* GetLogger(const TQDebugConfig& c) { return c.*(&Peek::logger); }
    static bool OwnsLogger(const TQDebugConfig& c) { return c.*(&Peek::ownsLogger) != 0; }
    static bool HasCallback(const TQDebugConfig& c) { return c.*(&Peek::callback) != nullptr; }
    static StrBuf* Buffer(const TQDebugConfig& c) { return c.*(&Peek::buffer); }
};

void RunOverridesAreThreadLocal();

// Setting values and the current sink outlive a test body, so TearDown puts them back. Thread
// overrides are not reset here; a test that needs them applies them in a short-lived thread or a
// forked child.
class Debug : public testing::Test {
protected:
    void TearDown() override {
        SettingsTable::SetValue(DebugRpc, 0);
        SettingsTable::SetValue(DebugTime, 0);
        SettingsTable::SetValue(DebugNet, 0);
        TQDebugConfig::SetCurrent(nullptr);
    }
};

// An override is capped at 10 before the two are compared: value 2 with rpc=50 gives max(2, 10) =
// 10. A number too large for an int ends at the same cap, and -1 leaves the value 7 in force.
TEST_F(Debug, EffectiveLevelIsTheLargerOfValueAndThisThreadsOverride) {
    struct {
        int value;
        const char* overrides;  // null: none
        int level;
    } cases[] = {
        { 0, nullptr, 0 }, { 3, nullptr, 3 }, { 1, "rpc=4", 4 }, { 5, "rpc=2", 5 }, { 2, "rpc=50", 10 },
        { 2, "rpc=99999999999", 10 }, { 7, "rpc=-1", 7 },
    };
    // Overrides cannot be taken back, so each case runs in a thread of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overrides ? c.overrides : "(none)");
        SettingsTable::SetValue(DebugRpc, c.value);
        // No case expects -2, so a result the thread failed to store cannot pass for a level.
        int level = -2, byName = -2;
        std::thread([&] {
            if (c.overrides)
                ApplyOverrides(c.overrides);
            level = DebugLevels::Level(DebugRpc);
            byName = DebugLevels::LevelByName("rpc");
        }).join();
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(byName, c.level);
    }
    // Run on a thread of its own because its overrides would otherwise stay on the main thread and
    // raise the levels that later tests see.
    std::thread(RunOverridesAreThreadLocal).join();
}

void RunOverridesAreThreadLocal() {
    // Overrides belong to the thread that made them; another thread starts without.
    ApplyOverrides("rpc=6,net.maxwait=9,track=-5");
    SettingsTable::SetValue(DebugRpc, 1);
    EXPECT_EQ(DebugLevels::Override(DebugRpc), 6);
    // A negative override reads back as -1, the same answer a thread without an override gets
    // below.
    EXPECT_EQ(DebugLevels::Override(DebugTrack), -1);
    EXPECT_EQ(SettingsTable::Value(TuneNetMaxwait), 0) << "only debug categories are overridden";
    // The lookup by name sees this thread's override, while the lookup by index stays 0 although a
    // value and an override are both in place.
    EXPECT_EQ(SettingsTable::IsSetByName("rpc"), 1);
    EXPECT_EQ(SettingsTable::IsSet(DebugRpc), 0);
    int other = -2, otherOverride = -2, otherSet = -2;
    std::thread([&] {
        other = DebugLevels::Level(DebugRpc);
        otherOverride = DebugLevels::Override(DebugRpc);
        otherSet = SettingsTable::IsSetByName("rpc");
    }).join();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(otherOverride, -1);
    EXPECT_EQ(otherSet, 0);
    EXPECT_EQ(DebugLevels::Level(TuneNetTcpsize), 524288) << "above the categories: just the value";
}

TEST_F(Debug, PrintWithoutSinkGoesToStdout) {
    std::string out = StdoutOfChild([] {
        DebugLevels::Print("a %d ", 1);
        DebugLevels::Print("%s\n", "b");
    });
    EXPECT_EQ(out, "a 1 b\n");
}

TEST_F(Debug, SinkGetsWholeLinesOnce) {
    Lines lines;
    TQDebugConfig sink;
    sink.SetCallback(Lines::Take, &lines);
    TQDebugConfig::SetCurrent(&sink);
    std::string longText(300, 'x');
    // Set before the first Print, so a change made by any of the four calls shows in the check
    // below.
    errno = EPIPE;
    DebugLevels::Print("part %d, ", 1);
    EXPECT_TRUE(lines.got.empty()) << "a line waits for its end";
    DebugLevels::Print("part %d\n", 2);
    // This line is 305 characters long, 300 + 1 + 3 + 1, and must arrive uncut and in one
    // delivery.
    DebugLevels::Print("%s|%s\n", longText.c_str(), "end");
    DebugLevels::Print("short\n");
    EXPECT_EQ(errno, EPIPE) << "the writer keeps errno";
    ASSERT_EQ(lines.got.size(), 3u);
    EXPECT_EQ(lines.got[0], "part 1, part 2\n");
    EXPECT_EQ(lines.got[1], longText + "|end\n");
    EXPECT_EQ(lines.got[2], "short\n");
}

// Align raises the widest line to pending length plus room if that is larger, and returns widest
// minus pending length. With 10 characters pending and room 80, widest becomes 90 and the result
// is 80; asking for 20 next needs only 30, so 90 stays and the result is again 80.
TEST_F(Debug, AlignReservesRoom) {
    TQDebugConfig sink;
    struct {
        const char* pending;
        int room;
        int result;
        int widest;
    } steps[] = {
        { "", 80, 80, 80 },       // first use: the room asked
        { "", 40, 80, 80 },       // an earlier, wider line left more room
        { "0123456789", 80, 80, 90 },
        { "0123456789", 20, 80, 90 },
        { "", 200, 200, 200 },
    };
    // The steps share one sink and widest carries over from row to row, so their order matters.
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "pending '" << s.pending << "' room " << s.room);
        sink.GetBuffer()->Set(s.pending);
        EXPECT_EQ(sink.Align(s.room), s.result);
        EXPECT_EQ(Peek::Widest(sink), s.widest);
    }
}

TEST_F(Debug, TimePrefixAndLoggerTarget) {
    std::string out = StdoutOfChild([] {
        Logger log;
        log.SetTarget("stdout");
        TQDebugConfig sink;
        sink.SetLogger(&log);
        TQDebugConfig::SetCurrent(&sink);
        DebugLevels::Print("plain\n");
        SettingsTable::SetValue(DebugTime, 1);
        DebugLevels::Print("timed %s\n", "line");
        // With the value back at 0, the stamp on the next line can come only from the override.
        SettingsTable::SetValue(DebugTime, 0);
        ApplyOverrides("time=2");
        DebugLevels::Print("by override\n");
        // Without a sink the bare stamp goes to standard output. It has no newline of its own, so
        // the printf after it completes the line.
        TQDebugConfig::SetCurrent(nullptr);
        DebugLevels::PrintTimeStamp();
        std::printf("stamp\n");
        std::printf("pid=%d\n", int(getpid()));
    });
    // The matches hold iterators into out, so out must stay unchanged while m is used. Groups 2 to
    // 4 are the stamped process ids and group 5 is the child's own.
    std::smatch m;
    std::regex shape(
        "plain\n"
        "(\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\d{9}) pid (\\d+): timed line\n"
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\d{9} pid (\\d+): by override\n"
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\d{9} pid (\\d+): stamp\n"
        "pid=(\\d+)\n");
    ASSERT_TRUE(std::regex_match(out, m, shape)) << out;
    EXPECT_EQ(m[2], m[5]);
    EXPECT_EQ(m[3], m[5]);
    EXPECT_EQ(m[4], m[5]);
    // The stamp has the layout of date(1) with the same format.
    RunResult date = RunShell("date '+%Y/%m/%d %H:%M:%S %N'");
    EXPECT_TRUE(std::regex_match(date.out, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\d{9}\n")));
}

TEST_F(Debug, CallbackTakesTheLineAsIs) {
    Lines lines;
    TQDebugConfig sink;
    sink.SetCallback(Lines::Take, &lines);
    TQDebugConfig::SetCurrent(&sink);
    // Time stamps are switched on, yet the callback receives the bare line; the prefix is seen
    // only on the way to a logger or standard output.
    SettingsTable::SetValue(DebugTime, 1);
    DebugLevels::Print("x\n");
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_EQ(lines.got[0], "x\n");
}

TEST_F(Debug, CloneAndCurrentSink) {
    EXPECT_EQ(TQDebugConfig::CloneCurrent(), nullptr);
    TempDir dir("tqdebug");
    std::string path = dir / "debug.log";
    Logger log;
    log.SetTarget(path.c_str());
    ASSERT_EQ(log.GetTarget(), Logger::LogFile);

    Lines lines;
    TQDebugConfig parent;
    parent.SetLogger(&log);
    parent.SetCallback(Lines::Take, &lines);
    TQDebugConfig::SetCurrent(&parent);
    // Without a newline this text stays in the parent's buffer. It must reach neither the callback
    // nor the file, and the clone must not inherit it.
    DebugLevels::Print("pending");

    std::thread([&] {
        EXPECT_EQ(TQDebugConfig::Current(), nullptr) << "the current sink is per thread";
        TQDebugConfig::SetCurrent(TQDebugConfig::CloneCurrent());
        EXPECT_EQ(TQDebugConfig::Current(), nullptr) << "the clone was made from no sink";
    }).join();

    // A clone takes over the log target through a logger of its own, but neither the callback nor
    // the pending buffer.
    TQDebugConfig* clone = parent.Clone();
    EXPECT_FALSE(Peek::HasCallback(*clone));
    EXPECT_EQ(Peek::Buffer(*clone), nullptr);
    Logger* own = Peek::GetLogger(*clone);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, &log);
    EXPECT_TRUE(Peek::OwnsLogger(*clone));
    EXPECT_STREQ(own->LogPath(), path.c_str());
    // Compares the pointers, where the check above compares the characters.
    EXPECT_NE(own->LogPath(), log.LogPath()) << "its own file object";

    // The worker takes over the clone and deletes it on the thread where it is current. That
    // clears only the worker's current sink; the main thread still has parent.
    std::thread([clone] {
        TQDebugConfig::SetCurrent(clone);
        DebugLevels::Print("from the worker\n");
        delete clone;
        EXPECT_EQ(TQDebugConfig::Current(), nullptr) << "deleting the current sink clears it";
    }).join();
    EXPECT_EQ(ReadFile(path), "from the worker\n");
    EXPECT_EQ(TQDebugConfig::Current(), &parent);
    EXPECT_TRUE(lines.got.empty());
}

}  // namespace
