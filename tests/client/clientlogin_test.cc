// Logging in against the Python stand-in server: the answers to prompts and challenges (checked
// against digests computed by Python's hashlib), the ticket file after login and logout, a server
// that names another server's ticket, and single sign-on through a recording program or handler.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/clientapi.h"
#include "client/clientuser.h"
#include "client/ssohandler.h"
#include "client/standin.h"
#include "support/passwordcipher.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "support/error.h"
#include "support/strdict.h"

using nlohmann::json;

namespace {

void SleepMs(int ms)
{
    struct timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    nanosleep(&t, nullptr);
}

const MessageId kNoInput = { MakeMessageCode(E_FAILED, 0, 0, 9, 2), "no input left" };

class LoginUi : public ClientUser {
public:
    using ClientUser::Ask;
    // Every question gets this same answer, so a script with several prompts sees one text typed
    // repeatedly.
    std::string answer = "s3cret";
    std::vector<std::string> asked;
    std::vector<std::string> shown;
    int showsTickets = -1;  // -1: as the base interface decides
    bool fails = false;     // every question fails, as at the end of input

    // The prompt is recorded before the failure is raised, so a failed question still counts as
    // asked. On failure the answer buffer is left untouched.
    void Ask(const StrPtr& prompt, StrBuf* a, int noEcho, Error* e) override
    {
        asked.push_back(std::string(prompt.Text()) + (noEcho ? " [noecho]" : ""));
        if (fails)
            e->Set(kNoInput);
        else
            a->Set(answer.c_str());
    }
    void ReportMessage(Error* e) override { Record(e); }
    void ReportError(Error* e) override { Record(e); }
    int ShowsTickets() override { return showsTickets < 0 ? ClientUser::ShowsTickets() : showsTickets; }

private:
    void Record(Error* e)
    {
        // Reports and errors land in the same list, so a test sees them in order of arrival but
        // cannot tell which of the two calls brought them.
        StrBuf text;
        e->Format(&text, 0);
        shown.push_back(text.Text());
    }
};

json Msg(const std::string& func, json vars = json::object())
{
    // The variables came in by value, so adding the function name does not touch the caller's
    // object.
    vars["func"] = func;
    return vars;
}

// The level travels as text in server2. It has to stand before the prompt or challenge it is meant
// to govern, since the client meets the messages of a script in order.
json Level(int level) { return Msg("protocol", { { "server2", std::to_string(level) } }); }

// One script against a fresh stand-in; the environment is set before the client reads it.
class LoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings from the environment of whoever runs the tests would otherwise supply a
        // password, user or port and change the answers. TQENVIRO is cleared here and then pointed
        // into the test's own directory.
        for (const char* name : { "TQPASSWD", "TQUSER", "TQLOGINSSO", "TQPORT", "TQCONFIG", "TQENVIRO" })
            env.Set(name, std::nullopt);
        env.Set("TQTICKETS", Tickets());
        env.Set("TQENVIRO", dir / "enviro");
    }

    std::string Tickets() const { return dir / "tickets"; }

    // A fresh stand-in with these scripts (lists of messages); its own address.
    std::string Start(const json& scripts)
    {
        server.reset();
        std::filesystem::remove(dir / "standin.log");
        server = std::make_unique<StandinServer>(dir.Path(), "serve", scripts);
        return server->Address();
    }

    // Runs one script as one command of a new connection.
    void RunOn(LoginUi& ui, const char* password = nullptr, int script = 0, const char* charset = "none")
    {
        // Noted before the connection is made, so that the wait at the end looks for the release2
        // of this run and not for one left by an earlier run.
        size_t seen = server->Messages().size();
        ClientApi api;
        api.SetPort(server->Address().c_str());
        api.SetUser("tqtuser");
        api.SetCharset(charset);
        // Without a password the setter is not called at all, which leaves the client to find one
        // in TQPASSWD or the ticket file.
        if (password)
            api.SetPassword(password);
        for (const auto& [name, value] : extraVars)
            api.SetExtraVar(StrPtr(name.c_str()), StrPtr(value.c_str()));
        Error e;
        api.Init(&e);
        EXPECT_FALSE(e.Test());
        // The script number is the command's one argument. SetArgv takes writable character
        // pointers, hence the named string whose buffer lives until Run has returned.
        std::string index = std::to_string(script);
        char* argv[] = { index.data() };
        api.SetArgv(1, argv);
        api.Run("script", &ui);
        errors = api.GetErrors();
        api.Final(&e);
        // The client can finish before the server's record of its last message can be read. The
        // wait is at most 100 times 50 ms, about five seconds, and running out of it is not
        // reported here.
        for (int i = 0; i < 100 && server->Find("release2", seen).is_null(); ++i)
            SleepMs(50);
    }

    // The variable of the server-received function, or "(none)".
    std::string Answer(const std::string& func, const std::string& var, size_t from = 0)
    {
        // The two fallback texts keep apart a message that never came and one that came without
        // the variable. An empty variable gives an empty string, which differs from both.
        json m = server->Find(func, from);
        return m.is_null() ? "(no " + func + ")" : m["vars"].value(var, std::string("(none)"));
    }

    // Members are destroyed in reverse order, so the server declared below is gone before its
    // directory is.
    TempDir dir{ "tqtlogin" };
    ScopedEnv env;
    std::unique_ptr<StandinServer> server;
    int errors = 0;
    std::vector<std::pair<std::string, std::string>> extraVars;
};

