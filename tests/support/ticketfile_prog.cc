// Child for the ticket file tests: one update, run under a tracer.
// Usage: ticketfile_prog PATH PORT USER TICKET [remove]. Exit 1 with the error on stderr.
#include <cstdio>
#include <cstdlib>

#include "support/error.h"
#include "support/ticketfile.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PATH PORT USER TICKET [remove]\n", argv[0]);
        return 2;
    }
    StrBuf path(argv[1]);
    TicketFile file(path);
    Error e;
    file.Update(StrPtr(argv[2]), StrPtr(argv[3]), StrPtr(argv[4]), argc > 5, &e);
    if (!e.Test()) return 0;
    StrBuf text;
    e.Format(&text);
    std::fprintf(stderr, "%s", text.Text());
    return 1;
}
