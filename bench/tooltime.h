// Timing the outside tools that a benchmark compares with: the best wall time of a few rounds
// of running the commands one after the other, their output discarded. Single-threaded.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Each command is an argument vector ending in nullptr; a failing tool ends the benchmark.
inline double TimeTools(const std::vector<std::vector<const char*>>& commands, int rounds)
{
    using Clock = std::chrono::steady_clock;
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        for (const auto& argv : commands) {
            pid_t pid = ::fork();
            if (pid == 0) {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::execvp(argv[0], const_cast<char* const*>(argv.data()));
                _exit(127);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "%s failed\n", argv[0]);
                std::exit(1);
            }
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}
