// TerminalNoEcho: while it lives, what is typed on standard input is not echoed (a password
// prompt); the terminal is restored when it dies or when an interrupt ends the process.
// Make it on the thread that reads the answer; one at a time per terminal.
#pragma once

#include <termios.h>

class TerminalNoEcho {
public:
    TerminalNoEcho();
    ~TerminalNoEcho();
    TerminalNoEcho(const TerminalNoEcho&) = delete;
    TerminalNoEcho& operator=(const TerminalNoEcho&) = delete;

private:
    static void Restore(void* self);

    struct termios saved {};
    bool haveSaved = false;
};