// Python expressions over hashlib: m(s) is MD5 as upper-case hex; v holds the values.
std::vector<std::string> Oracle(const json& values, const std::vector<std::string>& expressions)
{
    // Values and expressions go in as one JSON document on standard input, so nothing needs
    // quoting for a command line. Each result is printed on a line of its own and split again
    // below; a result with a line break in it would shift those that follow.
    static const char program[] =
        "import hashlib, json, sys\n"
        "d = json.load(sys.stdin)\n"
        "v = d['v']\n"
        "def m(s): return hashlib.md5(s.encode('utf-8')).hexdigest().upper()\n"
        "for e in d['e']: print(eval(e))\n";
    RunOptions o;
    o.input = json({ { "v", values }, { "e", expressions } }).dump();
    RunResult r = RunProgram({ "python3", "-c", program }, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(r.out.substr(at, nl - at));
    return out;
}

// The function is the name that the server's message gave in confirm, which the client uses for
// its reply.
struct Expect {
    const char* func;
    const char* var;
    std::string expression;  // Python; '(none)' for a variable that must be absent
};

struct LoginCase {
    const char* name;
    json messages;
    const char* password;         // given to the client, or null
    const char* envPassword;      // TQPASSWD, or null
    std::string tickets;          // the ticket file before the command ("@SELF@": the stand-in)
    std::string answer;           // what the user types
    // May be empty, as for the mangled answer asked again; then only the number of questions and
    // the error count are checked.
    std::vector<Expect> expect;
    int asked;
    const char* charset;          // the client's character set
};

// 32 upper-case hexadecimal digits, the same form as a password's MD5. In a challenge the ticket
// stands where the digest of the password would: m('TOK'+ticket) against m('TOK'+m('pw')).
const std::string kTicket = "0123456789ABCDEF0123456789ABCDEF";
const std::string kOther = "FEDCBA9876543210FEDCBA9876543210";

json Prompt(json vars)
{
    // A confirm given by the caller is kept, which lets two prompts of one script be answered
    // under different names. The argument must be a JSON object, because value() throws on
    // anything else.
    vars["confirm"] = vars.value("confirm", std::string("dm-Answer"));
    return Msg("client-Prompt", vars);
}

json Crypto(json vars)
{
    // Crypto({}) passes a JSON null, which this first assignment turns into an object. Unlike
    // Prompt, this overwrites a confirm or token given by the caller.
    vars["confirm"] = "dm-Login";
    vars["token"] = "TOK";
    return Msg("client-Crypto", vars);
}

// The position of a row is also the number of its script on the server, and the expectations are
// worked out in row order. A new row may go anywhere as long as the table is used in one piece.
std::vector<LoginCase> Cases()
{
    // With level 46 a digest answer has three steps: MD5 of the typed text, MD5 of that plus the
    // salt, MD5 of that plus the server's address. At level 28 the last step is missing, though
    // daddr is still sent. Truncation counts bytes after conversion: an e with an acute accent is
    // one byte in iso8859-1 and two in UTF-8, so 20 of them are cut to 16 bytes, which is 8
    // characters.
    return {
        // Prompts: the digest chain and its level gates.
        { "digest above 28 binds the address", { Level(46), Prompt({ { "data", "Password: " }, { "digest", "SALT" }, { "noecho", "" } }) },
          nullptr, nullptr, "", "s3cret",
          { { "dm-Answer", "data", "m(m(m('s3cret')+'SALT')+v['peer'])" }, { "dm-Answer", "daddr", "v['peer']" } }, 1, "none" },
        { "digest at 28", { Level(28), Prompt({ { "data", "Password: " }, { "digest", "SALT" } }) },
          nullptr, nullptr, "", "s3cret",
          { { "dm-Answer", "data", "m(m('s3cret')+'SALT')" }, { "dm-Answer", "daddr", "v['peer']" } }, 1, "none" },
        { "empty digest salt", { Level(46), Prompt({ { "data", "Password: " }, { "digest", "" } }) },
          nullptr, nullptr, "", "s3cret", { { "dm-Answer", "data", "m(m('s3cret')+v['peer'])" } }, 1, "none" },
        { "truncate cuts a digest answer to 16", { Level(28), Prompt({ { "data", "Password: " }, { "digest", "S" }, { "truncate", "" } }) },
          nullptr, nullptr, "", "abcdefghijklmnopqrstuvwxyz", { { "dm-Answer", "data", "m(m('abcdefghijklmnop')+'S')" } }, 1, "none" },
        { "a password question answers with its digest", { Prompt({ { "data", "Enter PASSWORD:" } }) },
          nullptr, nullptr, "", "s3cret", { { "dm-Answer", "data", "m('s3cret')" } }, 1, "none" },
        { "noecho answers with its digest", { Prompt({ { "data", "Code: " }, { "noecho", "" } }) },
          nullptr, nullptr, "", "s3cret", { { "dm-Answer", "data", "m('s3cret')" } }, 1, "none" },
        { "a question in dictionary form",
          { Prompt({ { "code0", std::to_string((1 << 28) | (1 << 16) | (6 << 10) | 1) },
                     { "fmt0", "Enter pass phrase for %who%:" }, { "who", "bob" } }) },
          nullptr, nullptr, "", "s3cret", { { "dm-Answer", "data", "m('s3cret')" } }, 1, "none" },
        { "an ordinary question answers in clear", { Prompt({ { "data", "Your name: " } }) },
          nullptr, nullptr, "", "alice", { { "dm-Answer", "data", "'alice'" } }, 1, "none" },
        { "an empty answer stays empty", { Prompt({ { "data", "Password: " }, { "digest", "S" } }) },
          nullptr, nullptr, "", "", { { "dm-Answer", "data", "''" } }, 1, "none" },
        { "noprompt re-sends a hashed answer without asking",
          { Prompt({ { "data", "Password: " }, { "digest", "A" } }),
            Prompt({ { "data", "Password: " }, { "digest", "B" }, { "noprompt", "" }, { "confirm", "dm-Again" } }) },
          nullptr, nullptr, "", "s3cret", { { "dm-Again", "data", "m(m(m('s3cret')+'B')+v['peer'])" } }, 1, "none" },
        // The last answer is never sent back in clear on request: the user is asked again.
        { "noprompt for a clear answer asks again",
          { Prompt({ { "data", "Your name: " } }),
            Prompt({ { "data", "Your name: " }, { "noprompt", "" }, { "confirm", "dm-Again" } }) },
          nullptr, nullptr, "", "alice", { { "dm-Again", "data", "'alice'" } }, 2, "none" },
        { "noprompt for a mangled answer asks again",
          { Prompt({ { "data", "New: " }, { "mangle", "K" } }),
            Prompt({ { "data", "New: " }, { "mangle", "K" }, { "noprompt", "" }, { "confirm", "dm-Again" } }) },
          nullptr, nullptr, "", "s3cret", {}, 2, "none" },

        // Challenges: password, ticket, explicit password, truncation and level gates.
        { "password above 28", { Level(46), Crypto({}) }, "pw", nullptr, "", "",
          { { "dm-Login", "token", "m(m('TOK'+m('pw'))+v['peer'])" }, { "dm-Login", "daddr", "v['peer']" },
            { "dm-Login", "token2", "'(none)'" } }, 0, "none" },
        { "password at 28", { Level(28), Crypto({}) }, "pw", nullptr, "", "",
          { { "dm-Login", "token", "m('TOK'+m('pw'))" } }, 0, "none" },
        { "truncate cuts a long password", { Level(28), Crypto({ { "truncate", "" } }) }, "0123456789abcdefXYZ", nullptr, "", "",
          { { "dm-Login", "token", "m('TOK'+m('0123456789abcdef'))" } }, 0, "none" },
        { "a ticket is used as it is, the explicit password beside it",
          { Level(46), Crypto({}) }, nullptr, "pw", "@SELF@=tqtuser:" + kTicket + "\n", "",
          { { "dm-Login", "token", "m(m('TOK'+'" + kTicket + "')+v['peer'])" },
            { "dm-Login", "token2", "m(m('TOK'+m('pw'))+v['peer'])" } }, 0, "none" },
        { "no password sends an empty token", { Level(46), Crypto({}) }, nullptr, nullptr, "", "",
          { { "dm-Login", "token", "''" } }, 0, "none" },
        { "the connected server's own name finds its ticket",
          { Level(46), Crypto({ { "serverAddress", "tcp:@SELF@" } }) }, nullptr, nullptr,
          "tcp:@SELF@=tqtuser:" + kTicket + "\n", "",
          { { "dm-Login", "token", "m(m('TOK'+'" + kTicket + "')+v['peer'])" } }, 0, "none" },
        // Another server's ticket is never used to answer this one.
        { "another server's name is ignored",
          { Level(46), Crypto({ { "serverAddress", "10.9.9.9:1666" } }) }, nullptr, "pw",
          "10.9.9.9:1666=tqtuser:" + kOther + "\n", "",
          { { "dm-Login", "token", "m(m('TOK'+m('pw'))+v['peer'])" }, { "dm-Login", "token2", "'(none)'" } }, 0, "none" },

        // Translation: the typed text is digested in the server's character set (UTF-8).
        { "translated digest answer", { Level(46), Prompt({ { "data", "Password: " }, { "digest", "S" } }) },
          nullptr, nullptr, "", "caf\xe9", { { "dm-Answer", "data", "m(m(m('caf\\u00e9')+'S')+v['peer'])" } }, 1,
          "iso8859-1" },
        { "translated answer cut after conversion",
          { Level(28), Prompt({ { "data", "Password: " }, { "digest", "S" }, { "truncate", "" } }) },
          nullptr, nullptr, "", std::string(20, '\xe9'), { { "dm-Answer", "data", "m(m('\\u00e9'*8)+'S')" } }, 1,
          "iso8859-1" },
        { "translated password is never cut", { Level(28), Crypto({ { "truncate", "" } }) },
          "\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9", nullptr, "", "",
          { { "dm-Login", "token", "m('TOK'+m('\\u00e9'*20))" } }, 0, "iso8859-1" },
    };
}

TEST_F(LoginTest, AnswersAsPythonComputesThem)
{
    std::vector<LoginCase> cases = Cases();
    json scripts = json::array();
    for (const LoginCase& c : cases)
        scripts.push_back(c.messages);
    // The ticket files may name the stand-in, whose port is known once it runs.
    std::string self = Start(scripts);
    std::vector<std::string> expressions;
    for (const LoginCase& c : cases)
        for (const Expect& x : c.expect)
            expressions.push_back(x.expression);
    // One Python process computes the answers for the whole table. That works because the peer
    // address is the same for every row.
    std::vector<std::string> want = Oracle({ { "peer", self } }, expressions);
    // The loop below indexes this list without a check, so a short list must end the test here.
    ASSERT_EQ(want.size(), expressions.size());

    // Runs through the flattened expectations in the order in which they were gathered. It has to
    // advance once for each expectation, also after a failed comparison, or later rows would be
    // held against the wrong digest.
    size_t next = 0;
    for (size_t row = 0; row < cases.size(); ++row) {
        const LoginCase& c = cases[row];
        SCOPED_TRACE(c.name);
        std::string tickets = c.tickets;
        // The placeholder is six characters long. The search starts from the beginning each time
        // and ends because an address does not contain the placeholder.
        for (size_t at; (at = tickets.find("@SELF@")) != std::string::npos;)
            tickets.replace(at, 6, self);
        // The previous row's tickets must not answer this row's challenge, and a row without
        // tickets runs with no file at all. TQPASSWD is likewise set or cleared for every row.
        std::filesystem::remove(Tickets());
        if (!tickets.empty())
            WriteFile(Tickets(), tickets, 0600);
        env.Set("TQPASSWD", c.envPassword ? std::optional<std::string>(c.envPassword) : std::nullopt);
        LoginUi ui;
        ui.answer = c.answer;
        size_t seen = server->Messages().size();
        RunOn(ui, c.password, int(row), c.charset);
        EXPECT_EQ(int(ui.asked.size()), c.asked);
        EXPECT_EQ(errors, 0);
        for (const Expect& x : c.expect)
            EXPECT_EQ(Answer(x.func, x.var, seen), want[next++]) << x.func << " " << x.var;
    }
}

// A question the user interface cannot put is still answered, empty, so that the server ends
// its exchange at once instead of waiting for its time-out; the user learns why.
TEST_F(LoginTest, AFailedQuestionIsAnsweredAtOnce)
{
    Start({ { Prompt({ { "data", "Password: " }, { "digest", "S" } }) },
            { Prompt({ { "data", "Your name: " } }) } });
    for (int script : { 0, 1 }) {
        SCOPED_TRACE(script);
        LoginUi ui;
        ui.fails = true;
        size_t seen = server->Messages().size();
        RunOn(ui, nullptr, script);
        // The variable must be present and empty. A missing one would read "(none)", and a digest
        // of the empty text would be 32 digits long, even for the first script, which asks for a
        // digest.
        EXPECT_EQ(Answer("dm-Answer", "data", seen), "");
        EXPECT_EQ(ui.shown, std::vector<std::string>{ "no input left" });
        EXPECT_EQ(errors, 1);
    }
}

// Types a password at the terminal user interface through a pseudo-terminal and reports whether
// echo was off while it was read.
const char kPtyPassword[] = R"(
import os, pty, select, subprocess, sys, time
master, slave = pty.openpty()
p = subprocess.Popen(sys.argv[1:], stdin=slave, stdout=slave, stderr=slave, close_fds=True)
seen = b""
end = time.time() + 30
while b"Password: " not in seen:
    r, _, _ = select.select([master], [], [], max(0, end - time.time()))
    if not r:
        sys.exit("timed out; saw %r" % seen)
    seen += os.read(master, 4096)
def echo():
    words = subprocess.run(["stty", "-a"], stdin=slave, capture_output=True, text=True).stdout.split()
    return "-echo" if "-echo" in words else "echo"
during = echo()
while during != "-echo" and time.time() < end:
    time.sleep(0.02)
    during = echo()
os.write(master, b"s3cret\n")
p.wait(timeout=30)
os.close(slave)
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
print(during)
print(repr(seen))
)";

