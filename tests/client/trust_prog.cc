// A client for tests of server trust: runs one command against a server with the default user
// interface (prompts read standard input) and exits with the client's final status.
//   trust_prog PORT TUNABLES FUNC [ARGS...] [+ FUNC [ARGS...]]...
// TUNABLES is a name=value list (may be empty); the trust file comes from TQTRUST. Commands
// separated by "+" run one after another on the one connection, with the shell command of
// TRUST_PROG_BETWEEN (when set) run between each two, as a user acting between commands.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/clientapi.h"
#include "client/clientuser.h"
#include "support/settingstable.h"

namespace {

void Report(Error& e)
{
    StrBuf text;
    e.Format(&text);
    std::fprintf(stderr, "%s\n", text.Text());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    if (argv[2][0]) {
        std::string list = argv[2];
        SettingsTable::ApplyList(list.data());
    }
    ClientApi api;
    ClientUser ui;
    api.SetPort(argv[1]);
    Error e;
    api.Init(&e);
    if (e.Test()) {
        Report(e);
        return 255;
    }
    const char* between = std::getenv("TRUST_PROG_BETWEEN");
    for (int at = 3; at < argc;) {
        int end = at + 1;
        while (end < argc && std::strcmp(argv[end], "+") != 0)
            ++end;
        if (at > 3 && between && std::system(between) != 0)
            return 3;
        api.SetArgv(end - at - 1, argv + at + 1);
        api.Run(argv[at], &ui);
        at = end + 1;
    }
    int status = api.Final(&e);
    if (e.Test())
        Report(e);
    std::fflush(stdout);
    return status;
}
