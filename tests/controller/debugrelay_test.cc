// The debug relay on its own: a child of the test writes into the relay's standard error pipe,
// and the relay copies into this process's standard error, which each test points at a pipe or
// a file of its own. A stream that takes nothing holds no copy past the bound it is given; one
// that takes everything shows a bounded part of a flood and says how much was left out; a
// character cut between two reads is escaped whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/process.h"
#include "controller/debugrelay.h"

namespace {

long long NowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// This process's standard error points at `fd` while the object lives.
class CallerStream {
public:
    explicit CallerStream(int fd) : saved(dup(2)) { dup2(fd, 2); }
    ~CallerStream()
    {
        dup2(saved, 2);
        close(saved);
    }
    CallerStream(const CallerStream&) = delete;
    CallerStream& operator=(const CallerStream&) = delete;

private:
    int saved;
};

// A child whose standard error is the relay's pipe, running `write`.
pid_t StartWriter(DebugRelay& relay, const std::function<void()>& write)
{
    Error e;
    EXPECT_TRUE(relay.Open(&e));
    pid_t pid = fork();
    if (pid == 0) {
        relay.Attach(false);
        write();
        _exit(0);
    }
    relay.Detach();
    return pid;
}

void WriteAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            _exit(1);
        done += size_t(n);
    }
}

// Pumps until the writer has ended; false when it has not within the limit.
bool PumpUntilEnded(DebugRelay& relay, pid_t pid)
{
    long long limit = NowMs() + 60000;
    while (NowMs() < limit) {
        relay.Pump(100, NowMs() + 10000);
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
    }
    return false;
}

// A writer that never stops and a caller's stream that is never read (a pipe, as a terminal
// that takes nothing): each copy and the finish end by the bound each is given.
TEST(DebugRelay, AStreamThatTakesNothingHoldsNoCopy)
{
    int caller[2];
    ASSERT_EQ(pipe2(caller, O_CLOEXEC), 0);
    DebugRelay relay;
    pid_t writer = StartWriter(relay, [] {
        for (;;)
            WriteAll(2, "flood\n");
    });
    ASSERT_GT(writer, 0);
    auto start = std::chrono::steady_clock::now();
    {
        CallerStream stream(caller[1]);
        for (int i = 0; i < 5; ++i)
            relay.Pump(50, NowMs() + 200);
        relay.Finish(NowMs() + 200);
    }
    auto took = std::chrono::steady_clock::now() - start;
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    // Six bounds of 200 ms each, with a wide margin.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_FALSE(relay.IsOpen());
    close(caller[0]);
    close(caller[1]);
}

// A flood read at once (a file): the first ShownBytes are shown, escaped, and a note on a line
// of its own says how much was left out.
TEST(DebugRelay, AFloodIsCutAndSaid)
{
    TempDir dir("tqtrelay");
    std::string path = dir / "stderr";
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const std::string rlo = "\xe2\x80\xae";
    std::string flood;
    for (int i = 0; i < 3 << 19; ++i)
        flood += "y\n";
    DebugRelay relay;
    pid_t writer = StartWriter(relay, [&] { WriteAll(2, rlo + flood); });
    ASSERT_GT(writer, 0);
    {
        CallerStream stream(file);
        ASSERT_TRUE(PumpUntilEnded(relay, writer));
        relay.Finish(NowMs() + 10000);
    }
    close(file);
    long long shown = DebugRelay::ShownBytes;
    long long total = (long long)(rlo.size() + flood.size());
    std::string expected = "\\xe2\\x80\\xae" + flood.substr(0, size_t(shown) - rlo.size()) + "\n... " +
                           std::to_string(total - shown) + " bytes of output left out\n";
    std::string got = ReadFile(path);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << got.substr(0, 40) << "..." << got.substr(got.size() > 80 ? got.size() - 80 : 0);
}

// A control whose bytes arrive in two reads is held back until its rest has come, and then
// escaped whole.
TEST(DebugRelay, ACharacterCutBetweenReadsIsEscapedWhole)
{
    TempDir dir("tqtrelay");
    std::string path = dir / "stderr";
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    DebugRelay relay;
    pid_t writer = StartWriter(relay, [&] {
        WriteAll(2, "a\xe2");
        char go;
        if (read(gate[0], &go, 1) != 1)
            _exit(1);
        WriteAll(2, "\x80\xae" "b\n");
    });
    ASSERT_GT(writer, 0);
    close(gate[0]);
    {
        CallerStream stream(file);
        // The first read has been copied once its whole character shows.
        long long limit = NowMs() + 20000;
        while (ReadFile(path) != "a" && NowMs() < limit)
            relay.Pump(100, NowMs() + 10000);
        ASSERT_EQ(write(gate[1], "x", 1), 1);
        ASSERT_TRUE(PumpUntilEnded(relay, writer));
        relay.Finish(NowMs() + 10000);
    }
    close(gate[1]);
    close(file);
    EXPECT_EQ(ReadFile(path), "a\\xe2\\x80\\xaeb\n");
}

} // namespace