TEST_F(LoginTest, APasswordTypedAtTheTerminalIsNotEchoed)
{
    std::string self = Start({ { Prompt({ { "data", "Password: " }, { "noecho", "" }, { "digest", "S" } }) } });
    WriteFile(dir / "type.py", kPtyPassword);
    // The program runs the client in a process of its own, with the address and the script number
    // as arguments. RunOn is not involved, so the wait for release2 is repeated below.
    RunResult r = RunProgram({ "python3", dir / "type.py", std::string(TQ_TEST_HELPER_DIR "/clientterminal_prog"),
                               self, "0" });
    ASSERT_EQ(r.status, 0) << r.err;
    // First the echo state during the question, then everything the terminal showed. After the
    // prompt comes only a line end, which the terminal turns from \n into \r\n; an echoed password
    // would stand between the two.
    EXPECT_EQ(r.out, "-echo\nb'Password: \\r\\n'\n");
    for (int i = 0; i < 100 && server->Find("release2").is_null(); ++i)
        SleepMs(50);
    std::vector<std::string> want = Oracle({ { "peer", self } }, { "m(m(m('s3cret')+'S')+v['peer'])" });
    EXPECT_EQ(Answer("dm-Answer", "data"), want.at(0));
}

std::string Mode(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    char text[8];
    // The mask drops the file type and keeps at most four octal digits, which fit the buffer with
    // the closing zero. There is no leading zero: 0400 reads "400".
    std::snprintf(text, sizeof text, "%o", unsigned(st.st_mode & 07777));
    return text;
}

