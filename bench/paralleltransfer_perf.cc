// Parallel transfer and alt-sync round trips, each beside an outside yardstick run here.
// Transfer: SIZE bytes (default 1 GiB) in 200 files through 1, 2, 4 and 8 workers, served by
// the Python transmit peer on loopback (one process per connection) into a workspace under
// /dev/shm, beside `iperf3 -P N` moving the same bytes over loopback into a file there.
// Alt-sync: requests sent by the Python stand-in server and passed through our client to a
// Python echo agent, beside a Python client driving the same agent directly. Every Python
// program starts through the interpreter's own path; nothing is left in /dev/shm.
// Usage: paralleltransfer_perf [SIZE_MB] [REQUESTS]. Prints "ratio: X" last (our aggregate
// throughput at 4 workers over iperf3's at 4 streams).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/clientapi.h"
#include "client/clientuser.h"
#include "support/error.h"
#include "tooltime.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTests = TQ_BENCH_DIR "/../tests";
const char kEcho[] = "import sys\n"
                     "for line in sys.stdin:\n"
                     "    sys.stdout.write('{\"result\":\"success\"}\\n')\n"
                     "    sys.stdout.flush()\n";

class QuietUi : public ClientUser {
public:
    void WriteInfo(char, const char*) override {}
    void WriteText(const char*, int) override {}
    void ReportError(Error* e) override
    {
        StrBuf t;
        e->Format(&t, 0);
        std::fprintf(stderr, "%s", t.Text());
    }
};

