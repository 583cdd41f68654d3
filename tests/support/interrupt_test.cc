// The SIGINT handler, exercised with real signals on a child program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/process.h"

namespace {

const std::string kProg = std::string(TQ_TEST_HELPER_DIR "/interrupt_prog");

long long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// One run of interrupt_prog with its standard output on a pipe. Every wait is
// bounded, so a child that hangs fails the test instead of stalling it.
class Child {
public:
    explicit Child(const std::string& mode)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            signal(SIGINT, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execl(kProg.c_str(), kProg.c_str(), mode.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
    }
    ~Child()
    {
        if (pid > 0 && status < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }

    // Reads until the output holds `text` or the deadline passes.
    bool WaitForOutput(const std::string& text, int ms = 10000)
    {
        long long end = NowMs() + ms;
        while (output.find(text) == std::string::npos) {
            long long left = end - NowMs();
            if (left <= 0 || !ReadSome(int(left)))
                return output.find(text) != std::string::npos;
        }
        return true;
    }

    // Sends SIGINT the way an operator would, with kill(1).
    void Interrupt() { RunShell("kill -INT " + std::to_string(pid)); }
    void InterruptFast() { kill(pid, SIGINT); }

    // Waits for the end; -1 when the child is still running after `ms`.
    int Wait(int ms = 10000)
    {
        if (status >= 0)
            return status;
        long long end = NowMs() + ms;
        for (;;) {
            int st;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                while (ReadSome(100)) {
                }
                return status;
            }
            if (NowMs() >= end)
                return -1;
            ReadSome(10);
        }
    }

    bool Ended()
    {
        if (status >= 0)
            return true;
        int st;
        if (waitpid(pid, &st, WNOHANG) != pid)
            return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        while (ReadSome(100)) {
        }
        return true;
    }

    const std::string& Output() const { return output; }
    pid_t Pid() const { return pid; }

private:
    bool ReadSome(int ms)
    {
        pollfd p { out, POLLIN, 0 };
        if (poll(&p, 1, ms) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0)
            return false;
        output.append(buf, size_t(n));
        return true;
    }

    pid_t pid = -1;
    int out = -1;
    int status = -1;
    std::string output;
};

struct InterruptCase {
    const char* mode;
    const char* callbacksOutput;  // what the callbacks print, in order
    int status;
};

TEST(InterruptHandlersTest, InterruptRunsCallbacksNewestFirstAndExits255)
{
    const InterruptCase cases[] = {
        { "order", "C\nB\nA\n", 255 },
        { "remove", "C\nA\n", 255 },
        // Disabled: nothing registers and the interrupt exits at once.
        { "disabled", "", 255 },
        // A removal while disabled still takes effect once enabled again.
        { "remove-disabled", "B\n", 255 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Child child(c.mode);
        ASSERT_TRUE(child.WaitForOutput("ready\n")) << child.Output();
        child.Interrupt();
        EXPECT_EQ(child.Wait(), c.status);
        EXPECT_EQ(child.Output(), std::string("ready\n") + c.callbacksOutput);
    }
}

TEST(InterruptHandlersTest, BlockedInterruptIsOnlyRemembered)
{
    Child child("block");
    ASSERT_TRUE(child.WaitForOutput("ready\n"));
    child.Interrupt();
    ASSERT_TRUE(child.WaitForOutput("unblocked\n")) << child.Output();
    EXPECT_EQ(child.Output(), "ready\npending\nunblocked\n");
    // Once unblocked (the extra Unblock did not drive the count below zero),
    // the next interrupt ends the process with the callback.
    child.Interrupt();
    EXPECT_EQ(child.Wait(), 255);
    EXPECT_EQ(child.Output(), "ready\npending\nunblocked\nA\n");
}

TEST(InterruptHandlersTest, SecondInterruptDuringCallbacksTakesDefaultAction)
{
    Child child("second");
    ASSERT_TRUE(child.WaitForOutput("ready\n"));
    child.Interrupt();
    ASSERT_TRUE(child.WaitForOutput("in callback\n"));
    child.Interrupt();
    EXPECT_EQ(child.Wait(), 128 + SIGINT);
    EXPECT_EQ(child.Output().find("callback done"), std::string::npos);
}

TEST(InterruptHandlersTest, ExistingHandlerStaysInCharge)
{
    Child child("foreign");
    ASSERT_TRUE(child.WaitForOutput("ready\n"));
    child.Interrupt();
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(child.Output(), "ready\nown handler\n");
}

// Interrupts that land while the interrupted thread itself holds the registry
// mutex (inside Block, Unblock, Add or Remove) must neither hang the handler nor
// lose the exit. One interrupt at a time, each given 200 ms to end the process
// (a blocked one is only remembered, so the next follows); at most 100 per run.
// A handler stuck on the mutex would let the next interrupt kill the process
// by default action without the callback, or never end.
TEST(InterruptHandlersTest, StreamOfInterruptsDuringRegistryCallsNeverHangs)
{
    for (const char* mode : { "stress-block", "stress-add" }) {
        for (int run = 0; run < 25; ++run) {
            SCOPED_TRACE(std::string(mode) + " run " + std::to_string(run));
            Child child(mode);
            ASSERT_TRUE(child.WaitForOutput("ready\n"));
            // Once the callback has spoken the handler owns the exit, which
            // may be slow under a sanitizer: no further interrupt is sent then.
            bool handled = false;
            for (int i = 0; i < 100 && !handled && !child.Ended(); ++i) {
                child.InterruptFast();
                handled = child.WaitForOutput("A\n", 200);
            }
            int status = child.Wait(10000);
            ASSERT_EQ(status, 255) << child.Output();
            const std::string& out = child.Output();
            ASSERT_GE(out.size(), 2u);
            EXPECT_EQ(out.substr(out.size() - 2), "A\n") << out;
        }
    }
}

} // namespace
