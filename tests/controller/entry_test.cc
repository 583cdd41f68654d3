// The entry point end to end: the real tqdctl binary run by root (in a
// private mount namespace, with the configuration at its default path), by a
// test user with -c, and by that user through an installed set-user-id root
// copy: the refusal of -c and -p to root, the version banner, the main usage,
// unknown command words and flags, and an unreadable configuration.
// Standard output, standard error and the exit status are compared
// separately. Runs as root.
#include <gtest/gtest.h>

#include <openssl/opensslv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"

namespace {

const char* const kUser = "tqtent1";

const char* const kUsage650 =
    "\nUsage: tqdctl [global flags] <cmd> [flags] [service name]\n\nGlobal Flags\n------------\n\n-c <cfg_file>    - Path to config file. Default: /etc/thessel/tqdctl.conf\n-p <pid_dir>     - Path to pid file directory. Default: /var/run\n-q               - Send output to syslog instead of stdout/stderr\n-v <level>       - Set debug level to <level> (1-9)\n-V               - Print version and exit\n\nCommands\n--------\n\nlist             - List configured service(s)\nstart            - Start the specified service(s)\nstop             - Stop the specified service(s)\nrestart          - Restart the specified service(s)\nstatus           - Check the status of the specified service(s)\ncheckpoint       - Checkpoint the specified tqd service(s)\njournal          - Rotate tqd service(s) journal file\nenv              - Query the environment of services\n\n";

const char* const kUnsafe =
    "Not safe to use configuration file or pid location from command line\n\twhen running as root.";

std::string Headed(const std::string& severity, const std::vector<std::string>& messages)
{
    std::string out = "tqdctl " + severity + ":\n";
    for (const std::string& m : messages)
        out += "\t" + m + "\n";
    return out;
}

std::string Join(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// The banner's lines that are fixed: its toolkit notice, the OpenSSL version
// of the headers the program was built with, and the program's revision. The
// toolkit's web address is the program's own choice.
void ExpectBanner(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_GE(lines.size(), 6u) << out;
    EXPECT_EQ('\n', out.back());
    EXPECT_EQ("This product includes software developed by the OpenSSL Project", lines[0]);
    const std::string toolkit = "for use in the OpenSSL Toolkit (";
    EXPECT_EQ(toolkit, lines[1].substr(0, toolkit.size()));
    EXPECT_EQ(')', lines[1].back());
    EXPECT_EQ(std::string("Version of OpenSSL Libraries: ") + OPENSSL_VERSION_TEXT, lines[2]);
    const size_t n = lines.size();
    EXPECT_EQ("these licenses and others.", lines[n - 3]);
    EXPECT_EQ("Parallel sync threading built-in.", lines[n - 2]);
    EXPECT_EQ("Rev. TQDCTL/LINUX26X86_64/2026.1/2972966 (2026/06/10).", lines[n - 1]);
}

enum class Caller { Root, User, SetuidUser };

const char* CallerName(Caller c)
{
    return c == Caller::Root ? "root" : c == Caller::User ? "tqtent1" : "tqtent1 (set-user-id copy)";
}

const char* const kBanner = "<banner>";

struct Case {
    Caller caller;
    std::vector<std::string> args;
    std::string out;  // kBanner: the version banner
    std::string err;
    int status;
};

class EntryPoint : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureTestUser(kUser); }

    void SetUp() override
    {
        for (const char* d : {"conf", "pid", "bin", "locked"}) {
            ASSERT_EQ(0, mkdir((dir / d).c_str(), 0755)) << d;
            chmod((dir / d).c_str(), 0755);
        }
        WriteFile(dir / "conf/tqdctl.conf", "other idle {\n    Execute = /bin/true\n    Owner = tqtent1\n}\n");
        // Readable by root alone: a caller of the set-user-id copy must not
        // read it through the copy's privileges.
        WriteFile(dir / "locked/tqdctl.conf", "other idle {\n    Execute = /bin/true\n    Owner = tqtent1\n}\n",
                  0600);
        RunResult r =
            RunProgram({"install", "-o", "root", "-g", "root", "-m", "4755", TqdctlBinary(), dir / "bin/tqdctl"});
        ASSERT_EQ(0, r.status) << r.err;
    }

