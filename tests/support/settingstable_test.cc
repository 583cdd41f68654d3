// The tunables table and its operations, checked against the documented rows
// and against numfmt for the K and M scaling.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/debug.h"
#include "support/settingstable.h"

namespace {

// The table is process-wide: every test starts from and returns to its defaults.
class Tunables : public testing::Test {
protected:
    // GoogleTest runs this before each test body, so the snapshot holds the values the table had
    // before that test touched it.
    void SetUp() override { Snapshot(); }
    // UnsetAll handles the tunables marked as set, text ones included. The loop is still needed
    // because SetValue and SetDebug with a number change values without marking them, and
    // unsetting leaves such values alone. The loop covers integer tunables only, so text changes
    // are undone by UnsetAll alone.
    void TearDown() override {
        SettingsTable::UnsetAll();
        for (int i = 0; i < SettingsTable::kIntCount; ++i) {
            SettingsTable::tunables[i].value = saved[size_t(i)].value;
            SettingsTable::tunables[i].isSet = saved[size_t(i)].isSet;
        }
    }
    // Entries are pushed in index order from 0 to kIntCount - 1, and TearDown relies on that when
    // it reads saved[i] for tunable i.
    void Snapshot() {
        saved.clear();
        for (int i = 0; i < SettingsTable::kIntCount; ++i)
            saved.push_back({ SettingsTable::tunables[i].value, SettingsTable::tunables[i].isSet });
    }
    // ApplyList takes a writable char pointer, so a string literal has to be copied first. The
    // copy is gone when this returns, yet tests read text values afterwards, so they depend on the
    // table not pointing into the list.
    static void Apply(const char* list) {
        std::string copy = list;
        SettingsTable::ApplyList(copy.data());
    }
    // Holds the two fields of a record that the tests change; limits, modulus and unit are not
    // restored.
    struct Saved {
        int value;
        int isSet;
    };
    std::vector<Saved> saved;
};

// One expected record. Rows are filled by position, so the order of these fields must match the
// columns of kRead.
struct Row {
    int index;
    const char* name;
    // Both limits are inclusive. A K suffix multiplies by unitFactor once and M twice, so 2k is
    // 2000 with factor 1000 and 2048 with 1024. A modulus above 1 rounds up to a multiple: 1500
    // with modulus 1024 becomes 2048.
    int value, min, max, modulus, unitFactor;
};

// Expected defaults and limits, written out by hand so that a change to the table must be repeated
// here. Only net.tcpsize has a modulus other than 1. The debug categories are left to the next
// test.
const Row kRead[] = {
    { TuneDiffSlimit1, "diff.slimit1", 10000000, 10000, 2147483647, 1, 1000 },
    { TuneDiffSlimit2, "diff.slimit2", 100000000, 10000, 2147483647, 1, 1000 },
    { TuneDiffSthresh, "diff.sthresh", 50000, 1000, 2147483647, 1, 1000 },
    { TuneDmMaxkey, "dm.maxkey", 1024, 64, 4096, 1, 1024 },
    { TuneFilesysBinaryscan, "filesys.binaryscan", 65536, 0, 2147483647, 1, 1024 },
    { TuneFilesysBufsize, "filesys.bufsize", 65536, 4096, 10485760, 1, 1024 },
    { TuneFilesysCachehint, "filesys.cachehint", 0, 0, 1, 1, 1 },
    { TuneFilesysDetectunicode, "filesys.detectunicode", 1, 0, 1, 1, 1 },
    { TuneFilesysDetectutf8, "filesys.detectutf8", 2, 0, 2, 1, 1 },
    { TuneFilesysLockdelay, "filesys.lockdelay", 90, 1, 2147483647, 1, 1 },
    { TuneFilesysLocktimeout, "filesys.locktimeout", 1000, 0, 2147483647, 1, 1 },
    { TuneFilesysLocktry, "filesys.locktry", 100, 1, 2147483647, 1, 1 },
    { TuneFilesysMaketmp, "filesys.maketmp", 10, 1, 2147483647, 1, 1000 },
    { TuneFilesysMaxmap, "filesys.maxmap", 1073741824, 0, 2147483647, 1, 1024 },
    { TuneFilesysMaxsymlink, "filesys.maxsymlink", 1024, 1, 2147483647, 1, 1024 },
    { TuneFilesysMaxtmp, "filesys.maxtmp", 1000000, 1, 2147483647, 1, 1000 },
    { TuneFilesysRestrictsymlinks, "filesys.restrictsymlinks", 1, 0, 1, 1, 1 },
    { TuneFilesysUtf8bom, "filesys.utf8bom", 1, 0, 2, 1, 1 },
    { TuneFilesysClientNullsync, "filesys.client.nullsync", 0, 0, 1, 1, 1 },
    { TuneLbrVerifyOut, "lbr.verify.out", 1, 0, 1, 1, 1 },
    { TuneMapJoinmax1, "map.joinmax1", 10000, 1, 200000, 1, 1000 },
    { TuneMapJoinmax2, "map.joinmax2", 1000000, 1, 2147483647, 1, 1000 },
    { TuneMapMaxwild, "map.maxwild", 10, 1, 10, 1, 1 },
    { TuneNetAutotune, "net.autotune", 1, 0, 2, 1, 1 },
    { TuneNetBufsize, "net.bufsize", 65536, 1, 2147483647, 1, 1024 },
    { TuneNetDeltaRplThreshold, "net.delta.rpl.threshold", 90, 0, 100, 1, 1 },
    { TuneNetDeltaTransferMinsize, "net.delta.transfer.minsize", 131072, 0, 2147483647, 1, 1024 },
    { TuneNetDeltaTransferThreshold, "net.delta.transfer.threshold", 90, 0, 100, 1, 1 },
    { TuneNetKeepaliveDisable, "net.keepalive.disable", 0, 0, 1, 1, 1000 },
    { TuneNetKeepaliveIdle, "net.keepalive.idle", 180, 0, 2147483647, 1, 1000 },
    { TuneNetKeepaliveInterval, "net.keepalive.interval", 20, 0, 2147483647, 1, 1000 },
    { TuneNetKeepaliveCount, "net.keepalive.count", 6, 0, 2147483647, 1, 1000 },
    { TuneNetMaxclosewait, "net.maxclosewait", 1000, 0, 2147483647, 1, 1024 },
    { TuneNetMaxwait, "net.maxwait", 0, 0, 2147483647, 1, 1024 },
    { TuneNetNagle, "net.nagle", 2, 0, 2, 1, 1 },
    { TuneNetQuickack, "net.quickack", 0, 0, 1, 1, 1 },
    { TuneNetRcvbuflowmark, "net.rcvbuflowmark", 0, 0, 32768, 1, 1024 },
    { TuneNetRcvbufmaxsize, "net.rcvbufmaxsize", 104857600, 1, 1073741824, 1, 1024 },
    { TuneNetRcvbufsize, "net.rcvbufsize", 1048576, 1, 2147483647, 1, 1024 },
    { TuneNetReuseport, "net.reuseport", 0, 0, 1, 1, 1 },
    { TuneNetRfc3484, "net.rfc3484", 0, 0, 1, 1, 1 },
    { TuneNetSendlimit, "net.sendlimit", 4096, 1, 2147483647, 1, 1024 },
    { TuneNetTcpsize, "net.tcpsize", 524288, 1024, 268435456, 1024, 1024 },
    { TuneNetBacklog, "net.backlog", 128, 1, 65536, 1, 1024 },
    { TuneRpcDelay, "rpc.delay", 0, 0, 2147483647, 1, 1 },
    { TuneRpcHimark, "rpc.himark", 2000, 2000, 2147483647, 1, 1024 },
    { TuneRpcLowmark, "rpc.lowmark", 700, 700, 2147483647, 1, 1024 },
    { TuneStreamviewDotsLow, "streamview.dots.low", 0, 0, 1, 1, 1 },
    { TuneSslSecondarySuite, "ssl.secondary.suite", 0, 0, 1, 1, 1 },
    { TuneSslClientTimeout, "ssl.client.timeout", 30, 1, 2147483647, 1, 1 },
    { TuneSslClientTlsVersionMin, "ssl.client.tls.version.min", 12, 10, 13, 1, 1 },
    { TuneSslClientTlsVersionMax, "ssl.client.tls.version.max", 13, 10, 13, 1, 1 },
    { TuneSslClientTrustName, "ssl.client.trust.name", 1, 0, 2, 1, 1 },
    { TuneSslClientCertValidate, "ssl.client.cert.validate", 1, 0, 2, 1, 1 },
    { TuneSslTlsVersionMin, "ssl.tls.version.min", 12, 10, 13, 1, 1 },
    { TuneSslTlsVersionMax, "ssl.tls.version.max", 12, 10, 13, 1, 1 },
    { TuneSslEnableEtm, "ssl.enable.etm", 1, 0, 1, 1, 1 },
    { TuneSslHandshakeBlocking, "ssl.handshake.blocking", 0, 0, 1, 1, 1 },
    { TuneZlibCompressionLevel, "zlib.compression.level", -1, -1, 9, 1, 1 },
};

// The lookup is checked both ways, name to index and index to name, so a table entry out of step
// with its enumerator shows up. The values are defaults only while no earlier test has left a
// change behind.
TEST_F(Tunables, TunablesThisSystemReadsHaveTheirIndexAndData) {
    for (const Row& r : kRead) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(SettingsTable::Index(r.name), r.index);
        EXPECT_STREQ(SettingsTable::Name(r.index), r.name);
        const TunableRecord* t = SettingsTable::Record(r.index);
        // Fatal, because the following lines read through the pointer. A failure here ends the
        // whole test, so later rows are not checked.
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->value, r.value);
        EXPECT_EQ(t->min, r.min);
        EXPECT_EQ(t->max, r.max);
        EXPECT_EQ(t->modulus, r.modulus);
        EXPECT_EQ(t->unitFactor, r.unitFactor);
        EXPECT_EQ(t->isSet, 0);
        EXPECT_EQ(t->help.Subsystem(), 20);
        EXPECT_EQ(t->help.Severity(), E_INFO);
    }
}

