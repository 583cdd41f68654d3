// One loopback conversation through the TCP endpoint and transport, for
// tests that watch its system calls from outside:
//   tcp_prog LISTEN-ADDRESS CONNECT-HOST [TUNABLES]
// listens, connects to CONNECT-HOST and the listening port, exchanges a byte
// each way and closes both ends (the connecting side first).
#include <cstdio>
#include <memory>
#include <string>

#include "net/endpoint.h"
#include "net/tcp.h"
#include "support/settingstable.h"

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    if (argc > 3) {
        std::string list = argv[3];
        SettingsTable::ApplyList(list.data());
    }
    Error e;
    std::unique_ptr<NetEndPoint> server(NetEndPoint::MakeForPort(argv[1], &e));
    server->Listen(&e);
    std::string target = std::string(argv[2]) + ":" + std::to_string(NetTcpEndPoint::ListeningPortOf(server->GetFd()));
    std::unique_ptr<NetEndPoint> client(NetEndPoint::MakeForPort(target.c_str(), &e));
    std::unique_ptr<NetTransport> c(client->Connect(&e));
    std::unique_ptr<NetTransport> s(server->Accept(nullptr, &e));
    if (!c || !s) {
        StrBuf text;
        e.Format(&text);
        std::fprintf(stderr, "%s", text.Text());
        return 1;
    }
    char byte;
    c->Send("x", 1, &e);
    s->Receive(&byte, 1, &e);
    s->Send("y", 1, &e);
    c->Receive(&byte, 1, &e);
    c->Close();
    s->Close();
    return e.Test() ? 1 : 0;
}
