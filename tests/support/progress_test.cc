#include "support/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records each delivery: the done state, the changed bits and the values.
class RecordingReport : public ProgressReport {
public:
    struct Delivery {
        int done;
        int changed;
        std::string description;
        int units;
        uint64_t total;
        uint64_t position;
    };

    void Report(int done) override {
        deliveries.push_back({done, changed, description.Text(), units, total, position});
        changed = 0;
    }

    // Moves the start of the current interval back, as if ms had passed.
    void Age(int ms) {
        watch.Time();
        timeval tv;
        gettimeofday(&tv, nullptr);
        int64_t micros = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec - int64_t(ms) * 1000;
        watch.SetStart({time_t(micros / 1000000), suseconds_t(micros % 1000000)});
    }

    std::vector<Delivery> deliveries;
};

TEST(ProgressReportTest, StartsUnknownAndUnreported) {
    RecordingReport r;
    r.Tick(1);
    ASSERT_EQ(r.deliveries.size(), 1u);
    EXPECT_EQ(r.deliveries[0].changed, int(ProgressReport::NotYetReported));
    EXPECT_EQ(r.deliveries[0].total, ProgressReport::UnknownTotal);
    EXPECT_EQ(r.deliveries[0].position, 0u);
}

TEST(ProgressReportTest, ChangedBits) {
    struct Case {
        const char* label;
        void (*feed)(RecordingReport&);
        int changed;
        uint64_t position;
    } cases[] = {
        {"description", [](RecordingReport& r) { r.Description(StrPtr("file")); }, 1, 0},
        {"units", [](RecordingReport& r) { r.Units(3); }, 2, 0},
        {"total", [](RecordingReport& r) { r.Total(100); }, 4, 0},
        {"position moves", [](RecordingReport& r) { r.Position(5, 0); }, 8, 5},
        {"position stays", [](RecordingReport& r) { r.Position(0, 0); }, 0, 0},
        {"increment", [](RecordingReport& r) { r.Increment(7, 0); r.Increment(3, 0); }, 8, 10},
        {"zero increment", [](RecordingReport& r) { r.Increment(0, 0); }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingReport r;
        r.Tick(1);  // clears the initial bit
        c.feed(r);
        r.Tick(1);
        ASSERT_EQ(r.deliveries.size(), 2u);
        EXPECT_EQ(r.deliveries[1].changed, c.changed);
        EXPECT_EQ(r.deliveries[1].position, c.position);
    }
}

TEST(ProgressReportTest, DescriptionOfItself) {
    // Handing the report its own text must neither lose it nor skip the bit.
    struct Peek : RecordingReport {
        void Again() { Description(description); }
    };
    Peek p;
    p.Description(StrPtr("same"));
    p.Tick(1);
    p.Again();
    p.Tick(1);
    ASSERT_EQ(p.deliveries.size(), 2u);
    EXPECT_EQ(p.deliveries[1].description, "same");
    EXPECT_EQ(p.deliveries[1].changed, int(ProgressReport::ChangedDescription));
}

TEST(ProgressReportTest, ReportsAreThrottled) {
    RecordingReport r;
    r.Total(10);
    // Within the interval nothing is reported.
    r.Position(1, 0);
    r.Position(2, 0);
    EXPECT_TRUE(r.deliveries.empty());

    // Once the interval has passed, one report; the next one waits again.
    r.Age(600);
    r.Position(3, 0);
    r.Position(4, 0);
    ASSERT_EQ(r.deliveries.size(), 1u);
    EXPECT_EQ(r.deliveries[0].done, 0);
    EXPECT_EQ(r.deliveries[0].position, 3u);
    EXPECT_EQ(r.deliveries[0].changed, ProgressReport::NotYetReported | ProgressReport::ChangedTotal |
                                           ProgressReport::ChangedPosition);

    // The end is always reported, with its state.
    r.Position(10, 1);
    r.Increment(0, 2);
    ASSERT_EQ(r.deliveries.size(), 3u);
    EXPECT_EQ(r.deliveries[1].done, 1);
    EXPECT_EQ(r.deliveries[1].position, 10u);
    EXPECT_EQ(r.deliveries[2].done, 2);
}

// A subclass that changes when reports are due is reached from Position and
// Increment.
TEST(ProgressReportTest, TickIsVirtual) {
    struct EveryTick : RecordingReport {
        void Tick(int done) override { Report(done); }
    };
    EveryTick r;
    r.Position(1, 0);
    r.Increment(1, 0);
    EXPECT_EQ(r.deliveries.size(), 2u);
}

}  // namespace
