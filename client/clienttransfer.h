// ClientTransfer: the object that spreads a command's file transfers over several connections.
// A user interface owns the one installed in it; the transfers themselves come with the
// parallel-transfer code. Used by one thread at a time.
#pragma once

class ClientTransfer {
public:
    virtual ~ClientTransfer() = default;
};