// Login files the ticket under the address connected to (whatever address the server names
// for itself), after which the ticket answers the next challenge; logout removes only it.
TEST_F(LoginTest, TicketFileAfterLoginAndLogout)
{
    // The challenge follows in the same connection, so it shows that the new ticket is used at
    // once and not only by the next command.
    json login = { Msg("client-SetPassword", { { "data", kTicket }, { "data2", "login" }, { "user", "tqtuser" },
                                               { "serverAddress", "10.9.9.9:1666" } }),
                   Level(46), Crypto({}) };
    json logout = { Msg("client-SetPassword", { { "data", "-" }, { "data2", "logout" }, { "user", "tqtuser" },
                                                { "serverAddress", "10.9.9.9:1666" } }) };
    std::string self = Start({ login, logout });
    std::string other = "10.9.9.9:1666=tqtuser:" + kOther + "\n";
    WriteFile(Tickets(), other, 0600);

    LoginUi ui;
    RunOn(ui, nullptr, 0);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(ReadFile(Tickets()), other + self + "=tqtuser:" + kTicket + "\n");
    EXPECT_EQ(Mode(Tickets()), "400");
    std::vector<std::string> want = Oracle({ { "peer", self } }, { "m(m('TOK'+'" + kTicket + "')+v['peer'])" });
    EXPECT_EQ(Answer("dm-Login", "token"), want.at(0));

    size_t seen = server->Messages().size();
    LoginUi again;
    RunOn(again, nullptr, 1);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(ReadFile(Tickets()), other);
    EXPECT_EQ(Mode(Tickets()), "400");
    EXPECT_FALSE(server->Find("release2", seen).is_null());
}

