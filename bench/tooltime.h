// Timing the outside tools that a benchmark compares with: the best wall time of a few rounds
// of running the commands one after the other, their output discarded; shell commands run
// once, timed or for their output; a wall clock. Single-threaded.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// Seconds of wall time since `since`.
inline double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// What a shell command printed, without its trailing newlines.
inline std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Runs a shell command; one that fails ends the benchmark.
inline void Must(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// The wall time of a shell command that must succeed.
inline double Timed(const std::string& command)
{
    auto start = std::chrono::steady_clock::now();
    Must(command);
    return Seconds(start);
}

// The Python interpreter's own path, asked once: a `python3` on PATH may be a shell shim
// whose start-up (over a second here) would be timed with every agent or peer started.
inline const std::string& PythonPath()
{
    static const std::string path = [] {
        std::string p = Output("python3 -c 'import sys; print(sys.executable)'");
        return p.empty() ? std::string("python3") : p;
    }();
    return path;
}
