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

class LoginUi : public ClientUser {
public:
    using ClientUser::Ask;
    std::string answer = "s3cret";
    std::vector<std::string> asked;
    std::vector<std::string> shown;
    int showsTickets = 0;

    void Ask(const StrPtr& prompt, StrBuf* a, int noEcho, Error*) override
    {
        asked.push_back(std::string(prompt.Text()) + (noEcho ? " [noecho]" : ""));
        a->Set(answer.c_str());
    }
    void ReportMessage(Error* e) override { Record(e); }
    void ReportError(Error* e) override { Record(e); }
    int ShowsTickets() override { return showsTickets; }

private:
    void Record(Error* e)
    {
        StrBuf text;
        e->Format(&text, 0);
        shown.push_back(text.Text());
    }
};

json Msg(const std::string& func, json vars = json::object())
{
    vars["func"] = func;
    return vars;
}

json Level(int level) { return Msg("protocol", { { "server2", std::to_string(level) } }); }

// One script against a fresh stand-in; the environment is set before the client reads it.
class LoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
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
    void RunOn(LoginUi& ui, const char* password = nullptr, int script = 0)
    {
        size_t seen = server->Messages().size();
        ClientApi api;
        api.SetPort(server->Address().c_str());
        api.SetUser("tqtuser");
        api.SetCharset("none");
        if (password)
            api.SetPassword(password);
        Error e;
        api.Init(&e);
        EXPECT_FALSE(e.Test());
        std::string index = std::to_string(script);
        char* argv[] = { index.data() };
        api.SetArgv(1, argv);
        api.Run("script", &ui);
        errors = api.GetErrors();
        api.Final(&e);
        for (int i = 0; i < 100 && server->Find("release2", seen).is_null(); ++i)
            SleepMs(50);
    }

    // The variable of the server-received function, or "(none)".
    std::string Answer(const std::string& func, const std::string& var, size_t from = 0)
    {
        json m = server->Find(func, from);
        return m.is_null() ? "(no " + func + ")" : m["vars"].value(var, std::string("(none)"));
    }

    TempDir dir{ "tqtlogin" };
    ScopedEnv env;
    std::unique_ptr<StandinServer> server;
    int errors = 0;
};

// Python expressions over hashlib: m(s) is MD5 as upper-case hex; v holds the values.
std::vector<std::string> Oracle(const json& values, const std::vector<std::string>& expressions)
{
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
    std::vector<Expect> expect;
    int asked;
};

const std::string kTicket = "0123456789ABCDEF0123456789ABCDEF";
const std::string kOther = "FEDCBA9876543210FEDCBA9876543210";

json Prompt(json vars)
{
    vars["confirm"] = vars.value("confirm", std::string("dm-Answer"));
    return Msg("client-Prompt", vars);
}

json Crypto(json vars)
{
    vars["confirm"] = "dm-Login";
    vars["token"] = "TOK";
    return Msg("client-Crypto", vars);
}

