#include "support/commandpipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "support/error.h"
#include "support/strutil.h"

namespace {

// Writes with SIGPIPE held back, so that a child that stops reading gives
// EPIPE here instead of ending this process; a SIGPIPE that the write raised
// is taken off the pending set again.
ssize_t WriteNoSigpipe(int fd, const char* p, size_t n) {
    sigset_t pipeOnly, old, pendingNow;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    sigpending(&pendingNow);
    bool wasPending = sigismember(&pendingNow, SIGPIPE);
    ssize_t w;
    do w = ::write(fd, p, n);
    while (w < 0 && errno == EINTR);
    int saved = errno;
    if (w < 0 && saved == EPIPE && !wasPending) {
        timespec zero {};
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return w;
}

}  // namespace

CommandPipe::~CommandPipe() {
    CloseInput();
    CloseOutput();
}

void CommandPipe::CloseInput() {
    if (writeFd >= 0) ::close(writeFd);
    writeFd = -1;
}

void CommandPipe::CloseOutput() {
    if (readFd >= 0) ::close(readFd);
    readFd = -1;
}

void CommandPipe::Run(const CommandLine& line, Error* e) {
    int fds[2] = {-1, -1};
    runner.Run(line, CmdPipes, fds, e);
    readFd = fds[0];
    writeFd = fds[1];
}

void CommandPipe::Run(const CommandArgv& argv, Error* e) {
    int fds[2] = {-1, -1};
    runner.Run(argv, CmdPipes, fds, e);
    readFd = fds[0];
    writeFd = fds[1];
}

void CommandPipe::Write(const StrPtr& text, Error* e) {
    if (WriteNoSigpipe(writeFd, text.Text(), size_t(text.Length())) < 0) e->AddOsError("write", "command");
}

int CommandPipe::Read(char* buffer, int size, Error* e, bool closeInput) {
    if (closeInput) CloseInput();
    if (readFd < 0) return 0;
    ssize_t n;
    do n = ::read(readFd, buffer, size_t(size));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        e->AddOsError("read", "command");
        return -1;
    }
    if (n == 0) CloseOutput();
    return int(n);
}

// Pending bytes first: at most size - 1 of them, followed by the byte after
// them (the pending text's terminator when all of it fits).
int CommandPipe::ReadSome(char* buffer, int size, Error* e) {
    if (pending.Length() && size > 1) {
        int n = pending.Length() < size - 1 ? pending.Length() : size - 1;
        std::memcpy(buffer, pending.Text(), size_t(n) + 1);
        StrBuf rest(StrPtr(pending.Text() + n, pending.Length() - n));
        pending = rest;
        return n;
    }
    return Read(buffer, size, e, true);
}

int CommandPipe::ReadLine(StrBuf* line, StrBuf* from, Error* e) {
    StrBuf& buf = from ? *from : pending;
    line->Clear();
    for (;;) {
        const char* nl = static_cast<const char*>(std::memchr(buf.Text(), '\n', size_t(buf.Length())));
        if (nl) {
            int n = int(nl - buf.Text()) + 1;
            line->Set(buf.Text(), n);
            StrBuf rest(StrPtr(buf.Text() + n, buf.Length() - n));
            buf = rest;
            return n;
        }
        if (readFd < 0) break;
        char chunk[4096];
        int got = Read(chunk, sizeof chunk, e, false);
        if (got <= 0) {
            CloseOutput();
            break;
        }
        buf.Append(chunk, got);
    }
    // End of the output: what is left is the last line, given a line end;
    // after it there is no line.
    if (!buf.Length()) return 0;
    buf.Append("\n");
    return ReadLine(line, &buf, e);
}

const StrBuf* CommandPipe::ReadAllIfFailed(Error* e) {
    CloseInput();
    char chunk[4096];
    while (pending.Length() < 4096) {
        int got = Read(chunk, 4096 - pending.Length(), e, false);
        if (got <= 0) break;
        pending.Append(chunk, got);
    }
    if (readFd >= 0) return nullptr;
    if (runner.Wait() == 0) return nullptr;
    StrUtil::TrimLineEnd(pending);
    return &pending;
}

int CommandPipe::RunWithIo(const CommandLine& line, const StrPtr& input, StrBuf* output, Error* e) {
    Run(line, e);
    return Exchange(input, output, e);
}

int CommandPipe::RunWithIo(const CommandArgv& argv, const StrPtr& input, StrBuf* output, Error* e) {
    Run(argv, e);
    return Exchange(input, output, e);
}

// Input and output move together under poll: a child that answers before it
// has read all its input cannot stall both sides on full pipes.
int CommandPipe::Exchange(const StrPtr& input, StrBuf* output, Error* e) {
    output->Clear();
    if (e->Test()) {
        e->Format(output);
        e->Clear();
    }
    const char* p = input.Text();
    int left = input.Length();
    if (writeFd >= 0) ::fcntl(writeFd, F_SETFL, ::fcntl(writeFd, F_GETFL) | O_NONBLOCK);
    if (!left) CloseInput();
    while (readFd >= 0 || writeFd >= 0) {
        pollfd fds[2];
        int n = 0;
        if (readFd >= 0) fds[n++] = {readFd, POLLIN, 0};
        if (writeFd >= 0) fds[n++] = {writeFd, POLLOUT, 0};
        if (::poll(fds, nfds_t(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == writeFd) {
                ssize_t w = WriteNoSigpipe(writeFd, p, size_t(left));
                if (w < 0 && errno == EAGAIN) continue;
                // A child may end, or close its input, without reading all of
                // it: its exit status tells how it went, and the output must
                // not depend on whether it ended before the write.
                if (w < 0 && errno == EPIPE) {
                    CloseInput();
                    continue;
                }
                if (w < 0) {
                    Error failed;
                    failed.AddOsError("write", "command");
                    StrBuf text;
                    failed.Format(&text);
                    output->Append(text);
                    CloseInput();
                    continue;
                }
                p += w;
                left -= int(w);
                if (!left) CloseInput();
            } else {
                char chunk[1024];
                int got = Read(chunk, sizeof chunk, e, false);
                if (got > 0) output->Append(chunk, got);
                else CloseOutput();
            }
        }
    }
    int status = runner.Pid() ? runner.Wait() : 0;
    if (status != 0 && !output->Length()) output->Set("no error message");
    StrUtil::TrimLineEnd(*output);
    return status;
}

int OpenUrlWithDesktop(const char* url, int* launched, Error* e) {
    *launched = 1;
    CommandLine line;
    line.AddArg("xdg-open");
    line.AddArg(url);
    CommandRunner runner;
    runner.SetNoWait(true);
    int fds[2] = {-1, -1};
    runner.Run(line, CmdPipes, fds, e);
    int status = 0;
    if (e->Test()) status = runner.Wait();
    else if (runner.PollExit(500)) status = runner.Wait();
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return status;
}
