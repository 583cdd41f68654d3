// Server: one configured service (a block of the configuration file) with its
// owner, program, arguments, settings and environment, and the operations the
// command loops run on it: checks, start, stop, status, exec. A Server owns its
// dictionaries; the ServiceController owns the Servers. Single-threaded.
#pragma once

#include <climits>
#include <functional>

#include "support/error.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "support/vararray.h"

class ArgList;
class ServiceController;

// One bit per service type.
enum ServiceType {
    ServiceTQD = 1,
    ServiceTQP = 2,
    ServiceTQWeb = 4,
    ServiceTQFtp = 8,
    ServiceTQBroker = 16,
    ServiceTQDtg = 32,
    ServiceOther = 128,
    ServiceTypeAll = 191,
};

// The types that share the TQPORT name space: tqd, tqp, tqbroker.
constexpr int ServicePortTypes = 0x13;

// The bit of a "-t" name ("tqd", "tqp", "tqweb", "tqftp", "tqbroker",
// "tqdtg", "other"); 0 for any other text.
int ServerTypeFromName(const char* name);

// How long the controller waits for a child that runs in the foreground.
enum RunWait {
    RunInTerminal, // exec: the caller's program, with the terminal (or one relayed to it) and its job control
    RunUntilDone,  // as long as it runs (checkpoint, journal); a stopped child is killed
    RunBounded,    // until the controller's deadline; a stopped or late child is killed
};

// CheckAccess results.
enum ServerAccess {
    AccessNotOwner = 2,    // another user's service
    AccessRootOwned = 3,   // owned by root: no one may act on it
    AccessNoOwner = 4,     // the owner could not be looked up
    AccessAllowed = 5,
};

class Server {
public:
    // Builds the object of the type's class, appends it to the controller's
    // list (callers must not add it again) and returns it. The Server takes
    // ownership of both dictionaries (allocated with new); either may be null,
    // which stands for an empty one. Returns null for a type bit that is no type.
    static Server* Create(ServiceController* controller, const StrPtr& name, int type,
                          StrBufDict* settings, StrBufDict* environment);

    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Required parameters; with `full` also directories, owner and conflicts.
    // False (and nothing checked) when `e` has already failed.
    virtual bool Validate(Error* e, int full);
    // Nonzero when the service was started.
    virtual int Start(const char* options, int append, Error* e);
    // Nonzero when the service was told to stop.
    virtual int Stop(Error* e);
    // Runs the program in the foreground with the extra arguments (run), or
    // prints the command it would run (returns 0 then).
    virtual int Exec(const char* extra, int append, int run, int reset, int force, Error* e);
    // 0 not running, 1 running, 2 running but not responding.
    virtual int IsRunning(Error* e);
    // The list command's last column.
    virtual void ConfigSummary(StrBuf* out);
    virtual bool IsSslPort();
    // The -T dump of this service, to standard output.
    virtual void Dump();
    // Element 0 of the started program's argument vector.
    virtual void ProcessName(StrBuf* out) = 0;
    // Reads the settings dictionary into the fields.
    virtual void ApplySettings();

    // settings := the global settings overlaid by the service's own; then
    // ApplySettings. Runs once, after the whole configuration is read.
    void Configure(StrBufDict* globalSettings);

    // The calling (real) user's right to act on this service: ServerAccess.
    int CheckAccess(Error* e);
    void LookupOwner(Error* e);
    void CheckOwner(Error* e);
    void CheckWritable(const StrPtr& dir, Error* e);
    void CheckConflicts(Error* e);
    // Words of `text` (default: the argument text) appended to `list`.
    void SplitArgs(ArgList* list, const StrPtr* text = nullptr);
    // "Name", "Execute", "Owner", "Args", "Enabled", else the environment
    // variable of that name; null when there is none.
    const StrPtr* GetValue(const StrPtr& name);
    const StrPtr* GetValue(const char* name) { return GetValue(StrPtr(name)); }

    // Pid files: <pid directory>/<type name>.<name>.pid, touched as root.
    void PidFilePath(StrBuf* out);
    // Writes the file afresh (mode 0644, replaced atomically).
    void WritePid(int pid, Error* e);
    // The pid from the file; 0 when there is none, its content is no
    // process id above 1, or the process of that id started after the file
    // was written (the id has passed to another process). Read as root when
    // root can be taken back, else with the caller's rights; each failure
    // leaves its error.
    int ReadPid(Error* e);
    // Errors ignored.
    void RemovePidFile();
    // Holds the service's lock (<pid file>.lock, taken as root) until
    // UnlockStart: concurrent starts and stops of one service run one after
    // the other, from the running check through the pid file. A lock held
    // longer than ChildDeadlineMs is given up on with a "busy" message.
    // Returns the lock's descriptor, or -1 (with an error in `e` when the lock
    // failed; without one when root cannot be taken back, since such a start
    // fails anyway).
    int LockStart(Error* e);
    void UnlockStart(int lock);

