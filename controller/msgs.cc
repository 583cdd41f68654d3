// The controller's messages, message subsystem 7. One record a line, in the
// catalogue's fixed order: command usages (659 down to 651), the main usage,
// then the info, warning and failure messages, each group from its highest
// sub-code down. Texts are the program's own and are kept byte for byte,
// including their spelling.
#include "controller/msgs.h"

// A record's position is its identity: the MsgTqdctl references further down bind by index, so
// inserting, removing or moving a row shifts the bindings after it without a compile error. In
// each row the second number is the count of %...% arguments in the text: 208 has 4, for name,
// type, cmd and status. Severity follows the sub-code's hundred: 6xx is E_INFO, 4xx E_WARN, 2xx
// E_FAILED. More rows than TqdctlCatalogueSize do not compile, while too few can leave empty
// records at the end. The extern declaration in the header gives this const array external
// linkage.
const MessageId TqdctlCatalogue[TqdctlCatalogueSize] = {
    { MakeMessageCode(E_INFO,   0,  1, 7, 659), "\nUsage: tqdctl exec -t <type> [-r] [-n] [-f] <service name> -- <arg> ... \n\nExecutes the binary for the specified service matching <type>\nand <service name> with the arguments specified after the '--'\nseparator. The service's binary is executed with the same\nenvironment variables that 'tqdctl start' would set. If arguments\nare provided in the service's configuration, then any provided <arg>\narguments will be appended to those (unless the -r flag is specified,\nin which case the argument list is reset, and only the provided <arg>\narguments are passed though). Providing the -n flag will report the\ncommand that would be run without execting it.\n\n" },
    { MakeMessageCode(E_INFO,   0,  1, 7, 658), "\nUsage: tqdctl env [-t <type>] [-a | <service name>] <var> ...\n\nPrints the values of variables <var> for each of the services\nmatching either the specified <service name> or <type> (or all\nservices if -a is supplied) provided that the user has permission\nto access them.\n\n" },
    { MakeMessageCode(E_INFO,   0,  1, 7, 657), "\nUsage: tqdctl list [-t <type>]\n\nLists all configured services of the specified type. If <type> is not\nspecified, lists all services of all types that the running user has\npermission to administer.\n\n" },
    { MakeMessageCode(E_INFO,   0,  1, 7, 656), "\nUsage: tqdctl journal <service name>\n       tqdctl journal -a\n\nWithout the -a flag, rotates the journal of a specific tqd service; with the\n-a flag, rotates the journals of all configured tqd services that the running\nuser has permission to administer.\n\n" },
    { MakeMessageCode(E_INFO,   0,  1, 7, 655), "\nUsage: tqdctl checkpoint <service name>\n       tqdctl checkpoint -a\n\nWithout the -a flag, checkpoints a specific tqd service; with the -a flag,\ncheckpoints all configured tqd services that the running user has permission\nto checkpoint.\n\n" },
    { MakeMessageCode(E_INFO,   0,  1, 7, 654), "\nUsage: tqdctl status [-t <type>] <service name>\n       tqdctl status [-t <type>] -a\n\nWithout the -a flag, checks a specific service; with the -a flag, checks\nall configured services that the running user has permission to check.\n\nIf the -t flag is specified, then only services of the specified type\nwill be checked.\n\n" },
    { MakeMessageCode(E_INFO,   0,  1, 7, 653), "\nUsage: tqdctl restart [-t <type>] [-o <options>] <service name>\n       tqdctl restart [-t <type>] [-o <options>] -a\n\nWithout the -a flag, restarts a specific service; with the -a flag, restarts\nall configured services that the running user has permission to restart.\n\nIf the -t flag is specified, then only services of the specified type\nwill be restarted.\n\nIf the -o flag is specified, then the specified option is appended to the\narguments passed to the service on start. The option must be quoted if it\nconsists of multiple arguments.\n\n" },
    { MakeMessageCode(E_INFO,   0,  1, 7, 652), "\nUsage: tqdctl stop [-t <type>] <service name>\n       tqdctl stop [-t <type>] -a\n\nWithout the -a flag, stops a specific service; with the -a flag, stops\nall configured services that the running user has permission to stop.\n\nIf the -t flag is specified, then only services of the specified type\nwill be stopped.\n\n" },
    { MakeMessageCode(E_INFO,   0,  1, 7, 651), "\nUsage: tqdctl start [-t <type>] [-o <options>] <service name>\n       tqdctl start [-t <type>] [-o <options>] -a\n\nWithout the -a flag, starts a specific service; with the -a flag, starts\nall configured services that the running user has permission to start.\n\nIf the -t flag is specified, then only services of the specified type\nwill be started.\n\nIf the -o flag is specified, then the specified option is appended to the\narguments passed to the service on start. The option must be quoted if it\nconsists of multiple arguments.\n\n" },
    { MakeMessageCode(E_INFO,   0,  1, 7, 650), "\nUsage: tqdctl [global flags] <cmd> [flags] [service name]\n\nGlobal Flags\n------------\n\n-c <cfg_file>    - Path to config file. Default: /etc/thessel/tqdctl.conf\n-p <pid_dir>     - Path to pid file directory. Default: /var/run\n-q               - Send output to syslog instead of stdout/stderr\n-v <level>       - Set debug level to <level> (1-9)\n-V               - Print version and exit\n\nCommands\n--------\n\nlist             - List configured service(s)\nstart            - Start the specified service(s)\nstop             - Stop the specified service(s)\nrestart          - Restart the specified service(s)\nstatus           - Check the status of the specified service(s)\ncheckpoint       - Checkpoint the specified tqd service(s)\njournal          - Rotate tqd service(s) journal file\nenv              - Query the environment of services\n\n" },
    { MakeMessageCode(E_INFO,   0,  1, 7, 613), "No matching services found." },
    { MakeMessageCode(E_INFO,   1,  1, 7, 612), "No matching services owned by the current user '%user%'.\n\n\ttqdctl must be executed by the system user who owns a given service.\n\tFor example, to manage services owned by the system user 'thessel' run:\n\t\tsudo -u thessel tqdctl <cmd>\n" },
    { MakeMessageCode(E_INFO,   1,  1, 7, 611), "Failed to journal rotate '%name%' using 'tq admin journal'. Trying 'tqd -jj'..." },
    { MakeMessageCode(E_INFO,   1,  1, 7, 610), "Failed to checkpoint '%name%' using 'tq admin checkpoint'. Trying 'tqd -jc'..." },
    { MakeMessageCode(E_INFO,   0,  1, 7, 609), "No services configured." },
    { MakeMessageCode(E_INFO,   1,  1, 7, 608), "Rotating journal for '%name%' service..." },
    { MakeMessageCode(E_INFO,   1,  1, 7, 607), "Checkpointing '%name%' service..." },
    { MakeMessageCode(E_INFO,   2,  1, 7, 606), "Failed to stop '%name%' %type% using 'tq admin stop'. Trying a SIGTERM..." },
    { MakeMessageCode(E_INFO,   2,  1, 7, 605), "'%name%' %type% service is running." },
    { MakeMessageCode(E_INFO,   1,  1, 7, 604), "Stopped %count% services." },
    { MakeMessageCode(E_INFO,   2,  1, 7, 603), "Stopped '%name%' %type% service." },
    { MakeMessageCode(E_INFO,   1,  1, 7, 602), "Started %count% services." },
    { MakeMessageCode(E_INFO,   2,  1, 7, 601), "Started '%name%' %type% service." },
    { MakeMessageCode(E_WARN,   1,  1, 7, 407), "Service '%name%' cannot compress journals if not compressing checkpoints." },
    { MakeMessageCode(E_WARN,   2,  1, 7, 406), "'%name%' %type% service is running but not responding." },
    { MakeMessageCode(E_WARN,   2,  1, 7, 405), "Service '%name%' [of type '%type%' ]does not exist in config file. Ignored." },
    { MakeMessageCode(E_WARN,   2,  1, 7, 404), "'%name%' %type% service disabled in config file. Ignored." },
    { MakeMessageCode(E_WARN,   2,  1, 7, 403), "'%name%' %type% service already running." },
    { MakeMessageCode(E_WARN,   2,  1, 7, 402), "'%name%' %type% service not running." },
    { MakeMessageCode(E_WARN,   3,  1, 7, 401), "Skipped '%name%' %type% service, owned by system user '%owner%'." },
    { MakeMessageCode(E_FAILED, 1,  1, 7, 220), "Invalid service type '%type%'." },
    { MakeMessageCode(E_FAILED, 3,  1, 7, 219), "Service '%name%' %type%: Directory '%dir%' does not appear to be writable." },
    { MakeMessageCode(E_FAILED, 3,  1, 7, 218), "Configuration for \"%name%\" %type% has a conflicting parameter \"%parm%\"." },
    { MakeMessageCode(E_FAILED, 3,  1, 7, 217), "Service '%name%' %type%: Owner '%owner%' not found." },
    { MakeMessageCode(E_FAILED, 3,  1, 7, 216), "Service '%name%' %type%: '%dir%' is not a directory." },
    { MakeMessageCode(E_FAILED, 3,  1, 7, 215), "Service '%name%' %type%: Directory '%dir%' does not exist." },
    { MakeMessageCode(E_FAILED, 1, 33, 7, 214), "Journal rotation for '%name%' service failed. This needs investigation!" },
    { MakeMessageCode(E_FAILED, 1, 33, 7, 213), "Checkpointing '%name%' service failed. This needs investigation!" },
    { MakeMessageCode(E_FAILED, 0,  1, 7, 212), "Not safe to use configuration file or pid location from command line\n\twhen running as root." },
    { MakeMessageCode(E_FAILED, 0, 33, 7, 211), "Not all services started successfully." },
    { MakeMessageCode(E_FAILED, 0, 33, 7, 210), "Not all services stopped successfully." },
    { MakeMessageCode(E_FAILED, 1, 36, 7, 209), "Failed to exec() %prog%." },
    { MakeMessageCode(E_FAILED, 4, 33, 7, 208), "'%name%' %type%: '%cmd%' exited with status %status%." },
    { MakeMessageCode(E_FAILED, 2, 33, 7, 207), "Child process %pid% exited on signal %signal%." },
    { MakeMessageCode(E_FAILED, 2,  1, 7, 205), "Syntax error in %configFile% at line %lineNo%." },
    { MakeMessageCode(E_FAILED, 0,  1, 7, 204), "Services owned by root are not permitted." },
    { MakeMessageCode(E_FAILED, 3,  1, 7, 203), "Access to %type% service '%name%' owned by system user '%user%' denied." },
    { MakeMessageCode(E_FAILED, 3,  1, 7, 202), "Configuration for '%name%' %type% is missing required parameter %parm%." },
    { MakeMessageCode(E_FAILED, 1,  1, 7, 201), "Unrecognised command: %cmd%." },
};

