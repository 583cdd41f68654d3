// The default user interface as a user meets it: through a pseudo-terminal (prompts, a
// password typed without echo), through pipes (which stream carries what), and through the
// programs it runs, which a recording stand-in replaces so that their exact arguments show.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/clientmsgs.h"
#include "client/clientuser.h"
#include "client/clientusernull.h"
#include "client/usertool.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "common/values.h"
#include "support/filesys.h"
#include "support/settingsstore.h"

namespace {

std::string Helper(const char* name) { return std::string(TQ_TEST_HELPER_DIR "/") + name; }

// Opens a pseudo-terminal, runs the program on it, types the answers and reports what the
// terminal showed and whether echo was off while the password was read, and on afterwards.
const char kPtyDriver[] = R"(
import os, pty, select, signal, subprocess, sys, time
master, slave = pty.openpty()
p = subprocess.Popen([sys.argv[1], "ask"], stdin=slave, stdout=slave, stderr=slave, close_fds=True)
seen = b""
def wait_for(token):
    global seen
    end = time.time() + 20
    while token not in seen:
        r, _, _ = select.select([master], [], [], max(0, end - time.time()))
        if not r:
            sys.exit("timed out waiting for %r; saw %r" % (token, seen))
        seen += os.read(master, 4096)
def echo_flag():
    words = subprocess.run(["stty", "-a"], stdin=slave, capture_output=True, text=True).stdout.split()
    return "-echo" if "-echo" in words else "echo"
wait_for(b"Name: ")
os.write(master, b"alice\n")
wait_for(b"Password: ")
during = echo_flag()
end = time.time() + 20
while during != "-echo" and time.time() < end:
    time.sleep(0.02)
    during = echo_flag()
if sys.argv[2] == "interrupt":
    p.send_signal(signal.SIGINT)
else:
    os.write(master, b"s3cret\n")
    wait_for(b"done")
p.wait(timeout=20)
print("during " + during)
print("after " + echo_flag())
print("status %d" % p.returncode)
sys.stdout.write(seen.decode().replace("\r\n", "\n"))
)";

TEST(DefaultUi, PromptsAndAPasswordThroughATerminal) {
    TempDir dir("tqpty");
    WriteFile(dir / "drive.py", kPtyDriver);
    // The driver treats a second argument other than "interrupt" as the order to type the
    // password.
    RunResult r = RunProgram({"python3", dir / "drive.py", Helper("clientuser_prog"), "type"});
    // The driver's own status tells only whether the conversation took place: a wait that times
    // out ends it with a message on standard error. The status of the program under test is
    // printed in its output instead.
    ASSERT_EQ(r.status, 0) << r.err;
    // The driver prints its three findings first and the terminal's text last, with each CR LF
    // that the terminal made turned back into a plain newline.
    EXPECT_EQ(r.out,
              "during -echo\n"
              "after echo\n"
              "status 0\n"
              "canprompt=1\n"
              "Name: alice\n"     // typed and echoed
              "name=[alice]\n"
              "Password: \n"      // not echoed; the newline is the interface's own
              "pw=[s3cret]\n"
              "done\n");
}

