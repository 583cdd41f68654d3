// ConfigParser reads the controller's configuration file, with the files and
// directories it includes, into a ServiceController: global environment and
// settings, and one Server per service block. Every configuration error ends
// the process. One parse at a time per object; single-threaded.
#pragma once

#include <cstdio>
#include <vector>

#include "support/strbuf.h"

class ServiceController;
class StrBufDict;

// One "name = value" line as the grammar hands it over: the value is the
// scanner's malloc'd copy, and so is the name of a variable (also in `owned`);
// a setting's name is a constant text (`owned` null).
struct ConfigEntry {
    const char* name;
    char* owned;
    char* value;
};

class ConfigParser {
public:
    // How deep includes may nest; a file that includes itself fails here.
    static constexpr int kMaxIncludeDepth = 32;
    // The longest path built from a directory and one of its entries.
    static constexpr int kMaxEntryPath = 1023;

    ConfigParser();
    ~ConfigParser();
    ConfigParser(const ConfigParser&) = delete;
    ConfigParser& operator=(const ConfigParser&) = delete;

    // Reads `file` (named `path` in messages; its includes are found relative
    // to it) to its end. Returns 0; errors do not return. The caller keeps
    // `file` and closes it.
    int Parse(ServiceController* controller, FILE* file, const char* path);
    // The line being read, in the file being read.
    int LineNumber() const { return current.line; }

    // The rest serves the generated scanner and grammar.

    // Writes "<message> on line N of configuration file F." and "Aborting...",
    // then exits with status 1.
    [[noreturn]] void Fatal(const char* message);
    void NewLines(int n) { current.line += n; }
    // Reads the named file, or the *.conf files of the named directory, next.
    void Include(const char* name);
    // At the end of the file being read: resumes the file that included it
    // and returns true, or returns false at the end of the top file.
    bool EndOfFile();

    // Grammar actions. Texts passed in are the scanner's malloc'd copies and
    // are taken over; dictionaries are taken over too.
    // A setting or variable list of one entry, then further entries, each
    // replacing a value of the same name. The entry's texts are taken over.
    StrBufDict* StartList(const ConfigEntry& entry);
    void AddToList(StrBufDict* list, const ConfigEntry& entry);
    // Merges `more` into `into` (later values win) and frees `more`.
    static void Merge(StrBufDict* into, StrBufDict* more);
    void MergeGlobalEnvironment(StrBufDict* vars);
    void MergeGlobalSettings(StrBufDict* settings);
    // Service names become parts of pid file paths opened as root.
    void CheckServiceName(const char* name);
    void AddService(int type, char* name, StrBufDict* settings, StrBufDict* environment);

private:
    // One file being read: its name, line, scanner buffer, stream (null for
    // the caller's top file, which the caller closes) and include depth.
    struct Frame {
        StrBuf file;
        int line = 1;
        void* buffer = nullptr;
        FILE* stream = nullptr;
        int depth = 0;
    };

    void IncludeDirectory(const StrBuf& path, int depth);
    void IncludeFile(const StrBuf& path, int depth);
    FILE* Open(const StrBuf& path);
    void Push(Frame* f);
    void ResolveName(const char* name, StrBuf* out) const;
    void Close(Frame* f);

    ServiceController* controller = nullptr;
    void* scanner = nullptr;
    // The file being read, and below it the files that included it (and
    // directory entries still to be read).
    Frame current;
    std::vector<Frame> frames;
};
