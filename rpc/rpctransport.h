// RpcTransport cuts the buffered byte stream into messages: a check byte, the
// payload length (32 bits, little-endian) and the payload. Owned by the Rpc
// of its connection and used by that connection's thread.
#pragma once

#include "rpc/netbuffer.h"

class RpcSendBuffer;
class RpcRecvBuffer;
struct MessageId;

class RpcTransport : public NetBuffer {
public:
    // The longest payload either side sends or accepts; 2^29 - 2.
    static constexpr uint32_t kMaxPayload = 536870910;
    // Headers announcing this much or less are refused: the smallest real
    // message ("func" with a one-byte name) is 11 bytes.
    static constexpr uint32_t kMinPayloadExclusive = 10;

    explicit RpcTransport(NetTransport* wrapped) : NetBuffer(wrapped) {}
    ~RpcTransport() override = default;

    using NetBuffer::Send;
    using NetBuffer::Receive;
    // Queues one frame; nothing is flushed here.
    void Send(RpcSendBuffer& message, Error* re, Error* se);
    // Appends one payload to the message's bytes: 1 for a message, 0 when
    // the stream ended before a header, -1 for a bad or cut message. A bad
    // or cut message ends the input for good: nothing after it is read,
    // as no frame boundary after it can be trusted.
    int Receive(RpcRecvBuffer& message, Error* re, Error* se);

private:
    int EndInput(const MessageId& why, Error* re);

    bool inputEnded = false;
};
