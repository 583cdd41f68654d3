// ClientUserNULL: a user interface that shows nothing, for commands the library runs on its own
// behalf (finding out about the server); the last error reported can be kept for the caller.
// One thread at a time.
#pragma once

#include "client/clientuser.h"

class ClientUserNULL : public ClientUser {
public:
    // `keep` (may be null) is the caller's and receives a copy of each error reported.
    explicit ClientUserNULL(Error* keep = nullptr) : keep(keep) {}

    void ReportError(Error* e) override;
    void WriteError(const char*) override {}
    void WriteInfo(char, const char*) override {}
    void WriteText(const char*, int) override {}

private:
    Error* keep;
};