TEST(DefaultUi, AnInterruptDuringAPasswordRestoresEcho) {
    TempDir dir("tqpty");
    WriteFile(dir / "drive.py", kPtyDriver);
    RunResult r = RunProgram({"python3", dir / "drive.py", Helper("clientuser_prog"), "interrupt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The text from "canprompt" on is cut off, since how much the terminal showed before the
    // interrupt is not the point here. Python reports death by a signal as a negative number, so
    // 255 means that the program handled SIGINT and exited by itself, after putting echo back.
    EXPECT_EQ(r.out.substr(0, r.out.find("canprompt")), "during -echo\nafter echo\nstatus 255\n");
}

TEST(DefaultUi, OutputAndErrorsGoToTheirStreams) {
    RunResult r = RunProgram({Helper("clientuser_prog"), "streams"});
    EXPECT_EQ(r.status, 0);
    // The level becomes a prefix: '0' adds nothing, '1' adds "... " and '2' adds "... ... ".
    // Tagged output leaves out func, puts otherLock one step deeper than a, and closes with an
    // empty line. The line "quiet", written after SetQuiet, must not appear.
    EXPECT_EQ(r.out,
              "canprompt=0\n"
              "plain\n"
              "... one\n"
              "... ... two\n"
              "... a 1\n"
              "... ... otherLock 2\n"
              "\n"
              "text\n");
    EXPECT_EQ(r.err, "oops here\n");
}

TEST(DefaultUi, ReadInputTakesAllOrReportsTheFailure) {
    TempDir dir("tqin");
    std::string prog = ShellQuote(Helper("clientuser_prog"));
    // Large enough that a reader which stopped after one modest buffer would come back short.
    WriteFile(dir / "big", std::string(300000, 'x'));
    // A shell can open a directory for reading, but reading from it fails, which gives the third
    // row a real read error without special permissions. In that row the program returns before it
    // prints a count, so its output is empty.
    struct Row {
        std::string redirect;
        std::string out;
        std::string err;
        int status;
    } rows[] = {
        {"< /dev/null", "read 0\n", "", 0},
        {"< " + dir / "big", "read 300000\n", "", 0},
        {"< " + dir.Path(), "", "read: standard input: Is a directory\n", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.redirect);
        RunResult r = RunShell(prog + " readinput " + row.redirect);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, row.status);
    }
}

TEST(DefaultUi, AskAtTheEndOfInputFails) {
    RunResult r = RunShell(ShellQuote(Helper("clientuser_prog")) + " ask < /dev/null");
    // With no terminal nothing is echoed, so "name=" follows the prompt on the same line, while
    // the password prompt still gets the newline that the interface adds itself.
    EXPECT_EQ(r.out, "canprompt=0\nName: name=[]\nPassword: \npw=[]\ndone\n");
    // Both questions share one Error, which gathers a message from each, so the same line appears
    // twice.
    EXPECT_EQ(r.err, "EOF reading terminal.\nEOF reading terminal.\n");
    EXPECT_EQ(r.status, 1);
}

// Names that a shell would take apart: each must reach the program whole, and nothing else runs.
TEST(DefaultUi, ToolsGetEachNameAsOneArgument) {
    TempDir dir("tqtool");
    // Exists only if a shell ran part of a name as a command.
    std::string mark = dir / "MARK";
    std::string odd[] = {
        dir / "with space.c",
        dir / "it's",
        dir / ("a; touch " + mark),
        dir / "$(touch MARK)`touch MARK`",
        dir / "\"quoted\" $HOME",
    };
    std::string rec = Helper("recordargs_prog");
    // The record has one bracketed argument per line and "--" at the end of a run, so a second run
    // or a split name would show. Settings that must lose point to /bin/false, which would fail
    // the row if chosen. An empty %diffFlag% leaves no argument behind, and %quote%x y%quote%
    // yields the single argument "x y". Merge arguments come as base, theirs, yours, result, so
    // the template that names result, yours, base, theirs turns odd[0], odd[1], odd[3], odd[2]
    // into odd[2], odd[3], odd[0], odd[1].
    struct Row {
        std::string what;
        std::vector<std::string> env;   // settings
        std::vector<std::string> args;  // after the program
        std::string record;             // what the stand-in saw
    } rows[] = {
        {"diff program", {"TQDIFF=" + rec + " -u"}, {"diff", odd[0], odd[1]},
         "[-u]\n[" + odd[0] + "]\n[" + odd[1] + "]\n--\n"},
        {"diff flags", {"DIFF=" + rec}, {"diff", odd[2], odd[3], "c"},
         "[-c]\n[" + odd[2] + "]\n[" + odd[3] + "]\n--\n"},
        {"diff by extension", {"TQDIFF=/bin/false", "TQDIFF.c=" + rec}, {"diff", odd[1], odd[0]},
         "[" + odd[1] + "]\n[" + odd[0] + "]\n--\n"},
        {"diff template", {"TQDIFF=" + rec + " %diffFlag% --left=%leftPath% \"%rightPath%\" %quote%x y%quote%"},
         {"diff", odd[3], odd[4]},
         "[--left=" + odd[3] + "]\n[" + odd[4] + "]\n[x y]\n--\n"},
        {"merge program", {"MERGE=" + rec}, {"merge", odd[0], odd[1], odd[2], odd[4]},
         "[" + odd[0] + "]\n[" + odd[1] + "]\n[" + odd[2] + "]\n[" + odd[4] + "]\n--\n"},
        {"merge template", {"TQMERGE=" + rec + " -o %resultPath% %yourPath% %basePath% %theirPath%"},
         {"merge", odd[0], odd[1], odd[3], odd[2]},
         "[-o]\n[" + odd[2] + "]\n[" + odd[3] + "]\n[" + odd[0] + "]\n[" + odd[1] + "]\n--\n"},
        {"unicode diff program is told the set", {"TQDIFF=/bin/false", "TQDIFFUNICODE=" + rec},
         {"udiff", "iso8859-1", "none", odd[0], odd[1], "c"}, "[-c]\n[iso8859-1]\n[" + odd[0] + "]\n[" + odd[1] + "]\n--\n"},
        {"unicode diff template", {"TQDIFFUNICODE.c=" + rec + " --set=%charset% %rightPath%"},
         {"udiff", "cp1251", "utf8", odd[2], odd[0]}, "[--set=cp1251]\n[" + odd[0] + "]\n--\n"},
        {"unicode merge program", {"TQMERGE=/bin/false", "TQMERGEUNICODE=" + rec},
         {"umerge", "koi8-r", odd[0], odd[1], odd[2], odd[3]},
         "[koi8-r]\n[" + odd[0] + "]\n[" + odd[1] + "]\n[" + odd[2] + "]\n[" + odd[3] + "]\n--\n"},
        {"unicode merge template", {"TQMERGEUNICODE=" + rec + " %charset% -o %resultPath%"},
         {"umerge", "iso8859-2", odd[0], odd[1], odd[2], odd[4]}, "[iso8859-2]\n[-o]\n[" + odd[4] + "]\n--\n"},
        {"editor", {"TQEDITOR=" + rec + " -w"}, {"edit", odd[2]}, "[-w]\n[" + odd[2] + "]\n--\n"},
        {"editor from EDITOR", {"EDITOR=" + rec}, {"edit", odd[4]}, "[" + odd[4] + "]\n--\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string record = dir / "record";
        // Without this, a row whose tool never ran could pass on the record of the row before.
        unlink(record.c_str());
        RunOptions options;
        // Tool settings of whoever runs the tests must not reach the program, as they could take
        // precedence over the row's.
        options.keepEnv = false;
        // One of the names holds "touch MARK" with a relative path; running here makes that land
        // on the same file as the absolute one.
        options.cwd = dir.Path();
        options.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "TQT_RECORD=" + record};
        options.env.insert(options.env.end(), row.env.begin(), row.env.end());
        std::vector<std::string> argv = {Helper("clientuser_prog")};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        RunResult r = RunProgram(argv, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "tool output\n");
        EXPECT_EQ(ReadFile(record), row.record);
        EXPECT_FALSE(FileSys::FileExists(mark.c_str()));
        EXPECT_FALSE(FileSys::FileExists((dir / "MARK").c_str()));
    }
}

TEST(DefaultUi, ToolFailuresAndThePager) {
    TempDir dir("tqtool");
    std::string rec = Helper("recordargs_prog");
    struct Row {
        std::string what;
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    } rows[] = {
        {"non-zero exit", {"TQDIFF=" + rec, "TQT_EXIT=3"}, {"diff", "a", "b"}, "tool output\n",
         "Execution Failed: " + rec + " a b: exit status 3\n", 1},
        {"no such program", {"TQDIFF=/nonexistent/tool -x"}, {"diff", "a", "b"}, "",
         "Execution Failed: /nonexistent/tool -x a b: No such file or directory\n", 1},
        {"no merge program", {}, {"merge", "a", "b", "c", "d"}, "",
         "No merge program specified with $TQMERGE or $MERGE.\n", 1},
        {"paged", {"TQDIFF=" + rec, "TQPAGER=" + rec + " --cat"}, {"diff", "a", "b"}, "paged: tool output\n", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RunOptions options;
        options.keepEnv = false;
        options.cwd = dir.Path();
        options.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path()};
        options.env.insert(options.env.end(), row.env.begin(), row.env.end());
        std::vector<std::string> argv = {Helper("clientuser_prog")};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        RunResult r = RunProgram(argv, options);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, row.status);
    }
}

