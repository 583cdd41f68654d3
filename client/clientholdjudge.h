// ClientHoldJudge: the judge of the acts on the entries a connection holds for its server (see
// HoldJudge and ClientDir::Hold). At the act, under the command's link lock, an entry that is a
// protected file's place or lies above one is neither replaced, removed nor moved, and a change
// of mode or times is refused there and where a link at the entry leads. One per connection,
// owned by its Client; called by the thread that serves the connection.
#pragma once

#include "support/filesys.h"

class Client;

class ClientHoldJudge : public HoldJudge {
public:
    explicit ClientHoldJudge(Client* c) : c(c) {}
    ClientHoldJudge(const ClientHoldJudge&) = delete;
    ClientHoldJudge& operator=(const ClientHoldJudge&) = delete;

    bool Run(FileSys* f, HeldChange kind, Error* e, const std::function<void()>& act) override;

private:
    Client* c;
};
