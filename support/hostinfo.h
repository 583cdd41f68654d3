// HostInfo: the host facts a client needs (working directory, host name, user, and the
// per-user ticket, trust and aliases files), read on each call. Static; any thread may call,
// but a settings store passed in belongs to the caller's thread.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class SettingsStore;

class HostInfo {
public:
    // PWD from the settings (a private store when none is given), else the process's
    // working directory, whatever its length.
    static void GetCwd(StrBuf& out, Error* e, SettingsStore* settings);
    static void GetCwd(StrBuf& out, SettingsStore* settings = nullptr);
    static bool GetHostName(StrBuf& out);
    // USER from the settings, else the login name of the real user id.
    static bool GetUser(StrBuf& out, SettingsStore* settings = nullptr);
    // The variable's value, else home + "/." + baseName; false when both are empty.
    static bool GetUserFile(const char* baseName, StrBuf& out, SettingsStore* settings, const char* variable);
    static bool GetTicketFile(StrBuf& out, SettingsStore* settings = nullptr);
    static bool GetTrustFile(StrBuf& out, SettingsStore* settings = nullptr);
    static bool GetAliasesFile(StrBuf& out, SettingsStore* settings = nullptr);
    static bool GetUid(int& out);
    static const char* OsName() { return "UNIX"; }
};
