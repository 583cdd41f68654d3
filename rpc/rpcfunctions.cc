/*
 * Handlers for the calls the connection layer answers itself, looked up by name in the table at
 * the end. Depending on the call, they reply to the peer, change the connection's state or print
 * text.
 */
#include "rpc/rpcfunctions.h"

#include <cstdio>

#include "rpc/rpc.h"
#include "rpc/rpctransport.h"

namespace {

// Compression starts with receiving: once "compress2" is queued, everything
// after it leaves deflated.
void Compress1(Rpc* rpc, Error* e) {
    if (!rpc->Transport()) return;
    rpc->Transport()->RecvCompression(e);
    rpc->Invoke("compress2");
    // The transport is fetched again in case the connection lost it during the Invoke.
    if (rpc->Transport()) rpc->Transport()->SendCompression(e);
}

void Compress2(Rpc* rpc, Error* e) {
    if (rpc->Transport()) rpc->Transport()->RecvCompression(e);
}

void Echo(Rpc* rpc, Error*) {
    StrPtr* arg = rpc->GetVar("arg");
    if (arg) std::fwrite(arg->Text(), 1, size_t(arg->Length()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Flush1(Rpc* rpc, Error*) {
    // The copy comes first so that the reply carries the request's variables back.
    rpc->CopyReceivedVars();
    rpc->InvokeDuplex("flush2");
}

void Flush2(Rpc* rpc, Error*) { rpc->FlushAcknowledged(); }

void Protocol(Rpc* rpc, Error*) {
    // "server2" wins over "server"; with neither, the peer level stays as it was.
    StrPtr* level = rpc->GetVar("server2");
    if (!level) level = rpc->GetVar("server");
    if (level) rpc->SetPeerLevel(int(StrPtr::ParseInteger(level->Text())));
}

void Release(Rpc* rpc, Error*) { rpc->EndDispatch(); }

}  // namespace

const RpcDispatch RpcLayerFunctions[] = {
    {"compress1", Compress1},
    {"compress2", Compress2},
    {"echo", Echo},
    {"flush1", Flush1},
    {"flush2", Flush2},
    {"protocol", Protocol},
    {"release", Release},
    {"release2", Release},
    {nullptr, nullptr},
};
