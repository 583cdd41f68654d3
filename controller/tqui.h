// TQUI: the user interface of the controller's client commands: it keeps what the server wrote
// (control characters escaped, and only so much of it) and the last error it reported, for the
// command's own process to judge, and does nothing else a server asks for, on its connection or
// any other. One command, one thread.
#pragma once

#include "client/clientuser.h"
#include "support/error.h"
#include "support/strbuf.h"

class TQUI : public ClientUser {
public:
    // Holds a transfer that refuses: the child has nothing to receive, and a parallel transfer
    // would open connections that the command did not; and a single-sign-on handler that
    // refuses.
    TQUI();

    void ReportError(Error* e) override;
    void WriteInfo(char level, const char* text) override;
    void WriteTagged(StrDict* vars) override;
    void WriteError(const char* text) override;
    void WriteText(const char* data, int length) override;
    void WriteBinary(const char* data, int length) override;
    void PrintHelp(const char* const* lines) override;

    // Root's child runs as the owner at a server's request: it opens no URL, starts no editor,
    // diff, merge or pager program and reads no input; each request fails with a clear error.
    int ReadInput(StrBuf* out, Error* e) override;
    void Ask(const StrPtr& prompt, StrBuf* answer, int noEcho, int noOutput, Error* e) override;
    void Ask(const StrPtr& prompt, StrBuf* answer, int noEcho, Error* e) override;
    void PauseOnError(const char* text, Error* e) override;
    void OpenBrowser(const StrPtr* url) override;
    void EditFile(FileSys* file, Error* e) override;
    int RefusesEditor(Error* e) override;
    void ShowDiff(FileSys* a, FileSys* b, int doPage, const char* flags, Error* e) override;
    void ShowDiff(FileSys* a, FileSys* b, FileSys* out, int doPage, const char* flags, Error* e) override;
    void RunMergeTool(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result, Error* e) override;
    // Nor does it run the owner's single-sign-on or zero-sync program with a server's words.
    void RunZeroSync(Client* client, Error* e) override;
    // What the server writes ends up in the controller's replies and logs: no ticket goes there.
    int ShowsTickets() override { return 0; }

    // A server may write without end: the first KeptBytes of its text are kept (at most four
    // times as many once escaped), and the rest is only counted.
    static constexpr int KeptBytes = 64 * 1024;

    void TakeError(Error* e) { e->CopyFrom(error); }
    const StrBuf& Output() const { return output; }
    // The bytes of the server's text that were not kept.
    long long LeftOut() const { return leftOut; }
    const Error& LastError() const { return error; }

    // Appends text with every control character but tab and newline (C0, DEL, the C1 set in
    // UTF-8 and the controls of bidirectional text) written byte by byte as \xNN, so that a
    // server's or an owner's text cannot drive a terminal, forge lines or reorder what they show.
    static void AppendEscaped(StrBuf* out, const char* text, int length);
    // The length of text without a character cut short at its end: text copied in pieces is
    // escaped whole when each piece ends there and the rest goes with the next.
    static int WholeLength(const char* text, int length);

    // Reports the refusal of what a server asked for; e, when given, fails with it too.
    void Refuse(const char* what, Error* e);

private:
    void Keep(const char* text, int length);

    StrBuf output;
    int kept = 0;
    long long leftOut = 0;
    Error error;
};
