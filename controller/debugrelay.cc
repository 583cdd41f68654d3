#include "controller/debugrelay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "controller/tqui.h"

namespace {

void CloseFd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

} // namespace

DebugRelay::~DebugRelay() { Close(); }

bool DebugRelay::Open(Error* e)
{
    Close();
    for (auto& p : fds) {
        if (pipe2(p, O_CLOEXEC) < 0) {
            e->AddOsError("pipe", "");
            Close();
            return false;
        }
    }
    return true;
}

void DebugRelay::Attach(bool output)
{
    if (output)
        dup2(fds[0][1], 1);
    dup2(fds[1][1], 2);
    Close();
}

void DebugRelay::Detach()
{
    for (auto& p : fds) {
        CloseFd(&p[1]);
        if (p[0] >= 0)
            fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    }
}

void DebugRelay::Pump(int ms)
{
    struct pollfd ready[2] = { { fds[0][0], POLLIN, 0 }, { fds[1][0], POLLIN, 0 } };
    if (poll(ready, 2, ms) <= 0)
        return;
    for (int which = 0; which < 2; ++which)
        if (ready[which].revents)
            CopyFrom(which);
}

void DebugRelay::Finish()
{
    for (int which = 0; which < 2; ++which)
        if (fds[which][0] >= 0)
            CopyFrom(which);
    for (int which = 0; which < 2; ++which)
        if (held[which].Length()) {
            StrBuf escaped;
            TQUI::AppendEscaped(&escaped, held[which].Text(), held[which].Length());
            std::fwrite(escaped.Text(), 1, size_t(escaped.Length()), which ? stderr : stdout);
            held[which].Clear();
        }
    std::fflush(stdout);
    std::fflush(stderr);
    Close();
}

void DebugRelay::CopyFrom(int which)
{
    FILE* to = which ? stderr : stdout;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fds[which][0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of the stream: no writer is left.
            if (n == 0)
                CloseFd(&fds[which][0]);
            return;
        }
        StrBuf text(held[which]);
        text.Append(chunk, int(n));
        held[which].Clear();
        int length = text.Length();
        if (static_cast<unsigned char>(text.Text()[length - 1]) == 0xc2) {
            held[which].Set(text.Text() + length - 1, 1);
            --length;
        }
        StrBuf escaped;
        TQUI::AppendEscaped(&escaped, text.Text(), length);
        std::fwrite(escaped.Text(), 1, size_t(escaped.Length()), to);
        std::fflush(to);
    }
}

void DebugRelay::Close()
{
    for (auto& p : fds) {
        CloseFd(&p[0]);
        CloseFd(&p[1]);
    }
}
