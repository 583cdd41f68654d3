// DebugRelay: the standard output and error of a child that runs as an owner, as pipes whose
// other ends only the controller holds, so that no owner's process ever gets root's terminal;
// what arrives is copied to the controller's own streams with control characters escaped.
// One relay per child; the controller's one thread (Attach in the child after the fork).
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class DebugRelay {
public:
    DebugRelay() = default;
    ~DebugRelay();
    DebugRelay(const DebugRelay&) = delete;
    DebugRelay& operator=(const DebugRelay&) = delete;

    // Both pipes; false, with e failed, when they cannot be made.
    bool Open(Error* e);
    // In the child: the pipes become its standard error, and its standard output unless that
    // goes elsewhere; the relay's own descriptors are closed.
    void Attach(bool output);
    // In the parent once the child runs: only the reading ends stay.
    void Detach();
    bool IsOpen() const { return fds[0][0] >= 0 || fds[1][0] >= 0; }
    // Copies what has arrived, waiting at most ms for something to arrive.
    void Pump(int ms);
    // The child has ended: copies what is there without waiting and closes the pipes. What a
    // descendant still writes later is not waited for.
    void Finish();

private:
    void CopyFrom(int which);
    void Close();

    // [0]: standard output, [1]: standard error; each a pipe (read end, write end).
    int fds[2][2] = { { -1, -1 }, { -1, -1 } };
    // A lead byte held back until its continuation arrives, so that an escaped character is
    // never split between two reads.
    StrBuf held[2];
};
