// Writes the difference of two files to standard output: difftool_prog FLAGS A B, or
// difftool_prog -D FILE for a whole file deleted. Exit 0 when equal, 1 when they differ, 2 on error.
#include <cstdio>
#include <cstring>
#include <memory>

#include "diff/diffdriver.h"
#include "support/error.h"
#include "support/filesys.h"

namespace {

std::unique_ptr<FileSys> Open(const char* path) {
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeBinary));
    f->Set(StrPtr(path));
    return f;
}

int Fail(const Error& e) {
    StrBuf text;
    e.Format(&text);
    std::fprintf(stderr, "%s", text.Text());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    Error e;
    if (argc == 3 && std::strcmp(argv[1], "-D") == 0) {
        auto f = Open(argv[2]);
        DiffDriver driver;
        driver.UseOutput(stdout);
        driver.WriteWholeFileDeleted(f.get(), &e);
        return e.Test() ? Fail(e) : 1;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: difftool_prog FLAGS A B\n");
        return 2;
    }
    DiffFlags flags(argv[1]);
    // The files outlive the driver, which closes them.
    auto fa = Open(argv[2]), fb = Open(argv[3]);
    DiffDriver driver;
    driver.UseOutput(stdout);
    driver.OpenInputs(fa.get(), fb.get(), flags, &e);
    if (e.Test())
        return Fail(e);
    driver.Write(flags);
    std::fflush(stdout);
    return driver.IsSame() ? 0 : 1;
}
