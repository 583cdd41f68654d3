// Service definitions: settings, validation against real users and real
// directories, conflicts, access, the derived texts, and port discovery
// through a stand-in server program. Runs as root.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "common/values.h"
#include "controller/arglist.h"
#include "controller/server.h"
#include "controller/servers.h"
#include "controller/servicecontroller.h"

namespace {

// GoogleTest builds a new fixture for each test, so the controller starts without services and one
// test's names and ports cannot conflict with another's. The tests pair root's rights with those
// of two ordinary users, one the usual owner of services and the other a stranger to them.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Root is needed for chown to another user, for mknod and for the switch of user in the
        // access test. A failed ASSERT here keeps the test body from running.
        ASSERT_EQ(geteuid(), 0u) << "these tests run as root";
        ownerUid = EnsureTestUser("tqtsrv1");
        otherUid = EnsureTestUser("tqtsrv2");
        // Zero is refused as well as a negative result: a service owned by uid 0 takes the
        // separate root-owned path in CheckAccess.
        ASSERT_GT(ownerUid, 0);
        ASSERT_GT(otherUid, 0);
    }

    // Creates a service on the fixture's controller and then applies the global settings to it. A
    // test that wants global settings to count must set them before calling this. Tests that call
    // Server::Create directly leave the Configure step out.
    Server* Add(int type, const char* name, const Vars& settings, const Vars& env)
    {
        Server* s = Server::Create(&controller, StrPtr(name), type, MakeDict(settings), MakeDict(env));
        s->Configure(controller.GlobalSettings());
        return s;
    }

    // A directory owned by the test owner.
    std::string OwnedDir(const std::string& leaf, int mode = 0755)
    {
        // The order matters: mkdir's mode is filtered by the process umask, while the final chmod
        // sets the requested bits exactly. The uid number doubles as the gid, which chown accepts
        // without a group of that number having to exist.
        std::string path = tmp / leaf;
        mkdir(path.c_str(), 0700);
        chown(path.c_str(), uid_t(ownerUid), gid_t(ownerUid));
        chmod(path.c_str(), mode_t(mode));
        return path;
    }

    ServiceController controller;
    TempDir tmp{"tqtserver"};
    int ownerUid = -1;
    int otherUid = -1;
};

TEST(ServerTypes, NamesToBits)
{
    // Names match whole and case-sensitively, and an unknown name yields 0. The ftp type is
    // "tqftp", so "tqftpd", the word its process name begins with, is not a type name.
    struct Row { const char* name; int bit; } rows[] = {
        { "tqd", 1 }, { "tqp", 2 }, { "tqweb", 4 }, { "tqftp", 8 }, { "tqbroker", 16 },
        { "tqdtg", 32 }, { "other", 128 }, { "tqftpd", 0 }, { "TQD", 0 }, { "", 0 }, { "all", 0 },
    };
    for (const Row& r : rows)
        EXPECT_EQ(ServerTypeFromName(r.name), r.bit) << r.name;
}

TEST_F(ServerTest, SettingsAreApplied)
{
    // The expected values show the defaults: umask 022, enabled, checkpoint compression 1, journal
    // compression 0. "077" is read as octal, 7*8+7 = 63, and "1000" is refused because octal 1000
    // is 512, above 0777 = 511. Switches react to one exact lowercase word: "false" turns off
    // Enabled and CompressCkp, and "true" turns CompressJnl to 2. "False", "no" and "TRUE" leave
    // the defaults in place.
    struct Row {
        Vars settings;
        int umask;
        bool umaskOk;
        bool enabled;
        int ckp;
        int jnl;
    } rows[] = {
        { {}, 022, true, true, 1, 0 },
        { { { "Umask", "077" } }, 63, true, true, 1, 0 },
        { { { "Umask", "0777" } }, 0777, true, true, 1, 0 },
        { { { "Umask", "0" } }, 0, true, true, 1, 0 },
        // Not octal modes: refused by Validate instead of becoming 000.
        { { { "Umask", "8" } }, 0, false, true, 1, 0 },
        { { { "Umask", "1000" } }, 0, false, true, 1, 0 },
        { { { "Umask", "" } }, 0, false, true, 1, 0 },
        { { { "Umask", "u=rwx" } }, 0, false, true, 1, 0 },
        { { { "Umask", "-1" } }, 0, false, true, 1, 0 },
        { { { "Enabled", "False" } }, 022, true, true, 1, 0 },
        { { { "Enabled", "false" } }, 022, true, false, 1, 0 },
        { { { "CompressCkp", "false" }, { "CompressJnl", "true" } }, 022, true, true, 0, 2 },
        { { { "CompressCkp", "no" }, { "CompressJnl", "TRUE" } }, 022, true, true, 1, 0 },
    };
    int i = 0;
    for (const Row& r : rows) {
        // The row is const, so its settings are copied before Execute and Owner are added. With
        // both present, the umask is the one thing left for Validate to object to.
        Vars settings = r.settings;
        settings.push_back({ "Execute", "/bin/true" });
        settings.push_back({ "Owner", "tqtsrv1" });
        // All rows share one controller, so each service gets its own name, svc0, svc1 and so on,
        // to avoid name conflicts. The increment comes before the messages are built, so "row 1"
        // in a failure means svc0.
        StrBuf name("svc");
        name.AppendInt(i++);
        Server* s = Add(ServiceOther, name.Text(), settings, {});
        EXPECT_EQ(s->Umask(), r.umask) << "row " << i;
        EXPECT_EQ(s->IsEnabled(), r.enabled) << "row " << i;
        EXPECT_EQ(s->CompressCheckpoint(), r.ckp) << "row " << i;
        EXPECT_EQ(s->CompressJournal(), r.jnl) << "row " << i;
        // A new Error per row, because Validate returns false at once when handed one that has
        // already failed.
        Error e;
        EXPECT_EQ(s->Validate(&e, 0), r.umaskOk) << "row " << i << ": " << Messages(e);
        if (!r.umaskOk) {
            EXPECT_NE(Messages(e).find("is not an octal number of at most 0777"), std::string::npos);
        }
    }
}

