/*
 * Builds command lines and runs them, either as a direct child process or through the system
 * shell. A command is held as one quoted text or as separate words, and both Run forms end in
 * Start, which forks with the descriptors that Plumbing prepared and learns over a status pipe
 * whether exec worked. The child's pid then stays with the runner until Wait collects its exit
 * status. The System forms quote the words for the shell instead and leave that state alone.
 */
#include "support/commandrunner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/error.h"
#include "support/strutil.h"

const MessageId MsgCommand::MissingCommand = {0x402105C7, "Missing command!"};
const MessageId MsgCommand::TooManyOptions = {0x40210403, "Too many options on command!"};

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The form that StrUtil::SplitBlank reads back as the same one word.
void QuoteForSplit(const StrPtr& arg, StrBuf& out) {
    const char* p = arg.Text();
    const char* end = p + arg.Length();
    bool wrap = false;
    for (const char* q = p; q < end; ++q) wrap = wrap || IsSpace(*q);
    if (wrap) {
        // A quote right after the opening one would read as a doubled quote,
        // so leading quotes go before it.
        for (; p < end && *p == '"'; ++p) out.Append("\"\"");
        out.Extend('"');
    }
    // Quotes inside are doubled: a"b becomes a""b, and with wrapping, x "y becomes "x ""y".
    for (; p < end; ++p) {
        if (*p == '"') out.Extend('"');
        out.Extend(*p);
    }
    if (wrap) out.Extend('"');
    out.Terminate();
}

bool ShellSafe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("_@%+=:,./-", c);
}

// One shell word whatever the argument holds: plain when it is made of
// harmless characters, else in single quotes with each quote as '\''.
void QuoteForShell(const StrPtr& arg, StrBuf& out) {
    // An empty argument is not plain, so it comes out as '' and still counts as a word.
    bool plain = arg.Length() > 0;
    for (int i = 0; i < arg.Length() && plain; ++i) plain = ShellSafe(arg[i]);
    if (plain) {
        out.Append(arg);
        return;
    }
    out.Extend('\'');
    for (int i = 0; i < arg.Length(); ++i) {
        // The quoted part is closed, an escaped quote added and a new part opened: it's becomes
        // 'it'\''s'.
        if (arg[i] == '\'') out.Append("'\\''");
        else out.Extend(arg[i]);
    }
    out.Extend('\'');
    out.Terminate();
}