TEST_F(LoginTest, TicketFiledUnderTheServersOwnNameForThisConnection)
{
    // The port is not known until Start returns, so the script can carry only the placeholder.
    std::string self = Start({ { Msg("client-SetPassword", { { "data", kTicket }, { "data2", "login" },
                                                            { "user", "tqtuser" }, { "serverAddress", "@SELF@" } }) } });
    (void)self;
    LoginUi ui;
    RunOn(ui);
    EXPECT_EQ(ReadFile(Tickets()), server->Address() + "=tqtuser:" + kTicket + "\n");
}

// The default interface shows the ticket to its user; one that turns tickets off never does.
TEST_F(LoginTest, ATicketIsShownUnlessTheInterfaceRefuses)
{
    Start({ { Msg("client-SetPassword", { { "data", kTicket }, { "output", "" }, { "data2", "login" } }) } });
    for (int asks : { -1, 0, 1 }) {
        SCOPED_TRACE(asks);
        LoginUi ui;
        ui.showsTickets = asks;
        RunOn(ui);
        // Both -1, where the base class decides, and 1 show the ticket; 0 leaves the list empty.
        EXPECT_EQ(ui.shown, asks ? std::vector<std::string>{ kTicket } : std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(Tickets()));  // shown or not, never stored
    }
}

