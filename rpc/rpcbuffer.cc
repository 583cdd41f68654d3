/*
 * Encodes and decodes the variables of one message payload. Each is laid out as its name, a null
 * byte, a four-byte length with the lowest byte first, the value and a closing null byte. The
 * sender appends the value before its length is known and fills the length in when the variable is
 * closed. The receiver walks the same layout and indexes pointers into its own bytes, so the index
 * holds only while those bytes stay unchanged.
 */
#include "rpc/rpcbuffer.h"

#include <cstdint>
#include <cstring>

#include "net/msgs.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/strutil.h"

namespace {

// Values from this length on are too long for a debug line.
constexpr int kBigValue = 110;
constexpr int kDumpedPrefix = 40;

void DumpVariable(const char* who, const StrPtr& name, const StrPtr& value) {
    int level = DebugLevels::Level(DebugRpc);
    if (level <= 2) return;
    // The caller's texts need not be terminated; the copies are.
    StrBuf n(name);
    if (value.Length() < kBigValue) {
        StrBuf v(value);
        DebugLevels::Print("%s %s = %s\n", who, n.Text(), v.Text());
    } else if (level <= 8) {
        DebugLevels::Print("%s %s = %s\n", who, n.Text(), "<big>");
    } else {
        StrBuf shown("<truncated> ");
        StrBuf encoded;
        // The value has at least 110 bytes here, so taking the first 40 stays inside it.
        StrUtil::PercentEncode(StrPtr(value.Text(), kDumpedPrefix), encoded, 1, 0);
        shown.Append(&encoded);
        DebugLevels::Print("%s %s %s\n", who, n.Text(), shown.Text());
    }
}

void PutLength(char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = char((v >> (8 * i)) & 0xff);
}

uint32_t GetLength(const char* at) {
    const auto* u = reinterpret_cast<const unsigned char*>(at);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

}  // namespace

// --- RpcSendBuffer -------------------------------------------------------------

StrBuf& RpcSendBuffer::BeginVar(const StrPtr& name) {
    EndVar();
    bytes.Append(&name);
    // Five bytes are taken from the literal, its own terminator included: one ends the name, four
    // reserve the length.
    bytes.Append("\0\0\0\0", 5);
    valueStart = bytes.Length();
    return bytes;
}

void RpcSendBuffer::EndVar() {
    // Zero means no variable is open; an open one starts at 5 or later, so a repeated call does
    // nothing.
    if (!valueStart) return;
    // For "func" at the start of the buffer, valueStart is 9; a three-byte value ends at 12, so 3
    // is written at offset 5.
    PutLength(bytes.Value() + valueStart - 4, uint32_t(bytes.Length() - valueStart));
    bytes.Append("", 1);
    valueStart = 0;
}

void RpcSendBuffer::SetVar(const StrPtr& name, const StrPtr& value) {
    BeginVar(name).Append(&value);
    EndVar();
    DumpVariable("RpcSendBuffer", name, value);
}

void RpcSendBuffer::CopyVars(RpcRecvBuffer& from) {
    StrPtr name, value;
    for (int i = 0; from.Variables().GetAt(i, &name, &value); ++i)
        if (!(name == StrPtr("func")) && !(name == StrPtr("data"))) SetVar(name, value);
}

// --- RpcRecvBuffer -------------------------------------------------------------

void RpcRecvBuffer::Clear() {
    bytes.Clear();
    variables.Clear();
    arguments.Clear();
}

void RpcRecvBuffer::Parse(Error* e) {
    variables.Clear();
    arguments.Clear();
    const char* p = bytes.Text();
    const char* end = p + bytes.Length();
    // An empty payload gives no variables and no error.
    while (p < end && ParseOne(p, end, e)) {
    }
}

// One variable at p; every bound is tested on distances from p to the end,
// so that no hostile length is ever added to a pointer.
bool RpcRecvBuffer::ParseOne(const char*& p, const char* end, Error* e) {
    const char* nul = static_cast<const char*>(std::memchr(p, 0, size_t(end - p)));
    int64_t overrun = 0;
    uint32_t v = 0;
    if (!nul) {
        // At least six bytes are missing: the name's null, four length bytes and the closing null.
        overrun = 6;
    } else if (end - (nul + 1) < 4) {
        overrun = (nul + 1 + 4) - end;
    } else {
        v = GetLength(nul + 1);
        const char* value = nul + 5;
        int64_t room = end - value;
        // The order matters: value[v] is read only once v + 1 bytes are known to be there. With v
        // 3 and room 3, the closing null is missing and overrun is 1.
        if (v >= 0x80000000u || int64_t(v) + 1 > room || value[v] != 0)
            overrun = int64_t(v) + 1 - room;
        else {
            StrPtr name(p, int(nul - p));
            StrPtr text(value, int(v));
            // A variable without a name is a positional argument.
            if (name.Length()) variables.Store(name, text);
            else arguments.Put(text, e);
            DumpVariable("RpcRecvBuffer", name, text);
            p = value + v + 1;
            return true;
        }
    }
    if (DebugLevels::Level(DebugRpc) > 2) {
        StrBuf name(StrPtr(p, nul ? int(nul - p) : int(end - p)));
        DebugLevels::Print("Rpc Buffer parse failure %s %d!\n", name.Text(), int(overrun));
    }
    e->Set(MsgNet::NotTqPartner);
    return false;
}