TEST_F(Tunables, DebugCategoriesComeFirst) {
    // The position in this array is the expected index: "db" is 0, "rpc" is 13 and "webserver" is
    // 46. A new category must be inserted where its enumerator stands.
    const char* names[] = { "db", "diff", "dm", "dmc", "ftp", "handle", "lbr", "map", "net", "options", "peek",
                            "rcs", "records", "rpc", "server", "spec", "track", "ob", "viewgen", "rpl", "ssl",
                            "time", "cluster", "zk", "ldap", "dvcs", "graph", "vurel", "fovr", "script", "stg",
                            "thread", "exts", "protect", "heartbeat", "shelve", "sqw", "stm", "pcheck",
                            "topology", "resource", "s3", "suptool", "elog", "dltxfer", "perf", "webserver" };
    // Stops the build when a category is added to the enumeration but not to this list, or the
    // reverse.
    static_assert(sizeof(names) / sizeof(names[0]) == DebugCategoryCount);
    for (int i = 0; i < DebugCategoryCount; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(SettingsTable::Index(names[i]), i);
        const TunableRecord* t = SettingsTable::Record(i);
        // The usual category starts at 0 and runs from 0 to 10; the four lines below override that
        // by name.
        int def = 0, min = 0, max = 10;
        // The chained assignment moves both the default and the minimum to -1, so track starts at
        // its own lower limit.
        if (!std::strcmp(names[i], "track")) def = min = -1;
        if (!std::strcmp(names[i], "stg")) max = 30;
        if (!std::strcmp(names[i], "protect")) def = 1;
        if (!std::strcmp(names[i], "elog")) def = 1, max = 5;
        EXPECT_EQ(t->value, def);
        EXPECT_EQ(t->min, min);
        EXPECT_EQ(t->max, max);
    }
    // 47 is the first index after the debug categories, and 440 is the last integer tunable.
    EXPECT_EQ(SettingsTable::Index("cluster.journal.shared"), 47);
    EXPECT_EQ(SettingsTable::Index("zlib.disable.optim"), 440);
    EXPECT_EQ(DebugRpc, 13);
    EXPECT_EQ(DebugTime, 21);
    EXPECT_EQ(DebugDltxfer, 44);
}

