// Connection statistics: the thresholds, the text lines, and copies and sums
// of the counters of real connections (a cat loop as the partner).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/values.h"
#include "net/msgs.h"
#include "rpc/rpc.h"
#include "rpc/rpcservice.h"
#include "rpc/rpcstats.h"

namespace {

// The text is appended to an empty buffer, so an empty result means StatsText wrote nothing at
// this level. A null name is passed through as it is.
std::string Text(const RpcStatsSnapshot& s, int level, const char* name) {
    StrBuf out;
    s.StatsText(level, name, out);
    return out.Text();
}

// Each row fills a fresh snapshot, renders it at one level and compares the whole text. An empty
// expected text stands for "not due", which the loop below also checks through StatsDue.
TEST(RpcStats, SnapshotText) {
    struct Row {
        const char* label;
        void (*fill)(RpcStatsSnapshot&);
        int level;
        const char* name;
        const char* text;
    } rows[] = {
        {"nothing happened", [](RpcStatsSnapshot&) {}, 1, nullptr, ""},
        {"below the message threshold of level 2", [](RpcStatsSnapshot& s) { s.messagesSent = 9998; s.messagesReceived = 1; }, 2,
         nullptr, ""},
        {"message threshold reached",
         [](RpcStatsSnapshot& s) {
             // 9999 sent and 1 received make 10000, which is due at level 2; the row above stops
             // at 9998 + 1 = 9999 and stays silent. The threshold is therefore on the sum of both
             // directions.
             s.messagesSent = 9999;
             s.messagesReceived = 1;
             // One byte short of 3 MiB prints as 2mb, because sizes are cut down to whole MiB and
             // not rounded. The 5 MiB sent print as exactly 5mb.
             s.bytesReceived = 3 * 1048576 - 1;
             s.bytesSent = 5 * 1048576;
             s.sendHimark = 2000;
             s.recvHimark = 4000;
             // Times under a second print as a fraction with three digits, 45 ms as .045s, and
             // 123000 ms prints as 123s.
             s.sendMs = 45;
             s.receiveMs = 123000;
         },
         2, nullptr,
         "--- rpc msgs/size in+out 1+9999/2mb+5mb himarks 2000/4000 snd/rcv .045s/123s\n"
         "--- filetotals (svr) send/recv files+bytes 0+0mb/0+0mb\n"},
        {"file bytes in MiB reach the size threshold, with a name",
         [](RpcStatsSnapshot& s) {
             // 60 MiB sent and 40 MiB received make 100 MiB, enough for level 3 with no messages
             // counted at all. The given name shows up in the first line only; the second says
             // (svr) in the unnamed rows too.
             s.filesSent = 3;
             s.fileBytesSent = 60 * 1048576;
             s.filesReceived = 2;
             s.fileBytesReceived = 40 * 1048576;
         },
         3, "svr",
         "--- rpc (svr) msgs/size in+out 0+0/0mb+0mb himarks 0/0 snd/rcv .000s/.000s\n"
         "--- filetotals (svr) send/recv files+bytes 3+60mb/2+40mb\n"},
        {"a failed receive is always due",
         [](RpcStatsSnapshot& s) {
             // No counter reaches a threshold here, so the error alone makes the snapshot due at
             // level 5. It also adds the third line, whose F/R pair is flushOutstanding, then
             // reverseOutstanding.
             s.recvError.Set(MsgNet::PartnerExited);
             s.flushOutstanding = 7;
             s.reverseOutstanding = 2;
         },
         5, nullptr,
         "--- rpc msgs/size in+out 0+0/0mb+0mb himarks 0/0 snd/rcv .000s/.000s\n"
         "--- filetotals (svr) send/recv files+bytes 0+0mb/0+0mb\n"
         "--- rpc receive errors, duplexing F/R 7/2\n"},
        {"both failed",
         [](RpcStatsSnapshot& s) {
             // With both errors set, the third line names send before receive; the row above names
             // receive alone.
             s.sendError.Set(MsgNet::TcpSend);
             s.recvError.Set(MsgNet::TcpReceive);
         },
         5, nullptr,
         "--- rpc msgs/size in+out 0+0/0mb+0mb himarks 0/0 snd/rcv .000s/.000s\n"
         "--- filetotals (svr) send/recv files+bytes 0+0mb/0+0mb\n"
         "--- rpc send receive errors, duplexing F/R 0/0\n"},
    };
    for (const Row& r : rows) {
        RpcStatsSnapshot s;
        r.fill(s);
        EXPECT_EQ(Text(s, r.level, r.name), r.text) << r.label;
        // StatsDue and StatsText must agree: due is 1 exactly when there is text.
        EXPECT_EQ(s.StatsDue(r.level), *r.text ? 1 : 0) << r.label;
        // Clear has to reset the errors as well as the counters, or the last two rows would still
        // print at level 5.
        s.Clear();
        EXPECT_EQ(Text(s, 5, nullptr), "") << r.label;
    }
}

// Messages through a cat loop count in both directions.
void Loop(Rpc& rpc, int messages) {
    // Calls are queued first and read back afterwards. The looped "release" must come last, since
    // it is what ends DispatchUntilRelease.
    for (int i = 0; i < messages; ++i) rpc.Invoke("nothing");
    rpc.Invoke("release");
    rpc.DispatchUntilRelease();
}

// The handler does nothing, so running it adds no messages to the counts under test.
const RpcDispatch kQuiet[] = {{"funcHandler", [](Rpc*, Error*) {}}, {nullptr, nullptr}};

TEST(RpcStats, TakeAddAndClearOnRealConnections) {
    // One service per connection: a stdio endpoint runs one child.
    RpcService sa, sb;
    Error e;
    sa.SetEndpoint("rsh:cat", &e);
    sb.SetEndpoint("jsh:cat", &e);
    sa.AddDispatcher(kQuiet);
    sb.AddDispatcher(kQuiet);
    Rpc a(&sa), b(&sb);
    a.Connect(&e);
    b.Connect(&e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    // No traffic: never due, nothing written.
    for (int level : {-1, 0, 1, 2, 3, 4, 5}) {
        EXPECT_EQ(a.StatsDue(level), 0) << level;
        StrBuf none;
        a.StatsText(level, none);
        EXPECT_EQ(none.Length(), 0) << level;
    }
    // Different call counts give the two connections different totals, so a sum that took one of
    // them twice would show.
    Loop(a, 3);
    Loop(b, 1);
    const Rpc::Stats& as = a.GetStats();
    EXPECT_EQ(as.messagesReceived, 5);  // protocol, 3 calls, release
    // Three calls and the release set the floor of 4; the exact number is read from the counter
    // wherever it is needed below.
    EXPECT_GE(as.messagesSent, 4);
    StrBuf text;
    a.StatsText(1, text);
    // Received comes before sent in the line. The times differ from run to run, so the expected
    // text stops at "snd/rcv " and rfind with position 0 tests only for that beginning.
    std::string head = "--- rpc msgs/size in+out 5+" + std::to_string(as.messagesSent) + "/0mb+0mb himarks " +
                       std::to_string(a.GetSendHimark()) + "/" + std::to_string(a.GetRecvHimark()) + " snd/rcv ";
    EXPECT_EQ(std::string(text.Text()).rfind(head, 0), 0u) << text.Text();

    RpcStatsSnapshot taken;
    // Level 2 comes first, while the snapshot is still blank: the few messages are below its
    // threshold, so due stays 0 and no counter is copied. Level 1 is then due on this little
    // traffic and fills the same snapshot.
    a.TakeStats(2, taken);
    EXPECT_EQ(taken.due, 0);
    EXPECT_EQ(taken.messagesSent, 0);
    a.TakeStats(1, taken);
    EXPECT_EQ(taken.due, 1);
    EXPECT_EQ(taken.messagesSent, as.messagesSent);
    EXPECT_EQ(taken.messagesReceived, 5);
    EXPECT_EQ(taken.sendHimark, a.GetSendHimark());

    RpcStatsSnapshot sum;
    // The seeds lie on either side of the real marks: 1 must give way to the larger connection's
    // value, while 1 << 30 must survive both additions.
    sum.sendHimark = 1;
    sum.recvHimark = 1 << 30;
    a.AddStats(sum);
    b.AddStats(sum);
    EXPECT_EQ(sum.messagesSent, as.messagesSent + b.GetStats().messagesSent);
    // The second connection received its protocol message, one call and the release, so 3 join the
    // first one's 5.
    EXPECT_EQ(sum.messagesReceived, 5 + 3);
    EXPECT_EQ(sum.bytesSent, a.GetStats().bytesSent + b.GetStats().bytesSent);
    // High marks are the largest seen, never a sum.
    EXPECT_EQ(sum.sendHimark, std::max(a.GetSendHimark(), b.GetSendHimark()));
    EXPECT_EQ(sum.recvHimark, 1 << 30);

    a.ClearStats();
    EXPECT_EQ(a.GetStats().messagesSent, 0);
    EXPECT_EQ(a.StatsDue(1), 0);
    a.Disconnect();
    b.Disconnect();
}

}  // namespace