std::vector<LoginCase> Cases()
{
    return {
        // Prompts: the digest chain and its level gates.
        { "digest above 28 binds the address", { Level(46), Prompt({ { "data", "Password: " }, { "digest", "SALT" }, { "noecho", "" } }) },
          nullptr, nullptr, "", "s3cret",
          { { "dm-Answer", "data", "m(m(m('s3cret')+'SALT')+v['peer'])" }, { "dm-Answer", "daddr", "v['peer']" } }, 1 },
        { "digest at 28", { Level(28), Prompt({ { "data", "Password: " }, { "digest", "SALT" } }) },
          nullptr, nullptr, "", "s3cret",
          { { "dm-Answer", "data", "m(m('s3cret')+'SALT')" }, { "dm-Answer", "daddr", "v['peer']" } }, 1 },
        { "empty digest salt", { Level(46), Prompt({ { "data", "Password: " }, { "digest", "" } }) },
          nullptr, nullptr, "", "s3cret", { { "dm-Answer", "data", "m(m('s3cret')+v['peer'])" } }, 1 },
        { "truncate cuts a digest answer to 16", { Level(28), Prompt({ { "data", "Password: " }, { "digest", "S" }, { "truncate", "" } }) },
          nullptr, nullptr, "", "abcdefghijklmnopqrstuvwxyz", { { "dm-Answer", "data", "m(m('abcdefghijklmnop')+'S')" } }, 1 },
        { "a password question answers with its digest", { Prompt({ { "data", "Enter PASSWORD:" } }) },
          nullptr, nullptr, "", "s3cret", { { "dm-Answer", "data", "m('s3cret')" } }, 1 },
        { "noecho answers with its digest", { Prompt({ { "data", "Code: " }, { "noecho", "" } }) },
          nullptr, nullptr, "", "s3cret", { { "dm-Answer", "data", "m('s3cret')" } }, 1 },
        { "an ordinary question answers in clear", { Prompt({ { "data", "Your name: " } }) },
          nullptr, nullptr, "", "alice", { { "dm-Answer", "data", "'alice'" } }, 1 },
        { "an empty answer stays empty", { Prompt({ { "data", "Password: " }, { "digest", "S" } }) },
          nullptr, nullptr, "", "", { { "dm-Answer", "data", "''" } }, 1 },
        { "noprompt re-sends a hashed answer without asking",
          { Prompt({ { "data", "Password: " }, { "digest", "A" } }),
            Prompt({ { "data", "Password: " }, { "digest", "B" }, { "noprompt", "" }, { "confirm", "dm-Again" } }) },
          nullptr, nullptr, "", "s3cret", { { "dm-Again", "data", "m(m(m('s3cret')+'B')+v['peer'])" } }, 1 },
        // The last answer is never sent back in clear on request: the user is asked again.
        { "noprompt for a clear answer asks again",
          { Prompt({ { "data", "Your name: " } }),
            Prompt({ { "data", "Your name: " }, { "noprompt", "" }, { "confirm", "dm-Again" } }) },
          nullptr, nullptr, "", "alice", { { "dm-Again", "data", "'alice'" } }, 2 },
        { "noprompt for a mangled answer asks again",
          { Prompt({ { "data", "New: " }, { "mangle", "K" } }),
            Prompt({ { "data", "New: " }, { "mangle", "K" }, { "noprompt", "" }, { "confirm", "dm-Again" } }) },
          nullptr, nullptr, "", "s3cret", {}, 2 },

        // Challenges: password, ticket, explicit password, truncation and level gates.
        { "password above 28", { Level(46), Crypto({}) }, "pw", nullptr, "", "",
          { { "dm-Login", "token", "m(m('TOK'+m('pw'))+v['peer'])" }, { "dm-Login", "daddr", "v['peer']" },
            { "dm-Login", "token2", "'(none)'" } }, 0 },
        { "password at 28", { Level(28), Crypto({}) }, "pw", nullptr, "", "",
          { { "dm-Login", "token", "m('TOK'+m('pw'))" } }, 0 },
        { "truncate cuts a long password", { Level(28), Crypto({ { "truncate", "" } }) }, "0123456789abcdefXYZ", nullptr, "", "",
          { { "dm-Login", "token", "m('TOK'+m('0123456789abcdef'))" } }, 0 },
        { "a ticket is used as it is, the explicit password beside it",
          { Level(46), Crypto({}) }, nullptr, "pw", "@SELF@=tqtuser:" + kTicket + "\n", "",
          { { "dm-Login", "token", "m(m('TOK'+'" + kTicket + "')+v['peer'])" },
            { "dm-Login", "token2", "m(m('TOK'+m('pw'))+v['peer'])" } }, 0 },
        { "no password sends an empty token", { Level(46), Crypto({}) }, nullptr, nullptr, "", "",
          { { "dm-Login", "token", "''" } }, 0 },
        { "the connected server's own name finds its ticket",
          { Level(46), Crypto({ { "serverAddress", "tcp:@SELF@" } }) }, nullptr, nullptr,
          "tcp:@SELF@=tqtuser:" + kTicket + "\n", "",
          { { "dm-Login", "token", "m(m('TOK'+'" + kTicket + "')+v['peer'])" } }, 0 },
        // Another server's ticket is never used to answer this one.
        { "another server's name is ignored",
          { Level(46), Crypto({ { "serverAddress", "10.9.9.9:1666" } }) }, nullptr, "pw",
          "10.9.9.9:1666=tqtuser:" + kOther + "\n", "",
          { { "dm-Login", "token", "m(m('TOK'+m('pw'))+v['peer'])" }, { "dm-Login", "token2", "'(none)'" } }, 0 },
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
    std::vector<std::string> want = Oracle({ { "peer", self } }, expressions);
    ASSERT_EQ(want.size(), expressions.size());

    size_t next = 0;
    for (size_t row = 0; row < cases.size(); ++row) {
        const LoginCase& c = cases[row];
        SCOPED_TRACE(c.name);
        std::string tickets = c.tickets;
        for (size_t at; (at = tickets.find("@SELF@")) != std::string::npos;)
            tickets.replace(at, 6, self);
        std::filesystem::remove(Tickets());
        if (!tickets.empty())
            WriteFile(Tickets(), tickets, 0600);
        env.Set("TQPASSWD", c.envPassword ? std::optional<std::string>(c.envPassword) : std::nullopt);
        LoginUi ui;
        ui.answer = c.answer;
        size_t seen = server->Messages().size();
        RunOn(ui, c.password, int(row));
        EXPECT_EQ(int(ui.asked.size()), c.asked);
        EXPECT_EQ(errors, 0);
        for (const Expect& x : c.expect)
            EXPECT_EQ(Answer(x.func, x.var, seen), want[next++]) << x.func << " " << x.var;
    }
}

std::string Mode(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%o", unsigned(st.st_mode & 07777));
    return text;
}

// Login files the ticket under the address connected to (whatever address the server names
// for itself), after which the ticket answers the next challenge; logout removes only it.
TEST_F(LoginTest, TicketFileAfterLoginAndLogout)
{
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
    std::string self = Start({ { Msg("client-SetPassword", { { "data", kTicket }, { "data2", "login" },
                                                            { "user", "tqtuser" }, { "serverAddress", "@SELF@" } }) } });
    (void)self;
    LoginUi ui;
    RunOn(ui);
    EXPECT_EQ(ReadFile(Tickets()), server->Address() + "=tqtuser:" + kTicket + "\n");
}

TEST_F(LoginTest, ATicketIsShownOnlyWhereTheInterfaceAsks)
{
    Start({ { Msg("client-SetPassword", { { "data", kTicket }, { "output", "" }, { "data2", "login" } }) } });
    for (int asks : { 0, 1 }) {
        SCOPED_TRACE(asks);
        LoginUi ui;
        ui.showsTickets = asks;
        RunOn(ui);
        EXPECT_EQ(ui.shown, asks ? std::vector<std::string>{ kTicket } : std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(Tickets()));  // shown or not, never stored
    }
}

TEST_F(LoginTest, PasswordFromTheServerIsNotSaved)
{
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
    WriteFile(dir / "sso.sh",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$SSO_DIR/argv\"\n"
              "cat > \"$SSO_DIR/stdin\"\n"
              "printf 'sso-answer'\n"
              "exit \"$SSO_STATUS\"\n",
              0755);
    env.Set("SSO_DIR", dir.Path());
    env.Set("TQLOGINSSO", dir / "sso.sh --port=%TQPORT% %ssoArgs% \"%user% x\" %data%");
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

class FixedSso : public SsoHandler {
public:
    FixedSso(int r, std::string t, std::string* seen) : result(r), text(std::move(t)), seenVars(seen) {}
    int Authorize(StrDict* vars, int maxLength, StrBuf* out) override
    {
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
        ui.SetSsoHandler(new FixedSso(r.result, r.text, &vars));
        RunOn(ui, nullptr, int(i));
        EXPECT_EQ(vars, self + " [] [] 131072");
        EXPECT_EQ(Answer("dm-Sso", "status", seen), r.status);
        EXPECT_EQ(Answer("dm-Sso", "sso", seen), r.sso);
    }
}

} // namespace
