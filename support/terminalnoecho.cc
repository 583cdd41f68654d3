/*
 * Switches echo off on descriptor 0 and puts the saved settings back from the destructor or the
 * interrupt handler.
 */
#include "support/terminalnoecho.h"

#include <unistd.h>

#include "support/interrupt.h"

TerminalNoEcho::TerminalNoEcho() {
    // This fails when standard input is no terminal; haveSaved then stays false and Restore
    // changes nothing.
    if (tcgetattr(0, &saved) != 0) return;
    haveSaved = true;
    struct termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
    tcsetattr(0, TCSANOW, &quiet);
    InterruptHandlers::Add(Restore, this);
}

TerminalNoEcho::~TerminalNoEcho() {
    Restore(this);
    // The typed line's newline was not echoed either.
    ssize_t n = write(1, "\n", 1);
    (void)n;
    if (haveSaved) InterruptHandlers::Remove(this);
}

void TerminalNoEcho::Restore(void* self) {
    TerminalNoEcho* t = static_cast<TerminalNoEcho*>(self);
    if (t->haveSaved) tcsetattr(0, TCSANOW, &t->saved);
}
