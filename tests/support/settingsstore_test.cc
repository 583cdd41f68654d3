// The settings store against real files, directories and the process environment: which
// source wins, what Describe says, what Save leaves on disk, and which configuration files
// are refused. Each test sets the environment it needs and puts it back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scopedenv.h"
#include "common/values.h"
#include "support/debug.h"
#include "support/settingsstore.h"
#include "support/settingstable.h"

namespace {

// Runs the settings store against a temporary home and a small directory tree, with the related
// environment variables cleared first. The tests write files and set variables, then mostly build
// a new store, because a store reads its sources late and keeps what it read. LoadFromChild
// installs a debug sink around a load, and DebugLines gathers what arrives through a callback that
// gets its object back from a void pointer. Cases that need other user ids or another working
// directory run settingsstore_prog as a child process. Tunables and the enviro switch are shared
// by the whole process, so tests that change them undo it.
struct DebugLines {
    static void Take(void* self, StrBuf* line) { static_cast<DebugLines*>(self)->text += line->Text(); }
    std::string text;
};

// A home directory with an enviro file, and a tree root/parent/child for configuration files.
class Settings : public testing::Test {
protected:
    // The parent must exist before the child, since mkdir creates one level at a time.
    void SetUp() override {
        mkdir((tmp / "home").c_str(), 0755);
        mkdir(parent.c_str(), 0755);
        mkdir(child.c_str(), 0755);
        env.Set("HOME", tmp / "home");
        // Values from the shell that started the tests would otherwise win over the files written
        // here.
        for (const char* name : {"TQENVIRO", "TQCONFIG", "TQUSER", "TQPORT", "TQDIFF", "TQTICKETS"})
            env.Set(name, std::nullopt);
    }
    std::string Enviro() const { return tmp / "home/.tqenviro"; }
    // Loads the configuration files from the child directory up; returns the debug output.
    std::string LoadFromChild(SettingsStore& s, int warnUnknown) {
        DebugLines lines;
        TQDebugConfig sink;
        // The sink keeps a pointer to lines, a local, so both are used within this call alone.
        sink.SetCallback(DebugLines::Take, &lines);
        TQDebugConfig::SetCurrent(&sink);
        s.LoadConfig(StrPtr(child.c_str()), warnUnknown);
        // The sink is a local too; leaving it current would keep a dangling pointer after the
        // return.
        TQDebugConfig::SetCurrent(nullptr);
        return lines.text;
    }

