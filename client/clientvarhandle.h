// ClientVarHandle: a large variable that the server sends in pieces, assembled in a buffer of
// the announced size; kept in the client's handle table under the server's handle name for the
// command that receives it. Dispatch thread only.
#pragma once

#include <cstdint>

#include "support/handletable.h"
#include "support/strbuf.h"

class Error;
class Rpc;

class ClientVarHandle : public LastChance {
public:
    // The most a buffer can hold: a text's length is an int and keeps room for its terminator.
    static constexpr uint64_t kMaxSize = 2147483646;
    // The most that the open variables of one connection may hold together: as much as one of
    // them, so that a server cannot multiply it by the handles of the table.
    static constexpr uint64_t kMaxOpenBytes = kMaxSize;

    // "client-WriteVarPartial": one piece of the variable into its handle's buffer. A size or a
    // piece that does not fit, or a buffer that the memory or the connection's bound cannot
    // hold, fails the handle; its later pieces are ignored.
    static void WritePartial(Rpc* rpc, Error* e);

    int64_t expected = 0;
    int64_t received = 0;
    int64_t receivedBytes = 0;
    int64_t size = 0;
    StrBuf buffer;
};
