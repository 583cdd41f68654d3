// Service-level helpers around the listen address and TLS credentials.
#include <ctime>

#include "net/endpoint.h"
#include "net/portparser.h"
#include "net/sslcredentials.h"
#include "rpc/rpcservice.h"
#include "support/error.h"
#include "support/strutil.h"

void RpcService::ReloadCredentialsIfChanged() {
    // IsSsl comes first, so the credential files are looked at only for a TLS endpoint.
    if (IsSsl() && NetSslCredentials::CredentialFilesChanged())
        ReloadCredentials();
}

int RpcService::DropUnboundHost(const char* address, StrBuf& out) {
    NetPortParser parser(address);
    if (parser.Host().IsEmpty())
        return 0;
    // A throwaway service tries the address, and its destructor frees the endpoint. A failure to
    // make the endpoint counts like a failed bind; the caller sees just the 1, and on 0 `out` is
    // left as it was.
    RpcService temporary;
    Error e;
    temporary.SetEndpoint(address, &e);
    if (!e.Test())
        temporary.ListenCheck(&e);
    if (!e.Test())
        return 0;
    StrUtil::ReplaceAll(out, StrPtr(address), parser.Host(), StrPtr(""));
    return 1;
}

int RpcService::SetDaylightFlag(tm* t, int flag) {
    int previous = t->tm_isdst;
    t->tm_isdst = flag;
    return previous;
}
