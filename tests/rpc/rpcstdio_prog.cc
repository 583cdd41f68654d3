// A server on its own standard input and output for the stdio address given
// in argv[1] ("rsh:x" or "jsh:x"; a bare "rsh" or "jsh" for callers whose
// own syntax takes the colon): answers each "bulk" with a "bulkback" of
// the same data, and "hello" with a stray line on its standard output.
#include <cstdio>
#include <string>

#include "rpc/rpc.h"
#include "rpc/rpcservice.h"

namespace {

void Bulk(Rpc* rpc, Error*) {
    StrBuf copy(*rpc->GetVar("data"));
    rpc->SetVar("data", copy);
    rpc->InvokeCounted("bulkback");
}

// For rsh the line must land on standard error, not in the stream.
void Hello(Rpc*, Error*) {
    std::printf("stray output\n");
    std::fflush(stdout);
}

const RpcDispatch kTable[] = {{"bulk", Bulk}, {"hello", Hello}, {nullptr, nullptr}};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    RpcService service;
    Error e;
    std::string address = argv[1];
    if (address.find(':') == std::string::npos) address += ":x";
    service.SetEndpoint(address.c_str(), &e);
    service.SetRole(RpcService::Accept);
    service.AddDispatcher(kTable);
    service.Listen(&e);
    if (e.Test()) return 3;
    Rpc rpc(&service);
    rpc.Connect(&e);
    if (e.Test()) return 4;
    rpc.DispatchUntilRelease();
    rpc.Invoke("release");
    rpc.Flush();
    rpc.DispatchUntilRelease();
    return rpc.RecvError().Test() ? 5 : 0;
}
