// ClientVarHandle: a large variable that the server sends in pieces, assembled in a buffer of
// the announced size; kept in the client's handle table under the server's handle name for the
// command that receives it. Dispatch thread only.
#pragma once

#include <cstdint>

#include "support/handletable.h"
#include "support/strbuf.h"

class ClientVarHandle : public LastChance {
public:
    int expected = 0;
    int received = 0;
    int64_t receivedBytes = 0;
    int64_t size = 0;
    StrBuf buffer;
};
