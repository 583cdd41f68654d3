/*
 * Turns setting texts into argument vectors and runs them with fork and execvp. AddProgram,
 * ExpandTemplate and ExpandWords append words to a vector; Run and Launch hand it to Spawn, which
 * learns through a pipe whether the exec worked. Run then waits for the end and reports a bad
 * status, while Launch only polls for a short time. Describe writes the vector as one quoted line
 * for the error messages.
 */
#include "client/usertool.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/strutil.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The argument pointers, built before fork so that the child allocates nothing.
class ArgvView {
public:
    explicit ArgvView(const ToolArgs& args) {
        for (const StrBuf& a : args)
            pointers.push_back(a.Value());
        // execvp finds the end of the vector by this null. The other pointers lead into the
        // strings of args, which must stay alive and unchanged while the view is used.
        pointers.push_back(nullptr);
    }
    char* const* Get() const { return pointers.data(); }

private:
    std::vector<char*> pointers;
};

void WaitFor(pid_t pid, int* status) {
    // A signal handler can interrupt waitpid with EINTR; without the retry the child would stay
    // unreaped and status unset.
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

void ReportStatus(int status, const ToolArgs& argv, Error* e) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    StrBuf command, outcome;
    UserTool::Describe(argv, command);
    if (WIFEXITED(status)) outcome << "exit status " << WEXITSTATUS(status);
    else outcome << "killed by signal " << WTERMSIG(status);
    e->Set(MsgOs::Sys) << "Execution Failed" << command << outcome;
}

// Starts argv with its standard input and output moved to the given descriptors (-1: as
// they are). Returns the child, or -1 with the reason in e when it could not run.
pid_t Spawn(const ToolArgs& argv, int inFd, int outFd, Error* e) {
    if (argv.empty() || argv[0].IsEmpty()) {
        errno = ENOENT;
        e->AddOsError("Execution Failed", "");
        return -1;
    }
    int report[2];
    // Close-on-exec makes this pipe the exec's verdict: a successful exec closes the child's write
    // end and the parent reads end of file, while a failed one sends its errno.
    if (pipe2(report, O_CLOEXEC) != 0) {
        e->AddOsError("pipe", argv[0].Text());
        return -1;
    }
    ArgvView view(argv);
    pid_t pid = fork();
    if (pid < 0) {
        e->AddOsError("fork", argv[0].Text());
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // An ignored signal stays ignored across exec, and Run ignores SIGINT while it spawns, so
        // without this reset the tool could not be interrupted.
        signal(SIGINT, SIG_DFL);
        if (inFd >= 0) dup2(inFd, 0);
        if (outFd >= 0) dup2(outFd, 1);
        execvp(view.Get()[0], view.Get());
        int err = errno;
        ssize_t n = write(report[1], &err, sizeof err);
        (void)n;
        // _exit leaves out the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run and be written twice.
        _exit(127);
    }
    // While the parent held this end open, the read below would never see end of file after a
    // successful exec.
    close(report[1]);
    int err = 0;
    ssize_t n;
    while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n != ssize_t(sizeof err)) return pid;
    int status;
    // The child that could not exec is reaped here, since the caller gets -1 and has no pid to
    // wait for.
    WaitFor(pid, &status);
    StrBuf command;
    UserTool::Describe(argv, command);
    // The calls since the read may have changed errno, so the child's reason is put back.
    errno = err;
    e->AddOsError("Execution Failed", command.Text());
    return -1;
}

// An interrupt typed into the tool must end the tool, not this process.
class InterruptsIgnored {
public:
    InterruptsIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &saved);
    }
    ~InterruptsIgnored() { sigaction(SIGINT, &saved, nullptr); }

private:
    struct sigaction saved {};
};

// The next word of a command text from p, double quotes grouping blanks into it and dropped;
// quoted tells that the word had quotes. False when no word is left.
bool NextWord(const char*& p, StrBuf& word, bool& quoted) {
    while (IsBlank(*p)) ++p;
    if (!*p) return false;
    word.Clear();
    quoted = false;
    bool inQuotes = false;
    for (; *p && (inQuotes || !IsBlank(*p)); ++p) {
        // A quote only toggles grouping, so a"b c"d gives the one word ab cd, and "" gives an
        // empty word with quoted set. An unclosed quote runs to the end of the text.
        if (*p == '"') {
            quoted = true;
            inQuotes = !inQuotes;
        } else {
            word.Append(p, 1);
        }
    }
    return true;
}

bool SafeInShell(char c) {
    // isalnum is undefined for negative values, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_/.,:=+-@%", c);
}

}  // namespace

