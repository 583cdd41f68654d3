/*
 * Carries out the service commands of tqdctl: it loads the configuration, picks services by name
 * and type, and starts, stops, queries, checkpoints, lists or executes them. A command turns its
 * words into a selection; a loop then walks `servers` in order, checks the caller's access and the
 * service's validity, and calls the Server method that does the work. One Error object passes
 * through the calls, and Report prints and clears it, so a loop can go on to the next service
 * while a separate flag remembers the failure. LoadConfig has to come before the commands, because
 * they search the list of services filled while loading. Restart chains a stop, a bounded wait and
 * a start over the same selection.
 */
#include "controller/servicecontroller.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "controller/configparser.h"
#include "controller/msgs.h"
#include "controller/server.h"
#include "support/logger.h"
#include "support/options.h"

namespace {

// Option-word counts admitted by CommandOptions::Parse.
constexpr int kNoneOrOne = 0x11;
constexpr int kAnyNumber = 0x1f;
constexpr int kExactlyOne = 0x01;

// Configuration dump above this debug level.
constexpr int kDumpLevel = 7;

// How long a restart waits for stopped services to go away.
constexpr int kRestartWaitMillis = 30000;
// With the limit above this allows at most 300 polls (30000 / 100).
constexpr int kRestartPollMillis = 100;

// Splits the time into seconds and nanoseconds, as nanosleep rejects a nanosecond part of a full
// second or more: 1500 ms becomes 1 s and 500000000 ns. A signal can end the sleep early, and the
// rest is not made up.
void SleepMillis(int ms) {
    timespec t = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// A null name matches every service, which is how a selection without a name covers them all.
bool IsService(Server* s, const char* name) { return !name || s->Name() == name; }

// A process exists (also one of another user) and has not ended; a zombie
// only waits for its parent to collect it.
bool ProcessAlive(int pid) {
    // Signal 0 delivers nothing and only tests whether the pid can be signalled. EPERM means that
    // the process is there but belongs to someone else.
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    // Without a stat entry to read, the answer of kill stands. Counting the process as alive makes
    // a waiting caller wait longer instead of going on too soon.
    if (!f) return true;
    char line[512];
    bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The state follows the command name, which may itself hold ')'.
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    // In "812 (tqd) Z 1" the last ')' is followed by a blank and the state Z, so the result is
    // false. close[1] is tested first because a text that ends at ')' has its NUL there, and
    // close[2] would lie beyond it.
    if (!close || close[1] != ' ') return true;
    return close[2] != 'Z' && close[2] != 'X';
}

}  // namespace

// What a command selected: all services or one name, the type mask, and the
// options that start appends.
struct ServiceController::Selection {
    bool all = false;
    // Null stands for any name. Otherwise it points into argv, which must outlive the selection.
    const char* name = nullptr;
    // Tested against a service's type with &, so a mask of 0 selects nothing.
    int mask = ServiceTypeAll;
    // Must not be null: StartServices reads the first character to see whether there are options
    // at all.
    const char* options = "";
    bool matched = false;  // some service of the name and type was visited
};

ServiceController::ServiceController()
    : globalEnvironment(new StrBufDict), globalSettings(new StrBufDict), pidDirectory("/var/run") {}

// The controller owns the services given to AddServer as well as both dictionaries, so no pointer
// from GetServer or FindServer may be used after this.
ServiceController::~ServiceController() {
    for (int i = 0; i < servers.Count(); ++i) delete GetServer(i);
    delete globalEnvironment;
    delete globalSettings;
}

// --- configuration -------------------------------------------------------------

void ServiceController::LoadConfig(const char* path, Error* e) {
    FILE* f = std::fopen(path, "r");
    if (!f) {
        e->AddOsError("fopen", path);
        return;
    }
    ConfigParser parser;
    int failed = parser.Parse(this, f, path);
    std::fclose(f);
    // A syntax error ends the load before ConfigureServers, so services read up to that point have
    // not received the global settings.
    if (failed) {
        e->AddMessage(MsgTqdctl::ConfigSyntaxError).AddArg(path).AddArg(parser.LineNumber());
        return;
    }
    // Comes after the parse has succeeded, when the list of services is complete, and before the
    // dump, which therefore shows the configured state.
    ConfigureServers();
    if (debugLevel > kDumpLevel) DumpConfig();
    if (servers.Count() == 0) e->AddMessage(MsgTqdctl::NoServicesConfigured);
}

void ServiceController::DumpConfig() {
    std::printf("Global Environment\n------------------\n\n");
    globalEnvironment->PrintVars();
    std::printf("\nGlobal Settings\n---------------\n\n");
    globalSettings->PrintVars();
    std::printf("\nServer Definitions\n------------------\n\n");
    for (int i = 0; i < servers.Count(); ++i) {
        GetServer(i)->Dump();
        std::printf("\n");
    }
    std::fflush(stdout);
}

void ServiceController::ConfigureServers() {
    for (int i = 0; i < servers.Count(); ++i) GetServer(i)->Configure(globalSettings);
}

// Takes ownership of the service. The conflict index is invalidated because it answers questions
// about the list that has just grown.
void ServiceController::AddServer(Server* server) {
    servers.Put(server);
    conflicts.Invalidate();
}

// Returns the first match in list order, or null. A typeBit of 0 accepts any type; any other value
// must equal the type exactly, so a mask of several bits is not suitable here.
Server* ServiceController::FindServer(const StrPtr& name, int typeBit) const {
    for (int i = 0; i < servers.Count(); ++i) {
        Server* s = GetServer(i);
        if (s->Name() == name && (!typeBit || s->Type() == typeBit)) return s;
    }
    return nullptr;
}

void ServiceController::Report(Error* e, int withHeader) {
    ProcessLogger.Report(e, withHeader ? 3 : 2);
    // Clearing is what lets the loops reuse one Error: a leftover message would make the e->Test()
    // for the next service see the failure of the previous one.
    e->Clear();
}

// --- selection and admission -----------------------------------------------------

// Parses a command's flags and its one optional service name. False when the
// command must end: the reason has been reported.
bool ServiceController::ParseSelection(int argc, char** argv, const char* format, const MessageId& usage,
                                       Selection* sel, Error* e) {
    CommandOptions opts;
    opts.Parse(argc, argv, format, kNoneOrOne, usage, e);
    if (e->Test()) {
        Report(e, 1);
        return false;
    }
    // From here on argc and argv hold the words left over after the flags, so argc == 0 means that
    // no service was named.
    sel->all = opts.FindValue('a') != nullptr;
    if (StrPtr* t = opts.FindValue('t')) sel->mask = ServerTypeFromName(t->Text());
    if (StrPtr* o = opts.FindValue('o')) sel->options = o->Text();
    if (!sel->all && argc == 0) {
        e->AddMessage(usage);
        Report(e, 1);
        return false;
    }
    if (argc == 1) {
        // Any type will do here. A name that exists only with a type outside the mask passes this
        // check, then the loop leaves `matched` false and the command fails.
        if (!FindServer(argv[0], 0)) {
            e->AddMessage(MsgTqdctl::ServiceNotConfigured).AddArg(argv[0]);
            Report(e, 1);
            return false;
        }
        // With -a a given name is still checked for existence, but it does not narrow the
        // selection.
        if (!sel->all) sel->name = argv[0];
    }
    return true;
}

// The caller's right to act on the service, then its validity. False when the
// service is to be skipped; `failed` is set when that counts as a failure.
bool ServiceController::Admit(Server* s, int full, Error* e, bool* failed) {
    int access = s->CheckAccess(e);
    // Another user's service is skipped with a notice and leaves `failed` alone. As the loops set
    // `matched` before calling this, naming such a service does not by itself make the command
    // fail. The message from CheckAccess is cleared first so that the notice replaces it.
    if (access == AccessNotOwner) {
        e->Clear();
        e->AddMessage(MsgTqdctl::SkippedService).AddArg(s->Name()).AddArg(s->TypeName()).AddArg(s->Owner());
        Report(e, 0);
        return false;
    }
    // The || keeps Validate from running on a service refused for its root ownership. In either
    // case the reason to report is already in e.
    if (access == AccessRootOwned || !s->Validate(e, full)) {
        Report(e, 1);
        *failed = true;
        return false;
    }
    return true;
}

// --- the loops -----------------------------------------------------------------------

int ServiceController::StartServices(Selection& sel, Error* e, int* count) {
    // Kept apart from e, which is emptied by each Report and so cannot carry a failure to the end
    // of the loop.
    bool failed = false;
    for (int i = 0; i < servers.Count(); ++i) {
        Server* s = GetServer(i);
        if (!IsService(s, sel.name) || !(s->Type() & sel.mask)) continue;
        sel.matched = true;
        if (!Admit(s, 1, e, &failed)) continue;
        // Being disabled is reported but is no failure, so starting all services can succeed with
        // some of them disabled. Stop and status make no such test and still reach a disabled
        // service.
        if (!s->IsEnabled()) {
            e->AddMessage(MsgTqdctl::ServiceDisabled).AddArg(s->Name()).AddArg(s->TypeName());
            Report(e, 1);
            continue;
        }
        // The lock is taken before IsRunning and held past Start. Otherwise two starts at once
        // could both find the service down and both launch it.
        int lock = s->LockStart(e);
        if (e->Test()) {
            Report(e, 1);
            failed = true;
        } else if (s->IsRunning(e)) {
            e->AddMessage(MsgTqdctl::ServiceAlreadyRunning).AddArg(s->Name()).AddArg(s->TypeName());
            Report(e, 1);
        } else if (s->Start(sel.options, *sel.options != 0, e)) {
            e->AddMessage(MsgTqdctl::StartedService).AddArg(s->Name()).AddArg(s->TypeName());
            Report(e, 0);
            ++*count;
        } else {
            Report(e, 1);
            failed = true;
        }
        // Reached on every path after LockStart, also when the lock failed, so UnlockStart has to
        // cope with whatever LockStart returned.
        s->UnlockStart(lock);
    }
    // With -a an empty match is a success; without it at least one service must have matched.
    return !failed && (sel.all || sel.matched);
}

int ServiceController::StopServices(Selection& sel, Error* e, int* count, std::vector<int>* stopped) {
    bool failed = false;
    for (int i = 0; i < servers.Count(); ++i) {
        Server* s = GetServer(i);
        if (!IsService(s, sel.name) || !(s->Type() & sel.mask)) continue;
        sel.matched = true;
        if (!Admit(s, 1, e, &failed)) continue;
        // The start lock: a stop never removes the pid file of a start that
        // runs at the same time.
        int lock = s->LockStart(e);
        if (e->Test()) {
            Report(e, 1);
            failed = true;
        } else if (!s->IsRunning(e)) {
            // A service that is already down counts neither as stopped nor as failed.
            e->AddMessage(MsgTqdctl::ServiceNotRunning).AddArg(s->Name()).AddArg(s->TypeName());
            Report(e, 0);
        } else if (int pid = StoppablePid(s); s->Stop(e)) {
            e->AddMessage(MsgTqdctl::StoppedService).AddArg(s->Name()).AddArg(s->TypeName());
            Report(e, 0);
            ++*count;
            // Pids 0 and 1 are kept out of the wait. kill(0, 0) addresses the caller's own process
            // group and would succeed each time, so a 0 would hold up a restart for the whole
            // limit.
            if (stopped && pid > 1) stopped->push_back(pid);
        } else {
            Report(e, 0);
            failed = true;
        }
        s->UnlockStart(lock);
    }
    return !failed && (sel.all || sel.matched);
}

int ServiceController::StatusServices(Selection& sel, Error* e) {
    bool failed = false;
    for (int i = 0; i < servers.Count(); ++i) {
        Server* s = GetServer(i);
        if (!IsService(s, sel.name) || !(s->Type() & sel.mask)) continue;
        sel.matched = true;
        if (!Admit(s, 1, e, &failed)) continue;
        // Three results are told apart: 1 is running, 2 is running without responding, and 0 is
        // down. Only 0 makes the command fail, so a service that does not respond still yields
        // success.
        int running = s->IsRunning(e);
        const MessageId& msg = running == 1   ? MsgTqdctl::ServiceRunning
                               : running == 2 ? MsgTqdctl::ServiceNotResponding
                                              : MsgTqdctl::ServiceNotRunning;
        e->AddMessage(msg).AddArg(s->Name()).AddArg(s->TypeName());
        Report(e, 0);
        if (!running) failed = true;
    }
    return !failed && (sel.all || sel.matched);
}

int ServiceController::CheckpointServices(Selection& sel, bool journalOnly, Error* e) {
    bool failed = false;
    for (int i = 0; i < servers.Count(); ++i) {
        Server* s = GetServer(i);
        // The type is fixed here instead of coming from sel.mask, since these commands accept no
        // -t. A named service of another type leaves `matched` false, and the result is 0.
        if (!IsService(s, sel.name) || !(s->Type() & ServiceTQD)) continue;
        sel.matched = true;
        if (!Admit(s, 1, e, &failed)) continue;
        e->AddMessage(journalOnly ? MsgTqdctl::RotatingJournal : MsgTqdctl::Checkpointing).AddArg(s->Name());
        // Reporting the announcement also empties e, so the test after the work sees only what
        // RotateJournal or Checkpoint added.
        Report(e, 0);
        if (journalOnly) s->RotateJournal(e);
        else s->Checkpoint(e);
        if (e->Test()) {
            Report(e, 1);
            failed = true;
        }
    }
    return !failed && (sel.all || sel.matched);
}

// The process that a stop is about to end, read before the stop removes the
// pid file; 0 when there is none.
int ServiceController::StoppablePid(Server* s) {
    // A separate Error swallows the complaint about an unreadable pid, which must not turn the
    // stop itself into a failure.
    Error quiet;
    return s->ReadPid(&quiet);
}

// A restarted service must not race its old process for its port: wait,
// bounded, until every stopped process has gone.
void ServiceController::WaitUntilStopped(const std::vector<int>& stopped) {
    // The check comes before the sleep, so an empty list returns at once. Running out of time is
    // not reported, and the caller goes on to start the services anyway.
    for (int waited = 0; waited < kRestartWaitMillis; waited += kRestartPollMillis) {
        bool running = false;
        for (int pid : stopped) running = running || ProcessAlive(pid);
        if (!running) return;
        SleepMillis(kRestartPollMillis);
    }
}

// --- commands --------------------------------------------------------------------------

// The count line of start and stop, plain; then, when the loop failed, the
// summary failure with header.
int ServiceController::Summarise(int ok, const MessageId& countMsg, int count, const MessageId& failMsg,
                                 Error* e) {
    // The count is printed even after a failure: with two services started and a third failed, the
    // line with 2 comes first and the failure message follows.
    e->AddMessage(countMsg).AddArg(count);
    Report(e, 0);
    if (ok) return 1;
    e->AddMessage(failMsg);
    Report(e, 1);
    return 0;
}

int ServiceController::StartCmd(int argc, char** argv, Error* e) {
    Selection sel;
    if (!ParseSelection(argc, argv, "ao:t:", MsgTqdctl::UsageStart, &sel, e)) return 0;
    int count = 0;
    int ok = StartServices(sel, e, &count);
    return Summarise(ok, MsgTqdctl::StartedCount, count, MsgTqdctl::NotAllStarted, e);
}

int ServiceController::StopCmd(int argc, char** argv, Error* e) {
    Selection sel;
    if (!ParseSelection(argc, argv, "at:", MsgTqdctl::UsageStop, &sel, e)) return 0;
    int count = 0;
    // Null because nothing waits for the processes here; only a restart needs their pids.
    int ok = StopServices(sel, e, &count, nullptr);
    return Summarise(ok, MsgTqdctl::StoppedCount, count, MsgTqdctl::NotAllStopped, e);
}

int ServiceController::RestartCmd(int argc, char** argv, Error* e) {
    Selection sel;
    if (!ParseSelection(argc, argv, "ao:t:", MsgTqdctl::UsageRestart, &sel, e)) return 0;
    int stoppedCount = 0;
    std::vector<int> stopped;
    // The result is dropped on purpose of the flow: failures were reported inside the loop, and
    // the outcome of a restart is that of its start pass. Services that were down before are
    // started too.
    StopServices(sel, e, &stoppedCount, &stopped);
    e->AddMessage(MsgTqdctl::StoppedCount).AddArg(stoppedCount);
    Report(e, 0);
    WaitUntilStopped(stopped);
    // The stop pass has set this flag. Resetting it makes the start pass judge by its own matches.
    sel.matched = false;
    int started = 0;
    int ok = StartServices(sel, e, &started);
    return Summarise(ok, MsgTqdctl::StartedCount, started, MsgTqdctl::NotAllStarted, e);
}

int ServiceController::StatusCmd(int argc, char** argv, Error* e) {
    Selection sel;
    if (!ParseSelection(argc, argv, "at:", MsgTqdctl::UsageStatus, &sel, e)) return 0;
    int ok = StatusServices(sel, e);
    if (e->Test()) {
        Report(e, 1);
        return 0;
    }
    return ok;
}

int ServiceController::CheckpointCmd(int argc, char** argv, Error* e) {
    return CheckpointLoop(argc, argv, MsgTqdctl::UsageCheckpoint, false, e);
}

int ServiceController::JournalCmd(int argc, char** argv, Error* e) {
    return CheckpointLoop(argc, argv, MsgTqdctl::UsageJournal, true, e);
}

int ServiceController::CheckpointLoop(int argc, char** argv, const MessageId& usage, bool journalOnly, Error* e) {
    Selection sel;
    if (!ParseSelection(argc, argv, "a", usage, &sel, e)) return 0;
    int ok = CheckpointServices(sel, journalOnly, e);
    if (e->Test()) Report(e, 1);
    return ok;
}

// --- list -----------------------------------------------------------------------------

namespace {

// "name" passes when the value exists, "name=value" when it equals the value,
// "name=" when it does not exist.
bool PassesFilter(Server* s, const StrPtr& filter) {
    // The first '=' divides the filter, so the value may contain more of them: "A=b=c" compares
    // the value of A with "b=c".
    const char* eq = std::strchr(filter.Text(), '=');
    if (!eq) return s->GetValue(filter.Text()) != nullptr;
    StrBuf name;
    name.Set(filter.Text(), int(eq - filter.Text()));
    const StrPtr* value = s->GetValue(name.Text());
    // An existing but empty value is not null, so it does not pass "name=".
    if (eq[1] == 0) return value == nullptr;
    return value && *value == eq + 1;
}

// printf's "%-<width>s" and the blank after it (none after the last column,
// width 0): the text up to its first NUL, padded with blanks to the width.
void AppendColumn(StrBuf* line, const StrPtr& text, int width) {
    // The search is limited to Length(), so the text needs no terminating NUL.
    const void* nul = std::memchr(text.Text(), 0, size_t(text.Length()));
    int n = nul ? int(static_cast<const char*>(nul) - text.Text()) : text.Length();
    line->Append(text.Text(), n);
    // Longer text is not cut: in a column of 8, a text of 3 gets 5 blanks plus the separator,
    // while a text of 10 gets the separator alone.
    for (; n < width; ++n) line->Extend(' ');
    if (width) line->Extend(' ');
}

}  // namespace

int ServiceController::ListServices(int mask, const StrArray& filters, Error* e) {
    // The heading goes to stderr and the rows to stdout, so redirected output holds rows only.
    // Flushing around it keeps the order right when both reach the same terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%-8s %-12s %-12s %-s\n", "Type", "Owner", "Name", "Config");
    std::fflush(stderr);
    int ofMask = 0;
    int admitted = 0;
    StrBuf line, summary;
    for (int i = 0; i < servers.Count(); ++i) {
        Server* s = GetServer(i);
        if (!(s->Type() & mask)) continue;
        ++ofMask;
        int access = s->CheckAccess(e);
        // Unlike Admit, this passes over services the caller may not manage without a word,
        // root-owned ones included.
        if (access == AccessNotOwner || access == AccessRootOwned) {
            e->Clear();
            continue;
        }
        if (!s->Validate(e, 1)) {
            Report(e, 1);
            continue;
        }
        // Counted before the filters, so a list emptied by filters alone does not lead to the
        // message about the user having no services.
        ++admitted;
        bool pass = true;
        for (int f = 0; f < filters.Count() && pass; ++f) pass = PassesFilter(s, *filters.Get(f));
        if (!pass) continue;
        line.Clear();
        AppendColumn(&line, s->TypeName(), 8);
        AppendColumn(&line, s->Owner(), 12);
        AppendColumn(&line, s->Name(), 12);
        summary.Clear();
        s->ConfigSummary(&summary);
        AppendColumn(&line, summary, 0);
        line.Extend('\n');
        std::fwrite(line.Text(), 1, size_t(line.Length()), stdout);
    }
    std::fflush(stdout);
    // These messages stay in e for ListCmd to report. An empty configuration adds none here.
    if (ofMask == 0 && servers.Count() > 0) {
        e->AddMessage(MsgTqdctl::NoMatchingServices);
    } else if (ofMask > 0 && admitted == 0) {
        if (struct passwd* pw = getpwuid(getuid()))
            e->AddMessage(MsgTqdctl::NoServicesOfUser).AddArg(pw->pw_name);
    }
    return 1;
}

int ServiceController::ListCmd(int argc, char** argv, Error* e) {
    CommandOptions opts;
    opts.Parse(argc, argv, "t:E:", kNoneOrOne, MsgTqdctl::UsageList, e);
    if (e->Test()) {
        Report(e, 1);
        return 0;
    }
    int mask = ServiceTypeAll;
    if (StrPtr* t = opts.FindValue('t')) mask = ServerTypeFromName(t->Text());
    StrArray filters;
    // -E may be repeated; n steps through its occurrences until none is left. A service has to
    // pass all of the filters.
    for (int n = 0; StrPtr* f = opts.FindValue('E', 0, n); ++n) filters.Put()->Set(f);
    ListServices(mask, filters, e);
    // Read before Report, which clears e.
    bool failed = e->Test();
    if (e->GetSeverity() >= E_INFO) Report(e, 1);
    return !failed;
}

// --- env -----------------------------------------------------------------------------

int ServiceController::PrintEnv(Selection& sel, int first, int argc, char** argv, Error* e) {
    for (int i = 0; i < servers.Count(); ++i) {
        Server* s = GetServer(i);
        if (!IsService(s, sel.name) || !(s->Type() & sel.mask)) continue;
        int access = s->CheckAccess(e);
        if (access == AccessNotOwner || access == AccessRootOwned) {
            e->Clear();
            continue;
        }
        if (!s->Validate(e, 0)) {
            Report(e, 1);
            continue;
        }
        for (int v = first; v < argc; ++v) {
            // A variable that the service does not have prints nothing. With several services the
            // lines do not say which one they came from.
            if (const StrPtr* value = s->GetValue(argv[v])) std::printf("%s=%s\n", argv[v], value->Text());
        }
    }
    std::fflush(stdout);
    return !e->Test();
}

int ServiceController::EnvCmd(int argc, char** argv, Error* e) {
    CommandOptions opts;
    opts.Parse(argc, argv, "at:", kAnyNumber, MsgTqdctl::UsageEnv, e);
    if (e->Test()) {
        Report(e, 1);
        return 0;
    }
    Selection sel;
    sel.all = opts.FindValue('a') != nullptr;
    if (StrPtr* t = opts.FindValue('t')) sel.mask = ServerTypeFromName(t->Text());
    int first = 0;
    // Without -a the first word is the service and the variables begin at index 1: "main TQPORT"
    // gives name "main" and first 1. With -a every word is a variable.
    if (!sel.all && argc > 0) {
        if (!FindServer(argv[0], 0)) {
            e->AddMessage(MsgTqdctl::ServiceNotConfigured).AddArg(argv[0]);
            Report(e, 1);
            return 0;
        }
        sel.name = argv[0];
        first = 1;
    }
    // Catches a call that names no variable, such as a service name alone, where first and argc
    // are both 1.
    if (first >= argc) {
        e->AddMessage(MsgTqdctl::UsageEnv);
        Report(e, 1);
        return 0;
    }
    return PrintEnv(sel, first, argc, argv, e);
}

// --- exec ------------------------------------------------------------------------------

int ServiceController::ExecService(const char* name, int mask, const StrBuf& extra, bool run, bool reset,
                                   bool force, Error* e) {
    // One name may occur with several types, so the loop passes over services that are not
    // admitted and ends at the first one that is. With none admitted the result is 0.
    for (int i = 0; i < servers.Count(); ++i) {
        Server* s = GetServer(i);
        if (!IsService(s, name) || !(s->Type() & mask)) continue;
        int access = s->CheckAccess(e);
        if (access == AccessNotOwner || access == AccessRootOwned) {
            e->Clear();
            continue;
        }
        if (!s->Validate(e, 0)) {
            Report(e, 1);
            continue;
        }
        int ok = s->Exec(extra.Text(), extra.Length() > 0, run, reset, force, e);
        // Any message is shown here, not only errors; the return value still comes from Exec
        // alone.
        if (e->GetSeverity() != E_EMPTY) Report(e, 1);
        return ok;
    }
    return 0;
}

int ServiceController::ExecCmd(int argc, char** argv, Error* e) {
    int words = 0;
    while (words < argc && std::strcmp(argv[words], "--") != 0) ++words;
    // Words after "--" belong to the service and are kept away from the option parser. For "-t tqd
    // main -- -v" words is 3 and extraStart is 4.
    int extraStart = words < argc ? words + 1 : argc;

    StrBuf extra;
    for (int i = extraStart; i < argc; ++i) {
        // An argument with a blank is put in quotes so that it stays one word in the joined text:
        // -v and a b become ` -v "a b"`, with a leading blank.
        bool quote = std::strchr(argv[i], ' ') != nullptr;
        extra.Append(quote ? " \"" : " ");
        extra.Append(argv[i]);
        if (quote) extra.Append("\"");
    }

    CommandOptions opts;
    char** args = argv;
    opts.Parse(words, args, "t:nrf", kExactlyOne, MsgTqdctl::UsageExec, e);
    if (e->Test()) {
        Report(e, 1);
        return 0;
    }
    StrPtr* type = opts.FindValue('t');
    // After the parse, words counts what remains besides the flags, which must be the service name
    // alone. The -t option is mandatory.
    if (!type || words != 1) {
        e->AddMessage(MsgTqdctl::UsageExec);
        Report(e, 1);
        return 0;
    }
    int mask = ServerTypeFromName(type->Text());
    // A bad type and an unknown name are collected in e first, so that one report shows both.
    if (!mask) e->AddMessage(MsgTqdctl::InvalidServiceType).AddArg(*type);
    if (!FindServer(args[0], 0)) e->AddMessage(MsgTqdctl::ServiceNotConfigured).AddArg(args[0]).AddArg(*type);
    if (e->GetSeverity() != E_EMPTY) {
        Report(e, 1);
        return 0;
    }
    // The sense of -n is reversed: giving it passes false for run.
    return ExecService(args[0], mask, extra, !opts.FindValue('n'), opts.FindValue('r') != nullptr,
                       opts.FindValue('f') != nullptr, e);
}
