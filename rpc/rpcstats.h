// RpcStatsSnapshot: a copy of one connection's counters, or the sum of
// several, judged against the tracking thresholds and written as the
// statistics lines. A plain record owned by its caller; one thread at a time.
#pragma once

#include <cstdint>

#include "support/error.h"

class StrBuf;

struct RpcStatsSnapshot {
    int due = 0;
    int64_t messagesSent = 0, bytesSent = 0;
    int64_t messagesReceived = 0, bytesReceived = 0;
    int sendHimark = 0, recvHimark = 0;
    int sendMs = 0, receiveMs = 0;
    Error sendError, recvError;
    // The flow counters still outstanding, kept only beside a failed error.
    int flushOutstanding = 0, reverseOutstanding = 0;
    int filesSent = 0, filesReceived = 0;
    int64_t fileBytesSent = 0, fileBytesReceived = 0;

    void Clear();
    // 1 when a count reaches its threshold at the tracking level.
    int StatsDue(int level) const;
    // The statistics lines when due, headed with `name`.
    void StatsText(int level, const char* name, StrBuf& out) const;
    // The lines as they are, due or not; `name` may be null.
    void WriteText(const char* name, StrBuf& out) const;
};
