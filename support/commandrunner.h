// CommandRunner starts a program as a child with its standard streams on
// pipes or a socket pair, reports an exec failure before Run returns, and
// waits for, polls and stops the child. CommandLine (one text) and CommandArgv
// (a list) hold the command. A runner belongs to one thread at a time.
#pragma once

#include "support/strbuf.h"
#include "support/vararray.h"

class Error;
struct MessageId;

struct MsgCommand {
    static const MessageId MissingCommand;  // "Missing command!"
    static const MessageId TooManyOptions;  // "Too many options on command!"
};

// Arguments joined by blanks. An argument that the word splitter of Run would
// break up or change is written so that it splits back into itself: white
// space inside double quotes, every double quote doubled.
class CommandLine {
public:
    void AddArg(const StrPtr& arg);
    void AddArg(const char* arg) { AddArg(StrPtr(arg)); }
    // Splits at each blank; two blanks in a row give an empty piece.
    void AddCommand(const char* text);
    void SetArgs(int count, const char* const* argv);
    void Clear() { text.Clear(); }
    const StrBuf& Text() const { return text; }

private:
    StrBuf text;
};

class CommandArgv {
public:
    void AddArg(const StrPtr& arg) { args.Put()->Set(arg); }
    void AddArg(const char* arg) { AddArg(StrPtr(arg)); }
    void AddArgs(int count, const char* const* argv);
    void AddCommand(const char* text);
    int Count() const { return args.Count(); }
    const StrBuf* Get(int i) const { return args.Get(i); }
    // At most capacity - 1 pointers and a null; returns how many.
    int ToArgv(const char** argv, int capacity) const;
    void ToText(StrBuf* out) const;

private:
    StrArray args;
};

// Run flags.
enum CommandFlags {
    CmdSocketPair = 0x01,   // one socket pair is the child's input and output
    CmdPipes = 0x02,        // two pipes (the value used when none of 0x01, 0x04, 0x10 is set)
    CmdInputOnly = 0x04,    // only a pipe to the child's input
    CmdOwnStderr = 0x08,    // the child's standard error is inherited
    CmdToDescriptors = 0x10 // output to fds[0], errors to fds[1], input from /dev/null
};

class CommandRunner {
public:
    // Words in an argument vector, the terminating null included.
    static constexpr int MaxArgs = 1024;

    CommandRunner() = default;
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // fds receives the descriptor to read the child's output from and the one
    // to write its input to (with CmdToDescriptors it gives the child's targets).
    void Run(const CommandLine& line, int flags, int fds[2], Error* e);
    void Run(const CommandArgv& argv, int flags, int fds[2], Error* e);

    // The exit status; 128 + the signal for a child that a signal ended; -1
    // when waiting fails; 0 without a child.
    int Wait();
    // True when there is no child or it has ended within `ms`; the status is
    // kept for Wait.
    bool PollExit(int ms);
    void Terminate();

    // Runs through the shell with every argument quoted for it, so that no
    // argument can change the command; a non-zero status is reported.
    static int System(const CommandLine& line, Error* e);
    static int System(const CommandArgv& argv, Error* e);
    static int SystemBackground(const CommandLine& line, Error* e);
    static int SystemBackground(const CommandArgv& argv, Error* e);

    int Pid() const { return pid; }
    void SetNoWait(bool on) { noWait = on; }

private:
    void Start(const StrPtr& text, const char* const* argv, int flags, int fds[2], Error* e);
    bool Reap(int options);

    int pid = 0;
    bool noWait = false;
    bool reaped = false;
    int status = 0;
};
