// The messages that the framing and RPC layers raise, and the zlib messages of
// the stream compression. Immutable static records, safe from any thread.
#pragma once

#include "support/error.h"

struct MsgRpc {
    static const MessageId PartnerExited;        // "Partner exited unexpectedly."
    static const MessageId ListenFailed;         // "Listen %address% failed."
    static const MessageId NoPositional;         // "Required positional parameter missing."
    static const MessageId NotPartner;           // "RpcTransport: partner is not a Thessel client/server."
    static const MessageId OperationFailed;      // "Operation '%operation%' failed."
    static const MessageId PartialRead;          // "RpcTransport: partial message read"
    static const MessageId ReConnect;            // "Can't connect an existing connection!"
    static const MessageId TooBig;               // "Rpc buffer too big to send!"
    static const MessageId Unregistered;         // "Internal function '%function%' unregistered!"
    static const MessageId Unopened;             // "Connection attempt on unopened rpc!"
    static const MessageId BadPort;              // "TQPORT for this server is not valid: %tqport%."
};

struct MsgZlib {
    static const MessageId Deflate;              // "Deflate failed!"
    static const MessageId DeflateInit;          // "DeflateInit failed!"
    static const MessageId Inflate;              // "Inflate failed!"
    static const MessageId InflateInit;          // "InflateInit failed!"
};
