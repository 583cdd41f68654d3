// SsoHandler: answers a server's single-sign-on request on the client's behalf. A program
// installs one in its ClientUser, which then owns it; it is called on the thread that runs the
// command.
#pragma once

#include "support/strbuf.h"

class StrDict;

class SsoHandler {
public:
    // What Authorize decided.
    enum Result { Pass = 0, Fail = 1, Unset = 2, Exit = 3, UseProgram = 4 };

    virtual ~SsoHandler() = default;
    // vars: what the server sent, with TQPORT, "ssoArgs" and "data"; the result text is cut to
    // maxLength bytes.
    virtual int Authorize(StrDict* vars, int maxLength, StrBuf* result) = 0;
};
