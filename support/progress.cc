/*
 * Setters record each change as a bit in `changed`, and those that move the position also call
 * Tick, which decides whether Report runs now.
 */
#include "support/progress.h"

void ProgressReport::Description(const StrPtr& text) {
    // Setting the buffer from itself is skipped, yet still counts as a change.
    if (&text != &description) description.Set(text);
    changed |= ChangedDescription;
}

void ProgressReport::Units(int u) {
    units = u;
    changed |= ChangedUnits;
}

void ProgressReport::Total(uint64_t t) {
    total = t;
    changed |= ChangedTotal;
}

void ProgressReport::Position(uint64_t p, int done) {
    if (p != position) {
        position = p;
        changed |= ChangedPosition;
    }
    Tick(done);
}

void ProgressReport::Increment(uint64_t delta, int done) {
    if (delta) {
        position += delta;
        changed |= ChangedPosition;
    }
    Tick(done);
}

void ProgressReport::Tick(int done) {
    // A final report ignores the interval and leaves the watch running.
    if (done) {
        Report(done);
        return;
    }
    if (watch.Time() < ReportInterval) return;
    // The next interval runs from this reading, so reports keep their rhythm.
    watch.Restart();
    Report(0);
}
