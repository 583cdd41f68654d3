/*
 * Checks the stopwatch arithmetic on fixed start and last readings, so that the results do not
 * depend on the clock, and two text forms: the start time as a run of digits, and a duration as
 * short seconds. One case takes a real reading and asks only that it is not negative.
 */
#include <gtest/gtest.h>

#include "support/stopwatch.h"

namespace {

TEST(StopWatchTest, TimeIsMillisecondsBetweenReadings)
{
    struct Row {
        timeval start, last;
        int ms;
    } rows[] = {
        { { 1, 900000 }, { 2, 100000 }, 200 },
        { { 5, 0 }, { 5, 999 }, 0 },
        { { 5, 0 }, { 5, 1000 }, 1 },
        // The microsecond difference is divided on its own, toward zero.
        { { 10, 500000 }, { 12, 499999 }, 2000 },
        { { 10, 500000 }, { 12, 498999 }, 1999 },
        { { 0, 0 }, { 2000000, 0 }, 2000000000 },
    };
    for (const auto& r : rows) {
        StopWatch w;
        w.SetStart(r.start);
        w.SetLast(r.last);
        // Seconds and microseconds are converted apart: from 10.500000 to 12.498999 gives 2000
        // plus -1001 / 1000, which is -1, hence 1999.
        EXPECT_EQ(w.Elapsed(), r.ms) << r.start.tv_sec << "." << r.start.tv_usec;
    }
}

TEST(StopWatchTest, RestartCountsFromTheLatestReading)
{
    StopWatch w;
    w.SetStart({ 100, 0 });
    w.SetLast({ 103, 250000 });
    EXPECT_EQ(w.Elapsed(), 3250);
    w.Restart();
    EXPECT_EQ(w.Elapsed(), 0);
    // A real reading never goes below the start it was taken against.
    StopWatch live;
    EXPECT_GE(live.Time(), 0);
}

TEST(StopWatchTest, TextFormRoundTrips)
{
    StopWatch w;
    w.SetStart({ 1700000000, 123456 });
    StrBuf text;
    w.ToText(text);
    EXPECT_EQ(text, "1700000000123456");

    StopWatch back;
    // The text carries the start alone, so the last reading has to be set again before Elapsed is
    // asked for.
    back.FromText(text);
    back.SetLast({ 1700000001, 123456 });
    EXPECT_EQ(back.Elapsed(), 1000);
}

TEST(StopWatchTest, FormatMillisAsSeconds)
{
    struct Row {
        int ms;
        const char* text;
    } rows[] = {
        { 0, ".000" }, { 45, ".045" }, { 999, ".999" }, { 1000, "1.00" },
        { 2345, "2.34" }, { 9999, "9.99" }, { 10000, "10.0" }, { 23456, "23.4" },
        { 99999, "99.9" }, { 100000, "100" }, { 123456, "123" },
        { 2147483647, "2147483" }, { -5, ".000" },
    };
    for (const auto& r : rows) {
        NumberBuffer buf;
        // Digits are cut, not rounded: 2345 gives 2.34. A negative time is shown as zero.
        StrPtr s = FormatMillisAsSeconds(buf, r.ms);
        EXPECT_EQ(std::string(s.Text(), size_t(s.Length())), r.text) << r.ms;
        EXPECT_EQ(s.Text()[s.Length()], '\0') << r.ms;
    }
}

} // namespace
