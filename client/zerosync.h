// ZeroSync: the user's zero-sync program (the TQZEROSYNC setting), run when a server reports a
// saved form that asks for it. Static; runs on the dispatch thread and waits for the
// program.
#pragma once

class Client;
class Error;

class ZeroSync {
public:
    // Runs the program for the message being dispatched; nothing when the setting is "unset".
    // The program's failure is left in e.
    static void Run(Client* c, Error* e);
};
