// The ordered set against std::set: 10^6 inserts, finds and removes of the same
// shuffled keys in one run. Values are the integers themselves (no copy is
// allocated), so both sides allocate one node per key. Last line: "ratio: X",
// the time of VVarTree divided by the time of std::set.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "support/error.h"
#include "support/vvartree.h"

namespace {

constexpr int kKeys = 1000000;

class IntTree : public VVarTree {
public:
    ~IntTree() override { Clear(); }
    int Compare(const void* a, const void* b) const override {
        intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
        return x < y ? -1 : x > y;
    }
    void* Copy(const void* v) const override { return const_cast<void*>(v); }
    void Delete(void*) const override {}
    void Dump(const void* v, StrBuf& out) const override { out << int(reinterpret_cast<intptr_t>(v)); }
};

void* Key(int k) { return reinterpret_cast<void*>(intptr_t(k)); }

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Times {
    double insert = 0, find = 0, remove = 0;
    double Total() const { return insert + find + remove; }
};

// Keys 2, 4, 6 ... are stored (a null value would read as "not found"); every second find asks for an odd key that is absent.
Times RunTree(const std::vector<int>& order, long* checksum) {
    IntTree t;
    Error e;
    Times times;
    auto start = std::chrono::steady_clock::now();
    for (int k : order) t.Insert(Key(2 * k + 2), &e);
    times.insert = Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int k : order) *checksum += t.Find(Key(2 * k + 2 + (k & 1))) != nullptr;
    times.find = Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int k : order) t.Remove(Key(2 * k + 2));
    times.remove = Seconds(start);
    return times;
}

Times RunSet(const std::vector<int>& order, long* checksum) {
    std::set<intptr_t> s;
    Times times;
    auto start = std::chrono::steady_clock::now();
    for (int k : order) s.insert(2 * k + 2);
    times.insert = Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int k : order) *checksum += s.find(2 * k + 2 + (k & 1)) != s.end();
    times.find = Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int k : order) s.erase(2 * k + 2);
    times.remove = Seconds(start);
    return times;
}

void Report(const char* name, const Times& t) {
    std::printf("%-9s insert %.3f s  find %.3f s  remove %.3f s  total %.3f s\n", name, t.insert, t.find,
                t.remove, t.Total());
}

} // namespace

int main() {
    std::vector<int> order(kKeys);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));

    // Best of three rounds each, interleaved, so that a busy moment hits both.
    Times tree, set;
    long treeFound = 0, setFound = 0;
    for (int round = 0; round < 3; ++round) {
        Times a = RunTree(order, &treeFound), b = RunSet(order, &setFound);
        if (round == 0 || a.Total() < tree.Total()) tree = a;
        if (round == 0 || b.Total() < set.Total()) set = b;
    }
    if (treeFound != setFound) {
        std::fprintf(stderr, "the two sets disagree: %ld against %ld finds\n", treeFound, setFound);
        return 1;
    }
    Report("VVarTree", tree);
    Report("std::set", set);
    std::printf("ratio: %.2f\n", tree.Total() / set.Total());
    return 0;
}
