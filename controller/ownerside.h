// OwnerSide: what root's client child, running as the service's owner, holds of a connection
// before it speaks as the owner, records a key for the owner or takes an answer for the
// service's: the very connection made is judged, by whose socket its server end is. Lives in
// the child; one thread.
#pragma once

#include <string>

#include "client/clientpeerpolicy.h"

class OwnerSide : public ClientPeerPolicy {
public:
    // servicePid: the owner's process named by the service's pid file, 0 when there is none.
    // Above debug level 0 each refusal says why on standard output.
    OwnerSide(int servicePid, int debug) : servicePid(servicePid), debug(debug) {}

    // On this machine the server end must be a socket of the owner's (or root's); a connection
    // to another machine, or through a command (rsh, jsh), stands as the service's TQPORT in
    // root's configuration names it: the administrator chose where it leads. A connection that
    // cannot be judged (none, reset, gone, its peer unreadable) is not the owner's side.
    bool ReachesUser(Client& connection) override;
    // Only when the process of the pid file itself holds the server end of this connection.
    bool MayRecordKey(Client& connection) override;

private:
    void Say(const std::string& why);

    int servicePid;
    int debug;
};