TEST_F(ServerTest, GlobalSettingsUnderOwn)
{
    // Owner is set both globally and on the service, and the service's value wins. Umask and
    // Enabled are set globally alone and fill the gaps. All three must be in place before Add,
    // which is where Configure reads them.
    controller.GlobalSettings()->SetVar("Owner", "tqtsrv2");
    controller.GlobalSettings()->SetVar("Umask", "027");
    controller.GlobalSettings()->SetVar("Enabled", "false");
    Server* s = Add(ServiceOther, "x", { { "Owner", "tqtsrv1" }, { "Execute", "/bin/true" } }, {});
    EXPECT_STREQ(s->Owner().Text(), "tqtsrv1");
    EXPECT_EQ(s->Umask(), 027);
    EXPECT_FALSE(s->IsEnabled());
}

TEST_F(ServerTest, MissingParametersPerType)
{
    const char* const owner = "tqtsrv1";
    // Each failing row names the one parameter expected in the message. The first row lacks the
    // environment parameters too, yet reports Execute alone, so checking stops at the first gap.
    // The value of TQTARGET is not examined here: "t" passes without a port.
    struct Row {
        int type;
        bool execute;
        Vars env;
        const char* missing;  // null: valid
    } rows[] = {
        { ServiceTQP, false, {}, "Execute" },
        { ServiceTQP, true, { { "TQPORT", "1" }, { "TQPCACHE", "/c" }, { "PATH", "/bin" } }, "TQTARGET" },
        { ServiceTQP, true, { { "TQPORT", "1" }, { "TQTARGET", "t:1" }, { "PATH", "/bin" } }, "TQPCACHE" },
        { ServiceTQP, true, { { "TQPORT", "1" }, { "TQTARGET", "t:1" }, { "TQPCACHE", "/c" } }, "PATH" },
        { ServiceTQP, true, { { "TQPORT", "1" }, { "TQTARGET", "t" }, { "TQPCACHE", "/c" }, { "PATH", "/b" } }, nullptr },
        { ServiceTQWeb, true, { { "TQPORT", "1" } }, "TQWEBPORT" },
        { ServiceTQWeb, true, { { "TQPORT", "1" }, { "TQWEBPORT", "80" } }, nullptr },
        { ServiceTQFtp, true, { { "TQFTPPORT", "21" } }, "TQPORT" },
        { ServiceTQFtp, true, { { "TQPORT", "1" }, { "TQFTPPORT", "21" } }, nullptr },
        { ServiceTQBroker, true, {}, "TQBROKEROPTIONS" },
        { ServiceTQBroker, true, { { "TQBROKEROPTIONS", "-v" } }, nullptr },
        { ServiceTQDtg, true, { { "TQDTGROOT", "/r" } }, "TQDTGMAPPING" },
        { ServiceTQDtg, true, { { "TQDTGROOT", "/r" }, { "TQDTGMAPPING", "m" } }, nullptr },
        { ServiceTQD, true, { { "TQPORT", "1" }, { "PATH", "/b" } }, "TQROOT" },
        { ServiceTQD, true, { { "TQPORT", "1" }, { "TQROOT", "/r" } }, "PATH" },
        { ServiceTQD, true, { { "TQPORT", "1" }, { "TQROOT", "/r" }, { "PATH", "/b" } }, nullptr },
        // No TQPORT and a root that is no directory: discovery gives up.
        { ServiceTQD, true, { { "TQROOT", "/nonexistent/tqt" }, { "PATH", "/b" } }, "TQPORT" },
        { ServiceOther, false, {}, "Execute" },
        { ServiceOther, true, {}, nullptr },
    };
    int i = 0;
    for (const Row& r : rows) {
        // The services are all called "main" and types repeat, so each row needs its own
        // controller to keep name conflicts out of the result.
        ServiceController c;
        Vars settings = { { "Owner", owner } };
        if (r.execute)
            settings.push_back({ "Execute", "/bin/true" });
        Server* s = Server::Create(&c, StrPtr("main"), r.type, MakeDict(settings), MakeDict(r.env));
        ++i;
        Error e;
        // With 0 as second argument, Validate leaves out the directory and owner lookups that
        // FullValidationOfDirectoriesAndOwner exercises with 1. That is why paths such as "/c" and
        // "/r", which nothing here creates, do not fail a row.
        bool ok = s->Validate(&e, 0);
        if (!r.missing) {
            EXPECT_TRUE(ok) << "row " << i << ": " << Messages(e);
            continue;
        }
        EXPECT_FALSE(ok) << "row " << i;
        // Compared as a whole, so a second message would fail the row too. A tqd without its root
        // gives "Configuration for 'main' tqd is missing required parameter TQROOT."
        std::string want = "Configuration for 'main' " + std::string(s->TypeName().Text()) +
                           " is missing required parameter " + r.missing + ".";
        EXPECT_EQ(Messages(e), want) << "row " << i;
    }
}

TEST_F(ServerTest, MissingOwnerAndFailedErrorStopChecks)
{
    // No Owner is given on the service or globally. Even with the full checks asked for, the
    // missing parameter is the sole message, with no complaint about an owner that cannot be
    // found.
    Server* s = Add(ServiceOther, "x", { { "Execute", "/bin/true" } }, {});
    Error e;
    EXPECT_FALSE(s->Validate(&e, 1));
    EXPECT_EQ(Messages(e), "Configuration for 'x' other is missing required parameter Owner.");

    Server* good = Add(ServiceOther, "y", { { "Execute", "/bin/true" }, { "Owner", "tqtsrv1" } }, {});
    // The Error still holds the failure from the first service and is deliberately not cleared.
    // The service itself is complete, so the false result comes from the Error's state.
    EXPECT_FALSE(good->Validate(&e, 0)) << "an error that has failed already stops validation";
}

