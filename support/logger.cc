#include "support/logger.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/error.h"
#include "support/filelock.h"
#include "support/filesys.h"

constinit Logger ProcessLogger;

namespace {

const char kDefaultTag[] = "Error";

// A log file is written by appending under a lock, so that several processes
// (and copies of the logger) may share it.
FileSys* NewLogFile(const char* path) {
    FileSys* f = FileSys::Create(FileTypeAppend);
    f->Set(StrPtr(path));
    f->SetPerm(PermReadWrite);
    return f;
}

}  // namespace

Logger::Logger(const Logger& other)
    : tag(other.tag), target(other.target), file(nullptr), callback(nullptr), userData(nullptr) {
    if (other.target == LogFile && other.file)
        file = NewLogFile(other.LogPath());
}

Logger::~Logger() {
    delete file;
}

void Logger::EnsureDefaults() {
    if (tag)
        return;
    tag = kDefaultTag;
    target = Stderr;
    delete file;
    file = nullptr;
}

void Logger::SetCallback(Callback cb, void* data) {
    callback = cb;
    userData = data;
}

void Logger::Report(Error* e, int flags) {
    EnsureDefaults();
    if (e->GetSeverity() == E_EMPTY)
        return;

    StrBuf messages;
    e->Format(&messages, (flags & Header) ? EF_INDENT | EF_NEWLINE : EF_NEWLINE);

    if (target == Syslog) {
        if (flags & Header)
            SyslogText(e->GetSeverity() == E_FATAL ? LOG_ERR : LOG_WARNING, e->FmtSeverity(), messages);
        else
            SyslogText(LOG_WARNING, nullptr, messages);
        if (flags & AlsoStderr)
            WriteStream(Stderr, messages);
        return;
    }

    if (flags & Header) {
        StrBuf text;
        text << tag << " " << e->FmtSeverity() << ":\n" << messages;
        Write(text, flags & AlsoStderr);
    } else {
        Write(messages, flags & AlsoStderr);
    }

    if ((flags & CallBack) && callback)
        callback(userData, e);
}

void Logger::ReportAndExit(Error* e) {
    if (!e->Test())
        return;
    Report(e, Header | CallBack | AlsoStderr);
    std::exit(-1);
}

void Logger::SetTarget(const char* name) {
    EnsureDefaults();
    if (!std::strcmp(name, "syslog"))
        target = Syslog;
    else if (!std::strcmp(name, "stdout"))
        target = Stdout;
    else if (!std::strcmp(name, "stderr"))
        target = Stderr;
    else
        SetLogFile(name);
}

void Logger::Write(const StrPtr& text, int alsoStderr) {
    EnsureDefaults();
    if (target == Syslog) {
        SyslogText(LOG_WARNING, nullptr, text);
        if (alsoStderr)
            WriteStream(Stderr, text);
        return;
    }

    if (file) {
        WriteLogFile(text);
        if (alsoStderr)
            WriteStream(target == Stdout ? Stdout : Stderr, text);
    } else if (target == Stdout || target == Stderr) {
        WriteStream(target, text);
    } else if (alsoStderr) {
        WriteStream(Stderr, text);
    }

    // Output redirected away from the terminal would hide the message from
    // the person at it; when both streams are the terminal, once is enough.
    if (target == Stdout && alsoStderr && !(isatty(1) && isatty(2)))
        WriteStream(Stderr, text);
}

void Logger::SetLogFile(const char* path) {
    FileSys* f = NewLogFile(path);
    Error e;
    f->MakeDirs(*f->Path(), &e);
    if (!e.Test()) {
        f->Open(FileOpenWrite, &e);
        if (!e.Test())
            f->Close(&e);
    }
    if (e.Test()) {
        // Keep writing where we wrote before: a log file that cannot be
        // opened must not take over the target it failed to replace.
        delete f;
        ProcessLogger.Report(&e, Header | CallBack);
        return;
    }
    delete file;
    file = f;
    target = LogFile;
}

bool Logger::WriteLogFile(const StrPtr& text) {
    Error e;
    file->Open(FileOpenWrite, &e);
    if (!e.Test()) {
        file->Write(text, &e);
        Error closing;
        file->Close(e.Test() ? &closing : &e);
    }
    if (!e.Test())
        return true;

    // The message itself must survive: it goes to syslog, and the person at
    // the terminal learns why the log file did not take it.
    SyslogText(LOG_WARNING, nullptr, text);
    StrBuf failure;
    e.Format(&failure, EF_NEWLINE);
    SyslogText(e.GetSeverity() == E_FATAL ? LOG_ERR : LOG_WARNING, e.FmtSeverity(), failure);
    Logger console;
    console.SetTag(tag);
    console.Report(&e, Header);
    return false;
}

void Logger::RenameLog(const char* path, Error* e) {
    if (!file)
        return;
    FileSys* to = NewLogFile(path);
    file->Rename(to, e);
    delete to;
}

int64_t Logger::LogSize() {
    if (!file)
        return 0;
    Error e;
    file->Open(FileOpenRead, &e);
    if (e.Test())
        return 0;
    int64_t size = file->GetSize();
    file->Close(&e);
    return size < 0 ? 0 : size;
}

const char* Logger::LogPath() const {
    return file ? file->Path()->Text() : nullptr;
}

void Logger::WriteStream(int which, const StrPtr& text) {
    FILE* stream = which == Stdout ? stdout : stderr;
    int fd = fileno(stream);
    // Lines of processes sharing a terminal or a log must not interleave;
    // a stream that cannot be locked is still written.
    bool locked = fd >= 0 && LockDescriptor(fd, LockExclusive, nullptr, nullptr) == 0;
    std::fputs(text.Text(), stream);
    std::fflush(stream);
    if (locked)
        LockDescriptor(fd, LockRelease, nullptr, nullptr);
}

void Logger::SyslogText(int priority, const char* severity, const StrPtr& text) {
    openlog(tag, LOG_PID, LOG_DAEMON);
    if (severity)
        syslog(priority, "%s: %s", severity, text.Text());
    else
        syslog(priority, "%s", text.Text());
    closelog();
}

const char* Logger::TagIfSet() const {
    if (!tag || !std::strcmp(tag, kDefaultTag))
        return nullptr;
    return tag;
}