TEST_F(LoginTest, PasswordFromTheServerIsNotSaved)
{
    // Without data2 the text is taken as a password for this connection. The challenge that
    // follows is answered with m('TOK'+m('newpass')), without the address step because the level
    // is 28.
    Start({ { Msg("client-SetPassword", { { "data", "newpass" } }), Level(28), Crypto({}) } });
    LoginUi ui;
    RunOn(ui);
    EXPECT_EQ(errors, 0);
    std::vector<std::string> want = Oracle(json::object(), { "m('TOK'+m('newpass'))" });
    EXPECT_EQ(Answer("dm-Login", "token"), want.at(0));
    EXPECT_FALSE(std::filesystem::exists(Tickets()));
}

// The program's words keep their places whatever the server's values hold: no shell, no split.
TEST_F(LoginTest, SsoProgramGetsItsWordsAndTheData)
{
    // The script writes its arguments in brackets, one to a line, so that a word split in two
    // would show. It saves its standard input and ends with the status the test chose, which gives
    // pass for 0 and fail for 3.
    WriteFile(dir / "sso.sh",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$SSO_DIR/argv\"\n"
              "cat > \"$SSO_DIR/stdin\"\n"
              "printf 'sso-answer'\n"
              "exit \"$SSO_STATUS\"\n",
              0755);
    env.Set("SSO_DIR", dir.Path());
    env.Set("TQLOGINSSO", dir / "sso.sh --port=%TQPORT% %ssoArgs% \"%user% x\" %data%");
    // Blanks, a semicolon, a command substitution and quotes, all in one value. If a shell read
    // it, the touch would leave the file "pwned"; if it were split into words, argv would have
    // more than four lines.
    std::string hostile = "a b; touch " + dir / "pwned" + " $(id) \"q\"";
    std::string self = Start({ { Msg("client-SSO", { { "confirm", "dm-Sso" }, { "ssoArgs", hostile },
                                                   { "user", "bob" }, { "data", "in put" } }) } });
    struct Row {
        const char* exitStatus;
        const char* status;
    } rows[] = { { "0", "pass" }, { "3", "fail" } };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.exitStatus);
        env.Set("SSO_STATUS", r.exitStatus);
        size_t seen = server->Messages().size();
        LoginUi ui;
        RunOn(ui);
        EXPECT_EQ(ReadFile(dir / "argv"), "[--port=" + self + "]\n[" + hostile + "]\n[bob x]\n[in put]\n");
        EXPECT_EQ(ReadFile(dir / "stdin"), "in put");
        EXPECT_EQ(Answer("dm-Sso", "status", seen), r.status);
        // The program's output is sent back whether it succeeded or failed.
        EXPECT_EQ(Answer("dm-Sso", "sso", seen), "sso-answer");
        EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    }

    env.Set("TQLOGINSSO", std::nullopt);
    size_t seen = server->Messages().size();
    LoginUi ui;
    RunOn(ui);
    EXPECT_EQ(Answer("dm-Sso", "status", seen), "unset");
    EXPECT_EQ(Answer("dm-Sso", "sso", seen), "");
}

