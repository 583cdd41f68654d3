#include "support/ticketfile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/strbuf.h"

namespace {

struct CaseModeScope {
    explicit CaseModeScope(int mode) : saved(CaseMode) { CaseMode = mode; }
    ~CaseModeScope() { CaseMode = saved; }
    int saved;
};

std::string Text(const char* s) { return s ? s : "(null)"; }

int ModeOf(const std::string& path) {
    struct stat sb;
    return ::lstat(path.c_str(), &sb) == 0 ? int(sb.st_mode & 07777) : -1;
}

std::string Update(const std::string& path, const char* port, const char* user, const char* ticket,
                   int remove = 0) {
    StrBuf p(path.c_str());
    TicketFile f(p);
    Error e;
    f.Update(StrPtr(port), StrPtr(user), StrPtr(ticket), remove, &e);
    StrBuf text;
    e.Format(&text);
    return text.Text();
}

std::string Find(const std::string& path, const char* port, const char* user) {
    StrBuf p(path.c_str());
    TicketFile f(p);
    return Text(f.Find(StrPtr(port), StrPtr(user)));
}

TEST(TicketFile, ParseLine) {
    struct Case {
        const char* line;
        bool ok;
        const char* port;
        const char* user;
        const char* ticket;
    };
    const Case cases[] = {
        {"host:1666=bob:ABC", true, "host:1666", "bob", "ABC"},
        {"host:1666=b:o:b:ABC", true, "host:1666", "b:o:b", "ABC"},  // last ':' for users
        {"ssl:h:1666=******:AA:BB:CC", true, "ssl:h:1666", "******", "AA:BB:CC"},
        {"ssl:h:1666=**++**:AA:BB", true, "ssl:h:1666", "**++**", "AA:BB"},
        {"ssl:h:1666=++++++:AA:BB", true, "ssl:h:1666", "++++++", "AA:BB"},
        {"a=b=c:d", true, "a", "b=c", "d"},  // first '=' only
        {"h:1=u:", true, "h:1", "u", ""},
        {"no equals sign:x", false, "", "", ""},
        {"h:1=no colon", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const Case& c : cases) {
        TicketEntry t;
        ASSERT_EQ(TicketFile::ParseLine(StrPtr(c.line), t), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(t.port, StrPtr(c.port)) << c.line;
        EXPECT_EQ(t.user, StrPtr(c.user)) << c.line;
        EXPECT_EQ(t.ticket, StrPtr(c.ticket)) << c.line;
    }
}

// A line is parsed from its own bytes only: nothing past its length is read, which the
// sanitizer build checks on a heap copy without a terminator.
TEST(TicketFile, ParseLineReadsOnlyTheLine) {
    for (const char* text : {"h:1=**", "h:1=**++*", "h:1=+++++", "h:1=", "=*"}) {
        size_t n = std::strlen(text);
        std::unique_ptr<char[]> exact(new char[n]);
        std::memcpy(exact.get(), text, n);
        TicketEntry t;
        EXPECT_FALSE(TicketFile::ParseLine(StrPtr(exact.get(), int(n)), t)) << text;
    }
}

// Lines as a model of the format reads them: every '\n' ends one, whatever its length.
// A line longer than the reader's buffer holds no entry, and its tail (which may look like
// an entry) none either; the lines after it read as they are and survive a rewrite.
TEST(TicketFile, LineLongerThanTheBufferPlantsNothing) {
    TempDir dir;
    std::string path = dir / "tickets";
    const std::string tail = "h:2=eve:FORGED";
    for (size_t pad : {size_t(65536 - 8), size_t(65536 - 8 - 5), size_t(3 * 65536)}) {
        SCOPED_TRACE(pad);
        WriteFile(path, "h:0=ann:FIRST\nh:1=bob:" + std::string(pad, 'A') + tail + "\nh:3=ann:T3\nh:4=cy:LAST", 0600);
        EXPECT_EQ(Find(path, "h:0", "ann"), "FIRST");
        EXPECT_EQ(Find(path, "h:2", "eve"), "(null)");
        EXPECT_EQ(Find(path, "h:1", "bob"), "(null)");
        EXPECT_EQ(Find(path, "h:3", "ann"), "T3");
        EXPECT_EQ(Find(path, "h:4", "cy"), "LAST") << "a last line without its line end";
        ASSERT_EQ(Update(path, "h:5", "dan", "T5"), "");
        EXPECT_EQ(ReadFile(path), "h:0=ann:FIRST\nh:3=ann:T3\nh:4=cy:LAST\nh:5=dan:T5\n");
        ::unlink(path.c_str());
    }
    // An entry the reader could not take back whole is refused, and the file stays as it was.
    ASSERT_EQ(Update(path, "h:1", "bob", "T1"), "");
    std::string before = ReadFile(path);
    EXPECT_EQ(Update(path, "h:2", "eve", std::string(65536, 'X').c_str()),
              "Ticket file entries cannot be longer than 65536 bytes.");
    EXPECT_EQ(ReadFile(path), before);
    std::string fits(65536 - std::strlen("h:2=eve:"), 'X');
    EXPECT_EQ(Update(path, "h:2", "eve", fits.c_str()), "");
    EXPECT_EQ(Find(path, "h:2", "eve"), fits);
}

TEST(TicketFile, FindMatchesByPortAndUser) {
    TempDir dir;
    std::string path = dir / "tickets";
    WriteFile(path,
              "localhost:1666=bob:LOCAL\r\n"
              "host:1666=bob:HOSTBOB\r\n"
              "host:1666=Ann:HOSTANN\n"
              "any:1=******:ANY\n"
              "broken line\n"
              "last:1=eve:NOEOL");
    CaseModeScope exact(0);
    struct Case {
        const char* port;
        const char* user;
        const char* ticket;
    };
    const Case cases[] = {
        {"1666", "bob", "LOCAL"},      // no ':' means localhost
        {"HOST:1666", "bob", "HOSTBOB"},  // ports ignore case
        {"host:1666", "Ann", "HOSTANN"},
        {"host:1666", "ann", "(null)"},   // users follow the case mode
        {"host:1666", "******", "HOSTBOB"},  // any user: the first entry of the port
        {"any:1", "whoever", "ANY"},
        {"last:1", "eve", "NOEOL"},
        {"host:1667", "bob", "(null)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Find(path, c.port, c.user), c.ticket) << c.port << " " << c.user;
    CaseModeScope folded(1);
    EXPECT_EQ(Find(path, "host:1666", "ann"), "HOSTANN");
    EXPECT_EQ(Find(dir / "missing", "host:1666", "bob"), "(null)");
}

TEST(TicketFile, UpdateRewritesOwnerReadOnly) {
    TempDir dir;
    std::string path = dir / "tickets";
    ASSERT_EQ(Update(path, "host:1666", "bob", "T1"), "");
    ASSERT_EQ(Update(path, "1666", "ann", "T2"), "");
    ASSERT_EQ(Update(path, "HOST:1666", "bob", "T3"), "") << "replaces bob's ticket in place";
    EXPECT_EQ(ReadFile(path), "host:1666=bob:T3\nlocalhost:1666=ann:T2\n");
    EXPECT_EQ(ModeOf(path), 0400);

    ASSERT_EQ(Update(path, "host:1666", "bob", "", 1), "");
    ASSERT_EQ(Update(path, "host:1666", "nobody", "", 1), "") << "removing a missing entry is no error";
    EXPECT_EQ(ReadFile(path), "localhost:1666=ann:T2\n");
    ASSERT_EQ(Update(path, "1666", "ann", "", 1), "");
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_EQ(ModeOf(path), 0400);

    StrBuf p(path.c_str());
    StrBuf listing;
    ASSERT_EQ(Update(path, "h:1", "ann", "A"), "");
    ASSERT_EQ(Update(path, "h:2", "bob", "B"), "");
    ASSERT_EQ(Update(path, "h:3", "Ann", "C"), "");
    TicketFile(p).ListAll(listing);
    EXPECT_EQ(std::string(listing.Text()), "h:1 (ann) A\nh:2 (bob) B\nh:3 (Ann) C\n");
    listing.Clear();
    TicketFile(p).ListForUser(StrPtr("ann"), listing);
    EXPECT_EQ(std::string(listing.Text()), "h:1 A\n");

    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const std::string& n : {std::string("tickets"), std::string("tickets.lck")})
        if (ModeOf(dir / n) >= 0) names.push_back(n);
    EXPECT_EQ(names, std::vector<std::string>{"tickets"});
}

// Trust entries keep their colon-separated fingerprints through a rewrite; a key
// recorded as new ("++++++") is promoted to trusted ("**++**") by removal and a
// second update, each through its own object.
TEST(TicketFile, TrustEntries) {
    TempDir dir;
    std::string path = dir / "trust";
    const char* fp = "AA:BB:CC:DD";
    ASSERT_EQ(Update(path, "ssl:h:1666", "++++++", fp), "");
    EXPECT_EQ(Find(path, "ssl:h:1666", "++++++"), fp);
    EXPECT_EQ(Find(path, "ssl:h:1666", "**++**"), "(null)");
    ASSERT_EQ(Update(path, "ssl:h:1666", "++++++", "", 1), "");
    ASSERT_EQ(Update(path, "ssl:h:1666", "**++**", fp), "");
    ASSERT_EQ(Update(path, "ssl:other:1", "******", "11:22"), "");
    EXPECT_EQ(ReadFile(path), "ssl:h:1666=**++**:AA:BB:CC:DD\nssl:other:1=******:11:22\n");
    EXPECT_EQ(Find(path, "ssl:h:1666", "**++**"), fp);
    EXPECT_EQ(Find(path, "SSL:OTHER:1", "**++**"), "11:22") << "a key for any user";
}

TEST(TicketFile, UnusableUpdatesReportErrors) {
    TempDir dir;
    std::string path = dir / "tickets";
    EXPECT_NE(Update(dir.Path(), "h:1", "bob", "T"), "") << "a directory";
    EXPECT_NE(Update("", "h:1", "bob", "T"), "") << "an empty path";
    EXPECT_NE(Update(path, "h:1", "bob", "T\nh:2=eve:X"), "") << "a line break would forge an entry";
    EXPECT_EQ(ModeOf(path), -1);

    StrBuf p(path.c_str());
    TicketFile f(p);
    Error e;
    f.Update(StrPtr("h:1"), StrPtr("bob"), StrPtr("T"), 0, &e);
    ASSERT_FALSE(e.Test());
    f.Update(StrPtr("h:1"), StrPtr("bob"), StrPtr("U"), 0, &e);
    EXPECT_TRUE(e.Test()) << "one object serves one operation";
    EXPECT_EQ(ReadFile(path), "h:1=bob:T\n");
    EXPECT_EQ(Text(f.Find(StrPtr("h:1"), StrPtr("bob"))), "(null)");
}

// The system calls of one update, traced with strace under umask 0: the temporary
// file is created exclusively, without following a link, 0600, is never opened by
// its name again (it is written through the descriptor that created it, and its mode
// set through that descriptor), and no chmod ever opens a file to group or others;
// the old file is replaced only after the temporary one is closed owner read-only.
TEST(TicketFile, TracedUpdateNeverExposesTickets) {
    if (RunShell("command -v strace").status != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    std::string path = dir / "tickets";
    WriteFile(path, "old:1=ann:OLD\n", 0400);
    std::string log = dir / "trace.log";
    RunOptions traced;
    traced.env = EnvironmentWithoutLeakCheck();  // the leak checker cannot run under a tracer
    RunResult r = RunShell("umask 0; strace -f -qq -y -e trace=openat,chmod,fchmod,rename -o " + ShellQuote(log) + " " +
                           ShellQuote(std::string(TQ_TEST_HELPER_DIR "/ticketfile_prog")) + " " +
                           ShellQuote(path) + " h:1 bob T", traced);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(path), "old:1=ann:OLD\nh:1=bob:T\n");

    std::string trace = ReadFile(log);
    std::string tempPrefix = dir.Path() + "/tmp.";  // quoted as a path, or after '<' as a descriptor's file
    std::vector<std::string> steps;
    std::set<std::string> created;
    size_t at = 0;
    for (size_t end; (end = trace.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = trace.substr(at, end - at);
        if (line.find(dir.Path()) == std::string::npos) continue;
        size_t q = line.find(tempPrefix);
        std::string temp = q == std::string::npos ? "" : line.substr(q, line.find_first_of("\">", q) - q);
        if (line.find("openat(") != std::string::npos && !temp.empty()) {
            EXPECT_TRUE(created.insert(temp).second) << "opened again by name: " << line;
            EXPECT_NE(line.find("O_EXCL|O_NOFOLLOW"), std::string::npos) << line;
            EXPECT_NE(line.find(", 0600)"), std::string::npos) << line;
            steps.push_back("create temp");
        }
        if (line.find("chmod(") != std::string::npos && !temp.empty()) {
            EXPECT_NE(line.find("fchmod("), std::string::npos) << "the temporary file's mode goes through its descriptor: " << line;
        }
        if (line.find("chmod(") != std::string::npos && line.find(".lck") == std::string::npos) {
            size_t comma = line.rfind(", 0");
            ASSERT_NE(comma, std::string::npos) << line;
            int mode = std::stoi(line.substr(comma + 2), nullptr, 8);
            EXPECT_EQ(mode & 077, 0) << line;
            steps.push_back(temp.empty() ? "chmod file" : "chmod temp");
        }
        if (line.find("rename(") != std::string::npos) steps.push_back("rename");
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"create temp", "chmod temp", "rename", "chmod file"})) << trace;
}

// Group and other bits of any file in the directory but the lock file.
std::set<std::string> OpenToOthers(const std::string& dir) {
    std::set<std::string> found;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return found;
    while (dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == ".." || name.ends_with(".lck")) continue;
        int mode = ModeOf(dir + "/" + name);
        if (mode > 0 && (mode & 077)) found.insert(name + " " + std::to_string(mode));
    }
    ::closedir(d);
    return found;
}

// Several processes add entries to one file at once while this process watches the
// directory: no entry may be lost and no file may ever be open to group or others.
TEST(TicketFile, ConcurrentWritersLoseNothing) {
    TempDir dir;
    std::string path = dir / "tickets";
    mode_t savedMask = ::umask(0);  // any file created without an explicit mode would show
    constexpr int kWriters = 3, kEach = 4;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < kEach; ++i) {
                std::string port = "h" + std::to_string(w) + ":" + std::to_string(i);
                failed |= Update(path, port.c_str(), "bob", "T") != "";
            }
            ::_exit(failed);
        }
        pids.push_back(pid);
    }
    std::set<std::string> exposed;
    for (size_t running = pids.size(); running;) {
        auto seen = OpenToOthers(dir.Path());
        exposed.insert(seen.begin(), seen.end());
        for (pid_t& pid : pids) {
            int status;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                pid = 0;
                --running;
            }
        }
    }
    ::umask(savedMask);
    EXPECT_TRUE(exposed.empty()) << *exposed.begin();
    StrBuf p(path.c_str());
    StrBuf listing;
    TicketFile(p).ListAll(listing);
    std::string text = listing.Text();
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kEach; ++i) {
            std::string line = "h" + std::to_string(w) + ":" + std::to_string(i) + " (bob) T\n";
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
    EXPECT_EQ(ModeOf(path), 0400);
}

} // namespace
