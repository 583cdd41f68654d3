// The configuration language end to end: texts are written to real files and
// parsed by a child program as an unprivileged test user, since every
// configuration error ends the process; stdout, stderr and the exit status are
// compared separately.
#include "controller/configparser.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/process.h"

namespace {

using namespace std::string_literals;

const char* const kUser = "tqtcfg";
const std::string kProg = std::string(TQ_TEST_HELPER_DIR "/configparse_prog");

RunResult Parse(const std::string& file, const std::vector<std::string>& flags = {},
                const std::string& cwd = "") {
    EnsureTestUser(kUser);
    std::vector<std::string> argv = {"runuser", "-u", kUser, "--", kProg};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(file);
    RunOptions opts;
    opts.cwd = cwd;
    return RunProgram(argv, opts);
}

std::string Fatal(const std::string& message, int line, const std::string& file) {
    return message + " on line " + std::to_string(line) + " of configuration file " + file +
           ".\nAborting...\n";
}

// What configparse_prog prints for a parse without services or globals.
std::string Empty(int line) {
    return "result 0 line " + std::to_string(line) + "\nglobal environment\nglobal settings\n";
}

// A good parse as the parser built it (before global settings are combined
// with each service's), printed by configparse_prog.
struct Built {
    const char* name;
    std::string text;
    std::string out;
};

const Built kBuilt[] = {
    {"empty", "", Empty(1)},
    {"comments only", "# nothing here\n   # indented\t# twice\n\n", Empty(4)},
    {"example",
     "# services of this host\n"
     "Environment { TQSSLDIR = /etc/thessel/ssl  PATH = /bin:/usr/bin }\n"
     "Owner = thessel\n"
     "tqd main {\n"
     "    Execute = /opt/thessel/bin/tqd\n"
     "    Umask = 077\n"
     "    Environment { TQROOT = /srv/tq/root  TQPORT = ssl:1666 }\n"
     "}\n",
     "result 0 line 9\n"
     "global environment\n\tTQSSLDIR=/etc/thessel/ssl\n\tPATH=/bin:/usr/bin\n"
     "global settings\n\tOwner=thessel\n"
     "service tqd 1 main\nsettings\n\tExecute=/opt/thessel/bin/tqd\n\tUmask=077\n"
     "environment\n\tTQROOT=/srv/tq/root\n\tTQPORT=ssl:1666\n"},
    {"every type and setting name",
     "tqd a { Execute = x } tqp a { Owner = x } tqbroker a { Enabled = x }\n"
     "tqftp a { Args = x } tqweb a { Umask = 1 } tqdtg a { Prefix = x }\n"
     "other a { PrettyNames = x CompressCkp = y CompressJnl = z }",
     "result 0 line 3\nglobal environment\nglobal settings\n"
     "service tqd 1 a\nsettings\n\tExecute=x\nenvironment\n"
     "service tqp 2 a\nsettings\n\tOwner=x\nenvironment\n"
     "service tqbroker 16 a\nsettings\n\tEnabled=x\nenvironment\n"
     "service tqftpd 8 a\nsettings\n\tArgs=x\nenvironment\n"
     "service tqweb 4 a\nsettings\n\tUmask=1\nenvironment\n"
     "service tqdtg 32 a\nsettings\n\tPrefix=x\nenvironment\n"
     "service other 128 a\nsettings\n\tPrettyNames=x\n\tCompressCkp=y\n\tCompressJnl=z\nenvironment\n"},
    // The service keeps its own Owner; the later global one is the global value.
    {"global settings around a service",
     "Owner = w\ntqd a { Owner = x }\nOwner = y\n",
     "result 0 line 4\nglobal environment\nglobal settings\n\tOwner=y\n"
     "service tqd 1 a\nsettings\n\tOwner=x\nenvironment\n"},
    // A replaced name moves to the end: the dictionary removes, then adds.
    {"later values replace earlier ones",
     "Environment { A = 1 B = 2 }\nEnvironment { A = 3 }\n"
     "tqd s { Owner = x Execute = y Owner = z }\n",
     "result 0 line 4\nglobal environment\n\tB=2\n\tA=3\nglobal settings\n"
     "service tqd 1 s\nsettings\n\tExecute=y\n\tOwner=z\nenvironment\n"},
    {"settings, environment, settings",
     "tqp p { Owner = x Environment { A = 1 } Owner = y Args = \"-v 3 -L log\" }\n",
     "result 0 line 2\nglobal environment\nglobal settings\n"
     "service tqp 2 p\nsettings\n\tOwner=y\n\tArgs=-v 3 -L log\nenvironment\n\tA=1\n"},
    {"environment first",
     "tqweb w { Environment { TQPORT = 1666 } Execute = /bin/w }\n",
     "result 0 line 2\nglobal environment\nglobal settings\n"
     "service tqweb 4 w\nsettings\n\tExecute=/bin/w\nenvironment\n\tTQPORT=1666\n"},
    // PATH, WORD, NUMBER and STRING values, and words that extend keywords.
    {"value tokens",
     "Environment {\n P = /opt/tq_1/bin  W = /a.b  S = /a/  H = host:1666  N = 12a  D = 0750\n"
     " tqdx = a.b  Args2 = \"two\nlines\"  environment = TQD  Q = \"\" }\n",
     "result 0 line 5\nglobal environment\n\tP=/opt/tq_1/bin\n\tW=/a.b\n\tS=/a/\n\tH=host:1666\n"
     "\tN=12a\n\tD=0750\n\ttqdx=a.b\n\tArgs2=two\nlines\n\tenvironment=TQD\n\tQ=\nglobal settings\n"},
};

TEST(ConfigParserTest, Built) {
    TempDir dir;
    for (const Built& c : kBuilt) {
        SCOPED_TRACE(c.name);
        std::string file = dir / "tqdctl.conf";
        WriteFile(file, c.text);
        RunResult r = Parse(file);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The -T dump of a configuration without services.
std::string EmptyDump(const std::string& env, const std::string& settings) {
    return "Global Environment\n------------------\n\n" + env + "\nGlobal Settings\n---------------\n\n" +
           settings + "\nServer Definitions\n------------------\n\n";
}

// Texts read by tqdctl itself: the -T dump or the fatal message.
struct Case {
    const char* name;
    std::string text;
    std::string out;      // the whole standard output of a good parse
    std::string message;  // or the fatal message
    int line = 0;         // and its line
};

const Case kCases[] = {
    {"empty", "", EmptyDump("", ""), "", 0},
    {"comments only", "# nothing\n\t# more # and more\n", EmptyDump("", ""), "", 0},
    {"globals", "Environment { A = \"x y\" }\nOwner = tqtcfg\nOwner = someone\n",
     EmptyDump("\tA=x y\n", "\tOwner=someone\n"), "", 0},
    // The newline goes to standard output; the name is on the next line.
    {"newline after include", "include\nempty.conf\nOwner = x\n",
     "\n" + EmptyDump("", "\tOwner=x\n"), "", 0},
    {"service",
     "Owner = tqtcfg\nEnvironment { PATH = /bin }\n"
     "tqd main { Execute = /bin/tqd Umask = 027 Environment { TQPORT = 1666 } }\n",
     "Global Environment\n------------------\n\n\tPATH=/bin\n\n"
     "Global Settings\n---------------\n\n\tOwner=tqtcfg\n\n"
     "Server Definitions\n------------------\n\n"
     "Name: main\n    Owner: tqtcfg\n    Owner uid: %uid%\n"
     "    Owner gid: %gid%\n    Owner home: /home/tqtcfg\n"
     "    Umask: 027\n    Binary: /bin/tqd\n    Checkpoint compression: true\n"
     "    Journal compression: false\n    Settings:\n\tOwner=tqtcfg\n\tExecute=/bin/tqd\n\tUmask=027\n"
     "    Environment\n\tTQPORT=1666\n\n",
     "", 0},

    {"value that is no token", "Args = -v\n", "", "syntax error", 1},
    {"missing '='", "Owner = x\nUmask 022\n", "", "Missing '='", 2},
    {"unknown setting", "\nFrobnicate = 1\n", "", "Unknown setting: Frobnicate", 2},
    {"keywords are case-sensitive", "TQD main { Owner = x }\n", "", "Unknown setting: TQD", 1},
    {"keyword as a variable name", "Environment { Owner = x }\n", "", "syntax error", 1},
    {"service without settings", "tqd a {\n Environment { A = 1 }\n}\n", "", "syntax error", 3},
    {"two environment blocks", "tqd a { Owner = x Environment { A = 1 } Environment { B = 2 } }",
     "", "syntax error", 1},
    {"windows line ends", "Owner = x\r\nExecute = y\r\n", "", "syntax error", 1},
    {"unterminated string", "Owner = x\nArgs = \"abc\n", "", "syntax error", 2},
    {"lines inside strings count", "Args = \"a\nb\nc\"\nOwner = ?\n", "", "syntax error", 4},
    {"byte above 0x7f", "Owner = caf\xc3\xa9\n", "", "syntax error", 1},
    {"zero byte", "Owner = x\n\0\ntqd a { Owner = y }\n"s, "", "syntax error", 2},
    {"name with a slash", "tqd ../../etc/x { Owner = x }\n", "", "Invalid service name: ../../etc/x", 1},
    {"name dot", "tqd . { Owner = x }\n", "", "Invalid service name: .", 1},
    {"name dot dot", "\ntqp .. { Owner = x }\n", "", "Invalid service name: ..", 2},
    {"unknown setting cut at 255 bytes", std::string(300, 'q') + " = 1\n", "",
     "Unknown setting: " + std::string(255 - 17, 'q'), 1},
};

// The test user's ids in place of %uid% and %gid%.
std::string WithIds(std::string text) {
    const passwd* pw = getpwnam(kUser);
    for (auto [key, id] : {std::pair{"%uid%", pw->pw_uid}, std::pair{"%gid%", pw->pw_gid}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, 5, std::to_string(id));
    }
    return text;
}

TEST(ConfigParserTest, Table) {
    EnsureTestUser(kUser);
    TempDir dir;
    WriteFile(dir / "empty.conf", "");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string file = dir / "tqdctl.conf";
        WriteFile(file, c.text);
        RunResult r = RunProgram({"runuser", "-u", kUser, "--", TqdctlBinary(), "-c", file, "-T"});
        if (c.message.empty()) {
            EXPECT_EQ(r.out, WithIds(c.out));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, Fatal(c.message, c.line, file));
            EXPECT_EQ(r.status, 1);
        }
    }
}

// yytext holds 8191 bytes and a terminator; a longer token is a scanner
// failure with its own status.
TEST(ConfigParserTest, TokenLimit) {
    TempDir dir;
    std::string file = dir / "tqdctl.conf";
    WriteFile(file, "Args = \"" + std::string(8189, 'x') + "\"\n");
    RunResult r = Parse(file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "result 0 line 2\nglobal environment\nglobal settings\n\tArgs=" +
                         std::string(8189, 'x') + "\n");

    for (const std::string& text : {"Args = \"" + std::string(8190, 'x') + "\"\n",
                                    "# " + std::string(9000, 'c') + "\n"}) {
        WriteFile(file, text);
        r = Parse(file);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "token too large, exceeds YYLMAX\n");
        EXPECT_EQ(r.out, "");
    }
}

