// Client settings against a real store, environment, enviro file and ticket file: the defaults
// and their fallbacks, the password of the next command as users and tickets change, and what
// the Define operations leave in the enviro file.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/clientsettings.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "common/values.h"
#include "support/settingsstore.h"

namespace {

class ClientSettingsTest : public testing::Test {
protected:
    void SetUp() override {
        env.Set("HOME", home.Path() + "/");
        for (const char* name : {"TQPORT", "TQUSER", "TQCLIENT", "TQHOST", "TQCHARSET", "TQPASSWD", "TQTICKETS",
                                 "TQTRUST", "TQIGNORE", "TQCONFIG", "TQENVIRO", "TEMP", "TMP", "TQLOGINSSO",
                                 "TQCLIENTPATH", "TQINITROOT", "USER"})
            env.Set(name, std::nullopt);
    }
    TempDir home{"tqcs"};
    ScopedEnv env;
};

TEST_F(ClientSettingsTest, DefaultsAndFallbacks) {
    struct Row {
        const char* what;
        std::map<std::string, std::string> set;  // Set in the store before the getter runs
        const char* (*get)(ClientSettings&);
        std::string want;  // "@H" stands for the home directory
    } rows[] = {
        {"port", {}, [](ClientSettings& c) { return c.GetPort().Text(); }, "tqserver:1666"},
        {"client from a dotted host", {{"TQHOST", "build.example.org"}},
         [](ClientSettings& c) { return c.GetClient().Text(); }, "build"},
        {"client named", {{"TQHOST", "a.b"}, {"TQCLIENT", "ws1"}},
         [](ClientSettings& c) { return c.GetClient().Text(); }, "ws1"},
        {"client without host", {{"TQHOST", "a.b"}}, [](ClientSettings& c) { return c.GetClientNoHost().Text(); }, ""},
        {"user blanks", {{"TQUSER", "Jo Ann Smith"}}, [](ClientSettings& c) { return c.GetUser().Text(); },
         "Jo_Ann_Smith"},
        {"charset by port", {{"TQPORT", "ssl:h=x:1666"}, {"TQ_ssl:h@x:1666_CHARSET", "utf8"}},
         [](ClientSettings& c) { return c.GetCharset().Text(); }, "utf8"},
        {"charset named", {{"TQCHARSET", "none"}, {"TQ_tqserver:1666_CHARSET", "utf8"}},
         [](ClientSettings& c) { return c.GetCharset().Text(); }, "none"},
        {"temp", {}, [](ClientSettings& c) { return c.GetTempPath().Text(); }, "/tmp"},
        {"temp from TMP", {{"TMP", "/var/t"}}, [](ClientSettings& c) { return c.GetTempPath().Text(); }, "/var/t"},
        {"tickets", {}, [](ClientSettings& c) { return c.GetTicketFile().Text(); }, "@H/.tqtickets"},
        {"trust", {{"TQTRUST", "/x/trust"}}, [](ClientSettings& c) { return c.GetTrustFile().Text(); }, "/x/trust"},
        {"ignore", {}, [](ClientSettings& c) { return c.GetIgnoreFile().Text(); },
         ".tqignore;tqignore.txt;@H/.tqignore;@H/tqignore.txt"},
        {"sso", {}, [](ClientSettings& c) { return c.GetLoginSso().Text(); }, "unset"},
        {"program", {}, [](ClientSettings& c) { return c.GetProg().Text(); }, "TQAPI/LINUX26X86_64/2026.1/2972966"},
        {"os", {}, [](ClientSettings& c) { return c.GetOs().Text(); }, "UNIX"},
        {"config", {}, [](ClientSettings& c) { return c.GetConfig().Text(); }, "noconfig"},
        {"client path at an old server", {{"TQINITROOT", "/ws"}},
         [](ClientSettings& c) { return c.GetClientPath().Text(); }, ""},
        {"client path at a new server", {{"TQINITROOT", "/ws"}},
         [](ClientSettings& c) { c.SetServerLevel(39); return c.GetClientPath().Text(); }, "/ws"},
    };
    std::string h = home.Path();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SettingsStore store;
        for (auto& [name, value] : row.set)
            store.Set(name.c_str(), value.c_str());
        ClientSettings c(&store);
        std::string want = row.want;
        for (size_t at; (at = want.find("@H")) != std::string::npos;)
            want.replace(at, 2, h);
        EXPECT_EQ(row.get(c), want);
    }
}