TEST_F(Tunables, IndexSpaceAndLookups) {
    // The rows sit on the edges of the index space: integers fill 0 to 440, 441 to 444 name
    // nothing, text tunables fill 445 to 454, and -1 and 455 lie outside.
    struct {
        int index;
        const char* name;  // null: no tunable there
        // In these rows 0 goes with the integer range and 1 with everything else, including text
        // tunables and indexes that name nothing.
        int marker;
        // 0 for an unknown name, 1 for an integer tunable, 2 for a text tunable.
        int known;
    } cases[] = {
        { 0, "db", 0, 1 },
        { 440, "zlib.disable.optim", 0, 1 },
        { 441, nullptr, 1, 0 },
        { 443, nullptr, 1, 0 },
        { 444, nullptr, 1, 0 },
        { 445, "lbr.scan.ignore_pattern", 1, 2 },
        { 446, "security.digest", 1, 2 },
        { 452, "ssl.keylog.file", 1, 2 },
        { 454, "s3.credentialerror.retry", 1, 2 },
        { 455, nullptr, 1, 0 },
        { -1, nullptr, 1, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // EXPECT_STREQ accepts two null pointers as equal but not null against "", so an index
        // without a tunable must give null and not an empty name.
        EXPECT_STREQ(SettingsTable::Name(c.index), c.name);
        EXPECT_EQ(SettingsTable::Marker(c.index), c.marker);
        EXPECT_EQ(SettingsTable::IsSet(c.index), 0);
        if (c.name) {
            EXPECT_EQ(SettingsTable::Index(c.name), c.index);
            EXPECT_EQ(SettingsTable::IsKnown(c.name), c.known);
            EXPECT_EQ(SettingsTable::IsText(c.name), c.known == 2);
        }
        // This is a test of the lower bound only: 455 counts as a text index although no tunable
        // is there. Callers cannot use it to learn whether an index is in use.
        EXPECT_EQ(SettingsTable::IsTextIndex(c.index), c.index > 444);
    }
    EXPECT_EQ(SettingsTable::Index("nosuch"), -1);
    EXPECT_EQ(SettingsTable::Index("NET.TCPSIZE"), -1) << "names are case-sensitive";
    // Matching is on the whole name. "net" finds the category at 8 although many names begin with
    // it, and the partial name "net.tcp" finds nothing.
    EXPECT_EQ(SettingsTable::Index("net"), 8);
    EXPECT_EQ(SettingsTable::Index("net.tcp"), -1);
    EXPECT_EQ(SettingsTable::IsKnown("nosuch"), 0);
    // Record serves integer tunables and gives null past 440. TextRecord counts from zero on its
    // own, so 1 is index 446, security.digest, and 10 is just past the last one.
    EXPECT_EQ(SettingsTable::Record(441), nullptr);
    EXPECT_EQ(SettingsTable::TextRecord(1), &SettingsTable::textTunables[1]);
    EXPECT_EQ(SettingsTable::TextRecord(10), nullptr);
    EXPECT_STREQ(SettingsTable::TextRecord(1)->allowed,
                 "sha256,sha224,sha384,sha512,sha512_224,sha512_256,sha3_224,sha3_256,sha3_384,sha3_512,blake3,md5,sha1");
}

// Out-of-range input is adjusted and still stored, never refused. Suffixes may be combined: 2KM is
// 2 * 1024 * 1024 * 1024 = 2147483648, which filesys.bufsize cuts to its maximum, 10485760. A
// missing value lands on the minimum in the rows here, and parsing stops at a stray character, so
// 7x is 7.
TEST_F(Tunables, ApplyListScalesClampsAndRounds) {
    struct {
        const char* item;
        int index;
        int expected;
    } cases[] = {
        { "net.maxwait=5K", TuneNetMaxwait, 5120 },
        { "net.keepalive.idle=2k", TuneNetKeepaliveIdle, 2000 },
        { "net.keepalive.idle=3m", TuneNetKeepaliveIdle, 3000000 },
        { "filesys.bufsize=1M", TuneFilesysBufsize, 1048576 },
        { "filesys.bufsize=2KM", TuneFilesysBufsize, 10485760 },
        { "net.tcpsize=1500", TuneNetTcpsize, 2048 },
        { "net.tcpsize=1", TuneNetTcpsize, 1024 },
        { "net.tcpsize", TuneNetTcpsize, 1024 },
        { "map.maxwild=50", TuneMapMaxwild, 10 },
        { "map.maxwild=", TuneMapMaxwild, 1 },
        { "net.maxwait=-5", TuneNetMaxwait, 0 },
        { "zlib.compression.level=-3", TuneZlibCompressionLevel, -1 },
        { "zlib.compression.level=7x", TuneZlibCompressionLevel, 7 },
        { "rpc.himark=3k", TuneRpcHimark, 3072 },
        // Beyond 32 bits: clamped to the maximum, never wrapped round.
        { "net.rcvbufmaxsize=4096M", TuneNetRcvbufmaxsize, 1073741824 },
        { "net.rcvbufsize=4096M", TuneNetRcvbufsize, 2147483647 },
        { "net.rcvbufsize=2048M", TuneNetRcvbufsize, 2147483647 },
        { "net.rcvbufsize=99999999999999999999999", TuneNetRcvbufsize, 2147483647 },
        { "diff.sthresh=-99999999999999999999999", TuneDiffSthresh, 1000 },
        { "track=-7", DebugTrack, -1 },
        { "stg=25", DebugStg, 25 },
    };
    // The 4096M rows are 2 to the power 32, which 32-bit arithmetic would turn into 0 and then
    // raise to the minimum, 1. 2048M is one more than the largest int.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        Apply(c.item);
        EXPECT_EQ(SettingsTable::Value(c.index), c.expected);
        // The tunable counts as set even when clamping brings it back to its default, as
        // map.maxwild=50 does with 10.
        EXPECT_EQ(SettingsTable::IsSet(c.index), 1);
        // Several rows share a tunable, so each is unset to let the next start from the default.
        // The name comes from the index because the item text may also hold a value.
        SettingsTable::Unset(SettingsTable::Name(c.index));
    }
}