// Without a diff program the built-in engine answers, straight to standard output or through
// a private temporary file that the pager shows and that is gone afterwards; GNU diff is the
// oracle for the text.
TEST(DefaultUi, BuiltInDiffWritesOrPagesTheDifference) {
    TempDir dir("tqbuiltin");
    WriteFile(dir / "a", "one\ntwo\nthree\nfour\n");
    WriteFile(dir / "b", "one\n2\nthree\nfour\nfive\n");
    // The program gets this directory as TMP and nothing else writes to it, so whatever is left
    // there afterwards came from the program.
    std::string temp = dir / "tmp";
    RunProgram({"mkdir", temp});
    RunOptions at;
    at.cwd = dir.Path();
    std::string expected = RunProgram({"diff", "a", "b"}, at).out;
    // If diff could not run, the expected text would be empty and the comparison would prove
    // nothing.
    ASSERT_FALSE(expected.empty());
    RunOptions feed;
    feed.input = expected;
    // The same sed command serves as the pager below, so its effect on the expected text is
    // computed rather than spelled out.
    std::string paged = RunProgram({"sed", "s/^/paged:/"}, feed).out;
    struct Row {
        std::string what;
        std::vector<std::string> env;
        std::string out;
    } rows[] = {
        {"standard output", {}, expected},
        {"through the pager", {"TQPAGER=sed s/^/paged:/"}, paged},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RunOptions options;
        options.keepEnv = false;
        options.cwd = dir.Path();
        options.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "TMP=" + temp};
        options.env.insert(options.env.end(), row.env.begin(), row.env.end());
        RunResult r = RunProgram({Helper("clientuser_prog"), "diff", "a", "b"}, options);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // The -A option lists hidden names too, so a leftover file shows whatever it is called.
        EXPECT_EQ(RunProgram({"ls", "-A", temp}).out, "");
    }
}

