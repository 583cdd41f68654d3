#include "controller/ptyrelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "support/interrupt.h"
#include "support/stopwatch.h"

namespace {

// The signals the relay takes while it runs, in the order of PtyRelay::savedActions.
constexpr int kTaken[] = { SIGWINCH, SIGTSTP, SIGTERM, SIGHUP, SIGQUIT };
constexpr size_t kTakenCount = sizeof kTaken / sizeof kTaken[0];

// Once the program has ended, what its terminal still holds is copied until the terminal has
// been quiet this long, or at most for the longer time: a process that the program left
// behind may keep the terminal open, or keep writing, for as long as it likes.
constexpr int kDrainQuietMs = 100;
constexpr long long kDrainMs = 1000;

// The relay whose terminal the signal handlers put back.
PtyRelay* active = nullptr;

void TakenSet(sigset_t* set)
{
    sigemptyset(set);
    for (int sig : kTaken)
        sigaddset(set, sig);
}

void CloseFd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

bool Writable(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// The program's end of the pseudo-terminal, opened through the master (no name to look up
// where another terminal could stand); by its name on kernels without that.
int OpenPeer(int master)
{
    int peer = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY);
    if (peer >= 0 || (errno != EINVAL && errno != ENOTTY))
        return peer;
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0)
        return -1;
    return open(name, O_RDWR | O_NOCTTY);
}

} // namespace

PtyRelay::~PtyRelay() { Close(); }

bool PtyRelay::Open(Error* e)
{
    Close();
    PickCallerTerminal();
    if (!terminalStream[0] && !terminalStream[1] && !terminalStream[2])
        return false;
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
        e->AddOsError("open", "/dev/ptmx");
        Close();
        return false;
    }
    // The program's terminal starts as the caller's was: its keys, its line editing.
    if (input >= 0) {
        tcsetattr(master, TCSANOW, &saved);
        raw = saved;
        cfmakeraw(&raw);
    }
    CopyWindowSize();
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return true;
}

void PtyRelay::PickCallerTerminal()
{
    for (int fd = 0; fd <= 2; ++fd)
        terminalStream[fd] = isatty(fd) != 0;
    input = terminalStream[0] && tcgetattr(0, &saved) == 0 ? 0 : -1;
    output = -1;
    sizeFrom = -1;
    for (int fd : { 1, 2, 0 })
        if (terminalStream[fd] && Writable(fd)) {
            output = fd;
            break;
        }
    for (int fd : { output, 0, 1, 2 })
        if (fd >= 0 && terminalStream[fd]) {
            sizeFrom = fd;
            break;
        }
}

bool PtyRelay::Attach(Error* e)
{
    int terminal = OpenPeer(master);
    if (terminal < 0) {
        e->AddOsError("open", "pseudo-terminal");
        return false;
    }
    if (ioctl(terminal, TIOCSCTTY, 0) < 0) {
        e->AddOsError("ioctl", "TIOCSCTTY");
        return false;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (!terminalStream[fd])
            continue;
        int r;
        do
            r = dup2(terminal, fd);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            e->AddOsError("dup2", "pseudo-terminal");
            return false;
        }
    }
    if (terminal > 2)
        close(terminal);
    CloseFd(&master);
    return true;
}

void PtyRelay::Start(int pid)
{
    program = pid;
    active = this;
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0)
        wake[0] = wake[1] = -1;
    started = true;
    InterruptHandlers::Add(OnInterrupt, this);
    TakeSignals();
    MakeRaw();
    CopyWindowSize();
}

