// A client for tests of server trust: runs one command against a server with the default user
// interface (prompts read standard input) and exits with the client's final status.
//   trust_prog PORT TUNABLES FUNC [ARGS...]
// TUNABLES is a name=value list (may be empty); the trust file comes from TQTRUST.
#include <cstdio>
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
    if (argc > 4)
        api.SetArgv(argc - 4, argv + 4);
    api.Run(argv[3], &ui);
    int status = api.Final(&e);
    if (e.Test())
        Report(e);
    std::fflush(stdout);
    return status;
}
