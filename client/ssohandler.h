// SsoHandler: answers a server's single-sign-on request on the client's behalf. A user
// interface owns the one installed in it; the exchange itself comes with the login handlers.
// Used by one thread at a time.
#pragma once

class SsoHandler {
public:
    virtual ~SsoHandler() = default;
};
