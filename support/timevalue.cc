/*
 * Converts between seconds since 1970 UTC and the text forms of dates, zones, durations and ages.
 * Parsing collects numeric fields, checks them and lets mktime or timegm turn them into seconds;
 * formatting goes the other way through localtime_r or gmtime_r, with a fixed 1970 text when a
 * time cannot be broken down. The zone texts take their offset from LocalOffset and their digits
 * from ZoneHhmm. A failed parse is reported through the Error and leaves the former seconds in
 * place. Formatters given a char buffer expect TextSize bytes of room.
 */
#include "support/timevalue.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include "support/error.h"

const MessageId MsgTime::InvalidDate = {MakeMessageCode(E_FAILED, 1, 1, 1, 740), "Invalid date '%date%'."};

namespace {

// Indexed by tm_mon, and the weekdays below by tm_wday, so the order is fixed. ParseRfc1123
// matches against the same tables, which keeps the names English in every locale.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The calendar year of broken-down time, which tm_year + 1900 would overflow near INT_MAX.
long long Year(const tm& t) { return (long long)t.tm_year + 1900; }

// False when the year does not fit the broken-down form; out must not be read then.
bool Local(int64_t t, tm* out) {
    time_t tt = time_t(t);
    return localtime_r(&tt, out) != nullptr;
}

bool Utc(int64_t t, tm* out) {
    time_t tt = time_t(t);
    return gmtime_r(&tt, out) != nullptr;
}

// When ok is false the fields of t may be unset, so they are not touched and the fallback is a
// fixed date without a time of day.
void CalendarText(char* buffer, const tm* t, bool ok) {
    if (!ok) {
        std::snprintf(buffer, TimeValue::TextSize, "1970/01/01");
        return;
    }
    std::snprintf(buffer, TimeValue::TextSize, "%04lld/%02d/%02d %02d:%02d:%02d", Year(*t),
                  t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
}

void DateText(char* buffer, const tm* t, bool ok) {
    if (!ok) {
        std::snprintf(buffer, TimeValue::TextSize, "1970/01/01");
        return;
    }
    std::snprintf(buffer, TimeValue::TextSize, "%04lld/%02d/%02d", Year(*t), t->tm_mon + 1, t->tm_mday);
}

void Invalid(const char* text, Error* e) {
    e->Set(MsgTime::InvalidDate) << (text ? text : "");
}

// Reads the fields of a typed date from the front of the text.
class DateCursor {
public:
    explicit DateCursor(const char* text) : p(text) {}

    // A run of digits (0 when the field starts with anything else); false
    // when the number does not fit.
    bool Number(int64_t* out) {
        int64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            int d = *p++ - '0';
            // Tested before the multiplication, so v never overflows: after 922337203685477580 a
            // digit 7 still gives INT64_MAX, while an 8 is refused.
            if (v > (INT64_MAX - d) / 10) return false;
            v = v * 10 + d;
        }
        *out = v;
        return true;
    }
    // Skips one separator when it is there.
    bool Skip(char c) {
        if (*p != c) return false;
        ++p;
        return true;
    }
    bool SkipDateSeparator() { return Skip('/') || Skip('-'); }
    bool AtEnd() const { return *p == 0; }
    const char* Rest() const { return p; }

private:
    const char* p;
};

// The optional zone after the time: [blank][-]HHMM, then a blank (and any
// name) or the end. Sets the offset in seconds; false for any other text.
bool ParseZone(const char* rest, int64_t* offset, bool* given) {
    *given = false;
    *offset = 0;
    // No zone is a valid answer: given stays false and Parse reads the fields as local time.
    if (!*rest) return true;
    const char* p = rest;
    if (*p == ' ') ++p;
    int sign = 1;
    if (*p == '-') {
        sign = -1;
        ++p;
    }
    // The terminator is not a digit, so a short text returns here before anything past its end is
    // read.
    for (int i = 0; i < 4; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    if (p[4] != 0 && p[4] != ' ') return false;
    // For " -0330" hh is 3 and mm is 30, which gives -(10800 + 1800) = -12600 seconds.
    int hh = (p[0] - '0') * 10 + (p[1] - '0');
    int mm = (p[2] - '0') * 10 + (p[3] - '0');
    *offset = sign * (hh * 3600 + mm * 60);
    *given = true;
    return true;
}

// The upper bound keeps the casts to int in Parse, and the arithmetic on year and month there,
// within range.
bool FitsInt(int64_t v) { return v >= 0 && v <= INT_MAX - 1900; }

}  // namespace

int64_t TimeValue::Now() { return int64_t(::time(nullptr)); }

void TimeValue::Parse(const char* text, Error* e) {
    dateOnly = 0;
    if (!text) {
        seconds = 0;
        return;
    }
    if (std::strcmp(text, "now") == 0) {
        seconds = Now();
        return;
    }
    DateCursor c(text);
    int64_t f[6] = {};
    if (!c.Number(&f[0])) return Invalid(text, e);
    // A lone number is a count of seconds and not a year: "2024" is 2024 seconds after the epoch.
    // Empty text arrives here too and gives 0.
    if (c.AtEnd()) {
        seconds = f[0];
        return;
    }
    c.SkipDateSeparator();
    if (!c.Number(&f[1])) return Invalid(text, e);
    c.SkipDateSeparator();
    if (!c.Number(&f[2])) return Invalid(text, e);
    // A blank or a colon may part date and time, as in "2024/03/05 12:30:00" and
    // "2024/03/05:12:30:00".
    if (!c.Skip(' ')) c.Skip(':');
    int64_t year = f[0], month = f[1], day = f[2];
    // No day exceeds 31, so a larger third field must be the year: "03/05/2024" is read as month
    // 3, day 5, year 2024.
    if (f[2] > 31) {
        month = f[0];
        day = f[1];
        year = f[2];
    }
    if (c.AtEnd()) {
        dateOnly = 1;
    } else {
        // Missing time fields count as 0, because Number accepts an empty run of digits: "12:30"
        // has 0 seconds, and "2024/03/05 -0800" is midnight in that zone.
        if (!c.Number(&f[3])) return Invalid(text, e);
        c.Skip(':');
        if (!c.Number(&f[4])) return Invalid(text, e);
        c.Skip(':');
        if (!c.Number(&f[5])) return Invalid(text, e);
    }
    int64_t zone = 0;
    bool zoned = false;
    if (!ParseZone(c.Rest(), &zone, &zoned)) return Invalid(text, e);

    for (int64_t v : {year, month, day, f[3], f[4], f[5]})
        if (!FitsInt(v)) return Invalid(text, e);
    tm t {};
    // tm_year counts from 1900: 2024 becomes 124, while a short year such as 99 is already in that
    // form and means 1999.
    t.tm_year = int(year > 1900 ? year - 1900 : year);
    t.tm_mon = int(month) - 1;
    t.tm_mday = int(day);
    t.tm_hour = int(f[3]);
    t.tm_min = int(f[4]);
    t.tm_sec = int(f[5]);
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    t.tm_isdst = -1;
    // With a zone the fields are that zone's wall clock, not the local one: read as UTC and
    // moved by the zone, they name their instant whatever the local rules (a spring-forward
    // gap, a zone east of UTC at the epoch) make of the same fields.
    if (zoned) {
        errno = 0;
        time_t v = ::timegm(&t);
        // -1 is also the valid time one second before the epoch, which a zone west of UTC can move
        // past it, so only errno tells a failure apart.
        if (v == time_t(-1) && errno == EOVERFLOW) return Invalid(text, e);
        // The zone is ahead of UTC by its offset, hence the subtraction: 12:00 at -0800 becomes
        // 12:00 + 28800 seconds, 20:00 UTC.
        if (int64_t(v) - zone < 0) return Invalid(text, e);
        seconds = int64_t(v) - zone;
        return;
    }
    time_t v = ::mktime(&t);
    // Local times before 1970 are refused, which covers mktime's failure value of -1 as well.
    if (v == time_t(-1) || v < 0) return Invalid(text, e);
    seconds = int64_t(v);
}

// The form FormatRfc1123 writes. The text names GMT, so its fields are read
// as UTC: read as local time they would name another instant in every zone
// but UTC.
void TimeValue::ParseRfc1123(int64_t& out, const char* text, Error* e) {
    auto digits = [&](int from, int to, int* value) {
        if (from >= to) return false;
        int v = 0;
        for (int i = from; i < to; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            v = v * 10 + (text[i] - '0');
        }
        *value = v;
        return true;
    };
    // With exactly 24 characters text[24] is the terminator, which the digits check for the
    // seconds then refuses, so the fixed columns below are never read past the end.
    if (!text || std::strlen(text) < 24) return Invalid(text, e);
    int weekday = -1, month = -1;
    for (int i = 0; i < 7; ++i)
        if (::strncasecmp(text, kWeekdays[i], 3) == 0) weekday = i;
    for (int i = 0; i < 12; ++i)
        if (::strncasecmp(text + 8, kMonths[i], 3) == 0) month = i;
    int day, year, hour, minute, second;
    // The weekday only has to be a known name; timegm works from the date alone. Text after column
    // 24 is not examined.
    if (weekday < 0 || month < 0 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || !digits(5, 7, &day) ||
        !digits(12, 16, &year) || !digits(17, 19, &hour) || !digits(20, 22, &minute) ||
        !digits(23, 25, &second))
        return Invalid(text, e);
    tm t {};
    t.tm_year = year > 1900 ? year - 1900 : year;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    time_t v = ::timegm(&t);
    if (v == time_t(-1) || v < 0) return Invalid(text, e);
    out = int64_t(v);
}

bool TimeValue::CheckSecondsAndZone(StrPtr& cursor, Error* e) {
    const char* p = cursor.Text();
    const char* end = p + cursor.Length();
    const char* q = p;
    while (q < end && *q >= '0' && *q <= '9') ++q;
    // The text is bounded by its length and not by a terminator, so each read is preceded by a
    // test against end.
    bool ok = q > p && q < end && *q == ' ';
    if (ok) {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        for (int i = 0; i < 4 && ok; ++i, ++q) ok = q < end && *q >= '0' && *q <= '9';
    }
    if (!ok) {
        // Invalid takes a terminated string, which the cursor need not be, hence the copy.
        StrBuf text(cursor);
        Invalid(text.Text(), e);
        return false;
    }
    // Leaves the cursor just past the zone: "1700000000 +0100 x" becomes " x". On failure it is
    // not moved.
    cursor.Set(q, int(end - q));
    return true;
}

void TimeValue::FormatLocal(char* buffer) const {
    tm t;
    // The pointer is passed, not the fields, so Local has filled t by the time CalendarText reads
    // it. The three formatters below rely on the same.
    CalendarText(buffer, &t, Local(seconds, &t));
}

void TimeValue::FormatUtc(char* buffer) const {
    tm t;
    CalendarText(buffer, &t, Utc(seconds, &t));
}

void TimeValue::FormatDateLocal(char* buffer) const {
    tm t;
    DateText(buffer, &t, Local(seconds, &t));
}

void TimeValue::FormatDateUtc(char* buffer) const {
    tm t;
    DateText(buffer, &t, Utc(seconds, &t));
}

int64_t TimeValue::LocalOffset(int* isDst) const {
    tm utc, local;
    if (isDst) *isDst = 0;
    if (!Utc(seconds, &utc) || !Local(seconds, &local)) return 0;
    // mktime must apply the same daylight saving rule as the local time did, or a summer offset
    // would come out wrong by the saving.
    utc.tm_isdst = local.tm_isdst;
    time_t back = ::mktime(&utc);
    if (back == time_t(-1)) return 0;
    if (isDst) *isDst = local.tm_isdst > 0;
    // The UTC fields read as local time miss the instant by exactly the offset. One hour east of
    // UTC, 86400 has the fields 2 January 00:00, which mktime turns into 82800, so the result is
    // 3600.
    return seconds - int64_t(back);
}

int TimeValue::ZoneHhmm(int64_t offsetSeconds) {
    int minutes = int(offsetSeconds / 60);
    int hours = minutes / 60;
    // Each hour is 60 minutes but 100 in the printed form, so 40 is added per hour: 19800 seconds
    // are 330 minutes and 5 hours, giving 530. Division truncates toward zero, so -12600 gives
    // -330 in the same way.
    return minutes + hours * 40;
}

void TimeValue::FormatZone(char* buffer) const {
    int isDst = 0;
    int64_t offset = LocalOffset(&isDst);
    int n = std::snprintf(buffer, TextSize, "%+05d", ZoneHhmm(offset));
    ::tzset();
    const char* name = ::tzname[isDst ? 1 : 0];
    // A zone name that is empty or holds anything but printable ASCII is left out, and the buffer
    // keeps the number alone.
    if (!name || !*name) return;
    for (const char* p = name; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7e) return;
    std::snprintf(buffer + n, size_t(TextSize - n), " %s", name);
}

// The local calendar time beside the local offset, so that the two name the
// same instant in every zone.
void TimeValue::FormatDiffForm(char* buffer) const {
    tm t;
    if (!Local(seconds, &t)) {
        std::snprintf(buffer, TextSize, "1970/01/01 00:00:01.000000000 -0000");
        return;
    }
    std::snprintf(buffer, TextSize, "%04lld-%02d-%02d %02d:%02d:%02d.000000000 %-.4d", Year(t),
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ZoneHhmm(LocalOffset(nullptr)));
}

void TimeValue::FormatIso8601(char* buffer) const {
    tm t;
    if (!Utc(seconds, &t)) {
        std::snprintf(buffer, TextSize, "1970-01-01T00:00:01+00:00");
        return;
    }
    // The offset can be a constant because the fields come from Utc.
    std::snprintf(buffer, TextSize, "%04lld-%02d-%02dT%02d:%02d:%02d+00:00", Year(t), t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

void TimeValue::FormatCompactUtc(char* buffer) const {
    tm t;
    if (!Utc(seconds, &t)) {
        std::snprintf(buffer, TextSize, "19700101T000001Z");
        return;
    }
    std::snprintf(buffer, TextSize, "%04lld%02d%02dT%02d%02d%02dZ", Year(t), t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
}

void TimeValue::FormatRfc1123(char* buffer) const {
    tm t;
    if (!Utc(seconds, &t)) {
        std::snprintf(buffer, TextSize, "Thu, 01 Jan 1970 00:00:01 GMT");
        return;
    }
    // For four-digit years the widths are fixed and match the columns ParseRfc1123 reads.
    std::snprintf(buffer, TextSize, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kWeekdays[t.tm_wday], t.tm_mday,
                  kMonths[t.tm_mon], Year(t), t.tm_hour, t.tm_min, t.tm_sec);
}

void TimeValue::FormatSecondsAndZone(StrBuf& out) const {
    char text[TextSize];
    // Appends the form CheckSecondsAndZone accepts for times from 1970 on, such as "1700000000
    // +0100".
    std::snprintf(text, sizeof text, "%lld %+05d", (long long)seconds, ZoneHhmm(LocalOffset(nullptr)));
    out.Append(text);
}

void TimeValue::FormatDuration(int64_t start, char* buffer, int64_t end) {
    long long d = (long long)(end - start);
    // Hours are not wrapped into days: 90061 seconds give "25:01:01".
    std::snprintf(buffer, TextSize, "%02lld:%02lld:%02lld", d / 3600, d / 60 % 60, d % 60);
}

void TimeValue::FormatIsoDuration(int64_t start, char* buffer, int64_t end) {
    long long d = (long long)(end - start);
    std::snprintf(buffer, TextSize, "PT%02lldH%02lldM%02lldS", d / 3600, d / 60 % 60, d % 60);
}

void TimeValue::FormatAge(int64_t seconds, StrBuf& text, StrBuf& suffix) {
    text.Clear();
    // Up to 172800 seconds the age is a duration, at most "48:00:00", and suffix gains a blank.
    // From 172801 on it is a count of whole days, starting at 2, and suffix is left as it was.
    if (seconds < 172801) {
        char buffer[TextSize];
        FormatDuration(0, buffer, seconds);
        text.Set(buffer);
        suffix.Append(" ");
        return;
    }
    text.AppendInt(seconds / 86400);
}

namespace {

// Both conversions see the same calendar fields, so the offset comes out 0 in
// every zone: file times pass through unchanged.
int64_t ProcessLocalOffset() {
    // Worked out at the first call and kept for the life of the process, so later changes of zone
    // have no effect on it.
    static const int64_t offset = [] {
        tm day {};
        day.tm_year = 70;
        // The second of January keeps mktime's result positive even 14 hours east of UTC (86400 -
        // 50400 = 36000), clear of the failure value -1.
        day.tm_mday = 2;
        day.tm_isdst = 0;
        time_t a = ::mktime(&day);
        tm fields;
        if (!Utc(86400, &fields)) return int64_t(0);
        time_t b = ::mktime(&fields);
        if (a == time_t(-1) || b == time_t(-1)) return int64_t(0);
        return int64_t(a - b);
    }();
    return offset;
}

}  // namespace

int64_t TimeValue::AddLocalOffset(int64_t t) { return t + ProcessLocalOffset(); }

// Uses the same stored offset as AddLocalOffset, so each undoes the other.
int64_t TimeValue::SubtractLocalOffset(int64_t t) { return t - ProcessLocalOffset(); }