// Above debug level 5 the parser traces its state machine on stderr.
TEST(ConfigParserTest, Trace) {
    TempDir dir;
    std::string file = dir / "tqdctl.conf";
    WriteFile(file, "Owner = x\n");
    RunResult quiet = Parse(file, {"-v", "5"});
    EXPECT_EQ(quiet.err, "");
    RunResult r = Parse(file, {"-v", "6"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, quiet.out);
    for (const char* line : {"Starting parse\n", "Entering state 0\n",
                             "Reading a token: Next token is token OWNER ()\n",
                             "Reducing stack by rule 29 (line ", "Now at end of input.\n"}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << " in\n" << r.err;
    }
}

// A parser object can run again, and a process can parse more than once.
TEST(ConfigParserTest, ParsesTwice) {
    TempDir dir;
    std::string file = dir / "tqdctl.conf";
    WriteFile(dir / "sub.conf", "Environment { B = 2 }\n");
    WriteFile(file, "Environment { A = 1 }\ninclude sub.conf\ntqd x { Owner = y }\n");
    RunResult r = Parse(file, {"-n", "2"});
    std::string once =
        "result 0 line 4\nglobal environment\n\tA=1\n\tB=2\nglobal settings\n"
        "service tqd 1 x\nsettings\n\tOwner=y\nenvironment\n";
    EXPECT_EQ(r.out, once + once);
    EXPECT_EQ(r.status, 0) << r.err;
}

// The order in which readdir returns the entries of a directory.
std::vector<std::string> DirectoryOrder(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    return names;
}

class ConfigIncludeTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureTestUser(kUser);
        main = dir / "etc/tqdctl.conf";
        RunProgram({"mkdir", "-p", dir / "etc/conf.d", dir / "other"});
    }
    // Parses a main file of `text` and expects this fatal message.
    void ExpectFatal(const std::string& text, const std::string& message, int line,
                     const std::string& file) {
        WriteFile(main, text);
        RunResult r = Parse(main);
        EXPECT_EQ(r.err, Fatal(message, line, file));
        EXPECT_EQ(r.status, 1);
    }

    TempDir dir;
    std::string main;
};

