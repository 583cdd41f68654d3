/*
 * Connects by splitting the address's command text into arguments and running them as a child, and
 * accepts by wrapping this process's own descriptors 0 and 1. Either way the caller gets a
 * transport that closes its descriptors, while the child's runner stays with the endpoint. Listen
 * comes before Accept, because it sets the signal handling and, for rsh, takes descriptor 1 out of
 * use as a data channel. A transport with a keep-alive waits in select slices before it reads;
 * without one, it blocks in read.
 */
#include "net/stdio.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "net/msgs.h"
#include "net/netutils.h"
#include "support/commandrunner.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/strutil.h"

namespace {

int NetLevel() { return DebugLevels::Level(DebugNet); }

// A negative descriptor gives "unknown" without a system call. So does a pipe, since getsockname
// and getpeername work on sockets alone.
void AddressOf(int fd, bool peer, int flags, StrBuf& out) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    sockaddr* sa = reinterpret_cast<sockaddr*>(&ss);
    int r = fd < 0 ? -1 : peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len);
    if (r < 0)
        out.Set("unknown");
    else
        NetUtils::AddressText(ss.ss_family, sa, flags, out);
}

bool SplitCommand(const StrBuf& command, CommandArgv& argv, Error* e) {
    StrBuf store;
    std::vector<char*> words(CommandRunner::MaxArgs);
    int count = StrUtil::SplitBlank(store, command.Text(), words.data(), CommandRunner::MaxArgs);
    // A command that fills the array is refused as well, because a full array cannot show whether
    // further words were left over.
    if (count >= CommandRunner::MaxArgs) {
        e->Set(MsgCommand::TooManyOptions);
        return false;
    }
    if (count == 0) {
        e->Set(MsgCommand::MissingCommand);
        return false;
    }
    for (int i = 0; i < count; ++i)
        argv.AddArg(words[size_t(i)]);
    return true;
}

} // namespace

NetStdioEndPoint::NetStdioEndPoint(bool isJsh, Error*) : rsh(!isJsh) {}

NetStdioEndPoint::~NetStdioEndPoint() = default;

StrPtr* NetStdioEndPoint::GetAddress(int flags) {
    AddressOf(descriptor, false, flags, addressText);
    return &addressText;
}

StrPtr* NetStdioEndPoint::GetHost() {
    addressText.Clear();
    return &addressText;
}

NetTransport* NetStdioEndPoint::Connect(Error* e) {
    const StrBuf& command = portParser.Host();
    if (NetLevel() > 0)
        DebugLevels::Print("NetStdioEndPoint: cmd='%s'\n", command.Text());
    // A child that is gone must give a failed write, not end this process.
    signal(SIGPIPE, SIG_IGN);
    // The address's text is split as a command line is, by its own quoting
    // rules, and never by a shell.
    CommandArgv argv;
    if (!SplitCommand(command, argv, e))
        return nullptr;
    runner = std::make_unique<CommandRunner>();
    int fds[2] = { -1, -1 };
    runner->Run(argv, CmdOwnStderr | (rsh ? CmdSocketPair : 0), fds, e);
    // A failed start returns no transport but leaves the runner set, so a non-null Runner() does
    // not prove that Connect succeeded.
    if (e->Test())
        return nullptr;
    return new NetStdioTransport(fds[0], fds[1], false);
}

void NetStdioEndPoint::Listen(Error*) {
    isListening = 1;
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    // The socket on descriptor 0 carries both directions; what the server
    // prints by mistake goes to standard error instead of into the stream.
    if (rsh)
        dup2(2, 1);
}

NetTransport* NetStdioEndPoint::Accept(KeepAlive*, Error*) {
    // With rsh, descriptor 0 serves both directions, as Listen has made 1 a copy of standard
    // error. With jsh, input is 0 and output is 1.
    return new NetStdioTransport(0, rsh ? 0 : 1, true);
}

NetStdioTransport::NetStdioTransport(int readFd, int writeFd, bool accepted)
    : accepted(accepted), readFd(readFd), writeFd(writeFd), select(readFd) {}

NetStdioTransport::~NetStdioTransport() { Close(); }

int NetStdioTransport::IsAlive() {
    for (;;) {
        bool readable = false, writable = false;
        int r = select.Wait(true, false, 0, &readable, &writable);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return 0;
        if (!readable)
            return 1;
        // Readable with nothing to read is the peer's end of stream.
        int n = 0;
        // A failed FIONREAD counts as alive here; only a successful answer of 0 bytes means that
        // the peer has closed.
        return ioctl(readFd, FIONREAD, &n) < 0 || n > 0;
    }
}

StrPtr* NetStdioTransport::GetAddress(int flags) {
    AddressOf(readFd, false, flags, addressText);
    return &addressText;
}

StrPtr* NetStdioTransport::GetPeerAddress(int flags) {
    AddressOf(readFd, true, flags, addressText);
    return &addressText;
}

void NetStdioTransport::Send(const char* data, int length, Error* e) {
    if (NetLevel() > 3)
        DebugLevels::Print("NetStdioTransport send %d bytes\n", length);
    ssize_t n = write(writeFd, data, size_t(length));
    // A short write sets no errno, so EPIPE is filled in for the report: 40 of 100 bytes written
    // fails the send just as -1 does.
    if (n < length) {
        if (n >= 0)
            errno = EPIPE;
        e->AddOsError("write", "socket stdio");
        e->Set(MsgNet::TcpSend);
    }
}

// Returns the bytes read, 0 at end of stream and -1 when read fails. A failed select or a
// keep-alive stop also returns 0, so the caller must test the Error to tell these from a normal
// end.
int NetStdioTransport::Receive(char* buffer, int length, Error* e) {
    if (keepAlive) {
        int poll = keepAlive->GetPollMs();
        if (poll < 1)
            poll = 500;
        for (;;) {
            bool readable = false, writable = false;
            int r = select.Wait(true, false, poll, &readable, &writable);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                e->AddOsError("select", "socket stdio");
                return 0;
            }
            // Asked after each wait, even when data is ready, so a stop takes precedence over
            // unread input.
            if (!keepAlive->IsAlive()) {
                e->Set(MsgNet::ReceiveInterrupted);
                return 0;
            }
            if (readable)
                break;
        }
    }
    ssize_t n = read(readFd, buffer, size_t(length));
    if (n < 0) {
        e->AddOsError("read", "socket stdio");
        e->Set(MsgNet::TcpReceive);
    }
    if (NetLevel() > 3)
        DebugLevels::Print("NetStdioTransport recv %d bytes\n", int(n));
    return int(n);
}

void NetStdioTransport::Close() {
    if (readFd >= 0)
        close(readFd);
    // Both directions may share one descriptor. Closing it twice could hit an unrelated file that
    // was given the same number in between.
    if (writeFd >= 0 && writeFd != readFd)
        close(writeFd);
    readFd = writeFd = -1;
}