TEST_F(ServerTest, Conflicts)
{
    // A name conflict needs the same type and the same name: tqd "main" and tqp "main" can
    // coexist. A port conflict crosses types among tqd, tqp and tqbroker, with equal text such as
    // "ssl:9" on both sides, while tqweb may repeat another service's TQPORT. A service without
    // TQPORT has no port to clash.
    struct Row {
        int typeA;
        const char* nameA;
        const char* portA;
        int typeB;
        const char* nameB;
        const char* portB;
        const char* parm;  // null: no conflict
    } rows[] = {
        { ServiceTQD, "main", "1666", ServiceTQP, "main", "1667", nullptr },
        { ServiceTQD, "main", "1666", ServiceTQD, "main", "1667", "name" },
        { ServiceTQD, "a", "1666", ServiceTQBroker, "b", "1666", "TQPORT" },
        { ServiceTQP, "a", "ssl:9", ServiceTQD, "b", "ssl:9", "TQPORT" },
        { ServiceTQD, "a", "1666", ServiceTQWeb, "b", "1666", nullptr },
        { ServiceTQD, "a", "1666", ServiceTQD, "b", "1667", nullptr },
        { ServiceTQD, "a", "1666", ServiceTQD, "b", nullptr, nullptr },
    };
    std::string root = OwnedDir("root");
    int i = 0;
    for (const Row& r : rows) {
        ++i;
        // Rivals are looked for among the services of one controller, so a new one per row keeps
        // the pairs apart.
        ServiceController c;
        // The environment holds the parameters of all the types used in the rows, which lets one
        // helper build any of them. TQPORT is left out entirely for a null port, which differs
        // from setting it to an empty string.
        auto make = [&](int type, const char* name, const char* port) {
            Vars env = { { "TQROOT", root }, { "PATH", "/bin" }, { "TQPCACHE", root },
                         { "TQTARGET", "x:1" }, { "TQBROKEROPTIONS", "-v" }, { "TQWEBPORT", "80" } };
            if (port)
                env.push_back({ "TQPORT", port });
            return Server::Create(&c, StrPtr(name), type,
                                  MakeDict({ { "Execute", "/bin/true" }, { "Owner", "tqtsrv1" } }),
                                  MakeDict(env));
        };
        Server* a = make(r.typeA, r.nameA, r.portA);
        Server* b = make(r.typeB, r.nameB, r.portB);
        // Both sides are checked, since a conflict must be reported by the earlier service as well
        // as by the later one, each under its own name and type.
        for (Server* s : { a, b }) {
            Error e;
            s->CheckConflicts(&e);
            if (!r.parm) {
                EXPECT_FALSE(e.Test()) << "row " << i << ": " << Messages(e);
                continue;
            }
            std::string want = "Configuration for \"" + std::string(s->Name().Text()) + "\" " +
                               s->TypeName().Text() + " has a conflicting parameter \"" + r.parm + "\".";
            EXPECT_EQ(Messages(e), want) << "row " << i;
        }
    }
}

// With several conflicts in one configuration, each service reports the first
// rival in configuration order, and "name" where that rival also has its port.
TEST(ServerConflicts, FirstOfSeveral)
{
    struct Row {
        int type;
        const char* name;
        const char* port;  // null: no TQPORT
        const char* parm;  // what this service reports; null: nothing
    } rows[] = {
        /* 0 */ { ServiceTQD, "a", "1", "name" },          // 3 by name, 4 by port: 3 first
        /* 1 */ { ServiceTQBroker, "b", "2", "TQPORT" },   // 2 by port before 6 by name
        /* 2 */ { ServiceTQD, "c", "2", "TQPORT" },        // 1 by port
        /* 3 */ { ServiceTQD, "a", "3", "name" },          // 0 by name
        /* 4 */ { ServiceTQP, "a", "1", "TQPORT" },        // 0 by port; tqp "a" is another name
        /* 5 */ { ServiceTQD, "d", "1", "TQPORT" },        // 0 by port
        /* 6 */ { ServiceTQBroker, "b", "9", "name" },     // 1 by name
        /* 7 */ { ServiceTQWeb, "a", "1", nullptr },       // tqweb shares no port
        /* 8 */ { ServiceTQD, "e", nullptr, nullptr },     // no port to share
        /* 9 */ { ServiceTQP, "f", "3", "TQPORT" },        // 3 by port
        /* 10 */ { ServiceTQD, "g", "1", "TQPORT" },       // 0 by port, before 7 by nothing
        /* 11 */ { ServiceTQD, "a", "1", "name" },         // 0 by name and port: name
    };
    ServiceController c;
    // Keeps the services in configuration order, so an index here equals the row number used in
    // the table's remarks.
    std::vector<Server*> made;
    for (const Row& r : rows) {
        Vars env;
        if (r.port)
            env.push_back({ "TQPORT", r.port });
        made.push_back(Server::Create(&c, StrPtr(r.name), r.type,
                                      MakeDict({ { "Execute", "/bin/true" }, { "Owner", "tqtsrv1" } }),
                                      MakeDict(env)));
    }
    // The second round repeats the same questions to show that a check leaves nothing behind that
    // changes a later answer.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < made.size(); ++i) {
            Server* s = made[i];
            Error e;
            s->CheckConflicts(&e);
            // Stays empty for a service without a rival, which matches the empty text that
            // Messages gives for an unused Error.
            std::string want;
            if (rows[i].parm)
                want = "Configuration for \"" + std::string(rows[i].name) + "\" " + s->TypeName().Text() +
                       " has a conflicting parameter \"" + rows[i].parm + "\".";
            EXPECT_EQ(Messages(e), want) << "row " << i << ", round " << round;
        }
    }

    // A service added after the checks ran is a rival of the ones before it.
    Server* late = Server::Create(&c, StrPtr("e"), ServiceTQD, MakeDict({ { "Execute", "/bin/true" } }),
                                  MakeDict({}));
    Error e;
    // Service 8, tqd "e", reported nothing in both rounds. The late service has the same type and
    // name, so the same call now reports a conflict, and any lookup data kept between checks has
    // to take in new services.
    made[8]->CheckConflicts(&e);
    EXPECT_EQ(Messages(e), "Configuration for \"e\" tqd has a conflicting parameter \"name\".");
    // Without this the late service's message would be checked against an Error that still holds
    // the previous one.
    e.Clear();
    late->CheckConflicts(&e);
    EXPECT_EQ(Messages(e), "Configuration for \"e\" tqd has a conflicting parameter \"name\".");
}