TEST_F(ConfigIncludeTest, FileAndLineNumbers) {
    WriteFile(dir / "etc/sub.conf", "Environment { S = 1 }\n\ntqd sub { Owner = s }\n");
    WriteFile(main, "Environment { M = 1 }\ninclude sub.conf\ntqd main { Owner = m }\n");
    RunResult r = Parse(main);
    EXPECT_EQ(r.out,
              "result 0 line 4\nglobal environment\n\tM=1\n\tS=1\nglobal settings\n"
              "service tqd 1 sub\nsettings\n\tOwner=s\nenvironment\n"
              "service tqd 1 main\nsettings\n\tOwner=m\nenvironment\n");
    EXPECT_EQ(r.status, 0) << r.err;

    // Errors name the file being read and its own line; the including file
    // resumes on its own line count.
    WriteFile(dir / "etc/sub.conf", "\n\nOwner x\n");
    ExpectFatal("\ninclude sub.conf\n", "Missing '='", 3, dir / "etc/sub.conf");
    WriteFile(dir / "etc/sub.conf", "\n\n\n\n\n");
    ExpectFatal("\ninclude sub.conf\n}\n", "syntax error", 3, main);
    // An include may stand inside a block.
    WriteFile(dir / "etc/sub.conf", "Args = y\n");
    WriteFile(main, "tqd a { Owner = x\ninclude /" + dir.Path().substr(1) + "/etc/sub.conf\n}\n");
    r = Parse(main);
    EXPECT_EQ(r.out, "result 0 line 4\nglobal environment\nglobal settings\n"
                     "service tqd 1 a\nsettings\n\tOwner=x\n\tArgs=y\nenvironment\n");
}

