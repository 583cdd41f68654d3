// ProgressReport collects what a transfer tells about its progress (description,
// units, total, position) and decides when a report is due: at most about every
// 500 ms while running, and always at the end. A subclass delivers the report.
// It owns its description; one thread at a time.
#pragma once

#include <cstdint>

#include "support/stopwatch.h"
#include "support/strbuf.h"

class ProgressReport {
public:
    // Bits of `changed`: what a report has not passed on yet.
    enum Changes {
        ChangedDescription = 1,
        ChangedUnits = 2,
        ChangedTotal = 4,
        ChangedPosition = 8,
        NotYetReported = 16,
    };

    static constexpr uint64_t UnknownTotal = ~uint64_t(0);
    static constexpr int ReportInterval = 500;  // milliseconds

    ProgressReport() = default;
    ProgressReport(const ProgressReport&) = delete;
    ProgressReport& operator=(const ProgressReport&) = delete;
    virtual ~ProgressReport() = default;

    virtual void Description(const StrPtr& text);
    virtual void Units(int units);
    virtual void Total(uint64_t total);
    virtual void Position(uint64_t position, int done);
    virtual void Increment(uint64_t delta, int done);
    // Reports at once when done is non-zero, else when the interval has passed.
    virtual void Tick(int done);
    // Delivers the changes and clears the changed bits; done is 0 while running.
    virtual void Report(int done) = 0;

protected:
    int changed = NotYetReported;
    StrBuf description;
    int units = 0;
    uint64_t total = UnknownTotal;
    uint64_t position = 0;
    StopWatch watch;  // started at construction
};
