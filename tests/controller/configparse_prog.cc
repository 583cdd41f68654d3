// Parses a configuration file into a ServiceController and prints what the
// parser built, before global settings are combined with the services':
//   configparse_prog [-v level] [-n times] file
// With -n the file is parsed that many times, each into a fresh controller,
// and printed each time. Errors end the program as they end tqdctl.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controller/configparser.h"
#include "controller/server.h"
#include "controller/servicecontroller.h"

namespace {

void PrintDict(const char* title, StrBufDict* d) {
    std::printf("%s\n", title);
    StrPtr name, value;
    for (int i = 0; d && d->GetAt(i, &name, &value); ++i) std::printf("\t%s=%s\n", name.Text(), value.Text());
}

void PrintController(ServiceController& c) {
    PrintDict("global environment", c.GlobalEnvironment());
    PrintDict("global settings", c.GlobalSettings());
    for (int i = 0; i < c.ServerCount(); ++i) {
        Server* s = c.GetServer(i);
        std::printf("service %s %d %s\n", s->TypeName().Text(), s->Type(), s->Name().Text());
        PrintDict("settings", s->Settings());
        PrintDict("environment", s->Environment());
    }
}

}  // namespace

int main(int argc, char** argv) {
    int level = 0;
    int times = 1;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (std::strcmp(argv[i], "-v") == 0) level = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "-n") == 0) times = std::atoi(argv[i + 1]);
    }
    if (i + 1 != argc) {
        std::fprintf(stderr, "usage: configparse_prog [-v level] [-n times] file\n");
        return 64;
    }
    for (int n = 0; n < times; ++n) {
        FILE* f = std::fopen(argv[i], "r");
        if (!f) {
            std::perror(argv[i]);
            return 66;
        }
        ServiceController controller;
        controller.SetDebugLevel(level);
        ConfigParser parser;
        int result = parser.Parse(&controller, f, argv[i]);
        std::fclose(f);
        std::printf("result %d line %d\n", result, parser.LineNumber());
        PrintController(controller);
    }
    return 0;
}
