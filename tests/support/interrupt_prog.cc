// Child program for the interrupt tests: sets up callbacks as its first
// argument asks, says "ready" on standard output and waits for SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/interrupt.h"

namespace {

void Say(const char* text)
{
    ssize_t n = write(1, text, std::strlen(text));
    (void)n;
}

void SayName(void* data)
{
    Say(static_cast<const char*>(data));
    Say("\n");
}

// Waits in the callback so that the test can send a second interrupt.
void WaitInCallback(void*)
{
    Say("in callback\n");
    for (int i = 0; i < 3000; ++i)
        usleep(10000);
    Say("callback done\n");
}

volatile sig_atomic_t ownHandlerRan = 0;
void OwnHandler(int) { ownHandlerRan = 1; }

char nameA[] = "A";
char nameB[] = "B";
char nameC[] = "C";

// Sleeps in short steps until the condition holds or about ten seconds pass.
template <class Cond> bool WaitFor(Cond cond)
{
    for (int i = 0; i < 1000 && !cond(); ++i)
        usleep(10000);
    return cond();
}

void Idle()
{
    for (int i = 0; i < 1000; ++i)
        usleep(10000);
    Say("no interrupt\n");
    std::exit(3);
}

} // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "order";

    if (!std::strcmp(mode, "order")) {
        InterruptHandlers::Add(SayName, nameA);
        InterruptHandlers::Add(SayName, nameB);
        InterruptHandlers::Add(SayName, nameC);
    } else if (!std::strcmp(mode, "remove")) {
        InterruptHandlers::Add(SayName, nameA);
        InterruptHandlers::Add(SayName, nameB);
        InterruptHandlers::Add(SayName, nameC);
        InterruptHandlers::Remove(nameB);
        InterruptHandlers::Remove(nameB);  // no such node any more
        InterruptHandlers::Remove(nullptr);
    } else if (!std::strcmp(mode, "disabled")) {
        InterruptHandlers::Add(SayName, nameA);
        InterruptHandlers::Disable();
        InterruptHandlers::Add(SayName, nameB);
    } else if (!std::strcmp(mode, "remove-disabled")) {
        InterruptHandlers::Add(SayName, nameA);
        InterruptHandlers::Add(SayName, nameB);
        InterruptHandlers::Disable();
        InterruptHandlers::Remove(nameA);
        InterruptHandlers::Enable();
    } else if (!std::strcmp(mode, "block")) {
        InterruptHandlers::Add(SayName, nameA);
        InterruptHandlers::Block();
        InterruptHandlers::Block();
        InterruptHandlers::Unblock();
        Say("ready\n");
        if (!WaitFor([] { return InterruptHandlers::IsPending(); }))
            return 3;
        Say(InterruptHandlers::IsExiting() ? "exiting\n" : "pending\n");
        InterruptHandlers::Unblock();
        InterruptHandlers::Unblock();  // never below zero
        Say("unblocked\n");
        Idle();  // the next interrupt ends the process
    } else if (!std::strcmp(mode, "second")) {
        InterruptHandlers::Add(WaitInCallback, nullptr);
    } else if (!std::strcmp(mode, "foreign")) {
        // A handler function in charge before ours stays in charge.
        signal(SIGINT, OwnHandler);
        InterruptHandlers::Install();
        InterruptHandlers::Add(SayName, nameA);
        Say("ready\n");
        if (!WaitFor([] { return ownHandlerRan != 0; }))
            return 3;
        Say("own handler\n");
        return 0;
    } else if (!std::strcmp(mode, "stress-block") || !std::strcmp(mode, "stress-add")) {
        bool add = !std::strcmp(mode, "stress-add");
        InterruptHandlers::Add(SayName, nameA);
        Say("ready\n");
        // The test sends interrupts until the process ends; every one that
        // lands outside a blocked section must end it with the callback run.
        for (long i = 0; i < 200000000L; ++i) {
            if (add) {
                InterruptHandlers::Add(SayName, nameB);
                InterruptHandlers::Remove(nameB);
            } else {
                InterruptHandlers::Block();
                InterruptHandlers::Unblock();
            }
        }
        Say("loop ended\n");
        return 4;
    } else {
        return 2;
    }
    Say("ready\n");
    Idle();
}