    // Declared before parent and child, whose initialisers use it. env comes last and is destroyed
    // first, so HOME is put back before the directory goes.
    TempDir tmp{"tqset"};
    std::string parent = tmp / "p";
    std::string child = tmp / "p/c";
    ScopedEnv env;
};

TEST_F(Settings, SourcesWinInTheirOrder) {
    // Each row fills in some of the five sources, and a null leaves that source out. The rows add
    // stronger sources step by step, so each shows one source beating those below it.
    struct Row {
        const char* what;
        const char* program;      // Set by the program after loading
        const char* childFile;    // TQUSER line of the configuration file in the start directory
        const char* parentFile;   // ... in its parent
        const char* environment;
        const char* enviroFile;
        const char* value;        // expected; null: unset
        int kind;
        const char* described;    // Describe without valueOnly; "@C"/"@P" stand for the file paths
    } rows[] = {
        {"nothing", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, VarSourceUnset, ""},
        {"enviro file alone", nullptr, nullptr, nullptr, nullptr, "ev", "ev", VarSourceEnviroFile, "TQUSER=ev (enviro)"},
        {"environment beats enviro", nullptr, nullptr, nullptr, "en", "ev", "en", VarSourceEnvironment, "TQUSER=en"},
        {"parent file beats environment", nullptr, nullptr, "pf", "en", "ev", "pf", VarSourceConfigFile,
         "TQUSER=pf (config '@P')"},
        {"nearer file wins", nullptr, "cf", "pf", "en", nullptr, "cf", VarSourceConfigFile, "TQUSER=cf (config '@C')"},
        {"program beats all", "pg", "cf", "pf", "en", "ev", "pg", VarSourceNone, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string cfgC = child + "/.tqc", cfgP = parent + "/.tqc";
        // All rows share one directory, so files of the previous row have to go first.
        unlink(cfgC.c_str());
        unlink(cfgP.c_str());
        unlink(Enviro().c_str());
        if (r.childFile) WriteFile(cfgC, std::string("TQUSER=") + r.childFile + "\n");
        if (r.parentFile) WriteFile(cfgP, std::string("TQUSER=") + r.parentFile + "\n");
        // Written with CR LF; the expected value "ev" shows that the CR does not become part of
        // it.
        if (r.enviroFile) WriteFile(Enviro(), std::string("TQUSER=") + r.enviroFile + "\r\n");
        env.Set("TQUSER", r.environment ? std::optional<std::string>(r.environment) : std::nullopt);
        // A bare name, looked for in the start directory and in its parents.
        env.Set("TQCONFIG", ".tqc");

        SettingsStore s;
        s.LoadConfig(StrPtr(child.c_str()));
        if (r.program) s.Set("TQUSER", r.program);
        const char* got = s.Get("TQUSER");
        // STREQ takes two nulls as equal, which the unset row relies on.
        EXPECT_STREQ(got, r.value);
        // A value set by the program reports VarSourceNone and has an empty description, even
        // though Get returns it.
        EXPECT_EQ(s.Kind("TQUSER"), r.kind);
        std::string want = r.described;
        // The temporary paths are not known when the table is written, so the two-character marks
        // are replaced here.
        for (auto [mark, path] : {std::pair{"@C", cfgC}, std::pair{"@P", cfgP}})
            if (auto at = want.find(mark); at != std::string::npos) want.replace(at, 2, path);
        StrBuf described;
        s.Describe("TQUSER", described, 0);
        EXPECT_EQ(described.Text(), want);
    }
}

TEST_F(Settings, ConfigurationFilesAreListedNearestFirstAndNamedByTheFarthest) {
    WriteFile(child + "/.tqc", "TQPORT=near:1\n");
    // $configdir stands for the directory of the file that holds the line: the parent here,
    // although loading starts in the child.
    WriteFile(parent + "/.tqc", "TQPORT=far:2\nTQDIFF=$configdir/mydiff\n");
    env.Set("TQCONFIG", ".tqc");
    SettingsStore s;
    EXPECT_STREQ(s.ConfigFileName().Text(), "noconfig");
    s.LoadConfig(StrPtr(child.c_str()));

    EXPECT_STREQ(s.Get("TQPORT"), "near:1");
    EXPECT_EQ(s.Get("TQDIFF"), parent + "/mydiff");
    // Both files were read, and the single name reported is the one farther up, not the one whose
    // TQPORT won.
    EXPECT_EQ(s.ConfigFileName().Text(), parent + "/.tqc");
    StrBuf described;
    s.Describe("TQCONFIG", described, 0);
    EXPECT_EQ(described.Text(), "TQCONFIG=.tqc (config '" + child + "/.tqc', '" + parent + "/.tqc' )");
    // With valueOnly set the list of files is left out. The same buffer is reused, so Describe has
    // to replace its text rather than append.
    s.Describe("TQCONFIG", described, 1);
    EXPECT_STREQ(described.Text(), "TQCONFIG=.tqc");
    // Counts loads, not files: one call read two files.
    EXPECT_EQ(s.LoadCount(), 1);
}

TEST_F(Settings, HomeIsExpandedInValuesButNotInHomeItself) {
    // The trailing slash must not be doubled when $home/x is expanded.
    env.Set("HOME", tmp / "home/");
    WriteFile(Enviro(), "TQTICKETS=$home/x\nHOME=$home/y\n");
    SettingsStore s;
    EXPECT_EQ(s.Get("TQTICKETS"), tmp / "home/x");
    EXPECT_STREQ(s.Get("HOME"), (tmp / "home/").c_str()) << "the environment's HOME beats the enviro file";
}

TEST_F(Settings, NothingIsReadBeforeTheFirstLookup) {
    SettingsStore s;
    WriteFile(Enviro(), "TQPORT=late:1\n");
    EXPECT_STREQ(s.Get("TQPORT"), "late:1") << "the file written after construction is the one read";
    // The values are already loaded, so this rewrite stays unseen until Reset drops them.
    WriteFile(Enviro(), "TQPORT=later:2\n");
    EXPECT_STREQ(s.Get("TQPORT"), "late:1");
    s.Reset();
    EXPECT_STREQ(s.Get("TQPORT"), "later:2");
}

TEST_F(Settings, SaveRewritesTheEnviroFileAndAReloadSeesIt) {
    Error e;
    SettingsStore s;
    s.Save("TQPORT", "one:1", &e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    EXPECT_EQ(ReadFile(Enviro()), "TQPORT=one:1\r\n") << "a new file is written with CR LF";

    // The steps build on each other's file. A new name is appended, a known one is replaced in its
    // place, and an empty value removes the line. Removing a name that is not there fails. The
    // password is never written, in either letter case, yet saving it gives no error.
    struct Step {
        const char* name;
        const char* value;
        const char* file;  // expected afterwards
        bool fails;
    } steps[] = {
        {"TQUSER", "bob", "TQPORT=one:1\nTQUSER=bob\n", false},
        {"TQPORT", "two:2", "TQPORT=two:2\nTQUSER=bob\n", false},
        {"TQPASSWD", "secret", "TQPORT=two:2\nTQUSER=bob\n", false},
        {"tqpasswd", "secret", "TQPORT=two:2\nTQUSER=bob\n", false},
        {"TQPORT", "", "TQUSER=bob\n", false},
        {"TQPORT", "", "TQUSER=bob\n", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.name) + "=" + step.value);
        Error err;
        s.Save(step.name, step.value, &err);
        // Only the last step should fail: its line was already removed by the step before.
        EXPECT_EQ(err.Test(), step.fails) << Messages(err);
        EXPECT_EQ(ReadFile(Enviro()), step.file);
    }

    // Three lines mention the name. The commented one is passed over, and the first active one is
    // changed.
    WriteFile(Enviro(), "#TQUSER=old\nTQUSER=bob\nTQUSER=second\n");
    Error err;
    s.Save("TQUSER", "carol", &err);
    EXPECT_EQ(ReadFile(Enviro()), "#TQUSER=old\nTQUSER=carol\nTQUSER=second\n")
        << "comments and later lines of the name stay";
    // A new store has nothing loaded, so this value must come from the disk.
    SettingsStore fresh;
    EXPECT_STREQ(fresh.Get("TQUSER"), "carol");
    StrBuf described;
    fresh.Describe("TQUSER", described, 0);
    EXPECT_STREQ(described.Text(), "TQUSER=carol (enviro)");
}

TEST_F(Settings, SaveWarnsWhenTheEnvironmentHidesTheValue) {
    env.Set("TQUSER", "fromenv");
    Error e;
    SettingsStore s;
    // The file is written even though an error is raised: the message warns that the environment's
    // value will still win.
    s.Save("TQUSER", "saved", &e);
    EXPECT_EQ(Messages(e), "Can't set registry on UNIX.\n"
                           "Warning: environment variable hides registry definition of TQUSER.");
    EXPECT_EQ(ReadFile(Enviro()), "TQUSER=saved\r\n");

    // Without HOME there is no default enviro path, so nothing can be saved. The second message is
    // missing because TQPORT is not in the environment.
    env.Set("HOME", std::nullopt);
    SettingsStore nohome;
    Error e2;
    nohome.Save("TQPORT", "x:1", &e2);
    EXPECT_EQ(Messages(e2), "Can't set registry on UNIX.");
}

TEST_F(Settings, EnviroPathFollowsTheSettingAndCanMove) {
    std::string other = tmp / "other.env";
    WriteFile(Enviro(), "TQPORT=home:1\n");
    WriteFile(other, "TQPORT=other:2\n");
    SettingsStore s;
    EXPECT_STREQ(s.Get("TQPORT"), "home:1");
    // Moving the path also drops what was loaded from the old file; the next Get reads the new
    // one.
    s.SetEnviroFilePath(other.c_str());
    EXPECT_STREQ(s.Get("TQPORT"), "other:2");
    EXPECT_EQ(s.EnviroFilePath()->Text(), other);

    // The variable moves the file for a new store without any call on it.
    env.Set("TQENVIRO", other);
    SettingsStore byEnv;
    EXPECT_STREQ(byEnv.Get("TQPORT"), "other:2");
    // A static switch that affects the whole process, so it is turned back on below; left off,
    // later tests would find no enviro file.
    SettingsStore::DisableEnviroFile(1);
    SettingsStore disabled;
    EXPECT_EQ(disabled.EnviroFilePath(), nullptr);
    EXPECT_EQ(disabled.Get("TQPORT"), nullptr);
    SettingsStore::DisableEnviroFile(0);
}

TEST_F(Settings, LookupFreshReadsTheEnvironmentAgain) {
    WriteFile(child + "/.tqc", "TQ_X_SYSTEMIGNORE=fromfile\n");
    env.Set("TQCONFIG", ".tqc");
    env.Set("TQ_X_SYSTEMIGNORE", std::nullopt);
    SettingsStore s;
    s.LoadConfig(StrPtr(child.c_str()));
    EXPECT_STREQ(s.Get("TQ_X_SYSTEMIGNORE"), "fromfile");
    // GetFresh passes over the configuration file, so the name is unset here although Get just
    // returned "fromfile".
    EXPECT_EQ(s.GetFresh("TQ_X_SYSTEMIGNORE"), nullptr);
    env.Set("TQ_X_SYSTEMIGNORE", "now");
    // The variable was set after the store had loaded, and is seen without a Reset.
    EXPECT_STREQ(s.GetFresh("TQ_X_SYSTEMIGNORE"), "now");
}

TEST_F(Settings, LinesReachTheTunablesAndUnknownNamesAreReported) {
    // One line of each sort: a tunable, a known variable, a misspelt one, a comment that contains
    // '=' and a line without '='.
    WriteFile(child + "/.tqc", "filesys.maxtmp=77\nTQPORT=p:1\nTQPROT=typo\n#note=fine\nnoequals\n");
    env.Set("TQCONFIG", ".tqc");
    SettingsStore s;
    std::string debug = LoadFromChild(s, 1);
    EXPECT_EQ(SettingsTable::Value(TuneFilesysMaxtmp), 77);
    // Tunables outlive the store, so 77 would carry over into later tests.
    SettingsTable::Unset("filesys.maxtmp");
    // Comparing the whole text shows that the misspelt name is the one line reported.
    EXPECT_EQ(debug, "Unrecognized variable name TQPROT. Comment lines should contain '#' in column 1.\n");
}

// Pins the first, a middle and the last position. The names occupy indexes 0 to 53, so 54 is the
// first one out of range.
TEST_F(Settings, IndexOperationsFollowTheFixedOrder) {
    SettingsStore s;
    StrBuf name;
    s.NameAt(0, name);
    EXPECT_STREQ(name.Text(), "TQALIASES");
    s.NameAt(18, name);
    EXPECT_STREQ(name.Text(), "TQEXTENSIONS");
    s.NameAt(53, name);
    EXPECT_STREQ(name.Text(), "TQZEROSYNC");
    EXPECT_FALSE(SettingsStore::IsValidIndex(54));
    // The host part sits between TQ_ and _CHARSET; the second name has no such ending and is
    // refused.
    EXPECT_TRUE(SettingsStore::IsRecognised("TQ_host:1666_CHARSET"));
    EXPECT_FALSE(SettingsStore::IsRecognised("TQ_CHARSETS"));
}

// Configuration files that another user could have written are skipped, with a debug line;
// the user's own file beside them is still read.
TEST_F(Settings, UntrustedConfigurationFilesAreIgnored) {
    int other = EnsureTestUser("tqtsrv1");
    // Each row breaks one condition: the first has a harmless mode but a foreign owner, the others
    // belong to root and differ in the write bits.
    struct Row {
        const char* what;
        int owner;
        int mode;
    } rows[] = {
        {"owned by another user", other, 0644},
        {"writable by others", 0, 0666},
        {"writable by the group", 0, 0664},
    };
    // World-writable with the sticky bit, like /tmp: other users may create files here.
    chmod(parent.c_str(), 01777);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string planted = parent + "/.tqc";
        // Holds a variable and a tunable, since a refused file must reach neither the store nor
        // the process-wide table.
        WriteFile(planted, "TQDIFF=/tmp/evil\nssl.keylog.file=/tmp/keys\n");
        // Giving a file to another user needs root, so this test has to run as root. A group of -1
        // leaves the group as it is.
        ASSERT_EQ(chown(planted.c_str(), uid_t(r.owner), gid_t(-1)), 0);
        // Set explicitly because the umask could have removed the write bits at creation.
        ASSERT_EQ(chmod(planted.c_str(), mode_t(r.mode)), 0);
        WriteFile(child + "/.tqc", "TQUSER=me\n", 0644);
        env.Set("TQCONFIG", ".tqc");

        SettingsStore s;
        std::string debug = LoadFromChild(s, 0);

        EXPECT_STREQ(s.Get("TQUSER"), "me");
        EXPECT_EQ(s.Get("TQDIFF"), nullptr);
        StrBuf keylog;
        SettingsTable::GetTextByName(keylog, "ssl.keylog.file");
        EXPECT_STREQ(keylog.Text(), "");
        // The child's file alone is counted; the refused one is not listed.
        EXPECT_EQ(s.ConfigFiles().Count(), 1);
        EXPECT_NE(debug.find("Ignoring configuration file " + planted), std::string::npos) << debug;
    }
}

// A set-user-id run that still holds root must not read the caller's settings files.
TEST_F(Settings, NoFileIsReadWhileSetUserIdRightsAreHeld) {
    int other = EnsureTestUser("tqtsrv1");
    WriteFile(Enviro(), "TQUSER=fromfile\n");
    std::string prog = std::string(TQ_TEST_HELPER_DIR "/settingsstore_prog");
    // A UID of -1 makes the helper keep its ids. This first run shows that the file is found when
    // nothing stands in the way.
    RunResult asCaller = RunProgram({prog, "get", "TQUSER", "-1"});
    EXPECT_EQ(asCaller.out, "fromfile\n");
    // The helper makes this user its real id and keeps root as the effective one, which is the
    // state of a set-user-id program.
    RunResult privileged = RunProgram({prog, "get", "TQUSER", std::to_string(other)});
    EXPECT_EQ(privileged.out, "(unset)\n") << privileged.err;
    RunResult save = RunProgram({prog, "save", "TQPORT", "x:1", std::to_string(other)});
    EXPECT_EQ(save.out, "Can't set registry on UNIX.\n");
    // The refused save left the file as it was.
    EXPECT_EQ(ReadFile(Enviro()), "TQUSER=fromfile\n");
}

TEST_F(Settings, HostFactsMatchTheSystemTools) {
    // Grows the path to at least 700 characters, so that a long working directory is covered.
    std::string deep = tmp.Path();
    while (deep.size() < 700) deep += "/a-fairly-long-directory-name";
    ASSERT_EQ(RunProgram({"mkdir", "-p", deep}).status, 0);
    std::string prog = std::string(TQ_TEST_HELPER_DIR "/settingsstore_prog");
    RunOptions inDeep;
    inDeep.cwd = deep;
    // Starting from an empty environment leaves PWD and USER unset, so the answers must come from
    // the system and can be compared with pwd -P and id -un.
    inDeep.keepEnv = false;
    inDeep.env = {"PATH=/usr/bin:/bin", "HOME=/home/u/"};
    EXPECT_EQ(RunProgram({prog, "cwd"}, inDeep).out, RunProgram({"pwd", "-P"}, inDeep).out);
    EXPECT_EQ(RunProgram({prog, "user"}, inDeep).out, RunProgram({"id", "-un"}, inDeep).out);
    EXPECT_EQ(RunProgram({prog, "host"}, inDeep).out, RunProgram({"hostname"}, inDeep).out);
    // The slash at the end of HOME does not appear twice in the result.
    EXPECT_EQ(RunProgram({prog, "tickets"}, inDeep).out, "/home/u/.tqtickets\n");
    // From here on the variables are set to values that differ from the system's, to show that
    // they win.
    inDeep.env.push_back("PWD=/somewhere/else");
    inDeep.env.push_back("USER=someone");
    inDeep.env.push_back("TQTRUST=/t/trust");
    // PWD is taken as given, although it does not name the real working directory.
    EXPECT_EQ(RunProgram({prog, "cwd"}, inDeep).out, "/somewhere/else\n");
    EXPECT_EQ(RunProgram({prog, "user"}, inDeep).out, "someone\n");
    EXPECT_EQ(RunProgram({prog, "trust"}, inDeep).out, "/t/trust\n");
}

}  // namespace
