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
    // True when the host of a server address is this machine: no host, "localhost", a loopback
    // address or an address of one of its interfaces. A name is not looked up: what it resolves
    // to is not the machine's to vouch for.
    static bool IsLocalHost(const char* host);
};