// Only names longer than ".conf" that end in it; each entry is pushed on top
// of the one before, so they are read in the reverse of the directory order.
TEST_F(ConfigIncludeTest, Directory) {
    const char* names[] = {"a.conf", "b.conf", "zz.conf", "c.conf", "m.conf"};
    for (const char* n : names)
        WriteFile(dir / (std::string("etc/conf.d/") + n), std::string("other ") + n + " { Execute = /bin/true }\n");
    WriteFile(dir / "etc/conf.d/.conf", "syntax error here\n");
    WriteFile(dir / "etc/conf.d/c.txt", "syntax error here\n");
    WriteFile(dir / "etc/conf.d/x.conf.bak", "syntax error here\n");
    WriteFile(main, "include conf.d\n");

    std::string expected;
    std::vector<std::string> order = DirectoryOrder(dir / "etc/conf.d");
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (it->size() > 5 && it->substr(it->size() - 5) == ".conf")
            expected += "service other 128 " + *it + "\nsettings\n\tExecute=/bin/true\nenvironment\n";
    }
    RunResult r = Parse(main);
    EXPECT_EQ(r.out, "result 0 line 2\nglobal environment\nglobal settings\n" + expected);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ConfigIncludeTest, Failures) {
    ASSERT_EQ(mkfifo((dir / "etc/fifo").c_str(), 0644), 0);
    ExpectFatal("Owner = x\ninclude fifo\n", "Can't include files of this type", 2, main);
    ExpectFatal("include /dev/null\n", "Can't include files of this type", 1, main);

    // Read through a directory, a FIFO would block the open; it is refused.
    // Failures of entries name the file that includes the directory, whatever
    // entries were opened before.
    WriteFile(dir / "etc/conf.d/a.conf", "Owner = y\n");
    ASSERT_EQ(mkfifo((dir / "etc/conf.d/f.conf").c_str(), 0644), 0);
    ExpectFatal("include conf.d\n", "Can't include files of this type", 1, main);
    unlink((dir / "etc/conf.d/f.conf").c_str());

    WriteFile(dir / "etc/secret.conf", "Owner = x\n", 0600);
    ExpectFatal("\ninclude secret.conf\n", "Error opening include file", 2, main);
    WriteFile(dir / "etc/conf.d/secret.conf", "Owner = x\n", 0600);
    ExpectFatal("include conf.d\n", "Error opening include file", 1, main);
    chmod((dir / "etc/conf.d").c_str(), 0311);
    ExpectFatal("include conf.d\n", "Failed to open directory", 1, main);

    ExpectFatal("include missing.conf\n", "Error accessing include file", 1, main);
    ASSERT_EQ(symlink("nowhere", (dir / "etc/dangling.conf").c_str()), 0);
    ExpectFatal("\n\ninclude dangling.conf", "Error accessing include file", 3, main);
}

