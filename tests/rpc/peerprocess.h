// The Python wire peer as a child process: started with a script, it reports
// its listening port; Finish collects the JSON lines it printed. For tests.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

class PeerProcess {
public:
    // Blocks until the peer has printed its first line, the port. If the pipe fails or the peer
    // ends without printing, port stays 0.
    explicit PeerProcess(const std::vector<std::string>& script) {
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<std::string> args = {"python3", TQ_SOURCE_DIR "/tests/rpc/peer.py"};
            args.insert(args.end(), script.begin(), script.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            // Leaves without running the exit handlers or flushing the buffers inherited from the
            // test process. Finish reports the 127 as a failed peer.
            _exit(127);
        }
        // With this write end left open, ReadLine would not see the end of the output after the
        // child exits.
        close(out[1]);
        stream = fdopen(out[0], "r");
        std::string line = ReadLine();
        port = line.empty() ? 0 : std::stoi(line);
    }
    ~PeerProcess() {
        // Finish sets pid to -1 once it has reaped the child, so a finished peer is not signalled
        // again.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (stream) fclose(stream);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    int Port() const { return port; }

    // Returns the line without its newline. An empty line and the end of the output both give "",
    // and that ends the loop in Finish.
    std::string ReadLine() {
        std::string line;
        int c;
        while (stream && (c = fgetc(stream)) != EOF && c != '\n') line += char(c);
        return line;
    }

    // Every JSON line up to the peer's exit; the exit status must be 0.
    std::vector<nlohmann::json> Finish() {
        std::vector<nlohmann::json> lines;
        // Reads to the end before waiting, so the child cannot get stuck on a full pipe.
        for (std::string l = ReadLine(); !l.empty(); l = ReadLine()) lines.push_back(nlohmann::json::parse(l));
        int status = -1;
        waitpid(pid, &status, 0);
        pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
        return lines;
    }

private:
    pid_t pid = -1;
    FILE* stream = nullptr;
    int port = 0;
};
