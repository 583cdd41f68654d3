/*
 * Answers questions about the host from the settings first and the operating system second.
 * Working directory, user name and per-user files go through StoreInUse, which takes the caller's
 * store or a private one, and a non-null value found there wins, even an empty one. Host name and
 * user id skip the settings. The user name fallback and the user id share RealUserEntry, a
 * password lookup by real user id.
 */
#include "support/hostinfo.h"

#include <cerrno>
#include <climits>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "support/settingsstore.h"

namespace {

// The caller's store, or a private one that lives as long as the call.
class StoreInUse {
public:
    explicit StoreInUse(SettingsStore* given) : store(given ? given : &own) {}
    SettingsStore* operator->() { return store; }

private:
    SettingsStore own;
    SettingsStore* store;
};

// The strings in entry point into room, so the caller must keep room alive and unchanged while
// reading them. A user id without a password entry leaves found null and gives false.
bool RealUserEntry(struct passwd* entry, std::vector<char>& room) {
    room.resize(4096);
    struct passwd* found = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles, 4096 to 8192 bytes and so on; any
    // other result ends the loop.
    while (getpwuid_r(getuid(), entry, room.data(), room.size(), &found) == ERANGE)
        room.resize(room.size() * 2);
    return found != nullptr;
}

}  // namespace

void HostInfo::GetCwd(StrBuf& out, Error* e, SettingsStore* settings) {
    StoreInUse store(settings);
    if (const char* pwd = store->Get("PWD")) {
        out.Set(pwd);
        return;
    }
    // Deep trees have working directories far longer than any fixed buffer.
    std::vector<char> room(PATH_MAX);
    while (!getcwd(room.data(), room.size())) {
        if (errno != ERANGE) {
            out.Clear();
            e->AddOsError("getcwd", "");
            return;
        }
        room.resize(room.size() * 2);
    }
    out.Set(room.data());
}

void HostInfo::GetCwd(StrBuf& out, SettingsStore* settings) {
    Error e;
    GetCwd(out, &e, settings);
}

bool HostInfo::GetHostName(StrBuf& out) {
    char name[HOST_NAME_MAX + 1] = {};
    // The call is given one byte less than the zeroed array holds, so even a cut-off name stays
    // terminated.
    if (gethostname(name, sizeof name - 1) != 0) return false;
    out.Set(name);
    return true;
}

bool HostInfo::GetUser(StrBuf& out, SettingsStore* settings) {
    StoreInUse store(settings);
    if (const char* user = store->Get("USER")) {
        out.Set(user);
        return true;
    }
    struct passwd entry {};
    std::vector<char> room;
    if (!RealUserEntry(&entry, room)) return false;
    out.Set(entry.pw_name);
    return true;
}

bool HostInfo::GetUserFile(const char* baseName, StrBuf& out, SettingsStore* settings, const char* variable) {
    StoreInUse store(settings);
    if (const char* value = store->Get(variable)) {
        out.Set(value);
        return true;
    }
    if (!SettingsStore::GetHome(out)) return false;
    out << "/." << baseName;
    return true;
}

bool HostInfo::GetTicketFile(StrBuf& out, SettingsStore* settings) {
    return GetUserFile("tqtickets", out, settings, "TQTICKETS");
}

bool HostInfo::GetTrustFile(StrBuf& out, SettingsStore* settings) {
    return GetUserFile("tqtrust", out, settings, "TQTRUST");
}

bool HostInfo::GetAliasesFile(StrBuf& out, SettingsStore* settings) {
    return GetUserFile("tqaliases", out, settings, "TQALIASES");
}

bool HostInfo::GetUid(int& out) {
    struct passwd entry {};
    std::vector<char> room;
    if (!RealUserEntry(&entry, room)) return false;
    out = int(entry.pw_uid);
    return true;
}
