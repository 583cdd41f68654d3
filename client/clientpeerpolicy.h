// ClientPeerPolicy: what a program tells its connections about the server at the other end:
// whether a connection may carry the user's credentials and the answers of the user's programs,
// and whether a server's key may be recorded for the user. A client without one trusts every
// connection it makes. The program owns it; it is asked on the thread that dispatches the
// connection.
#pragma once

class Client;

class ClientPeerPolicy {
public:
    virtual ~ClientPeerPolicy() = default;
    // Asked once per connection, before the first password answer, ticket, single-sign-on or
    // alt-sync answer goes out; false: the connection goes on without any of them. A connection
    // the policy cannot judge (none, reset, gone) gets false: the verdict is kept for it.
    virtual bool ReachesUser(Client& connection) = 0;
    // Asked before the "trust" command records the connection's key.
    virtual bool MayRecordKey(Client& connection) = 0;
};
