// The controller's command loops end to end: the real tqdctl binary run by
// root (inside a private mount namespace, with the configuration at its
// default path), by two service owners (with -c and -p), and by the same
// owners through a set-user-id root copy, as installed. One configuration
// holds services of several types for both owners; each row compares
// standard output, standard error and the exit status separately.
// Runs as root.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"

namespace {

// The two account names also stand as literals in CallerName, in MainConfig and OwnerTwoConfig,
// and in the expected "Skipped" lines, so a rename has to touch those places together.
// SetUpTestSuite has the accounts created before a Host looks up their ids.
const char* const kUser1 = "tqtcmd1";
const char* const kUser2 = "tqtcmd2";

// The command usages, as the program prints them.
const char* const kUsage651 =
    "\nUsage: tqdctl start [-t <type>] [-o <options>] <service name>\n       tqdctl start [-t <type>] [-o <options>] -a\n\nWithout the -a flag, starts a specific service; with the -a flag, starts\nall configured services that the running user has permission to start.\n\nIf the -t flag is specified, then only services of the specified type\nwill be started.\n\nIf the -o flag is specified, then the specified option is appended to the\narguments passed to the service on start. The option must be quoted if it\nconsists of multiple arguments.\n\n";
// Like the other usages, this text is compared byte for byte, including its leading newline and
// the blank line at its end. Headed puts a tab before it and one more newline after it, so the
// expected report begins with a line holding just the tab.
const char* const kUsage652 =
    "\nUsage: tqdctl stop [-t <type>] <service name>\n       tqdctl stop [-t <type>] -a\n\nWithout the -a flag, stops a specific service; with the -a flag, stops\nall configured services that the running user has permission to stop.\n\nIf the -t flag is specified, then only services of the specified type\nwill be stopped.\n\n";
const char* const kUsage653 =
    "\nUsage: tqdctl restart [-t <type>] [-o <options>] <service name>\n       tqdctl restart [-t <type>] [-o <options>] -a\n\nWithout the -a flag, restarts a specific service; with the -a flag, restarts\nall configured services that the running user has permission to restart.\n\nIf the -t flag is specified, then only services of the specified type\nwill be restarted.\n\nIf the -o flag is specified, then the specified option is appended to the\narguments passed to the service on start. The option must be quoted if it\nconsists of multiple arguments.\n\n";
const char* const kUsage654 =
    "\nUsage: tqdctl status [-t <type>] <service name>\n       tqdctl status [-t <type>] -a\n\nWithout the -a flag, checks a specific service; with the -a flag, checks\nall configured services that the running user has permission to check.\n\nIf the -t flag is specified, then only services of the specified type\nwill be checked.\n\n";
const char* const kUsage655 =
    "\nUsage: tqdctl checkpoint <service name>\n       tqdctl checkpoint -a\n\nWithout the -a flag, checkpoints a specific tqd service; with the -a flag,\ncheckpoints all configured tqd services that the running user has permission\nto checkpoint.\n\n";
const char* const kUsage656 =
    "\nUsage: tqdctl journal <service name>\n       tqdctl journal -a\n\nWithout the -a flag, rotates the journal of a specific tqd service; with the\n-a flag, rotates the journals of all configured tqd services that the running\nuser has permission to administer.\n\n";
const char* const kUsage657 =
    "\nUsage: tqdctl list [-t <type>]\n\nLists all configured services of the specified type. If <type> is not\nspecified, lists all services of all types that the running user has\npermission to administer.\n\n";
const char* const kUsage658 =
    "\nUsage: tqdctl env [-t <type>] [-a | <service name>] <var> ...\n\nPrints the values of variables <var> for each of the services\nmatching either the specified <service name> or <type> (or all\nservices if -a is supplied) provided that the user has permission\nto access them.\n\n";
const char* const kUsage659 =
    "\nUsage: tqdctl exec -t <type> [-r] [-n] [-f] <service name> -- <arg> ... \n\nExecutes the binary for the specified service matching <type>\nand <service name> with the arguments specified after the '--'\nseparator. The service's binary is executed with the same\nenvironment variables that 'tqdctl start' would set. If arguments\nare provided in the service's configuration, then any provided <arg>\narguments will be appended to those (unless the -r flag is specified,\nin which case the argument list is reset, and only the provided <arg>\narguments are passed though). Providing the -n flag will report the\ncommand that would be run without execting it.\n\n";

// Used for trace messages alone. Words are not quoted, so an argument such as "a b" looks like two
// words in a failure message, although it is passed to the program as one.
std::string Join(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// A report with its header: "tqdctl <severity>:", then each message on a
// line of its own behind a tab, newest first.
std::string Headed(const std::string& severity, const std::vector<std::string>& messages)
{
    // Newest first means that a bad option is reported below in time but above in print by its
    // usage: {kUsage651, "Invalid option: -x."} gives the header, the usage text, then the option
    // message. A row with several messages has to list them in that printed order.
    std::string out = "tqdctl " + severity + ":\n";
    for (const std::string& m : messages)
        out += "\t" + m + "\n";
    return out;
}

// One line of the list command, header or service.
std::string ListLine(const std::string& type, const std::string& owner, const std::string& name,
                     const std::string& config)
{
    char line[512];
    // The widths are minimums, not limits: "other" is padded to 8 columns, "tqbroker" fills its 8
    // exactly, and a longer name would push the later columns to the right. The result is cut at
    // 511 bytes, which would take the final newline with it, so the configuration text, which may
    // hold a temporary path, has to stay well below that.
    std::snprintf(line, sizeof line, "%-8s %-12s %-12s %-s\n", type.c_str(), owner.c_str(), name.c_str(),
                  config.c_str());
    return line;
}

// The header goes through the same formatter as the services, so both share the column widths. The
// rows expect it on standard error while the service lines go to standard output, which is why the
// two are never joined into one expected string.
const std::string kListHeader = ListLine("Type", "Owner", "Name", "Config");

std::string NoServicesOfUser(const std::string& user)
{
    // The whole advice is a single message. Headed indents just the start of a message, so the
    // inner lines carry their own tabs, and the newline at the end together with the one Headed
    // adds leaves a blank line after the report.
    return Headed("info", {"No matching services owned by the current user '" + user + "'.\n\n"
                           "\ttqdctl must be executed by the system user who owns a given service.\n"
                           "\tFor example, to manage services owned by the system user 'thessel' run:\n"
                           "\t\tsudo -u thessel tqdctl <cmd>\n"});
}

// Ids of -1 and an empty home mean that the account was not found.
struct Account {
    int uid = -1;
    int gid = -1;
    std::string home;
};

Account LookUp(const char* user)
{
    Account a;
    // getpwnam returns a pointer to storage that a later call may overwrite, so the values are
    // copied out here and the pointer is not kept.
    if (struct passwd* pw = getpwnam(user)) {
        a.uid = int(pw->pw_uid);
        a.gid = int(pw->pw_gid);
        a.home = pw->pw_dir;
    }
    return a;
}

using Vars = std::vector<std::pair<std::string, std::string>>;

// Keeps the order of the vector, because the dump is compared in the order in which the settings
// and variables were added. An empty list gives an empty string, so the next heading follows
// directly.
std::string VarLines(const Vars& vars)
{
    std::string out;
    for (const auto& [n, v] : vars)
        out += "\t" + n + "=" + v + "\n";
    return out;
}

// One service of the -T dump.
std::string DumpService(const std::string& name, const char* user, const std::string& binary,
                        const Vars& settings, const Vars& environment)
{
    // The numeric ids and the home directory differ from host to host, so they are read from the
    // account database at run time instead of being written into the expected text.
    Account a = LookUp(user);
    // The umask and the two compression lines are constants because the global "Umask = 027"
    // applies to all services of this configuration and none of them sets a compression option. A
    // service with its own value for one of these would need a further parameter. The umask must
    // still be passed in the settings list as well, since the dump shows it in both places.
    return "Name: " + name + "\n    Owner: " + user + "\n    Owner uid: " + std::to_string(a.uid) +
           "\n    Owner gid: " + std::to_string(a.gid) + "\n    Owner home: " + a.home +
           "\n    Umask: 027\n    Binary: " + binary +
           "\n    Checkpoint compression: true\n    Journal compression: false\n    Settings:\n" +
           VarLines(settings) + "    Environment\n" + VarLines(environment);
}

// Who runs the command: root at the default paths in its own mount
// namespace, an owner running the plain binary with -c and -p, or an owner
// running the set-user-id root copy at the default paths.
enum class Caller { Root, Owner1, Owner2, Setuid1, Setuid2 };

const char* CallerName(Caller c)
{
    // The switch names every enumerator; the return after it covers a value outside the
    // enumeration and gives the function a result on every path.
    switch (c) {
    case Caller::Root: return "root";
    case Caller::Owner1: return "tqtcmd1";
    case Caller::Owner2: return "tqtcmd2";
    case Caller::Setuid1: return "tqtcmd1 (set-user-id copy)";
    case Caller::Setuid2: return "tqtcmd2 (set-user-id copy)";
    }
    return "?";
}

// The rows are filled by position, and out and err are neighbours of the same type, so swapping
// them compiles and shows up just as a failed comparison.
struct Case {
    Caller caller;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// A host in a directory: the configuration (with an included directory),
// the pid directory, the owners' server directories and an installed
// set-user-id root copy of the controller.
class Host {
public:
    // Must run as root and after the test accounts exist. Parent directories come before their
    // children because mkdir makes a single level, and bin has to exist before the copy is
    // installed into it. Failures are recorded with EXPECT_ macros, since the ASSERT_ ones return
    // from the function in a way a constructor does not allow; the one inside Dir leaves Dir alone
    // and construction goes on.
    Host()
    {
        Dir("conf");
        Dir("conf/conf.d");
        Dir("pid");
        Dir("bin");
        Dir("tqroot");
        Dir("tqcache");
        // These two directories become TQROOT and TQPCACHE of the second owner's services, so they
        // must belong to that owner. The account has to be found: an id of -1 tells chown to leave
        // the ownership unchanged, and the call still succeeds.
        Account owner2 = LookUp(kUser2);
        EXPECT_EQ(0, chown((dir / "tqroot").c_str(), uid_t(owner2.uid), gid_t(owner2.gid)));
        EXPECT_EQ(0, chown((dir / "tqcache").c_str(), uid_t(owner2.uid), gid_t(owner2.gid)));
        // Mode 4755 with owner root makes the kernel run the copy with root's effective user id
        // while the real id stays that of the caller. Owner and mode are set by one install run;
        // changing the owner of an executable after its mode would normally clear the set-user-id
        // bit.
        RunResult r = RunProgram({"install", "-o", "root", "-g", "root", "-m", "4755", TqdctlBinary(), SetuidCopy()});
        EXPECT_EQ(0, r.status) << r.err;
    }

    ~Host()
    {
        // A service left running by a failed test must not outlive it.
        for (const char* name : {"other.worker.pid", "other.sleeper.pid"}) {
            // Pid files are named after type and service. Worker and sleeper are the services that
            // the tests actually start. The files can still be read here because the member
            // holding the directory is destroyed after this body has run.
            std::ifstream in(dir / "pid" + "/" + name);
            int pid = 0;
            // The bound matters because kill gives small numbers another meaning: 0 signals the
            // caller's own process group, -1 signals nearly every process, and 1 is init.
            if (in >> pid && pid > 1)
                kill(pid, SIGKILL);
        }
    }

    // The main configuration file and, unless empty, one included file.
    void Write(const std::string& mainConfig, const std::string& included) const
    {
        WriteFile(Config(), mainConfig);
        // An empty text writes nothing and also removes nothing, so a file from an earlier call on
        // the same Host stays in place. It takes effect only if the main configuration includes
        // its directory.
        if (!included.empty())
            WriteFile(dir / "conf/conf.d/owner2.conf", included);
    }

    std::string Path(const std::string& name) const { return dir / name; }
    std::string Config() const { return dir / "conf/tqdctl.conf"; }
    std::string SetuidCopy() const { return dir / "bin/tqdctl"; }
    // Takes the complete file name, type and suffix included, as in "other.worker.pid".
    std::string PidFile(const std::string& name) const { return dir / ("pid/" + name); }

    // Builds the command line in two parts: a prefix that decides the user, the binary and where
    // the configuration is found, then the tqdctl arguments of the row. Because the row's
    // arguments come last, any -c or -p in the prefix stands before the command word.
    RunResult Run(Caller caller, const std::vector<std::string>& args) const
    {
        std::string nsrun = std::string(TQ_SOURCE_DIR "/scripts/nsrun.sh");
        std::vector<std::string> argv;
        switch (caller) {
        case Caller::Root:
            // The script takes the configuration directory, the pid directory and then the command
            // to run. No -c or -p is passed, so the program has to find both at its default paths.
            argv = {nsrun, dir / "conf", dir / "pid", TqdctlBinary()};
            break;
        case Caller::Owner1:
        case Caller::Owner2:
            // The plain binary runs here without the private namespace, so the configuration file
            // and pid directory of this Host must be named explicitly. Without them the command
            // would look at the real default paths of the machine.
            argv = {"runuser", "-u", caller == Caller::Owner1 ? kUser1 : kUser2, "--", TqdctlBinary(),
                    "-c", Config(), "-p", dir / "pid"};
            break;
        case Caller::Setuid1:
        case Caller::Setuid2:
            // The order of the wrappers matters: the namespace is set up while still root, then
            // runuser switches to the owner, and only then does the set-user-id copy start. Its
            // real user is therefore the owner, which is what the ownership rows depend on. It
            // gets no -c or -p, because the program refuses them in this mode, as one row of the
            // table checks.
            argv = {nsrun, dir / "conf", dir / "pid", "runuser", "-u", caller == Caller::Setuid1 ? kUser1 : kUser2,
                    "--", SetuidCopy()};
            break;
        }
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = dir.Path();
        if (caller == Caller::Setuid1 || caller == Caller::Setuid2)
            options.env = EnvironmentWithoutLeakCheck();
        return RunProgram(argv, options);
    }

    void Check(const Case& c) const
    {
        // Names the caller and the arguments in every failure below; without it a failing row
        // could not be told from the others, since they all report from these same lines.
        SCOPED_TRACE(std::string(CallerName(c.caller)) + ": tqdctl " + Join(c.args));
        RunResult r = Run(c.caller, c.args);
        // EXPECT_ rather than ASSERT_, so a row with a wrong status still shows both of its
        // outputs and the rows after it still run.
        EXPECT_EQ(c.out, r.out) << "standard output";
        EXPECT_EQ(c.err, r.err) << "standard error";
        EXPECT_EQ(c.status, r.status) << "exit status";
    }

private:
    void Dir(const std::string& name) const
    {
        // A void function is required here because ASSERT_EQ returns on failure.
        ASSERT_EQ(0, mkdir((dir / name).c_str(), 0755)) << name;
        // The mode given to mkdir is reduced by the process umask: under 077 the directory would
        // come out as 0700 and the owners could not enter it. chmod is not subject to the umask.
        chmod((dir / name).c_str(), 0755);
    }

    TempDir dir{"tqtcmd"};
};

// The services of the first owner stand in the main file, those of the
// second in an included directory.
std::string MainConfig(const std::string& includeDir)
{
    // The order of this text is the order of the expected lists, dumps and reports. The include
    // stands last, so the second owner's services follow the first owner's three, and the global
    // umask comes before the services' own settings in the dump. Sleeper has an argument that
    // keeps it alive for 1000 seconds; web and broker have none, so sleep would fail at once, and
    // no test starts them.
    return "# Services of this host.\n"
           "Environment { PATH = \"/usr/bin:/bin\" }\n"
           "Umask = 027\n"
           "other sleeper {\n"
           "    Execute = /bin/sleep\n"
           "    Args = \"1000\"\n"
           "    Owner = tqtcmd1\n"
           "}\n"
           "tqweb web {\n"
           "    Execute = /bin/sleep\n"
           "    Owner = tqtcmd1\n"
           "    Environment { TQPORT = 1666 TQWEBPORT = 8080 }\n"
           "}\n"
           "tqbroker broker {\n"
           "    Execute = /bin/sleep\n"
           "    Owner = tqtcmd1\n"
           "    Environment { TQBROKEROPTIONS = \"-c broker.conf\" }\n"
           "}\n"
           "include " + includeDir + "\n";
}

std::string OwnerTwoConfig(const std::string& root, const std::string& cache)
{
    // Main and proxy need directories that exist, hence the two parameters. Worker is the
    // long-running service that the ownership test starts and stops. Idle is disabled, yet it is
    // still listed, dumped and counted by status; only starting it draws a warning. Main and proxy
    // set PATH themselves, which is why it appears in their part of the dump.
    return "tqd main {\n"
           "    Execute = /bin/sleep\n"
           "    Owner = tqtcmd2\n"
           "    Environment {\n"
           "        TQROOT = \"" + root + "\"\n"
           "        TQPORT = 1777\n"
           "        PATH = \"/usr/bin:/bin\"\n"
           "    }\n"
           "}\n"
           "tqp proxy {\n"
           "    Execute = /bin/sleep\n"
           "    Owner = tqtcmd2\n"
           "    Environment {\n"
           "        TQPORT = 1888\n"
           "        TQTARGET = \"localhost:1777\"\n"
           "        TQPCACHE = \"" + cache + "\"\n"
           "        PATH = \"/usr/bin:/bin\"\n"
           "    }\n"
           "}\n"
           "other worker {\n"
           "    Execute = /bin/sleep\n"
           "    Args = \"1000\"\n"
           "    Owner = tqtcmd2\n"
           "}\n"
           "other idle {\n"
           "    Execute = /bin/true\n"
           "    Owner = tqtcmd2\n"
           "    Enabled = false\n"
           "}\n";
}

class CommandLoops : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the accounts exist by the time a Host is
    // constructed and looks them up.
    static void SetUpTestSuite()
    {
        EnsureTestUser(kUser1);
        EnsureTestUser(kUser2);
    }

    static std::unique_ptr<Host> MakeHost()
    {
        // The Host comes first because the configuration needs absolute paths inside its
        // directory, which are not known until it exists. Each call gives a fresh directory, so
        // pid files do not carry over from test to test. Tests that need another configuration
        // construct a Host directly.
        auto host = std::make_unique<Host>();
        host->Write(MainConfig(host->Path("conf/conf.d")),
                    OwnerTwoConfig(host->Path("tqroot"), host->Path("tqcache")));
        return host;
    }
};

TEST_F(CommandLoops, CommandLinesGiveTheirReports)
{
    std::unique_ptr<Host> host = MakeHost();
    const std::string root = host->Path("tqroot");
    const std::string cache = host->Path("tqcache");

    // The last column depends on the service type: "other" services show their binary, while the
    // remaining types show a few of their variables. These strings are built once and joined in
    // configuration order, so a row reads as the set of services it selects.
    const std::string sleeper = ListLine("other", kUser1, "sleeper", "execute=/bin/sleep");
    const std::string web = ListLine("tqweb", kUser1, "web", "port=1666 webport=8080");
    const std::string broker = ListLine("tqbroker", kUser1, "broker", "options=-c broker.conf");
    const std::string main = ListLine("tqd", kUser2, "main", "port=1777 root=" + root);
    const std::string proxy = ListLine("tqp", kUser2, "proxy", "port=1888 target=localhost:1777 cache=" + cache);
    const std::string worker = ListLine("other", kUser2, "worker", "execute=/bin/sleep");
    const std::string idle = ListLine("other", kUser2, "idle", "execute=/bin/true");

    // One text serves root and the first owner alike: the dump shows all services whoever asks.
    // Global settings are merged into each service, so Umask leads every settings list, but the
    // global PATH is not merged into the environments, so sleeper, worker and idle have an empty
    // one.
    const std::string dump =
        "Global Environment\n------------------\n\n\tPATH=/usr/bin:/bin\n"
        "\nGlobal Settings\n---------------\n\n\tUmask=027\n"
        "\nServer Definitions\n------------------\n\n" +
        DumpService("sleeper", kUser1, "/bin/sleep",
                    {{"Umask", "027"}, {"Execute", "/bin/sleep"}, {"Args", "1000"}, {"Owner", kUser1}}, {}) +
        "\n" +
        DumpService("web", kUser1, "/bin/sleep", {{"Umask", "027"}, {"Execute", "/bin/sleep"}, {"Owner", kUser1}},
                    {{"TQPORT", "1666"}, {"TQWEBPORT", "8080"}}) +
        "\n" +
        DumpService("broker", kUser1, "/bin/sleep",
                    {{"Umask", "027"}, {"Execute", "/bin/sleep"}, {"Owner", kUser1}},
                    {{"TQBROKEROPTIONS", "-c broker.conf"}}) +
        "\n" +
        DumpService("main", kUser2, "/bin/sleep", {{"Umask", "027"}, {"Execute", "/bin/sleep"}, {"Owner", kUser2}},
                    {{"TQROOT", root}, {"TQPORT", "1777"}, {"PATH", "/usr/bin:/bin"}}) +
        "\n" +
        DumpService("proxy", kUser2, "/bin/sleep", {{"Umask", "027"}, {"Execute", "/bin/sleep"}, {"Owner", kUser2}},
                    {{"TQPORT", "1888"}, {"TQTARGET", "localhost:1777"}, {"TQPCACHE", cache},
                     {"PATH", "/usr/bin:/bin"}}) +
        "\n" +
        DumpService("worker", kUser2, "/bin/sleep",
                    {{"Umask", "027"}, {"Execute", "/bin/sleep"}, {"Args", "1000"}, {"Owner", kUser2}}, {}) +
        "\n" +
        DumpService("idle", kUser2, "/bin/true",
                    {{"Umask", "027"}, {"Execute", "/bin/true"}, {"Owner", kUser2}, {"Enabled", "false"}}, {}) +
        "\n";

    const std::string notExisting = "Service 'nosuch' does not exist in config file. Ignored.";
    // The owner in the text is fixed, so this helper fits just those rows in which the first owner
    // meets a service of the second. These lines are printed without the "tqdctl <severity>:"
    // header, hence no Headed.
    auto skipped = [](const std::string& name, const std::string& type) {
        return "Skipped '" + name + "' " + type + " service, owned by system user 'tqtcmd2'.\n";
    };
    auto notRunning = [](const std::string& name, const std::string& type) {
        return "'" + name + "' " + type + " service not running.\n";
    };

    using C = Caller;
    // No row leaves a service running, so rows may be added or moved freely. The -E rows fix the
    // filter: "TQPORT" selects services that have the variable, "TQPORT=1666" those with that
    // value, and "TQPORT=" those without it, here sleeper, broker, worker and idle. Several
    // filters must all hold: "X=" with "TQPORT=1777" leaves main, while "TQPORT=1777" with the
    // first owner leaves nothing. Similarly env prints a line per variable that is set, so sleeper
    // gives an Owner line and no TQPORT line.
    const std::vector<Case> cases = {
        // Root sees every service, and validates each one in full.
        {C::Root, {"list"}, sleeper + web + broker + main + proxy + worker + idle, kListHeader, 0},
        {C::Root, {"list", "-E", "TQPORT"}, web + main + proxy, kListHeader, 0},
        {C::Root, {"list", "-E", "TQPORT=1666"}, web, kListHeader, 0},
        {C::Root, {"list", "-E", "TQPORT="}, sleeper + broker + worker + idle, kListHeader, 0},
        {C::Root, {"list", "-E", "Enabled=false"}, idle, kListHeader, 0},
        {C::Root, {"list", "-E", "X=", "-E", "TQPORT=1777"}, main, kListHeader, 0},
        {C::Root, {"list", "-E", "TQPORT=1777", "-E", "Owner=tqtcmd1"}, "", kListHeader, 0},
        {C::Root, {"list", "-t", "tqp"}, proxy, kListHeader, 0},
        {C::Root, {"list", "-t", "bogus"}, "", kListHeader + Headed("info", {"No matching services found."}), 0},
        {C::Root, {"env", "-a", "TQPORT", "Owner"},
         "Owner=tqtcmd1\nTQPORT=1666\nOwner=tqtcmd1\nOwner=tqtcmd1\nTQPORT=1777\nOwner=tqtcmd2\n"
         "TQPORT=1888\nOwner=tqtcmd2\nOwner=tqtcmd2\nOwner=tqtcmd2\n",
         "", 0},
        {C::Root, {"env", "-t", "tqp", "-a", "TQPCACHE", "TQTARGET"},
         "TQPCACHE=" + cache + "\nTQTARGET=localhost:1777\n", "", 0},
        {C::Root, {"-T"}, dump, "", 0},
        {C::Root, {"start", "idle"}, "",
         Headed("warning", {"'idle' other service disabled in config file. Ignored."}) + "Started 0 services.\n", 0},
        {C::Root, {"status", "-t", "tqweb", "-a"}, "", notRunning("web", "tqweb"), 1},
        {C::Root, {"exec", "-n", "-t", "tqd", "main", "--", "-jr", "/tmp/my ckp"},
         "/bin/sleep -jr /tmp/my ckp\n", "", 1},

        // The first owner: its own services only; the others are skipped.
        {C::Owner1, {"list"}, sleeper + web + broker, kListHeader, 0},
        {C::Owner1, {"list", "-E", "TQPORT"}, web, kListHeader, 0},
        {C::Owner1, {"list", "-t", "tqd"}, "", kListHeader + NoServicesOfUser(kUser1), 0},
        {C::Owner1, {"list", "-t", "tqftp"}, "", kListHeader + Headed("info", {"No matching services found."}), 0},
        {C::Owner1, {"env", "web", "TQPORT", "TQWEBPORT", "Name", "Enabled", "NOPE"},
         "TQPORT=1666\nTQWEBPORT=8080\nName=web\nEnabled=true\n", "", 0},
        {C::Owner1, {"env", "-a", "TQPORT", "Execute"},
         "Execute=/bin/sleep\nTQPORT=1666\nExecute=/bin/sleep\nExecute=/bin/sleep\n", "", 0},
        {C::Owner1, {"env"}, "", Headed("info", {kUsage658}), 1},
        {C::Owner1, {"env", "web"}, "", Headed("info", {kUsage658}), 1},
        {C::Owner1, {"env", "nosuch", "TQPORT"}, "", Headed("warning", {notExisting}), 1},
        {C::Owner1, {"-T"}, dump, "", 0},
        {C::Owner1, {"status", "nosuch"}, "", Headed("warning", {notExisting}), 1},
        {C::Owner1, {"status", "sleeper"}, "", notRunning("sleeper", "other"), 1},
        {C::Owner1, {"stop", "main"}, "", skipped("main", "tqd") + "Stopped 0 services.\n", 0},
        {C::Owner1, {"stop", "-a"}, "",
         notRunning("sleeper", "other") + notRunning("web", "tqweb") + notRunning("broker", "tqbroker") +
             skipped("main", "tqd") + skipped("proxy", "tqp") + skipped("worker", "other") +
             skipped("idle", "other") + "Stopped 0 services.\n",
         0},
        {C::Owner1, {"start", "-t", "bogus", "-a"}, "", "Started 0 services.\n", 0},
        {C::Owner1, {"start", "-a", "nosuch"}, "", Headed("warning", {notExisting}), 1},
        {C::Owner1, {"start", "-x", "sleeper"}, "", Headed("error", {kUsage651, "Invalid option: -x."}), 1},
        {C::Owner1, {"list", "sleeper", "web"}, "", Headed("error", {kUsage657, "Unexpected arguments."}), 1},
        {C::Owner1, {"start"}, "", Headed("info", {kUsage651}), 1},
        {C::Owner1, {"stop"}, "", Headed("info", {kUsage652}), 1},
        {C::Owner1, {"restart"}, "", Headed("info", {kUsage653}), 1},
        {C::Owner1, {"status"}, "", Headed("info", {kUsage654}), 1},
        {C::Owner1, {"checkpoint"}, "", Headed("info", {kUsage655}), 1},
        {C::Owner1, {"journal"}, "", Headed("info", {kUsage656}), 1},
        {C::Owner1, {"exec", "sleeper"}, "", Headed("info", {kUsage659}), 1},
        {C::Owner1, {"exec", "-n", "-t", "other", "sleeper", "--", "-x", "a b"}, "/bin/sleep 1000 -x a b\n", "", 1},
        {C::Owner1, {"exec", "-t", "bogus", "-n", "sleeper"}, "", Headed("error", {"Invalid service type 'bogus'."}),
         1},
        {C::Owner1, {"exec", "-t", "tqd", "-n", "nosuch"}, "",
         Headed("warning", {"Service 'nosuch' of type 'tqd' does not exist in config file. Ignored."}), 1},

        // The second owner with the plain binary: a disabled service, and
        // directory checks that cannot switch to the owner without root.
        {C::Owner2, {"start", "idle"}, "",
         Headed("warning", {"'idle' other service disabled in config file. Ignored."}) + "Started 0 services.\n", 0},
        {C::Owner2, {"env", "main", "TQROOT", "TQPORT"}, "TQROOT=" + root + "\nTQPORT=1777\n", "", 0},
        {C::Owner2, {"exec", "-n", "-t", "other", "worker"}, "/bin/sleep 1000\n", "", 1},
        {C::Owner2, {"list", "-t", "tqd"}, "",
         kListHeader + Headed("error", {"seteuid: root: Operation not permitted"}) +
             Headed("error", {"Service 'main' tqd: Directory '" + root + "' does not appear to be writable."}) +
             NoServicesOfUser(kUser2),
         0},

        // The owners through the installed set-user-id copy.
        {C::Setuid1, {"list"}, sleeper + web + broker, kListHeader, 0},
        {C::Setuid2, {"list"}, main + proxy + worker + idle, kListHeader, 0},
        {C::Setuid2, {"status", "worker"}, "", notRunning("worker", "other"), 1},
        {C::Setuid1, {"-c", host->Config(), "list"}, "",
         Headed("error", {"Not safe to use configuration file or pid location from command line\n"
                          "\twhen running as root."}),
         255},
    };
    // One Host serves the whole table, since the expected texts contain its paths.
    for (const Case& c : cases)
        host->Check(c);
}

// Reads the pid file of a started service; 0 when there is none.
int PidIn(const std::string& path)
{
    std::ifstream in(path);
    int pid = 0;
    // A missing file, an empty one or text that is no number makes the extraction fail and gives
    // 0. That is never a valid service pid, so callers can test for it.
    return in >> pid ? pid : 0;
}

// Alive and not a zombie waiting for a parent that may never reap it.
bool Alive(int pid)
{
    // Signal 0 delivers nothing and merely checks that the process can be signalled. The tests run
    // as root, so a failure means the process is gone and not that permission is lacking. The
    // lower bound keeps the "no pid file" value 0 from addressing the test's own process group.
    if (pid <= 1 || kill(pid, 0) != 0)
        return false;
    // A zombie still answers signal 0, so the state has to be read as well. The capital letter is
    // enough: other states read like "S (sleeping)", with the description in lower case.
    return ProcStatusField(pid, "State").find('Z') == std::string::npos;
}

bool GoneSoon(int pid)
{
    // Polls every 50 ms for at most 200 rounds, about ten seconds, and returns early once the
    // process has ended. The final check decides the result, because the loop can end for either
    // reason.
    for (int i = 0; i < 200 && Alive(pid); ++i)
        usleep(50000);
    return !Alive(pid);
}

// A service started by root runs as its owner; the other owner neither stops
// it by name nor with -a, even through the set-user-id copy; its own owner
// sees it running and cannot start it twice; root stops it.
TEST_F(CommandLoops, OtherOwnersLeaveARunningServiceAlone)
{
    std::unique_ptr<Host> host = MakeHost();
    const std::string pidFile = host->PidFile("other.worker.pid");
    auto skipped = [](const std::string& name, const std::string& type) {
        return "Skipped '" + name + "' " + type + " service, owned by system user 'tqtcmd2'.\n";
    };
    auto notRunning = [](const std::string& name, const std::string& type) {
        return "'" + name + "' " + type + " service not running.\n";
    };

    // Everything below depends on this start, and the pid read next is the reference for all later
    // checks.
    host->Check({Caller::Root, {"start", "worker"}, "", "Started 'worker' other service.\nStarted 1 services.\n", 0});
    const int pid = PidIn(pidFile);
    // These two stop the test at once: without a live process the reads from /proc and the later
    // comparisons would have nothing to work on.
    ASSERT_GT(pid, 1) << "pid file " << pidFile;
    ASSERT_TRUE(Alive(pid));
    EXPECT_EQ(ReadFile(pidFile), std::to_string(pid) + "\n");
    Account owner = LookUp(kUser2);
    // The Uid line of /proc holds four numbers: the real, effective, saved and file system user
    // ids. All four must be the owner's, because a saved id still at root would let the service
    // take root's rights back.
    std::istringstream uids(ProcStatusField(pid, "Uid"));
    for (int i = 0, uid = -1; i < 4; ++i) {
        uids >> uid;
        EXPECT_EQ(owner.uid, uid) << "uid " << i;
    }
    std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    // The arguments in cmdline are each ended by a zero byte, so the length is given explicitly:
    // 19 characters of "/bin/sleep [worker]", a zero, 4 of "1000" and a zero make 25. The literal
    // is split because "\01000" in one piece would be read as the octal escape \010 followed by
    // "00". The first argument is the binary with the service name in brackets.
    EXPECT_EQ(std::string("/bin/sleep [worker]\0" "1000\0", 25), cmdline);

    using C = Caller;
    // Stopping everything as the first owner walks the whole configuration: its own three services
    // are not running and the other four are skipped, worker included although it is running.
    const std::string stopAllByOwner1 = notRunning("sleeper", "other") + notRunning("web", "tqweb") +
                                        notRunning("broker", "tqbroker") + skipped("main", "tqd") +
                                        skipped("proxy", "tqp") + skipped("worker", "other") +
                                        skipped("idle", "other") + "Stopped 0 services.\n";
    // The order matters here: the restart row leaves sleeper running, so it must come after the
    // rows that expect sleeper not to run. Its report is a stop pass followed by a start pass,
    // each with its own skipped lines and count, and having stopped nothing does not prevent the
    // start. The status row gives 1 although worker runs, because two other matching services do
    // not, whereas skipped or already running services leave the exit status at 0.
    const std::vector<Case> whileRunning = {
        {C::Owner1, {"stop", "worker"}, "", skipped("worker", "other") + "Stopped 0 services.\n", 0},
        {C::Setuid1, {"stop", "worker"}, "", skipped("worker", "other") + "Stopped 0 services.\n", 0},
        {C::Setuid1, {"stop", "-a"}, "", stopAllByOwner1, 0},
        {C::Setuid2, {"status", "worker"}, "", "'worker' other service is running.\n", 0},
        {C::Setuid2, {"start", "worker"}, "",
         Headed("warning", {"'worker' other service already running."}) + "Started 0 services.\n", 0},
        {C::Root, {"status", "-t", "other", "-a"}, "",
         notRunning("sleeper", "other") + "'worker' other service is running.\n" + notRunning("idle", "other"), 1},
        {C::Setuid1, {"restart", "-t", "other", "-a"}, "",
         notRunning("sleeper", "other") + skipped("worker", "other") + skipped("idle", "other") +
             "Stopped 0 services.\n" + "Started 'sleeper' other service.\n" + skipped("worker", "other") +
             skipped("idle", "other") + "Started 1 services.\n",
         0},
    };
    for (const Case& c : whileRunning) {
        host->Check(c);
        EXPECT_TRUE(Alive(pid)) << "after tqdctl " << Join(c.args);
        // An unchanged pid together with a live process rules out that a command stopped the
        // service and started a new one in its place.
        EXPECT_EQ(pid, PidIn(pidFile)) << "after tqdctl " << Join(c.args);
    }
    // The restart by the first owner started its own sleeper: end it.
    host->Check({C::Setuid1, {"stop", "sleeper"}, "", "Stopped 'sleeper' other service.\nStopped 1 services.\n", 0});

    host->Check({C::Root, {"stop", "worker"}, "", "Stopped 'worker' other service.\nStopped 1 services.\n", 0});
    EXPECT_TRUE(GoneSoon(pid));
    struct stat st;
    // stat is expected to fail, since stopping a service has to remove its pid file. The last row
    // then confirms through the owner's own status command that the service counts as stopped.
    EXPECT_NE(0, stat(pidFile.c_str(), &st)) << "pid file left behind";
    host->Check({C::Setuid2, {"status", "worker"}, "", notRunning("worker", "other"), 1});
}

// Root acts on no service that root owns; an owner is only told that it is
// not its own.
TEST_F(CommandLoops, RootOwnedServicesAreRefused)
{
    Host host;
    // The refused service stands first, so the "stop -a" row shows that the command goes on to the
    // next service after a refusal. There is no include line, and the empty second text writes no
    // further file.
    host.Write("other rootsvc {\n    Execute = /bin/true\n    Owner = root\n}\n"
               "other mine {\n    Execute = /bin/sleep\n    Args = \"1000\"\n    Owner = tqtcmd1\n}\n",
               "");
    const std::string refused = Headed("error", {"Services owned by root are not permitted."});
    // For root a refusal counts as a failure: start and stop add a closing error and return 1. The
    // list command leaves the service out without a message and returns 0. For the first owner the
    // ownership check comes before the refusal, so rootsvc is skipped like any other foreign
    // service and the status is 0.
    const std::vector<Case> cases = {
        {Caller::Root, {"status", "rootsvc"}, "", refused, 1},
        {Caller::Root, {"start", "rootsvc"}, "",
         refused + "Started 0 services.\n" + Headed("error", {"Not all services started successfully."}), 1},
        {Caller::Root, {"stop", "-a"}, "",
         refused + "'mine' other service not running.\n" + "Stopped 0 services.\n" +
             Headed("error", {"Not all services stopped successfully."}),
         1},
        {Caller::Root, {"list"}, ListLine("other", kUser1, "mine", "execute=/bin/sleep"), kListHeader, 0},
        {Caller::Owner1, {"stop", "rootsvc"}, "",
         "Skipped 'rootsvc' other service, owned by system user 'root'.\nStopped 0 services.\n", 0},
    };
    for (const Case& c : cases)
        host.Check(c);
}

// No services at all: the pending "No services configured." comes out with
// the command's first report.
TEST_F(CommandLoops, EmptyConfigurationIsReportedOnce)
{
    Host host;
    // Under list the message appears as a headed report, but after start and stop it follows the
    // count as a bare line. The rows therefore spell out the two forms separately.
    const std::string listed = kListHeader + Headed("info", {"No services configured."});
    const std::vector<Case> cases = {
        {Caller::Owner1, {"list"}, "", listed, 0},
        {Caller::Root, {"list"}, "", listed, 0},
        {Caller::Owner1, {"start", "-a"}, "", "Started 0 services.\nNo services configured.\n", 0},
        {Caller::Root, {"start", "-a"}, "", "Started 0 services.\nNo services configured.\n", 0},
        {Caller::Owner1, {"stop", "-a"}, "", "Stopped 0 services.\nNo services configured.\n", 0},
    };
    // A file of zero bytes and one holding just comments and blank lines must behave alike. The
    // same Host serves both, as the second text replaces the first and no row starts anything.
    for (const char* text : {"", "# nothing here yet\n\n   # indented comment\n"}) {
        SCOPED_TRACE(std::string("configuration \"") + text + "\"");
        host.Write(text, "");
        for (const Case& c : cases)
            host.Check(c);
    }
}

}  // namespace