// Splits a line as Run does; false (with the message) for too many words.
bool SplitLine(const StrBuf& line, StrBuf& store, const char** words, int* count, Error* e) {
    *count = StrUtil::SplitBlank(store, line.Text(), const_cast<char**>(words), CommandRunner::MaxArgs);
    // Reaching the limit is refused too, so an accepted line has at most MaxArgs - 1 words and its
    // closing null has room.
    if (*count >= CommandRunner::MaxArgs) {
        e->Set(MsgCommand::TooManyOptions);
        return false;
    }
    words[*count] = nullptr;
    return true;
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// errno as decimal text with its NUL, without anything that may allocate.
void ReportExecFailure(int fd, int err) {
    char text[16];
    int n = 0;
    char digits[16];
    // Zero would give no digits, and the parent would read the failure back as error 0.
    if (err <= 0) err = EINVAL;
    while (err && n < 15) {
        digits[n++] = char('0' + err % 10);
        err /= 10;
    }
    // The digits were produced lowest first: 13 is stored as 3, 1 and turned round here to "13".
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = 0;
    ssize_t ignored = ::write(fd, text, size_t(n + 1));
    (void)ignored;
}

// The descriptors of one run: the child's three targets and every end that
// one side or the other must close.
struct Plumbing {
    int childIn = -1, childOut = -1, childErr = -1;  // sources for 0, 1, 2 (-1: inherit)
    bool devNullIn = false;
    int parentRead = -1, parentWrite = -1;
    int childEnds[3] = {-1, -1, -1};  // closed by the parent after the fork

    // Fills the fields for the chosen flags. On failure the descriptors already opened stay in the
    // fields, where Start's common cleanup closes them.
    bool Make(int flags, int fds[2], Error* e);
    void CloseParentEnds() {
        CloseFd(parentRead);
        CloseFd(parentWrite);
    }
    void CloseChildEnds() {
        for (int& fd : childEnds) CloseFd(fd);
    }
};

bool Plumbing::Make(int flags, int fds[2], Error* e) {
    bool joinErr = !(flags & CmdOwnStderr);
    if (flags & CmdSocketPair) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            e->AddOsError("socketpair", "");
            return false;
        }
        parentRead = sv[0];
        childEnds[0] = sv[1];
        // The one socket serves both directions; a second descriptor lets the caller close the
        // read and write sides separately. The child sees end of file only when both are closed.
        parentWrite = ::fcntl(sv[0], F_DUPFD_CLOEXEC, 3);
        if (parentWrite < 0) {
            StrBuf why;
            Error::ErrnoText(&why);
            e->AddOsError("dup", why.Text());
            return false;
        }
        childIn = childOut = sv[1];
        if (joinErr) childErr = sv[1];
        return true;
    }
    // Here fds is input: the caller's descriptors for output and errors. They are not entered in
    // childEnds, so the parent leaves them open.
    if (flags & CmdToDescriptors) {
        childOut = fds[0];
        childErr = fds[1];
        devNullIn = true;
        return true;
    }
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        e->AddOsError("pipe", "");
        return false;
    }
    childIn = childEnds[0] = in[0];
    parentWrite = in[1];
    // The child keeps the inherited output and error streams, and fds[0] comes back as -1.
    if (flags & CmdInputOnly) return true;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        e->AddOsError("pipe", "");
        return false;
    }
    parentRead = out[0];
    childOut = childEnds[1] = out[1];
    if (joinErr) childErr = out[1];
    return true;
}

// In the child: descriptors onto 0, 1 and 2, then exec. Every descriptor the
// runner made is close-on-exec, so only the three targets reach the program.
[[noreturn]] void ExecChild(const Plumbing& p, const char* const* argv, int statusFd) {
    int in = p.childIn;
    if (p.devNullIn) {
        in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0) _exit(255);
    }
    // Sources sitting on a target number are moved out of the way first.
    int out = p.childOut, err = p.childErr;
    // Otherwise a later dup2 could overwrite a source before its use. With output going to 2 and
    // errors to 1, copying 2 onto 1 would lose the error target.
    if (out >= 0 && out < 3) out = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    if (err >= 0 && err < 3) err = ::fcntl(err, F_DUPFD_CLOEXEC, 3);
    // Input goes first, so a source on 1 or 2 is copied before that number is replaced.
    if (in >= 0 && in != 0 && ::dup2(in, 0) < 0) _exit(255);
    // dup2 clears close-on-exec on its copy, but no copy is made when the source is already 0, so
    // the flag is cleared by hand.
    if (in == 0) ::fcntl(0, F_SETFD, 0);
    // The test uses p.childOut, not out, so that a failed move ends the child instead of leaving
    // it with the inherited output.
    if (p.childOut >= 0 && ::dup2(out, 1) < 0) _exit(255);
    if (p.childErr >= 0 && ::dup2(err, 2) < 0) _exit(255);
    ::execvp(argv[0], const_cast<char* const*>(argv));
    // Reached only when exec failed. On success the status descriptor closes by itself, and the
    // parent reads end of file.
    ReportExecFailure(statusFd, errno);
    _exit(255);
}

}  // namespace

// ----------------------------------------------------------------- CommandLine

void CommandLine::AddArg(const StrPtr& arg) {
    if (text.Length()) text.Extend(' ');
    QuoteForSplit(arg, text);
    text.Terminate();
}

// Cuts at spaces without regard to quotes, and each piece is then quoted as its own argument. A
// tab does not separate pieces.
void CommandLine::AddCommand(const char* command) {
    const char* p = command;
    for (;;) {
        const char* blank = std::strchr(p, ' ');
        int n = blank ? int(blank - p) : int(std::strlen(p));
        AddArg(StrPtr(p, n));
        if (!blank) break;
        p = blank + 1;
    }
}

