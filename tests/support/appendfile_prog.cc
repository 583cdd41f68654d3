// Child program for the append tests.
//   appendfile_prog append <log> <tag> <count>   appends "<tag> <i>" lines
//   appendfile_prog rotate <log> <target>        rotates the log to target
// Exit status 0 on success, 1 with the error text on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/error.h"
#include "support/filesys.h"

static int Fail(Error& e)
{
    StrBuf text;
    e.Format(&text);
    std::fprintf(stderr, "%s\n", text.Text());
    return 1;
}

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    Error e;
    std::unique_ptr<FileSys> log(FileSys::Create(FileTypeAppend));
    log->Set(StrPtr(argv[2]));
    if (!std::strcmp(argv[1], "append") && argc == 5) {
        log->Open(FileOpenWrite, &e);
        int count = std::atoi(argv[4]);
        for (int i = 0; i < count && !e.Test(); ++i) {
            char line[128];
            int n = std::snprintf(line, sizeof line, "%s %d\n", argv[3], i);
            log->Write(line, n, &e);
        }
        if (!e.Test())
            log->Close(&e);
        return e.Test() ? Fail(e) : 0;
    }
    if (!std::strcmp(argv[1], "rotate")) {
        std::unique_ptr<FileSys> target(FileSys::Create(FileTypeAppend));
        target->Set(StrPtr(argv[3]));
        log->Rename(target.get(), &e);
        return e.Test() ? Fail(e) : 0;
    }
    return 2;
}
