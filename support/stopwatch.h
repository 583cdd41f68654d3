// StopWatch: a wall-clock timer with millisecond readings, for progress
// reports, RPC statistics and transfer timing; FormatMillisAsSeconds prints such
// a duration. A StopWatch belongs to one thread; the formatter is reentrant.
#pragma once

#include <sys/time.h>

#include "support/strbuf.h"

class StopWatch {
public:
    StopWatch() { Start(); }

    void Start();
    // Milliseconds from the start to now; now becomes the latest reading.
    int Time();
    // The next interval runs from the latest reading, not from now.
    void Restart() { start = last; }

    // The start as one decimal number of microseconds, and back.
    void ToText(StrBuf& out) const;
    void FromText(const StrPtr& text);

    // For tests and for callers that carry readings across processes.
    void SetStart(const timeval& tv) { start = tv; }
    void SetLast(const timeval& tv) { last = tv; }
    int Elapsed() const;

private:
    timeval start {};
    timeval last {};
};

// Milliseconds of the monotonic clock: for deadlines and waits, which no change of the
// system's time may stretch or cut. Reentrant.
long long MonotonicMs();

// Room for the seconds text of any int.
struct NumberBuffer {
    char text[24];
};

// The duration as seconds: ".045", "2.34", "23.4", "123"; the text lives in the
// caller's buffer, which the result points into.
StrPtr FormatMillisAsSeconds(NumberBuffer& buffer, int ms);
