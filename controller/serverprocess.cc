// The process side of Server: pid files, children switched to the service
// owner, and the start, stop, status and exec operations built on them.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "controller/arglist.h"
#include "controller/debugrelay.h"
#include "controller/msgs.h"
#include "controller/privileges.h"
#include "controller/ptyrelay.h"
#include "controller/server.h"
#include "controller/servers.h"
#include "controller/servicecontroller.h"
#include "support/interrupt.h"
#include "support/logger.h"
#include "support/settingstable.h"
#include "support/stopwatch.h"

extern char** environ;

namespace {

// Another tqdctl holds the service's lock past the bound of the wait for it.
const MessageId ServiceBusy = {
    MakeMessageCode(E_FAILED, 2, 1, 7, 224),
    "'%name%' %type% service is busy: another tqdctl is starting or stopping it. Try again later."
};

// How often a held start lock is tried again.
constexpr int LockRetryMillis = 50;

// A pid file holds one decimal number and a newline.
constexpr int MaxPidFileBytes = 64;
// Checks of a gateway that was asked to stop through its marker.
constexpr int GatewayStopChecks = 32;
// An operation run as the owner reports errno as exit status base + errno,
// and a code of its own (-1 to -OwnerOpOwnCodes) as base + code; status 1 is
// the child's own failure to become the owner.
constexpr int OwnerOpStatusBase = 100;
constexpr int OwnerOpOwnCodes = 32;

int DebugLevelOf(ServiceController* c)
{
    return c ? c->DebugLevel() : 0;
}

// The debug output of the one child being waited for (the controller waits for one at a time).
DebugRelay childOutput;
// The terminal of exec's program when it runs as another user than the caller.
PtyRelay callerTerminal;

// The child has ended, or never ran: what it wrote is copied, and the caller's terminal put back.
// `until`: how long copying what the child wrote may hold the controller (see DebugRelay).
void FinishRelays(long long until)
{
    childOutput.Finish(until);
    callerTerminal.Finish();
}

// The decimal process id of a pid file's first line; 0 for anything that is
// not a plain number above 1, which must never reach kill (0 and -1 address
// groups of processes).
int ParsePid(const char* text, int length)
{
    int end = 0;
    while (end < length && text[end] != '\n')
        ++end;
    if (end == 0 || end > 10)
        return 0;
    long long value = 0;
    for (int i = 0; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        value = value * 10 + (text[i] - '0');
    }
    return value > 1 && value <= INT_MAX ? int(value) : 0;
}

// Reads at most size - 1 bytes of a file that must be a regular one; with
// `mtime` its modification time is stored there.
int ReadSmallFile(const char* path, char* buffer, int size, int flags,
                  struct timespec* mtime = nullptr)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (mtime)
        *mtime = st.st_mtim;
    int have = 0;
    while (have < size - 1) {
        ssize_t n = read(fd, buffer + have, size_t(size - 1 - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += int(n);
    }
    close(fd);
    buffer[have] = 0;
    return have;
}

// The text of /proc/PID/<name>, at most size - 1 bytes; -1 when it cannot be read.
int ReadProcessFile(int pid, const char* name, char* buffer, int size)
{
    StrBuf path("/proc/");
    path.AppendInt(pid);
    path.Append("/");
    path.Append(name);
    return ReadSmallFile(path.Text(), buffer, size, 0);
}

// The fields of /proc/PID/stat from the ')' that ends the command name on (the name may hold
// ')' and blanks, so it is the last one); null when the file cannot be read.
const char* StatFields(int pid, char* buffer, int size)
{
    if (ReadProcessFile(pid, "stat", buffer, size) <= 0)
        return nullptr;
    return std::strrchr(buffer, ')');
}

int64_t Nanoseconds(const struct timespec& t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The length of the clock tick in which process start times are counted.
int64_t TickNs()
{
    long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? 1000000000 / hz : 10000000;
}

// When the process started, in nanoseconds of the boot-time clock (the
// "starttime" field of /proc/PID/stat, in clock ticks, so up to one tick
// before the real start); -1 when unknown.
int64_t ProcessStartBootNs(int pid)
{
    char buffer[1024];
    const char* p = StatFields(pid, buffer, sizeof buffer);
    if (!p)
        return -1;
    // The start time is the 20th field after the name.
    for (int field = 0; field < 20; ++field) {
        p = std::strchr(p + 1, ' ');
        if (!p)
            return -1;
    }
    char* end = nullptr;
    unsigned long long ticks = std::strtoull(p + 1, &end, 10);
    long hz = sysconf(_SC_CLK_TCK);
    if (end == p + 1 || hz <= 0)
        return -1;
    return int64_t(ticks / (unsigned long long)hz) * 1000000000 +
           int64_t(ticks % (unsigned long long)hz) * (1000000000 / hz);
}

// How far the wall clock is ahead of the boot-time clock. The two are read
// between two readings of the boot-time clock that lie close together, so
// that a preemption between the readings (a loaded machine) cannot shift the
// difference; false when no such pair was had.
bool WallMinusBoot(int64_t* offset)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec before, wall, after;
        if (clock_gettime(CLOCK_BOOTTIME, &before) < 0 || clock_gettime(CLOCK_REALTIME, &wall) < 0 ||
            clock_gettime(CLOCK_BOOTTIME, &after) < 0)
            return false;
        int64_t spread = Nanoseconds(after) - Nanoseconds(before);
        if (spread >= 0 && spread < 1000000) {
            *offset = Nanoseconds(wall) - (Nanoseconds(before) + spread / 2);
            return true;
        }
    }
    return false;
}

// A pid file is written after its process has started: the controller writes
// it a second after the start. A process of that id that started later than
// the file was last written took the id over after the service ended, and is
// not the service. Start times are counted in clock ticks: a process whose
// start lies within one tick before the file's time may have started after it,
// and is not taken for the service either (no pid file of ours is that close
// to its process's start). The file's time (wall clock) is compared on the
// boot-time clock, on which start times are counted. A process whose start
// cannot be read is left to ProcessBelongs, which reads the same table.
bool StartedAfter(int pid, const struct timespec& written)
{
    int64_t started = ProcessStartBootNs(pid);
    int64_t offset = 0;
    if (started < 0)
        return false;
    if (!WallMinusBoot(&offset))
        return true;
    int64_t writtenBoot = Nanoseconds(written) - offset;
    return started + TickNs() > writtenBoot;
}

// Writes all of `text`; a short write is continued, so that a failure reports
// its own cause (no space, file too large) instead of a stale errno.
bool WriteAll(int fd, const StrBuf& text)
{
    int done = 0;
    while (done < text.Length()) {
        ssize_t n = write(fd, text.Text() + done, size_t(text.Length() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += int(n);
    }
    return true;
}

int CreateMarker(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

int RemoveMarker(const char* path)
{
    return unlink(path) < 0 && errno != ENOENT ? errno : 0;
}

int Dup2Retry(int from, int to)
{
    int r;
    do
        r = dup2(from, to);
    while (r < 0 && errno == EINTR);
    return r;
}

// Where a child keeps the pipe that reports its setup to the parent.
constexpr int kReportFd = 3;

// Every descriptor above the standard three but `keep`, which moves to kReportFd: a service
// started by root must not inherit one of root's open files, wherever its number lies.
void CloseInheritedDescriptors(int keep)
{
    if (keep != kReportFd) {
        Dup2Retry(keep, kReportFd);
        close(keep);
        fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
    }
    if (close_range(kReportFd + 1, ~0u, 0) == 0)
        return;
    struct rlimit limit;
    long top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                   ? long(limit.rlim_cur) : 65536;
    for (long fd = kReportFd + 1; fd < top; ++fd)
        close(int(fd));
}

void SetSignalDefault(int sig)
{
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
}

// A program must not inherit what the caller of a set-user-id copy chose for
// its signals (ignored ones survive exec): every catchable signal goes back
// to its default and none stays blocked. Numbers that the C library keeps for
// itself refuse the change, which is harmless.
void ResetAllSignals()
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            SetSignalDefault(sig);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
}

void PauseMs(int ms)
{
    struct timespec t = { ms / 1000, long(ms % 1000) * 1000000L };
    nanosleep(&t, nullptr);
}

// True when the child has been stopped; it is not collected.
bool ChildStopped(int pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, id_t(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) < 0)
        return false;
    return info.si_pid == pid && info.si_code == CLD_STOPPED;
}

// A child that has ended, or was killed, is ours to collect at once, unless another process
// traces it: the kernel shows a tracee's end to its tracer alone, which may keep it from us as
// long as it likes (an owner may trace what root runs as the owner). Past this grace the child
// is given up on: reported as not ended and never waited for again (what is left of it falls
// to init once the controller exits).
constexpr long long ChildGraceMs = 3000;

const MessageId ChildHeld = {
    MakeMessageCode(E_FAILED, 1, 1, 7, 229),
    "Process %pid% was not seen to end; another process may hold it. It is left behind."
};

// The one child being waited for (the controller waits for one at a time): its setup report,
// its captured output and its end are all waited for within one deadline from its start, and,
// once it has been killed or has ended, within the grace alone.
struct WatchedChild {
    int pid = 0;
    long long deadline = 0;
    long long graceFrom = -1; // when it was killed or seen ended; -1 before
};
WatchedChild watched;

// `latest`, when not 0, is a deadline that the child's own may not pass.
void WatchNewChild(int pid, long long latest = 0)
{
    long long deadline = MonotonicMs() + Server::ChildDeadlineMs();
    watched = { pid, latest > 0 && latest < deadline ? latest : deadline, -1 };
}

WatchedChild& Watched(int pid)
{
    if (watched.pid != pid)
        WatchNewChild(pid);
    return watched;
}

// The grace of the child starts now unless it has started already.
void StartGrace(int pid)
{
    WatchedChild& child = Watched(pid);
    if (child.graceFrom < 0)
        child.graceFrom = MonotonicMs();
}

bool GraceOver(int pid)
{
    WatchedChild& child = Watched(pid);
    return child.graceFrom >= 0 && MonotonicMs() - child.graceFrom >= ChildGraceMs;
}

// How long copying what the child writes may hold the controller: to the child's deadline while
// it runs within one, to the end of its grace once that has begun, and otherwise (a run that
// only bounds each wait, a child just collected) for a grace from now.
long long RelayUntil(int pid, bool bounded)
{
    WatchedChild& child = Watched(pid);
    if (child.graceFrom >= 0)
        return child.graceFrom + ChildGraceMs;
    return bounded ? child.deadline : MonotonicMs() + ChildGraceMs;
}

// True when our child has ended (a zombie) but its end may not have reached us; false when
// that cannot be read.
bool ChildEnded(int pid)
{
    char buffer[1024];
    const char* p = StatFields(pid, buffer, sizeof buffer);
    return p && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X');
}

// A child that runs as root (an FTP gateway's) is ended with root's rights. From here on the
// waits on it last the grace at most.
void KillChild(int pid)
{
    Error ignored;
    bool raised = Privileges::Raise(&ignored);
    kill(pid, SIGKILL);
    if (raised)
        Privileges::Drop(&ignored);
    StartGrace(pid);
}

// While the controller waits for a child in a session of its own, an
// interrupt of the controller is passed on to it.
class ForwardInterrupt {
public:
    explicit ForwardInterrupt(int child) : pid(child) { InterruptHandlers::Add(Server::InterruptChild, &pid); }
    ~ForwardInterrupt() { InterruptHandlers::Remove(&pid); }
    ForwardInterrupt(const ForwardInterrupt&) = delete;
    ForwardInterrupt& operator=(const ForwardInterrupt&) = delete;

private:
    int pid;
};

// What a captured run may hand back; more is read and dropped.
constexpr int MaxCapturedBytes = 1 << 20;

enum ChildRead { ChildReadEnded, ChildReadHalted, ChildReadFailed };

// What a child writes into a pipe, until it closes its end (Ended), stops or outlasts its
// deadline (Halted), or the read fails; at most MaxCapturedBytes are kept. Once the child has
// ended or been killed, a pipe that stays open (a descendant, or a tracer, holds it) is read
// for the grace only. A relay of the child's streams is kept flowing meanwhile.
ChildRead ReadFromChild(int fd, int pid, StrBuf* out, DebugRelay* relay)
{
    char chunk[4096];
    for (;;) {
        if (ChildEnded(pid))
            StartGrace(pid);
        WatchedChild& child = Watched(pid);
        bool late = child.graceFrom >= 0 ? GraceOver(pid) : MonotonicMs() >= child.deadline;
        if (late || ChildStopped(pid))
            return ChildReadHalted;
        if (relay)
            relay->Pump(0, RelayUntil(pid, true));
        struct pollfd ready = { fd, POLLIN, 0 };
        int r = poll(&ready, 1, 100);
        if (r == 0 || (r < 0 && errno == EINTR))
            continue;
        ssize_t n = r < 0 ? -1 : read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? ChildReadEnded : ChildReadFailed;
        if (out->Length() < MaxCapturedBytes)
            out->Append(chunk, int(n));
    }
}

} // namespace

// ---- pid files

void Server::PidFilePath(StrBuf* out)
{
    if (controller)
        out->Set(controller->PidDirectory());
    else
        out->Set("/var/run");
    out->Append("/");
    out->Append(typeName);
    out->Append(".");
    out->Append(name);
    out->Append(".pid");
}

void Server::WritePid(int pid, Error* e)
{
    StrBuf path, temp, text;
    PidFilePath(&path);
    temp.Set(path);
    temp.Append(".");
    temp.AppendInt(getpid());
    temp.Append(".tmp");
    text.AppendInt(pid);
    text.Append("\n");

    if (!Privileges::Raise(e))
        return;
    // A fresh file beside the old one, renamed over it: readers never see a
    // partial file, and a link planted at the pid file's name is replaced
    // instead of followed. The mode does not depend on the caller's umask.
    unlink(temp.Text());
    int fd = open(temp.Text(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        e->AddOsError("open for write", temp.Text());
    } else {
        bool ok = fchmod(fd, 0644) == 0;
        if (!ok)
            e->AddOsError("chmod", temp.Text());
        if (ok && !WriteAll(fd, text)) {
            e->AddOsError("write", temp.Text());
            ok = false;
        }
        if (close(fd) < 0 && ok) {
            e->AddOsError("close", temp.Text());
            ok = false;
        }
        if (ok && rename(temp.Text(), path.Text()) < 0) {
            e->AddOsError("rename", path.Text());
            ok = false;
        }
        if (!ok)
            unlink(temp.Text());
    }
    Privileges::Drop(e);
}

int Server::ReadPid(Error* e)
{
    StrBuf path;
    PidFilePath(&path);
    // Pid files are readable by everyone: a copy that cannot take root back
    // still reads its own service's file with the caller's rights.
    Privileges::Raise(e);
    char buffer[MaxPidFileBytes];
    struct timespec written = {};
    int n = ReadSmallFile(path.Text(), buffer, sizeof buffer, O_NOFOLLOW, &written);
    if (n < 0)
        e->AddOsError("open for read", path.Text());
    Privileges::Drop(e);
    int pid = n > 0 ? ParsePid(buffer, n) : 0;
    // An id taken over by a later process names nothing of this service: a
    // stop must not signal that process, nor a status call it running.
    return pid && StartedAfter(pid, written) ? 0 : pid;
}

void Server::RemovePidFile()
{
    Error ignored;
    StrBuf path;
    PidFilePath(&path);
    // Without root the caller's own rights decide.
    Privileges::Raise(&ignored);
    unlink(path.Text());
    Privileges::Drop(&ignored);
}

int Server::LockStart(Error* e)
{
    StrBuf path;
    PidFilePath(&path);
    path.Append(".lock");
    // A copy that cannot take root back cannot start anything either (its
    // child fails to become the owner): it goes on without the lock.
    Error noRoot;
    if (!Privileges::Raise(&noRoot))
        return -1;
    int fd = -1;
    // The holder removes the file before it lets go, so that none is left
    // behind: a lock taken on a file that is no longer at the path is taken
    // again on the new one.
    while (fd < 0) {
        fd = open(path.Text(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            e->AddOsError("open for write", path.Text());
            break;
        }
        struct stat held, named;
        if (!TakeLock(fd)) {
            close(fd);
            fd = -1;
            if (errno == EWOULDBLOCK) {
                AddServiceMessage(ServiceBusy, e);
                break;
            }
            e->AddOsError("flock", path.Text());
            break;
        }
        if (fstat(fd, &held) < 0) {
            e->AddOsError("flock", path.Text());
            close(fd);
            fd = -1;
            break;
        }
        if (!S_ISREG(held.st_mode)) {
            errno = EINVAL;
            e->AddOsError("open for write", path.Text());
            close(fd);
            fd = -1;
            break;
        }
        if (lstat(path.Text(), &named) < 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino) {
            close(fd);
            fd = -1;
        }
    }
    Privileges::Drop(e);
    return fd;
}

// The holder may be stopped by its caller, or wait for a server itself: the
// lock is waited for as long as one client command may take, no longer.
// False with errno (EWOULDBLOCK: still held).
bool Server::TakeLock(int fd)
{
    long long limit = ChildDeadlineMs();
    long long start = MonotonicMs();
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (MonotonicMs() - start >= limit) {
            errno = EWOULDBLOCK;
            return false;
        }
        PauseMs(LockRetryMillis);
    }
}

void Server::UnlockStart(int lock)
{
    if (lock < 0)
        return;
    StrBuf path;
    PidFilePath(&path);
    path.Append(".lock");
    Error ignored;
    Privileges::Raise(&ignored);
    unlink(path.Text());
    Privileges::Drop(&ignored);
    close(lock);
}

// ---- whose process

bool Server::AcceptsProcessUid(int processUid)
{
    return processUid == uid;
}

bool Server::ProcessBelongs(int pid)
{
    if (pid <= 1)
        return false;
    if (uid == 0) {
        Error ignored;
        LookupOwner(&ignored);
        if (ignored.Test())
            return false;
    }
    char buffer[4096];
    if (ReadProcessFile(pid, "status", buffer, sizeof buffer) <= 0)
        return false;
    // A zombie has ended; it only waits for its parent.
    const char* state = std::strstr(buffer, "\nState:");
    if (state) {
        state += 7;
        while (*state == ' ' || *state == '\t')
            ++state;
        if (*state == 'Z' || *state == 'X')
            return false;
    }
    const char* line = std::strstr(buffer, "\nUid:");
    if (!line)
        return false;
    long real = std::strtol(line + 5, nullptr, 10);
    return AcceptsProcessUid(int(real));
}

// ---- children

void Server::BuildChildEnvironment()
{
    StrBufDict env;
    env.FindOrAdd(StrPtr("HOME"))->Set(home);
    env.FindOrAdd(StrPtr("SHELL"))->Set(shell);
    env.FindOrAdd(StrPtr("USER"))->Set(owner);
    env.FindOrAdd(StrPtr("LOGNAME"))->Set(owner);
    env.FindOrAdd(StrPtr("LANG"))->Set("C");
    env.FindOrAdd(StrPtr("LC_ALL"))->Set("C");
    StrPtr n, v;
    if (controller && controller->GlobalEnvironment()) {
        StrBufDict* global = controller->GlobalEnvironment();
        for (int i = 0; global->GetAt(i, &n, &v); ++i)
            env.FindOrAdd(n)->Set(v);
    }
    for (int i = 0; environment->GetAt(i, &n, &v); ++i)
        env.FindOrAdd(n)->Set(v);

    childEnvironment = new VarArray;
    env.ExportEnviron(childEnvironment);
    // The array of texts as the process environment, nothing inherited.
    int count = childEnvironment->Count();
    char** table = new char*[count + 1];
    for (int i = 0; i < count; ++i)
        table[i] = static_cast<char*>(childEnvironment->Get(i));
    table[count] = nullptr;
    environ = table;
}

void Server::ChildFailed(Error* e, int reportFd)
{
    StrBuf wire;
    e->WriteWireV2(&wire);
    WriteAll(reportFd, wire);
    _exit(1);
}

int Server::SpawnChild(int newSession, int quietStdio, Error* e, StrBuf* capture, int detached)
{
    if (uid == 0) {
        LookupOwner(e);
        if (e->Test())
            return -1;
    }
    int debug = DebugLevelOf(controller);
    if (debug > 0)
        printf("Setting umask to: %#o\n", unsigned(umask));
    fflush(stdout);
    fflush(stderr);

    // A program of the owner's that held root's terminal, even as its standard error only,
    // could read what root types next or write into root's session: at a debug level its
    // output reaches root through pipes, and a detached one (which outlives the copying) gets
    // none of it.
    bool relaying = quietStdio && debug > 0 && !detached;
    if (relaying && !childOutput.Open(e))
        return -1;
    int fds[2] = { -1, -1 };
    int report[2] = { -1, -1 };
    if ((capture && pipe(fds) < 0) || pipe2(report, O_CLOEXEC) < 0) {
        e->AddOsError("pipe", "");
        for (int fd : { fds[0], fds[1] })
            if (fd >= 0)
                close(fd);
        FinishRelays(MonotonicMs());
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        e->AddOsError("fork", "");
        for (int fd : { fds[0], fds[1], report[0], report[1] })
            if (fd >= 0)
                close(fd);
        FinishRelays(MonotonicMs());
        return -1;
    }

    if (pid > 0) {
        WatchNewChild(int(pid), sharedDeadline);
        childOutput.Detach();
        close(report[1]);
        ReportChildSetup(report[0], int(pid));
        close(report[0]);
        if (capture) {
            close(fds[1]);
            CollectOutput(fds[0], int(pid), capture, e);
            close(fds[0]);
        }
        return int(pid);
    }

    // The child. A new session before anything runs as the owner: a process of
    // the owner that kept root's controlling terminal could be stopped, taken
    // over and made to push input into root's shell. exec's program gets its own
    // terminal there, while it still is the caller.
    if (newSession)
        setsid();
    Error noTerminal;
    if (callerTerminal.IsOpen() && !callerTerminal.Attach(&noTerminal))
        ChildFailed(&noTerminal, report[1]);
    ResetAllSignals();
    close(report[0]);

    BuildChildEnvironment();

    // Its streams are arranged while it is still the caller: from the moment it is the owner
    // it holds nothing of the caller's but what it is meant to keep. Its own failures from
    // here on travel to the parent, which reports them where the caller sees them.
    if (capture) {
        Dup2Retry(fds[1], 1);
        if (fds[0] != 1)
            close(fds[0]);
        if (fds[1] != 1)
            close(fds[1]);
    }
    if (quietStdio)
        QuietStreams(relaying, capture != nullptr);
    CloseInheritedDescriptors(report[1]);
    BecomeOwner(kReportFd);
    close(kReportFd);
    return 0;
}

void Server::QuietStreams(bool relaying, bool capturing)
{
    int in = open("/dev/null", O_RDONLY);
    int out = relaying ? -1 : open("/dev/null", O_WRONLY);
    if (in >= 0)
        Dup2Retry(in, 0);
    if (relaying)
        childOutput.Attach(!capturing);
    if (out >= 0) {
        Dup2Retry(out, 2);
        if (!capturing)
            Dup2Retry(out, 1);
    }
    if (in > 2)
        close(in);
    if (out > 2)
        close(out);
}

// In the child: root for good only long enough to become the owner for good, then the
// owner's umask and home directory. What fails here is the child's own to report (through
// `reportFd`); the caller's error stays behind.
void Server::BecomeOwner(int reportFd)
{
    Error failure;
    if (!Privileges::Raise(&failure))
        ChildFailed(&failure, reportFd);
    if (initgroups(owner.Text(), gid_t(gid)) < 0) {
        failure.AddOsError("initgroups", owner.Text());
        ChildFailed(&failure, reportFd);
    }
    StrBuf id;
    id.AppendInt(gid);
    if (setgid(gid_t(gid)) < 0) {
        failure.AddOsError("setgid", id.Text());
        ChildFailed(&failure, reportFd);
    }
    id.Clear();
    id.AppendInt(uid);
    if (setuid(uid_t(uid)) < 0) {
        failure.AddOsError("setuid", id.Text());
        ChildFailed(&failure, reportFd);
    }

    ::umask(mode_t(umask));
    if (chdir(home.Text()) < 0) {
        failure.AddOsError("chdir", home.Text());
        ChildFailed(&failure, reportFd);
    }
}

// In the parent: what the child's setup reported, if anything, reported here with its header
// as the child itself would have. The wait ends when the child has set up (it closes its end)
// or failed (it exits); one that stopped or outlasted the deadline is killed, and the later
// waits collect it.
void Server::ReportChildSetup(int fd, int pid)
{
    StrBuf text;
    if (ReadFromChild(fd, pid, &text, nullptr) == ChildReadHalted)
        KillChild(pid);
    if (!text.Length())
        return;
    Error failure;
    failure.ReadWireV2(text);
    failure.Rebuild();
    ProcessLogger.Report(&failure, Logger::Header | Logger::CallBack);
}

void Server::InterruptChild(void* data)
{
    int pid = *static_cast<int*>(data);
    if (pid > 1)
        kill(pid, SIGINT);
}

// The controller's own net.maxwait, which no owner's settings reach: a client
// command's waits all together, and any other short run as the owner, end
// within it and ten seconds more.
long long Server::ChildDeadlineMs()
{
    long long seconds = SettingsTable::Value(TuneNetMaxwait);
    return seconds > 0 ? (seconds + 10) * 1000 : 40 * 1000;
}

Server::OneDeadline::OneDeadline(Server* s) : server(s)
{
    server->sharedDeadline = MonotonicMs() + ChildDeadlineMs();
}

Server::OneDeadline::~OneDeadline() { server->sharedDeadline = 0; }

bool Server::SharedDeadlinePassed() const
{
    return sharedDeadline > 0 && MonotonicMs() >= sharedDeadline;
}

Server::ChildWait Server::AwaitChild(int pid, int* status, RunWait wait, Error* e)
{
    ForwardInterrupt forward(pid);
    // Job control of the caller's terminal belongs to exec's program (when
    // the program has a terminal of its own relayed to the caller's, its stop
    // stops the controller too, which gives the caller its terminal back); any
    // other child that stops (its owner can stop it) would hold us for ever.
    // Never a blocking wait: an ended child whose end a tracer keeps from us
    // would hold it for ever.
    bool relayingTerminal = callerTerminal.IsOpen();
    int options = WNOHANG | (wait == RunInTerminal && !relayingTerminal ? 0 : WUNTRACED);
    // A child whose output is copied is never waited for without copying it.
    bool relaying = childOutput.IsOpen();
    WatchedChild& child = Watched(pid);
    bool expired = false;
    // Short children are seen to end at once; a long one (a checkpoint, exec's program) is
    // looked at five times a second.
    int pauseMs = 10;
    for (;;) {
        pid_t r = relayingTerminal ? callerTerminal.Wait(pid, status, options)
                                   : waitpid(pid, status, options);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            e->AddOsError("waitpid", "");
            FinishRelays(RelayUntil(pid, false));
            return ChildWaitFailed;
        }
        if (r == pid && WIFSTOPPED(*status)) {
            if (relayingTerminal)
                callerTerminal.Suspend();
            else
                KillChild(pid);
            continue;
        }
        if (r == pid) {
            FinishRelays(RelayUntil(pid, false));
            return expired ? ChildWaitExpired : ChildWaitEnded;
        }
        if (ChildEnded(pid))
            StartGrace(pid);
        if (GraceOver(pid)) {
            FinishRelays(RelayUntil(pid, false));
            e->AddMessage(ChildHeld).AddArg(pid);
            return ChildWaitHeld;
        }
        if (wait == RunBounded && child.graceFrom < 0 && MonotonicMs() >= child.deadline) {
            KillChild(pid);
            expired = true;
            continue;
        }
        pauseMs = pauseMs < 200 ? pauseMs * 2 : 200;
        if (relaying)
            childOutput.Pump(pauseMs, RelayUntil(pid, wait == RunBounded));
        else if (relayingTerminal)
            callerTerminal.Pump(pauseMs);
        else
            PauseMs(pauseMs);
    }
}

// The captured output of a child, until it closes it; a child that stops,
// or outlasts the deadline, is killed and what it wrote so far is kept.
void Server::CollectOutput(int fd, int pid, StrBuf* out, Error* e)
{
    ForwardInterrupt forward(pid);
    switch (ReadFromChild(fd, pid, out, &childOutput)) {
    case ChildReadHalted:
        KillChild(pid);
        break;
    case ChildReadFailed:
        e->AddOsError("read", "");
        break;
    case ChildReadEnded:
        break;
    }
}

bool Server::WaitForChild(int pid, const StrBuf& command, RunWait wait, Error* e)
{
    int status = 0;
    ChildWait ended = AwaitChild(pid, &status, wait, e);
    if (ended == ChildWaitFailed || ended == ChildWaitHeld)
        return false;
    return ChildOutcome(pid, status, command, e);
}

// How an ended child went: a signal, exec failure (status 2), or another
// status than 0 is a failure with its message.
bool Server::ChildOutcome(int pid, int status, const StrBuf& command, Error* e)
{
    if (WIFSIGNALED(status)) {
        e->AddMessage(MsgTqdctl::ChildSignalled).AddArg(pid).AddArg(WTERMSIG(status));
        return false;
    }
    int code = WEXITSTATUS(status);
    if (code == 0)
        return true;
    if (code == 2) {
        e->AddMessage(MsgTqdctl::ExecFailed).AddArg(command);
        return false;
    }
    AddServiceMessage(MsgTqdctl::CommandExitStatus, e);
    e->AddArg(command).AddArg(code);
    return false;
}

// A process of the owner's that held root's terminal could push input into root's shell, or
// read what root types next: exec's program run for another caller gets a session of its own,
// and a terminal of its own relayed to the caller's.
bool Server::KeepsCallersTerminal(Error* e)
{
    if (uid == 0) {
        LookupOwner(e);
        if (e->Test())
            return false;
    }
    if (getuid() == uid_t(uid))
        return true;
    callerTerminal.Open(e);
    return false;
}

bool Server::RunProgram(const char* path, ArgList* argv, int* pid, int detached, int quietStdio,
                        Error* e, StrBuf* capture, RunWait wait)
{
    StrBuf command;
    argv->Join(path, &command);
    lastChildRunning = 0;

    // Only exec's program may stay in the caller's session.
    bool ownSession = detached || wait != RunInTerminal;
    if (!ownSession) {
        ownSession = !KeepsCallersTerminal(e);
        if (e->Test()) {
            FinishRelays(MonotonicMs());
            return false;
        }
    }
    int child = SpawnChild(ownSession, quietStdio, e, capture, detached);
    if (child < 0) {
        FinishRelays(MonotonicMs());
        return false;
    }
    if (child == 0) {
        char** table = argv->ToArgv();
        execvp(path, table);
        _exit(2);
    }
    *pid = child;
    if (DebugLevelOf(controller) > 0) {
        printf("Executing: \"%s\"\n", command.Text());
        fflush(stdout);
    }
    if (callerTerminal.IsOpen())
        callerTerminal.Start(child);

    if (detached) {
        sleep(1);
        int status = 0;
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r < 0) {
            e->AddOsError("waitpid", "");
            return false;
        }
        if (r == 0) {
            lastChildRunning = 1;
            return true;
        }
        return ChildOutcome(child, status, command, e);
    }