void UserTool::AddProgram(const StrPtr& text, ToolArgs& argv) {
    const char* p = text.Text();
    while (*p) {
        while (IsBlank(*p)) ++p;
        const char* start = p;
        while (*p && !IsBlank(*p)) ++p;
        if (p > start) argv.emplace_back(StrPtr(start, int(p - start)));
    }
}

bool UserTool::IsTemplate(const StrPtr& text) {
    const char* p = text.Text();
    bool pairs = false;
    // Signs are paired from the left: "%a% %b%" passes, "50% off" fails for want of a second sign,
    // "%a b%" fails on the blank, and a text without signs leaves pairs false.
    while (const char* open = std::strchr(p, '%')) {
        const char* close = std::strchr(open + 1, '%');
        if (!close) return false;
        for (const char* c = open + 1; c < close; ++c)
            if (IsBlank(*c)) return false;
        pairs = true;
        p = close + 1;
    }
    return pairs;
}

void UserTool::ExpandTemplate(const StrPtr& text, StrDict* values, ToolArgs& argv) {
    StrBuf source;
    // Done before the split so that these quotes group words; values are filled in after it, so
    // their own quotes and blanks stay plain text.
    StrUtil::ReplaceAll(source, text, StrPtr("%quote%"), StrPtr("\""));
    const char* p = source.Text();
    StrBuf word;
    bool quoted;
    while (NextWord(p, word, quoted)) {
        StrBuf filled;
        StrUtil::Expand(filled, word, values);
        // As a shell would, an unquoted word that comes out empty is no argument at all.
        if (!filled.IsEmpty() || quoted) argv.push_back(filled);
    }
}

void UserTool::ExpandWords(const StrPtr& text, StrBufDict* values, ToolArgs& argv) {
    const char* p = text.Text();
    StrBuf word;
    bool quoted;
    while (NextWord(p, word, quoted)) {
        StrBuf filled;
        StrUtil::ExpandWithFallback(filled, word, values, nullptr);
        if (!filled.IsEmpty() || quoted) argv.push_back(filled);
    }
}

void UserTool::Run(const ToolArgs& argv, const ToolArgs* pager, Error* e) {
    // Text still buffered here would otherwise appear after the tool's own output.
    std::fflush(stdout);
    InterruptsIgnored guard;
    if (!pager || pager->empty()) {
        pid_t pid = Spawn(argv, -1, -1, e);
        if (pid < 0) return;
        int status;
        WaitFor(pid, &status);
        ReportStatus(status, argv, e);
        return;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        e->AddOsError("pipe", argv.empty() ? "" : argv[0].Text());
        return;
    }
    // The pager starts first, so that argv is never started when its reader cannot run.
    pid_t reader = Spawn(*pager, pipeFds[0], -1, e);
    pid_t writer = reader < 0 ? -1 : Spawn(argv, -1, pipeFds[1], e);
    // Both ends must be closed before the waits: the pager sees end of input only when no write
    // end is left, and a writer whose pager quit must not block on a full pipe.
    close(pipeFds[0]);
    close(pipeFds[1]);
    int status = 0, pagerStatus = 0;
    if (writer >= 0) WaitFor(writer, &status);
    if (reader >= 0) WaitFor(reader, &pagerStatus);
    if (writer >= 0) ReportStatus(status, argv, e);
}

int UserTool::Launch(const ToolArgs& argv, Error* e) {
    std::fflush(stdout);
    pid_t pid = Spawn(argv, -1, -1, e);
    if (pid < 0) return -1;
    for (int waited = 0; waited < 500; waited += 10) {
        int status;
        // WNOHANG returns 0 while the tool still runs. Death by a signal gives -1 like a failed
        // start, but leaves e untouched.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        struct timespec slice = {0, 10 * 1000 * 1000};
        nanosleep(&slice, nullptr);
    }
    return 0;
}

void UserTool::Describe(const ToolArgs& argv, StrBuf& out) {
    out.Clear();
    for (const StrBuf& a : argv) {
        if (!out.IsEmpty()) out.Append(" ");
        // An empty argument counts as not plain, so it shows as '' instead of vanishing.
        bool plain = !a.IsEmpty();
        for (int i = 0; plain && i < a.Length(); ++i)
            plain = SafeInShell(a[i]);
        if (plain) {
            out.Append(a);
            continue;
        }
        out.Append("'");
        for (int i = 0; i < a.Length(); ++i) {
            // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
            // one and reopens: it's becomes 'it'\''s'.
            if (a[i] == '\'') out.Append("'\\''");
            else out.Append(&a.Text()[i], 1);
        }
        out.Append("'");
    }
}
