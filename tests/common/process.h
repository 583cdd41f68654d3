// Test helpers: run a program with captured streams, make temporary trees and
// test users. For tests only; every call blocks until its child has ended.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal number
};

struct RunOptions {
    std::string input;              // written to the child's standard input
    std::vector<std::string> env;   // the child's whole environment when set
    bool keepEnv = true;            // inherit this process's environment when env is empty
    std::string cwd;                // working directory, when set
};

// Runs argv[0] (searched in PATH) and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs a command line through /bin/sh -c.
RunResult RunShell(const std::string& command, const RunOptions& options = {});

// Quotes a word for /bin/sh.
std::string ShellQuote(const std::string& word);

// Reads or writes a whole file; a failure ends the test.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, int mode = 0644);

// A directory under /tmp removed with its contents when the object dies.
class TempDir {
public:
    explicit TempDir(const char* prefix = "tqtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path; }
    std::string operator/(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

// The uid of the test user `name` (which must start with "tqt"), checked to be
// a member of `extraGroup` when one is given. Test users are created before
// the tests run, from tests/common/testusers.txt; a missing one fails the test.
int EnsureTestUser(const std::string& name, const std::string& extraGroup = "");

// This process's environment with the sanitizer's leak checker turned off:
// it cannot inspect a set-user-id process (not dumpable) and would abort it.
std::vector<std::string> EnvironmentWithoutLeakCheck();

// The text after "field:" on its line of /proc/PID/status, or "".
std::string ProcStatusField(int pid, const std::string& field);

// A loopback TCP port kept for one test: bound with SO_REUSEADDR but not listening, so that
// connections to it are refused and no other bind or connect takes it, while a server that
// sets SO_REUSEADDR (as openssl, gnutls, socat and our stand-ins do) can still listen on it.
class HeldPort {
public:
    explicit HeldPort(int family = AF_INET);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int Port() const { return port; }
    std::string Text() const { return std::to_string(port); }

private:
    int fd = -1;
    int port = -1;
};

// The tqdctl binary built beside the tests.
std::string TqdctlBinary();
