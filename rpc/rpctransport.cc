/*
 * Frames messages over the buffered stream. Send writes a header and then the payload; Receive
 * checks a header before reading the payload it announces, and EndInput closes the input after a
 * bad frame.
 */
#include "rpc/rpctransport.h"

#include <algorithm>

#include "net/msgs.h"
#include "rpc/rpcbuffer.h"
#include "support/error.h"
#include "support/settingstable.h"

namespace {

constexpr int kHeader = 5;

// Length 300 (0x12C) gives the bytes 2D 2C 01 00 00, where 2D is 2C xor 01.
void MakeHeader(uint32_t length, unsigned char* h) {
    for (int i = 0; i < 4; ++i) h[i + 1] = (unsigned char)((length >> (8 * i)) & 0xff);
    h[0] = h[1] ^ h[2] ^ h[3] ^ h[4];
}

}  // namespace

void RpcTransport::Send(RpcSendBuffer& message, Error* re, Error* se) {
    uint32_t length = uint32_t(message.Length());
    // Refused before the header is written, so the stream stays at a frame boundary.
    if (length > kMaxPayload) {
        se->Set(MsgNet::BufferTooBig);
        return;
    }
    unsigned char header[kHeader];
    MakeHeader(length, header);
    Write(reinterpret_cast<const char*>(header), kHeader, re, se);
    if (!se->Test()) Write(message.Bytes().Text(), int(length), re, se);
}

int RpcTransport::EndInput(const MessageId& why, Error* re) {
    inputEnded = true;
    DiscardInput();
    re->Set(why);
    return -1;
}

int RpcTransport::Receive(RpcRecvBuffer& message, Error* re, Error* se) {
    if (inputEnded) {
        if (!re->Test()) re->Set(MsgNet::NotTqPartner);
        return -1;
    }
    unsigned char h[kHeader];
    if (!Read(reinterpret_cast<char*>(h), kHeader, re, se)) return 0;
    uint32_t length = uint32_t(h[1]) | uint32_t(h[2]) << 8 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 24;
    // Five zero bytes pass the xor test; the length test refuses them.
    if (h[0] != (h[1] ^ h[2] ^ h[3] ^ h[4]) || length <= kMinPayloadExclusive || length > kMaxPayload)
        return EndInput(MsgNet::NotTqPartner, re);
    StrBuf& bytes = message.Bytes();
    // At least 1, since a piece of 0 would loop forever. Reading in pieces lets the buffer grow
    // with the data that arrives, not with the announced length.
    int piece = std::max(SettingsTable::Value(TuneNetRcvbufsize), 1);
    for (uint32_t left = length; left > 0;) {
        int n = int(std::min<uint32_t>(uint32_t(piece), left));
        if (ReadAppend(bytes, n, re, se) != n) {
            bytes.Terminate();
            return EndInput(MsgNet::PartialMessage, re);
        }
        left -= uint32_t(n);
    }
    bytes.Terminate();
    return 1;
}
