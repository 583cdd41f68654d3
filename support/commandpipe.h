// CommandPipe: a child command on two pipes, with line-wise and whole-exchange
// input and output; OpenUrlWithDesktop hands a URL to the desktop's opener.
// A pipe belongs to one thread at a time.
#pragma once

#include "support/commandrunner.h"
#include "support/strbuf.h"

class Error;

class CommandPipe {
public:
    CommandPipe() = default;
    ~CommandPipe();
    CommandPipe(const CommandPipe&) = delete;
    CommandPipe& operator=(const CommandPipe&) = delete;

    // Starts the command with its input and output (errors joined) on pipes.
    void Run(const CommandLine& line, Error* e);
    void Run(const CommandArgv& argv, Error* e);

    // One write of the whole text to the child's input.
    void Write(const StrPtr& text, Error* e);
    // One read; 0 at end of file or when the output is closed, -1 on failure.
    int Read(char* buffer, int size, Error* e, bool closeInput);
    int ReadSome(char* buffer, int size, Error* e);
    // The next line with its "\n" and its length; 0 (no line) once the output
    // has ended and nothing is left. A last line without a line end gets one.
    int ReadLine(StrBuf* line, StrBuf* pending, Error* e);
    // The child's output when it failed (a non-zero exit status), else null.
    const StrBuf* ReadAllIfFailed(Error* e);

    // Runs the command, feeds it `input` while collecting its output, and
    // returns its exit status. A child that does not read all its input is
    // no failure of the exchange; another failed write joins the output.
    int RunWithIo(const CommandLine& line, const StrPtr& input, StrBuf* output, Error* e);
    int RunWithIo(const CommandArgv& argv, const StrPtr& input, StrBuf* output, Error* e);

    void CloseInput();
    CommandRunner& Runner() { return runner; }

private:
    int Exchange(const StrPtr& input, StrBuf* output, Error* e);
    bool WriteAll(const char* p, int n, Error* e);
    void CloseOutput();

    CommandRunner runner;
    int readFd = -1;
    int writeFd = -1;
    StrBuf pending;
};

// Runs "xdg-open" on the URL; returns its exit status when it ends within
// 500 ms, else 0 with the opener left running. launched is set to 1.
int OpenUrlWithDesktop(const char* url, int* launched, Error* e);