TEST_F(ServerTest, AccessByCaller)
{
    Server* own = Add(ServiceOther, "own", { { "Execute", "/bin/true" }, { "Owner", "tqtsrv1" } }, {});
    Server* rooted = Add(ServiceOther, "r", { { "Execute", "/bin/true" }, { "Owner", "root" } }, {});
    Server* nobody = Add(ServiceOther, "n", { { "Execute", "/bin/true" }, { "Owner", "tqtnosuchuser" } }, {});

    Error e;
    // The caller is root here, and root may manage a service that belongs to an ordinary user.
    EXPECT_EQ(own->CheckAccess(&e), AccessAllowed) << Messages(e);
    EXPECT_EQ(own->Uid(), ownerUid);
    EXPECT_STREQ(own->Home().Text(), getpwnam("tqtsrv1")->pw_dir);

    // Root as owner is refused even though the caller is root: the rule concerns the owner of the
    // service and not who asks.
    EXPECT_EQ(rooted->CheckAccess(&e), AccessRootOwned);
    EXPECT_EQ(Messages(e), "Services owned by root are not permitted.");
    e.Clear();

    // An owner without an account has a result of its own, so callers can tell it from a refusal.
    EXPECT_EQ(nobody->CheckAccess(&e), AccessNoOwner);
    EXPECT_EQ(Messages(e), "Service 'n' other: Owner 'tqtnosuchuser' not found.");
    e.Clear();

    // Another user as the real user: its own services only.
    pid_t pid = fork();
    // The user switch happens in a child so that the test process stays root for its remaining
    // work and for the tests after it.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Real and effective uid become the second user while the saved uid stays 0. The process
        // can thus still regain root, and the refusal below has to follow from the user it now
        // acts for. Codes 10 to 13 tell the parent which step failed.
        if (setresuid(uid_t(otherUid), uid_t(otherUid), 0) < 0)
            _exit(10);
        Error ce;
        // The service was created before the fork, so the child checks its own copy of the same
        // object, and no state set here reaches the parent.
        if (own->CheckAccess(&ce) != AccessNotOwner)
            _exit(11);
        if (Messages(ce) != "Access to other service 'own' owned by system user 'tqtsrv1' denied.")
            _exit(12);
        // Neither a controller nor an environment is given: the access check manages with the
        // settings alone.
        Server* mine = Server::Create(nullptr, StrPtr("m"), ServiceOther,
                                      MakeDict({ { "Execute", "/bin/true" }, { "Owner", "tqtsrv2" } }), nullptr);
        Error me;
        // _exit ends the child without running destructors or the rest of the test program. A
        // plain return would let the child remove the shared temporary directory and carry on with
        // further tests.
        _exit(mine->CheckAccess(&me) == AccessAllowed ? 0 : 13);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The printed value is the raw wait status: on Linux, exit code 11 appears as 11*256 = 2816.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST_F(ServerTest, WritableDirectories)
{
    std::string writable = OwnedDir("w");
    // Mode 0555 denies writing to the owner, and the next directory denies it by belonging to root
    // with mode 0755. Root itself could write to both, so the expected refusals show that the
    // check is made with the service owner's rights.
    std::string readOnly = OwnedDir("ro", 0555);
    std::string rootOwned = tmp / "rootdir";
    mkdir(rootOwned.c_str(), 0755);

    // A missing directory and one that cannot be written have different messages, so the caller
    // learns whether to create it or to change its rights.
    struct Row {
        std::string dir;
        const char* message;  // null: writable
    } rows[] = {
        { writable, nullptr },
        { readOnly, "does not appear to be writable" },
        { rootOwned, "does not appear to be writable" },
        { tmp / "missing", "does not exist" },
    };
    Server* s = Add(ServiceOther, "w", { { "Execute", "/bin/true" }, { "Owner", "tqtsrv1" } },
                    { { "PATH", "/usr/bin:/bin" } });
    for (const Row& r : rows) {
        Error e;
        s->CheckWritable(StrPtr(r.dir.c_str()), &e);
        if (!r.message) {
            EXPECT_FALSE(e.Test()) << r.dir << ": " << Messages(e);
        } else {
            std::string text = Messages(e);
            EXPECT_NE(text.find(r.message), std::string::npos) << r.dir << ": " << text;
            // Position 0 means the message begins with the service's name and type and the
            // directory in question, not merely that it mentions them.
            EXPECT_EQ(text.find("Service 'w' other: Directory '" + r.dir + "'"), 0u) << text;
        }
    }
    // The probe file is gone again.
    EXPECT_EQ(RunShell("ls -A " + ShellQuote(writable)).out, "");
}

TEST_F(ServerTest, FullValidationOfDirectoriesAndOwner)
{
    std::string cache = OwnedDir("cache");
    // Mode 0500 lets the owner list and enter the directory but not create files in it, so a proxy
    // with this cache must fail.
    std::string locked = OwnedDir("locked", 0500);
    std::string dtg = OwnedDir("dtg");
    std::string dtgNoRepl = OwnedDir("dtg2");
    // Created by root, the subdirectory would belong to root and refuse the owner's writes, so it
    // is handed over as well. The second gateway root is left without "repl" to provoke the other
    // message.
    mkdir((dtg + "/repl").c_str(), 0755);
    chown((dtg + "/repl").c_str(), uid_t(ownerUid), gid_t(ownerUid));

    // The name doubles as TQPORT, which gives each proxy a port of its own and keeps port
    // conflicts out of the table.
    auto proxy = [&](const char* name, const char* owner, const std::string& dir) {
        return Add(ServiceTQP, name, { { "Execute", "/bin/true" }, { "Owner", owner } },
                   { { "TQPORT", name }, { "TQTARGET", "t:1" }, { "TQPCACHE", dir }, { "PATH", "/usr/bin:/bin" } });
    };
    auto gateway = [&](const char* name, const std::string& root) {
        return Add(ServiceTQDtg, name, { { "Execute", "/bin/true" }, { "Owner", "tqtsrv1" } },
                   { { "TQDTGROOT", root }, { "TQDTGMAPPING", "m" } });
    };
    // The services are all created on the fixture's controller while this table is initialised, so
    // each one validates in the presence of the others. Their types, names and ports are therefore
    // chosen not to clash.
    struct Row {
        Server* s;
        const char* message;
    } rows[] = {
        { proxy("p1", "tqtsrv1", cache), nullptr },
        { proxy("p2", "tqtsrv1", locked), "Directory '" },
        // Directories are checked first, as the owner: an unknown owner cannot write.
        { proxy("p3", "tqtnosuchuser", cache), "does not appear to be writable." },
        { Add(ServiceOther, "o1", { { "Execute", "/bin/true" }, { "Owner", "tqtnosuchuser" } }, {}),
          "Service 'o1' other: Owner 'tqtnosuchuser' not found." },
        { gateway("g1", dtg), nullptr },
        { gateway("g2", dtgNoRepl), "/repl' does not exist." },
    };
    for (const Row& r : rows) {
        Error e;
        // The 1 asks for the full checks: directories tried out as the owner, and the owner looked
        // up.
        bool ok = r.s->Validate(&e, 1);
        if (!r.message) {
            EXPECT_TRUE(ok) << r.s->Name().Text() << ": " << Messages(e);
        } else {
            EXPECT_FALSE(ok) << r.s->Name().Text();
            EXPECT_NE(Messages(e).find(r.message), std::string::npos) << Messages(e);
        }
    }
}

TEST(ServerArgs, SplitArgs)
{
    // A quote opens a quoted word only at the start of a word and closes it only before a space or
    // the end of the text. In "a"b c" the quote after a is followed by b, so it stays, the space
    // does not split, and the last quote closes the word: a"b c. An unclosed quote runs to the
    // end, empty words are dropped even when quoted, and a tab is an ordinary character.
    struct Row {
        const char* text;
        std::vector<std::string> words;
    } rows[] = {
        { "-p 1666 -r \"/x y\"", { "-p", "1666", "-r", "/x y" } },
        { "\"a\"\"b\"", { "a\"\"b" } },
        { "a \"b c\" d", { "a", "b c", "d" } },
        { "x\"y z\"w", { "x\"y", "z\"w" } },
        { "  a   b  ", { "a", "b" } },
        { "\"open ended", { "open ended" } },
        { "\"\" a", { "a" } },
        { "\"a\"b c\"", { "a\"b c" } },
        { "", {} },
        { "a\tb", { "a\tb" } },
    };
    // One service serves all rows, since splitting depends on the text passed in and not on the
    // service's settings, which are null here.
    ServiceController c;
    Server* s = Server::Create(&c, StrPtr("s"), ServiceOther, nullptr, nullptr);
    for (const Row& r : rows) {
        ArgList list;
        StrPtr text(r.text);
        s->SplitArgs(&list, &text);
        std::vector<std::string> got;
        for (int i = 0; i < list.Count(); ++i)
            got.push_back(list.Get(i)->Text());
        EXPECT_EQ(got, r.words) << "text: " << r.text;
    }
}

TEST(ServerArgs, ArgListJoinAndArgv)
{
    // The constructor's text becomes argv[0], the name the process shows, and is separate from the
    // program path that Join is given.
    ArgList list("tqd [main/1666]");
    list.Add("-r");
    // An empty argument is dropped: the joined text has no double space, and "/x y" lands in
    // argv[2] and not in argv[3].
    list.Add("");
    list.Add("/x y");
    StrBuf joined;
    // Join puts the given path first and adds no quotes, so the space inside "/x y" looks like a
    // separator. The result suits display, while ToArgv keeps the argument whole.
    list.Join("/opt/x/tqd", &joined);
    EXPECT_STREQ(joined.Text(), "/opt/x/tqd -r /x y");
    char** argv = list.ToArgv();
    EXPECT_STREQ(argv[0], "tqd [main/1666]");
    EXPECT_STREQ(argv[2], "/x y");
    // The closing null is what the exec functions need to find the end of the array.
    EXPECT_EQ(argv[3], nullptr);
    // The caller owns the array that ToArgv returns and must release it with delete[].
    delete[] argv;
}

TEST(ServerTexts, SummaryProcessNameAndValues)
{
    // One environment carries the parameters of all types, so each summary also shows that a type
    // picks out its own and ignores the rest.
    Vars env = { { "TQPORT", "1666" }, { "TQROOT", "/srv/r" }, { "TQTARGET", "up:1" },
                 { "TQPCACHE", "/c" }, { "TQWEBPORT", "8080" }, { "TQFTPPORT", "21" },
                 { "TQBROKEROPTIONS", "-v 3" }, { "TQDTGROOT", "/d" }, { "TQDTGMAPPING", "map" } };
    // The bracketed part of the process name holds the service name and, where the type has one,
    // its listening port: TQPORT for tqd and tqp, TQWEBPORT for tqweb, TQFTPPORT for tqftp. Broker
    // and tqdtg show no port although TQPORT is set. The first word is fixed for the known types,
    // and "other" uses its Execute path.
    struct Row {
        int type;
        const char* summary;
        const char* processName;
    } rows[] = {
        { ServiceTQD, "port=1666 root=/srv/r", "tqd [main/1666]" },
        { ServiceTQP, "port=1666 target=up:1 cache=/c", "tqp [main/1666]" },
        { ServiceTQWeb, "port=1666 webport=8080", "tqweb [main/8080]" },
        { ServiceTQFtp, "port=1666 ftpport=21", "tqftpd [main/21]" },
        { ServiceTQBroker, "options=-v 3", "tqbroker [main]" },
        { ServiceTQDtg, "root=/d mapping=map", "tqdtg [main]" },
        { ServiceOther, "execute=/opt/x/prog", "/opt/x/prog [main]" },
    };
    for (const Row& r : rows) {
        ServiceController c;
        Server* s = Server::Create(&c, StrPtr("main"), r.type,
                                   MakeDict({ { "Execute", "/opt/x/prog" } }), MakeDict(env));
        StrBuf summary, pname;
        s->ConfigSummary(&summary);
        s->ProcessName(&pname);
        EXPECT_STREQ(summary.Text(), r.summary) << s->TypeName().Text();
        EXPECT_STREQ(pname.Text(), r.processName) << s->TypeName().Text();

        Server* plain = Server::Create(&c, StrPtr("p"), r.type,
                                       MakeDict({ { "Execute", "/opt/x/prog" }, { "PrettyNames", "false" } }),
                                       MakeDict(env));
        // With PrettyNames off the name is the bare Execute path. The buffer still holds the
        // previous name at this point, so the expected text also shows that ProcessName replaces
        // the content and does not append to it.
        plain->ProcessName(&pname);
        EXPECT_STREQ(pname.Text(), "/opt/x/prog") << s->TypeName().Text();
    }

    ServiceController c;
    Server* s = Server::Create(&c, StrPtr("main"), ServiceTQD,
                               MakeDict({ { "Execute", "/x" }, { "Owner", "o" }, { "Args", "-v" },
                                          { "Enabled", "false" }, { "Prefix", "ck" } }),
                               MakeDict({ { "TQPORT", "ssl:1666" } }));
    // GetValue answers for settings and for environment entries such as TQPORT. It returns null
    // for Prefix although that is set, so the prefix has to be read through TQD, and null for
    // Umask, which is not set here and gets no default text.
    struct ValueRow { const char* name; const char* value; } values[] = {
        { "Name", "main" }, { "Execute", "/x" }, { "Owner", "o" }, { "Args", "-v" },
        { "Enabled", "false" }, { "TQPORT", "ssl:1666" }, { "Prefix", nullptr }, { "Umask", nullptr },
    };
    for (const ValueRow& v : values) {
        const StrPtr* got = s->GetValue(v.name);
        if (!v.value) {
            EXPECT_EQ(got, nullptr) << v.name;
        } else {
            EXPECT_STREQ(got ? got->Text() : "(null)", v.value) << v.name;
        }
    }
    EXPECT_TRUE(s->IsSslPort());
    EXPECT_STREQ(static_cast<TQD*>(s)->Prefix().Text(), "ck");

    // The test is a case-sensitive match on the leading "ssl": the bare word counts without a port
    // number, while "ss" and "SSL:1" do not.
    struct SslRow { const char* port; bool ssl; } ports[] = {
        { "ssl", true }, { "ssl:1", true }, { "ss", false }, { "SSL:1", false }, { "tcp:1", false },
    };
    for (const SslRow& p : ports) {
        Server* t = Server::Create(&c, StrPtr("t"), ServiceTQP, nullptr, MakeDict({ { "TQPORT", p.port } }));
        EXPECT_EQ(t->IsSslPort(), p.ssl) << p.port;
    }
}

TEST(ServerTexts, DumpFormat)
{
    ServiceController c;
    Server* s = Server::Create(&c, StrPtr("main"), ServiceTQD,
                               MakeDict({ { "Execute", "/x" }, { "Owner", "root" }, { "Umask", "077" } }),
                               MakeDict({ { "TQPORT", "1666" } }));
    // Dump writes to standard output, so capturing has to start before the call and end before the
    // comparison.
    testing::internal::CaptureStdout();
    s->Dump();
    std::string out = testing::internal::GetCapturedStdout();
    // The match is exact, indentation and tabs included. The owner's uid, gid and home come from
    // the account database without an earlier CheckAccess, so the test relies on root's home being
    // /root. The umask prints in octal with its leading zero, and the compression lines show the
    // defaults for settings that were not given.
    EXPECT_EQ(out,
              "Name: main\n    Owner: root\n    Owner uid: 0\n    Owner gid: 0\n    Owner home: /root\n"
              "    Umask: 077\n    Binary: /x\n    Checkpoint compression: true\n"
              "    Journal compression: false\n    Settings:\n\tExecute=/x\n\tOwner=root\n\tUmask=077\n"
              "    Environment\n\tTQPORT=1666\n");
}

// Port discovery against a stand-in server that prints "-cshow thisserver" lines.
class DiscoverPortTest : public ServerTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because OwnedDir hands the directory to ownerUid, which is
        // -1 until then.
        ServerTest::SetUp();
        root = OwnedDir("root");
        bin = tmp / "bin";
        // Left in root's hands with mode 0755, so the service owner can run the program in it but
        // not replace it.
        mkdir(bin.c_str(), 0755);
    }

    // The stand-in records its arguments in the root and prints `lines`.
    TQD* Service(const std::string& lines)
    {
        std::string script = bin + "/tqd";
        // The script is rewritten on each call. It stores one argument per line, which makes an
        // argument with a space distinguishable from two arguments. printf with '%s' passes the
        // lines through unchanged, where the shell's echo might interpret backslashes or add a
        // newline.
        WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + ShellQuote(root + "/args") +
                              "\nprintf '%s' " + ShellQuote(lines) + "\n", 0755);
        // TQPORT is left out so that the port has to be discovered. The cast relies on
        // Server::Create building a TQD for this type.
        return static_cast<TQD*>(Add(ServiceTQD, "main",
                                     { { "Execute", script }, { "Owner", "tqtsrv1" }, { "Args", "-r \"a b\"" } },
                                     { { "TQROOT", root }, { "PATH", "/usr/bin:/bin" } }));
    }

    std::string root;
    std::string bin;
};

