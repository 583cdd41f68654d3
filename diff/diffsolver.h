// DiffSolver: the runs of equal units shared by two Sequences, found by a linear-space
// middle-snake search whose effort is capped so that large or very different inputs still
// finish. Solves at construction; the run list is read-only afterwards (any thread).
#pragma once

#include <vector>

class Sequence;

// Units [aStart, aEnd) of A equal units [bStart, bEnd) of B; runs are listed in increasing order.
struct DiffSnake {
    DiffSnake* next;
    int aStart, aEnd, bStart, bEnd;
};

class DiffSolver {
public:
    DiffSolver(const Sequence* a, const Sequence* b, bool quick);
    DiffSolver(const DiffSolver&) = delete;
    DiffSolver& operator=(const DiffSolver&) = delete;

    // The first run; the list always starts at (0, 0) and ends at the end of both inputs.
    const DiffSnake* Head() const { return runs.empty() ? nullptr : &runs.front(); }
    int RunCount() const { return int(runs.size()); }
    int Bound() const { return bound; }
    static int BoundFor(int nA, int nB, bool quick);

private:
    struct Box {
        int aLo, aHi, bLo, bHi;
    };
    struct Point {
        int x, y, u, v;  // the snake runs from (x, y) to (u, v)
    };

    void Divide(Box box);
    Point MiddleSnake(const Box& box);
    bool SearchStep(const Box& box, int c, Point* found);
    void Collect(const Point& s);
    void Frame();
    void Slide();
    void Link();

    const Sequence* a;
    const Sequence* b;
    std::vector<unsigned> ha, hb;
    int bound = 0;
    std::vector<int> fwd, bwd;
    int fmin = 0, fmax = 0, bmin = 0, bmax = 0, fmid = 0, bmid = 0;
    std::vector<DiffSnake> runs;
};
