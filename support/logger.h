// Logger turns an Error into text and writes it to one target: standard
// output, standard error, syslog or a log file. It owns its log file object,
// never its tag. One process-wide instance; each thread writes through its own
// copy (debug sinks clone it), so a Logger is used by one thread at a time.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;
class FileSys;

class Logger {
public:
    // An embedding application may watch every report through this.
    using Callback = void (*)(void* userData, Error* e);

    // Where the text goes. A log file replaces the target number by LogFile
    // only once it could be opened.
    enum Target { LogFile = 0, Stdout = 1, Stderr = 2, Syslog = 3 };

    // Report flags.
    enum Flags { Header = 1, CallBack = 2, AlsoStderr = 4 };

    // Constant-initialised, so that reports made during static
    // initialisation of other files already find the process logger.
    constexpr Logger() : tag("Error"), target(Stderr), file(nullptr), callback(nullptr), userData(nullptr) {}
    Logger(const Logger& other);
    Logger& operator=(const Logger&) = delete;
    ~Logger();

    // The tag is borrowed: the caller keeps it alive (normally a literal).
    void SetTag(const char* tag) { this->tag = tag; }
    const char* GetTag() const { return tag; }
    int GetTarget() const { return target; }
    void SetCallback(Callback callback, void* userData);

    void Report(Error* e, int flags);
    void ReportAndExit(Error* e);

    // "syslog", "stdout", "stderr", or the path of a log file.
    void SetTarget(const char* name);

    // Writes text that is already formatted (the debug sinks use it).
    void Write(const StrPtr& text, int alsoStderr);

    void RenameLog(const char* path, Error* e);
    int64_t LogSize();
    const char* LogPath() const;
    const char* TagIfSet() const;

private:
    // A null tag means the object was never set up: restore the defaults.
    void EnsureDefaults();
    void SetLogFile(const char* path);
    bool WriteLogFile(const StrPtr& text);
    void WriteStream(int stdoutOrStderr, const StrPtr& text);
    void SyslogText(int priority, const char* severity, const StrPtr& text);

    const char* tag;
    int target;
    FileSys* file;
    Callback callback;
    void* userData;
};

// The process-wide logger: tag "Error", standard error, until main changes it.
extern Logger ProcessLogger;