// Files in a character set other than UTF-8 and the interface's are compared as UTF-8 copies
// and the difference is shown in the interface's set; GNU diff on iconv's copies is the oracle.
TEST(DefaultUi, BuiltInDiffOfFilesInAnotherCharacterSet) {
    TempDir dir("tqcharset");
    // A hexadecimal escape in C++ takes in every hex digit that follows. The letters after these
    // escapes are not hex digits, so each ends where it should; text such as "\xe9e" would need
    // the literal split in two.
    WriteFile(dir / "a", "caf\xe9\nna\xefve\nsame\n");
    WriteFile(dir / "b", "caf\xe9 cr\xe8me\nsame\nd\xe9j\xe0\n");
    std::string temp = dir / "tmp";
    RunProgram({"mkdir", temp});
    RunOptions at;
    at.cwd = dir.Path();
    ASSERT_EQ(RunShell("iconv -f ISO-8859-1 -t UTF-8 a > a8 && iconv -f ISO-8859-1 -t UTF-8 b > b8", at).status, 0);
    std::string inUtf8 = RunProgram({"diff", "a8", "b8"}, at).out;
    // The raw files are compared here, so the difference keeps the bytes of their own set.
    std::string inLatin1 = RunProgram({"diff", "a", "b"}, at).out;
    RunOptions feed;
    feed.input = inUtf8;
    std::string inCp850 = RunProgram({"iconv", "-f", "UTF-8", "-t", "CP850"}, feed).out;
    // The expected texts must differ from one another, or a missing or wrong conversion would go
    // unnoticed.
    ASSERT_NE(inUtf8, inLatin1);
    ASSERT_NE(inCp850, inLatin1);
    // The files are always iso8859-1 and only the interface's set varies. With "none" there is no
    // set to convert to, so the UTF-8 difference is shown as it is.
    struct Row {
        const char* interfaceSet;
        std::string out;
    } rows[] = {
        {"none", inUtf8},
        {"utf8", inUtf8},
        {"cp850", inCp850},
        {"iso8859-1", inLatin1},  // the interface's own set: nothing to convert
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.interfaceSet);
        RunOptions options;
        options.keepEnv = false;
        options.cwd = dir.Path();
        options.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "TMP=" + temp};
        RunResult r = RunProgram({Helper("clientuser_prog"), "udiff", "iso8859-1", row.interfaceSet, "a", "b"}, options);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(RunProgram({"ls", "-A", temp}).out, "");
    }
}

