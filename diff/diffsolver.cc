/*
 * Finds equal runs by divide and conquer: Divide asks MiddleSnake for a stretch of equal hashes,
 * solves the part before it and goes on with the part after, so Collect receives stretches in
 * increasing order and keeps the pairs whose bytes agree too. Frame then closes the list at both
 * ends, Slide moves and merges, and Link sets the pointers. Link has to be last: they point into
 * the vector, which must not change afterwards.
 */
#include "diff/diffsolver.h"

#include <algorithm>
#include <climits>

#include "diff/sequence.h"
#include "support/settingstable.h"

int DiffSolver::BoundFor(int nA, int nB, bool quick) {
    int d = int((int64_t(nA) + nB) / 2);
    if (d == 0)
        return 42;
    auto& t = SettingsTable::tunables;
    bool large = d >= t[TuneDiffSthresh].value || quick;
    int limit = large ? t[TuneDiffSlimit1].value : t[TuneDiffSlimit2].value;
    // Keeps steps times size within the limit, with 42 as the floor: for d = 1000 a limit of
    // 500000 gives 500, one of 20000 gives 42. The early return above keeps a zero d out of the
    // division.
    return std::max(42, std::min(d, limit / d));
}

DiffSolver::DiffSolver(const Sequence* sa, const Sequence* sb, bool quick) : a(sa), b(sb) {
    int nA = a->Lines(), nB = b->Lines();
    bound = BoundFor(nA, nB, quick);
    if (nA && nB) {
        // The search touches hashes only; contiguous copies keep it in the cache.
        ha.resize(size_t(nA));
        hb.resize(size_t(nB));
        for (int i = 0; i < nA; ++i)
            ha[size_t(i)] = a->Hash(i);
        for (int j = 0; j < nB; ++j)
            hb[size_t(j)] = b->Hash(j);
        // Room for diagonals -bound to bound around the middle slot bound + 1, plus a sentinel at
        // each end.
        fwd.resize(size_t(2 * bound + 3));
        bwd.resize(size_t(2 * bound + 3));
        Divide({0, nA, 0, nB});
        std::vector<unsigned>().swap(ha);
        std::vector<unsigned>().swap(hb);
        std::vector<int>().swap(fwd);
        std::vector<int>().swap(bwd);
    }
    Frame();
    Slide();
    Link();
}

// The part before a snake is solved first, the part after it in the same call.
void DiffSolver::Divide(Box box) {
    while (box.aLo < box.aHi && box.bLo < box.bHi) {
        Point s = MiddleSnake(box);
        if (s.x > box.aLo && s.y > box.bLo)
            Divide({box.aLo, s.x, box.bLo, s.y});
        Collect(s);
        box = {s.u, box.aHi, s.v, box.bHi};
    }
}

DiffSolver::Point DiffSolver::MiddleSnake(const Box& box) {
    const unsigned* x = ha.data();
    const unsigned* y = hb.data();
    if (x[box.aLo] == y[box.bLo]) {
        int i = box.aLo, j = box.bLo;
        while (i < box.aHi && j < box.bHi && x[i] == y[j])
            ++i, ++j;
        return {box.aLo, box.bLo, i, j};
    }
    if (x[box.aHi - 1] == y[box.bHi - 1]) {
        int i = box.aHi, j = box.bHi;
        while (i > box.aLo && j > box.bLo && x[i - 1] == y[j - 1])
            --i, --j;
        return {i, j, box.aHi, box.bHi};
    }
    fmid = box.aLo - box.bLo;
    bmid = box.aHi - box.bHi;
    fmin = fmax = fmid;
    bmin = bmax = bmid;
    fwd[size_t(bound + 1)] = box.aLo;
    bwd[size_t(bound + 1)] = box.aHi;
    Point found;
    for (int c = 1; c <= bound; ++c)
        if (SearchStep(box, c, &found))
            return found;
    // Too expensive to search further: cut through the middle and keep what agrees there.
    int i = box.aLo + (box.aHi - box.aLo) / 2, j = box.bLo + (box.bHi - box.bLo) / 2;
    // An empty stretch is a valid answer: Collect adds nothing, and Divide still uses the point as
    // its cut.
    int u = i, v = j;
    while (i > box.aLo && j > box.bLo && x[i - 1] == y[j - 1])
        --i, --j;
    while (u < box.aHi && v < box.bHi && x[u] == y[v])
        ++u, ++v;
    return {i, j, u, v};
}

