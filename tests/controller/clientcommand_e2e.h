// Harness of the end-to-end tests of tqdctl speaking to running servers: the Python stand-in
// server is the service's program, listening on a free loopback port, and records what it was
// asked, by whom, and the signals it got. One test thread; TearDown ends what a test started.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "controller/process_e2e.h"

namespace e2e {

using nlohmann::json;
using Strings = std::vector<std::string>;

struct Service {
    std::string type = "tqd";
    std::string mode = "serve";
    std::string settings;
    std::string fallbackStatus = "0";
    bool port = true;                     // TQPORT set (else the server program is asked for it)
    std::string path = "/usr/bin:/bin";   // the service's PATH
    std::string environment = "";         // more lines of its Environment block
    std::string enviro = "";              // its TQENVIRO (else the test's own, D()/enviro)
};

class ClientCommandTest : public ProcessE2eTest {
protected:
    void SetUp() override
    {
        ProcessE2eTest::SetUp();
        Prepare();
    }

    void Prepare()
    {
        for (const char* f : { "tests/client/standin_server.py", "tests/rpc/peer.py" })
            ASSERT_EQ(RunProgram({ "cp", std::string(TQ_SOURCE_DIR "/") + f, D() + "/bin/" }).status, 0);
        chmod(Program().c_str(), 0755);
        Account owner = LookUp(kOwner1);
        for (const char* sub : { "root", "cache" }) {
            std::string path = D() + "/" + sub;
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            ASSERT_EQ(chown(path.c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
        }
        // Each wait of a client command on a server that does not answer is cut short.
        WriteFile(D() + "/enviro", "net.maxwait=2\n");
        // Each row its own port: the stand-in of an earlier row may still listen on its own.
        held = std::make_unique<HeldPort>();
        port = held->Port();
    }

    std::string Program() const { return D() + "/bin/standin_server.py"; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string Log() const { return Rec() + "/standin.log"; }

    void Configure(const Service& s)
    {
        std::string typeEnv = s.type == "tqd"
            ? "        TQROOT = \"" + D() + "/root\"\n"
            : "        TQTARGET = \"127.0.0.1:1\"\n        TQPCACHE = \"" + D() + "/cache\"\n";
        WriteConf(s.type + " main {\n"
                  "    Execute = \"" + Program() + "\"\n"
                  "    Owner = " + kOwner1 + "\n" + s.settings +
                  "    Environment {\n" + typeEnv +
                  (s.port ? "        TQPORT = \"" + Address() + "\"\n" : "") +
                  "        PATH = \"" + s.path + "\"\n" + s.environment +
                  "        STANDIN_LOG = \"" + Log() + "\"\n"
                  "        STANDIN_MODE = \"" + s.mode + "\"\n"
                  "        STANDIN_FALLBACK_STATUS = \"" + s.fallbackStatus + "\"\n"
                  "        TQCONFIG = \".tqconfig\"\n"
                  "        TQENVIRO = \"" + (s.enviro.empty() ? D() + "/enviro" : s.enviro) + "\"\n"
                  "    }\n"
                  "}\n");
    }

    std::vector<json> Records(const std::string& event) const
    {
        std::vector<json> out;
        for (const std::string& line : Lines(Slurp(Log())))
            if (json j = json::parse(line, nullptr, false); !j.is_discarded() && j["event"] == event)
                out.push_back(j);
        return out;
    }
    json Command(const std::string& func) const
    {
        for (const json& m : Records("message"))
            if (m["func"] == func)
                return m;
        return nullptr;
    }

    // Starts the service and waits until the stand-in listens.
    int Start(const Caller& caller, const std::string& type)
    {
        RunResult r = Tqdctl(caller, { "start", "main" });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        int pid = PidIn(PidFile(type, "main"));
        EXPECT_TRUE(WaitFor([&] { return !Records("start").empty(); })) << Slurp(Log());
        started.push_back(pid);
        return pid;
    }

    // The stand-in in script mode (D()/script.json) run at the service's port by `user` itself,
    // not as the service: no pid file names it.
    int StartAtPort(const std::string& user)
    {
        Account a = LookUp(user);
        // The service's own program may still run and log.
        if (!Exists(Log()))
            WriteFile(Log(), "", 0666);
        int pid = fork();
        if (pid == 0) {
            setgroups(0, nullptr);
            if (setgid(gid_t(a.gid)) != 0 || setuid(uid_t(a.uid)) != 0)
                _exit(126);
            setenv("STANDIN_MODE", "script", 1);
            setenv("STANDIN_SCRIPT", (D() + "/script.json").c_str(), 1);
            setenv("STANDIN_LOG", Log().c_str(), 1);
            execl("/usr/bin/python3", "python3", Program().c_str(), "--port", std::to_string(port).c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        children.push_back(pid);
        EXPECT_TRUE(WaitFor([&] { return !Records("start").empty(); })) << Slurp(Log());
        return pid;
    }

    void TearDown() override
    {
        for (int pid : started)
            if (pid > 1 && ReadLink("/proc/" + std::to_string(pid) + "/exe").find("python") != std::string::npos) {
                kill(pid, SIGCONT);
                kill(pid, SIGKILL);
            }
        started.clear();
        ProcessE2eTest::TearDown();
    }

    // Processes left with this service's environment other than the stand-in itself (programs
    // that a controller's child started).
    int ServiceProcesses() const
    {
        int count = 0;
        std::string marker = "STANDIN_LOG=" + Log();
        DIR* d = opendir("/proc");
        while (struct dirent* e = d ? readdir(d) : nullptr) {
            std::string base = std::string("/proc/") + e->d_name;
            if (ReadLink(base + "/exe").find("python") != std::string::npos)
                continue;
            for (const std::string& v : NulFields(Slurp(base + "/environ")))
                if (v == marker)
                    ++count;
        }
        if (d)
            closedir(d);
        return count;
    }

    std::unique_ptr<HeldPort> held;
    int port = 0;
    std::vector<int> started;
};

inline std::vector<Caller> Callers() { return { Root(), User(kOwner1) }; }

} // namespace e2e
