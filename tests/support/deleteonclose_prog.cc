// Child program for the delete-on-close tests: creates a file object of the
// type code given in hex as the first argument at the path of the second,
// writes a byte through it, marks it delete-on-close and destroys it. A test
// runs it under strace to count the unlink calls that the destruction makes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/error.h"
#include "support/filesys.h"
#include "support/strbuf.h"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    int type = int(std::strtol(argv[1], nullptr, 16));
    FileSys* f = FileSys::Create(type);
    if (!f)
        return 3;
    f->Set(StrBuf(argv[2]));
    Error e;
    f->Open(FileOpenWrite, &e);
    f->Write("x", 1, &e);
    if (e.Test()) {
        StrBuf text;
        e.Format(&text);
        std::fputs(text.Text(), stderr);
        return 4;
    }
    f->DeleteOnClose();
    delete f;
    return 0;
}
