// tqdctl: starts, stops, checks, lists and inspects the services declared in
// one configuration file. Installed set-user-id root: the root-only refusal of
// -c/-p runs before anything else, and the effective user id is lowered to the
// real one before the configuration is read.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controller/msgs.h"
#include "controller/privileges.h"
#include "controller/servicecontroller.h"
#include "controller/versionbanner.h"
#include "support/error.h"
#include "support/logger.h"
#include "support/options.h"

namespace {

const char* const kDefaultConfig = "/etc/thessel/tqdctl.conf";
const char* const kDefaultPidDirectory = "/var/run";

using Command = int (ServiceController::*)(int, char**, Error*);

struct CommandWord {
    const char* word;
    Command run;
};

// Matched exactly, in this order.
const CommandWord kCommands[] = {
    {"start", &ServiceController::StartCmd},
    {"stop", &ServiceController::StopCmd},
    {"restart", &ServiceController::RestartCmd},
    {"status", &ServiceController::StatusCmd},
    {"checkpoint", &ServiceController::CheckpointCmd},
    {"journal", &ServiceController::JournalCmd},
    {"list", &ServiceController::ListCmd},
    {"env", &ServiceController::EnvCmd},
    {"exec", &ServiceController::ExecCmd},
};

struct GlobalFlags {
    const char* config = kDefaultConfig;
    const char* pidDirectory = kDefaultPidDirectory;
    bool configGiven = false;
    bool pidGiven = false;
    bool quiet = false;
    bool dump = false;
    bool version = false;
    int debugLevel = 0;
};

// Every value flag takes its first occurrence.
void ReadFlags(CommandOptions& opts, GlobalFlags* flags) {
    if (StrPtr* v = opts.FindValue('c')) {
        flags->config = v->Text();
        flags->configGiven = true;
    }
    if (StrPtr* v = opts.FindValue('p')) {
        flags->pidDirectory = v->Text();
        flags->pidGiven = true;
    }
    if (StrPtr* v = opts.FindValue('v')) flags->debugLevel = int(std::strtol(v->Text(), nullptr, 10));
    flags->quiet = opts.FindValue('q') != nullptr;
    flags->dump = opts.FindValue('T') != nullptr;
    flags->version = opts.FindValue('V') != nullptr;
}

int PrintVersion() {
    StrBuf banner;
    VersionBanner::Print(TqdctlIdent, &banner, 0);
    std::fputs(banner.Text(), stdout);
    return 0;
}

int Dispatch(ServiceController& controller, int argc, char** argv, Error* e) {
    const char* word = argv[0];
    for (const CommandWord& c : kCommands) {
        if (std::strcmp(word, c.word) == 0) {
            int ok = (controller.*c.run)(argc - 1, argv + 1, e);
            return (!ok || e->Test()) ? 1 : 0;
        }
    }
    e->AddMessage(MsgTqdctl::Usage);
    e->AddMessage(MsgTqdctl::UnrecognisedCommand).AddArg(word);
    ProcessLogger.ReportAndExit(e);
    return 1;
}

// A caller of the set-user-id copy chooses the signal dispositions it hands
// over. A file-size limit must fail a write with EFBIG (reported, temporary
// files removed) instead of killing the controller while it holds root, and an
// ignored SIGCHLD would make every wait for a child fail.
void ResetCallerSignals() {
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
}

// A caller may start the set-user-id copy with a standard descriptor closed: the next file
// root opens would take its number, and messages meant for the caller would be written into
// it (or a service would inherit it). Each closed one is pointed at /dev/null first.
void OpenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
        if (opened < 0) _exit(127);
    }
}

}  // namespace

int main(int argc, char** argv) {
    OpenStandardDescriptors();
    ResetCallerSignals();
    ServiceController controller;
    ProcessLogger.SetTag("tqdctl");
    Error e;

    --argc;
    ++argv;
    CommandOptions opts;
    opts.Parse(argc, argv, "c:p:qv:TV", 0x1f, MsgTqdctl::Usage, &e);
    ProcessLogger.ReportAndExit(&e);

    GlobalFlags flags;
    ReadFlags(opts, &flags);

    if (geteuid() == 0 && (flags.configGiven || flags.pidGiven)) {
        e.AddMessage(MsgTqdctl::UnsafeCommandLine);
        ProcessLogger.ReportAndExit(&e);
    }
    if (flags.version) return PrintVersion();

    Privileges::Drop(&e);
    ProcessLogger.ReportAndExit(&e);

    controller.SetPidDirectory(flags.pidDirectory);
    controller.SetDebugLevel(flags.debugLevel);

    controller.LoadConfig(flags.config, &e);
    ProcessLogger.ReportAndExit(&e);

    if (flags.dump) {
        controller.DumpConfig();
        std::fflush(stdout);
        std::exit(0);
    }
    if (argc == 0) {
        e.AddMessage(MsgTqdctl::Usage);
        ProcessLogger.Report(&e, 2);
        return 0;
    }
    if (flags.quiet) ProcessLogger.SetTarget("syslog");
    return Dispatch(controller, argc, argv, &e);
}