// One more edit on both fronts; diagonals are k = x - y, kept relative to each front's start.
bool DiffSolver::SearchStep(const Box& box, int c, Point* found) {
    const unsigned* x = ha.data();
    const unsigned* y = hb.data();
    int* F = fwd.data() + bound + 1 - fmid;
    int* B = bwd.data() + bound + 1 - bmid;
    int dmin = box.aLo - box.bHi, dmax = box.aHi - box.bLo;
    bool odd = ((fmid - bmid) & 1) != 0;
    (void)c;

    // While the range still fits the box it grows by one diagonal, with a sentinel beyond it that
    // loses the comparison below; at the edge it shrinks by one instead, which keeps the step of 2
    // on the right parity.
    if (fmin > dmin)
        F[--fmin - 1] = -1;
    else
        ++fmin;
    if (fmax < dmax)
        F[++fmax + 1] = -1;
    else
        --fmax;
    for (int d = fmax; d >= fmin; d -= 2) {
        int lo = F[d - 1], hi = F[d + 1];
        // F holds the furthest x on each diagonal. Coming from d - 1 uses up a unit of a, so x
        // gains 1; coming from d + 1 uses up one of b, so x stays.
        int x0 = lo >= hi ? lo + 1 : hi;
        int i = x0, j = x0 - d;
        while (i < box.aHi && j < box.bHi && x[i] == y[j])
            ++i, ++j;
        F[d] = i;
        // The fronts can meet in this loop only when their starts lie an odd number of diagonals
        // apart, otherwise in the backward loop below. For a box of 3 by 2 units at the origin,
        // fmid - bmid is 0 - 1, which is odd.
        if (odd && bmin <= d && d <= bmax && B[d] <= i) {
            *found = {x0, x0 - d, i, j};
            return true;
        }
    }

    if (bmin > dmin)
        B[--bmin - 1] = INT_MAX;
    else
        ++bmin;
    if (bmax < dmax)
        B[++bmax + 1] = INT_MAX;
    else
        --bmax;
    for (int d = bmax; d >= bmin; d -= 2) {
        int lo = B[d - 1], hi = B[d + 1];
        // Backward, the smaller x is the further one, hence INT_MAX as the sentinel and the
        // mirrored choice.
        int x0 = lo < hi ? lo : hi - 1;
        int i = x0, j = x0 - d;
        while (i > box.aLo && j > box.bLo && x[i - 1] == y[j - 1])
            --i, --j;
        B[d] = i;
        if (!odd && fmin <= d && d <= fmax && i <= F[d]) {
            *found = {i, j, x0, x0 - d};
            return true;
        }
    }
    return false;
}

// Pairs whose hashes agree but whose bytes differ stay out of every run.
void DiffSolver::Collect(const Point& s) {
    int n = s.u - s.x;
    int k = 0;
    while (k < n) {
        while (k < n && !a->Equal(s.x + k, *b, s.y + k))
            ++k;
        int start = k;
        while (k < n && a->Equal(s.x + k, *b, s.y + k))
            ++k;
        if (k > start)
            runs.push_back({nullptr, s.x + start, s.x + k, s.y + start, s.y + k});
    }
}

void DiffSolver::Frame() {
    int nA = a->Lines(), nB = b->Lines();
    // Empty runs let a change at the very start or end lie between two runs like any other.
    // Identical inputs need neither and end as one run, which DiffDriver::IsSame relies on.
    if (runs.empty() || runs.front().aStart != 0 || runs.front().bStart != 0)
        runs.insert(runs.begin(), DiffSnake{nullptr, 0, 0, 0, 0});
    if (runs.back().aEnd != nA || runs.back().bEnd != nB)
        runs.push_back({nullptr, nA, nA, nB, nB});
}

// Moves every change as far down as equal units allow and merges runs that come to touch.
void DiffSolver::Slide() {
    int nA = a->Lines(), nB = b->Lines();
    std::vector<DiffSnake> out;
    out.reserve(runs.size());
    out.push_back(runs.front());
    for (size_t k = 1; k < runs.size(); ++k) {
        DiffSnake& r = out.back();
        DiffSnake n = runs[k];
        bool last = k + 1 == runs.size();
        while (r.aEnd < nA && r.bEnd < nB && a->Equal(r.aEnd, *b, r.bEnd)) {
            ++r.aEnd;
            ++r.bEnd;
            // The next run gives up a pair only once r reaches into it. For a = p q q r and b = p
            // q r, deleting a's second line becomes deleting its third.
            if (n.aStart < r.aEnd || n.bStart < r.bEnd) {
                ++n.aStart;
                ++n.bStart;
            }
            if (n.aStart >= n.aEnd && !last)
                break;
        }
        // A used-up run is dropped and r goes on against the next; the last stays even when empty,
        // as the list must finish at the end of both inputs.
        if (n.aStart >= n.aEnd && !last)
            continue;
        if (r.aEnd == n.aStart && r.bEnd == n.bStart) {
            r.aEnd = n.aEnd;
            r.bEnd = n.bEnd;
            continue;
        }
        out.push_back(n);
    }
    runs.swap(out);
}

void DiffSolver::Link() {
    for (size_t k = 0; k + 1 < runs.size(); ++k)
        runs[k].next = &runs[k + 1];
    runs.back().next = nullptr;
}
