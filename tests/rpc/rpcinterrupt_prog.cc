// Connects to the address in argv[1] and invokes large messages until it is
// interrupted; prints "ready" once the first one is queued.
#include <cstdio>
#include <string>

#include "rpc/rpc.h"
#include "rpc/rpcservice.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    RpcService service;
    Error e;
    service.SetEndpoint(argv[1], &e);
    Rpc rpc(&service);
    rpc.Connect(&e);
    if (e.Test()) return 3;
    std::string data(1 << 20, 'i');
    for (long i = 0;; ++i) {
        rpc.SetVar("data", StrPtr(data.data(), int(data.size())));
        if (!rpc.Invoke("bulk")) return 4;
        if (i == 0) {
            rpc.Flush();
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}
