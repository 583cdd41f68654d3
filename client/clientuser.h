// ClientUser: every output line, error, question, editor, diff and merge call of a command goes
// through it; the base class is the default terminal interface. Client and settings are attached
// under a lock, so parallel connections may share one interface; nothing else locks.
#pragma once

#include <pthread.h>

#include <initializer_list>

#include "support/error.h"
#include "support/strbuf.h"

class Client;
class ClientActionResolve;
class ClientMerge;
class ClientProgress;
class ClientTransfer;
class FileSys;
class SettingsStore;
class SsoHandler;
class StrBufDict;
class StrDict;

class ClientUser {
public:
    explicit ClientUser(int promptAllowed = 0, int apiLevel = -1);
    virtual ~ClientUser();
    ClientUser(const ClientUser&) = delete;
    ClientUser& operator=(const ClientUser&) = delete;

    // The whole of standard input; -1 with the reason in e when reading fails.
    virtual int ReadInput(StrBuf* out, Error* e);
    virtual void ReportError(Error* e);
    virtual void ReportMessage(Error* e);
    virtual void WriteError(const char* text);
    virtual void WriteInfo(char level, const char* text);
    virtual void WriteBinary(const char* data, int length);
    virtual void WriteText(const char* data, int length);
    virtual void WriteTagged(StrDict* vars);
    virtual int WriteTaggedPartial(StrDict* vars);
    virtual void AskWithError(Error* question, StrBuf* answer, int noEcho, Error* e);
    virtual void AskWithError(Error* question, StrBuf* answer, int noEcho, int noOutput, Error* e);
    virtual void Ask(const StrPtr& prompt, StrBuf* answer, int noEcho, Error* e);
    virtual void Ask(const StrPtr& prompt, StrBuf* answer, int noEcho, int noOutput, Error* e);
    virtual void PauseOnError(const char* text, Error* e);
    virtual void OpenBrowser(const StrPtr* url);
    virtual void EditFile(FileSys* file, Error* e);
    // Whether this interface refuses every editor: one that does sets the error its EditFile
    // would give and returns 1, so that no file is written for an editor that never runs.
    virtual int RefusesEditor(Error*) { return 0; }
    virtual void ShowDiff(FileSys* a, FileSys* b, int doPage, const char* flags, Error* e);
    virtual void ShowDiff(FileSys* a, FileSys* b, FileSys* out, int doPage, const char* flags, Error* e);
    virtual void RunMergeTool(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result, Error* e);
    // The user's zero-sync program (TQZEROSYNC) for the message being dispatched on `client`.
    virtual void RunZeroSync(Client* client, Error* e);
    virtual int ResolveMerge(ClientMerge* merge, Error* e);
    virtual int ResolveAction(ClientActionResolve* action, int preview, Error* e);
    virtual void PrintHelp(const char* const* lines);
    virtual FileSys* MakeFile(int type);
    virtual ClientProgress* MakeProgressForSize(int type, int64_t size);
    virtual ClientProgress* MakeProgress(int type);
    virtual int ShowsProgress() { return 0; }
    virtual int ProgressFromThreads() { return 0; }
    // Whether a login ticket that the server hands out for display may be shown through this
    // interface: a user at a terminal asked for it. An interface whose messages can reach logs
    // or other people turns it off.
    virtual int ShowsTickets() { return 1; }
    virtual void CommandDone() {}
    virtual void UseCharSet(int id) { charset = id; }
    virtual void DisableInterruptHandlers();
    virtual void SetQuiet() { quiet = 1; }
    virtual int CanPrompt();
    virtual int GetOptionFlag() { return optionFlag; }
    virtual void SetTransfer(ClientTransfer* t);
    virtual ClientTransfer* GetTransfer() { return transfer; }
    virtual void SetSsoHandler(SsoHandler* h);
    virtual SsoHandler* GetSsoHandler() { return ssoHandler; }
    virtual int TryWriteError(const char* text) { WriteError(text); return 0; }
    virtual int TryWriteInfo(char level, const char* text) { WriteInfo(level, text); return 0; }
    virtual int TryWriteBinary(const char* data, int length) { WriteBinary(data, length); return 0; }
    virtual int TryWriteText(const char* data, int length) { WriteText(data, length); return 0; }
    virtual int TryPrintHelp(const char* const* lines) { PrintHelp(lines); return 0; }

    void SetClient(Client* c);
    void SetSettings(SettingsStore* s);
    Client* GetClient() const { return client; }
    int GetApiLevel() const { return apiLevel; }
    int GetCharSet() const { return charset; }
    const StrPtr& KeptEditFile() const { return keptEditFile; }
    // A file edited on the way to something else (a merge's) is no kept edit file: a later
    // message must neither remove it nor report it kept.
    void ForgetKeptEditFile(const StrPtr& path) {
        if (keptEditFile == path) keptEditFile.Clear();
    }

protected:
    // A program setting: from the attached settings, else from the environment.
    const char* Setting(const char* name);
    // Runs a program setting's words followed by the given arguments, each one whole argument,
    // piped into the pager's words when a pager is given.
    void RunUserTool(const StrPtr& program, const StrPtr* const* args, int count, const char* pager, Error* e);

    Client* client = nullptr;
    SettingsStore* settings = nullptr;
    int quiet = 0;
    int promptAllowed;
    pthread_mutex_t* lock;
    int charset = 0;
    StrBuf keptEditFile;
    int optionFlag = 0;
    int apiLevel;
    ClientTransfer* transfer = nullptr;
    SsoHandler* ssoHandler = nullptr;

private:
    void ReportKept();
    void RemoveKept(Error* e);
    void LockOrDie();
    bool FindDiffProgram(FileSys* a, FileSys* b, StrBuf& program, bool* unicode);
    bool FindMergeProgram(FileSys* yours, FileSys* result, StrBuf& program, bool* unicode);
    void RunDiffProgram(const StrPtr& program, bool unicode, FileSys* a, FileSys* b, int doPage,
                        const char* flags, Error* e);
    void CompareBinary(FileSys* a, FileSys* b, FileSys* out, Error* e);
    void RunInternalDiff(FileSys* a, FileSys* b, FileSys* out, int doPage, const char* flags, Error* e);
    void ShowInCharSet(FileSys* utf8, Error* e);
    void ShowAction(ClientActionResolve* action, const char* name, const char* filler = nullptr);
    // The named variables of the server message being dispatched, those that it holds.
    void MessageValues(StrBufDict& values, std::initializer_list<const char*> names);
};
