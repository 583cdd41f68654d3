/*
 * Turns a connection's live counters into snapshots and snapshots into text. CopyStats reads the
 * Rpc members into a record, StatsDue judges that record against the thresholds, and WriteText
 * formats it. The Rpc versions of these calls work on a temporary copy, while AddStats adds a
 * connection straight into a running sum.
 */
#include "rpc/rpcstats.h"

#include <string>

#include "rpc/rpc.h"
#include "support/settingstable.h"
#include "support/stopwatch.h"
#include "support/strbuf.h"

namespace {

constexpr int64_t kMiB = 1048576;

std::string N(int64_t v) { return std::to_string(v); }

std::string Seconds(int ms) {
    NumberBuffer b;
    StrPtr text = FormatMillisAsSeconds(b, ms);
    return std::string(text.Text(), size_t(text.Length()));
}

}  // namespace

void RpcStatsSnapshot::Clear() {
    due = 0;
    messagesSent = bytesSent = messagesReceived = bytesReceived = 0;
    sendHimark = recvHimark = sendMs = receiveMs = 0;
    sendError.Clear();
    recvError.Clear();
    flushOutstanding = reverseOutstanding = 0;
    filesSent = filesReceived = 0;
    fileBytesSent = fileBytesReceived = 0;
}

int RpcStatsSnapshot::StatsDue(int level) const {
    // As a count this is 0 or 1, even when both directions failed.
    long failed = sendError.Test() || recvError.Test();
    return RpcThresholdLevel(level, 22, failed) || RpcThresholdLevel(level, 20, long(messagesReceived + messagesSent)) ||
           RpcThresholdLevel(level, 21, long((bytesReceived + bytesSent) / kMiB)) ||
           RpcThresholdLevel(level, 21, long((fileBytesSent + fileBytesReceived) / kMiB));
}

void RpcStatsSnapshot::StatsText(int level, const char* name, StrBuf& out) const {
    if (StatsDue(level))
        WriteText(name, out);
}

void RpcStatsSnapshot::WriteText(const char* name, StrBuf& out) const {
    std::string t = name ? std::string("--- rpc (") + name + ") msgs/size in+out " : "--- rpc msgs/size in+out ";
    // Received comes before sent here, but the high marks and times put send first. With 5
    // messages and 3 MiB in, 7 messages and 1 MiB out, the line has "5+7/3mb+1mb".
    t += N(messagesReceived) + "+" + N(messagesSent) + "/" + N(bytesReceived / kMiB) + "mb+" + N(bytesSent / kMiB) +
         "mb himarks " + N(sendHimark) + "/" + N(recvHimark) + " snd/rcv " + Seconds(sendMs) + "s/" +
         Seconds(receiveMs) + "s\n";
    t += "--- filetotals (svr) send/recv files+bytes " + N(filesSent) + "+" + N(fileBytesSent / kMiB) + "mb/" +
         N(filesReceived) + "+" + N(fileBytesReceived / kMiB) + "mb\n";
    if (sendError.Test() || recvError.Test()) {
        t += "--- rpc ";
        if (sendError.Test())
            t += "send ";
        if (recvError.Test())
            t += "receive ";
        t += "errors, duplexing F/R " + N(flushOutstanding) + "/" + N(reverseOutstanding) + "\n";
    }
    // Appended, so the texts of several snapshots can gather in one buffer.
    out.Append(t.data(), int(t.size()));
}

// Resets the counters held in `stats`; high marks, errors and flow counters are members of their
// own and stay.
void Rpc::ClearStats() { stats = Stats(); }

// Overwrites every field of the snapshot except `due`, which TakeStats relies on.
void Rpc::CopyStats(RpcStatsSnapshot& s) const {
    s.messagesSent = stats.messagesSent;
    s.bytesSent = stats.bytesSent;
    s.messagesReceived = stats.messagesReceived;
    s.bytesReceived = stats.bytesReceived;
    s.sendHimark = sendHimark;
    s.recvHimark = recvHimark;
    s.sendMs = stats.sendMs;
    s.receiveMs = stats.receiveMs;
    // Cleared first, so a reused snapshot does not keep an error from an earlier copy.
    s.sendError.Clear();
    s.recvError.Clear();
    if (sendError.Test())
        s.sendError = sendError;
    if (recvError.Test())
        s.recvError = recvError;
    s.flushOutstanding = s.reverseOutstanding = 0;
    if (sendError.Test() || recvError.Test()) {
        s.flushOutstanding = flow.sentOutstanding;
        s.reverseOutstanding = flow.reverseOutstanding;
    }
    s.filesSent = stats.filesSent;
    s.filesReceived = stats.filesReceived;
    s.fileBytesSent = stats.fileBytesSent;
    s.fileBytesReceived = stats.fileBytesReceived;
}

int Rpc::StatsDue(int level) const {
    RpcStatsSnapshot s;
    CopyStats(s);
    return s.StatsDue(level);
}

void Rpc::StatsText(int level, StrBuf& out) const {
    RpcStatsSnapshot s;
    CopyStats(s);
    s.StatsText(level, nullptr, out);
}

void Rpc::TakeStats(int level, RpcStatsSnapshot& out) const {
    RpcStatsSnapshot s;
    CopyStats(s);
    // Judged on a scratch copy: when nothing is due, `out` gets due = 0 and its other fields keep
    // their old values.
    out.due = s.StatsDue(level);
    if (out.due)
        CopyStats(out);
}

// Adds to what `sum` already holds, so the caller clears it before the first connection. `due` is
// not touched.
void Rpc::AddStats(RpcStatsSnapshot& sum) const {
    sum.messagesSent += stats.messagesSent;
    sum.bytesSent += stats.bytesSent;
    sum.messagesReceived += stats.messagesReceived;
    sum.bytesReceived += stats.bytesReceived;
    sum.sendMs += stats.sendMs;
    sum.receiveMs += stats.receiveMs;
    sum.filesSent += stats.filesSent;
    sum.filesReceived += stats.filesReceived;
    sum.fileBytesSent += stats.fileBytesSent;
    sum.fileBytesReceived += stats.fileBytesReceived;
    // A high mark is a size, not a count: the sum keeps the largest seen.
    if (sum.sendHimark < sendHimark)
        sum.sendHimark = sendHimark;
    if (sum.recvHimark < recvHimark)
        sum.recvHimark = recvHimark;
    if (sendError.Test())
        sum.sendError.Merge(sendError, true);
    if (recvError.Test())
        sum.recvError.Merge(recvError, true);
    // A connection without an error adds nothing here, as its outstanding counts are ordinary
    // traffic in progress.
    if (sendError.Test() || recvError.Test()) {
        sum.flushOutstanding += flow.sentOutstanding;
        sum.reverseOutstanding += flow.reverseOutstanding;
    }
}
