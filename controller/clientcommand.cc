// The controller speaking to a running versioning server or proxy: each client command runs in
// a child that has become the service's owner, so that the server sees the owner and the
// owner's settings, and the controller keeps nothing but the outcome.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "client/clientapi.h"
#include "controller/arglist.h"
#include "controller/listenerowner.h"
#include "controller/msgs.h"
#include "controller/ownerside.h"
#include "controller/server.h"
#include "controller/servers.h"
#include "controller/servicecontroller.h"
#include "controller/tqui.h"
#include "net/portparser.h"
#include "support/logger.h"
#include "support/settingstable.h"

namespace {

// A server that accepts connections but never answers (a stopped process still completes the
// handshake) must not hold the controller: each wait on it is bounded, by net.maxwait when the
// owner's settings give one.
constexpr int kDefaultMaxWaitSeconds = 30;

// How long a server that answered "admin stop" may take to end before it is
// sent SIGTERM, and how often it is looked at meanwhile.
constexpr int kStopWaitMillis = 10000;
constexpr int kStopPollMillis = 100;

int DebugLevelOf(ServiceController* c) { return c ? c->DebugLevel() : 0; }

// The child's exit status for a command that went well over a connection that does not reach the
// owner's side (another user's process holding the port of a stopped service): what answered is
// not the service. Only the child's own judgment sets it; nothing a server sends is read back as
// the verdict.
constexpr int kAnsweredElsewhere = 3;

// A failure whose text came from a server, escaped (a sub-code of the
// controller's subsystem that the catalogue leaves free).
const MessageId ServerSaid = { MakeMessageCode(E_FAILED, 1, 1, 7, 226), "%text%" };

// net.maxwait (seconds, up to INT_MAX of them) as the milliseconds of one
// wait: counted in 64 bits and clamped, so that no value wraps to "no limit".
int MaxWaitMillis(long long seconds)
{
    long long ms = (seconds > 0 ? seconds : kDefaultMaxWaitSeconds) * 1000LL;
    return ms < INT_MAX ? int(ms) : INT_MAX;
}

// What a server answered may reach the terminal or syslog: a text with control
// characters is reported escaped. Does not return.
[[noreturn]] void ReportServerError(Error* e)
{
    StrBuf text, escaped;
    e->Format(&text);
    TQUI::AppendEscaped(&escaped, text.Text(), text.Length());
    if (!(escaped == text)) {
        e->Clear();
        e->Set(ServerSaid) << escaped;
    }
    ProcessLogger.ReportAndExit(e);
    std::exit(255);
}

void SleepMillis(int ms)
{
    struct timespec t = { ms / 1000, long(ms % 1000) * 1000000L };
    nanosleep(&t, nullptr);
}

} // namespace

int Server::ClientCommandChild(const char* function, ArgList* args, const StrBuf& command)
{
    StrPtr* port = EnvVar("TQPORT");
    if (!port) {
        fputs("TQPORT not set!\n", stderr);
        return 1;
    }
    int debug = DebugLevelOf(controller);
    if (debug > 0) {
        printf("Running: \"tq -p %s %s\"\n", port->Text(), command.Text());
        fflush(stdout);
    }
    ClientApi api;
    TQUI ui;
    // The child speaks as the owner only to the owner's side of the connection it made, and
    // records a key only for the process of the pid file itself.
    Error ignored;
    int pid = ReadPid(&ignored);
    OwnerSide ownerSide(pid && ProcessBelongs(pid) ? pid : 0, debug);
    api.GetClient()->SetPeerPolicy(&ownerSide);
    api.SetPort(port->Text());
    // The child speaks for the controller, not for a workspace: no server, genuine or not, may
    // make it create, change, delete or read a file. A path below a device can never be a
    // directory, so the client path admits nothing whatever is created later.
    api.GetClient()->SetClientPath("/dev/null/tqdctl-admits-no-file");
    // Nor does it write the owner's settings, tickets or trust file: what it learns serves this
    // command only ("trust -y" records what the owner side's check allows).
    api.GetClient()->SetSavesSettings(false);
    api.SetMaxWait(MaxWaitMillis(SettingsTable::Value(TuneNetMaxwait)));
    Error e;
    api.Init(&e);
    if (e.Test()) {
        fflush(stdout);
        ReportServerError(&e);
    }
    if (args->Count()) {
        char** argv = args->ToArgv();
        api.SetArgv(args->Count(), argv);
        delete[] argv;
    }
    api.Run(function, &ui);
    if (debug > 0) {
        printf("Output: %s\n", ui.Output().Text());
        if (ui.LeftOut())
            printf("... %lld bytes of output left out\n", ui.LeftOut());
    }
    // An answer is the service's only over a connection of the owner's side, judged as for the
    // owner's credentials (the verdict stands if they were asked for) while the server still
    // holds its end, before the goodbye. A command that failed needs no judgment; every other
    // one is judged before it may exit with 0.
    bool elsewhere = !ui.LastError().Test() && !api.GetClient()->ReachesUser();
    if (elsewhere && debug > 0)
        printf("The answer does not count: the connection does not reach the owner's side\n");
    api.Final(&e);
    printf("Thessel command done\n");
    fflush(stdout);
    if (ui.LastError().Test())
        ui.TakeError(&e);
    if (e.Test())
        return 1;
    return elsewhere ? kAnsweredElsewhere : 0;
}

