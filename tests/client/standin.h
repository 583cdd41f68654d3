// The Python stand-in server (or a module of tests/client/ built on it) as a child of a test:
// started on a free loopback port with a mode and an optional script of messages; Records()
// and Messages() read back what it logged. For tests.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.h"

class StandinServer {
public:
    StandinServer(const std::string& dir, const std::string& mode = "serve",
                  const nlohmann::json& script = nullptr, const std::string& module = "standin_server.py")
        : logPath(dir + "/standin.log")
    {
        std::string program = TQ_SOURCE_DIR "/tests/client/" + module;
        std::string scriptPath = dir + "/script.json";
        if (!script.is_null())
            WriteFile(scriptPath, script.dump());
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            setenv("STANDIN_LOG", logPath.c_str(), 1);
            setenv("STANDIN_MODE", mode.c_str(), 1);
            setenv("STANDIN_SCRIPT", scriptPath.c_str(), 1);
            execlp("python3", "python3", program.c_str(), "--port", "0", (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[64] = {};
        if (f && fgets(line, sizeof line, f))
            port = std::atoi(line);
        if (f)
            fclose(f);
    }
    ~StandinServer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    int Pid() const { return pid; }

    // The logged records of one event kind, in order.
    std::vector<nlohmann::json> Records(const std::string& event) const
    {
        std::vector<nlohmann::json> out;
        std::ifstream in(logPath);
        std::string line;
        while (std::getline(in, line))
            if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded() && j["event"] == event)
                out.push_back(j);
        return out;
    }
    // The records of received messages, in order.
    std::vector<nlohmann::json> Messages() const { return Records("message"); }
    // The first received message of that function from the `from`-th on, or null.
    nlohmann::json Find(const std::string& func, size_t from = 0) const
    {
        std::vector<nlohmann::json> all = Messages();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i]["func"] == func)
                return all[i];
        return nullptr;
    }

    int port = 0;

private:
    std::string logPath;
    int pid = -1;
};
