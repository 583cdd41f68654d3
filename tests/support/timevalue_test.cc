// Time values against GNU date (parsing and the fixed text forms, in UTC, in
// half-hour zones on both sides of UTC and in a zone around its daylight-saving
// switches) and Python's email.utils for the RFC 1123 form.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/values.h"
#include "support/error.h"
#include "support/precisetime.h"
#include "support/timevalue.h"

namespace {

// The half-hour zones lie east (+0530) and west (-0330), and the two daylight-saving zones switch
// on different days: in 2024 New York changed on 10 March and 3 November, Berlin on 31 March and
// 27 October. The parse rows below sit on or near those dates, so a zone added here needs rows of
// its own to be tested as closely.
const char* const kZones[] = {"UTC", "Asia/Kolkata", "America/St_Johns", "America/New_York", "Europe/Berlin"};

// Switches the zone of this process; restored by the destructor.
class Zone {
public:
    // Acts on the whole process, because TZ is an environment variable. tzset has to follow
    // setenv, as it makes the C library read TZ again; without it some time functions may go on
    // using the previous zone.
    explicit Zone(const char* zone) {
        // The pointer from getenv may be overwritten or left dangling by the setenv below, so the
        // text is copied into saved first.
        const char* old = std::getenv("TZ");
        hadOld = old != nullptr;
        if (old) saved = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // In a loop body this runs before the next round builds its own Zone, so the zones do not
    // stack up. It also runs when a failed ASSERT returns early from the test.
    ~Zone() {
        if (hadOld) ::setenv("TZ", saved.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Keeps an unset TZ apart from an empty one: unset means the system's default zone, so the
    // destructor has to remove the variable rather than set it to "".
    bool hadOld = false;
    std::string saved;
};

// GNU date's rendering of each input (one run per call: date reads them from
// its standard input), one line per input.
std::vector<std::string> GnuDates(const char* zone, const std::vector<std::string>& inputs,
                                  const std::string& format, bool utc = false) {
    // Going through env gives the zone and the C locale to the child alone; the TZ of this process
    // plays no part in the expected values.
    std::vector<std::string> argv = {"env", std::string("TZ=") + zone, "LC_ALL=C", "date"};
    if (utc) argv.push_back("-u");
    argv.insert(argv.end(), {"-f", "-", format});
    RunOptions options;
    // With "-f -" date takes one date per line, so the newline after each input is what keeps
    // answer i matched to input i.
    for (const std::string& in : inputs) options.input += in + "\n";
    RunResult r = RunProgram(argv, options);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The code below must therefore cope with a failed run.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t at = 0;
    // Cuts at each newline and resumes one past it: for "12\n34\n" the cuts start at 0 and 3. Text
    // after the last newline would be left out.
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    EXPECT_EQ(lines.size(), inputs.size()) << r.out;
    // Callers index the result by input number. If date refused a line, the check above has
    // already reported it, and padding with empty strings keeps those indexes in range.
    lines.resize(inputs.size());
    return lines;
}

// Element 0 exists even after a failed run, as GnuDates pads its result to the number of inputs.
std::string GnuDate(const char* zone, const std::string& input, const std::string& format, bool utc = false) {
    return GnuDates(zone, {input}, format, utc)[0];
}

// Our text and the text GNU date reads the same way.
struct ParseRow {
    const char* ours;
    const char* gnu;
    // The value DateOnly() must give after the parse: 1 where the text has no time of day, 0 where
    // it has one.
    int dateOnly;
};

TEST(TimeValueParse, AgreesWithGnuDateInEveryZone) {
    const ParseRow rows[] = {
        {"2024/01/15", "2024-01-15 00:00:00", 1},
        {"2024-01-15 10:30:00", "2024-01-15 10:30:00", 0},
        {"01/15/2024", "2024-01-15", 1},
        {"2024/01/15:10:30:00", "2024-01-15 10:30:00", 0},
        {"99/12/31 23:59:59", "1999-12-31 23:59:59", 0},
        {"2024/01/15 10:30:00 -0800 PST", "2024-01-15 10:30:00 -0800", 0},
        {"2024/01/15 10:30:00 -0330", "2024-01-15 10:30:00 -0330", 0},
        {"2024/07/01 12:00:00 0530", "2024-07-01 12:00:00 +0530", 0},
        // Around the switches of the daylight-saving zone, at times that exist once.
        {"2024-03-10 01:59:59", "2024-03-10 01:59:59", 0},
        {"2024-03-10 03:00:00", "2024-03-10 03:00:00", 0},
        {"2024-03-11 00:00:00", "2024-03-11 00:00:00", 0},
        {"2024-11-03 00:30:00", "2024-11-03 00:30:00", 0},
        {"2024-11-03 02:30:00", "2024-11-03 02:30:00", 0},
        {"2024/11/03 12:00:00 -0500 EST", "2024-11-03 12:00:00 -0500", 0},
        // A zone given names its own wall clock: fields that the local rules skip or
        // repeat, or that fall before the epoch in local time, still name one instant.
        {"2024/03/10 02:30:00 -0800", "2024-03-10 02:30:00 -0800", 0},
        {"2024/03/31 02:30:00 -0100", "2024-03-31 02:30:00 -0100", 0},
        {"2024/10/27 02:30:00 0000", "2024-10-27 02:30:00 +0000", 0},
        {"2024/11/03 01:30:00 -0500", "2024-11-03 01:30:00 -0500", 0},
        {"1970/01/01 00:00:00 -0100", "1970-01-01 00:00:00 -0100", 0},
        {"1970/01/01 00:00:00 0000", "1970-01-01 00:00:00 +0000", 0},
    };
    // Collected once, since the texts are the same for each zone; what they mean in seconds is
    // worked out per zone below.
    std::vector<std::string> gnuTexts;
    for (const ParseRow& row : rows) gnuTexts.push_back(row.gnu);
    for (const char* zone : kZones) {
        Zone z(zone);
        // Texts without an offset name different instants in different zones, so the expected
        // seconds cannot be shared. "2024/01/15" is 1705276800 in UTC but 1705257000 in
        // Asia/Kolkata, 19800 seconds (5 h 30 min) earlier.
        std::vector<std::string> expected = GnuDates(zone, gnuTexts, "+%s");
        for (size_t i = 0; i < std::size(rows); ++i) {
            const ParseRow& row = rows[i];
            TimeValue t;
            // A fresh Error for each row, so that one refused text cannot show up as the failure
            // of the next.
            Error e;
            t.Parse(row.ours, &e);
            ASSERT_FALSE(e.Test()) << zone << " " << row.ours << ": " << Messages(e);
            EXPECT_EQ(std::to_string(t.Value()), expected[i]) << zone << " " << row.ours;
            EXPECT_EQ(t.DateOnly(), row.dateOnly) << row.ours;
        }
    }
}

TEST(TimeValueParse, PlainSecondsAndNull) {
    // One object and one Error serve both parses: null has to replace the 1700000000 left by the
    // first call with 0, and must do so without raising an error.
    TimeValue t;
    Error e;
    t.Parse("1700000000", &e);
    EXPECT_EQ(t.Value(), 1700000000);
    t.Parse(nullptr, &e);
    EXPECT_EQ(t.Value(), 0);
    EXPECT_FALSE(e.Test());
}

TEST(TimeValueParse, RefusedTexts) {
    const char* rows[] = {
        "2024/01/15 10:30:00 xyz",
        "2024/01/15 10:30:00 +0800",  // only '-' or no sign is read as a zone
        "2024/01/15 10:30:00 -08",
        "2024/01/15 10:30:00 -080000",
        "99999999999999999999",
        "99999999999999999999/1/1",
        "1960/01/01",  // before the epoch
    };
    // Fixes the zone so that the outcome does not depend on the machine's own setting.
    Zone z("UTC");
    for (const char* text : rows) {
        TimeValue t;
        Error e;
        t.Parse(text, &e);
        // The message must quote the whole input, not just the part that failed, so a bad zone is
        // reported together with the date before it.
        EXPECT_EQ(Messages(e), std::string("Invalid date '") + text + "'.") << text;
    }
}

// Every fixed form of one value beside GNU date's rendering of it.
TEST(TimeValueFormat, AgreesWithGnuDate) {
    // Chosen for their edges: the epoch, the last second of its day, 29 February 2000, and the
    // last second of 9999 in UTC, which is already year 10000 in Kolkata. In New York 1710053999
    // is 01:59:59 and the next second is 03:00:00, while 1730611800 and 1730615400 both read
    // 01:30:00, first in daylight time and then in standard time.
    const long long values[] = {0, 86399, 951782400, 1710053999, 1710054000, 1730611800, 1730615400,
                                1719000000, 253402300799LL};
    // The four fields between the bars stand in the order of buffers a to d below, so that one
    // string comparison covers all four forms. The nine zeros are literal text, as the values are
    // whole seconds.
    const char* format =
        "+%Y/%m/%d %H:%M:%S|%Y/%m/%d|%z %Z|%Y-%m-%d %H:%M:%S.000000000 %z";
    std::vector<std::string> inputs;
    for (long long v : values) inputs.push_back("@" + std::to_string(v));
    for (const char* zone : kZones) {
        Zone z(zone);
        std::vector<std::string> locals = GnuDates(zone, inputs, format);
        // The final true adds -u, so these texts are the same in each zone; running them under
        // each one shows that the local setting does not leak into the UTC forms.
        std::vector<std::string> utcs =
            GnuDates(zone, inputs, "+%Y/%m/%d %H:%M:%S|%Y/%m/%d|%Y-%m-%dT%H:%M:%S+00:00|%Y%m%dT%H%M%SZ", true);
        std::vector<std::string> stamps = GnuDates(zone, inputs, "+%s %z");
        for (size_t i = 0; i < std::size(values); ++i) {
            long long v = values[i];
            TimeValue t(v);
            char a[TimeValue::TextSize], b[TimeValue::TextSize], c[TimeValue::TextSize], d[TimeValue::TextSize];
            t.FormatLocal(a);
            t.FormatDateLocal(b);
            t.FormatZone(c);
            t.FormatDiffForm(d);
            std::string gnuLocal = locals[i];
            // The diff form writes a positive offset without its sign.
            size_t plus = gnuLocal.rfind('+');
            // The zone field also carries a plus sign and must keep it, so one is erased only when
            // it stands after the last bar. For Kolkata the final "+0530" becomes "0530"; west of
            // UTC there is no plus to find.
            if (plus != std::string::npos && plus > gnuLocal.rfind('|')) gnuLocal.erase(plus, 1);
            EXPECT_EQ(std::string(a) + "|" + b + "|" + c + "|" + d, gnuLocal) << zone << " " << v;
            // The buffers are used again here, which works because the local forms have already
            // been compared.
            t.FormatUtc(a);
            t.FormatDateUtc(b);
            t.FormatIso8601(c);
            t.FormatCompactUtc(d);
            EXPECT_EQ(std::string(a) + "|" + b + "|" + c + "|" + d, utcs[i]) << zone << " " << v;
            StrBuf sz;
            t.FormatSecondsAndZone(sz);
            EXPECT_EQ(std::string(sz.Text()), stamps[i]) << zone << " " << v;
        }
    }
}

TEST(TimeValueFormat, Rfc1123AgreesWithPython) {
    const long long values[] = {0, 86399, 951782400, 1710054000, 1719000000, 4102444800LL};
    // Python prints one line per argument in order, so its whole output can be compared with ours
    // in one go. usegmt makes the text end in "GMT" rather than a numeric offset.
    std::vector<std::string> argv = {"python3", "-c",
        "import sys, email.utils\n"
        "for v in sys.argv[1:]: print(email.utils.formatdate(int(v), usegmt=True))"};
    for (long long v : values) argv.push_back(std::to_string(v));
    RunResult r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ours;
    for (long long v : values) {
        char text[TimeValue::TextSize];
        TimeValue(v).FormatRfc1123(text);
        ours += std::string(text) + "\n";
        // The reader takes back what the writer wrote, in any zone.
        Zone z("Asia/Kolkata");
        // Starts at -1 because 0 is one of the values: a reader that left the result untouched
        // would otherwise pass for the epoch.
        int64_t back = -1;
        Error e;
        TimeValue::ParseRfc1123(back, text, &e);
        EXPECT_FALSE(e.Test()) << text;
        EXPECT_EQ(back, v) << text;
    }
    EXPECT_EQ(ours, r.out);
}

TEST(TimeValueParse, Rfc1123Refusals) {
    // Each row breaks a different part: missing seconds, an unknown weekday, an unknown month, a
    // non-digit in the day, a semicolon for the comma, and a well-formed date before the epoch.
    const char* rows[] = {"Thu, 01 Jan 1970 00:00", "Xyz, 01 Jan 2024 00:00:00 GMT",
                          "Mon, 01 Foo 2024 00:00:00 GMT", "Mon, 1x Jan 2024 00:00:00 GMT",
                          "Mon; 01 Jan 2024 00:00:00 GMT", "Thu, 01 Jan 1960 00:00:00 GMT"};
    for (const char* text : rows) {
        int64_t out = 0;
        Error e;
        TimeValue::ParseRfc1123(out, text, &e);
        EXPECT_EQ(Messages(e), std::string("Invalid date '") + text + "'.") << text;
    }
}

TEST(TimeValueFormat, SecondsAndZoneCheck) {
    // rest is what the cursor must still hold after a success: the checker moves past the seconds
    // and zone and leaves " tail" unread. Exactly four zone digits are needed, the sign may be
    // missing, and the blank between the parts may not.
    const struct { const char* text; bool ok; const char* rest; } rows[] = {
        {"1700000000 +0100", true, ""},
        {"1700000000 -0130 tail", true, " tail"},
        {"5 0000", true, ""},
        {"1700000000 +01", false, ""},
        {"1700000000+0100", false, ""},
        {" 1700000000 +0100", false, ""},
        {"", false, ""},
    };
    for (const auto& row : rows) {
        StrPtr cursor(row.text);
        Error e;
        EXPECT_EQ(TimeValue::CheckSecondsAndZone(cursor, &e), row.ok) << row.text;
        EXPECT_EQ(e.Test(), !row.ok) << row.text;
        // The cursor's place is checked only after a success; for refused text this test expects
        // nothing of it.
        if (row.ok) {
            EXPECT_EQ(std::string(cursor.Text(), size_t(cursor.Length())), row.rest);
        }
    }
    // What the writer writes, the checker accepts.
    for (const char* zone : kZones) {
        Zone z(zone);
        StrBuf text;
        TimeValue(1719000000).FormatSecondsAndZone(text);
        StrPtr cursor(text);
        Error e;
        EXPECT_TRUE(TimeValue::CheckSecondsAndZone(cursor, &e)) << text.Text();
    }
}

// Years whose tm_year still fits an int but tm_year + 1900 does not; the seconds come from
// the days-from-civil count of the proleptic Gregorian calendar.
TEST(TimeValueFormat, YearsPastIntMax) {
    // Without UTC the local form would be shifted by the zone's offset and could not share its
    // expected text with the UTC form.
    Zone z("UTC");
    // The second row is the last second that fits: 2147485547 - 1900 is 2147483647, the largest
    // int. Adding 1900 back in int arithmetic would overflow, so the year has to be computed in a
    // wider type.
    const struct { long long seconds; const char* text; } rows[] = {
        {67768018898544000LL, "2147485000/01/01 00:00:00"},
        {67768036191676799LL, "2147485547/12/31 23:59:59"},
    };
    for (const auto& row : rows) {
        TimeValue t(row.seconds);
        char a[TimeValue::TextSize], b[TimeValue::TextSize], c[TimeValue::TextSize];
        t.FormatUtc(a);
        t.FormatLocal(b);
        t.FormatIso8601(c);
        EXPECT_EQ(std::string(a), row.text);
        EXPECT_EQ(std::string(b), row.text);
        // These years have ten digits, so the first ten characters are the year alone; the ISO
        // form separates its fields differently from row.text after that.
        EXPECT_EQ(std::string(c).substr(0, 10), std::string(row.text, 10)) << c;
    }
}

TEST(TimeValueFormat, ZoneOffsetsAsHoursAndMinutes) {
    // The result is a decimal number that reads as hhmm, not a count of minutes: 19800 s is 5 h 30
    // min, 5 * 100 + 30 = 530. The sign covers both parts, so -5400 s gives -130.
    const struct { long long seconds; int hhmm; } rows[] = {
        {3600, 100}, {-5400, -130}, {19800, 530}, {-12600, -330}, {0, 0}, {50400, 1400}};
    for (const auto& row : rows) EXPECT_EQ(TimeValue::ZoneHhmm(row.seconds), row.hhmm) << row.seconds;
}

TEST(TimeValueFormat, DurationsAndAges) {
    // Hours are not folded into days and may take more than two digits: 360000 s is 100 hours.
    // Starting from 1000 rather than 0 shows that the difference is formatted and not the end
    // time.
    const struct { long long d; const char* clock; const char* iso; } rows[] = {
        {0, "00:00:00", "PT00H00M00S"},
        {59, "00:00:59", "PT00H00M59S"},
        {3661, "01:01:01", "PT01H01M01S"},
        {360000, "100:00:00", "PT100H00M00S"},
    };
    for (const auto& row : rows) {
        char a[TimeValue::TextSize], b[TimeValue::TextSize];
        TimeValue::FormatDuration(1000, a, 1000 + row.d);
        TimeValue::FormatIsoDuration(1000, b, 1000 + row.d);
        EXPECT_STREQ(a, row.clock);
        EXPECT_STREQ(b, row.iso);
    }
    // Up to and including 48 hours the age is a clock text and the suffix gains a blank. One
    // second more switches to whole days, 172801 / 86400 = 2, and leaves the suffix alone.
    const struct { long long age; const char* text; const char* suffix; } ages[] = {
        {59, "00:00:59", "x "}, {172800, "48:00:00", "x "}, {172801, "2", "x"}, {864000, "10", "x"}};
    for (const auto& row : ages) {
        // Filled beforehand to show that text is replaced, while suffix is added to.
        StrBuf text("old"), suffix("x");
        TimeValue::FormatAge(row.age, text, suffix);
        EXPECT_STREQ(text.Text(), row.text) << row.age;
        EXPECT_STREQ(suffix.Text(), row.suffix) << row.age;
    }
}

TEST(TimeValue, LocalOffsetAdjustmentLeavesFileTimesAlone) {
    for (const char* zone : kZones) {
        Zone z(zone);
        // Both calls must hand the value back unchanged even where the offset is not zero, such as
        // New York's four hours in June.
        EXPECT_EQ(TimeValue::AddLocalOffset(1719000000), 1719000000) << zone;
        EXPECT_EQ(TimeValue::SubtractLocalOffset(1719000000), 1719000000) << zone;
    }
}

TEST(PreciseTime, ArithmeticAndComparisons) {
    PreciseTime a(10, 900000000), b(1, 200000000);
    PreciseTime sum = a;
    sum.Add(b);
    EXPECT_EQ(sum, PreciseTime(12, 100000000));
    // 1.2 s minus 10.9 s needs a borrow. The nanosecond part stays non-negative and the seconds
    // take the sign, so -9.7 s is held as -10 s plus 300000000 ns.
    PreciseTime diff = b;
    diff.Subtract(a);
    EXPECT_EQ(diff, PreciseTime(-10, 300000000));  // -9.7 s
    EXPECT_EQ(diff.ToNanoseconds(), -9700000000LL);
    // Only the sign of Compare has a meaning: differing seconds give 1 here although they are 9
    // apart, and equal seconds give the nanosecond difference, 7 - 3 = 4.
    EXPECT_EQ(PreciseTime::Compare(a, b), 1);
    EXPECT_EQ(PreciseTime::Compare(PreciseTime(5, 7), PreciseTime(5, 3)), 4);
    EXPECT_TRUE(b < a && a > b && a >= a && b <= b && a != b);
    EXPECT_EQ(a.ToMilliseconds(), 10900);
    EXPECT_EQ(b.NanosecondsUntil(a), 9700000000LL);
}

TEST(PreciseTime, ElapsedText) {
    // Fractions are cut off, not rounded: 1.5 s gives "1s" and 999999999 ns gives "999ms". The
    // unit changes at exactly one second, and minutes are not split off.
    const struct { long long ns; const char* text; } rows[] = {
        {1500000000, "1s"}, {250000000, "250ms"}, {999999999, "999ms"}, {1000000000, "1s"}, {0, "0ms"}, {61000000000, "61s"}};
    for (const auto& row : rows) {
        // Starting at half a second makes the nanoseconds carry: 100.5 s plus 1.5 s is 102.0 s, so
        // the elapsed time cannot be taken from the two fields separately without a borrow.
        PreciseTime start(100, 500000000), later = start;
        later.Add(PreciseTime(row.ns / 1000000000, row.ns % 1000000000));
        StrBuf out("stale");
        start.FormatElapsed(out, later);
        EXPECT_STREQ(out.Text(), row.text) << row.ns;
    }
}

TEST(PreciseTime, TextFormsAgreeWithGnuDate) {
    for (const char* zone : kZones) {
        Zone z(zone);
        // The instant at which New York's clocks jump to 03:00:00. The fraction begins with 1 and
        // uses nine different digits, so a lost or swapped digit would show.
        PreciseTime t(1710054000, 123456789);
        char local[PreciseTime::TextSize], utc[PreciseTime::TextSize];
        t.Format(local);
        t.FormatIsoUtc(utc);
        EXPECT_EQ(std::string(local), GnuDate(zone, "@1710054000.123456789", "+%Y/%m/%d %H:%M:%S %N"));
        EXPECT_EQ(std::string(utc), GnuDate(zone, "@1710054000.123456789", "+%Y-%m-%dT%H:%M:%S.%NZ", true));
    }
}

}  // namespace
