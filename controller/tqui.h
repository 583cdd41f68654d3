// TQUI: the user interface of the controller's client commands: it keeps what the server wrote
// and the last error it reported, for the command's own process to judge. One command, one thread.
#pragma once

#include "client/clientuser.h"
#include "support/error.h"
#include "support/strbuf.h"

class TQUI : public ClientUser {
public:
    TQUI() : ClientUser(0, -1) {}

    void ReportError(Error* e) override;
    void WriteInfo(char level, const char* text) override;
    void WriteTagged(StrDict* vars) override;

    void TakeError(Error* e) { e->CopyFrom(error); }
    const StrBuf& Output() const { return output; }
    const Error& LastError() const { return error; }

private:
    StrBuf output;
    Error error;
};
