#include "controller/debugrelay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "controller/tqui.h"
#include "support/stopwatch.h"

namespace {

void CloseFd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// The bytes a pipe holds that nobody has read yet.
int Pending(int fd)
{
    int bytes = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

// What fd takes of text by `until`, without blocking in a write: each write waits for room
// first and is at most PIPE_BUF bytes, which a pipe with room takes whole at once. Returns the
// bytes written.
int WriteBefore(int fd, const char* text, int length, long long until)
{
    int done = 0;
    while (done < length) {
        long long left = until - MonotonicMs();
        struct pollfd room = { fd, POLLOUT, 0 };
        int r = poll(&room, 1, left > 0 ? int(std::min<long long>(left, INT_MAX)) : 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || !(room.revents & POLLOUT))
            break;
        ssize_t n = write(fd, text + done, size_t(std::min(length - done, int(PIPE_BUF))));
        if (n < 0 && (errno == EINTR || errno == EAGAIN) && left > 0)
            continue;
        if (n <= 0)
            break;
        done += int(n);
    }
    return done;
}

// Text escaped and written in pieces of whole characters, each of which stays within one write
// once escaped (four bytes at most for one), until a piece is not taken whole by `until`.
// Returns the bytes of text whose pieces were written whole.
int WriteEscaped(int fd, const char* text, int length, long long until, bool* midLine)
{
    constexpr int kPieceBytes = PIPE_BUF / 4;
    int done = 0;
    while (done < length) {
        int piece = length - done;
        if (piece > kPieceBytes)
            piece = TQUI::WholeLength(text + done, kPieceBytes);
        StrBuf escaped;
        TQUI::AppendEscaped(&escaped, text + done, piece);
        int written = WriteBefore(fd, escaped.Text(), escaped.Length(), until);
        if (written > 0)
            *midLine = escaped.Text()[written - 1] != '\n';
        if (written < escaped.Length())
            break;
        done += piece;
    }
    return done;
}

} // namespace

DebugRelay::~DebugRelay() { Close(); }

bool DebugRelay::Open(Error* e)
{
    Close();
    for (Stream& s : streams) {
        if (pipe2(s.pipe, O_CLOEXEC) < 0) {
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
        dup2(streams[0].pipe[1], 1);
    dup2(streams[1].pipe[1], 2);
    Close();
}

void DebugRelay::Detach()
{
    for (Stream& s : streams) {
        CloseFd(&s.pipe[1]);
        if (s.pipe[0] >= 0)
            fcntl(s.pipe[0], F_SETFL, fcntl(s.pipe[0], F_GETFL) | O_NONBLOCK);
    }
}

void DebugRelay::Pump(int ms, long long until)
{
    struct pollfd ready[2] = { { streams[0].pipe[0], POLLIN, 0 }, { streams[1].pipe[0], POLLIN, 0 } };
    if (poll(ready, 2, ms) <= 0)
        return;
    for (int which = 0; which < 2; ++which)
        if (ready[which].revents)
            CopyFrom(which, SliceBytes, until);
}

void DebugRelay::Finish(long long until)
{
    for (int which = 0; which < 2; ++which) {
        Stream& s = streams[which];
        // What the pipe holds now and no more: a descendant that goes on writing is not followed.
        for (int pending = Pending(s.pipe[0]); pending > 0 && MonotonicMs() < until;) {
            int copied = CopyFrom(which, std::min(pending, SliceBytes), until);
            if (copied <= 0)
                break;
            pending -= copied;
        }
        if (s.held.Length()) {
            Show(which, s.held.Text(), s.held.Length(), until);
            s.held.Clear();
        }
        s.leftOut += Pending(s.pipe[0]);
        SayLeftOut(which, until);
    }
    Close();
}

int DebugRelay::CopyFrom(int which, int most, long long until)
{
    Stream& s = streams[which];
    // What the controller itself wrote to the stream comes first.
    std::fflush(which ? stderr : stdout);
    char chunk[4096];
    int copied = 0;
    while (copied < most && s.pipe[0] >= 0) {
        ssize_t n = read(s.pipe[0], chunk, size_t(std::min(int(sizeof chunk), most - copied)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of the stream: no writer is left.
            if (n == 0)
                CloseFd(&s.pipe[0]);
            break;
        }
        copied += int(n);
        StrBuf text(s.held);
        text.Append(chunk, int(n));
        int whole = TQUI::WholeLength(text.Text(), text.Length());
        s.held.Clear();
        s.held.Append(text.Text() + whole, text.Length() - whole);
        Show(which, text.Text(), whole, until);
    }
    return copied;
}

// Once a stream has left something out, by its limit or by the time, it shows nothing more, so
// that no later piece reads as following on.
void DebugRelay::Show(int which, const char* text, int length, long long until)
{
    Stream& s = streams[which];
    long long room = s.leftOut ? 0 : ShownBytes - s.shown;
    int take = length <= room ? length : TQUI::WholeLength(text, int(room));
    int shown = take ? WriteEscaped(which ? 2 : 1, text, take, until, &s.midLine) : 0;
    s.shown += shown;
    s.leftOut += length - shown;
}

void DebugRelay::SayLeftOut(int which, long long until)
{
    Stream& s = streams[which];
    if (!s.leftOut)
        return;
    char note[96];
    int length = std::snprintf(note, sizeof note, "%s... %lld bytes of output left out\n", s.midLine ? "\n" : "",
                               s.leftOut);
    WriteBefore(which ? 2 : 1, note, length, until);
}

void DebugRelay::Close()
{
    for (Stream& s : streams) {
        CloseFd(&s.pipe[0]);
        CloseFd(&s.pipe[1]);
        s.held.Clear();
        s.shown = 0;
        s.leftOut = 0;
        s.midLine = false;
    }
}