TEST(DefaultUi, WhatCountsAsATemplate) {
    // Some pair of percent signs must enclose a word without blanks. In "%a%%b%" the two middle
    // signs close one pair and open the next. A command that is no template gets the file names
    // added after it, as the tool tests above show.
    struct Row {
        const char* text;
        bool isTemplate;
    } rows[] = {
        {"mydiff %leftPath% %rightPath%", true},
        {"mydiff -x", false},
        {"mydiff 100% sure", false},          // an unpaired sign
        {"mydiff %left Path% b", false},      // a blank inside the only pair
        {"mydiff %a%%b%", true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(UserTool::IsTemplate(StrPtr(r.text)), r.isTemplate) << r.text;
}

// Records what the interface shows instead of writing it.
class RecordingUi : public ClientUser {
public:
    void WriteError(const char* text) override { err += text; }
    // The brackets are needed because += groups from the right. The level stays in front of the
    // text, so level '0' with "plain" is recorded as "0plain" and a newline.
    void WriteInfo(char level, const char* text) override { (out += level) += text; out += "\n"; }
    std::string out, err;
};

TEST(DefaultUi, AnEditedFileIsKeptOnlyWhenTheSpecificationWasNotCorrected) {
    TempDir dir("tqedit");
    ScopedEnv env;
    // The command true succeeds without touching the file, so the edit ends at once and needs no
    // terminal.
    env.Set("TQEDITOR", "true");
    // The message that follows the edit decides the file's fate. SpecNotCorrected and an unrelated
    // failure keep it; plain information and SpecError lead to its removal.
    struct Row {
        const char* what;
        const MessageId* message;
        bool kept;
    } rows[] = {
        {"not corrected", &MsgClient::SpecNotCorrected, true},
        {"other info", &MsgClient::HitReturn, false},
        {"specification error", &MsgClient::SpecError, false},
        {"other failure", &MsgClient::CantEditType, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string path = dir / "spec.txt";
        // Written anew for each row, since some rows end with the file deleted.
        WriteFile(path, "Description: x\n");
        RecordingUi ui;
        std::unique_ptr<FileSys> f(FileSys::Create(FileTypeText));
        f->Set(StrPtr(path.c_str()));
        Error e;
        ui.EditFile(f.get(), &e);
        ASSERT_FALSE(e.Test()) << Messages(e);
        // EditFile only remembers the path; nothing is removed until a message is reported.
        EXPECT_EQ(ui.KeptEditFile().Text(), path);
        Error message;
        message.Set(*row.message) << "x";
        ui.ReportMessage(&message);
        EXPECT_EQ(FileSys::FileExists(path.c_str()), row.kept);
        bool saidKept = ui.err.find("Edited File " + path + " kept due to errors.\n") != std::string::npos;
        // Checked both ways: the notice must appear when the file stays and must be absent when it
        // goes.
        EXPECT_EQ(saidKept, row.kept) << ui.err;
        // The path is forgotten in either case, so a later message cannot affect the same file
        // again.
        EXPECT_TRUE(ui.KeptEditFile().IsEmpty());
    }
}

TEST(DefaultUi, BinaryFilesAreComparedNotEdited) {
    TempDir dir("tqbin");
    // The length is given because the content starts with a zero byte, which would otherwise end
    // the string at once. The two files differ in their last byte alone.
    WriteFile(dir / "a", std::string("\0\1\2", 3));
    WriteFile(dir / "b", std::string("\0\1\3", 3));
    RecordingUi ui;
    std::unique_ptr<FileSys> a(FileSys::Create(FileTypeBinary)), b(FileSys::Create(FileTypeBinary)),
        out(FileSys::Create(FileTypeText));
    a->Set(StrPtr((dir / "a").c_str()));
    b->Set(StrPtr((dir / "b").c_str()));
    out->Set(StrPtr((dir / "out").c_str()));
    Error e;
    ui.EditFile(a.get(), &e);
    EXPECT_EQ(Messages(e), dir / "a" + " - can't edit this type of file!");
    // A fresh Error, because the first one already holds the refusal to edit.
    Error e2;
    ui.ShowDiff(a.get(), b.get(), out.get(), 0, "", &e2);
    EXPECT_FALSE(e2.Test()) << Messages(e2);
    EXPECT_EQ(ReadFile(dir / "out"), "(... files differ ...)\n");
}

TEST(DefaultUi, BrowserIsOpenedUnlessTheSettingSaysNo) {
    TempDir dir("tqweb");
    ASSERT_EQ(symlink(Helper("recordargs_prog").c_str(), (dir / "xdg-open").c_str()), 0);
    ScopedEnv env;
    env.Set("PATH", dir.Path() + ":" + std::getenv("PATH"));
    env.Set("TQT_RECORD", dir / "record");
    // Two spellings of a refusal in different case, then an empty value, which counts as no
    // refusal.
    for (const char* setting : {"No", "FALSE", ""}) {
        SCOPED_TRACE(setting);
        unlink((dir / "record").c_str());
        env.Set("TQUSEBROWSER", setting);
        RecordingUi ui;
        // The blank shows that the address reaches the opener as one argument.
        StrBuf url("https://example.invalid/a b");
        ui.OpenBrowser(&url);
        // The address is announced whether or not a browser is opened.
        EXPECT_EQ(ui.err, "Navigate to URL: https://example.invalid/a b\n");
        // The opener is left running when it is slow to end; give it time to write.
        bool opened = false;
        for (int i = 0; i < 200 && *setting == 0 && !opened; ++i) {
            opened = FileSys::FileExists((dir / "record").c_str()) && ReadFile(dir / "record").ends_with("--\n");
            if (!opened) usleep(50000);
        }
        EXPECT_EQ(FileSys::FileExists((dir / "record").c_str()), *setting == 0);
        if (opened) {
            EXPECT_EQ(ReadFile(dir / "record"), "[https://example.invalid/a b]\n--\n");
        }
    }
}

TEST(DefaultUi, SilentInterfaceKeepsTheErrorAndProgressNeedsSize) {
    Error kept;
    {
        // The interface and the reported error both go out of scope before the check, so the kept
        // error must stand on its own.
        ClientUserNULL ui(&kept);
        Error e;
        e.Set(MsgClient::SpecError) << "client";
        ui.ReportError(&e);
    }
    EXPECT_EQ(Messages(kept), "Error in client specification.");
    ClientUser ui;
    // A size of 1023 is too small for a progress display, and the caller gets a null pointer that
    // it must expect.
    EXPECT_EQ(ui.MakeProgressForSize(1, 1023), nullptr);
    EXPECT_EQ(ui.GetApiLevel(), 100);
}

}  // namespace