// Returns a fixed result and text and notes what it was given. The note goes through a pointer to
// a string of the test, which is declared before the user interface and so outlives it.
class FixedSso : public SsoHandler {
public:
    FixedSso(int r, std::string t, std::string* seen) : result(r), text(std::move(t)), seenVars(seen) {}
    int Authorize(StrDict* vars, int maxLength, StrBuf* out) override
    {
        // A variable that is absent is written as "-", so the expected "[] []" means that data and
        // ssoArgs are handed over empty even though the server's message had neither.
        StrPtr* port = vars->GetVar("TQPORT");
        StrPtr* data = vars->GetVar("data");
        StrPtr* args = vars->GetVar("ssoArgs");
        *seenVars = std::string(port ? port->Text() : "-") + " [" + (data ? data->Text() : "-") + "] [" +
                    (args ? args->Text() : "-") + "] " + std::to_string(maxLength);
        out->Set(text.c_str());
        return result;
    }

private:
    int result;
    std::string text;
    std::string* seenVars;
};

TEST_F(LoginTest, SsoHandlerDecides)
{
    // Level 46 is where Exit gets a status of its own; at 45 it goes out as a failure with a fixed
    // text. Unset drops the handler's text. The unknown result 9 sends the text but no status. A
    // text of 200000 characters exceeds the 131072 that the handler is told as its limit, and is
    // recorded with that length.
    struct Row {
        int level;
        int result;
        std::string text;
        const char* status;
        std::string sso;
    } rows[] = {
        { 45, SsoHandler::Exit, "x", "fail", "Client aborted SSO" },
        { 46, SsoHandler::Exit, "x", "exit", "" },
        { 46, SsoHandler::Pass, "ok", "pass", "ok" },
        { 46, SsoHandler::Fail, "no", "fail", "no" },
        { 46, SsoHandler::Unset, "x", "unset", "" },
        { 46, SsoHandler::Pass, std::string(200000, 'a'), "pass", "<131072 bytes>" },
        { 46, 9, "odd", "(none)", "odd" },
        { 46, SsoHandler::UseProgram, "x", "unset", "" },  // no TQLOGINSSO
    };
    json scripts = json::array();
    for (const Row& r : rows)
        scripts.push_back({ Level(r.level), Msg("client-SSO", { { "confirm", "dm-Sso" } }) });
    std::string self = Start(scripts);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(i);
        size_t seen = server->Messages().size();
        std::string vars;
        LoginUi ui;
        // Each row gets a new interface and a new handler, so that no result carries over to the
        // next connection.
        ui.SetSsoHandler(new FixedSso(r.result, r.text, &vars));
        RunOn(ui, nullptr, int(i));
        EXPECT_EQ(vars, self + " [] [] 131072");
        EXPECT_EQ(Answer("dm-Sso", "status", seen), r.status);
        EXPECT_EQ(Answer("dm-Sso", "sso", seen), r.sso);
    }
}

// Two ways into the cipher: plain text of any length for a mangled answer, and a digest already in
// hexadecimal for the mask of a ticket.
std::string Cipher(const std::string& text, const std::string& key, bool hexInput)
{
    PasswordCipher cipher;
    cipher.Init();
    StrBuf in(StrPtr(text.c_str())), out;
    Error e;
    if (hexInput)
        cipher.Transform(in, StrPtr(key.c_str()), out, 0, 1, &e);
    else
        cipher.TransformAll(StrPtr(text.c_str()), StrPtr(key.c_str()), out, &e);
    EXPECT_FALSE(e.Test());
    return out.Text();
}