TEST_F(DiscoverPortTest, ChoosesPortFromOutput)
{
    // A line without a prefix and a line prefixed with this server's id rank equally, and the last
    // of them wins: "alpha: 3" followed by a plain 7 gives 7. An "any:" line counts only when
    // neither kind is present, so a 9 there loses to alpha's 3 even when it comes later. Other
    // servers' lines are ignored. The id is case-sensitive, so "Alpha" does not match "alpha:" and
    // the plain 5 is used.
    struct Row {
        const char* serverId;  // null: no server.id
        const char* output;
        const char* port;      // null: none found
    } rows[] = {
        { nullptr, "any: TQPORT = 1666\nTQPORT = ssl:1667\n", "ssl:1667" },
        { nullptr, "any: TQPORT = 1666\n", "1666" },
        { nullptr, "TQPORT = 1\nTQPORT = 2\n", "2" },
        { nullptr, "nothing useful\n", nullptr },
        { "alpha\n", "beta: TQPORT = 2\nalpha: TQPORT = 3\nany: TQPORT = 9\n", "3" },
        { "alpha\r\n", "alpha: TQPORT = 3\n", "3" },
        // Only LF and CR LF end the line; a lone CR is part of the name.
        { "alpha\rbeta\n", "alpha: TQPORT = 3\nalpha\rbeta: TQPORT = 4\n", "4" },
        { "alpha\r", "alpha: TQPORT = 3\nalpha\r: TQPORT = 4\n", "4" },
        { "Alpha\n", "TQPORT = 5\nalpha: TQPORT = 4\n", "5" },
        { "alpha\n", "alpha: TQPORT = 3\nTQPORT = 7\n", "7" },
        { "alpha\n", "any: TQPORT = 9\nbeta: TQPORT = 2\n", "9" },
    };
    for (const Row& r : rows) {
        // Removes the file of the previous row, as a row with a null id must run without one. On
        // the first pass there is nothing to remove, and the failure does not matter.
        unlink((root + "/server.id").c_str());
        if (r.serverId)
            WriteFile(root + "/server.id", r.serverId, 0644);
        // Each row adds another tqd "main" to the same controller. That does no harm because
        // DiscoverPort is called directly and does not report name conflicts.
        TQD* s = Service(r.output);
        Error e;
        s->DiscoverPort(&e);
        // Output without a usable port is not an error at this level: the row with "nothing
        // useful" leaves the Error clean and TQPORT unset. It is Validate that turns the gap into
        // a missing parameter.
        EXPECT_FALSE(e.Test()) << Messages(e);
        const StrPtr* port = s->GetValue("TQPORT");
        if (!r.port) {
            EXPECT_EQ(port, nullptr) << r.output;
        } else {
            EXPECT_STREQ(port ? port->Text() : "(none)", r.port) << r.output;
        }
        // A discovered port is visible through GetValue but stays distinguishable from one given
        // in the configuration.
        EXPECT_FALSE(s->PortConfigured());
        // "-cshow thisserver" arrives as one argument, after the configured ones.
        EXPECT_EQ(ReadFile(root + "/args"), "-r\na b\n-cshow thisserver\n");
    }
}