    // Forks a child that has become the owner with the service's environment,
    // umask and home directory; with `newSession` in a session of its own from
    // before it becomes the owner. Returns the pid in the parent, 0 in the
    // child, -1 on failure. With `capture` the child's standard output is
    // collected there (at most 1 MiB) and the parent returns once the child
    // closed it, stopped, or outlasted ChildDeadlineMs (then it is killed).
    // With `quietStdio` the child never has the caller's streams: its input is
    // /dev/null, and its output is /dev/null, or at a debug level pipes that
    // the waits on it copy out (unless it is `detached`, left running).
    int SpawnChild(int newSession, int quietStdio, Error* e, StrBuf* capture = nullptr, int detached = 0);
    // Runs `path` with `args` in such a child: detached (checked after one
    // second, left running) or in the foreground (waited for as `wait` says).
    // Every run is in a session of its own but exec's (RunInTerminal) by the
    // owner itself: no process of the owner ever holds another caller's
    // terminal. exec's program run for another caller gets a terminal of its
    // own (PtyRelay) where one of the caller's streams is a terminal.
    bool RunProgram(const char* path, ArgList* args, int* pid, int detached, int quietStdio,
                    Error* e, StrBuf* capture = nullptr, RunWait wait = RunBounded);

    // Asks a versioning server to write a checkpoint or rotate its journal.
    // compression = compressCheckpoint + compressJournal (Checkpoint) or
    // compressJournal (RotateJournal); the forms without it use the fields.
    // True when `e` has not failed afterwards.
    bool Checkpoint(int compression, Error* e);
    bool Checkpoint(Error* e) { return Checkpoint(compressCheckpoint + compressJournal, e); }
    bool RotateJournal(int compression, Error* e);
    bool RotateJournal(Error* e) { return RotateJournal(compressJournal, e); }

    const StrBuf& Name() const { return name; }
    const StrBuf& TypeName() const { return typeName; }
    int Type() const { return type; }
    const StrBuf& Execute() const { return execute; }
    const StrBuf& Args() const { return args; }
    const StrBuf& Owner() const { return owner; }
    const StrBuf& Home() const { return home; }
    const StrBuf& Shell() const { return shell; }
    int Uid() const { return uid; }
    int Gid() const { return gid; }
    int Umask() const { return umask; }
    bool IsEnabled() const { return enabled != 0; }
    int CompressCheckpoint() const { return compressCheckpoint; }
    int CompressJournal() const { return compressJournal; }
    StrBufDict* Environment() const { return environment; }
    StrBufDict* Settings() const { return settings; }
    ServiceController* Controller() const { return controller; }

    // Runs one client command against the service's TQPORT as its owner, in a
    // child; true when the command succeeded over a connection that reaches the
    // owner's side (OwnerSide). What the server said stays there.
    // RunBounded: the whole command ends by ChildDeadlineMs (else it is killed
    // and LastCommandExpired is set); RunUntilDone: only each wait is bounded.
    bool RunClientCommand(const char* function, ArgList* args, Error* e, RunWait wait = RunBounded);
    bool LastCommandExpired() const { return lastCommandExpired != 0; }

    // The controller's bound on a child that runs as the owner: its own
    // net.maxwait and ten seconds, 40 seconds when that is unset.
    static long long ChildDeadlineMs();

    // The interrupt callback of foreground runs: passes SIGINT to *pid.
    static void InterruptChild(void* pid);

protected:
    Server(ServiceController* controller, const StrPtr& name, int type, StrBufDict* settings,
           StrBufDict* environment);

    // A service environment variable, or null.
    StrPtr* EnvVar(const char* var) { return environment->GetVar(var); }
    // The environment variable's value or an empty text.
    StrPtr EnvText(const char* var);
    // Validate's first stage: "Execute", "Owner", then each listed variable
    // (null-terminated), stopping at the first missing one.
    bool CheckRequired(const char* const* vars, Error* e);
    // Validate's second stage after the required parameters: the directories,
    // the owner and the conflicts.
    bool CheckFull(const char* const* dirs, Error* e);
    void AddMissing(const char* parm, Error* e);
    // Fills the service's name and type into a message.
    void AddServiceMessage(const MessageId& id, Error* e);
    // The text is appended to the argument text after a blank.
    void AppendArgs(const char* text);
    // The Umask setting is checked here, since ApplySettings cannot fail.
    bool CheckUmask(Error* e);

    // The checkpoint prefix of a versioning server; empty for the others.
    virtual const StrPtr& CheckpointPrefix();

    // The status of a server that can be asked: 1 when "info" answers, else 2
    // when its process is alive ("running but not responding"), else 0.
    int AskIfRunning(Error* e);
    // While one lives, the children that the server starts share one deadline,
    // ChildDeadlineMs from its making, instead of each having its own: a
    // question that asks the server more than once ends within one deadline
    // and the grace, and once the deadline has passed RunClientCommand asks
    // nothing more. One at a time per server.
    class OneDeadline {
    public:
        explicit OneDeadline(Server* server);
        ~OneDeadline();
        OneDeadline(const OneDeadline&) = delete;
        OneDeadline& operator=(const OneDeadline&) = delete;

