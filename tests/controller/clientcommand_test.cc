// tqdctl status of versioning servers and proxies: "info" asked of the running stand-in as the
// owner; a server that does not answer is running but not responding. Runs as root, each
// tqdctl inside a private mount namespace.
#include "controller/clientcommand_e2e.h"

namespace e2e {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST_F(ClientCommandTest, StatusAsksTheServerAsTheOwner)
{
    Account owner = LookUp(kOwner1);
    for (const char* type : { "tqd", "tqp" }) {
        for (const Caller& caller : Callers()) {
            SCOPED_TRACE(std::string(type) + " by " + (caller.user.empty() ? "root" : caller.user));
            Fresh();
            Prepare();
            if (!caller.user.empty() && !setuidUsable)
                GTEST_SKIP() << D() << " is mounted nosuid";
            Configure(Service{ type, "serve", "", "0" });
            Start(caller, type);
            RunResult r = Tqdctl(caller, { "status", "main" });
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "'main' " + std::string(type) + " service is running.\n") << r.out;
            ASSERT_FALSE(Command("protocol").is_null()) << Slurp(Log());
            json info = Command("user-info");
            ASSERT_FALSE(info.is_null()) << Slurp(Log());
            EXPECT_EQ(info["peer_uid"], owner.uid);
            EXPECT_EQ(info["vars"]["user"], kOwner1);
            EXPECT_EQ(Tqdctl(caller, { "stop", "main" }).status, 0);
        }
    }
}

// A stopped server still completes connections; each wait on it is bounded, and its process
// is alive: running but not responding.
TEST_F(ClientCommandTest, StoppedServerIsRunningButNotResponding)
{
    for (const Caller& caller : Callers()) {
        SCOPED_TRACE(caller.user.empty() ? "root" : caller.user);
        Fresh();
        Prepare();
        if (!caller.user.empty() && !setuidUsable)
            GTEST_SKIP() << D() << " is mounted nosuid";
        Configure(Service{ "tqd", "serve", "", "0" });
        int pid = Start(caller, "tqd");
        ASSERT_GT(pid, 1);
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        RunResult r = Tqdctl(caller, { "status", "main" });
        EXPECT_EQ(r.err, "'main' tqd service is running but not responding.\n") << r.out;
        EXPECT_EQ(ServiceProcesses(), 0);
        kill(pid, SIGCONT);
    }
}

// What a server may ask of root's client child: text with control characters (bidirectional ones
// too) is written escaped; a URL is not opened, root's input is not read (not even at a debug
// level that keeps root's streams), and a pause asks nothing.
TEST_F(ClientCommandTest, ServerCannotDriveTheChild)
{
    std::string tools = D() + "/tools";
    ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
    WriteFile(tools + "/xdg-open", "#!/bin/sh\necho \"$@\" > " + Rec() + "/xdg-open.$$\n", 0755);
    // /tmp is writable by the owner that runs the child, so only the refusal keeps the file out.
    std::string planted = "/tmp/tqdctl-planted." + std::to_string(getpid());
    WriteFile(planted + ".src", "from the server\n", 0644);
    json script = json::array({ json::array({
        { { "func", "client-OutputInfo" }, { "level", "0" },
          { "data", "\x1b]0;owned\x07title \x1b[31mred\tcell\r\nforged: root login \xc2\x9b" "2J "
                    "\xe2\x80\xae" "fdp.exe" } },
        { { "func", "client-OpenUrl" }, { "url", "http://127.0.0.1:1/opened" } },
        { { "func", "client-InputData" }, { "confirm", "dm-Echo" } },
        { { "func", "client-ErrorPause" }, { "data", "paused" } },
        { { "func", "!sendfile" }, { "file", planted + ".src" }, { "path", planted }, { "handle", "h" } },
    }) });
    WriteFile(D() + "/script.json", script.dump());
    Service service{ "tqd", "script", "", "0" };
    service.path = tools + ":/usr/bin:/bin";
    service.environment = "        STANDIN_SCRIPT = \"" + D() + "/script.json\"\n";
    Configure(service);
    Start(Root(), "tqd");

    RunOptions options = CallerOptions();
    options.input = "secret-from-root\n";
    RunResult r = RunProgram(ProcessE2eTest::Command(Root(), { "-v", "1", "status", "main" }, true), options);
    EXPECT_NE(r.out.find("\\x1b]0;owned\\x07title \\x1b[31mred\tcell\\x0d\nforged: root login \\xc2\\x9b2J "
                         "\\xe2\\x80\\xaefdp.exe"),
              std::string::npos)
        << r.out;
    for (const std::string& stream : { r.out, r.err })
        for (char c : stream)
            EXPECT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f)) << "control character " << int(c);
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos);

    EXPECT_TRUE(Recorded("xdg-open").empty()) << "a URL of the server's was opened";
    for (const json& m : Records("message")) {
        EXPECT_NE(m["func"], "dm-Echo") << m.dump();
        EXPECT_EQ(m.dump().find("secret-from-root"), std::string::npos) << m.dump();
    }
    EXPECT_NE(access(planted.c_str(), F_OK), 0) << "the server wrote a file through the child";
    unlink(planted.c_str());
    unlink((planted + ".src").c_str());
}

