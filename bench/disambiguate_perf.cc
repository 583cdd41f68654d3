// Disambiguation of client views of 1k, 5k and 20k lines. Every older line is
// joined with every newer one, so the work grows with n^2; the figure per line
// pair shows what the literal-prefix cut leaves of it. Beside it, the cost of
// one pair that passes the cut and runs the join machine. The last line is
// "ratio: X", that cost divided by the average cost per pair on the largest view.
#include <chrono>
#include <cstdio>
#include <string>

#include "map/mapjoin.h"
#include "map/pathmap.h"
#include "mapview.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class Discard : public Joiner {
public:
    void EmitJoined() override { ++emitted; }
    long emitted = 0;
};

}  // namespace

int main() {
    MapPattern a{StrPtr("//depot/proj1/dir1/...")}, b{StrPtr("//depot/proj1/dir1/*.c")};
    Discard d;
    const int joins = 200000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < joins; ++i)
        PathMap::JoinPatterns(a, b, d);
    double full = Seconds(start) / joins;
    std::printf("one joined pair: %.1f ns (%ld joins)\n", full * 1e9, d.emitted);

    double perPair = 0;
    for (int n : {1000, 5000, 20000}) {
        PathMap m;
        MakeView(m, n);
        start = std::chrono::steady_clock::now();
        m.Disambiguate(8);
        double t = Seconds(start);
        double pairs = double(n) * double(n - 1) / 2;
        perPair = t / pairs;
        std::printf("%6d lines: %.3f s, %.0f line pairs, %.2f ns per pair, %d lines after\n", n, t, pairs,
                    perPair * 1e9, m.Count());
    }
    std::printf("ratio: %.1f\n", full / perPair);
    return 0;
}