// A file that includes itself stops at a fixed depth, with the line of the
// include in the deepest copy.
TEST_F(ConfigIncludeTest, SelfInclude) {
    ExpectFatal("Owner = x\ninclude tqdctl.conf\n", "Include files nested too deeply", 2, main);
    // A directory holding a file that includes the directory again.
    WriteFile(dir / "etc/conf.d/loop.conf", "include ../conf.d\n");
    WriteFile(main, "include conf.d\n");
    RunResult r = Parse(main);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Include files nested too deeply on line 1 of configuration file "),
              std::string::npos)
        << r.err;
}

// A relative name is found beside the including file, whatever the caller's
// working directory holds.
TEST_F(ConfigIncludeTest, RelativeToIncludingFile) {
    WriteFile(dir / "etc/sub.conf", "Owner = good\n");
    WriteFile(dir / "other/sub.conf", "Owner = evil\n");
    WriteFile(dir / "etc/conf.d/n.conf", "include ../sub.conf\n");
    WriteFile(main, "include sub.conf\ninclude conf.d\n");
    RunResult r = Parse(main, {}, dir / "other");
    EXPECT_EQ(r.out, "result 0 line 3\nglobal environment\nglobal settings\n\tOwner=good\n");
    EXPECT_EQ(r.status, 0) << r.err;

    // A top file named relatively is itself found from the working directory.
    r = Parse("etc/tqdctl.conf", {}, dir.Path());
    EXPECT_EQ(r.out, "result 0 line 3\nglobal environment\nglobal settings\n\tOwner=good\n");
    WriteFile(dir / "other/tqdctl.conf", "include sub.conf\n");
    r = Parse("tqdctl.conf", {}, dir / "other");
    EXPECT_EQ(r.out, "result 0 line 2\nglobal environment\nglobal settings\n\tOwner=evil\n");
}

// Paths built from a directory and an entry stay within 1023 bytes: a longer
// one is refused rather than cut to the name of some other file, or overflowing.
TEST_F(ConfigIncludeTest, LongEntryPath) {
    std::string deep = dir / "etc";
    while (deep.size() < 900) deep += "/" + std::string(100, 'd');
    RunProgram({"mkdir", "-p", deep});
    std::string entry = std::string(1023 - deep.size() - 1 - 5, 'e') + ".conf";
    WriteFile(deep + "/" + entry, "Owner = x\n");
    WriteFile(main, "include " + deep + "\n");
    RunResult r = Parse(main);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "result 0 line 2\nglobal environment\nglobal settings\n\tOwner=x\n");

    WriteFile(deep + "/e" + entry, "Owner = y\n");
    ExpectFatal("include " + deep + "\n", "Include file name too long", 1, main);
}

}  // namespace