    // An interrupt of the controller reaches the foreground program first.
    return WaitForChild(child, command, wait, e);
}

int Server::RunAsOwner(const OwnerOp& op, const StrPtr& path, StrBuf* out, const char* operation,
                       Error* e)
{
    if (uid == 0) {
        LookupOwner(e);
        if (e->Test())
            return OwnerOpFailed;
    }
    StrBuf target(path);
    if (getuid() == uid_t(uid) && geteuid() == uid_t(uid)) {
        StrBuf result;
        int r = op(target.Text(), &result);
        if (out && r == 0)
            out->Set(result);
        return r;
    }

    StrBuf captured;
    int child = SpawnChild(1, 1, e, out ? &captured : nullptr);
    if (child < 0)
        return OwnerOpFailed;
    if (child == 0) {
        StrBuf result;
        int r = op(target.Text(), &result);
        if (out && r == 0 && !WriteAll(1, result))
            _exit(OwnerOpStatusBase + (errno & 0x7f));
        if (r > 0)
            _exit(OwnerOpStatusBase + (r & 0x7f));
        _exit(r < 0 ? OwnerOpStatusBase + r : 0);
    }
    int status = 0;
    ChildWait ended = AwaitChild(child, &status, RunBounded, e);
    if (ended == ChildWaitFailed || ended == ChildWaitHeld)
        return OwnerOpFailed;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 0) {
        if (out)
            out->Set(captured);
        return 0;
    }
    if (code > OwnerOpStatusBase)
        return code - OwnerOpStatusBase;
    if (code >= OwnerOpStatusBase - OwnerOpOwnCodes && code < OwnerOpStatusBase)
        return code - OwnerOpStatusBase;
    StrBuf command(operation);
    command.Append(" ");
    command.Append(target);
    if (WIFSIGNALED(status)) {
        e->AddMessage(MsgTqdctl::ChildSignalled).AddArg(child).AddArg(WTERMSIG(status));
    } else {
        AddServiceMessage(MsgTqdctl::CommandExitStatus, e);
        e->AddArg(command).AddArg(code);
    }
    return OwnerOpFailed;
}

