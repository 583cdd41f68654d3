// A three-way merge streamed by a Python peer (bench/mergepeer.py) through the client's merge
// handlers over loopback and resolved automatically, beside diff3 -m computing the same merge
// from the three files, and beside md5sum reading the three inputs.
// Usage: merge_perf [megabytes (default 200)] [directory (default /tmp)].
// Prints both ratios (our time / the tool's time); the last line is "ratio: X" against diff3.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/clientapi.h"
#include "client/clientuser.h"
#include "support/error.h"
#include "tooltime.h"

namespace {

std::string SourceDir()
{
    return TQ_BENCH_DIR;
}

class CountingUi : public ClientUser {
public:
    int errors = 0;
    std::string chunks;
    void ReportError(Error* e) override
    {
        StrBuf text;
        e->Format(&text, 0);
        std::fprintf(stderr, "client: %s\n", text.Text());
        ++errors;
    }
    void WriteInfo(char, const char* text) override { chunks = text; }
};

struct Peer {
    pid_t pid = -1;
    int port = 0;

    Peer(const std::string& work, const std::string& path)
    {
        int out[2];
        if (pipe(out) != 0)
            std::exit(1);
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::string peer = SourceDir() + "/mergepeer.py";
            execlp("python3", "python3", peer.c_str(), "serve", work.c_str(), path.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        // The first line of digits: a wrapper around python3 may say something first.
        from = fdopen(out[0], "r");
        char line[256];
        while (from && port <= 0 && fgets(line, sizeof line, from))
            port = line[0] >= '0' && line[0] <= '9' ? std::atoi(line) : 0;
    }
    ~Peer()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (from)
            fclose(from);
    }
    FILE* from = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    int megabytes = argc > 1 ? std::atoi(argv[1]) : 200;
    std::string base = argc > 2 ? argv[2] : "/tmp";
    std::string work = Output("mktemp -d " + base + "/tqbench-merge.XXXXXX");
    std::string ws = work + "/ws", file = ws + "/file.txt";
    Must("python3 " + SourceDir() + "/mergepeer.py gen " + work + " " + std::to_string(megabytes));
    Must("mkdir " + ws + " && cp " + work + "/mine " + file);
    setenv("TQCLIENTPATH", ws.c_str(), 1);
    Peer peer(work, file);

    auto start = std::chrono::steady_clock::now();
    ClientApi api;
    api.SetPort(("127.0.0.1:" + std::to_string(peer.port)).c_str());
    Error e;
    api.Init(&e);
    CountingUi ui;
    api.Run("merge", &ui);
    api.Final(&e);
    double ours = Seconds(start);

    double diff3 = Timed("diff3 -m " + work + "/mine " + work + "/older " + work + "/theirs > " + work + "/diff3.out");
    double md5 = Timed("md5sum " + work + "/mine " + work + "/older " + work + "/theirs > /dev/null");
    bool same = Output("cmp -s " + file + " " + work + "/diff3.out && echo same") == "same";
    std::string left = Output("ls -A " + ws);
    Must("rm -rf " + work);
    if (e.Test() || ui.errors || !same || left != "file.txt") {
        std::fprintf(stderr, "the merge did not come out as diff3's (%s)\n", left.c_str());
        return 1;
    }
    std::printf("%d MB, %s\n", megabytes, ui.chunks.c_str());
    std::printf("handlers %.2f s, diff3 -m %.2f s, ratio %.2f\n", ours, diff3, ours / diff3);
    std::printf("handlers %.2f s, md5sum of the three inputs %.2f s, ratio %.2f\n", ours, md5, ours / md5);
    std::printf("ratio: %.2f\n", ours / diff3);
    return 0;
}
