// Lookups through a path map's search tree against a naive linear scan of the
// same lines (newest first, first match decides), on views of 1k, 10k and 50k
// lines. 10^6 lookups go through the tree; the scan, which costs a walk of the
// whole view per lookup, times as many lookups as fit a few seconds and is
// reported per lookup. The last line is "ratio: X", the gain of the tree
// (scan time per lookup divided by tree time per lookup) on the largest view.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "map/pathmap.h"
#include "mapview.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Paths to look up: most fall under some line, some under its exclusion,
// some under no line at all.
void MakePaths(int lines, std::vector<std::string>& paths, std::mt19937& rng) {
    for (int i = 0; i < 4096; ++i) {
        int line = int(rng() % unsigned(lines));
        std::string p = "//depot/proj" + std::to_string(line % 97) + "/dir" + std::to_string(line) + "/";
        switch (rng() % 4) {
        case 0: p += "src/main.c"; break;
        case 1: p += "obj/x.o"; break;
        case 2: p += "f" + std::to_string(rng() % 100) + ".c"; break;
        default: p += "missing/" + std::to_string(rng() % 100); break;
        }
        if (rng() % 8 == 0)
            p = "//depot/other/" + std::to_string(rng());
        paths.push_back(p);
    }
}

const MapEntry* Scan(const PathMap& m, const StrPtr& path) {
    MapCaptures caps;
    for (const MapEntry* e = m.Head(); e; e = e->next)
        if (e->Side(0).MatchWithPrefix(path, caps))
            return e->type == MapExclude ? nullptr : e;
    return nullptr;
}

}  // namespace

int main() {
    std::mt19937 rng(7);
    const int sizes[] = {1000, 10000, 50000};
    const int lookups = 1000000;
    double lastRatio = 0;
    for (int n : sizes) {
        PathMap m;
        std::vector<std::string> paths;
        MakeView(m, n);
        MakePaths(n, paths, rng);
        m.Check(0, StrPtr("//depot/warm"));

        auto start = std::chrono::steady_clock::now();
        long found = 0;
        for (int i = 0; i < lookups; ++i) {
            const std::string& p = paths[size_t(i) & 4095];
            found += m.Check(0, StrPtr(p.c_str(), int(p.size()))) != nullptr;
        }
        double tree = Seconds(start) / lookups;

        int scans = std::max(2000, int(4e8 / n / 50));
        start = std::chrono::steady_clock::now();
        long agree = 0;
        for (int i = 0; i < scans; ++i) {
            const std::string& p = paths[size_t(i) & 4095];
            StrPtr path(p.c_str(), int(p.size()));
            agree += Scan(m, path) == m.Check(0, path);
        }
        double scan = (Seconds(start) / scans) - tree;
        lastRatio = scan / tree;
        std::printf("%6d lines: tree %.3f us/lookup (%d lookups, %ld mapped), scan %.3f us/lookup (%d lookups, %ld/%d agree), gain %.1f\n",
                    n, tree * 1e6, lookups, found, scan * 1e6, scans, agree, scans, lastRatio);
    }
    std::printf("ratio: %.1f\n", lastRatio);
    return 0;
}
