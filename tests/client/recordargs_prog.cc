// A stand-in for the user's editor, diff, merge, pager and browser: appends its arguments, one
// "[arg]" per line and a "--" line after them, to the file named by TQT_RECORD. With "--cat" as
// its only argument it copies standard input to standard output with "paged: " before each line.
// With TQT_EXIT set it ends with that status.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && !std::strcmp(argv[1], "--cat")) {
        char line[4096];
        while (std::fgets(line, sizeof line, stdin))
            std::printf("paged: %s", line);
        return 0;
    }
    const char* record = std::getenv("TQT_RECORD");
    if (record) {
        FILE* f = std::fopen(record, "a");
        if (!f) return 99;
        for (int i = 1; i < argc; ++i)
            std::fprintf(f, "[%s]\n", argv[i]);
        std::fputs("--\n", f);
        std::fclose(f);
    }
    std::printf("tool output\n");
    const char* status = std::getenv("TQT_EXIT");
    return status ? std::atoi(status) : 0;
}
