// The support catalogue's zlib records, raised by every user of a deflate or
// inflate stream. Immutable static data, safe from any thread.
#pragma once

#include "support/error.h"

struct MsgZlib {
    static const MessageId Deflate;      // "Deflate failed!"
    static const MessageId DeflateEnd;   // "DeflateEnd failed!"
    static const MessageId DeflateInit;  // "DeflateInit failed!"
    static const MessageId Inflate;      // "Inflate failed!"
    static const MessageId InflateInit;  // "InflateInit failed!"
};
