// A Python stand-in server from tests/client/ started for a benchmark on a free loopback port,
// killed when the object goes. The benchmark program lives in <build>/bench/ beside the source
// tree's <build>. Single-threaded.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tooltime.h"

struct BenchStandin {
    pid_t pid = -1;
    int port = 0;

    // `program` names the server in tests/client/; an empty `log` leaves STANDIN_LOG unset.
    BenchStandin(const char* program, const std::string& script, const std::string& log = "")
    {
        char exe[4096] = {};
        if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0)
            std::exit(1);
        std::string bin = exe;
        std::string server = bin.substr(0, bin.rfind('/')) + "/../../tests/client/" + program;
        int out[2];
        if (pipe(out) != 0)
            std::exit(1);
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            setenv("STANDIN_SCRIPT", script.c_str(), 1);
            if (log.empty())
                unsetenv("STANDIN_LOG");
            else
                setenv("STANDIN_LOG", log.c_str(), 1);
            const char* python = PythonPath().c_str();
            execl(python, python, server.c_str(), "--port", "0", (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        // The port line, however slowly the server starts on a loaded machine.
        char line[32] = {};
        size_t got = 0;
        while (got < sizeof line - 1 && !std::memchr(line, '\n', got)) {
            ssize_t n = read(out[0], line + got, sizeof line - 1 - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += size_t(n);
        }
        port = std::atoi(line);
        close(out[0]);
    }
    ~BenchStandin()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    BenchStandin(const BenchStandin&) = delete;
    BenchStandin& operator=(const BenchStandin&) = delete;
};
