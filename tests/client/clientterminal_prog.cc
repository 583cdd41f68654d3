// Runs one script command of the stand-in server through the terminal user interface, so that
// tests can watch what a command shows on a real terminal and answer its questions there.
//   clientterminal_prog ADDRESS SCRIPT-INDEX
#include <cstdio>

#include "client/clientapi.h"
#include "client/clientuserprogress.h"
#include "support/error.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: clientterminal_prog ADDRESS SCRIPT-INDEX\n");
        return 2;
    }
    ClientApi api;
    api.SetPort(argv[1]);
    api.SetCharset("none");
    Error e;
    api.Init(&e);
    if (e.Test())
        return 3;
    char* args[] = { argv[2] };
    api.SetArgv(1, args);
    ClientUserProgress ui;
    api.Run("script", &ui);
    return api.Final(&e);
}