    private:
        Server* server;
    };
    // The process of the pid file is what listens at TQPORT (ListenerOwner).
    bool ListensOnItsPort();
    // A notice of this service at a debug level above 0, without header.
    void ReportDebug(const MessageId& id, int withType);

    // True when a process with this real user id may be this service's:
    // the owner's, or root's for services that are started as root.
    virtual bool AcceptsProcessUid(int processUid);
    // pid names a live process that belongs to this service.
    bool ProcessBelongs(int pid);
    // True once pid no longer names a process of this service, waiting for
    // that a few seconds at most.
    bool EndsSoon(int pid);
    // Runs op(path) as the owner (in a child switched to the owner unless the
    // caller is the owner already); op returns 0 or an errno value, which
    // becomes an operating-system message with `operation` and the path.
    bool AsOwner(int (*op)(const char* path), const StrPtr& path, const char* operation,
                 Error* e);
    // The general form: op(path, out) runs as the owner and returns 0, an
    // errno value, or a code of its own from -1 to -32; what it leaves in its
    // StrBuf reaches `out` (when given) on success. Returns op's result, or
    // OwnerOpFailed when the child failed otherwise (the reason is in `e`).
    using OwnerOp = std::function<int(const char* path, StrBuf* out)>;
    static constexpr int OwnerOpFailed = INT_MIN;
    int RunAsOwner(const OwnerOp& op, const StrPtr& path, StrBuf* out, const char* operation,
                   Error* e);

    // The fields, in the order of the configuration model.
    StrBuf name;
    StrBuf typeName;
    StrBuf execute;
    StrBuf args;
    StrBuf owner;
    StrBuf home;
    StrBuf shell;
    int uid = 0;
    int gid = 0;
    StrBufDict* environment = nullptr;
    StrBufDict* settings = nullptr;
    int umask = 022;
    int type = 0;
    int enabled = 1;
    int compressCheckpoint = 1;
    int compressJournal = 0;
    ServiceController* controller = nullptr;
    VarArray* childEnvironment = nullptr;

    // Set while the Umask setting is no octal number of at most 0777.
    int umaskInvalid = 0;
    StrBuf umaskText;

private:
    void BuildChildEnvironment();
    // The client command's child: its exit status.
    int ClientCommandChild(const char* function, ArgList* args, const StrBuf& command);
    // In the child: its failure goes to the parent through `reportFd`, and it exits with 1.
    [[noreturn]] void ChildFailed(Error* e, int reportFd);
    void QuietStreams(bool relaying, bool capturing);
    void BecomeOwner(int reportFd);
    static void ReportChildSetup(int fd, int pid);
    static bool TakeLock(int fd);
    enum ChildWait { ChildWaitEnded, ChildWaitExpired, ChildWaitHeld, ChildWaitFailed };
    // Waits until the child ends as `wait` says (EINTR retried), passing an
    // interrupt on to it; a failed wait is reported. ChildWaitExpired: the
    // child was killed at the deadline (its status says so). ChildWaitHeld:
    // the child was killed, or has ended, and its end was still not ours a
    // short grace later (another process traces it); it is reported and left
    // behind, *status is unset.
    static ChildWait AwaitChild(int pid, int* status, RunWait wait, Error* e);
    static void CollectOutput(int fd, int pid, StrBuf* out, Error* e);
    // For exec's program: true when it keeps the caller's terminal and session (the owner runs
    // it). For another caller the terminal relay is opened here, where the caller has a
    // terminal; a failure to have it, or to look up the owner, is left in `e`.
    bool KeepsCallersTerminal(Error* e);
    bool WaitForChild(int pid, const StrBuf& command, RunWait wait, Error* e);
    bool ChildOutcome(int pid, int status, const StrBuf& command, Error* e);
    bool RunServerFallback(const char* flag, const char* compressFlag, Error* e);
    bool AdminOrOwnFlag(const char* command, const char* compressFlag, const char* flag,
                        const MessageId& notice, const MessageId& failed, Error* e);
    // Ends a started program whose start could not be recorded; a failed kill
    // is added to `e`.
    void EndUnrecorded(int pid, Error* e);
    // A living OneDeadline's deadline has passed.
    bool SharedDeadlinePassed() const;

    // Set by a detached RunProgram when the program was still running.
    int lastChildRunning = 0;
    // Set by RunClientCommand when the command outlasted its deadline.
    int lastCommandExpired = 0;
    // The deadline of a living OneDeadline (the monotonic clock's milliseconds); 0 without one.
    long long sharedDeadline = 0;
    // Set by RunClientCommand when the command went well but over a connection that does not
    // reach the owner's side: what answered is not the service.
    int lastAnswerElsewhere = 0;
};
