// NetPortParser splits a server address (transport:host:port, or rsh:/jsh:
// and a command line) into its parts and answers which transport and address
// families it asks for. A parser belongs to one thread at a time; the family
// predicates read the net.rfc3484 tunable at each call.
#pragma once

#include "support/strbuf.h"

class Error;

// One row of a transport prefix table; a table ends with an empty name.
struct NetPortPrefix {
    const char* name;
    int type;
};

// Transport types of the built-in prefix table.
enum NetPortType {
    PortNone = 0, PortJsh = 1, PortRsh = 2,
    PortTcp = 3, PortTcp4 = 4, PortTcp6 = 5, PortTcp46 = 6, PortTcp64 = 7,
    PortSsl = 8, PortSsl4 = 9, PortSsl6 = 10, PortSsl46 = 11, PortSsl64 = 12,
};

class NetPortParser {
public:
    NetPortParser();
    NetPortParser(const StrPtr& text);
    NetPortParser(const char* text);
    // The extra table is consulted after the built-in one; the caller keeps it alive.
    NetPortParser(const StrPtr& text, const NetPortPrefix* extra);
    // Copies drop the zone.
    NetPortParser(const NetPortParser& other);
    virtual ~NetPortParser();
    virtual NetPortParser& operator=(const NetPortParser& other);
    // The zone takes no part in equality.
    virtual bool operator==(const NetPortParser& other) const;
    virtual bool operator!=(const NetPortParser& other) const { return !(*this == other); }

    void Set(const StrPtr& text);

    const StrBuf& String() const { return full; }
    const StrBuf& Transport() const { return transport; }
    const StrBuf& Host() const { return host; }
    const StrBuf& Port() const { return port; }
    // Everything after the prefix, brackets kept.
    const StrBuf& HostPort() const { return address; }
    const StrBuf& Zone() const { return zone; }
    bool HadHost() const { return hadHost; }
    int GivenType() const { return given.type; }
    int Type() const { return resolved.type; }
    int PortNum() const;

    bool IsJsh() const { return resolved.type == PortJsh; }
    bool IsRsh() const { return resolved.type == PortRsh; }
    bool IsTcp() const { return resolved.type >= PortTcp && resolved.type <= PortTcp64; }
    bool IsSSL() const { return resolved.type >= PortSsl && resolved.type <= PortSsl64; }
    bool MayIPv4() const;
    bool MayIPv6() const;
    bool PreferIPv4() const;
    bool PreferIPv6() const;
    bool NamesIPv6() const;
    bool IPv4Only() const;
    bool IPv6Only() const;
    bool UsesRfc3484() const;

    // Flag 1: the transport and ':' (never "tcp"); flag 2: ':' and the port.
    StrBuf Text(int flags) const;

    // 1 when the address may be resolved: it has a port or a host separator.
    int CheckAddress(Error* e) const;
    // The address a service advertises: this one when it names a host, else
    // `hostText` when that names one.
    StrBuf AddressWithHost(const StrPtr& hostText, Error* e) const;

    const NetPortPrefix& LookupPrefix(const char* text, int n) const;

private:
    void Clear();
    void SplitPort();
    bool SplitCommand(const char* colon);
    void SplitHostPort(const char* text, int length);
    void ResolveHardwareHost();
    void FindZone();
    void RefineFamily(int colons);
    void CopyFrom(const NetPortParser& other);
    // True for the types whose family is left to the system.
    bool FamilyOpen() const;
    bool Rfc3484() const;

    StrBuf full;
    StrBuf transport;
    StrBuf host;
    StrBuf port;
    StrBuf address;
    StrBuf zone;
    bool hadHost = false;
    NetPortPrefix given;
    NetPortPrefix resolved;
    const NetPortPrefix* extra = nullptr;
};
