// Updating a workspace file by chunks through the client's handlers, fed over loopback by the
// Python peer tests/client/chunks_server.py: a file of which 1% changed (16 regions rewritten),
// beside rsync --no-whole-file updating the same old file to the same new one over its local
// pipe. Usage: chunkrecv_perf [directory] [size in MiB] (default /tmp, 1024). Prints the literal
// bytes each side moved and the wall times; the last line is "ratio: X" (our time / rsync's).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "client/chunkmap.h"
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

// The literal bytes of the transfer: the lengths of the needed chunks, from the peer's log.
long long LiteralBytes(const std::string& log)
{
    std::ifstream in(log);
    std::string line;
    long long total = 0;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || j["event"] != "answer")
            continue;
        std::set<std::string> needed;
        for (const auto& d : j["needed"])
            needed.insert(d.get<std::string>());
        for (const auto& c : j["chunks"])
            if (needed.erase(c[2].get<std::string>()))
                total += c[1].get<long long>();
    }
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    std::string base = argc > 1 ? argv[1] : "/tmp";
    long long mib = argc > 2 ? std::atoll(argv[2]) : 1024;
    long long size = mib << 20;
    std::string work = Output("mktemp -d " + base + "/tqbench-chunks.XXXXXX");
    std::string oldFile = work + "/old", newFile = work + "/new", ws = work + "/ws", target = ws + "/f";
    Must("head -c " + std::to_string(size) + " /dev/urandom > " + oldFile + " && cp " + oldFile + " " + newFile +
         " && mkdir " + ws + " && cp " + oldFile + " " + target + " && cp " + oldFile + " " + work + "/rsync-dest");
    // 1% of the bytes, in 16 regions spread over the file.
    Must("python3 -c 'import os,sys\nf = open(sys.argv[1], \"r+b\")\nn = int(sys.argv[2])\nr = n // 100 // 16\n"
         "for k in range(16):\n f.seek(k * (n // 16) + n // 64)\n f.write(os.urandom(r))' " +
         newFile + " " + std::to_string(size));
    {
        Error e;
        ChunkMap map;
        map.Create(StrPtr(newFile.c_str()), &e);
        if (!e.Test())
            map.Write(StrPtr((work + "/new.map").c_str()), &e);
        if (e.Test()) {
            std::fprintf(stderr, "no map of the new version\n");
            return 1;
        }
        std::ofstream script(work + "/script.json");
        script << "[[{\"func\":\"!chunkmap\",\"mapfile\":\"" << work << "/new.map\",\"file\":\"" << newFile
               << "\",\"path\":\"" << target << "\"},{\"func\":\"!chunks\"}]]";
    }
    setenv("TQCLIENTPATH", ws.c_str(), 1);
    std::string log = work + "/peer.log";
    BenchStandin peer("chunks_server.py", work + "/script.json", log);

    auto start = std::chrono::steady_clock::now();
    ClientApi api;
    api.SetPort(("127.0.0.1:" + std::to_string(peer.port)).c_str());
    Error e;
    api.Init(&e);
    char arg[] = "0";
    char* args[] = { arg };
    api.SetArgv(1, args);
    CountingUi ui;
    api.Run("script", &ui);
    api.Final(&e);
    double ours = Seconds(start);
    bool intact = !e.Test() && !ui.errors && std::system(("cmp -s " + target + " " + newFile).c_str()) == 0;
    long long literal = LiteralBytes(log);

    start = std::chrono::steady_clock::now();
    std::string rsync = Output("rsync --no-whole-file --stats " + newFile + " " + work +
                               "/rsync-dest | sed -n 's/^Literal data: \\([0-9,]*\\).*/\\1/p' | tr -d ,");
    double theirs = Seconds(start);
    Must("rm -rf " + work);
    if (!intact) {
        std::fprintf(stderr, "the file was not rebuilt intact\n");
        return 1;
    }
    long long rsyncLiteral = std::atoll(rsync.c_str());
    std::printf("%lld MiB file, 1%% changed in 16 regions\n", mib);
    std::printf("literal bytes: handlers %lld, rsync %lld, ratio %.2f\n", literal, rsyncLiteral,
                rsyncLiteral ? double(literal) / double(rsyncLiteral) : 0.0);
    std::printf("wall time: handlers %.2f s, rsync %.2f s\n", ours, theirs);
    std::printf("ratio: %.2f\n", ours / theirs);
    return 0;
}
