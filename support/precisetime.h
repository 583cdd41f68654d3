// PreciseTime: a wall-clock reading with nanoseconds, for file times, debug
// line prefixes and elapsed-time measurements. Plain data for any thread.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class PreciseTime {
public:
    static constexpr int TextSize = 64;

    PreciseTime() = default;
    PreciseTime(int64_t s, int64_t ns) : seconds(s), nanoseconds(ns) {}

    static PreciseTime Now();

    int64_t Seconds() const { return seconds; }
    int64_t Nanoseconds() const { return nanoseconds; }

    void Add(const PreciseTime& other) { FromNanoseconds(ToNanoseconds() + other.ToNanoseconds()); }
    void Subtract(const PreciseTime& other) { FromNanoseconds(ToNanoseconds() - other.ToNanoseconds()); }

    bool operator==(const PreciseTime& o) const { return seconds == o.seconds && nanoseconds == o.nanoseconds; }
    bool operator!=(const PreciseTime& o) const { return !(*this == o); }
    bool operator<(const PreciseTime& o) const { return Compare(*this, o) < 0; }
    bool operator<=(const PreciseTime& o) const { return Compare(*this, o) <= 0; }
    bool operator>(const PreciseTime& o) const { return Compare(*this, o) > 0; }
    bool operator>=(const PreciseTime& o) const { return Compare(*this, o) >= 0; }
    // -1 or 1 when the seconds differ, else the difference of the nanoseconds.
    static int64_t Compare(const PreciseTime& a, const PreciseTime& b);

    int64_t ToNanoseconds() const { return seconds * 1000000000 + nanoseconds; }
    int64_t ToMilliseconds() const { return ToNanoseconds() / 1000000; }
    int64_t NanosecondsUntil(const PreciseTime& later) const { return later.ToNanoseconds() - ToNanoseconds(); }

    // "12s" from a whole second on, else "250ms".
    void FormatElapsed(StrBuf& out, const PreciseTime& later) const;
    void Format(char* buffer) const;
    void FormatIsoUtc(char* buffer) const;

private:
    void FromNanoseconds(int64_t total);

    int64_t seconds = 0;
    int64_t nanoseconds = 0;
};
