/*
 * Supplies the default answers of an endpoint that adds nothing of its own, and picks a stdio, SSL
 * or plain TCP endpoint from the parsed address.
 */
#include "net/endpoint.h"

#include "net/ssl.h"
#include "net/stdio.h"
#include "net/tcp.h"

void NetEndPoint::GetExpiration(StrBuf& out) { out.Clear(); }
NetEndPoint::~NetEndPoint() = default;
StrBuf NetEndPoint::GetPrintableHost() { return StrBuf(*GetHost()); }
void NetEndPoint::GetFingerprint(StrBuf& out) { out.Clear(); }
int NetEndPoint::IsListening() { return isListening; }
void NetEndPoint::ReloadCredentials() {}
int NetEndPoint::IsSsl() { return 0; }
int NetEndPoint::GetFd() { return -1; }

NetEndPoint* NetEndPoint::MakeForPort(const char* address, Error* e) {
    NetPortParser parser(address);
    NetEndPoint* endPoint;
    if (parser.IsJsh() || parser.IsRsh())
        endPoint = new NetStdioEndPoint(parser.IsJsh(), e);
    else if (parser.IsSSL())
        endPoint = new NetSslEndPoint(e);
    else
        endPoint = new NetTcpEndPoint(e);
    // The constructors are not given the address, so the parser must be stored before the caller
    // can use the endpoint.
    endPoint->SetPortParser(parser);
    return endPoint;
}