bool Server::RunClientCommand(const char* function, ArgList* args, Error* e, RunWait wait)
{
    StrBuf command;
    args->Join(function, &command);
    lastCommandExpired = 0;
    lastAnswerElsewhere = 0;
    // A question whose one deadline has passed asks nothing more: a child started now would
    // only be killed, and its grace would come on top.
    if (SharedDeadlinePassed()) {
        lastCommandExpired = 1;
        return false;
    }
    int child = SpawnChild(1, 1, e);
    if (child < 0) {
        e->AddOsError("fork", "");
        return false;
    }
    if (child == 0) {
        int status = ClientCommandChild(function, args, command);
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
    int status = 0;
    ChildWait ended = AwaitChild(child, &status, wait, e);
    // A child given up on held the command past its deadline or its kill just the same.
    lastCommandExpired = ended == ChildWaitExpired || ended == ChildWaitHeld;
    if (ended == ChildWaitFailed || ended == ChildWaitHeld)
        return false;
    if (WIFSIGNALED(status)) {
        e->AddMessage(MsgTqdctl::ChildSignalled).AddArg(child).AddArg(WTERMSIG(status));
        return false;
    }
    lastAnswerElsewhere = WEXITSTATUS(status) == kAnsweredElsewhere;
    return WEXITSTATUS(status) == 0;
}

void Server::ReportDebug(const MessageId& id, int withType)
{
    if (DebugLevelOf(controller) <= 0)
        return;
    Error note;
    note.AddMessage(id).AddArg(name);
    if (withType)
        note.AddArg(typeName);
    ProcessLogger.Report(&note, Logger::CallBack);
}

int Server::AskIfRunning(Error* e)
{
    // However often the server is asked, and whoever answers, the question has one deadline.
    OneDeadline bound(this);
    ArgList none;
    if (RunClientCommand("info", &none, e))
        return 1;
    e->Clear();
    // A server that kept the command past its deadline is not asked again, nor another user's
    // process at the port, whose answer would not count the second time either.
    if (LastCommandExpired() || lastAnswerElsewhere)
        return Server::IsRunning(e) ? 2 : 0;
    // A key is recorded without a human look only when the process of the pid file itself
    // listens at the port, on this machine: another user's process on the port of a stopped service must not
    // get its key into the owner's trust file. The child then judges the very connection whose
    // key it records, as listeners may change in between.
    if (IsSslPort() && ListensOnItsPort()) {
        ArgList yes;
        yes.Add("-y");
        RunClientCommand("trust", &yes, e);
        e->Clear();
    }
    if (RunClientCommand("info", &none, e))
        return 1;
    e->Clear();
    return Server::IsRunning(e) ? 2 : 0;
}

bool Server::ListensOnItsPort()
{
    Error ignored;
    int pid = ReadPid(&ignored);
    if (!pid || !ProcessBelongs(pid))
        return false;
    // The port number alone says nothing of an address that names another machine. A service
    // name is looked up as the connection looks it up.
    NetPortParser address(EnvText("TQPORT"));
    return ListenerOwner::IsLocalHost(address.Host().Text()) &&
           ListenerOwner::OwnsPort(pid, ListenerOwner::PortNumber(address.Port().Text()));
}

// True once the process of the pid file has ended, waiting at most
// kStopWaitMillis.
bool Server::EndsSoon(int pid)
{
    for (int waited = 0;; waited += kStopPollMillis) {
        if (!ProcessBelongs(pid))
            return true;
        if (waited >= kStopWaitMillis)
            return false;
        SleepMillis(kStopPollMillis);
    }
}

int TQD::Stop(Error* e)
{
    Error ignored;
    int pid = ReadPid(&ignored);
    ArgList args;
    args.Add("stop");
    // A server that says it stops keeps its pid file until it has ended: the
    // file is all that lets a later stop signal it.
    if (RunClientCommand("admin", &args, e) && (!pid || EndsSoon(pid))) {
        RemovePidFile();
        return 1;
    }
    e->Clear();
    ReportDebug(MsgTqdctl::StopAdminFailed, 1);
    return Server::Stop(e);
}

int TQD::IsRunning(Error* e) { return AskIfRunning(e); }
int TQP::IsRunning(Error* e) { return AskIfRunning(e); }

// "admin <command>" asked of the running server; when it does not succeed, the server
// program's own flag instead; `failed` is added when that fails too.
bool Server::AdminOrOwnFlag(const char* command, const char* compressFlag, const char* flag,
                            const MessageId& notice, const MessageId& failed, Error* e)
{
    ArgList args;
    args.Add(command);
    if (compressFlag)
        args.Add(compressFlag);
    args.Add(CheckpointPrefix());
    // A large server may take long to finish while it keeps talking: only
    // each wait is bounded.
    if (RunClientCommand("admin", &args, e, RunUntilDone))
        return true;
    e->Clear();
    ReportDebug(notice, 0);
    RunServerFallback(flag, compressFlag, e);
    if (e->Test())
        e->AddMessage(failed).AddArg(name);
    return !e->Test();
}

bool Server::Checkpoint(int compression, Error* e)
{
    const char* compressFlag = nullptr;
    if (compression == 1)
        compressFlag = "-Z";
    else if (compression == 3)
        compressFlag = "-z";
    return AdminOrOwnFlag("checkpoint", compressFlag, "-jc", MsgTqdctl::CheckpointAdminFailed,
                          MsgTqdctl::CheckpointFailed, e);
}

bool Server::RotateJournal(int compression, Error* e)
{
    return AdminOrOwnFlag("journal", compression ? "-z" : nullptr, "-jj", MsgTqdctl::JournalAdminFailed,
                          MsgTqdctl::JournalRotationFailed, e);
}
