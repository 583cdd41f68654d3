// Child program for the stash tests: keeps three strings in a TempStash (in the temporary
// directory that its environment names) with the interrupt clean-up of files on, takes one of
// them back, says "ready" and waits for SIGINT. The stash lives on the stack, so only the
// interrupt's clean-up can remove what waits.
#include <unistd.h>

#include <cstring>

#include "support/error.h"
#include "support/filesys.h"
#include "support/tempstash.h"

int main()
{
    FileSys::SetInterruptCleanup(true);
    TempStash stash;
    Error e;
    for (const char* key : { "a", "b", "c" })
        stash.Put(StrPtr(key), StrPtr(key), &e);
    StrBuf out;
    if (e.Test() || stash.Take(StrPtr("b"), &out, &e) != 1)
        return 2;
    const char ready[] = "ready\n";
    if (write(1, ready, std::strlen(ready)) < 0)
        return 2;
    // Bounded, so that a lost interrupt fails the test rather than stalls it.
    for (int i = 0; i < 6000; ++i)
        usleep(10000);
    return 3;
}
