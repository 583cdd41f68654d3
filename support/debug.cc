/*
 * Formats printf-like debug text into the sink of the calling thread and delivers it by the line.
 * Print appends each piece to the sink's buffer and calls Output once the text ends in a newline,
 * so several calls may build one line. Without a sink the text goes straight to standard output.
 * Level overrides and the current sink are thread-local: a new thread starts with neither and has
 * to set a sink current for itself.
 */
#include "support/debug.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/logger.h"

constinit thread_local DebugLevels::Overrides DebugLevels::overrides = DebugLevels::NoOverrides();
constinit thread_local TQDebugConfig* TQDebugConfig::current = nullptr;

int DebugLevels::LevelByName(const char* name) {
    int index = SettingsTable::Index(name);
    if (index < 0 || index >= SettingsTable::kIntCount)
        return 0;
    return Level(index);
}

// The list is only read, as names and values are passed on as ranges. In "a=2,b" the second item
// has no "=", so its value is the empty range at its end. Names that are unknown or not debug
// categories are skipped.
void DebugLevels::ApplyList(char* list) {
    for (const char* item = list; item;) {
        const char* comma = std::strchr(item, ',');
        const char* end = comma ? comma : item + std::strlen(item);
        const char* eq = static_cast<const char*>(std::memchr(item, '=', size_t(end - item)));
        const char* nameEnd = eq ? eq : end;
        int index = SettingsTable::IndexOf(item, int(nameEnd - item));
        if (index >= 0 && index < DebugCategoryCount)
            overrides.level[index] =
                SettingsTable::ClampedValue(SettingsTable::tunables[index], eq ? eq + 1 : end, end);
        item = comma ? comma + 1 : nullptr;
    }
}

void DebugLevels::TimeStamp(StrBuf& out) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    char text[80];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d %09d pid %d: ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(now.tv_nsec),
                  int(getpid()));
    out.Append(text);
}

void DebugLevels::PrintTimeStamp() {
    StrBuf prefix;
    TimeStamp(prefix);
    Print("%s", prefix.Text());
}

void DebugLevels::Print(const char* format, ...) {
    int savedErrno = errno;
    va_list args;
    va_start(args, format);
    TQDebugConfig* sink = TQDebugConfig::Current();
    if (!sink) {
        std::vfprintf(stdout, format, args);
        va_end(args);
        errno = savedErrno;
        return;
    }

    // The first vsnprintf uses up args, so a retry needs this copy.
    va_list again;
    va_copy(again, args);
    StrBuf* b = sink->GetBuffer();
    int start = b->Length();
    int room = sink->Align(80);
    char* at = b->Alloc(room);
    int n = at ? std::vsnprintf(at, size_t(room), format, args) : -1;
    // n excludes the null, so n equal to room is already cut short. The length returns to start
    // first because Align counts it. For 200 characters in a new sink, room is 80, n is 200 and
    // the second room 201.
    if (n >= room) {
        b->SetLength(start);
        room = sink->Align(n + 1);
        at = b->Alloc(room);
        n = at ? std::vsnprintf(at, size_t(room), format, again) : -1;
    }
    va_end(again);
    va_end(args);

    b->SetLength(start + (n > 0 ? n : 0));
    b->Terminate();
    if (b->Length() > 0 && b->Text()[b->Length() - 1] == '\n') {
        sink->Output();
        b->Clear();
    }
    errno = savedErrno;
}

TQDebugConfig::TQDebugConfig()
    : buffer(nullptr), widest(0), logger(nullptr), callback(nullptr), userData(nullptr), ownsLogger(0) {}

TQDebugConfig::~TQDebugConfig() {
    // This clears only the pointer of the destroying thread; no other thread may still have the
    // sink current.
    if (current == this)
        current = nullptr;
    delete buffer;
    if (ownsLogger)
        delete logger;
}

void TQDebugConfig::Output() {
    StrBuf* text = GetBuffer();
    if (callback) {
        callback(userData, text);
        return;
    }
    StrBuf line;
    if (DebugLevels::Level(DebugTime) > 0)
        DebugLevels::TimeStamp(line);
    line.Append(text);
    if (logger)
        logger->Write(line, 0);
    else
        std::fputs(line.Text(), stdout);
}

StrBuf* TQDebugConfig::GetBuffer() {
    if (!buffer)
        buffer = new StrBuf;
    return buffer;
}

// widest is the largest total size reserved so far. At length 30 with widest 80, a request for 80
// raises it to 110; at length 0 the next request for 80 then gets 110.
int TQDebugConfig::Align(int room) {
    int length = buffer ? buffer->Length() : 0;
    if (widest >= room + length)
        return widest - length;
    widest = room + length;
    return room;
}

TQDebugConfig* TQDebugConfig::Clone() {
    TQDebugConfig* copy = new TQDebugConfig;
    if (logger) {
        copy->logger = new Logger(*logger);
        copy->ownsLogger = 1;
    }
    return copy;
}

void TQDebugConfig::SetCurrent(TQDebugConfig* sink) {
    current = sink;
}

// Copies the calling thread's sink, so it must run before control passes to the new thread; the
// caller owns the clone.
TQDebugConfig* TQDebugConfig::CloneCurrent() {
    return current ? current->Clone() : nullptr;
}
