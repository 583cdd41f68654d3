// Reconcile and content matching through the client's handlers, fed by the Python stand-in
// server over loopback, each beside an outside tool in the same run:
//  - the add walk of a tree whose files the server already knows (the walk handler alone, timed
//    from its progress display), beside find DIR -type f -printf '%s %T@\n' (a find that stats
//    every file, as the walk learns what each entry is);
//  - the add walk with digests of every file (none known), beside find DIR -type f | xargs md5sum;
//  - content matching of one file of L lines against 64 candidates on T threads, beside 64 runs
//    of diff --minimal split over T processes.
// Usage: reconcile_perf [files] [lines] [threads] [directory]
// (defaults 100000, 100000, 8, /tmp). The last line is "ratio: X", that of the walk with digests.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/clientapi.h"
#include "client/clientprogress.h"
#include "client/clientuser.h"
#include "support/error.h"
#include "standin.h"
#include "tooltime.h"

namespace {

// Times the "client-ReconcileAdd" handler from its progress display: made when the walk starts,
// done once its last reply is on its way.
class AddTimer : public ClientProgress {
public:
    explicit AddTimer(double* out) : out(out), start(std::chrono::steady_clock::now()) {}
    void SetDescription(const StrPtr&, int) override {}
    void SetTotal(int64_t) override {}
    void Update(int64_t) override {}
    void Done(int) override { *out = Seconds(start); }

private:
    double* out;
    std::chrono::steady_clock::time_point start;
};

class CountingUi : public ClientUser {
public:
    int errors = 0;
    double addSeconds = 0;
    ClientProgress* MakeProgress(int type) override { return type == 6 ? new AddTimer(&addSeconds) : nullptr; }
    void ReportError(Error* e) override
    {
        StrBuf text;
        e->Format(&text, 0);
        std::fprintf(stderr, "client: %s\n", text.Text());
        ++errors;
    }
};

// Seconds of the whole command, or with `add` set those of its "client-ReconcileAdd" handler.
double RunScript(const BenchStandin& server, int index, bool add = false)
{
    auto start = std::chrono::steady_clock::now();
    ClientApi api;
    api.SetPort(("127.0.0.1:" + std::to_string(server.port)).c_str());
    Error e;
    api.Init(&e);
    std::string arg = std::to_string(index);
    char* argv[] = { arg.data() };
    api.SetArgv(1, argv);
    CountingUi ui;
    api.Run("script", &ui);
    api.Final(&e);
    double took = add ? ui.addSeconds : Seconds(start);
    if (e.Test() || ui.errors) {
        std::fprintf(stderr, "the client command failed\n");
        std::exit(1);
    }
    return took;
}

// The scripts, written by Python: 0 the known-file checks alone, 1 the checks and the walk, 2 the
// walk with digests, 3 the matching.
void WriteScripts(const std::string& work, const std::string& ws, int threads)
{
    Must("python3 - " + work + " " + ws + " " + std::to_string(threads) + " <<'EOF'\n"
         "import json, os, sys\n"
         "work, ws, threads = sys.argv[1], sys.argv[2], sys.argv[3]\n"
         "edits = []\n"
         "for top, dirs, files in os.walk(ws + '/tree'):\n"
         "    for f in files:\n"
         "        p = os.path.join(top, f)\n"
         "        edits.append({'func': 'client-ReconcileEdit', 'path': p, 'digest': '0',\n"
         "                      'time': str(int(os.stat(p).st_mtime)), 'confirm': 'dm-Edit'})\n"
         "add = {'func': 'client-ReconcileAdd', 'dir': ws + '/tree', 'traverse': '', 'confirm': 'dm-Add',\n"
         "       'mapTable0': ws + '/...'}\n"
         "digests = dict(add, sendDigest='', sendFileSize='')\n"
         "target = open(work + '/target.txt').read()\n"
         "vars = {'path': ws + '/target.txt', 'handle': 'm', 'fromFile': '//t', 'key': 'k', 'threads': threads}\n"
         "for k in range(64):\n"
         "    vars['toFile%d' % k] = '%s/cand/c%d.txt' % (ws, k)\n"
         "    vars['index%d' % k] = str(k)\n"
         "match = [dict(vars, func='client-OpenMatch')]\n"
         "for i in range(0, len(target), 60000):\n"
         "    match.append({'func': 'client-WriteMatch', 'handle': 'm', 'data': target[i:i + 60000]})\n"
         "match += [{'func': 'client-CloseMatch', 'handle': 'm'},\n"
         "          {'func': 'client-AckMatch', 'handle': 'm', 'confirm': 'dm-Ack'}]\n"
         "json.dump([edits, edits + [add], [digests], match], open(work + '/script.json', 'w'))\n"
         "EOF");
}

} // namespace

