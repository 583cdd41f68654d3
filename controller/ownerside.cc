#include "controller/ownerside.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/client.h"
#include "controller/listenerowner.h"

// Fails closed: only what was read and found to be the owner's side (or another machine) says
// yes; a connection that has gone, was reset or cannot be read says no.
bool OwnerSide::ReachesUser(Client& connection)
{
    // rsh: and jsh: run the command that the service's TQPORT in root's configuration names, as
    // the owner: it is trusted as the owner's side, and where it leads is the administrator's
    // choice.
    if (connection.IsStdio())
        return true;
    if (!connection.IsNetwork()) {
        Say("Not speaking as the owner: there is no connection to judge");
        return false;
    }
    int fd = connection.GetFd();
    ListenerOwner::ServerEnd end;
    if (ListenerOwner::FindServerEnd(fd, &end)) {
        // A socket's owner is the kernel's record of who made it, which no other user can fake.
        if (end.inode != 0 && (end.uid == int(getuid()) || end.uid == 0))
            return true;
        Say("Not speaking as the owner: the server's end of the connection is a socket of uid " +
            std::to_string(end.uid) + ", not the owner's");
        return false;
    }
    switch (ListenerOwner::PeerPlace(fd)) {
    case ListenerOwner::Place::Remote:
        return true;
    case ListenerOwner::Place::Local:
        Say("Not speaking as the owner: the server's end of the connection is not in this machine's socket "
            "tables");
        return false;
    case ListenerOwner::Place::Unknown:
        break;
    }
    Say("Not speaking as the owner: the connection's ends cannot be read (it was reset or has gone)");
    return false;
}

bool OwnerSide::MayRecordKey(Client& connection)
{
    ListenerOwner::ServerEnd end;
    if (servicePid > 1 && connection.IsNetwork() && ListenerOwner::FindServerEnd(connection.GetFd(), &end) &&
        ListenerOwner::Holds(servicePid, end.inode))
        return true;
    Say("Not recording the server's key: the server's end of the connection is not held by the service's "
        "process " + std::to_string(servicePid));
    return false;
}

void OwnerSide::Say(const std::string& why)
{
    if (debug <= 0)
        return;
    std::printf("%s\n", why.c_str());
    std::fflush(stdout);
}