void PtyRelay::Pump(int ms)
{
    bool hasPending = pendingFrom < pendingTo;
    // A terminal that every holder has closed reports a hang-up at once: it is not waited on.
    struct pollfd ready[3] = {
        { wake[0], POLLIN, 0 },
        { outputEnded ? -1 : master, short(POLLIN | (hasPending ? POLLOUT : 0)), 0 },
        { input >= 0 && !inputEnded && !hasPending ? input : -1, POLLIN, 0 },
    };
    if (poll(ready, 3, ms) < 0)
        return;
    if (ready[0].revents) {
        char drained[64];
        while (read(wake[0], drained, sizeof drained) > 0) {
        }
        CopyWindowSize();
    }
    // A closed terminal may be opened again (the program opens /dev/tty): one read tells.
    if (outputEnded || ready[1].revents)
        CopyOutput();
    if (ready[2].revents)
        ReadInput();
    if (pendingFrom < pendingTo)
        SendInput();
}

pid_t PtyRelay::Wait(int pid, int* status, int options)
{
    sigset_t taken, before;
    TakenSet(&taken);
    sigprocmask(SIG_BLOCK, &taken, &before);
    pid_t r = waitpid(pid, status, options);
    int error = errno;
    if (r == pid && !WIFSTOPPED(*status))
        program = 0;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return r;
}

void PtyRelay::Suspend()
{
    if (stopHandled)
        raise(SIGTSTP);
}

void PtyRelay::Finish()
{
    if (!IsOpen())
        return;
    if (started)
        Drain();
    Close();
}

// A window change of the caller's terminal: Pump passes it on.
void PtyRelay::OnWindowChange(int)
{
    int error = errno;
    if (active && active->wake[1] >= 0) {
        ssize_t ignored = write(active->wake[1], "w", 1);
        (void)ignored;
    }
    errno = error;
}

// A signal that ends the controller: the program gets it too, and the caller its terminal
// as it was; then the controller ends by the signal as it would have without the relay.
void PtyRelay::OnEnd(int sig)
{
    if (active) {
        if (active->program > 0)
            kill(active->program, sig);
        active->PutBack(TCSANOW);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// The controller is stopped: the caller's terminal is put back first, and made raw again, and
// the program continued, once the controller runs again.
void PtyRelay::OnStop(int)
{
    int error = errno;
    if (active)
        active->PutBack(TCSANOW);
    struct sigaction fallback {}, handler;
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGTSTP, &fallback, &handler);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sigaction(SIGTSTP, &handler, nullptr);
    if (active) {
        active->MakeRaw();
        if (active->program > 0)
            kill(active->program, SIGCONT);
        // The window may have changed meanwhile.
        OnWindowChange(SIGWINCH);
    }
    errno = error;
}

void PtyRelay::OnInterrupt(void* relay)
{
    static_cast<PtyRelay*>(relay)->PutBack(TCSANOW);
}

void PtyRelay::CopyWindowSize()
{
    struct winsize size;
    if (master >= 0 && sizeFrom >= 0 && ioctl(sizeFrom, TIOCGWINSZ, &size) == 0)
        ioctl(master, TIOCSWINSZ, &size);
}

// What the caller ignores stays ignored (an end of its terminal that it does not want to end
// on; a stop where it has no job control to continue it); the rest reach the handlers, even
// when the caller blocked them.
void PtyRelay::TakeSignals()
{
    static_assert(sizeof savedActions / sizeof savedActions[0] == kTakenCount);
    sigset_t taken;
    TakenSet(&taken);
    for (size_t i = 0; i < kTakenCount; ++i) {
        int sig = kTaken[i];
        sigaction(sig, nullptr, &savedActions[i]);
        bool ignored = !(savedActions[i].sa_flags & SA_SIGINFO) && savedActions[i].sa_handler == SIG_IGN;
        if (ignored && sig != SIGWINCH)
            continue;
        struct sigaction act {};
        act.sa_handler = sig == SIGWINCH ? OnWindowChange : sig == SIGTSTP ? OnStop : OnEnd;
        act.sa_mask = taken;
        act.sa_flags = SA_RESTART;
        sigaction(sig, &act, nullptr);
        if (sig == SIGTSTP)
            stopHandled = true;
    }
    sigprocmask(SIG_UNBLOCK, &taken, &savedMask);
}

void PtyRelay::PutBackSignals()
{
    for (size_t i = 0; i < kTakenCount; ++i)
        sigaction(kTaken[i], &savedActions[i], nullptr);
    sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    stopHandled = false;
}

void PtyRelay::MakeRaw()
{
    if (input >= 0 && tcsetattr(input, TCSADRAIN, &raw) == 0)
        isRaw = 1;
}

// Called from signal handlers too.
void PtyRelay::PutBack(int when)
{
    if (isRaw) {
        tcsetattr(input, when, &saved);
        isRaw = 0;
    }
}

// One read of what the program's terminal wrote, all of it passed to the caller's terminal.
// A terminal that every holder has closed reads as an error (EIO): nothing more comes unless
// it is opened again.
bool PtyRelay::CopyOutput()
{
    char chunk[16384];
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0) {
        outputEnded = true;
        return false;
    }
    outputEnded = false;
    WriteOut(chunk, size_t(n));
    return true;
}

