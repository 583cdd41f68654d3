// Prints what the settings store and host facts give in this process, for tests that need a
// working directory, environment or user ids of their own.
//   settingsstore_prog get NAME UID | save NAME VALUE UID
//       (UID >= 0: become that real user first, keeping root effective as a set-user-id run does)
//   settingsstore_prog cwd|user|host|tickets|trust
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/hostinfo.h"
#include "support/settingsstore.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* what = argv[1];
    StrBuf out;
    if (!std::strcmp(what, "get") && argc == 4) {
        int uid = std::atoi(argv[3]);
        if (uid >= 0 && setresuid(uid_t(uid), 0, 0) != 0) return 3;
        SettingsStore s;
        const char* v = s.Get(argv[2]);
        std::printf("%s\n", v ? v : "(unset)");
        return 0;
    }
    if (!std::strcmp(what, "save") && argc == 5) {
        int uid = std::atoi(argv[4]);
        if (uid >= 0 && setresuid(uid_t(uid), 0, 0) != 0) return 3;
        SettingsStore s;
        Error e;
        s.Save(argv[2], argv[3], &e);
        e.Format(&out, EF_NEWLINE);
        std::printf("%s", out.Text());
        return e.Test() ? 1 : 0;
    }
    bool ok = true;
    if (!std::strcmp(what, "cwd")) {
        Error e;
        HostInfo::GetCwd(out, &e, nullptr);
        ok = !e.Test();
    } else if (!std::strcmp(what, "user")) {
        ok = HostInfo::GetUser(out);
    } else if (!std::strcmp(what, "host")) {
        ok = HostInfo::GetHostName(out);
    } else if (!std::strcmp(what, "tickets")) {
        ok = HostInfo::GetTicketFile(out);
    } else if (!std::strcmp(what, "trust")) {
        ok = HostInfo::GetTrustFile(out);
    } else {
        return 2;
    }
    if (!ok) return 1;
    std::printf("%s\n", out.Text());
    return 0;
}