TEST_F(ClientSettingsTest, PortIsKeptOnceFound) {
    SettingsStore store;
    ClientSettings c(&store);
    EXPECT_STREQ(c.GetPort().Text(), "tqserver:1666");
    store.Set("TQPORT", "later:1");
    EXPECT_STREQ(c.GetPort().Text(), "tqserver:1666");
    c.SetPort("set:2");
    EXPECT_STREQ(c.GetPort().Text(), "set:2");
}

// The ticket file holds tickets of two users at one address; the password of each command must
// be the ticket of the user it runs as, never one looked up for somebody else.
TEST_F(ClientSettingsTest, PasswordFollowsTheUserAndTheTicketFile) {
    std::string tickets = home / "tickets";
    WriteFile(tickets, "srv:1666=alice:AAAA\nsrv:1666=bob:BBBB\nlocalhost:1777=******:ANY\n"
                       "other:1=**++**:12:34:56\n");
    struct Step {
        const char* what;
        void (*act)(ClientSettings&);
        const char* password;
        const char* explicitPassword;
    } steps[] = {
        {"alice's ticket", [](ClientSettings& c) { c.SetUser("alice"); }, "AAAA", "env-pw"},
        {"same again", [](ClientSettings&) {}, "AAAA", "env-pw"},
        {"user changed", [](ClientSettings& c) { c.SetUser("bob"); }, "BBBB", "env-pw"},
        {"user without ticket", [](ClientSettings& c) { c.SetUser("carol"); }, "env-pw", "env-pw"},
        {"explicit password", [](ClientSettings& c) { c.SetPassword("given"); }, "given", "given"},
        {"a lookup does not replace it", [](ClientSettings& c) { c.SetUser("alice"); }, "given", "given"},
    };
    SettingsStore store;
    store.Set("TQTICKETS", tickets.c_str());
    store.Set("TQPORT", "srv:1666");
    store.Set("TQPASSWD", "env-pw");
    ClientSettings c(&store);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act(c);
        EXPECT_STREQ(c.GetPassword().Text(), s.password);
        EXPECT_STREQ(c.GetExplicitPassword().Text(), s.explicitPassword);
        EXPECT_STREQ(c.GetPassword(nullptr, 1).Text(), s.password) << "refreshed";
    }

    // A ticket filed for any user; then one under the server's own address.
    SettingsStore other;
    other.Set("TQTICKETS", tickets.c_str());
    other.Set("TQPORT", "1777");
    ClientSettings c2(&other);
    c2.SetUser("zed");
    EXPECT_STREQ(c2.GetPassword().Text(), "ANY");
    c2.SetTicketKeyAddress(StrPtr("srv:1666"));
    c2.SetUser("bob");
    EXPECT_STREQ(c2.GetPassword().Text(), "BBBB");
    c2.SetUser("zed");
    EXPECT_STREQ(c2.GetPassword().Text(), "ANY") << "none for zed under the address; the port's any-user ticket";
}

TEST_F(ClientSettingsTest, PasswordSettingCanBeSwitchedOff) {
    SettingsStore store;
    store.Set("TQPASSWD", "pw");
    ClientSettings on(&store), off(&store);
    off.DisablePasswordSetting();
    EXPECT_STREQ(on.GetPassword().Text(), "pw");
    EXPECT_STREQ(off.GetPassword().Text(), "");
}