// A short write is continued; a caller's terminal that fails (it hung up) gets nothing more.
void PtyRelay::WriteOut(const char* data, size_t length)
{
    while (length > 0 && output >= 0) {
        ssize_t n = write(output, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd room = { output, POLLOUT, 0 };
            poll(&room, 1, 100);
            continue;
        }
        if (n <= 0) {
            output = -1;
            return;
        }
        data += n;
        length -= size_t(n);
    }
}

void PtyRelay::ReadInput()
{
    ssize_t n = read(input, pending, sizeof pending);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        EndInput();
        return;
    }
    pendingFrom = 0;
    pendingTo = size_t(n);
}

// The program's terminal takes what it has room for; the rest waits, and so does the caller's
// input, so that a program that does not read holds nothing but its own input.
void PtyRelay::SendInput()
{
    ssize_t n = write(master, pending + pendingFrom, pendingTo - pendingFrom);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        pendingFrom = pendingTo = 0;
        return;
    }
    pendingFrom += size_t(n);
    lastInput = static_cast<unsigned char>(pending[pendingFrom - 1]);
    if (pendingFrom == pendingTo)
        pendingFrom = pendingTo = 0;
}

// The caller's input has ended (its terminal hung up): the program reads the end of its input
// as from a terminal, the end-of-file character at the start of a line (after one more that
// hands over a line already begun). A program that reads its terminal raw gets nothing.
void PtyRelay::EndInput()
{
    inputEnded = true;
    struct termios modes;
    if (tcgetattr(master, &modes) < 0 || !(modes.c_lflag & ICANON))
        return;
    unsigned char eof = modes.c_cc[VEOF];
    bool lineEmpty = lastInput == '\n' || lastInput == '\r' || lastInput == eof ||
                     (modes.c_cc[VEOL] && lastInput == modes.c_cc[VEOL]);
    pendingFrom = pendingTo = 0;
    if (!lineEmpty)
        pending[pendingTo++] = char(eof);
    pending[pendingTo++] = char(eof);
}

void PtyRelay::Drain()
{
    long long until = MonotonicMs() + kDrainMs;
    for (;;) {
        long long left = until - MonotonicMs();
        if (left <= 0)
            return;
        struct pollfd ready = { master, POLLIN, 0 };
        int r = poll(&ready, 1, int(std::min<long long>(left, kDrainQuietMs)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || !CopyOutput())
            return;
    }
}

void PtyRelay::Close()
{
    if (started) {
        PutBack(TCSADRAIN);
        PutBackSignals();
        InterruptHandlers::Remove(this);
        started = false;
    }
    if (active == this)
        active = nullptr;
    CloseFd(&master);
    CloseFd(&wake[0]);
    CloseFd(&wake[1]);
    program = 0;
    input = output = sizeFrom = -1;
    outputEnded = inputEnded = false;
    pendingFrom = pendingTo = 0;
    lastInput = '\n';
}
