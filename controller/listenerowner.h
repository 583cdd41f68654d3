// ListenerOwner: whose the sockets of a TCP port are, judged from the kernel's socket tables and
// the processes' descriptors: the listeners of a port, and the server end of a connection made
// here. This tells the service itself from another user's process holding its port. Stateless;
// any thread.
#pragma once

class ListenerOwner {
public:
    // The server's end of a connection: the user that owns the socket and its inode (0 while
    // no process holds it).
    struct ServerEnd {
        int uid = -1;
        unsigned long inode = 0;
    };

    // Where the peer of a connected socket is. Unknown when its address cannot be read (the
    // connection was reset or has gone, fd is no connected socket) or this machine's own
    // addresses cannot be listed: only an address read and found not to be this machine's is
    // remote.
    enum class Place { Unknown, Local, Remote };

    // The socket, in the kernel's tables of this machine, whose local address is the peer of
    // the connected socket fd and whose remote address is fd's own: the other end of the very
    // connection. False when there is none (the server is on another machine, or has gone) or
    // the connection's addresses cannot be read.
    static bool FindServerEnd(int fd, ServerEnd* out);
    // Where the peer of the connected socket fd is (see IsLocalHost).
    static Place PeerPlace(int fd);
    // True when the process itself holds the socket of that inode open.
    static bool Holds(int pid, unsigned long inode);
    // The TCP port that a port text names, a number or a service name, looked up as a connection
    // looks it up; 0 when it names none.
    static int PortNumber(const char* port);
    // True when at least one socket listens on the port (IPv4 or IPv6, any local address) and
    // every such socket is an open descriptor of the process itself (not of a child).
    static bool OwnsPort(int pid, int port);
    // True when the host of a server address is this machine: no host, "localhost", a loopback
    // address or an address of one of its interfaces. A name is not looked up: what it resolves
    // to is not the machine's to vouch for.
    static bool IsLocalHost(const char* host);
    // The same as a place: Unknown when this machine's interfaces cannot be listed.
    static Place HostPlace(const char* host);
};