int main(int argc, char** argv)
{
    int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    int lines = argc > 2 ? std::atoi(argv[2]) : 100000;
    int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    std::string base = argc > 4 ? argv[4] : "/tmp";
    std::string work = Output("mktemp -d " + base + "/tqbench-reconcile.XXXXXX");
    std::string ws = work + "/ws", tree = ws + "/tree";
    Must("python3 - " + ws + " " + std::to_string(files) + " " + std::to_string(lines) + " <<'EOF'\n"
         "import os, random, sys\n"
         "ws, files, lines = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
         "rng = random.Random(3)\n"
         "for n in range(files):\n"
         "    d = '%s/tree/d%03d/e%02d' % (ws, n // 1000, n % 1000 // 100)\n"
         "    if n % 100 == 0: os.makedirs(d, exist_ok=True)\n"
         "    open('%s/f%06d.txt' % (d, n), 'w').write('file %d\\n' % n * (1 + n % 20))\n"
         "base = ['%d %s\\n' % (i, rng.getrandbits(40)) for i in range(lines)]\n"
         "open(ws + '/../target.txt', 'w').writelines(base)\n"
         "os.makedirs(ws + '/cand')\n"
         "for k in range(64):\n"
         "    c = list(base)\n"
         "    for i in rng.sample(range(lines), lines * (1 + k % 8) // 100):\n"
         "        c[i] = 'changed %d\\n' % i\n"
         "    open('%s/cand/c%d.txt' % (ws, k), 'w').writelines(c)\n"
         "EOF");
    WriteScripts(work, ws, threads);
    setenv("TQCLIENTPATH", ws.c_str(), 1);
    BenchStandin server("standin_server.py", work + "/script.json");

    double walk = RunScript(server, 1, true);
    // The walk learns each file's type, size and time: the yardstick is a find that does too.
    double find = Timed("find " + tree + " -type f -printf '%s %T@\\n' > /dev/null");
    double digests = RunScript(server, 2, true);
    double md5 = Timed("find " + tree + " -type f | xargs md5sum > /dev/null");
    double match = RunScript(server, 3);
    double diff = Timed("ls " + ws + "/cand/*.txt | xargs -P " + std::to_string(threads) +
                        " -I{} sh -c 'diff --minimal " + work + "/target.txt {} > /dev/null; [ $? -le 1 ]'");
    Must("rm -rf " + work);

    std::printf("%d files, add walk of known files: handlers %.2f s, find -printf '%%s %%T@' %.2f s, ratio %.2f\n", files, walk, find,
                walk / find);
    std::printf("%d files, add walk with digests: handlers %.2f s, find | xargs md5sum %.2f s, ratio %.2f\n", files,
                digests, md5, digests / md5);
    std::printf("%d lines against 64 candidates on %d threads: handlers %.2f s, diff --minimal x64 on %d "
                "processes %.2f s, ratio %.2f\n",
                lines, threads, match, threads, diff, match / diff);
    std::printf("ratio: %.2f\n", digests / md5);
    return 0;
}
