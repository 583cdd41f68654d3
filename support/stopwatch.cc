#include "support/stopwatch.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>

void StopWatch::Start()
{
    gettimeofday(&start, nullptr);
    last = start;
}

int StopWatch::Elapsed() const
{
    return int((int64_t(last.tv_sec) - start.tv_sec) * 1000 +
               (int64_t(last.tv_usec) - start.tv_usec) / 1000);
}

int StopWatch::Time()
{
    gettimeofday(&last, nullptr);
    return Elapsed();
}

void StopWatch::ToText(StrBuf& out) const
{
    out.Clear();
    out.AppendInt(int64_t(start.tv_sec) * 1000000 + start.tv_usec);
}

void StopWatch::FromText(const StrPtr& text)
{
    int64_t micros = text.Atoi64();
    start.tv_sec = time_t(micros / 1000000);
    start.tv_usec = suseconds_t(micros % 1000000);
}

StrPtr FormatMillisAsSeconds(NumberBuffer& buffer, int ms)
{
    // A clock stepped backwards can hand us a negative duration; its digits
    // would not fit the pattern, so it prints as no time at all.
    if (ms < 0)
        ms = 0;

    // Whole seconds, a placeholder digit that becomes the point, three
    // millisecond digits; the leading 1 keeps the placeholder present.
    int64_t a = int64_t(ms / 1000) * 10000 + ms % 1000 + 1000;
    int point = 0;
    if (ms >= 100000) {
        a /= 10000;
        point = -1;
    } else if (ms >= 10000) {
        a /= 100;
        point = 2;
    } else if (ms >= 1000) {
        a /= 10;
        point = 1;
    }
    int n = std::snprintf(buffer.text, sizeof buffer.text, "%" PRId64, a);
    if (point >= 0)
        buffer.text[point] = '.';
    return StrPtr(buffer.text, n);
}

long long MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
