// ClientTransfer: the object that spreads a command's file transfers over several connections.
// A user interface owns the one installed in it (ClientUser::SetTransfer); ThreadedTransfer is
// the one used when none is. A Transfer call belongs to the thread that dispatches the request.
#pragma once

class ClientApi;
class ClientUser;
class Error;
class StrArray;
class StrDict;

class ClientTransfer {
public:
    virtual ~ClientTransfer() = default;

    // Runs `command` with `args` and the protocol variables `vars` on `threads` new connections
    // made like `client`'s, their output going to `ui`; the number of failed workers and errors.
    virtual int Transfer(ClientApi* client, ClientUser* ui, const char* command, StrArray& args,
                         StrDict& vars, int threads, Error* e) = 0;
};
