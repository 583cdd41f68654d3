// The payload of one RPC message: RpcSendBuffer encodes the variables of the
// message being built, RpcRecvBuffer indexes a received payload in place
// (names and values point into its bytes). Each belongs to one connection's thread.
#pragma once

#include "support/strbuf.h"
#include "support/strdict.h"
#include "support/vararray.h"

class Error;
class RpcRecvBuffer;

class RpcSendBuffer {
public:
    RpcSendBuffer() = default;
    RpcSendBuffer(const RpcSendBuffer&) = delete;
    RpcSendBuffer& operator=(const RpcSendBuffer&) = delete;

    // Opens a variable (closing any open one) and returns the bytes, to
    // which the caller appends the value; EndVar writes its length.
    StrBuf& BeginVar(const StrPtr& name);
    void EndVar();
    void SetVar(const StrPtr& name, const StrPtr& value);
    void SetVar(const char* name, const StrPtr& value) { SetVar(StrPtr(name), value); }
    // Every named received variable but "func" and "data", in order.
    void CopyVars(RpcRecvBuffer& from);

    StrBuf& Bytes() { return bytes; }
    int Length() const { return bytes.Length(); }
    void Clear() { bytes.Clear(); valueStart = 0; }
    void Release() { bytes = StrBuf(); valueStart = 0; }

private:
    StrBuf bytes;
    int valueStart = 0;
};

class RpcRecvBuffer {
public:
    RpcRecvBuffer() = default;
    RpcRecvBuffer(const RpcRecvBuffer&) = delete;
    RpcRecvBuffer& operator=(const RpcRecvBuffer&) = delete;

    // Rebuilds the index from the bytes. A malformed variable stops the
    // parse with the partner message; the variables before it stay.
    void Parse(Error* e);

    StrBuf& Bytes() { return bytes; }
    StrPtrDict& Variables() { return variables; }
    // The first variable of the name, or null.
    StrPtr* Lookup(const StrPtr& name) { return variables.Lookup(name); }
    int ArgCount() const { return arguments.Count(); }
    const StrPtr* Arg(int i) const { return arguments.Get(i); }
    StrPtrArray& Arguments() { return arguments; }
    void Clear();

private:
    bool ParseOne(const char*& p, const char* end, Error* e);

    StrBuf bytes;
    StrPtrDict variables;
    StrPtrArray arguments;
};
