// DebugRelay: the standard output and error of a child that runs as an owner, as pipes whose
// other ends only the controller holds, so that no owner's process ever gets root's terminal;
// what arrives is copied to the controller's own streams with control characters escaped.
// Whatever the other side writes, and however slowly the controller's streams take it, the
// copying keeps the bound it is given; what is not shown is counted and said.
// One relay per child; the controller's one thread (Attach in the child after the fork).
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class DebugRelay {
public:
    // What one call copies of each stream at most (a pipe's worth), and what is shown of each
    // stream of a child in all.
    static constexpr int SliceBytes = 64 * 1024;
    static constexpr long long ShownBytes = 1 << 20;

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
    bool IsOpen() const { return streams[0].pipe[0] >= 0 || streams[1].pipe[0] >= 0; }
    // Copies what has arrived, waiting at most ms for something to arrive: at most SliceBytes
    // of each stream, each write to the controller's streams waiting no later than `until`
    // (milliseconds of CLOCK_MONOTONIC). A stream whose output cannot be written by then, or
    // that has shown ShownBytes, shows nothing more.
    void Pump(int ms, long long until);
    // The child has ended: copies what the pipes hold by now, no later than `until`, says on each
    // stream how much of it was left out, and closes the pipes. What a descendant writes
    // meanwhile or later is not waited for.
    void Finish(long long until);

private:
    struct Stream {
        int pipe[2] = { -1, -1 }; // read end, write end
        // A character cut short at the end of a read, escaped whole once its rest arrives.
        StrBuf held;
        long long shown = 0;
        long long leftOut = 0;
        bool midLine = false; // the last byte written was not a newline
    };

    int CopyFrom(int which, int most, long long until);
    void Show(int which, const char* text, int length, long long until);
    void SayLeftOut(int which, long long until);
    void Close();

    // [0]: standard output, [1]: standard error.
    Stream streams[2];
};