void CommandLine::SetArgs(int count, const char* const* argv) {
    text.Clear();
    for (int i = 0; i < count; ++i) AddArg(argv[i]);
}

// ----------------------------------------------------------------- CommandArgv

void CommandArgv::AddArgs(int count, const char* const* argv) {
    for (int i = 0; i < count; ++i) AddArg(argv[i]);
}

void CommandArgv::AddCommand(const char* command) {
    const char* p = command;
    for (;;) {
        const char* blank = std::strchr(p, ' ');
        int n = blank ? int(blank - p) : int(std::strlen(p));
        AddArg(StrPtr(p, n));
        if (!blank) break;
        p = blank + 1;
    }
}

// The capacity includes the closing null: with 4, at most three arguments fit and the rest are
// dropped, so callers check the count first. The pointers refer to text held in args and last only
// while it is unchanged.
int CommandArgv::ToArgv(const char** argv, int capacity) const {
    if (capacity <= 0) return 0;
    int n = 0;
    for (; n < args.Count() && n < capacity - 1; ++n) argv[n] = args.Get(n)->Text();
    argv[n] = nullptr;
    return n;
}

void CommandArgv::ToText(StrBuf* out) const {
    out->Clear();
    for (int i = 0; i < args.Count(); ++i) {
        if (i) out->Extend(' ');
        QuoteForSplit(*args.Get(i), *out);
    }
    out->Terminate();
}

// --------------------------------------------------------------- CommandRunner

CommandRunner::~CommandRunner() {
    // Blocks until a child still running has ended, unless noWait is set.
    if (!noWait) Wait();
}

void CommandRunner::Run(const CommandLine& line, int flags, int fds[2], Error* e) {
    StrBuf store;
    std::unique_ptr<const char*[]> words(new const char*[MaxArgs + 1]);
    int count = 0;
    if (!SplitLine(line.Text(), store, words.get(), &count, e)) return;
    Start(line.Text(), words.get(), flags, fds, e);
}

// A vector longer than the limit is refused as the line form refuses it: a
// program run with some of its arguments silently gone could do harm.
void CommandRunner::Run(const CommandArgv& argv, int flags, int fds[2], Error* e) {
    if (argv.Count() >= MaxArgs) {
        e->Set(MsgCommand::TooManyOptions);
        return;
    }
    std::unique_ptr<const char*[]> words(new const char*[MaxArgs]);
    argv.ToArgv(words.get(), MaxArgs);
    StrBuf text;
    argv.ToText(&text);
    Start(text, words.get(), flags, fds, e);
}

// Executes argv; text serves for the empty check and the messages. The early returns leave fds as
// the caller set it.
void CommandRunner::Start(const StrPtr& text, const char* const* argv, int flags, int fds[2], Error* e) {
    if (text.IsEmpty() || !argv[0]) {
        e->Set(MsgCommand::MissingCommand);
        return;
    }
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        e->AddOsError("pipe", "");
        return;
    }
    Plumbing p;
    bool made = p.Make(flags, fds, e);
    // When the plumbing failed, -1 skips both the child's and the parent's branch and leads
    // straight to the cleanup.
    int child = made ? ::fork() : -1;
    if (made && child < 0) e->AddOsError("fork", text.Text());
    if (child == 0) {
        ::close(status[0]);
        ExecChild(p, argv, status[1]);
    }
    ::close(status[1]);
    if (child > 0) {
        pid = child;
        reaped = false;
        // One byte longer than the read and zero-filled, so atoi always finds an end.
        char buf[9] = {};
        ssize_t n;
        // Waits until the child has executed the program or exited. The parent's copy of the write
        // end had to be closed before this, or end of file would never come.
        do n = ::read(status[0], buf, 8);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            // Takes over the child's error number for the message. The pid stays set, so the
            // failed child must still be collected by Wait.
            errno = std::atoi(buf);
            StrBuf command(text);
            e->AddOsError("Execution Failed", command.Text());
        }
    }
    ::close(status[0]);
    // If the parent kept the child's output end, reading would not reach end of file when the
    // child ends.
    p.CloseChildEnds();
    if (flags & CmdToDescriptors) return;
    // Closing also sets both ends to -1, so the caller receives no stale descriptors.
    if (e->Test()) p.CloseParentEnds();
    fds[0] = p.parentRead;
    fds[1] = p.parentWrite;
}

