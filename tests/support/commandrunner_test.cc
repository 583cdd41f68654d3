// Running commands with real programs: exec failures with their errno text,
// exit statuses and signal deaths, pipes both ways beyond a pipe buffer, the
// socket pair, descriptors given to the child, arguments that must arrive
// intact through every form, and the line reader.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/values.h"
#include "support/commandpipe.h"
#include "support/commandrunner.h"
#include "support/error.h"
#include "support/strutil.h"

namespace {

// Copies by length, so the result does not depend on a terminator.
std::string Str(const StrPtr& s) { return std::string(s.Text(), size_t(s.Length())); }

// An argument list built in place, for calls that take one.
struct Argv : CommandArgv {
    // Words are added by pointer and length. The constructor is not explicit, and a temporary made
    // in a call lives until the full expression ends, which covers the whole Run or RunWithIo.
    Argv(const std::vector<std::string>& words) {
        for (const std::string& w : words) AddArg(StrPtr(w.data(), int(w.size())));
    }
};

// Returns only at end of file or on a read error. The caller must first close or shut down its own
// writing end if the child reads until end of input, or both sides wait for each other.
std::string ReadAllFd(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
}

// Arguments that a shell or a word splitter would change if they slipped
// through unquoted.
const std::vector<std::string> kHardArgs = {
    "two words", "tab\there", "it's", "say \"hi\"", "\"", "\" lead", "trail \"", "a;b", "$(touch pwned)",
    "`id`", "$HOME", "x|y", "*", "back\\slash", "new\nline", "'single quoted'", "&", "--",
};

// Builds what printf prints for the format "[%s]\n". The brackets mark where an argument starts
// and ends, which matters because one of them contains a newline.
std::string Bracketed(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += "[" + a + "]\n";
    return s;
}

// The quoting of CommandLine and the splitting of StrUtil::SplitBlank must be inverses: whatever
// AddArg quotes has to come back as one word with the same bytes.
TEST(CommandLine, QuotingSplitsBackIntoTheSameArguments) {
    CommandLine line;
    for (const std::string& a : kHardArgs) line.AddArg(StrPtr(a.data(), int(a.size())));
    StrBuf store;
    char* words[64];
    int n = StrUtil::SplitBlank(store, line.Text().Text(), words, 64);
    std::vector<std::string> back(words, words + n);
    EXPECT_EQ(back, kHardArgs) << line.Text().Text();
}

TEST(CommandLine, CommandPiecesAndPlainArguments) {
    CommandLine line;
    line.AddCommand("prog  -x");  // two blanks: an empty piece between
    line.AddArg("plain");
    EXPECT_STREQ(line.Text().Text(), "prog  -x plain");
    const char* argv[] = {"a", "b c"};
    // SetArgs replaces the text built so far. Only the argument with a blank gets quotes; "a"
    // stays bare.
    line.SetArgs(2, argv);
    EXPECT_STREQ(line.Text().Text(), "a \"b c\"");

    CommandArgv av;
    av.AddCommand("prog  -x");
    // The split is made at each blank, so "prog  -x" gives "prog", an empty word and "-x".
    EXPECT_EQ(av.Count(), 3);
    EXPECT_STREQ(av.Get(1)->Text(), "");
    const char* out[3];
    // Three slots hold two words and the closing null pointer, so the third word is left out and
    // the count returned is 2.
    EXPECT_EQ(av.ToArgv(out, 3), 2);
    EXPECT_EQ(out[2], nullptr);
}

// Every form runs printf with the hard arguments; each must arrive as itself.
TEST(CommandRunner, ArgumentsArriveIntact) {
    TempDir dir;
    std::vector<std::string> args = kHardArgs;
    // If a shell ever expanded this argument or the next, it would create a file in the temporary
    // directory. The checks at the end of the test look for those files.
    args.push_back("$(touch " + dir / "pwned" + ")");
    args.push_back("; touch " + dir / "pwned2");
    // The doubled backslash leaves \n for printf to interpret. printf reuses its format until the
    // arguments run out, so each one gets a bracketed line.
    std::vector<std::string> words = {"printf", "[%s]\\n"};
    words.insert(words.end(), args.begin(), args.end());
    std::string expected = Bracketed(args);
    {
        CommandPipe p;
        StrBuf out;
        Error e;
        EXPECT_EQ(p.RunWithIo(Argv(words), StrPtr(""), &out, &e), 0);
        // RunWithIo drops the last newline of the output, so it is put back before the comparison.
        EXPECT_EQ(Str(out) + "\n", expected);
    }
    {
        CommandLine line;
        for (const std::string& w : words) line.AddArg(StrPtr(w.data(), int(w.size())));
        CommandPipe p;
        StrBuf out;
        Error e;
        // This form travels as one string and is split again before the exec, so it depends on the
        // quoting as the list form above does not.
        EXPECT_EQ(p.RunWithIo(line, StrPtr(""), &out, &e), 0);
        EXPECT_EQ(Str(out) + "\n", expected);
    }
    // Through the shell: the script itself is one of the arguments.
    std::string file = dir / "out";
    // The word after the script becomes $0, so "$@" begins with the first hard argument. Without
    // it that argument would be missing from the output.
    std::vector<std::string> sh = {"sh", "-c", "printf '[%s]\\n' \"$@\" > " + file, "sh"};
    sh.insert(sh.end(), args.begin(), args.end());
    Error e;
    EXPECT_EQ(CommandRunner::System(Argv(sh), &e), 0) << Messages(e);
    EXPECT_EQ(ReadFile(file), expected);
    CommandLine line;
    for (const std::string& w : sh) line.AddArg(StrPtr(w.data(), int(w.size())));
    ::unlink(file.c_str());
    // The output file was removed just before, so what is read next can only come from this second
    // run.
    EXPECT_EQ(CommandRunner::System(line, &e), 0) << Messages(e);
    EXPECT_EQ(ReadFile(file), expected);
    EXPECT_NE(::access((dir / "pwned").c_str(), F_OK), 0);
    EXPECT_NE(::access((dir / "pwned2").c_str(), F_OK), 0);
}

TEST(CommandRunner, SystemReportsFailure) {
    Error e;
    // A nonzero exit gives both results: the status is returned and the Error carries the command,
    // with "exit 3" quoted because of its blank.
    EXPECT_EQ(CommandRunner::System(Argv({"sh", "-c", "exit 3"}), &e), 3);
    EXPECT_NE(Messages(e).find("Execution Failed: sh -c \"exit 3\""), std::string::npos) << Messages(e);
}

TEST(CommandRunner, ExecFailureCarriesTheErrnoText) {
    const struct { const char* program; int err; } rows[] = {
        {"tqt-no-such-program", ENOENT},
        {"/nonexistent/dir/prog", ENOENT},
        {"", EACCES},  // a file without execute permission, made below
    };
    TempDir dir;
    std::string plain = dir / "plain";
    // With no execute bit set, exec fails with EACCES even for root.
    WriteFile(plain, "#!/bin/sh\n", 0644);
    for (auto row : rows) {
        // The row is a copy, so the path known only at run time can take the place of the empty
        // program name.
        if (!*row.program) row.program = plain.c_str();
        CommandRunner r;
        int fds[2] = {-1, -1};
        Error e;
        r.Run(Argv({row.program, "arg"}), CmdPipes, fds, &e);
        std::string expected = std::string("Execution Failed: ") + row.program + " arg: " + std::strerror(row.err);
        EXPECT_EQ(Messages(e), expected);
        // After a failed exec the caller holds no descriptors, so there is nothing to close before
        // Wait, which still has to be called and reports 255.
        EXPECT_EQ(fds[0], -1);
        EXPECT_EQ(fds[1], -1);
        EXPECT_EQ(r.Wait(), 255);
    }
    CommandRunner r;
    int fds[2];
    Error e;
    // An empty command line has no program to run and is reported through the Error with its own
    // message.
    r.Run(CommandLine(), CmdPipes, fds, &e);
    EXPECT_EQ(Messages(e), "Missing command!");
}

// A failure the caller's Error already held does not close the new child's pipes.
TEST(CommandRunner, EarlierFailureInTheCallersError) {
    Error e;
    e.Set(MsgCommand::MissingCommand);
    CommandRunner r;
    int fds[2] = {-1, -1};
    r.Run(Argv({"sh", "-c", "echo hi"}), CmdPipes, fds, &e);
    // The descriptor is tested here instead of e, because e held an error before Run was called
    // and so says nothing about this run.
    ASSERT_GE(fds[0], 0);
    ::close(fds[1]);
    EXPECT_EQ(ReadAllFd(fds[0]), "hi\n");
    ::close(fds[0]);
    EXPECT_EQ(r.Wait(), 0);
}

TEST(CommandRunner, ExitStatusesAndSignals) {
    // A death by signal is reported as 128 plus the signal number, as shells do: SIGKILL is 9 and
    // gives 137, SIGTERM is 15 and gives 143.
    const struct { const char* script; int status; } rows[] = {
        {"exit 0", 0}, {"exit 1", 1}, {"exit 7", 7}, {"exit 255", 255},
        {"kill -KILL $$", 128 + SIGKILL}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -SEGV $$", 128 + SIGSEGV},
    };
    for (const auto& row : rows) {
        CommandRunner r;
        int fds[2];
        Error e;
        r.Run(Argv({"sh", "-c", row.script}), CmdPipes, fds, &e);
        ASSERT_FALSE(e.Test()) << Messages(e);
        ::close(fds[0]);
        ::close(fds[1]);
        EXPECT_EQ(r.Wait(), row.status) << row.script;
        // The first Wait consumed the status, so a further call returns 0 at once, even for a row
        // whose child failed.
        EXPECT_EQ(r.Wait(), 0) << "no child after the wait";
    }
}

TEST(CommandRunner, TooManyWordsInEitherForm) {
    // The limit is 1023 words, the program included. Both forms must accept exactly that many and
    // refuse the 1024th.
    std::vector<std::string> words = {"true"};
    while (words.size() < 1023) words.push_back("w");
    CommandLine line;
    for (const std::string& w : words) line.AddArg(w.c_str());
    {
        CommandPipe p;
        StrBuf out;
        Error e;
        EXPECT_EQ(p.RunWithIo(line, StrPtr(""), &out, &e), 0) << Str(out);
        EXPECT_EQ(p.RunWithIo(Argv(words), StrPtr(""), &out, &e), 0) << Str(out);
    }
    words.push_back("w");
    line.AddArg("w");
    // Form 0 passes the quoted line, which is counted after splitting; form 1 passes the ready
    // list. Both must end in the same message.
    for (int form = 0; form < 2; ++form) {
        CommandRunner r;
        int fds[2] = {-1, -1};
        Error e;
        if (form) r.Run(Argv(words), CmdPipes, fds, &e);
        else r.Run(line, CmdPipes, fds, &e);
        EXPECT_EQ(Messages(e), "Too many options on command!") << form;
        // A pid of 0 shows that the list was refused without leaving a child to wait for.
        EXPECT_EQ(r.Pid(), 0);
    }
}

TEST(CommandPipe, BothWaysBeyondAPipeBuffer) {
    std::string input;
    // About a megabyte, well above the 64 KiB a Linux pipe holds by default, so neither side can
    // finish its writing unless the other reads.
    for (int i = 0; input.size() < 1000000; ++i) input += "line " + std::to_string(i) + "\n";
    const struct { const char* script; std::string expected; } rows[] = {
        {"cat", input},
        // Answers a lot before it reads anything: both sides would wait on full pipes.
        {"head -c 300000 /dev/zero | tr '\\0' z; cat", std::string(300000, 'z') + input},
        {"wc -c", std::to_string(input.size()) + "\n"},
    };
    for (const auto& row : rows) {
        CommandPipe p;
        StrBuf out;
        Error e;
        // RunWithIo has to take output while it still has input to send. In the second row the
        // child writes 300000 bytes before cat reads anything, so writing all the input first
        // would never end.
        EXPECT_EQ(p.RunWithIo(Argv({"sh", "-c", row.script}), StrPtr(input.data(), int(input.size())), &out, &e), 0);
        std::string expected = row.expected;
        // One trailing newline is cut from the expected text, as RunWithIo does with the output.
        if (!expected.empty() && expected.back() == '\n') expected.pop_back();
        EXPECT_EQ(Str(out).size(), expected.size()) << row.script;
        // The strings are compared inside EXPECT_TRUE so that a failure does not print a megabyte
        // of text; the size check above gives the first hint.
        EXPECT_TRUE(Str(out) == expected) << row.script;
    }
}

TEST(CommandPipe, ExchangeOutcomes) {
    // The first row shows both streams joined and the last newline dropped. A failing child that
    // prints nothing yields a fixed text, and a failed exec yields its message as output with
    // status 255.
    const struct { std::vector<std::string> argv; int status; std::string output; } rows[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 4"}, 4, "out\nerr"},
        {{"sh", "-c", "exit 2"}, 2, "no error message"},
        {{"tqt-no-such-program"}, 255,
         std::string("Execution Failed: tqt-no-such-program: ") + std::strerror(ENOENT)},
    };
    for (const auto& row : rows) {
        CommandPipe p;
        StrBuf out;
        Error e;
        EXPECT_EQ(p.RunWithIo(Argv(row.argv), StrPtr("input\n"), &out, &e), row.status) << row.argv[0];
        EXPECT_EQ(Str(out), row.output);
        // Failures of the child are told by the status and the output; the Error stays clear even
        // when the program could not be started.
        EXPECT_FALSE(e.Test());
    }
    // A child that ends without reading its input: the failed write is no end
    // of this process, and no part of the output (which would then depend on
    // whether the child ended before the write).
    const struct { std::vector<std::string> argv; int status; std::string output; } unread[] = {
        {{"true"}, 0, ""},
        {{"sh", "-c", "echo done"}, 0, "done"},
        {{"sh", "-c", "exec 0<&-; echo closed; exit 3"}, 3, "closed"},
    };
    // 1048576 bytes do not fit in a default pipe, so the write is still unfinished when the child
    // ends and then fails with EPIPE. An unhandled SIGPIPE would end the test process here.
    std::string big(1 << 20, 'x');
    for (const auto& row : unread) {
        CommandPipe p;
        StrBuf out;
        Error e;
        EXPECT_EQ(p.RunWithIo(Argv(row.argv), StrPtr(big.data(), int(big.size())), &out, &e), row.status)
            << row.argv.back();
        EXPECT_EQ(Str(out), row.output) << row.argv.back();
        EXPECT_FALSE(e.Test());
    }
}

TEST(CommandRunner, ErrorStreamJoinedOrLeftAlone) {
    // The casts give both flags the type int, which the braced list needs for its element type to
    // be deduced.
    for (int flags : {int(CmdPipes), int(CmdPipes | CmdOwnStderr)}) {
        TempDir dir;
        // The child's inherited error stream is this process's; point it at a file.
        int saved = ::dup(2);
        int errFile = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
        ::dup2(errFile, 2);
        CommandRunner r;
        int fds[2];
        Error e;
        // The child takes over descriptor 2 as it stands during this call, so the test's own
        // stream is put back right afterwards. No check stands between the two switches, since its
        // message would land in the file.
        r.Run(Argv({"sh", "-c", "echo out; echo err >&2"}), flags, fds, &e);
        ::dup2(saved, 2);
        ::close(saved);
        ::close(errFile);
        ::close(fds[1]);
        // The unused input end was closed above. Reading to end of file also means the child has
        // written all it will write to this stream.
        std::string out = ReadAllFd(fds[0]);
        ::close(fds[0]);
        EXPECT_EQ(r.Wait(), 0);
        bool joined = !(flags & CmdOwnStderr);
        // Joined, both lines share one pipe and keep the order in which the shell wrote them. With
        // CmdOwnStderr the second line goes to the file instead.
        EXPECT_EQ(out, joined ? "out\nerr\n" : "out\n");
        EXPECT_EQ(ReadFile(dir / "err"), joined ? "" : "err\n");
    }
}

TEST(CommandRunner, SocketPair) {
    CommandRunner r;
    int fds[2];
    Error e;
    r.Run(Argv({"sh", "-c", "cat; echo done"}), CmdSocketPair | CmdOwnStderr, fds, &e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    int type = 0;
    socklen_t len = sizeof type;
    // This call fails with ENOTSOCK on a pipe, so its success already shows that a socket was
    // made.
    ASSERT_EQ(::getsockopt(fds[0], SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    EXPECT_NE(fds[0], fds[1]);
    ASSERT_EQ(::write(fds[1], "hello\n", 6), 6);
    ::shutdown(fds[1], SHUT_WR);
    // The shutdown acts on the socket and not just on one descriptor, so cat sees end of file
    // while the answer can still be read from fds[0]. Without it cat would wait for more input and
    // this read would not return.
    EXPECT_EQ(ReadAllFd(fds[0]), "hello\ndone\n");
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(r.Wait(), 0);
}

TEST(CommandRunner, InputOnlyAndCallerDescriptors) {
    TempDir dir;
    {
        CommandRunner r;
        int fds[2];
        Error e;
        r.Run(Argv({"sh", "-c", "cat > " + dir / "in"}), CmdInputOnly, fds, &e);
        // With CmdInputOnly the child's output is not piped back, so the reading slot is -1 and
        // only fds[1] needs closing.
        EXPECT_EQ(fds[0], -1);
        ASSERT_EQ(::write(fds[1], "via input", 9), 9);
        ::close(fds[1]);
        // cat ends when the pipe is closed, so the file is complete only after this wait and must
        // not be read earlier.
        EXPECT_EQ(r.Wait(), 0);
        EXPECT_EQ(ReadFile(dir / "in"), "via input");
    }
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
    int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
    // For CmdToDescriptors the array is input: the first entry becomes the child's standard
    // output, the second its error stream.
    int fds[2] = {out, err};
    CommandRunner r;
    Error e;
    // Standard input is /dev/null: cat ends at once.
    r.Run(Argv({"sh", "-c", "cat; readlink /proc/self/fd/0; echo oops >&2"}), CmdToDescriptors, fds, &e);
    EXPECT_EQ(r.Wait(), 0);
    // Run leaves the caller's descriptors in place and open; the caller still owns them and closes
    // them below.
    EXPECT_EQ(fds[0], out);
    ::close(out);
    ::close(err);
    EXPECT_EQ(ReadFile(dir / "out"), "/dev/null\n");
    EXPECT_EQ(ReadFile(dir / "err"), "oops\n");
}

// A child sees its three streams and nothing of this process's other
// descriptors, another child's pipes included.
TEST(CommandRunner, ChildInheritsOnlyItsStreams) {
    CommandPipe other;
    Error e;
    // This cat stays alive during the second run, so its pipes are open in this process and would
    // show up in the listing if they leaked.
    other.Run(Argv({"cat"}), &e);
    CommandPipe p;
    StrBuf out;
    // $$ is the shell, so the listing shows the shell's descriptors and not those of ls. The sed
    // command keeps just the number and the target, as in "0 pipe:[...]".
    int status = p.RunWithIo(Argv({"sh", "-c", "ls -l /proc/$$/fd | sed -n 's/.* \\([0-9]*\\) -> /\\1 /p'"}),
                             StrPtr(""), &out, &e);
    EXPECT_EQ(status, 0);
    std::string listing = Str(out) + "\n";
    // Descriptor 0 must be listed first. This keeps an empty or unparsed listing from passing the
    // loop below without a single check.
    EXPECT_EQ(listing.rfind("0 ", 0), 0u) << listing;
    for (size_t at = 0, nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = listing.substr(at, nl - at);
        // Above 2 only the directory the shell is reading, and what this
        // process itself inherited open across exec, may be open.
        int fd = std::atoi(line.c_str());
        if (fd <= 2 || line.find(" /proc/") != std::string::npos) continue;
        // A higher descriptor is accepted only if this process has the same number open on the
        // same target without FD_CLOEXEC, which means exec passes it on anyway.
        int flags = ::fcntl(fd, F_GETFD);
        char target[256] = {};
        // readlink adds no terminator. The zeroed buffer and the byte held back supply it.
        ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        EXPECT_TRUE(flags >= 0 && !(flags & FD_CLOEXEC) && n > 0 && line == std::to_string(fd) + " " + target)
            << line;
    }
    // Closing the input gives cat its end of file, so it can finish.
    other.CloseInput();
}

TEST(CommandPipe, LinesEndAtEndOfFile) {
    // In the first row the text stops without a newline, yet the last line comes back as "b\n". An
    // empty line is "\n" with length 1, so it is not mistaken for the 0 that means end of file.
    const struct { const char* script; std::vector<std::string> lines; } rows[] = {
        {"printf 'a\\nb'", {"a\n", "b\n"}},
        {"printf 'a\\n\\nb\\n'", {"a\n", "\n", "b\n"}},
        {"true", {}},
        {"head -c 10000 /dev/zero | tr '\\0' x; echo; echo last", {std::string(10000, 'x') + "\n", "last\n"}},
    };
    for (const auto& row : rows) {
        CommandPipe p;
        Error e;
        p.Run(Argv({"sh", "-c", row.script}), &e);
        p.CloseInput();
        std::vector<std::string> got;
        StrBuf line, pending;
        int n;
        // The bound of 10 stops a reader that never reports the end, so the test fails instead of
        // looping.
        while ((n = p.ReadLine(&line, &pending, &e)) > 0 && got.size() < 10) {
            EXPECT_EQ(n, line.Length());
            got.push_back(Str(line));
        }
        EXPECT_TRUE(got == row.lines) << row.script << ": " << got.size() << " lines";
        // Asking again after the end must give 0 once more and set no error.
        EXPECT_EQ(p.ReadLine(&line, &pending, &e), 0);
        EXPECT_FALSE(e.Test());
    }
}

TEST(CommandPipe, OutputOfAFailedChild) {
    {
        CommandPipe p;
        Error e;
        p.Run(Argv({"sh", "-c", "echo oops; exit 3"}), &e);
        // The result is null unless the child failed. Status 3 therefore yields the output, while
        // the second child prints "fine" and exits with 0, and its output is not returned.
        const StrBuf* out = p.ReadAllIfFailed(&e);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Str(*out), "oops");
    }
    CommandPipe p;
    Error e;
    p.Run(Argv({"sh", "-c", "echo fine"}), &e);
    EXPECT_EQ(p.ReadAllIfFailed(&e), nullptr);
}

TEST(CommandRunner, PollTerminateAndTheKeptStatus) {
    CommandRunner r;
    int fds[2];
    Error e;
    r.Run(Argv({"sleep", "30"}), CmdPipes, fds, &e);
    // The child sleeps for 30 seconds, so the poll must return false and leave it running for
    // Terminate.
    EXPECT_FALSE(r.PollExit(1));
    r.Terminate();
    EXPECT_EQ(r.Wait(), 128 + SIGTERM);
    ::close(fds[0]);
    ::close(fds[1]);

    // A child reaped by a poll still reports its status to Wait.
    CommandRunner q;
    q.Run(Argv({"sh", "-c", "exit 9"}), CmdPipes, fds, &e);
    ::close(fds[1]);
    // Reading to end of file waits until the child has closed its output. It may not be reapable
    // at that instant, which is why the poll below is repeated.
    ReadAllFd(fds[0]);
    ::close(fds[0]);
    while (!q.PollExit(20)) {
    }
    // The pid is still set although the poll has already reaped the child. Wait then returns the
    // kept status 9 instead of the 0 it gives when there is no child.
    EXPECT_NE(q.Pid(), 0);
    EXPECT_EQ(q.Wait(), 9);
}

TEST(OpenUrl, DesktopOpener) {
    TempDir dir;
    std::string stub = dir / "xdg-open";
    // The stub records its argument and its pid, then picks its ending from the URL. Because of
    // exec, sleep keeps the recorded pid, so that number can be used to end it later.
    WriteFile(stub,
              "#!/bin/sh\n"
              "printf '%s' \"$1\" > \"$TQT_URL_FILE\"\n"
              "echo $$ > \"$TQT_URL_FILE.pid\"\n"
              "case \"$1\" in *slow*) exec sleep 30;; *fail*) exit 4;; esac\n",
              0755);
    // The stub's directory goes in front of the old PATH, so the stub is found before an installed
    // opener while sh and sleep can still be found. The old value is restored at the end.
    std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir.Path() + ":" + oldPath).c_str(), 1);
    ::setenv("TQT_URL_FILE", (dir / "url").c_str(), 1);
    // The first URL has blanks and both kinds of quotes and must arrive as one unchanged argument.
    // A quick failure passes on its status 4, while an opener still running counts as success and
    // gives 0.
    const struct { const char* url; int result; } rows[] = {
        {"https://example.invalid/a b?x=\"q\"&y='z'", 0},
        {"https://example.invalid/fail", 4},
        {"https://example.invalid/slow", 0},
    };
    for (const auto& row : rows) {
        int launched = 0;
        Error e;
        EXPECT_EQ(OpenUrlWithDesktop(row.url, &launched, &e), row.result) << row.url;
        // The flag is set for the failing opener too: it tells that the program was started, not
        // that it succeeded.
        EXPECT_EQ(launched, 1);
        EXPECT_EQ(ReadFile(dir / "url"), row.url);
    }
    // The slow opener was left running; end it.
    int pid = std::atoi(ReadFile(dir / "url.pid").c_str());
    // atoi gives 0 for unreadable text, and kill with 0 or a negative number addresses whole
    // process groups, so the test stops here unless the pid is plausible.
    ASSERT_GT(pid, 1);
    // Signal 0 delivers nothing and only asks whether the process exists, which shows that the
    // slow opener was not ended by the call.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGTERM);
    ::setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
