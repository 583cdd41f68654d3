// A Python peer of tests/client/ (standin_server.py or a module built on it) as a child of a
// test: started on a free loopback port with a script; Records() reads back what it logged.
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

class ScriptPeer {
public:
    ScriptPeer(const std::string& module, const std::string& dir, const nlohmann::json& script)
        : logPath(dir + "/peer.log")
    {
        std::string scriptPath = dir + "/peer-script.json";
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
            setenv("STANDIN_SCRIPT", scriptPath.c_str(), 1);
            std::string program = std::string(TQ_SOURCE_DIR "/tests/client/") + module;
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
    ~ScriptPeer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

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

    int port = 0;

private:
    std::string logPath;
    int pid = -1;
};