bool Server::AsOwner(int (*op)(const char* path), const StrPtr& path, const char* operation,
                     Error* e)
{
    int r = RunAsOwner([op](const char* p, StrBuf*) { return op(p); }, path, nullptr, operation, e);
    if (r > 0) {
        StrBuf target(path);
        errno = r;
        e->AddOsError(operation, target.Text());
    }
    return r == 0;
}

// ---- start, stop, status, exec

int Server::Start(const char* options, int append, Error* e)
{
    if (IsRunning(e)) {
        AddServiceMessage(MsgTqdctl::ServiceAlreadyRunning, e);
        return 0;
    }
    if (!enabled) {
        AddServiceMessage(MsgTqdctl::ServiceDisabled, e);
        return 0;
    }
    if (append)
        AppendArgs(options ? options : "");

    StrBuf processName;
    ProcessName(&processName);
    ArgList argv(processName);
    SplitArgs(&argv);
    int pid = 0;
    if (!RunProgram(execute.Text(), &argv, &pid, 1, 1, e))
        return 0;
    WritePid(pid, e);
    if (e->Test()) {
        // Without its pid file the service could be neither stopped nor seen
        // running: a start that cannot be recorded is undone.
        if (lastChildRunning)
            EndUnrecorded(pid, e);
        return 0;
    }
    return 1;
}

