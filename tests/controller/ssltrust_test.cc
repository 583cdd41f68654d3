// tqdctl status of versioning servers on "ssl" addresses: the stand-in server over TLS is the
// service's program. The key of the service's own listener is recorded in the owner's trust
// file; a key at the port of a stopped service, or at a port the service's process does not hold
// itself, is not. Runs as root, each tqdctl inside a private mount namespace.
#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "controller/clientcommand_e2e.h"

namespace e2e {
namespace {

std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

class ControllerTrust : public ClientCommandTest {
protected:
    void SetUp() override
    {
        ClientCommandTest::SetUp();
        PrepareTls();
    }

    void PrepareTls()
    {
        ASSERT_EQ(RunProgram({ "cp", std::string(TQ_SOURCE_DIR "/tests/client/tls_standin.py"), D() + "/bin/" })
                      .status,
                  0);
        chmod(TlsProgram().c_str(), 0755);
        for (const char* name : { "genuine", "impostor" }) {
            std::string base = D() + "/bin/" + name;
            RunResult r = RunShell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ShellQuote(base + ".key") +
                                   " -out " + ShellQuote(base + ".pem") + " -subj /CN=localhost -days 30 2>&1");
            ASSERT_EQ(r.status, 0) << r.out;
            chmod((base + ".key").c_str(), 0644);
        }
        // The owner's trust file lives in a directory of the owner's, named by TQTRUST.
        Account owner = LookUp(kOwner1);
        ASSERT_EQ(mkdir(TrustDir().c_str(), 0700), 0);
        ASSERT_EQ(chown(TrustDir().c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
    }

    std::string TlsProgram() const { return D() + "/bin/tls_standin.py"; }
    std::string TrustDir() const { return D() + "/owner"; }
    std::string TrustFile() const { return TrustDir() + "/trust"; }
    std::string SslAddress() const { return "ssl:" + Address(); }

    void ConfigureTls()
    {
        Service s{ "tqd", "serve", "", "0" };
        s.environment = "        STANDIN_CERT = \"" + D() + "/bin/genuine.pem\"\n"
                        "        STANDIN_KEY = \"" + D() + "/bin/genuine.key\"\n"
                        "        TQTRUST = \"" + TrustFile() + "\"\n";
        Configure(s);
        std::string text = Slurp(Conf() + "/tqdctl.conf");
        text = std::regex_replace(text, std::regex("Execute = \"[^\"]*\""), "Execute = \"" + TlsProgram() + "\"");
        text = std::regex_replace(text, std::regex("TQPORT = \""), "TQPORT = \"ssl:");
        WriteConf(text);
    }

    std::string Fingerprint(const std::string& name) const
    {
        RunResult r = RunShell("openssl x509 -in " + ShellQuote(D() + "/bin/" + name + ".pem") +
                               " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1 -c");
        std::smatch m;
        std::regex hex("([0-9a-f:]{59})");
        EXPECT_TRUE(std::regex_search(r.out, m, hex)) << r.out;
        return Upper(m[1]);
    }

    std::string TrustText() const
    {
        struct stat st;
        if (stat(TrustFile().c_str(), &st) != 0)
            return "<none>";
        EXPECT_EQ(st.st_mode & 07777, 0400u);
        return Slurp(TrustFile());
    }

    // A process of another user: the TLS stand-in with its own key on the service's port.
    int StartImpostor(const std::string& user)
    {
        Account a = LookUp(user);
        int pid = fork();
        if (pid == 0) {
            setgroups(0, nullptr);
            if (setgid(gid_t(a.gid)) != 0 || setuid(uid_t(a.uid)) != 0)
                _exit(126);
            setenv("STANDIN_CERT", (D() + "/bin/impostor.pem").c_str(), 1);
            setenv("STANDIN_KEY", (D() + "/bin/impostor.key").c_str(), 1);
            setenv("STANDIN_LOG", (Rec() + "/impostor.log").c_str(), 1);
            execl("/usr/bin/python3", "python3", TlsProgram().c_str(), "--port", std::to_string(port).c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        EXPECT_TRUE(WaitFor([&] { return Slurp(Rec() + "/impostor.log").find("\"start\"") != std::string::npos; }));
        return pid;
    }

    static void EndProcess(int pid)
    {
        if (pid <= 1)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// The first status records the key of the service's own listener and then speaks to it.
TEST_F(ControllerTrust, StatusRecordsTheKeyOfTheServiceItself)
{
    for (const Caller& caller : Callers()) {
        SCOPED_TRACE(caller.user.empty() ? "root" : caller.user);
        Fresh();
        Prepare();
        PrepareTls();
        if (!caller.user.empty() && !setuidUsable)
            GTEST_SKIP() << D() << " is mounted nosuid";
        ConfigureTls();
        Start(caller, "tqd");
        RunResult r = Tqdctl(caller, { "status", "main" });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "'main' tqd service is running.\n") << r.out;
        EXPECT_EQ(TrustText(), Address() + "=**++**:" + Fingerprint("genuine") + "\n");
        ASSERT_FALSE(Command("user-info").is_null()) << Slurp(Log());

        // Known now: the next status asks at once, and nothing in the file changes.
        r = Tqdctl(caller, { "status", "main" });
        EXPECT_EQ(r.err, "'main' tqd service is running.\n") << r.out;
        EXPECT_EQ(TrustText(), Address() + "=**++**:" + Fingerprint("genuine") + "\n");
        EXPECT_EQ(Tqdctl(caller, { "stop", "main" }).status, 0);
    }
}

// Another user's process at the port of a stopped service gets nothing recorded, and the
// service is not taken for running.
TEST_F(ControllerTrust, ImpostorAtAStoppedServicesPortIsNotTrusted)
{
    ConfigureTls();
    int impostor = StartImpostor(kOwner2);
    RunResult r = Tqdctl(Root(), { "status", "main" });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "'main' tqd service not running.\n") << r.out;
    EXPECT_EQ(TrustText(), "<none>");
    // The impostor saw handshakes, never a message of the owner's.
    std::string log = Slurp(Rec() + "/impostor.log");
    EXPECT_NE(log.find("\"handshake\""), std::string::npos) << log;
    EXPECT_EQ(log.find("\"message\""), std::string::npos) << log;
    EndProcess(impostor);
}

// A live process of the owner named by the pid file that does not itself hold the listening
// socket (here the socket is another user's) is no ground to record a key.
TEST_F(ControllerTrust, PidFileProcessMustHoldTheListener)
{
    ConfigureTls();
    Account owner = LookUp(kOwner1);
    int sleeper = fork();
    if (sleeper == 0) {
        if (setgid(gid_t(owner.gid)) != 0 || setuid(uid_t(owner.uid)) != 0)
            _exit(126);
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return StatusField(sleeper, "Uid").rfind(std::to_string(owner.uid), 0) == 0; }));
    int impostor = StartImpostor(kOwner2);
    WriteFile(PidFile("tqd", "main"), std::to_string(sleeper) + "\n");
    RunResult r = Tqdctl(Root(), { "status", "main" });
    EXPECT_EQ(r.err, "'main' tqd service is running but not responding.\n") << r.out;
    EXPECT_EQ(TrustText(), "<none>");
    EndProcess(impostor);
    EndProcess(sleeper);
}

// The process of the pid file holds the only listener at the port, but every connection made
// there is handed to another process, which answers with the key it has. Another user's process
// gets no key recorded: the key of the connection that "trust -y" made is what counts. A process
// of the owner's whose key the owner trusts hears the owner (here its password answer).
TEST_F(ControllerTrust, ConnectionsHandedToAnotherProcess)
{
    struct Row {
        const char* name;
        const char* user;
        const char* key;
        bool trusted;  // the owner's trust file holds the key beforehand
        const char* status;
    };
    const Row rows[] = {
        { "another user's process", kOwner2, "impostor", false, "running but not responding" },
        { "a process of the owner's", kOwner1, "genuine", true, "running" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        Prepare();
        PrepareTls();
        ASSERT_EQ(RunProgram({ "cp", std::string(TQ_SOURCE_DIR "/tests/client/tls_handoff.py"), D() + "/bin/" })
                      .status,
                  0);
        std::string handoff = D() + "/bin/tls_handoff.py", channel = Rec() + "/handoff.sock";
        std::string answers = Rec() + "/answering.log";
        ASSERT_EQ(chmod(handoff.c_str(), 0755), 0);
        WriteFile(D() + "/script.json",
                  json::array({ json::array({ { { "func", "client-Crypto" }, { "token", "T" },
                                                { "confirm", "dm-Crypto" } } }) }).dump());
        ConfigureTls();
        std::string text = Slurp(Conf() + "/tqdctl.conf");
        text = std::regex_replace(text, std::regex("Execute = \"[^\"]*\""), "Execute = \"" + handoff + "\"");
        text = std::regex_replace(text, std::regex("    Environment \\{\n"),
                                  "    Environment {\n        STANDIN_HANDOFF = \"" + channel +
                                      "\"\n        TQPASSWD = \"hunter2\"\n");
        WriteConf(text);
        std::string recorded = "<none>";
        if (row.trusted) {
            Account owner = LookUp(kOwner1);
            recorded = Address() + "=**++**:" + Fingerprint(row.key) + "\n";
            WriteFile(TrustFile(), recorded, 0400);
            ASSERT_EQ(chown(TrustFile().c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
        }

        Account a = LookUp(row.user);
        int answering = fork();
        if (answering == 0) {
            setgroups(0, nullptr);
            if (setgid(gid_t(a.gid)) != 0 || setuid(uid_t(a.uid)) != 0)
                _exit(126);
            setenv("STANDIN_ROLE", "serve", 1);
            setenv("STANDIN_MODE", "script", 1);
            setenv("STANDIN_SCRIPT", (D() + "/script.json").c_str(), 1);
            setenv("STANDIN_HANDOFF", channel.c_str(), 1);
            setenv("STANDIN_CERT", (D() + "/bin/" + row.key + ".pem").c_str(), 1);
            setenv("STANDIN_KEY", (D() + "/bin/" + row.key + ".key").c_str(), 1);
            setenv("STANDIN_LOG", answers.c_str(), 1);
            execl("/usr/bin/python3", "python3", handoff.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(WaitFor([&] { return Slurp(answers).find("\"start\"") != std::string::npos; }));
        Start(Root(), "tqd");

        RunResult r = Tqdctl(Root(), { "-v", "1", "status", "main" });
        EXPECT_EQ(r.err, "'main' tqd service is " + std::string(row.status) + ".\n") << r.out;
        EXPECT_EQ(TrustText(), recorded);
        std::string log = Slurp(answers);
        EXPECT_NE(log.find("\"handshake\""), std::string::npos) << log;
        if (row.trusted) {
            EXPECT_TRUE(WaitFor([&] { return Slurp(answers).find("\"dm-Crypto\"") != std::string::npos; }));
            EXPECT_EQ(Slurp(answers).find("\"token\": \"\""), std::string::npos) << Slurp(answers);
        } else {
            EXPECT_NE(r.out.find("trust -y"), std::string::npos) << r.out;
            EXPECT_EQ(log.find("\"message\""), std::string::npos) << log;
        }
        EndProcess(answering);
    }
}

// The owner's trust file names the service's key as the replacement of a key not yet recorded:
// root's child accepts the key for its own connection and leaves the owner's file as it was.
TEST_F(ControllerTrust, ReplacementKeyServesTheConnectionOnly)
{
    ConfigureTls();
    Account owner = LookUp(kOwner1);
    std::string recorded = Address() + "=++++++:" + Fingerprint("genuine") + "\n";
    WriteFile(TrustFile(), recorded, 0400);
    ASSERT_EQ(chown(TrustFile().c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
    Start(Root(), "tqd");
    RunResult r = Tqdctl(Root(), { "status", "main" });
    EXPECT_EQ(r.err, "'main' tqd service is running.\n") << r.out;
    EXPECT_EQ(TrustText(), recorded);
}

// A TQPORT whose port is a service name: the name is looked up as the connection looks it up,
// and the key of the service's own listener is recorded as for a port number.
TEST_F(ControllerTrust, ServiceNamePortGetsItsKeyRecorded)
{
    ConfigureTls();
    std::string text = Slurp(Conf() + "/tqdctl.conf");
    text = std::regex_replace(text, std::regex("TQPORT = \"ssl:127\\.0\\.0\\.1:[0-9]+\""),
                              "TQPORT = \"ssl:localhost:tqtestsvc\"");
    WriteConf(text);
    // The name exists inside each tqdctl's own namespace only, whose /etc is a throw-away overlay.
    Caller root = Root();
    root.wrap = { "/bin/sh", "-c",
                  "echo 'tqtestsvc " + std::to_string(port) + "/tcp' >> /etc/services && exec \"$@\"", "wrap" };
    Start(root, "tqd");
    RunResult r = Tqdctl(root, { "status", "main" });
    EXPECT_EQ(r.err, "'main' tqd service is running.\n") << r.out;
    EXPECT_NE(TrustText().find("=**++**:" + Fingerprint("genuine") + "\n"), std::string::npos) << TrustText();
    ASSERT_FALSE(Command("user-info").is_null()) << Slurp(Log());
    EXPECT_EQ(Tqdctl(root, { "stop", "main" }).status, 0);
}

// A TQPORT that names another machine: the service's own listener on the same port number here
// says nothing of the key over there, so status asks for no key at all.
TEST_F(ControllerTrust, KeyOfAnotherMachineIsNotRecorded)
{
    ConfigureTls();
    std::string text = Slurp(Conf() + "/tqdctl.conf");
    text = std::regex_replace(text, std::regex("TQPORT = \"ssl:127\\.0\\.0\\.1:"), "TQPORT = \"ssl:198.51.100.7:");
    WriteConf(text);
    Start(Root(), "tqd");
    RunResult r = Tqdctl(Root(), { "-v", "1", "status", "main" });
    EXPECT_NE(r.out.find("info\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("trust -y"), std::string::npos) << r.out;
    EXPECT_EQ(TrustText(), "<none>");
}

// A pid file that names another user's process, which holds the listener itself: that process
// is no service of the owner's, and its key is not recorded.
TEST_F(ControllerTrust, PidFileNamingAnotherUsersListenerIsNoGround)
{
    ConfigureTls();
    int impostor = StartImpostor(kOwner2);
    WriteFile(PidFile("tqd", "main"), std::to_string(impostor) + "\n");
    Tqdctl(Root(), { "status", "main" });
    EXPECT_EQ(TrustText(), "<none>");
    EndProcess(impostor);
}

} // namespace
} // namespace e2e
