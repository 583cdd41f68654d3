// ClientActionResolve: what the server sends for an action resolve (a change of file type, a
// move ...): every text of the dialogue as a message of its own, and the suggested result. Built
// by the "client-ActionResolve" handler for one dialogue; owns copies of the messages; used by
// the dispatching thread only.
#pragma once

#include "support/error.h"

class ClientUser;
class Rpc;

class ClientActionResolve {
public:
    // The variables that may carry a message, in the order the handler reads them.
    static const char* const kMessageNames[];
    static const int kMessageCount;

    ClientActionResolve(ClientUser* ui, int autoResult) : ui(ui), autoResult(autoResult) {}
    ClientActionResolve(const ClientActionResolve&) = delete;
    ClientActionResolve& operator=(const ClientActionResolve&) = delete;

    // Keeps the message of a variable, given in the binary wire form; other names are ignored.
    void SetMessage(const char* name, const StrPtr& wire);
    // The message the server sent under a name, or null.
    const Error* GetMessage(const char* name) const;
    // The message's text with its next open argument filled, when a filler is given; empty
    // when the server sent none.
    StrBuf Text(const char* name, const StrPtr* filler = nullptr) const;
    int GetAutoResult() const { return autoResult; }
    ClientUser* GetUi() const { return ui; }

private:
    int Index(const char* name) const;

    ClientUser* ui;
    int autoResult;
    Error messages[20];
    bool present[20] = {};
};

// "client-ActionResolve".
void ClientActionResolveRpc(Rpc* rpc, Error* e);