// The program may run as root (an FTP gateway on a low port) while the
// caller is its owner: it is ended with root's rights. It is our own child,
// not yet collected, so its id cannot have passed to another process.
void Server::EndUnrecorded(int pid, Error* e)
{
    Error noRoot;
    bool raised = Privileges::Raise(&noRoot);
    int failed = kill(pid, SIGTERM) < 0 ? errno : 0;
    // A stopped program keeps the signal pending until it runs again.
    if (!failed)
        kill(pid, SIGCONT);
    if (raised)
        Privileges::Drop(e);
    if (failed) {
        StrBuf pidText;
        pidText.AppendInt(pid);
        errno = failed;
        e->AddOsError("kill", pidText.Text());
    }
}

int Server::IsRunning(Error*)
{
    Error ignored;
    int pid = ReadPid(&ignored);
    if (!pid || !ProcessBelongs(pid))
        return 0;
    // EPERM: the process exists, it only may not be signalled by us.
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

int Server::Stop(Error* e)
{
    Error ignored;
    int pid = ReadPid(&ignored);
    if (!pid)
        return 0;
    StrBuf pidText;
    pidText.AppendInt(pid);
    if (!ProcessBelongs(pid)) {
        // Gone, or the pid has passed to another user's process: the pid
        // file is stale and nothing may be signalled.
        RemovePidFile();
        errno = ESRCH;
        e->AddOsError("kill", pidText.Text());
        return 0;
    }
    if (kill(pid, SIGTERM) < 0) {
        if (errno == ESRCH)
            RemovePidFile();
        e->AddOsError("kill", pidText.Text());
        return 0;
    }
    // A stopped process keeps the signal pending and never acts on it until it runs again.
    kill(pid, SIGCONT);
    RemovePidFile();
    return 1;
}

int Server::Exec(const char* extra, int append, int run, int reset, int force, Error* e)
{
    if (run && !force && IsRunning(e)) {
        AddServiceMessage(MsgTqdctl::ServiceAlreadyRunning, e);
        return 0;
    }
    if (reset)
        args.Clear();
    if (append)
        AppendArgs(extra ? extra : "");

    ArgList argv(execute);
    SplitArgs(&argv);
    if (run) {
        int pid = 0;
        return RunProgram(execute.Text(), &argv, &pid, 0, 0, e, nullptr, RunInTerminal) ? 1 : 0;
    }
    StrBuf command;
    argv.Join(execute, &command);
    puts(command.Text());
    return 0;
}

// ---- checkpoint and journal: the server program's own flags, when the
// running server could not be asked (clientcommand.cc)

bool Server::RunServerFallback(const char* flag, const char* compressFlag, Error* e)
{
    ArgList argv(execute);
    argv.Add(flag);
    if (compressFlag)
        argv.Add(compressFlag);
    argv.Add(CheckpointPrefix());
    int pid = 0;
    // A large server may take long to write its checkpoint.
    return RunProgram(execute.Text(), &argv, &pid, 0, 1, e, nullptr, RunUntilDone);
}

// ---- the gateway's marker files

int TQDtg::Start(const char* options, int append, Error* e)
{
    if (!Validate(e, 1))
        return 0;
    // The markers lie in the owner's directory: only the owner touches them.
    StrBuf marker;
    MarkerPath("run", &marker);
    if (!AsOwner(RemoveMarker, marker, "unlink", e))
        return 0;
    MarkerPath("stop", &marker);
    if (!AsOwner(RemoveMarker, marker, "unlink", e))
        return 0;
    StrBuf extra(EnvText("TQDTGMAPPING"));
    extra.Append(" ");
    extra.Append(EnvText("TQDTGROOT"));
    AppendArgs(extra.Text());
    return Server::Start(options, append, e);
}

int TQDtg::Stop(Error* e)
{
    if (!Validate(e, 1))
        return 0;
    StrBuf marker;
    MarkerPath("stop", &marker);
    if (!AsOwner(CreateMarker, marker, "open for write", e))
        return 0;

    auto alive = [this](int pid) {
        return pid && ProcessBelongs(pid) && (kill(pid, 0) == 0 || errno == EPERM);
    };
    for (int check = 1;; ++check) {
        Error ignored;
        int pid = ReadPid(&ignored);
        if (!alive(pid) || check == GatewayStopChecks) {
            Error again;
            if (alive(ReadPid(&again)))
                return Server::Stop(e);
            RemovePidFile();
            return 1;
        }
        sleep(1);
    }
}