TEST_F(DiscoverPortTest, ValidateDiscoversAndStartKeepsPortOut)
{
    TQD* s = Service("TQPORT = 4242\n");
    Error e;
    // Discovery is part of validation even with 0 as second argument, so a tqd without TQPORT is
    // valid when its program reports one.
    EXPECT_TRUE(s->Validate(&e, 0)) << Messages(e);
    EXPECT_STREQ(s->GetValue("TQPORT")->Text(), "4242");

    // A configured port is not looked for.
    TQD* configured = static_cast<TQD*>(Add(ServiceTQD, "c", { { "Execute", "/nonexistent" }, { "Owner", "tqtsrv1" } },
                                            { { "TQROOT", root }, { "PATH", "/bin" }, { "TQPORT", "1" } }));
    // Execute names a program that does not exist, so an attempt at discovery could not succeed.
    // The Error can be reused because the first validation left it without a failure.
    EXPECT_TRUE(configured->Validate(&e, 0));
    EXPECT_TRUE(configured->PortConfigured());
}

// A port found after the conflicts were first checked takes part in later checks.
TEST_F(DiscoverPortTest, DiscoveredPortConflicts)
{
    TQD* s = Service("TQPORT = 4242\n");
    // The broker lacks its options and would not pass Validate, but CheckConflicts looks at names
    // and ports alone.
    Server* other = Add(ServiceTQBroker, "b", { { "Execute", "/bin/true" }, { "Owner", "tqtsrv1" } },
                        { { "TQPORT", "4242" } });
    Error e;
    // At this point the tqd has no port, so the broker has no rival. The check is made on purpose
    // before discovery, to catch an implementation that keeps the ports it saw the first time.
    other->CheckConflicts(&e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    s->DiscoverPort(&e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    other->CheckConflicts(&e);
    EXPECT_EQ(Messages(e), "Configuration for \"b\" tqbroker has a conflicting parameter \"TQPORT\".");
    e.Clear();
    // The conflict is reported from the other side too, so the service's own discovered port takes
    // part as well as its rival's.
    s->CheckConflicts(&e);
    EXPECT_EQ(Messages(e), "Configuration for \"main\" tqd has a conflicting parameter \"TQPORT\".");
}

TEST_F(DiscoverPortTest, UnsafeServerIdIsRefusedWithoutWaiting)
{
    // Each kind must be refused without reading from it: opening a fifo normally waits for a
    // writer, and /dev/zero never delivers a line end. A link is refused even when it leads to a
    // regular file.
    struct Row {
        const char* kind;
        std::string make;
    } rows[] = {
        { "fifo", "mkfifo " + ShellQuote(root + "/server.id") },
        { "link to /dev/zero", "ln -s /dev/zero " + ShellQuote(root + "/server.id") },
        { "link to a file", "echo alpha > " + ShellQuote(tmp / "id") + " && ln -s " + ShellQuote(tmp / "id") + " " +
                                ShellQuote(root + "/server.id") },
        { "device", "mknod " + ShellQuote(root + "/server.id") + " c 1 5" },
    };
    for (const Row& r : rows) {
        // unlink removes the link itself and leaves its target alone, so /dev/zero is untouched
        // between rows.
        unlink((root + "/server.id").c_str());
        ASSERT_EQ(RunShell(r.make).status, 0) << r.kind;
        TQD* s = Service("TQPORT = 1\n");
        Error e;
        s->DiscoverPort(&e);
        EXPECT_TRUE(e.Test()) << r.kind;
        // The program's output would have given port 1, so the missing value shows that a refused
        // id file ends discovery instead of falling back to the lines without a prefix.
        EXPECT_EQ(s->GetValue("TQPORT"), nullptr) << r.kind;
    }
    // A large regular file: only its first line counts, and only a bounded part is read.
    unlink((root + "/server.id").c_str());
    // The first line is "big", followed by a million zero bytes without a line end.
    ASSERT_EQ(RunShell("{ echo big; head -c 1000000 /dev/zero; } > " + ShellQuote(root + "/server.id")).status, 0);
    // The order tells the cases apart: with the id read as "big" the last matching line gives 11,
    // while an unread or garbled id would leave the plain 12.
    TQD* s = Service("TQPORT = 12\nbig: TQPORT = 11\n");
    Error e;
    s->DiscoverPort(&e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    EXPECT_STREQ(s->GetValue("TQPORT")->Text(), "11");
}

// The owner's root is a link to a directory that only root may read: the
// server.id there is read with the owner's rights, so its content cannot
// steer the discovered port, and the failure names the file.
TEST_F(DiscoverPortTest, ServerIdIsReadWithTheOwnersRights)
{
    std::string secret = tmp / "rootonly";
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    // Both the directory and the file shut the owner out, so the later half of the test has to
    // open both.
    WriteFile(secret + "/server.id", "secret\n", 0600);
    std::string linked = tmp / "linkedroot";
    ASSERT_EQ(symlink(secret.c_str(), linked.c_str()), 0);
    // lchown changes the link itself. Plain chown would follow it and give the directory to the
    // owner, who could then read the file, and the test would lose its point.
    ASSERT_EQ(lchown(linked.c_str(), uid_t(ownerUid), gid_t(ownerUid)), 0);
    std::string script = bin + "/tqd";
    // The two ports show which way discovery went: 7 means the id "secret" was used, 8 means a
    // fallback to the "any:" line. The first half expects neither.
    WriteFile(script, "#!/bin/sh\necho 'secret: TQPORT = 7'\necho 'any: TQPORT = 8'\n", 0755);
    TQD* s = static_cast<TQD*>(Add(ServiceTQD, "main", { { "Execute", script }, { "Owner", "tqtsrv1" } },
                                   { { "TQROOT", linked }, { "PATH", "/usr/bin:/bin" } }));
    Error e;
    s->DiscoverPort(&e);
    EXPECT_EQ(Messages(e), "open for read: " + linked + "/server.id: Permission denied");
    EXPECT_EQ(s->GetValue("TQPORT"), nullptr);

    // The owner's own readable file still names the server.
    chmod(secret.c_str(), 0755);
    // The directory needs search permission for the owner and the file needs read permission, so
    // one chmod without the other would not be enough. The root is still reached through the link:
    // a link is accepted there, though not for server.id itself.
    chmod((secret + "/server.id").c_str(), 0644);
    // A new service, so nothing from the failed attempt is carried over, and under another name
    // because "main" is taken for this type.
    TQD* t = static_cast<TQD*>(Add(ServiceTQD, "other", { { "Execute", script }, { "Owner", "tqtsrv1" } },
                                   { { "TQROOT", linked }, { "PATH", "/usr/bin:/bin" } }));
    Error f;
    t->DiscoverPort(&f);
    EXPECT_FALSE(f.Test()) << Messages(f);
    EXPECT_STREQ(t->GetValue("TQPORT") ? t->GetValue("TQPORT")->Text() : "(none)", "7");
}

TEST_F(DiscoverPortTest, MissingEarlierParameterStopsBeforeRunning)
{
    std::string script = bin + "/tqd";
    // The marker goes into the owner's directory, where the program could create it under the
    // owner's rights too. Its absence therefore means the program did not start, not that it was
    // denied writing.
    WriteFile(script, "#!/bin/sh\ntouch " + ShellQuote(root + "/ran") + "\necho 'TQPORT = 1'\n", 0755);
    // Both PATH and TQPORT are missing. PATH is checked first, so its absence is reported and
    // discovery is not reached.
    Server* s = Add(ServiceTQD, "main", { { "Execute", script }, { "Owner", "tqtsrv1" } }, { { "TQROOT", root } });
    Error e;
    EXPECT_FALSE(s->Validate(&e, 0));
    EXPECT_EQ(Messages(e), "Configuration for 'main' tqd is missing required parameter PATH.");
    EXPECT_NE(access((root + "/ran").c_str(), F_OK), 0) << "the program must not run";
}

} // namespace