TEST_F(ClientSettingsTest, DefineSavesAllButThePassword) {
    SettingsStore store;
    ClientSettings c(&store);
    Error e;
    c.DefinePort("saved:1666", &e);
    c.DefineUser("saver", &e);
    c.DefinePassword("secret", &e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    EXPECT_EQ(ReadFile(home / ".tqenviro"), "TQPORT=saved:1666\nTQUSER=saver\n");
    EXPECT_STREQ(c.GetPassword().Text(), "secret");
    SettingsStore reread;
    EXPECT_STREQ(ClientSettings(&reread).GetUser().Text(), "saver");

    std::string other = home / "other.env";
    WriteFile(other, "TQUSER=elsewhere\n");
    ClientSettings moved(&store);
    moved.SetEnviroFile(other.c_str());
    EXPECT_STREQ(moved.GetUser().Text(), "elsewhere");
}

TEST_F(ClientSettingsTest, SettingTheDirectoryLoadsItsConfiguration) {
    std::string ws = home / "ws";
    ASSERT_EQ(RunProgram({"mkdir", "-p", ws + "/sub"}).status, 0);
    WriteFile(ws + "/.tqconfig", "TQCLIENT=from-config\n");
    env.Set("TQCONFIG", ".tqconfig");
    SettingsStore store;
    ClientSettings c(&store);
    c.SetCwd((ws + "/sub").c_str());
    EXPECT_TRUE(c.IsCwdExplicit());
    EXPECT_STREQ(c.GetClient().Text(), "from-config");
    EXPECT_EQ(c.GetConfig().Text(), ws + "/.tqconfig");
    EXPECT_EQ(c.GetCwd().Text(), ws + "/sub");
}

}  // namespace

namespace {

// Which paths the protected-file check stops, by the per-port system-ignore setting.
TEST_F(ClientSettingsTest, ProtectedFiles) {
    struct Row {
        const char* what;
        std::optional<std::string> systemIgnore;
        const char* path;  // "@H" stands for the home directory
        int protectedFile;
        const char* config = nullptr;  // TQCONFIG, when set
        const char* enviro = nullptr;  // TQENVIRO, when set
    } rows[] = {
        {"settings file anywhere", std::nullopt, "/w/a/.tqconfig", 1},
        {"enviro text file", std::nullopt, "/w/tqenviro.txt", 1},
        {"ordinary file", std::nullopt, "/w/a/main.c", 0},
        {"trust file", std::nullopt, "@H/.tqtrust", 1},
        {"ticket file", std::nullopt, "@H/.tqtickets", 1},
        {"none keeps trust", std::string("$none"), "@H/.tqtrust", 1},
        {"none releases settings files", std::string("$none"), "/w/.tqconfig", 0},
        {"defaults kept", std::string("$defaults;!.../.tqconfig"), "/w/.tqenviro", 1},
        {"exclusion releases", std::string("$defaults;!.../.tqconfig"), "/w/.tqconfig", 0},
        {"home entry", std::string("$home/keys/*"), "@H/keys/id", 1},
        {"tilde entry", std::string("~/notes.txt"), "@H/notes.txt", 1},
        {"star entry", std::string("*/secret.txt"), "/w/d/secret.txt", 1},
        {"plain entry", std::string("/etc/x"), "/etc/x", 1},
        {"unknown dollar word", std::string("$other"), "/w/.tqconfig", 0},
        {"settings file under another name", std::nullopt, "/w/a/b/.mycfg", 1, ".mycfg"},
        {"its name even after none", std::string("$none"), "/w/.mycfg", 1, ".mycfg"},
        {"last name of a settings path", std::nullopt, "/w/sub/cfg.txt", 1, "conf/cfg.txt"},
        {"a like name stays free", std::nullopt, "/w/.mycfg2", 0, ".mycfg"},
        {"a settings value naming no file", std::nullopt, "/w/a/main.c", 0, "conf/"},
        {"enviro file under another name", std::nullopt, "/w/d/.myenv", 1, nullptr, "/x/.myenv"},
    };
    std::string h = home.Path();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        env.Set("TQ_tqserver:1666_SYSTEMIGNORE", row.systemIgnore);
        env.Set("TQCONFIG", row.config ? std::optional<std::string>(row.config) : std::nullopt);
        env.Set("TQENVIRO", row.enviro ? std::optional<std::string>(row.enviro) : std::nullopt);
        SettingsStore store;
        ClientSettings c(&store);
        std::string path = row.path;
        if (path.rfind("@H", 0) == 0)
            path.replace(0, 2, h);
        EXPECT_EQ(c.IsProtected(path.c_str()), row.protectedFile) << path;
    }
}

}  // namespace