std::string XorHex(const std::string& a, const std::string& b)
{
    StrBuf x(StrPtr(a.c_str())), y(StrPtr(b.c_str()));
    Error e;
    // The result replaces the first argument. XOR undoes itself, so the same call that masks a
    // ticket here is what restores it: (a ^ b) ^ b is a.
    PasswordCipher::XorHex(x, y, &e);
    EXPECT_FALSE(e.Test());
    return x.Text();
}

// A new password is sent under a cipher keyed by the mangle value, the user and (once) the
// digest of the password typed before; the keys come from Python, the cipher is the library's.
TEST_F(LoginTest, MangledAnswersAndTheirKeys)
{
    Start({ { Level(46), Prompt({ { "data", "Password: " }, { "digest", "" } }),
              Prompt({ { "data", "New: " }, { "mangle", "K" }, { "user", "bob" }, { "data2", "" }, { "confirm", "dm-New" } }),
              Prompt({ { "data", "Again: " }, { "mangle", "K" }, { "user", "bob" }, { "confirm", "dm-Again" } }) } });
    LoginUi ui;
    RunOn(ui);
    EXPECT_EQ(errors, 0);
    // The interface types s3cret at all three questions. The first mangled answer is keyed by
    // m('Kbob'+m('s3cret')), the second by m('Kbob') alone, so the earlier password's digest must
    // not enter the key again.
    std::vector<std::string> keys = Oracle(json::object(), { "m('Kbob'+m('s3cret'))", "m('Kbob')" });
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(Answer("dm-New", "data"), Cipher("s3cret", keys[0], false));
    EXPECT_EQ(Answer("dm-Again", "data"), Cipher("s3cret", keys[1], false));
}

// A ticket may arrive masked under the digest of the password just typed.
TEST_F(LoginTest, MaskedTicketIsUnmaskedWithTheTypedPassword)
{
    std::string digest = "00112233445566778899AABBCCDDEEFF";
    std::vector<std::string> key = Oracle(json::object(), { "m('s3cret')" });
    // The mask is the digest enciphered under m('s3cret'), as long as the ticket. The prompt has
    // to come before the ticket in the script, because the password typed there gives the client
    // this key.
    std::string masked = XorHex(kTicket, Cipher(digest, key.at(0), true));
    std::string self = Start({ { Level(46), Prompt({ { "data", "Password: " }, { "digest", "S" } }),
                                 Msg("client-SetPassword", { { "data", masked }, { "digest", digest }, { "data2", "login" },
                                                             { "user", "tqtuser" } }) } });
    LoginUi ui;
    RunOn(ui);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(ReadFile(Tickets()), self + "=tqtuser:" + kTicket + "\n");
}

// A server in front of another passes on its own name and the digest of its own password.
TEST_F(LoginTest, RelayedChallengeCarriesTheServerPart)
{
    // These must be in place before RunOn, which hands them to the client ahead of Init.
    extraVars = { { "svrname", "Edge" }, { "ipaddr", "10.1.1.1" }, { "password", "edgepw" }, { "serverType", "proxy" } };
    std::string self = Start({ { Level(46), Msg("client-Crypto", { { "confirm", "dm-Login" }, { "token", "TOK" } }) } });
    LoginUi ui;
    RunOn(ui, "pw");
    // The user's own token is computed as without a relay. The relay's part is one MD5 over its
    // name, its password, the token and the address joined together: 'Edge', 'edgepw', 'TOK' and
    // the peer.
    std::vector<std::string> want = Oracle({ { "peer", self } }, { "m(m('TOK'+m('pw'))+v['peer'])", "m('Edgeedgepw'+'TOK'+v['peer'])" });
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(Answer("dm-Login", "token"), want[0]);
    EXPECT_EQ(Answer("dm-Login", "caddr"), "10.1.1.1");
    EXPECT_EQ(Answer("dm-Login", "svrname0"), "Edge");
    EXPECT_EQ(Answer("dm-Login", "daddr0"), self);
    EXPECT_EQ(Answer("dm-Login", "dhash0"), want[1]);
    EXPECT_EQ(Answer("dm-Login", "serverType0"), "proxy");
    // No server ID was set, so the variable must be left out and not sent empty.
    EXPECT_EQ(Answer("dm-Login", "serverID0"), "(none)");
}

} // namespace
