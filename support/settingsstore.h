// SettingsStore answers what a named setting (TQPORT, TQUSER ...) is and where it came from:
// set by the program, a TQCONFIG file found upward from a directory, the environment, or the
// per-user enviro file. It reads nothing until the first lookup. A store has no lock: one
// thread at a time; the enviro-disabled switch is process-wide.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"
#include "support/vararray.h"

// Where a value came from; a file's value replaces an entry only when the entry's kind is not lower.
enum VarSource {
    VarSourceNone = 0,         // set by the program
    VarSourceConfigFile = 1,
    VarSourceSetUpper = 2,
    VarSourceEnvironment = 3,
    VarSourceEnviroFile = 4,
    VarSourceSet = 5,
    VarSourceSetLower = 6,
    VarSourceUnset = 7,        // looked up, found nowhere
    VarSourceNotLooked = 8,
};

struct SettingsVar {
    StrBuf name;
    StrBuf value;
    int kind = VarSourceNotLooked;
    StrBuf configPath;  // the file that supplied the value, or empty
    int lookedUp = 0;
};

struct MsgSettings {
    static const MessageId UnknownName;     // "Unrecognized variable name %varName%. ..."
    static const MessageId CantSetRegistry; // "Can't set registry on UNIX."
    static const MessageId EnvHidesValue;   // "Warning: environment variable hides registry ..."
};

class SettingsStore {
public:
    static constexpr int kNameCount = 54;

    SettingsStore() = default;
    SettingsStore(const SettingsStore& other);
    SettingsStore& operator=(const SettingsStore&) = delete;
    ~SettingsStore();

    // Drops every entry, so that the next lookup loads again.
    void Reset();

    SettingsVar* Lookup(const char* name);
    const char* Get(const char* name);
    int Kind(const char* name) { return Lookup(name)->kind; }
    bool FromSetCommand(const char* name);
    // As Lookup, but the environment is read again unless the value came from it or the enviro file.
    SettingsVar* LookupFresh(const char* name);
    const char* GetFresh(const char* name);
    void Set(const char* name, const char* value);

    static bool IsValidIndex(int i) { return i >= 0 && i < kNameCount; }
    void NameAt(int i, StrBuf& out);
    void ValueAt(int i, StrBuf& out);
    static bool IsRecognised(const char* name);

    void Describe(const char* name, StrBuf& out, int valueOnly);
    void DescribeAt(int i, StrBuf& out);
    void Print(const char* name, int valueOnly);
    void PrintAll(int valueOnly);

    void LoadConfig(const StrPtr& startDirectory, int warnUnknown);
    void LoadConfig(const StrPtr& startDirectory) { LoadConfig(startDirectory, 0); }
    const StrPtr& ConfigFileName() const;
    const StrArray& ConfigFiles() const { return configFiles; }
    int LoadCount() const { return loadCount; }

    StrBuf* EnviroFilePath();
    void SetEnviroFilePath(const char* path);
    void Save(const char* name, const char* value, Error* e);

    static bool GetHome(StrBuf& out);
    static void CurrentLocale(StrBuf& out);
    static bool IsEnviroFileDisabled() { return enviroDisabled != 0; }
    static void DisableEnviroFile(int on) { enviroDisabled = on; }
    void SetCharSet(int) {}
    // Off for a copy that another thread loads: the original applied the same files to the
    // process-wide tunables already, and other threads read the table meanwhile.
    void SetFeedsTunables(bool on) { feedsTunables = on; }

private:
    static const char* const names[kNameCount];
    static int enviroDisabled;

    SettingsVar* Entry(int i) const { return static_cast<SettingsVar*>(vars->Get(i)); }
    void EnsureLoaded();
    void DropEntries(int fromKind, int keepKind);
    SettingsVar* Find(const char* name) const;
    SettingsVar* FindOrAdd(const char* name);
    SettingsVar* LookupForFile(const char* name);
    void ReadEnviroFile();
    void ReadFile(const StrPtr& path, int kind, int warnUnknown, int checkOwner);
    void TakeLine(StrBuf& line, const StrPtr& path, int kind, int warnUnknown);
    bool WriteEnviro(const StrPtr& path, const char* name, const char* value, Error* e);

    VarArray* vars = nullptr;
    StrBuf configFileName;
    StrArray configFiles;
    StrBuf enviroPath;
    StrBuf configDir;  // directory of the configuration file being read
    int loadCount = 0;
    bool feedsTunables = true;
};