// Returns false only while the child is still running under WNOHANG. A failed waitpid counts as
// reaped with status -1, so it is not tried again; death by signal 9 gives 137.
bool CommandRunner::Reap(int options) {
    int ws = 0;
    pid_t got;
    do got = ::waitpid(pid, &ws, options);
    while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    reaped = true;
    if (got < 0) status = -1;
    else if (WIFSIGNALED(ws)) status = 128 + WTERMSIG(ws);
    else status = WEXITSTATUS(ws);
    return true;
}

// Uses the stored status if PollExit has already reaped the child. Clearing pid makes a further
// call return 0 at once.
int CommandRunner::Wait() {
    if (!pid) return 0;
    if (!reaped) Reap(0);
    pid = 0;
    reaped = false;
    return status;
}

// Sleeps for the whole interval even if the child ends sooner, then checks once more. True also
// means there is no child; pid is kept so that Wait can still give the status.
bool CommandRunner::PollExit(int ms) {
    if (!pid || reaped || Reap(WNOHANG)) return true;
    ::poll(nullptr, 0, ms);
    return Reap(WNOHANG);
}

void CommandRunner::Terminate() {
    // Once reaped, the number may belong to another process, so it must not be signalled.
    if (pid && !reaped) ::kill(pid, SIGTERM);
}

namespace {

int RunShell(const StrBuf& command, const StrBuf& shown, Error* e) {
    int ws = ::system(command.Text());
    int rc = ws == -1 ? -1 : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : WEXITSTATUS(ws);
    // Every non-zero exit status is reported as a failure, with the readable form of the command
    // rather than the shell-quoted one.
    if (rc != 0) {
        StrBuf text(shown);
        e->AddOsError("Execution Failed", text.Text());
    }
    return rc;
}

void AppendShellWords(StrBuf& out, const char* const* words, int count) {
    for (int i = 0; i < count; ++i) {
        if (i) out.Extend(' ');
        QuoteForShell(StrPtr(words[i]), out);
    }
    out.Terminate();
}

int SystemLine(const CommandLine& line, bool background, Error* e) {
    StrBuf store, command;
    std::unique_ptr<const char*[]> words(new const char*[CommandRunner::MaxArgs + 1]);
    int count = 0;
    if (!SplitLine(line.Text(), store, words.get(), &count, e)) return -1;
    if (!count) {
        e->Set(MsgCommand::MissingCommand);
        return -1;
    }
    // Each word is quoted by itself, so a * or $HOME reaches the program as written and is not
    // expanded.
    AppendShellWords(command, words.get(), count);
    // The shell returns without waiting for the command, so the result does not tell how the
    // command ended.
    if (background) command.Append(" &");
    return RunShell(command, line.Text(), e);
}

int SystemArgv(const CommandArgv& argv, bool background, Error* e) {
    if (!argv.Count()) {
        e->Set(MsgCommand::MissingCommand);
        return -1;
    }
    StrBuf command, shown;
    // The words go straight into the text, so no array limits their number as MaxArgs does for a
    // line.
    for (int i = 0; i < argv.Count(); ++i) {
        if (i) command.Extend(' ');
        QuoteForShell(*argv.Get(i), command);
    }
    if (background) command.Append(" &");
    argv.ToText(&shown);
    return RunShell(command, shown, e);
}

}  // namespace

int CommandRunner::System(const CommandLine& line, Error* e) { return SystemLine(line, false, e); }
int CommandRunner::System(const CommandArgv& argv, Error* e) { return SystemArgv(argv, false, e); }
int CommandRunner::SystemBackground(const CommandLine& line, Error* e) { return SystemLine(line, true, e); }
int CommandRunner::SystemBackground(const CommandArgv& argv, Error* e) { return SystemArgv(argv, true, e); }
