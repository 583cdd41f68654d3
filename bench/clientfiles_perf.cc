// Receiving files through the client's file handlers, fed by the Python stand-in server over
// loopback: one 1 GiB file in 64 KiB "data" pieces with MD5 verification at close, beside socat
// copying the same bytes over loopback into a file followed by md5sum; and 10,000 small files,
// beside tar -x of the same tree. Usage: clientfiles_perf [directory] (default /tmp).
// Prints the two ratios (our time / the tool's time); the last line is "ratio: X" of the first.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/clientapi.h"
#include "client/clientuser.h"
#include "support/error.h"
#include "standin.h"
#include "tooltime.h"

namespace {

class CountingUi : public ClientUser {
public:
    int errors = 0;
    void ReportError(Error* e) override
    {
        StrBuf text;
        e->Format(&text, 0);
        std::fprintf(stderr, "client: %s\n", text.Text());
        ++errors;
    }
};

double RunScript(const BenchStandin& server, const char* index)
{
    auto start = std::chrono::steady_clock::now();
    ClientApi api;
    api.SetPort(("127.0.0.1:" + std::to_string(server.port)).c_str());
    Error e;
    api.Init(&e);
    char arg[8];
    std::snprintf(arg, sizeof arg, "%s", index);
    char* argv[] = { arg };
    api.SetArgv(1, argv);
    CountingUi ui;
    api.Run("script", &ui);
    api.Final(&e);
    double took = Seconds(start);
    if (e.Test() || ui.errors) {
        std::fprintf(stderr, "the client command failed\n");
        return -1;
    }
    return took;
}

} // namespace

int main(int argc, char** argv)
{
    std::string base = argc > 1 ? argv[1] : "/tmp";
    std::string work = Output("mktemp -d " + base + "/tqbench-files.XXXXXX");
    std::string data = work + "/data.bin", tree = work + "/tree", ws = work + "/ws";
    Must("head -c 1073741824 /dev/urandom > " + data);
    std::string digest = Output("md5sum " + data + " | cut -c1-32 | tr a-f A-F");
    Must("mkdir -p " + tree + " " + ws + " && cd " + tree +
         " && for d in $(seq 100); do mkdir d$d; done && python3 -c '"
         "import os\nfor d in range(1, 101):\n for f in range(100):\n"
         "  open(\"d%d/f%d\" % (d, f), \"wb\").write(os.urandom(1024))' && tar -cf ../tree.tar .");
    {
        std::ofstream script(work + "/script.json");
        script << "[[{\"func\":\"!sendfile\",\"file\":\"" << data << "\",\"path\":\"" << ws
               << "/big.bin\",\"type\":\"1\",\"digest\":\"" << digest << "\"}],"
               << "[{\"func\":\"!sendtree\",\"dir\":\"" << tree << "\",\"root\":\"" << ws
               << "/tree\",\"type\":\"1\",\"perms\":\"rw\"}]]";
    }
    setenv("TQCLIENTPATH", ws.c_str(), 1);
    // The small files' messages are built before the clock starts: building them in Python
    // took longer than our client took to receive them.
    setenv("STANDIN_PREBUILD", "1", 1);
    BenchStandin server("standin_server.py", work + "/script.json");

    double ours = RunScript(server, "0");
    if (ours < 0 || Output("md5sum " + ws + "/big.bin | cut -c1-32 | tr a-f A-F") != digest) {
        std::fprintf(stderr, "the 1 GiB file did not arrive intact\n");
        Must("rm -rf " + work);
        return 1;
    }
    Must("rm -f " + ws + "/big.bin");
    std::string port = Output("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
                              "print(s.getsockname()[1])'");
    double socat = Timed("socat -u TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr OPEN:" + work +
                         "/copy.bin,creat,trunc & sleep 0.2; socat -u OPEN:" + data + " TCP:127.0.0.1:" + port +
                         " && wait && md5sum " + work + "/copy.bin > /dev/null") - 0.2;

    double oursTree = RunScript(server, "1");
    if (oursTree < 0) {
        Must("rm -rf " + work);
        return 1;
    }
    std::string count = Output("find " + ws + "/tree -type f | wc -l");
    Must("mkdir " + work + "/untar");
    double tar = Timed("tar -xf " + work + "/tree.tar -C " + work + "/untar");
    Must("rm -rf " + work);

    std::printf("1 GiB file: handlers %.2f s, socat + md5sum %.2f s, ratio %.2f\n", ours, socat, ours / socat);
    std::printf("%s small files: handlers %.2f s, tar -x %.2f s, ratio %.2f\n", count.c_str(), oursTree, tar,
                oursTree / tar);
    std::printf("ratio: %.2f\n", ours / socat);
    return 0;
}