// Each reference is an alias of an array element, not a copy, so its address lies inside
// TqdctlCatalogue. The binding itself is constant initialisation, done before any dynamic
// initialiser runs. In this first run the index is 659 minus the sub-code: 659 sits at 0 and 650
// at 9.
const MessageId& MsgTqdctl::UsageExec = TqdctlCatalogue[0];
const MessageId& MsgTqdctl::UsageEnv = TqdctlCatalogue[1];
const MessageId& MsgTqdctl::UsageList = TqdctlCatalogue[2];
const MessageId& MsgTqdctl::UsageJournal = TqdctlCatalogue[3];
const MessageId& MsgTqdctl::UsageCheckpoint = TqdctlCatalogue[4];
const MessageId& MsgTqdctl::UsageStatus = TqdctlCatalogue[5];
const MessageId& MsgTqdctl::UsageRestart = TqdctlCatalogue[6];
const MessageId& MsgTqdctl::UsageStop = TqdctlCatalogue[7];
const MessageId& MsgTqdctl::UsageStart = TqdctlCatalogue[8];
// Index 659 - 650 = 9 closes the usage run. This text covers the program as a whole, with the
// global flags that go before the command, while the nine records before it cover one command
// each.
const MessageId& MsgTqdctl::Usage = TqdctlCatalogue[9];
// Sub-codes jump from 650 to 613 but the indexes go on without a gap, so from here down to 601 the
// index is 623 minus the sub-code: 623 - 613 = 10 and 623 - 601 = 22.
const MessageId& MsgTqdctl::NoMatchingServices = TqdctlCatalogue[10];
// Unlike 613, this text puts the empty result down to ownership and tells the user to run the
// command through sudo as the owner. It spans several lines and ends in its own newline.
const MessageId& MsgTqdctl::NoServicesOfUser = TqdctlCatalogue[11];
const MessageId& MsgTqdctl::JournalAdminFailed = TqdctlCatalogue[12];
const MessageId& MsgTqdctl::CheckpointAdminFailed = TqdctlCatalogue[13];
// Says that nothing is configured at all, whereas 613 says that nothing matched. Neither takes an
// argument.
const MessageId& MsgTqdctl::NoServicesConfigured = TqdctlCatalogue[14];
const MessageId& MsgTqdctl::RotatingJournal = TqdctlCatalogue[15];
const MessageId& MsgTqdctl::Checkpointing = TqdctlCatalogue[16];
// Takes %type% besides %name%, unlike the other two fallback notices, 611 and 610, which take
// %name% alone.
const MessageId& MsgTqdctl::StopAdminFailed = TqdctlCatalogue[17];
const MessageId& MsgTqdctl::ServiceRunning = TqdctlCatalogue[18];
// Takes a total as %count%, whereas 603 next to it reports one service by %name% and %type%. The
// started pair, 602 and 601, is built the same way.
const MessageId& MsgTqdctl::StoppedCount = TqdctlCatalogue[19];
const MessageId& MsgTqdctl::StoppedService = TqdctlCatalogue[20];
const MessageId& MsgTqdctl::StartedCount = TqdctlCatalogue[21];
const MessageId& MsgTqdctl::StartedService = TqdctlCatalogue[22];
// The warnings start here, with the index at 430 minus the sub-code: 430 - 407 = 23, down to 401
// at 29. The text is about compression settings, journals compressed while checkpoints are not,
// and not about a checkpoint that has to be taken.
const MessageId& MsgTqdctl::JournalNeedsCheckpoint = TqdctlCatalogue[23];
const MessageId& MsgTqdctl::ServiceNotResponding = TqdctlCatalogue[24];
// The %type% argument stands inside the square brackets of the text and still counts as one of the
// record's two arguments.
const MessageId& MsgTqdctl::ServiceNotConfigured = TqdctlCatalogue[25];
const MessageId& MsgTqdctl::ServiceDisabled = TqdctlCatalogue[26];
const MessageId& MsgTqdctl::ServiceAlreadyRunning = TqdctlCatalogue[27];
const MessageId& MsgTqdctl::ServiceNotRunning = TqdctlCatalogue[28];
// The one warning with three arguments: %owner% joins %name% and %type% to tell whose service was
// passed over.
const MessageId& MsgTqdctl::SkippedService = TqdctlCatalogue[29];
// The failures start here, with the index at 250 minus the sub-code: 250 - 220 = 30, down to 207
// at 43.
const MessageId& MsgTqdctl::InvalidServiceType = TqdctlCatalogue[30];
// Shares its arguments, %name%, %type% and %dir%, with 216 and 215. The three differ in what is
// wrong with the directory: not writable, not a directory, or missing.
const MessageId& MsgTqdctl::DirNotWritable = TqdctlCatalogue[31];
// The argument is spelled %parm%, as in 202, so code that fills either record has to use that
// short form.
const MessageId& MsgTqdctl::ConflictingParameter = TqdctlCatalogue[32];
const MessageId& MsgTqdctl::OwnerNotFound = TqdctlCatalogue[33];
const MessageId& MsgTqdctl::NotADirectory = TqdctlCatalogue[34];
const MessageId& MsgTqdctl::DirMissing = TqdctlCatalogue[35];
// The third number of the code is 33 here instead of the 1 used in the rows before it. Rows 213,
// 211, 210, 208 and 207 carry 33 too, so a new row copied from a neighbour takes over that choice
// as well.
const MessageId& MsgTqdctl::JournalRotationFailed = TqdctlCatalogue[36];
const MessageId& MsgTqdctl::CheckpointFailed = TqdctlCatalogue[37];
// Takes no argument: one text covers both the configuration file and the pid location, without
// telling which of the two was given.
const MessageId& MsgTqdctl::UnsafeCommandLine = TqdctlCatalogue[38];
const MessageId& MsgTqdctl::NotAllStarted = TqdctlCatalogue[39];
const MessageId& MsgTqdctl::NotAllStopped = TqdctlCatalogue[40];
// The only row whose third number is 36, though it sits between rows that carry 33.
const MessageId& MsgTqdctl::ExecFailed = TqdctlCatalogue[41];
// Has the most arguments in the catalogue, four: the service's %name% and %type%, the %cmd% that
// ran and its exit %status%.
const MessageId& MsgTqdctl::CommandExitStatus = TqdctlCatalogue[42];
// Identifies the child by %pid% alone, where 208 names the service and the command. It is for an
// end by signal, so it has %signal% in place of an exit status.
const MessageId& MsgTqdctl::ChildSignalled = TqdctlCatalogue[43];
// The catalogue has no 206, so the offset changes once more: the index is now 249 minus the
// sub-code, 249 - 205 = 44. A 206 added in order would take index 44, move the five bindings from
// here on up by one and need TqdctlCatalogueSize raised to 50.
const MessageId& MsgTqdctl::ConfigSyntaxError = TqdctlCatalogue[44];
const MessageId& MsgTqdctl::RootOwnedService = TqdctlCatalogue[45];
// Here %user% is the owner of the service, while in 612 it is the user running the command. 401
// calls the owner %owner%, so the argument names cannot be swapped between these records.
const MessageId& MsgTqdctl::AccessDenied = TqdctlCatalogue[46];
const MessageId& MsgTqdctl::MissingParameter = TqdctlCatalogue[47];
// Index 48 is TqdctlCatalogueSize - 1, the last valid one. A record added after it needs the size
// raised as well.
const MessageId& MsgTqdctl::UnrecognisedCommand = TqdctlCatalogue[48];
