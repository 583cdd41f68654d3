// TimeValue: whole seconds since the epoch, read from the forms a user types
// and written in the system's fixed text forms. Values are plain data for any
// thread; the process's local offset is computed once, on first use.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;
struct MessageId;

struct MsgTime {
    static const MessageId InvalidDate;  // "Invalid date '%date%'."
};

class TimeValue {
public:
    // Room that every formatter below needs in its caller's buffer.
    static constexpr int TextSize = 64;

    TimeValue() = default;
    explicit TimeValue(int64_t s) : seconds(s) {}

    int64_t Value() const { return seconds; }
    void Set(int64_t s) { seconds = s; }
    int DateOnly() const { return dateOnly; }

    static int64_t Now();
    void SetNow() { seconds = Now(); }

    void Parse(const char* text, Error* e);
    static void ParseRfc1123(int64_t& out, const char* text, Error* e);
    // Checks that "<digits> <[+-]HHMM>" starts the cursor and moves past it.
    static bool CheckSecondsAndZone(StrPtr& cursor, Error* e);

    void FormatLocal(char* buffer) const;
    void FormatUtc(char* buffer) const;
    void FormatDateLocal(char* buffer) const;
    void FormatDateUtc(char* buffer) const;
    void FormatZone(char* buffer) const;
    void FormatDiffForm(char* buffer) const;
    void FormatIso8601(char* buffer) const;
    void FormatCompactUtc(char* buffer) const;
    void FormatRfc1123(char* buffer) const;
    void FormatSecondsAndZone(StrBuf& out) const;

    static void FormatDuration(int64_t start, char* buffer, int64_t end);
    static void FormatIsoDuration(int64_t start, char* buffer, int64_t end);
    static void FormatAge(int64_t seconds, StrBuf& text, StrBuf& suffix);

    // Offset of the local zone east of UTC at this value's time, in seconds.
    int64_t LocalOffset(int* isDst) const;
    // The offset as the number whose decimal digits read HHMM (-5400 s: -130).
    static int ZoneHhmm(int64_t offsetSeconds);

    static int64_t AddLocalOffset(int64_t t);
    static int64_t SubtractLocalOffset(int64_t t);

private:
    int64_t seconds = 0;
    int dateOnly = 0;
};
