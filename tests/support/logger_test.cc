// The Logger writes to the real streams, files and syslog socket, so each case
// runs in a forked child whose streams are files (or a terminal) that the test
// reads back. Syslog cases run in a private mount namespace whose /dev/log is a
// datagram socket of the test's own.
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/error.h"
#include "support/logger.h"

namespace {

// The second argument of MakeMessageCode matches the number of %name% placeholders in the text: 1
// for kInfoA and kFailed, 0 for the rest. The last argument differs from message to message, so no
// two codes are equal.
const MessageId kInfoA = { MakeMessageCode(E_INFO, 1, 1, 9, 1), "first %what%" };
const MessageId kInfoB = { MakeMessageCode(E_INFO, 0, 1, 9, 2), "second" };
const MessageId kWarn = { MakeMessageCode(E_WARN, 0, 1, 9, 3), "careful" };
const MessageId kFailed = { MakeMessageCode(E_FAILED, 1, 1, 9, 4), "Unrecognised command: %cmd%." };
const MessageId kFatal = { MakeMessageCode(E_FATAL, 0, 1, 9, 5), "the end" };
// The text carries its own newline and tab, so a header that indented every line would show up as
// two tabs before "line two".
const MessageId kTwoLines = { MakeMessageCode(E_FAILED, 0, 1, 9, 6), "line one\n\tline two" };

struct ChildResult {
    std::string out;
    std::string err;
    // The exit code of the child, or 128 plus the signal number when a signal ended it.
    int status = -1;
};

// Runs body in a child with standard output and error sent to files; the
// child's exit status is body's, or 0 when body returns.
ChildResult RunInChild(const std::function<void()>& body) {
    TempDir dir("tqlog");
    std::string outPath = dir / "out", errPath = dir / "err";
    // Text still waiting in the parent's stdio buffers would be copied by fork and then flushed by
    // the child into its own out file, where it would spoil the comparison.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        // A gtest failure recorded in here would stay in the child's memory, so bodies hand their
        // findings back as output or exit status and the parent does the checking.
        body();
        // Standard output is a file here and therefore fully buffered, and _exit does not flush
        // it; without this call the printf text of the body would be lost.
        fflush(nullptr);
        // Leaving with _exit also skips the destructors of this stack, so the child's copy of dir
        // is never destroyed and the parent still finds the files.
        _exit(0);
    }
    ChildResult r;
    int status = 0;
    // The files are read only after the child has ended, when nothing more can be written to them.
    waitpid(pid, &status, 0);
    // A child that exits with 3 gives 3; one killed by signal 11 gives 128 + 11 = 139, so a crash
    // cannot pass for status 0.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

// Adds an info message and then a failure, in that order, and returns the same pointer so the call
// can stand inside a Report call. As the newest message is printed first, the failure comes out
// ahead of "second".
Error* Failed(Error* e, const char* cmd) {
    e->Set(kInfoB);
    e->Set(kFailed) << cmd;
    return e;
}

TEST(Logger, ReportsToTheStandardStreams) {
    struct Case {
        const char* name;
        const char* target;  // null: leave the default
        std::function<void(Error*)> fill;
        // The expected texts show two of the bits: 1 puts the "tag error:" or "tag warning:" line
        // and a tab in front, and 4 adds a copy on standard error. So 5 means a header and both
        // places.
        int flags;
        const char* out;
        const char* err;
    };
    // Messages come out newest first: setting kInfoA and then kInfoB gives "second" before "first
    // x". Under a fatal or failed message the header reads "error:", under a warning "warning:".
    const Case cases[] = {
        { "plain info to stderr", nullptr, [](Error* e) { e->Set(kInfoA) << "x"; e->Set(kInfoB); }, 2,
          "", "second\nfirst x\n" },
        { "failure with header", nullptr, [](Error* e) { Failed(e, "x"); }, 3,
          "", "tqdctl error:\n\tUnrecognised command: x.\n\tsecond\n" },
        { "warning header", nullptr, [](Error* e) { e->Set(kWarn); }, 1,
          "", "tqdctl warning:\n\tcareful\n" },
        { "fatal header", nullptr, [](Error* e) { e->Set(kFatal); }, 1,
          "", "tqdctl error:\n\tthe end\n" },
        { "only the first line is indented", nullptr, [](Error* e) { e->Set(kTwoLines); }, 1,
          "", "tqdctl error:\n\tline one\n\tline two\n" },
        { "empty error writes nothing", nullptr, [](Error*) {}, 7, "", "" },
        { "cleared error writes nothing", nullptr, [](Error* e) { e->Set(kFailed); e->Clear(); }, 3, "", "" },
        { "stdout target", "stdout", [](Error* e) { e->Set(kWarn); }, 1, "tqdctl warning:\n\tcareful\n", "" },
        { "stdout redirected, also stderr", "stdout", [](Error* e) { e->Set(kWarn); }, 5,
          "tqdctl warning:\n\tcareful\n", "tqdctl warning:\n\tcareful\n" },
        { "stderr target, also stderr once", "stderr", [](Error* e) { e->Set(kWarn); }, 5,
          "", "tqdctl warning:\n\tcareful\n" },
        { "back to stderr", "stderr", [](Error* e) { e->Set(kInfoB); }, 2, "", "second\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a child and a Logger of its own, so a target set by one row cannot leak
        // into the next.
        ChildResult r = RunInChild([&] {
            Logger log;
            log.SetTag("tqdctl");
            if (c.target)
                log.SetTarget(c.target);
            Error e;
            c.fill(&e);
            log.Report(&e, c.flags);
        });
        EXPECT_EQ(r.status, 0);
        // Both streams are compared whole, so a stray copy on the wrong stream fails the case just
        // as a wrong text does.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Logger, InfoIsAppendedAfterEarlierInfo) {
    // A pending info message (the controller's "No services configured.")
    // is written together with the next report.
    ChildResult r = RunInChild([] {
        Logger log;
        Error e;
        e.Set(kInfoB);
        e.Set(kInfoA) << "y";
        // The messages were set in the opposite order to the first table row above, and the output
        // is reversed with them: the order follows the calls, not the message codes.
        log.Report(&e, 2);
    });
    EXPECT_EQ(r.err, "first y\nsecond\n");
}

TEST(Logger, ReportAndExitEndsWithStatus255OnlyOnFailure) {
    ChildResult failed = RunInChild([] {
        Logger log;
        log.SetTag("tqdctl");
        Error e;
        // No flags are passed, yet the expected text has the header: ReportAndExit asks for it
        // itself. The puts after it must not run, which the empty standard output confirms.
        log.ReportAndExit(Failed(&e, "frob"));
        std::puts("still here");
    });
    EXPECT_EQ(failed.status, 255);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "tqdctl error:\n\tUnrecognised command: frob.\n\tsecond\n");

    ChildResult info = RunInChild([] {
        Logger log;
        Error e;
        e.Set(kInfoB);
        // An error holding only info makes the call return without writing anything. The status of
        // 0 then comes from RunInChild, after the body has run to its end.
        log.ReportAndExit(&e);
        std::puts("still here");
    });
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.out, "still here\n");
    EXPECT_EQ(info.err, "");
}

TEST(Logger, CallbackSeesReportsWithItsFlag) {
    // The callback is a plain function pointer, so its lambda can capture nothing and has to reach
    // its results through statics. They outlive a single run, hence the reset of calls.
    static int calls;
    static Error* seen;
    calls = 0;
    Logger log;
    // The callback adds this value instead of 1, so a final count of 7 proves both that the user
    // pointer arrived and that there was exactly one call.
    int data = 7;
    log.SetCallback([](void* d, Error* e) { calls += *static_cast<int*>(d); seen = e; }, &data);
    log.SetTarget("stdout");
    // Nothing is written: the error is empty, so only the callback rule is in play.
    Error e;
    log.Report(&e, 2);
    EXPECT_EQ(calls, 0);

    // The child inherits the logger with its callback, but what it adds to calls stays in its own
    // memory. The parent's count is still 0 when the second child starts.
    ChildResult r = RunInChild([&] {
        Error f;
        f.Set(kInfoB);
        // With flags 0 the report is written but the callback stays out of it; the same report
        // with flag 2 reaches it.
        log.Report(&f, 0);
        std::printf("calls=%d\n", calls);
        log.Report(&f, 2);
        // seen == &f shows that the callback was given the caller's own Error and not a copy.
        std::printf("calls=%d same=%d\n", calls, seen == &f);
    });
    // The printf text is buffered, as standard output is a file, so this order holds only if
    // logger output keeps its place behind earlier stdio output.
    EXPECT_EQ(r.out, "second\ncalls=0\nsecond\ncalls=7 same=1\n");

    Logger copy(log);
    Error g;
    g.Set(kInfoB);
    r = RunInChild([&] { copy.Report(&g, 2); std::printf("calls=%d\n", calls); });
    EXPECT_EQ(r.out, "second\ncalls=0\n") << "a copy takes no callback";
}

TEST(Logger, TagDefaultsAndNullTagRestoresThem) {
    Logger log;
    // GetTag falls back to "Error" when no tag was set, while TagIfSet returns null, so a caller
    // can tell a default from a tag that was really given.
    EXPECT_STREQ(log.GetTag(), "Error");
    EXPECT_EQ(log.TagIfSet(), nullptr);
    EXPECT_EQ(log.GetTarget(), Logger::Stderr);
    log.SetTag("tqdctl");
    EXPECT_STREQ(log.TagIfSet(), "tqdctl");

    ChildResult r = RunInChild([] {
        Logger l;
        l.SetTarget("stdout");
        // A null tag resets more than the tag: the target chosen on the line before is dropped
        // too, so the report below lands on standard error under the default "Error" tag.
        l.SetTag(nullptr);
        Error e;
        e.Set(kWarn);
        l.Report(&e, 1);
    });
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error warning:\n\tcareful\n");
}

// This case forks by hand because RunInChild would turn both streams into files, and the rule
// under test depends on both being the same terminal.
TEST(Logger, OneCopyWhenBothStreamsAreTheTerminal) {
    struct Case {
        const char* name;
        bool stdoutIsTerminal;
        int copiesOnTerminal;
        int copiesInFile;
    };
    const Case cases[] = {
        { "both terminals", true, 1, 0 },
        { "stdout to a file", false, 1, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("tqlog");
        std::string outPath = dir / "out";
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
        struct termios t;
        tcgetattr(slave, &t);
        // Raw mode turns off output processing; otherwise the terminal would deliver each "\n" as
        // "\r\n" and the comparison would fail.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        pid_t pid = fork();
        if (pid == 0) {
            close(master);
            int out = c.stdoutIsTerminal ? slave : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(slave, 2);
            Logger log;
            log.SetTarget("stdout");
            Error e;
            e.Set(kInfoB);
            // Flag 4 asks for a copy on standard error besides the stdout target. When both are
            // one terminal a single copy must appear; when stdout is a file, each place gets one.
            log.Report(&e, 4);
            // No stdio flush happens here, so the text arrives only if Report has pushed it out
            // before returning. That matters most for the file row, where standard output is fully
            // buffered.
            _exit(0);
        }
        // The read loop below ends only when no slave descriptor is left open. If the parent kept
        // this one, the last read would block forever.
        close(slave);
        int status = 0;
        // Waiting before reading cannot deadlock, because the few bytes written fit in the
        // terminal's buffer.
        waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::string terminal;
        char buf[256];
        ssize_t n;
        // Once the last slave is closed Linux reports EIO, so the loop normally stops on -1 rather
        // than on 0, and that is not treated as an error.
        while ((n = read(master, buf, sizeof buf)) > 0)
            terminal.append(buf, size_t(n));
        close(master);
        std::string once = "second\n";
        std::string expected;
        for (int i = 0; i < c.copiesOnTerminal; ++i)
            expected += once;
        EXPECT_EQ(terminal, expected);
        if (!c.stdoutIsTerminal) {
            EXPECT_EQ(ReadFile(outPath), once);
        }
    }
}

TEST(Logger, WritesWaitForTheStreamLock) {
    TempDir dir("tqlog");
    std::string errPath = dir / "err";
    WriteFile(errPath, "");
    // A flock belongs to the open file description. The child opens the path anew for its standard
    // error, so its lock request conflicts with this one although it has inherited holder as well.
    int holder = open(errPath.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int e = open(errPath.c_str(), O_WRONLY | O_APPEND);
        dup2(e, 2);
        close(ready[0]);
        // Closing the write end is the signal itself: no byte is sent, and the parent's read
        // returns at end of file.
        close(ready[1]);
        Logger log;
        Error err;
        err.Set(kInfoB);
        log.Report(&err, 2);
        _exit(0);
    }
    // The parent has to drop its own write end first, or the read below would never see end of
    // file.
    close(ready[1]);
    char c;
    (void)read(ready[0], &c, 1);  // the child has started
    close(ready[0]);
    // The child signals before it calls Report, so this pause gives it time to reach the lock.
    // Both checks that follow rely on it having got that far.
    usleep(300 * 1000);
    EXPECT_EQ(ReadFile(errPath), "") << "written while another process held the lock";
    // With WNOHANG, a result of 0 means the child is still running, here blocked in Report.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the writer did not wait for the lock";
    // The explicit unlock is needed: the child holds an inherited copy of holder, so close alone
    // would leave the lock in place and the wait below would hang.
    flock(holder, LOCK_UN);
    close(holder);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(ReadFile(errPath), "second\n");
}

TEST(Logger, LogFileTargetAppendsAndRotates) {
    TempDir dir("tqlog");
    // Neither a nor a/b exists beforehand, so the logger has to create both directories.
    std::string path = dir / "a/b/tq.log";
    ChildResult r = RunInChild([&] {
        Logger log;
        log.SetTag("tqdctl");
        log.SetTarget(path.c_str());
        std::printf("target=%d path=%s\n", log.GetTarget(), log.LogPath());
        Error e;
        log.Report(Failed(&e, "one"), 3);
        Error w;
        w.Set(kWarn);
        log.Report(&w, 1);
        // The size is taken after two reports and before the copy writes, so it must equal the
        // length of first below, which is 75 bytes.
        std::printf("size=%lld\n", (long long)log.LogSize());

        // The copy takes over the file target and appends to the same file, so its "second"
        // follows what the original wrote.
        Logger copy(log);
        Error i;
        i.Set(kInfoB);
        copy.Report(&i, 2);
        std::printf("copy=%s\n", copy.LogPath());

        Error re;
        log.RenameLog((path + ".1").c_str(), &re);
        std::printf("renamed=%d\n", re.Test());
        // The logger keeps its path across the rename, so this write creates a new file there
        // instead of following the old one to ".1".
        log.Write(StrPtr("after rotation\n"), 0);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string first = "tqdctl error:\n\tUnrecognised command: one.\n\tsecond\ntqdctl warning:\n\tcareful\n";
    RunResult size = RunProgram({ "stat", "-c", "%s", path + ".1" });
    EXPECT_EQ(r.out, "target=0 path=" + path + "\nsize=" + std::to_string(first.size()) + "\ncopy=" + path +
                         "\nrenamed=0\n");
    EXPECT_EQ(ReadFile(path + ".1"), first + "second\n");
    // The 7 is the length of "second\n" written through the copy: 75 + 7 = 82 bytes, as counted by
    // stat and not by the logger.
    EXPECT_EQ(size.out, std::to_string(first.size() + 7) + "\n");
    EXPECT_EQ(ReadFile(path), "after rotation\n");
}

TEST(Logger, LogFileWithAlsoStderrWritesTheTargetStream) {
    TempDir dir("tqlog");
    std::string path = dir / "tq.log";
    ChildResult r = RunInChild([&] {
        Logger log;
        log.SetTarget(path.c_str());
        Error e;
        e.Set(kInfoB);
        // Flag 4 with a file target gives one copy in the file and one on standard error; standard
        // output stays empty.
        log.Report(&e, 4);
    });
    EXPECT_EQ(ReadFile(path), "second\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "second\n");
}

// ---- syslog ----

struct SyslogResult {
    ChildResult child;
    pid_t pid = 0;
    std::vector<std::string> records;  // timestamps masked as "TIME"
};

// Gives the calling process a private /dev with a datagram socket at /dev/log,
// and returns the socket; the host's /dev is left alone.
int PrivateDevLog(const std::string& stage) {
    // The new namespace has to come first, and marking every mount private stops the mounts below
    // from spreading back to the host. Both steps need mount privileges; without them the function
    // returns -1.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return -1;
    mkdir(stage.c_str(), 0700);
    std::string null = stage + "/null";
    // The real /dev is bound to the stage directory before the tmpfs covers it, since afterwards
    // its null device could not be reached under the old path.
    if (mount("/dev", stage.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return -1;
    // A bind mount needs an existing target, so an empty plain file is created first and the real
    // null device is then laid over it.
    int f = open("/dev/null", O_WRONLY | O_CREAT, 0666);
    close(f);
    mount(null.c_str(), "/dev/null", nullptr, MS_BIND, nullptr);
    // Close-on-exec keeps the socket out of the program that RunWithSyslog may start. The caller
    // owns the returned descriptor and drains it later.
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/dev/log");
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return -1;
    return s;
}

// "<27>Dec 16 23:27:53 tag[1]: x" becomes "<27>TIME tag[1]: x".
std::string MaskTime(const std::string& record) {
    size_t gt = record.find('>');
    // The time takes 15 characters after the '>', as in "Dec 16 23:27:53". With "<27>" gt is 3, so
    // the rest starts at 3 + 16 = 19, the space before the tag. Shorter records are returned
    // unchanged.
    if (gt == std::string::npos || record.size() < gt + 16)
        return record;
    return record.substr(0, gt + 1) + "TIME" + record.substr(gt + 16);
}

// Runs body, then the optional tool, in one child with a private /dev/log, and returns the
// datagrams in order of arrival, so records from body come before those of the tool. Nothing is
// read until both are done, so they must send no more than the socket's queue holds.
SyslogResult RunWithSyslog(const std::function<void()>& body, const std::vector<std::string>& tool = {}) {
    TempDir dir("tqlog");
    std::string recordsPath = dir / "records";
    std::string stage = dir / "dev";
    SyslogResult result;
    result.child = RunInChild([&] {
        int s = PrivateDevLog(stage);
        if (s < 0) {
            std::fprintf(stderr, "no private /dev/log: %s\n", strerror(errno));
            // Status 99 marks a failed setup. The callers assert status 0 and print the child's
            // standard error, which then carries this reason.
            _exit(99);
        }
        body();
        if (!tool.empty()) {
            std::vector<char*> argv;
            for (const std::string& w : tool)
                argv.push_back(const_cast<char*>(w.c_str()));
            argv.push_back(nullptr);
            pid_t p = fork();
            if (p == 0) {
                execvp(argv[0], argv.data());
                // The exit status of the tool is not looked at; a tool that could not run shows up
                // as too few records.
                _exit(127);
            }
            waitpid(p, nullptr, 0);
        }
        FILE* out = std::fopen(recordsPath.c_str(), "w");
        char buf[8192];
        ssize_t n;
        // All senders have finished by now, so an empty queue means the end; MSG_DONTWAIT turns it
        // into -1 where a blocking recv would hang.
        while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
            std::fwrite(buf, 1, size_t(n), out);
            // Records may contain newlines, so a zero byte ends each one. The parent splits at it:
            // "a\0b\0" gives "a" and "b".
            std::fputc(0, out);
        }
        std::fclose(out);
    });
    std::string all = ReadFile(recordsPath);
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        result.records.push_back(MaskTime(all.substr(start, end - start)));
        start = end + 1;
    }
    return result;
}

std::string Pid() {
    return std::to_string(getpid());
}

TEST(LoggerSyslog, ReportsGoToTheDaemonFacilityWithTheProcessId) {
    struct Case {
        const char* name;
        std::function<void(Error*)> fill;
        int flags;
        const char* record;  // after "<pri>TIME tqdctl[pid]: "
        // The number is facility times 8 plus severity. The daemon facility is 3, so an error
        // gives 3 * 8 + 3 = 27 and a warning 3 * 8 + 4 = 28.
        const char* priority;
        const char* err;
    };
    // The tag already stands in the record header, so the text begins with "error: " or "warning:
    // " alone. Only a fatal message with flag 1 goes out as <27>; the plain report of the same
    // message is <28>.
    const Case cases[] = {
        { "fatal with header", [](Error* e) { e->Set(kFailed) << "x"; e->Set(kFatal); }, 3,
          "error: \tthe end\n\tUnrecognised command: x.\n", "<27>", "" },
        { "fatal, also stderr", [](Error* e) { e->Set(kFatal); }, 7, "error: \tthe end\n", "<27>", "\tthe end\n" },
        { "failed is a warning", [](Error* e) { e->Set(kFailed) << "y"; }, 1,
          "error: \tUnrecognised command: y.\n", "<28>", "" },
        { "warning with header", [](Error* e) { e->Set(kWarn); }, 1, "warning: \tcareful\n", "<28>", "" },
        { "plain report", [](Error* e) { e->Set(kFatal); }, 2, "the end\n", "<28>", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyslogResult r = RunWithSyslog([&] {
            Logger log;
            log.SetTag("tqdctl");
            log.SetTarget("syslog");
            Error e;
            c.fill(&e);
            log.Report(&e, c.flags);
        });
        ASSERT_EQ(r.child.status, 0) << r.child.err;
        ASSERT_EQ(r.records.size(), 1u);
        // The child's pid is what the test cannot know in advance: read it back.
        const std::string& rec = r.records[0];
        // In "<27>TIME tqdctl[12]: x" open is 15 and close is 18, so the pid is the 18 - 15 - 1 =
        // 2 characters from index 16.
        size_t open = rec.find('['), close = rec.find("]: ");
        ASSERT_NE(close, std::string::npos) << rec;
        std::string pid = rec.substr(open + 1, close - open - 1);
        EXPECT_EQ(rec, std::string(c.priority) + "TIME tqdctl[" + pid + "]: " + c.record);
        EXPECT_NE(pid, Pid()) << "the record names the writing process";
        EXPECT_EQ(r.child.out, "");
        EXPECT_EQ(r.child.err, c.err);
    }
}

TEST(LoggerSyslog, RecordHeaderMatchesTheSystemLoggerTool) {
    // util-linux logger writes the same local syslog form; the pid is pinned
    // to the child's own so that the two records can be compared whole.
    TempDir dir("tqlog");
    std::string pidPath = dir / "pid";
    SyslogResult r = RunWithSyslog(
        [&] {
            // The tool's shell command reads this file with cat. That works because RunWithSyslog
            // starts the tool only after the body has returned.
            WriteFile(pidPath, std::to_string(getpid()));
            Logger log;
            log.SetTag("tqdctl");
            log.SetTarget("syslog");
            log.Write(StrPtr("plain text"), 0);
            Error e;
            e.Set(kFatal);
            log.Report(&e, 1);
        },
        { "sh", "-c",
          "logger -d -u /dev/log --id=$(cat " + pidPath + ") -t tqdctl -p daemon.warning 'plain text' && " +
              "logger -d -u /dev/log --id=$(cat " + pidPath + ") -t tqdctl -p daemon.err 'error: x'" });
    ASSERT_EQ(r.child.status, 0) << r.child.err;
    // The first two records are the logger's and the last two the tool's, so 0 pairs with 2 and 1
    // with 3.
    ASSERT_EQ(r.records.size(), 4u);
    EXPECT_EQ(r.records[0], r.records[2]);
    // glibc keeps the message's tab and newline; logger takes one word here.
    std::string ours = r.records[1], tool = r.records[3];
    // The cut falls 9 characters after the first ": ", which covers those two and the 7 of "error:
    // ". Everything from the priority to that word must match; the message text after it may
    // differ.
    EXPECT_EQ(ours.substr(0, ours.find(": ") + 9), tool.substr(0, tool.find(": ") + 9));
}

TEST(LoggerSyslog, WriteWithAlsoStderr) {
    SyslogResult r = RunWithSyslog([] {
        Logger log;
        log.SetTag("tqdctl");
        log.SetTarget("syslog");
        log.Write(StrPtr("line\n"), 0);
        // The second argument of 1 asks for the extra copy on standard error, which gets the bare
        // text with no tag or header.
        log.Write(StrPtr("both\n"), 1);
    });
    ASSERT_EQ(r.child.status, 0) << r.child.err;
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].substr(0, 4), "<28>");
    EXPECT_NE(r.records[0].find("]: line\n"), std::string::npos);
    EXPECT_NE(r.records[1].find("]: both\n"), std::string::npos);
    EXPECT_EQ(r.child.err, "both\n");
}

TEST(LoggerSyslog, UnwritableLogFileFallsBackToSyslog) {
    TempDir dir("tqlog");
    std::string logDir = dir / "logs";
    std::string path = logDir + "/tq.log";
    SyslogResult r = RunWithSyslog([&] {
        Logger log;
        log.SetTag("tqdctl");
        // The target is accepted while the directory can still be created; only the later open,
        // during Report, fails.
        log.SetTarget(path.c_str());
        // The directory turns into a plain file: every later open fails, even for root.
        RunShell("rm -rf " + ShellQuote(logDir) + " && touch " + ShellQuote(logDir));
        Error e;
        e.Set(kWarn);
        log.Report(&e, 1);
    });
    ASSERT_EQ(r.child.status, 0) << r.child.err;
    ASSERT_EQ(r.records.size(), 2u);
    // The rescued message keeps the form it would have had in the file, tag line included, inside
    // a syslog record. The second record then tells why the file could not be opened.
    EXPECT_NE(r.records[0].find("]: tqdctl warning:\n\tcareful\n"), std::string::npos) << r.records[0];
    EXPECT_EQ(r.records[1].substr(0, 4), "<28>");
    EXPECT_NE(r.records[1].find("]: error: open for write: " + path), std::string::npos) << r.records[1];
    EXPECT_NE(r.records[1].find("Not a directory"), std::string::npos) << r.records[1];
    // rfind with position 0 can match only at the start, so this tests that standard error begins
    // with the text.
    EXPECT_EQ(r.child.err.rfind("tqdctl error:\n\topen for write: " + path, 0), 0u) << r.child.err;
    EXPECT_EQ(r.child.out, "");
}

TEST(Logger, LogFileInAnUncreatableDirectoryKeepsTheOldTarget) {
    // The parent path runs through a regular file, so mkdir fails even for root.
    TempDir dir("tqlog");
    WriteFile(dir / "plain", "");
    std::string path = dir / "plain/sub/tq.log";
    ChildResult r = RunInChild([&] {
        // ProcessLogger is shared by the whole process; changing it inside the child leaves the
        // test process untouched.
        ProcessLogger.SetTag("tqdctl");
        ProcessLogger.SetCallback(
            [](void*, Error* e) {
                StrBuf text;
                e->Format(&text);
                std::fprintf(stderr, "callback: %s\n", text.Text());
            },
            nullptr);
        Logger log;
        log.SetTag("tqdctl");
        log.SetTarget("stdout");
        // This call fails and must leave the stdout target of the line before in force, which the
        // printed target and the report then show.
        log.SetTarget(path.c_str());
        // LogPath may be null when no file is in use, and printf must not be given null for %s.
        std::printf("target=%d path=%s\n", log.GetTarget(), log.LogPath() ? log.LogPath() : "(none)");
        Error e;
        e.Set(kInfoB);
        log.Report(&e, 2);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "target=1 path=(none)\nsecond\n");
    // The failure reaches the process logger's callback as well.
    EXPECT_NE(r.err.find("callback: mkdir: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("tqdctl error:\n\tmkdir: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
}

}  // namespace
