// PtyRelay: the terminal of a program that runs in the foreground as another user than the
// caller (exec's): a pseudo-terminal of its own, whose master only the controller holds, copied
// to and from the caller's terminal (input, output, window size), so that no process of that
// user ever holds the caller's terminal. While it relays, the caller's terminal is raw (its
// interrupt, quit and end-of-file keys reach the program through the program's terminal), and
// it is put back on every way out: the end, an interrupt, a terminating signal, a stop.
// One relay at a time (its signal handlers act on the active one); the controller's one thread,
// Attach in the child after the fork.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include "support/error.h"

class PtyRelay {
public:
    PtyRelay() = default;
    ~PtyRelay();
    PtyRelay(const PtyRelay&) = delete;
    PtyRelay& operator=(const PtyRelay&) = delete;

    // A pseudo-terminal with the settings and window size of the caller's, when one of the
    // standard streams is a terminal. False when none is, and also (with e failed) when the
    // pseudo-terminal cannot be had.
    bool Open(Error* e);
    bool IsOpen() const { return master >= 0; }
    // In the child, in a session of its own and still the caller: the pseudo-terminal becomes
    // its controlling terminal and each standard stream that was a terminal; the others stay.
    bool Attach(Error* e);
    // In the parent once the program runs: the caller's terminal made raw, the signals taken.
    void Start(int pid);
    // Copies what is ready, waiting at most ms for something to be.
    void Pump(int ms);
    // waitpid on the program, with the signals that are passed on to it held meanwhile, so that
    // none is sent to an id that has been collected.
    pid_t Wait(int pid, int* status, int options);
    // The program has stopped: the caller gets its terminal back and the controller stops too;
    // once the controller is continued, so is the program. A caller without job control (it
    // ignores the stop signal) is not stopped, and the program is left as it is.
    void Suspend();
    // The program has ended: what its terminal still holds is copied, for a short time at most
    // (a process it left behind may keep the terminal open and writing), then the caller's
    // terminal and signals are put back and the pseudo-terminal closed.
    void Finish();

private:
    static void OnWindowChange(int sig);
    static void OnEnd(int sig);
    static void OnStop(int sig);
    static void OnInterrupt(void* relay);

    void PickCallerTerminal();
    void CopyWindowSize();
    void TakeSignals();
    void PutBackSignals();
    void MakeRaw();
    void PutBack(int when);
    bool CopyOutput();
    void WriteOut(const char* data, size_t length);
    void ReadInput();
    void SendInput();
    void EndInput();
    void Drain();
    void Close();

    int master = -1;
    // The caller's standard input when it is a terminal: read raw and passed on.
    int input = -1;
    // The caller's terminal that gets the output: its first terminal stream open for writing.
    int output = -1;
    // The caller's terminal whose window size the program's follows.
    int sizeFrom = -1;
    bool terminalStream[3] = {};
    struct termios saved {};
    struct termios raw {};
    volatile sig_atomic_t isRaw = 0;
    // The program's process id until it has been collected.
    volatile sig_atomic_t program = 0;
    // Written by the window-change handler; read by Pump.
    int wake[2] = { -1, -1 };
    bool started = false;
    bool stopHandled = false;
    bool outputEnded = false;
    bool inputEnded = false;
    // Input read from the caller and not yet taken by the program's terminal.
    char pending[4096];
    size_t pendingFrom = 0;
    size_t pendingTo = 0;
    // The last byte passed on, to tell whether the program's line is empty.
    unsigned char lastInput = '\n';
    struct sigaction savedActions[5] {};
    sigset_t savedMask {};
};