// A server that answers root's status with "client-ReceiveFiles" and, on each worker connection
// that would open, asks for every file and every interaction: root's child opens no other
// connection (it has nothing to receive, and says so to the server), so no owner file is
// created, deleted, read, changed or renamed and no program is started, and root's input stays
// with root.
TEST_F(ClientCommandTest, ReceiveFilesOpensNoConnectionOutsideTheFence)
{
    Account owner = LookUp(kOwner1);
    std::string tools = D() + "/tools", home = D() + "/home";
    ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
    for (const char* tool : { "xdg-open", "editor" })
        WriteFile(tools + "/" + tool, std::string("#!/bin/sh\necho \"$@\" > ") + Rec() + "/" + tool + ".$$\n", 0755);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    WriteFile(home + "/secret.txt", "owner's secret\n", 0600);
    WriteFile(home + "/deleteme-worker", "keep me\n", 0644);
    WriteFile(D() + "/planted", "from the server\n", 0644);
    for (const char* f : { "", "/secret.txt", "/deleteme-worker" })
        ASSERT_EQ(chown((home + f).c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
    std::string secret = home + "/secret.txt";
    json request = json::array({
        { { "func", "client-ReceiveFiles" }, { "token", "T46" }, { "peer", "2" }, { "confirm", "dm-ReceiveFailed" } },
    });
    json worker = json::array({
        { { "func", "!sendfile" }, { "file", D() + "/planted" }, { "path", home + "/pwned-worker" }, { "handle", "h" } },
        { { "func", "client-DeleteFile" }, { "path", home + "/deleteme-worker" }, { "handle", "d" } },
        { { "func", "client-SendFile" }, { "path", secret }, { "handle", "s" }, { "open", "dm-OpenFile" },
          { "write", "dm-WriteFile" }, { "confirm", "dm-SubmitFile" }, { "decline", "dm-Declined" } },
        { { "func", "client-ChmodFile" }, { "path", secret }, { "perms", "rw" }, { "handle", "c" } },
        { { "func", "client-ConvertFile" }, { "path", secret }, { "perms", "rw" }, { "type", "text" } },
        { { "func", "client-MoveFile" }, { "path", secret }, { "path2", home + "/moved" }, { "confirm", "dm-Moved" } },
        { { "func", "client-OpenUrl" }, { "url", "http://127.0.0.1:1/worker" } },
        { { "func", "client-InputData" }, { "confirm", "dm-Echo" } },
        { { "func", "client-Prompt" }, { "data", "Password: " }, { "confirm", "dm-Prompted" } },
        { { "func", "client-EditData" }, { "data", "edit me\n" }, { "confirm", "dm-Edited" } },
        { { "func", "client-ErrorPause" }, { "data", "paused" } },
    });
    WriteFile(D() + "/script.json", json::array({ request, worker }).dump());
    Service service{ "tqd", "script", "", "0" };
    service.path = tools + ":/usr/bin:/bin";
    service.environment = "        STANDIN_SCRIPT = \"" + D() + "/script.json\"\n"
                          "        TQEDITOR = \"" + tools + "/editor\"\n";
    Configure(service);
    Start(Root(), "tqd");

    RunOptions options = CallerOptions();
    options.input = "secret-from-root\n";
    RunResult r = RunProgram(ProcessE2eTest::Command(Root(), { "-v", "1", "status", "main" }, true), options);

    EXPECT_TRUE(Command("user-transmit").is_null()) << "a worker connection was opened";
    EXPECT_FALSE(Command("dm-ReceiveFailed").is_null()) << Slurp(Log());
    for (const json& m : Records("message")) {
        for (const char* answer : { "dm-OpenFile", "dm-WriteFile", "dm-Moved", "dm-Echo", "dm-Prompted", "dm-Edited" })
            EXPECT_NE(m["func"], answer) << m.dump();
        EXPECT_EQ(m.dump().find("owner's secret"), std::string::npos) << m.dump();
        EXPECT_EQ(m.dump().find("secret-from-root"), std::string::npos) << m.dump();
    }
    struct stat st {};
    EXPECT_NE(access((home + "/pwned-worker").c_str(), F_OK), 0) << "a file was created";
    EXPECT_NE(access((home + "/moved").c_str(), F_OK), 0) << "a file was renamed";
    EXPECT_EQ(Slurp(home + "/deleteme-worker"), "keep me\n");
    ASSERT_EQ(stat(secret.c_str(), &st), 0) << "the secret was moved or deleted";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Slurp(secret), "owner's secret\n");
    EXPECT_TRUE(Recorded("xdg-open").empty()) << "a URL of the server's was opened";
    EXPECT_TRUE(Recorded("editor").empty()) << "an editor was started";
    EXPECT_EQ(ServiceProcesses(), 0);
}

// A server whose answer to "discover" settles the port's character set: root's routine status
// uses it for that command and writes nothing in the owner's settings file or its directory.
TEST_F(ClientCommandTest, StatusWritesNoOwnerSetting)
{
    Account owner = LookUp(kOwner1);
    std::string settings = D() + "/root/enviro";
    WriteFile(settings, "net.maxwait=2\n", 0644);
    ASSERT_EQ(chown(settings.c_str(), uid_t(owner.uid), gid_t(owner.gid)), 0);
    Service service{ "tqd", "serve", "", "0" };
    service.environment = "        STANDIN_DISCOVER = \"release\"\n";
    service.enviro = settings;
    Configure(service);
    Start(Root(), "tqd");
    RunResult r = Tqdctl(Root(), { "status", "main" });
    EXPECT_EQ(r.err, "'main' tqd service is running.\n") << r.out;
    EXPECT_FALSE(Command("user-discover").is_null()) << Slurp(Log());
    EXPECT_EQ(Slurp(settings), "net.maxwait=2\n");
    std::vector<std::string> entries;
    DIR* d = opendir((D() + "/root").c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            entries.push_back(e->d_name);
    if (d)
        closedir(d);
    EXPECT_EQ(entries, Strings{ "enviro" });
}

} // namespace
} // namespace e2e