// A Python server started with its arguments; the port it prints first.
struct Server {
    pid_t pid = -1;
    int port = 0;
    Server(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(out[1], 1);
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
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
    ~Server()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::string Scratch(const char* what)
{
    char path[] = "/dev/shm/tqbench.XXXXXX";
    std::string dir = mkdtemp(path);
    return dir + "/" + what;
}

// Our client fetching `bytes` in 200 files through `workers` connections: bytes per second.
double Transfer(int64_t bytes, int workers)
{
    std::string base = Scratch("");
    std::string ws = base + "ws";
    mkdir(ws.c_str(), 0755);
    setenv("TQCLIENTPATH", ws.c_str(), 1);
    setenv("TEMP", ws.c_str(), 1);
    setenv("TMP", ws.c_str(), 1);
    const int files = 200;
    json lists = json::array();
    for (int w = 0; w < workers; ++w)
        lists.push_back(json::array());
    for (int f = 0; f < files; ++f)
        lists[size_t(f % workers)].push_back(json::array({ "blob", bytes / files, ws + "/f" + std::to_string(f) }));
    json config = { { "request", { { "token", "bench" }, { "peer", std::to_string(workers) } } },
                    { "workers", lists }, { "log", base + "peer.log" } };
    std::string configPath = base + "peer.json";
    std::ofstream(configPath) << config.dump();
    Server peer({ PythonPath(), kTests + "/client/transmit_peer.py", configPath });

    ClientApi api;
    api.SetPort(("127.0.0.1:" + std::to_string(peer.port)).c_str());
    Error e;
    api.Init(&e);
    QuietUi ui;
    auto start = Clock::now();
    api.Run("fetch", &ui);
    double took = Seconds(start);
    api.Final(&e);
    if (api.GetErrors() || e.Test())
        std::fprintf(stderr, "transfer with %d workers reported errors\n", workers);
    std::system(("rm -rf " + base).c_str());
    // iperf3 makes its own files in TEMP or TMP.
    unsetenv("TEMP");
    unsetenv("TMP");
    return double(bytes) / took;
}

// iperf3 with `streams` parallel streams moving `bytes` over loopback: bytes per second. Its
// server writes what it receives into a file in /dev/shm (-F), as our client writes its
// files there, so that both sides pay for the receiving write.
double Iperf(int64_t bytes, int streams)
{
    std::string base = Scratch("");
    std::string sink = base + "received";
    std::string port = std::to_string(5301 + streams);
    pid_t server = fork();
    if (server == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("iperf3", "iperf3", "-s", "-1", "-F", sink.c_str(), "-p", port.c_str(), (char*)nullptr);
        _exit(127);
    }
    std::string report = base + "iperf.json";
    std::string cmd = "iperf3 -J -c 127.0.0.1 -p " + port + " -P " + std::to_string(streams) + " -n " +
                      std::to_string(bytes) + " > " + report + " 2>/dev/null";
    double rate = 0;
    // The server may still be starting: a refused run is tried again.
    for (int attempt = 0; attempt < 50 && rate == 0; ++attempt) {
        usleep(200000);
        if (std::system(cmd.c_str()) != 0)
            continue;
        std::ifstream in(report);
        std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        json j = json::parse(out, nullptr, false);
        if (!j.is_discarded() && j.contains("end") && j["end"].contains("sum_received"))
            rate = j["end"]["sum_received"].value("bits_per_second", 0.0) / 8;
        else
            std::fprintf(stderr, "iperf3 said: %s\n", j.is_discarded() ? "?" : j.value("error", "?").c_str());
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    std::system(("rm -rf " + base).c_str());
    return rate;
}

// Round trips per second through our client: the stand-in sends `requests` client-AltSync calls.
double AltSyncOurs(int requests)
{
    std::string base = Scratch("");
    json script = json::array();
    for (int i = 0; i < requests; ++i)
        script.push_back({ { "func", "client-AltSync" }, { "altSync", "check" }, { "path", "f" + std::to_string(i) } });
    std::string scriptPath = base + "script.json";
    std::ofstream(scriptPath) << json::array({ script }).dump();
    std::ofstream(base + "echo.py") << kEcho;
    setenv("TQALTSYNC", (PythonPath() + " " + base + "echo.py").c_str(), 1);
    Server server({ PythonPath(), kTests + "/client/standin_server.py", "--port", "0" },
                  { "STANDIN_SCRIPT=" + scriptPath, "STANDIN_LOG=/dev/null" });
    ClientApi api;
    api.SetPort(("127.0.0.1:" + std::to_string(server.port)).c_str());
    Error e;
    api.Init(&e);
    QuietUi ui;
    auto start = Clock::now();
    api.Run("script", &ui);
    double took = Seconds(start);
    api.Final(&e);
    std::system(("rm -rf " + base).c_str());
    return requests / took;
}

// Round trips per second of a Python client writing one JSON line and reading the answer.
double AltSyncPython(int requests)
{
    std::string base = Scratch("");
    std::ofstream(base + "echo.py") << kEcho;
    std::string driver = "import json,subprocess,sys,time\n"
                         "n=int(sys.argv[2])\n"
                         "p=subprocess.Popen([sys.executable,sys.argv[1]],stdin=subprocess.PIPE,stdout=subprocess.PIPE)\n"
                         "t=time.monotonic()\n"
                         "for i in range(n):\n"
                         "    p.stdin.write((json.dumps({'altSync':'check','path':'f%d'%i},separators=(',',':'),sort_keys=True)+'\\n').encode())\n"
                         "    p.stdin.flush()\n"
                         "    json.loads(p.stdout.readline())\n"
                         "print(n/(time.monotonic()-t))\n"
                         "p.stdin.close(); p.wait()\n";
    std::ofstream(base + "driver.py") << driver;
    FILE* p = popen((PythonPath() + " " + base + "driver.py " + base + "echo.py " + std::to_string(requests)).c_str(), "r");
    char line[64] = {};
    if (p && fgets(line, sizeof line, p)) {
    }
    if (p)
        pclose(p);
    std::system(("rm -rf " + base).c_str());
    return std::atof(line);
}

} // namespace

int main(int argc, char** argv)
{
    int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 1024;
    int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
    int64_t bytes = megabytes << 20;
    std::printf("transfer of %lld MiB in 200 files (MiB/s)\n", (long long)megabytes);
    std::printf("%8s %12s %12s %8s\n", "workers", "ours", "iperf3 -P", "ratio");
    double ours4 = 0, iperf4 = 0;
    for (int n : { 1, 2, 4, 8 }) {
        double ours = Transfer(bytes, n) / (1 << 20);
        double iperf = Iperf(bytes, n) / (1 << 20);
        std::printf("%8d %12.1f %12.1f %8.3f\n", n, ours, iperf, iperf > 0 ? ours / iperf : 0);
        std::fflush(stdout);
        if (n == 4) {
            ours4 = ours;
            iperf4 = iperf;
        }
    }
    double mine = AltSyncOurs(requests);
    double python = AltSyncPython(requests);
    std::printf("alt-sync round trips per second: ours %.0f, Python client %.0f (ratio %.3f)\n", mine, python,
                python > 0 ? mine / python : 0);
    std::printf("ratio: %.3f\n", iperf4 > 0 ? ours4 / iperf4 : 0);
    return 0;
}
