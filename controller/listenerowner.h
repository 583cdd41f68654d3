// ListenerOwner: whether the sockets listening on a TCP port all belong to one process, judged
// from the kernel's socket tables and the process's descriptors. Before a key is recorded
// without a human look, this tells the service itself from another user's process holding its
// port. Stateless; any thread.
#pragma once

class ListenerOwner {
public:
    // True when at least one socket listens on the port (IPv4 or IPv6, any local address) and
    // every such socket is an open descriptor of the process itself (not of a child).
    static bool OwnsPort(int pid, int port);
};
