// Debug output: the effective debug levels (a thread may raise the process
// levels for itself), the printf-like writer, and TQDebugConfig, the sink that
// collects a thread's debug text line by line. Overrides and the current sink
// are per thread; a sink belongs to the thread that set it current.
#pragma once

#include "support/settingstable.h"
#include "support/strbuf.h"

class Logger;

class DebugLevels {
public:
    // The effective level of a tunable: for a debug category the larger of
    // the process value and this thread's override.
    static int Level(int index) {
        int v = SettingsTable::tunables[index].value;
        if (index < DebugCategoryCount && overrides.level[index] > v)
            return overrides.level[index];
        return v;
    }
    static int LevelByName(const char* name);

    // This thread's override of a debug category, -1 when there is none.
    static int Override(int index) { return overrides.level[index]; }

    // name=value items for debug categories only, into this thread's overrides.
    static void ApplyList(char* list);

    // Writes to the current sink of the thread (standard output without one);
    // errno is left as it was.
    static void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void PrintTimeStamp();

    // The prefix of a timed debug line: local time with nanoseconds and the process id.
    static void TimeStamp(StrBuf& out);

private:
    struct Overrides {
        int level[DebugCategoryCount];
    };
    static constexpr Overrides NoOverrides() {
        Overrides o{};
        for (int& l : o.level)
            l = -1;
        return o;
    }
    static constinit thread_local Overrides overrides;
};

class TQDebugConfig {
public:
    using Callback = void (*)(void* userData, StrBuf* line);

    TQDebugConfig();
    TQDebugConfig(const TQDebugConfig&) = delete;
    TQDebugConfig& operator=(const TQDebugConfig&) = delete;
    virtual ~TQDebugConfig();

    // Delivers the buffered line: to the callback, else (with its prefix when
    // "time" is on) to the logger, else to standard output.
    virtual void Output();
    virtual StrBuf* GetBuffer();
    // How many bytes to reserve for the next formatted piece.
    virtual int Align(int room);
    // A sink for another thread: empty buffer, no callback, its own logger copy.
    virtual TQDebugConfig* Clone();

    // The logger is borrowed; a clone owns its copy.
    void SetLogger(Logger* l) { logger = l; }
    void SetCallback(Callback cb, void* data) {
        callback = cb;
        userData = data;
    }

    static void SetCurrent(TQDebugConfig* sink);
    static TQDebugConfig* Current() { return current; }
    static TQDebugConfig* CloneCurrent();

protected:
    StrBuf* buffer;
    int widest;
    Logger* logger;
    Callback callback;
    void* userData;
    int ownsLogger;

private:
    static constinit thread_local TQDebugConfig* current;
};