// Needs the numfmt command on the machine running the tests. The chosen values stay inside each
// tunable's limits, since clamping would make the two results differ for a reason other than
// scaling.
TEST_F(Tunables, ScalingAgreesWithNumfmt) {
    // numfmt's iec units are powers of 1024 and si units powers of 1000.
    struct {
        const char* name;
        const char* value;
        // The unit system must match the tunable's unitFactor: iec for 1024, so 5K is 5120, and si
        // for 1000, so 2K is 2000.
        const char* numfmtArgs;
    } cases[] = {
        { "net.maxwait", "5K", "--from=iec 5K" },
        { "net.maxwait", "7M", "--from=iec 7M" },
        { "filesys.maxmap", "3M", "--from=iec 3M" },
        { "net.keepalive.idle", "2K", "--from=si 2K" },
        { "net.keepalive.idle", "9M", "--from=si 9M" },
        { "map.joinmax2", "1M", "--from=si 1M" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        RunResult r = RunShell(std::string("numfmt ") + c.numfmtArgs);
        ASSERT_EQ(r.status, 0) << r.err;
        Apply((std::string(c.name) + "=" + c.value).c_str());
        // numfmt ends its output with a newline, so one is added to the table's value before
        // comparing.
        EXPECT_EQ(std::to_string(SettingsTable::Value(SettingsTable::Index(c.name))) + "\n", r.out);
    }
}

TEST_F(Tunables, ApplyListSkipsUnknownNames) {
    // The unknown name stands in the middle, so the check on ssl proves that the rest of the list
    // is still applied.
    Apply("rpc=3,nosuch=7,ssl=2");
    EXPECT_EQ(SettingsTable::Value(DebugRpc), 3);
    EXPECT_EQ(SettingsTable::Value(DebugSsl), 2);
    EXPECT_EQ(SettingsTable::Index("nosuch"), -1);
}

TEST_F(Tunables, ApplyListMakesStdoutUnbuffered) {
    // A child whose standard output is a file writes without a newline or a
    // flush and reads the file back at once: only an unbuffered stream has
    // put the bytes there already.
    TempDir dir("tqtune");
    std::string path = dir / "out";
    // The pass without ApplyList is the control: it shows that the byte really stays in the
    // buffer, without which the second pass would prove nothing.
    for (bool apply : { false, true }) {
        SCOPED_TRACE(apply ? "after ApplyList" : "before");
        // Output still pending at the fork would be copied into the child and could land in its
        // file, where the comparison with "x" would then fail.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // Both passes use the same path, so the file is emptied each time.
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // stdout writes to descriptor 1, so the existing stream now goes to the file without
            // being reopened.
            dup2(fd, 1);
            // Earlier tests may have left this process's stdout unbuffered.
            setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            if (apply)
                Apply("net.maxwait=1");
            std::printf("x");
            // The file is read before the process ends. _exit skips the stdio flush and the exit
            // handlers, so the child neither writes out a held byte nor runs the parent's test
            // shutdown.
            _exit(ReadFile(path) == "x" ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The child exits with 0 when the byte was already in the file, so 1 is the expected
        // result of the control pass.
        EXPECT_EQ(WEXITSTATUS(status), apply ? 0 : 1);
    }
}

// A plain number goes to the debug categories as a whole; anything in name=value form is handled
// as a list and touches just the names given.
TEST_F(Tunables, SetDebugNumberOrList) {
    std::string five = "5";
    SettingsTable::SetDebug(five.data());
    for (int i = 0; i < DebugCategoryCount; ++i) {
        // 5 is within the limits of every category, being exactly the maximum of elog, so clamping
        // cannot affect this check.
        EXPECT_EQ(SettingsTable::Value(i), 5) << SettingsTable::Name(i);
        // The bulk form changes values without marking them as set, so Unset would not bring the
        // old ones back.
        EXPECT_EQ(SettingsTable::IsSet(i), 0) << SettingsTable::Name(i);
    }
    EXPECT_NE(SettingsTable::Value(DebugCategoryCount), 5) << "only debug categories";
    // Clears the fives so that the zero expected for net below shows that the list changed rpc
    // alone.
    SettingsTable::SetAllDebug(0);
    std::string list = "rpc=5";
    SettingsTable::SetDebug(list.data());
    EXPECT_EQ(SettingsTable::Value(DebugRpc), 5);
    EXPECT_EQ(SettingsTable::IsSet(DebugRpc), 1);
    EXPECT_EQ(SettingsTable::Value(DebugNet), 0);
    EXPECT_EQ(SettingsTable::IsSet(DebugNet), 0);
}

TEST_F(Tunables, UnsetRestoresTheValueFromBeforeTheFirstSet) {
    Apply("net.maxwait=10");
    // A second set must not save again: the value to return to is the default 0, not the 10 from
    // the first set.
    Apply("net.maxwait=20");
    EXPECT_EQ(SettingsTable::Value(TuneNetMaxwait), 20);
    SettingsTable::Unset("net.maxwait");
    EXPECT_EQ(SettingsTable::Value(TuneNetMaxwait), 0);
    EXPECT_EQ(SettingsTable::IsSet(TuneNetMaxwait), 0);

    // A value stored without a set is what the first set saves.
    SettingsTable::SetValue(TuneNetMaxwait, 33);
    // Saves 33 and stores 1, so the following Unset must give 33 and not the built-in default.
    Apply("net.maxwait=1");
    SettingsTable::Unset("net.maxwait");
    EXPECT_EQ(SettingsTable::Value(TuneNetMaxwait), 33);
    // Unset of a tunable that is not set leaves it alone.
    SettingsTable::SetValue(TuneNetMaxwait, 44);
    SettingsTable::Unset("net.maxwait");
    EXPECT_EQ(SettingsTable::Value(TuneNetMaxwait), 44);
    // Leaves the tunable at its default again, which Unset cannot do for a value that is not
    // marked as set.
    SettingsTable::SetValue(TuneNetMaxwait, 0);

    // One integer and one text tunable, to show that UnsetAll covers both kinds.
    Apply("net.nagle=1,ssl.keylog.file=/k");
    SettingsTable::UnsetAll();
    EXPECT_EQ(SettingsTable::Value(TuneNetNagle), 2);
    EXPECT_EQ(SettingsTable::IsSet(TuneSslKeylogFile), 0);
}

// The rows build on each other, with nothing unset between them: the defaults must be read first,
// and the net.maxwait=1 from the fourth row is still in force at the later SetText check.
TEST_F(Tunables, TextTunables) {
    struct {
        const char* action;  // applied with ApplyList; null: no change
        const char* name;
        const char* expected;
        // A name without a value is set to empty text, which differs from never having been set.
        // Only the first equals sign separates name and value, so /a=b is kept whole.
        int isSet;
    } cases[] = {
        { nullptr, "security.digest", "sha256", 0 },
        { nullptr, "ssl.keylog.file", "", 0 },
        { "security.digest=md5", "security.digest", "md5", 1 },
        { "ssl.keylog.file=/tmp/keys,net.maxwait=1", "ssl.keylog.file", "/tmp/keys", 1 },
        { "ssl.cipher.list", "ssl.cipher.list", "", 1 },
        { "ssl.client.ca.path=/a=b", "ssl.client.ca.path", "/a=b", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action ? c.action : c.name);
        if (c.action)
            Apply(c.action);
        // Starting with other text catches a getter that leaves the buffer untouched when the
        // value is empty.
        StrBuf byName("stale"), byIndex("stale");
        SettingsTable::GetTextByName(byName, c.name);
        SettingsTable::GetText(byIndex, SettingsTable::Index(c.name));
        EXPECT_STREQ(byName.Text(), c.expected);
        EXPECT_STREQ(byIndex.Text(), c.expected);
        EXPECT_EQ(SettingsTable::IsSet(SettingsTable::Index(c.name)), c.isSet);
    }
    SettingsTable::SetText("ssl.cipher.suites", "TLS_AES_128_GCM_SHA256");
    StrBuf out;
    SettingsTable::GetText(out, TuneSslCipherSuites);
    EXPECT_STREQ(out.Text(), "TLS_AES_128_GCM_SHA256");
    // Neither an unknown name nor an integer tunable is an error here; both calls simply have no
    // effect.
    SettingsTable::SetText("nosuch", "x");
    SettingsTable::SetText("net.maxwait", "9");
    EXPECT_EQ(SettingsTable::Value(TuneNetMaxwait), 1) << "SetText touches text tunables only";
    SettingsTable::Unset("security.digest");
    SettingsTable::GetText(out, TuneSecurityDigest);
    EXPECT_STREQ(out.Text(), "sha256");
    // 444 is just below the first text index. The buffer still holds "sha256" from the previous
    // call, so the empty result shows that it was cleared.
    SettingsTable::GetText(out, 444);
    EXPECT_STREQ(out.Text(), "");
}

// Stricter than ApplyList, which takes 2KM and 7x: here one suffix at most may follow the digits,
// and nothing else. No tunable is named, so the unit is 1024: 2048m is 2147483648 and too large,
// whereas with 1000 it would still fit.
TEST_F(Tunables, IsValidNumber) {
    struct {
        const char* text;
        bool valid;
    } cases[] = {
        { "0", true }, { "-12", true }, { "2147483647", true }, { "2147483648", false },
        { "2097150K", true }, { "2097151K", false }, { "2047M", true }, { "2048m", false },
        { "5k", true }, { "5KM", false }, { "", false }, { "-", false }, { "K", false },
        { "12x", false }, { " 1", false }, { "99999999999999999999", false },
    };
    // The text is quoted in the message so that the empty string and the leading space can be
    // seen.
    for (const auto& c : cases)
        EXPECT_EQ(SettingsTable::IsValidNumber(c.text), c.valid) << "'" << c.text << "'";
}

// Where ApplyList would adjust a number, Validate reports it. 1023 for net.tcpsize fails against
// the minimum although rounding would have made it 1024, and 1K passes because scaling comes
// before the comparison. 4096M must be reported as too great, which a wrapped result of 0 would
// not be.
TEST_F(Tunables, ValidateReportsWithoutSetting) {
    struct {
        const char* name;
        const char* value;
        const char* message;  // null: passes
    } cases[] = {
        { "nosuch", "1", "Unknown configurable: nosuch" },
        { "security.digest", "anything", nullptr },
        { "map.maxwild", "10", nullptr },
        { "map.maxwild", "11", "Configurable 'map.maxwild' cannot be set to a value greater than '10'." },
        { "net.tcpsize", "1023", "Configurable 'net.tcpsize' cannot be set to a value less than '1024'." },
        { "net.tcpsize", "1K", nullptr },
        { "net.rcvbufmaxsize", "4096M",
          "Configurable 'net.rcvbufmaxsize' cannot be set to a value greater than '1073741824'." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // A new Error for each row, so a message from an earlier row cannot make a passing one
        // look failed.
        Error e;
        SettingsTable::Validate(c.name, c.value, &e);
        if (!c.message) {
            EXPECT_FALSE(e.Test());
            continue;
        }
        ASSERT_TRUE(e.Test());
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        StrBuf text;
        e.Format(&text);
        EXPECT_STREQ(text.Text(), c.message);
    }
    // This is the telling check, since 10 is both the default and one of the values passed to
    // Validate.
    EXPECT_EQ(SettingsTable::IsSet(TuneMapMaxwild), 0);
    EXPECT_EQ(SettingsTable::Value(TuneMapMaxwild), 10);
}

TEST_F(Tunables, ListShowsWhatIsSetOrEverything) {
    StrBuf out;
    // With 0 only tunables marked as set are listed, so an untouched table gives no text at all.
    SettingsTable::List(0, out);
    EXPECT_STREQ(out.Text(), "");
    Apply("net.tcpsize=2K,rpc=4,ssl.keylog.file=/k");
    out.Clear();
    SettingsTable::List(0, out);
    // The order is that of the indexes and not of the list applied: rpc is 13, net.tcpsize comes
    // later and text tunables come last. The number shown is the stored one, 2048, not the 2K that
    // was given.
    EXPECT_STREQ(out.Text(), "rpc: 4\nnet.tcpsize: 2048\nssl.keylog.file: /k\n");

    out.Clear();
    SettingsTable::List(1, out);
    std::string all = out.Text();
    // rfind with position 0 can match only at the very start, so this tests the beginning of the
    // text.
    EXPECT_EQ(all.rfind("db: 0\ndiff: 0\n", 0), 0u);
    // The leading newline ties the match to the start of a line, so a longer name ending in the
    // same word does not count.
    EXPECT_NE(all.find("\ntrack: -1\n"), std::string::npos);
    EXPECT_NE(all.find("\nsecurity.digest: sha256\n"), std::string::npos);
    EXPECT_NE(all.find("\nlbr.scan.ignore_pattern: \n"), std::string::npos);
    // One line for each of the 441 integer tunables, 0 to 440, and the 10 text tunables; the
    // unused indexes between them print nothing.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 441 + 10);
}

// The level is brought into -1 to 5 before the threshold is chosen, so 9 is treated as 5. Reaching
// the threshold is enough: for row 7 at level 5, 9999999 is not due and 10000000 is.
TEST_F(Tunables, RpcThresholdLevelClampsTheCallersLevel) {
    struct {
        int level;
        int row;
        long value;
        int clamped;
        bool due;
    } cases[] = {
        { 9, 7, 9999999, 5, false },   { 9, 7, 10000000, 5, true }, { -3, 20, 999999999, -1, false },
        { -3, 20, 1000000000, -1, true }, { -1, 6, 1, -1, true },    { 0, 2, 1, 0, true },
        { 2, 2, 59999, 2, false },     { 3, 21, 100, 3, true },      { 4, 19, 999, 4, false },
        { 5, 22, 0, 5, false },        { 5, 22, 1, 5, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " row " << c.row << " value " << c.value);
        // The call changes its argument to the clamped level, so it gets a copy; the check after
        // it reads that copy.
        int level = c.level;
        EXPECT_EQ(RpcThresholdLevel(level, c.row, c.value), c.due);
        EXPECT_EQ(level, c.clamped);
    }
    // Pairs of user count and expected level, placed on both sides of each step: the level rises
    // at 5, 100 and 1000 users.
    int users[][2] = { { 0, 2 }, { 4, 2 }, { 5, 3 }, { 99, 3 }, { 100, 4 }, { 999, 4 }, { 1000, 5 } };
    for (auto& u : users)
        EXPECT_EQ(TrackLevelForUsers(u[0]), u[1]) << u[0];
}

}  // namespace
