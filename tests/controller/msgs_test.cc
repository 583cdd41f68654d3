// The controller's catalogue checked record by record: each code is rebuilt
// from its fields here, apart from the catalogue's own helper, and each text
// is compared byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "controller/msgs.h"
#include "support/error.h"

namespace {

// One row holds what a catalogue record must contain, with the code kept as separate fields so
// that the test can assemble it again. The row's position counts too: row i is compared with
// TqdctlCatalogue[i], so a record added to the catalogue needs its row at the same index here.
struct Expected {
    // The address of the named constant, not a copy of it: the test uses it to prove that the name
    // and the array element are one object.
    const MessageId* named;
    // Fills the low ten bits of the code, so it must stay below 1024; a larger value would run
    // into the bits of the constant 7 above it. The largest in the table is 659.
    unsigned sub;
    // Placed from bit 28 up. The table uses 1 for usages and info, 2 for warnings and 3 for
    // failures.
    unsigned severity;
    // Four bits from bit 24, so at most 15. In each row it equals the number of %...% placeholders
    // in the text, a placeholder inside square brackets included: ServiceNotConfigured has 2, for
    // %name% and %type%.
    unsigned args;
    // Eight bits from bit 16, so at most 255.
    unsigned generic;
    // The raw format, before any argument is put in: placeholders, square brackets, tabs and line
    // ends must all match the catalogue's.
    const char* text;
};

// The catalogue's order: command usages, main usage, info, warnings, failures.
const Expected kCatalogue[] = {
    { &MsgTqdctl::UsageExec, 659, 1, 0, 1, "\nUsage: tqdctl exec -t <type> [-r] [-n] [-f] <service name> -- <arg> ... \n\nExecutes the binary for the specified service matching <type>\nand <service name> with the arguments specified after the '--'\nseparator. The service's binary is executed with the same\nenvironment variables that 'tqdctl start' would set. If arguments\nare provided in the service's configuration, then any provided <arg>\narguments will be appended to those (unless the -r flag is specified,\nin which case the argument list is reset, and only the provided <arg>\narguments are passed though). Providing the -n flag will report the\ncommand that would be run without execting it.\n\n" },
    { &MsgTqdctl::UsageEnv, 658, 1, 0, 1, "\nUsage: tqdctl env [-t <type>] [-a | <service name>] <var> ...\n\nPrints the values of variables <var> for each of the services\nmatching either the specified <service name> or <type> (or all\nservices if -a is supplied) provided that the user has permission\nto access them.\n\n" },
    { &MsgTqdctl::UsageList, 657, 1, 0, 1, "\nUsage: tqdctl list [-t <type>]\n\nLists all configured services of the specified type. If <type> is not\nspecified, lists all services of all types that the running user has\npermission to administer.\n\n" },
    { &MsgTqdctl::UsageJournal, 656, 1, 0, 1, "\nUsage: tqdctl journal <service name>\n       tqdctl journal -a\n\nWithout the -a flag, rotates the journal of a specific tqd service; with the\n-a flag, rotates the journals of all configured tqd services that the running\nuser has permission to administer.\n\n" },
    { &MsgTqdctl::UsageCheckpoint, 655, 1, 0, 1, "\nUsage: tqdctl checkpoint <service name>\n       tqdctl checkpoint -a\n\nWithout the -a flag, checkpoints a specific tqd service; with the -a flag,\ncheckpoints all configured tqd services that the running user has permission\nto checkpoint.\n\n" },
    { &MsgTqdctl::UsageStatus, 654, 1, 0, 1, "\nUsage: tqdctl status [-t <type>] <service name>\n       tqdctl status [-t <type>] -a\n\nWithout the -a flag, checks a specific service; with the -a flag, checks\nall configured services that the running user has permission to check.\n\nIf the -t flag is specified, then only services of the specified type\nwill be checked.\n\n" },
    { &MsgTqdctl::UsageRestart, 653, 1, 0, 1, "\nUsage: tqdctl restart [-t <type>] [-o <options>] <service name>\n       tqdctl restart [-t <type>] [-o <options>] -a\n\nWithout the -a flag, restarts a specific service; with the -a flag, restarts\nall configured services that the running user has permission to restart.\n\nIf the -t flag is specified, then only services of the specified type\nwill be restarted.\n\nIf the -o flag is specified, then the specified option is appended to the\narguments passed to the service on start. The option must be quoted if it\nconsists of multiple arguments.\n\n" },
    { &MsgTqdctl::UsageStop, 652, 1, 0, 1, "\nUsage: tqdctl stop [-t <type>] <service name>\n       tqdctl stop [-t <type>] -a\n\nWithout the -a flag, stops a specific service; with the -a flag, stops\nall configured services that the running user has permission to stop.\n\nIf the -t flag is specified, then only services of the specified type\nwill be stopped.\n\n" },
    { &MsgTqdctl::UsageStart, 651, 1, 0, 1, "\nUsage: tqdctl start [-t <type>] [-o <options>] <service name>\n       tqdctl start [-t <type>] [-o <options>] -a\n\nWithout the -a flag, starts a specific service; with the -a flag, starts\nall configured services that the running user has permission to start.\n\nIf the -t flag is specified, then only services of the specified type\nwill be started.\n\nIf the -o flag is specified, then the specified option is appended to the\narguments passed to the service on start. The option must be quoted if it\nconsists of multiple arguments.\n\n" },
    { &MsgTqdctl::Usage, 650, 1, 0, 1, "\nUsage: tqdctl [global flags] <cmd> [flags] [service name]\n\nGlobal Flags\n------------\n\n-c <cfg_file>    - Path to config file. Default: /etc/thessel/tqdctl.conf\n-p <pid_dir>     - Path to pid file directory. Default: /var/run\n-q               - Send output to syslog instead of stdout/stderr\n-v <level>       - Set debug level to <level> (1-9)\n-V               - Print version and exit\n\nCommands\n--------\n\nlist             - List configured service(s)\nstart            - Start the specified service(s)\nstop             - Stop the specified service(s)\nrestart          - Restart the specified service(s)\nstatus           - Check the status of the specified service(s)\ncheckpoint       - Checkpoint the specified tqd service(s)\njournal          - Rotate tqd service(s) journal file\nenv              - Query the environment of services\n\n" },
    { &MsgTqdctl::NoMatchingServices, 613, 1, 0, 1, "No matching services found." },
    { &MsgTqdctl::NoServicesOfUser, 612, 1, 1, 1, "No matching services owned by the current user '%user%'.\n\n\ttqdctl must be executed by the system user who owns a given service.\n\tFor example, to manage services owned by the system user 'thessel' run:\n\t\tsudo -u thessel tqdctl <cmd>\n" },
    { &MsgTqdctl::JournalAdminFailed, 611, 1, 1, 1, "Failed to journal rotate '%name%' using 'tq admin journal'. Trying 'tqd -jj'..." },
    { &MsgTqdctl::CheckpointAdminFailed, 610, 1, 1, 1, "Failed to checkpoint '%name%' using 'tq admin checkpoint'. Trying 'tqd -jc'..." },
    { &MsgTqdctl::NoServicesConfigured, 609, 1, 0, 1, "No services configured." },
    { &MsgTqdctl::RotatingJournal, 608, 1, 1, 1, "Rotating journal for '%name%' service..." },
    { &MsgTqdctl::Checkpointing, 607, 1, 1, 1, "Checkpointing '%name%' service..." },
    { &MsgTqdctl::StopAdminFailed, 606, 1, 2, 1, "Failed to stop '%name%' %type% using 'tq admin stop'. Trying a SIGTERM..." },
    { &MsgTqdctl::ServiceRunning, 605, 1, 2, 1, "'%name%' %type% service is running." },
    { &MsgTqdctl::StoppedCount, 604, 1, 1, 1, "Stopped %count% services." },
    { &MsgTqdctl::StoppedService, 603, 1, 2, 1, "Stopped '%name%' %type% service." },
    { &MsgTqdctl::StartedCount, 602, 1, 1, 1, "Started %count% services." },
    { &MsgTqdctl::StartedService, 601, 1, 2, 1, "Started '%name%' %type% service." },
    { &MsgTqdctl::JournalNeedsCheckpoint, 407, 2, 1, 1, "Service '%name%' cannot compress journals if not compressing checkpoints." },
    { &MsgTqdctl::ServiceNotResponding, 406, 2, 2, 1, "'%name%' %type% service is running but not responding." },
    { &MsgTqdctl::ServiceNotConfigured, 405, 2, 2, 1, "Service '%name%' [of type '%type%' ]does not exist in config file. Ignored." },
    { &MsgTqdctl::ServiceDisabled, 404, 2, 2, 1, "'%name%' %type% service disabled in config file. Ignored." },
    { &MsgTqdctl::ServiceAlreadyRunning, 403, 2, 2, 1, "'%name%' %type% service already running." },
    { &MsgTqdctl::ServiceNotRunning, 402, 2, 2, 1, "'%name%' %type% service not running." },
    { &MsgTqdctl::SkippedService, 401, 2, 3, 1, "Skipped '%name%' %type% service, owned by system user '%owner%'." },
    { &MsgTqdctl::InvalidServiceType, 220, 3, 1, 1, "Invalid service type '%type%'." },
    { &MsgTqdctl::DirNotWritable, 219, 3, 3, 1, "Service '%name%' %type%: Directory '%dir%' does not appear to be writable." },
    { &MsgTqdctl::ConflictingParameter, 218, 3, 3, 1, "Configuration for \"%name%\" %type% has a conflicting parameter \"%parm%\"." },
    { &MsgTqdctl::OwnerNotFound, 217, 3, 3, 1, "Service '%name%' %type%: Owner '%owner%' not found." },
    { &MsgTqdctl::NotADirectory, 216, 3, 3, 1, "Service '%name%' %type%: '%dir%' is not a directory." },
    { &MsgTqdctl::DirMissing, 215, 3, 3, 1, "Service '%name%' %type%: Directory '%dir%' does not exist." },
    { &MsgTqdctl::JournalRotationFailed, 214, 3, 1, 33, "Journal rotation for '%name%' service failed. This needs investigation!" },
    { &MsgTqdctl::CheckpointFailed, 213, 3, 1, 33, "Checkpointing '%name%' service failed. This needs investigation!" },
    { &MsgTqdctl::UnsafeCommandLine, 212, 3, 0, 1, "Not safe to use configuration file or pid location from command line\n\twhen running as root." },
    { &MsgTqdctl::NotAllStarted, 211, 3, 0, 33, "Not all services started successfully." },
    { &MsgTqdctl::NotAllStopped, 210, 3, 0, 33, "Not all services stopped successfully." },
    { &MsgTqdctl::ExecFailed, 209, 3, 1, 36, "Failed to exec() %prog%." },
    { &MsgTqdctl::CommandExitStatus, 208, 3, 4, 33, "'%name%' %type%: '%cmd%' exited with status %status%." },
    { &MsgTqdctl::ChildSignalled, 207, 3, 2, 33, "Child process %pid% exited on signal %signal%." },
    { &MsgTqdctl::ConfigSyntaxError, 205, 3, 2, 1, "Syntax error in %configFile% at line %lineNo%." },
    { &MsgTqdctl::RootOwnedService, 204, 3, 0, 1, "Services owned by root are not permitted." },
    { &MsgTqdctl::AccessDenied, 203, 3, 3, 1, "Access to %type% service '%name%' owned by system user '%user%' denied." },
    { &MsgTqdctl::MissingParameter, 202, 3, 3, 1, "Configuration for '%name%' %type% is missing required parameter %parm%." },
    { &MsgTqdctl::UnrecognisedCommand, 201, 3, 1, 1, "Unrecognised command: %cmd%." },
};

// Walks the two tables side by side. Because rows are matched by index and not looked up by
// number, a record moved in only one of the tables fails at every index whose record changed.
TEST(TqdctlCatalogue, EveryRecordHasItsCodeTextAndPlace) {
    constexpr int rows = int(sizeof(kCatalogue) / sizeof(kCatalogue[0]));
    // This has to stop the test rather than just report: with more rows than records the loop
    // would read past the end of the catalogue, and with fewer the last records would go
    // unchecked.
    ASSERT_EQ(rows, TqdctlCatalogueSize);
    for (int i = 0; i < rows; ++i) {
        const Expected& e = kCatalogue[i];
        // The checks below print only values, so the trace adds which row and message number they
        // belong to.
        SCOPED_TRACE(testing::Message() << "row " << i << ", message " << e.sub);
        // Shifts bind tighter than the bitwise or, so each field lands in its own bits. For
        // ServiceNotConfigured (severity 2, args 2, generic 1, sub 405) the parts are 0x20000000,
        // 0x02000000, 0x00010000, 0x1C00 and 0x195, which give 0x22011D95.
        unsigned code = e.severity << 28 | e.args << 24 | e.generic << 16 | 7u << 10 | e.sub;
        EXPECT_EQ(TqdctlCatalogue[i].code, code);
        // Compares the characters, where a plain equality check on two char pointers would compare
        // addresses.
        EXPECT_STREQ(TqdctlCatalogue[i].format, e.text);
        // Code and text are checked by index alone and would still pass if two names were swapped.
        // Comparing addresses catches that, and also a name bound to a separate record with equal
        // contents.
        EXPECT_EQ(e.named, &TqdctlCatalogue[i]) << "name bound to the wrong record";
    }
}

// The test above covers the whole code; this one covers what UniqueCode() returns, which must tell
// any two records apart by itself.
TEST(TqdctlCatalogue, UniqueCodesAreDistinct) {
    // The inner loop starts after i, so each pair is compared once and no record is compared with
    // itself.
    for (int i = 0; i < TqdctlCatalogueSize; ++i)
        for (int j = i + 1; j < TqdctlCatalogueSize; ++j)
            EXPECT_NE(TqdctlCatalogue[i].UniqueCode(), TqdctlCatalogue[j].UniqueCode()) << i << " " << j;
}

// The format reads "[of type '%type%' ]does not exist", with the space after the type inside the
// brackets. Dropping the whole segment therefore leaves exactly one space between 'x' and "does";
// a space moved outside the brackets would show up doubled in the first two cases.
TEST(TqdctlCatalogue, OptionalTypeDropsOutWithoutAType) {
    struct {
        // Null means the argument is never supplied, while an empty string is supplied but has no
        // content. Both must drop the segment.
        const char* type;
        const char* expected;
    } cases[] = {
        { nullptr, "Service 'x' does not exist in config file. Ignored." },
        { "", "Service 'x' does not exist in config file. Ignored." },
        { "tqd", "Service 'x' of type 'tqd' does not exist in config file. Ignored." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(no type)");
        // A new Error for each case, so that no type from an earlier case can fill the
        // placeholder.
        Error e;
        // Arguments fill the placeholders in order: "x" becomes %name%, and the next one, if
        // given, %type%.
        e.Set(MsgTqdctl::ServiceNotConfigured) << "x";
        // Skipping the insertion leaves the message one argument short of the two its code
        // declares, which is the situation the null case is about.
        if (c.type)
            e << c.type;
        StrBuf out;
        // Without flags the text comes out bare, with no leading tab and no added line end, as the
        // expected strings show.
        e.Format(&out);
        EXPECT_EQ(std::string(out.Text()), c.expected);
    }
}

// The text has tabs and line ends of its own, so this pins down what the two format flags add to
// it and what they leave alone.
TEST(TqdctlCatalogue, MultiLineMessageKeepsItsOwnIndentation) {
    Error e;
    e.Set(MsgTqdctl::NoServicesOfUser) << "alice";
    StrBuf out;
    // The indent flag puts one tab before the first line only. The newline flag adds a line end
    // although the text already has one, so the result finishes with two.
    e.Format(&out, EF_INDENT | EF_NEWLINE);
    // If every line were indented, the blank line would hold a tab and the sudo line three tabs
    // instead of its own two.
    EXPECT_EQ(std::string(out.Text()),
              "\tNo matching services owned by the current user 'alice'.\n"
              "\n"
              "\ttqdctl must be executed by the system user who owns a given service.\n"
              "\tFor example, to manage services owned by the system user 'thessel' run:\n"
              "\t\tsudo -u thessel tqdctl <cmd>\n"
              "\n");
}

}  // namespace