    RunResult Run(Caller caller, const std::vector<std::string>& args, const std::string& confDir)
    {
        std::string nsrun = std::string(TQ_SOURCE_DIR "/scripts/nsrun.sh");
        std::vector<std::string> argv;
        if (caller == Caller::Root)
            argv = {nsrun, confDir, dir / "pid", TqdctlBinary()};
        else if (caller == Caller::User)
            argv = {"runuser", "-u", kUser, "--", TqdctlBinary()};
        else
            argv = {nsrun, confDir, dir / "pid", "runuser", "-u", kUser, "--", dir / "bin/tqdctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = dir.Path();
        if (caller == Caller::SetuidUser)
            options.env = EnvironmentWithoutLeakCheck();
        return RunProgram(argv, options);
    }

    TempDir dir{"tqtent"};
};

TEST_F(EntryPoint, FlagsAndCommandWords)
{
    const std::string conf = dir / "conf/tqdctl.conf";
    const std::string missing = dir / "missing/tqdctl.conf";
    const std::string usage = std::string(kUsage650) + "\n";
    auto unrecognised = [](const std::string& word) {
        return Headed("error", {"Unrecognised command: " + word + ".", kUsage650});
    };
    using C = Caller;
    const std::vector<Case> cases = {
        // Root may not name the configuration or the pid directory, not
        // even the defaults, and not even together with -V.
        {C::Root, {"-c", conf, "list"}, "", Headed("error", {kUnsafe}), 255},
        {C::Root, {"-V", "-c", conf}, "", Headed("error", {kUnsafe}), 255},
        {C::Root, {"-p", dir / "pid", "start", "-a"}, "", Headed("error", {kUnsafe}), 255},
        {C::Root, {"-c", "/etc/thessel/tqdctl.conf", "start", "-a"}, "", Headed("error", {kUnsafe}), 255},
        {C::Root, {"-V"}, kBanner, "", 0},
        {C::Root, {}, "", usage, 0},

        // Nor may any caller of the set-user-id copy; and the copy reads
        // the configuration with the caller's own rights.
        {C::SetuidUser, {"-p", "/tmp", "list"}, "", Headed("error", {kUnsafe}), 255},
        {C::SetuidUser, {"-V"}, kBanner, "", 0},

        // The banner needs no configuration.
        {C::User, {"-V"}, kBanner, "", 0},
        {C::User, {"-c", missing, "-V"}, kBanner, "", 0},

        {C::User, {"-c", conf}, "", usage, 0},
        {C::User, {"-c", conf, "-c", missing}, "", usage, 0},
        {C::User, {"-c", conf, "frobnicate"}, "", unrecognised("frobnicate"), 255},
        {C::User, {"-c", conf, "Start", "idle"}, "", unrecognised("Start"), 255},
        {C::User, {"-c", conf, "-x", "list"}, "", Headed("error", {kUsage650, "Invalid option: -x."}), 255},
        {C::User, {"-c", conf, "-v"}, "", Headed("error", {kUsage650, "Option: -v needs argument."}), 255},
        {C::User, {"-c", missing, "list"}, "",
         Headed("error", {"fopen: " + missing + ": No such file or directory"}), 255},
        // -q reaches the logger only once a command word is dispatched.
        {C::User, {"-q", "-c", missing, "list"}, "",
         Headed("error", {"fopen: " + missing + ": No such file or directory"}), 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(CallerName(c.caller)) + ": tqdctl " + Join(c.args));
        RunResult r = Run(c.caller, c.args, dir / "conf");
        if (c.out == kBanner)
            ExpectBanner(r.out);
        else
            EXPECT_EQ(c.out, r.out) << "standard output";
        EXPECT_EQ(c.err, r.err) << "standard error";
        EXPECT_EQ(c.status, r.status) << "exit status";
    }
}

// The set-user-id copy lowers its privileges before it opens the
// configuration: a file that only root may read stays closed to the caller,
// while root itself reads it.
TEST_F(EntryPoint, ConfigurationIsReadWithTheCallersRights)
{
    RunResult r = Run(Caller::SetuidUser, {"list"}, dir / "locked");
    EXPECT_EQ("", r.out);
    EXPECT_EQ(Headed("error", {"fopen: /etc/thessel/tqdctl.conf: Permission denied"}), r.err);
    EXPECT_EQ(255, r.status);

    r = Run(Caller::Root, {"env", "idle", "Owner"}, dir / "locked");
    EXPECT_EQ("Owner=tqtent1\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
}

}  // namespace
