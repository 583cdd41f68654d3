/*
 * Reads the wall clock, compares and normalises readings, and turns them into text. Sums and
 * differences go through one signed nanosecond total, which FromNanoseconds splits back into the
 * two fields. The formatters write either to a cleared StrBuf or to a caller's buffer, which must
 * hold TextSize characters.
 */
#include "support/precisetime.h"

#include <cstdio>
#include <ctime>

PreciseTime PreciseTime::Now() {
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return PreciseTime(int64_t(ts.tv_sec), int64_t(ts.tv_nsec));
}

int64_t PreciseTime::Compare(const PreciseTime& a, const PreciseTime& b) {
    if (a.seconds != b.seconds) return a.seconds < b.seconds ? -1 : 1;
    return a.nanoseconds - b.nanoseconds;
}

// Floor division keeps the nanoseconds in 0..999999999 for negative totals too.
void PreciseTime::FromNanoseconds(int64_t total) {
    int64_t s = total / 1000000000;
    int64_t ns = total % 1000000000;
    // A total of -1 divides into 0 and -1, and becomes -1 second and 999999999 nanoseconds.
    if (ns < 0) {
        ns += 1000000000;
        --s;
    }
    seconds = s;
    nanoseconds = ns;
}

void PreciseTime::FormatElapsed(StrBuf& out, const PreciseTime& later) const {
    int64_t ns = NanosecondsUntil(later);
    out.Clear();
    // Division drops the fraction toward zero: 1999 ms print as "1s", -1500 ms as "-1s".
    if (ns >= 1000000000 || ns <= -1000000000) {
        out.AppendInt(ns / 1000000000);
        out.Append("s");
    } else {
        out.AppendInt(ns / 1000000);
        out.Append("ms");
    }
}

void PreciseTime::Format(char* buffer) const {
    time_t t = time_t(seconds);
    tm local;
    // Fails when the year does not fit into tm.
    if (!localtime_r(&t, &local)) {
        std::snprintf(buffer, TextSize, "1970/01/01");
        return;
    }
    std::snprintf(buffer, TextSize, "%04d/%02d/%02d %02d:%02d:%02d %09d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(nanoseconds));
}

void PreciseTime::FormatIsoUtc(char* buffer) const {
    time_t t = time_t(seconds);
    tm utc;
    if (!gmtime_r(&t, &utc)) {
        std::snprintf(buffer, TextSize, "1970-01-01T00:00:01.000000000Z");
        return;
    }
    std::snprintf(buffer, TextSize, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(nanoseconds));
}
