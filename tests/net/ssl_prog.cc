// One side of a TLS conversation through our endpoint and transport, for
// tests that put an outside TLS tool on the other side:
//   ssl_prog client ADDRESS [TUNABLES] [notrust]
//     connects, prints "fingerprint: F", sends standard input (after
//     trusting the server, unless "notrust"), then prints what arrives until
//     the server ends the stream;
//   ssl_prog server ADDRESS [TUNABLES] [COUNT]
//     listens (credentials from TQSSLDIR), prints "port: N", then serves COUNT
//     connections (default 1), reading the credentials again before each
//     after the first: what a client sends goes to standard output, and a
//     client that does not speak TLS gets the refusal in clear.
// Errors go to standard error; the status is 1 after any.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "net/endpoint.h"
#include "net/ssl.h"
#include "support/settingstable.h"

namespace {

bool Report(const Error& e) {
    if (!e.Test())
        return false;
    StrBuf text;
    e.Format(&text);
    std::fprintf(stderr, "%s\n", text.Text());
    return true;
}

// Copies the transport's bytes to standard output until its peer ends the stream.
bool Drain(NetTransport* t) {
    char buffer[65536];
    for (;;) {
        Error e;
        int n = t->Receive(buffer, sizeof buffer, &e);
        if (n <= 0)
            return !Report(e);
        std::fwrite(buffer, 1, size_t(n), stdout);
        std::fflush(stdout);
    }
}

int Client(const char* address, bool trust) {
    Error e;
    std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(address, &e));
    std::unique_ptr<NetTransport> t(end->Connect(&e));
    if (!t || Report(e))
        return 1;
    t->DoHandshake(&e);
    if (Report(e))
        return 1;
    StrBuf fingerprint;
    t->GetPeerFingerprint(fingerprint);
    std::printf("fingerprint: %s\n", fingerprint.Text());
    std::fflush(stdout);
    if (trust)
        t->TrustServer();
    std::string input;
    char buffer[65536];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0)
        input.append(buffer, size_t(n));
    if (!input.empty()) {
        t->Send(input.data(), int(input.size()), &e);
        if (Report(e))
            return 1;
    }
    return Drain(t.get()) ? 0 : 1;
}

int Server(const char* address, int count) {
    Error e;
    std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(address, &e));
    end->Listen(&e);
    if (Report(e))
        return 1;
    std::printf("port: %d\n", NetTcpEndPoint::ListeningPortOf(end->GetFd()));
    std::fflush(stdout);
    int status = 0;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            end->ReloadCredentials();
        Error ae;
        std::unique_ptr<NetTransport> t(end->Accept(nullptr, &ae));
        if (!t || Report(ae)) {
            status = 1;
            continue;
        }
        Error peek;
        t->CheckHandshakePeek(&peek);
        if (peek.Test()) {
            StrBuf text;
            peek.Format(&text);
            text << "\n";
            Error se;
            t->Send(text.Text(), text.Length(), &se);
            // What the client sent is read to its end, so that closing
            // never resets the connection before the refusal arrived.
            shutdown(t->GetFd(), SHUT_WR);
            char rest[4096];
            while (t->Receive(rest, sizeof rest, &se) > 0) {
            }
            Report(peek);
            status = 1;
            continue;
        }
        t->DoHandshake(&ae);
        if (Report(ae) || !Drain(t.get()))
            status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    if (argc > 3 && argv[3][0]) {
        std::string list = argv[3];
        SettingsTable::ApplyList(list.data());
    }
    if (!std::strcmp(argv[1], "client"))
        return Client(argv[2], !(argc > 4 && !std::strcmp(argv[4], "notrust")));
    return Server(argv[2], argc > 4 ? std::atoi(argv[4]) : 1);
}
