/*
 * Splits a server address text into transport, host, port and zone, and answers which address
 * families it may use. Set stores the text and SplitPort does the rest: it looks the prefix up,
 * keeps the remainder of a command transport whole, and otherwise separates host and port, swaps a
 * hardware address for an interface address and lets a literal IP host narrow the family. `given`
 * keeps the type as written, while `resolved` may be narrowed and is what the family predicates
 * read. Malformed addresses are reported by CheckAddress and AddressWithHost, not while splitting.
 */
#include "net/portparser.h"

#include <cstdlib>
#include <cstring>

#include "net/msgs.h"
#include "net/netutils.h"
#include "support/error.h"
#include "support/settingstable.h"

namespace {

// Scanned in this order; the closing row is also the "no prefix" entry.
const NetPortPrefix kPrefixes[] = {
    { "jsh",   PortJsh },
    { "rsh",   PortRsh },
    { "tcp",   PortTcp },
    { "tcp4",  PortTcp4 },
    { "tcp6",  PortTcp6 },
    { "tcp46", PortTcp46 },
    { "tcp64", PortTcp64 },
    { "ssl",   PortSsl },
    { "ssl4",  PortSsl4 },
    { "ssl6",  PortSsl6 },
    { "ssl46", PortSsl46 },
    { "ssl64", PortSsl64 },
    { "",      PortNone },
};
constexpr int kClosing = sizeof kPrefixes / sizeof kPrefixes[0] - 1;

const NetPortPrefix& Entry(int type) {
    for (const NetPortPrefix& p : kPrefixes)
        if (p.type == type)
            return p;
    return kPrefixes[kClosing];
}

// A set of transport types as bits; types beyond the table are in none.
constexpr unsigned Types(std::initializer_list<int> types) {
    unsigned bits = 0;
    for (int t : types)
        bits |= 1u << t;
    return bits;
}

// The range test comes before the shift because an extra table may hold negative type numbers or
// ones of 32 and more, for which the shift is undefined.
bool In(unsigned set, int type) { return type >= 0 && type < 32 && (set >> type) & 1; }

const NetPortPrefix* Scan(const NetPortPrefix* table, const char* text, int n) {
    for (const NetPortPrefix* p = table;; ++p) {
        if (!*p->name)
            return p;
        // Compares n characters without regard to case, so a longer row fits too: "ssl" with n = 3
        // would also match "ssl4". The first match wins, which is why "ssl" has to stand before
        // "ssl4", and "ssl4" before "ssl46".
        if (StrPtr::CompareNoCaseN(p->name, text, n) == 0 && int(std::strlen(p->name)) >= n)
            return p;
    }
}

}  // namespace

NetPortParser::NetPortParser() : given(kPrefixes[kClosing]), resolved(kPrefixes[kClosing]) {}

NetPortParser::NetPortParser(const StrPtr& text) : NetPortParser() { Set(text); }

NetPortParser::NetPortParser(const char* text) : NetPortParser(StrPtr(text)) {}

NetPortParser::NetPortParser(const StrPtr& text, const NetPortPrefix* extraTable) : NetPortParser() {
    // Has to be in place before Set, since splitting consults the extra table.
    extra = extraTable;
    Set(text);
}

NetPortParser::NetPortParser(const NetPortParser& other) : NetPortParser() { CopyFrom(other); }

NetPortParser::~NetPortParser() = default;

NetPortParser& NetPortParser::operator=(const NetPortParser& other) {
    if (this != &other)
        CopyFrom(other);
    return *this;
}

void NetPortParser::CopyFrom(const NetPortParser& other) {
    full = other.full;
    transport = other.transport;
    host = other.host;
    port = other.port;
    address = other.address;
    zone.Clear();
    hadHost = other.hadHost;
    given = other.given;
    resolved = other.resolved;
    // Copies the pointer alone, so the caller's table has to outlive the copies as well.
    extra = other.extra;
}

bool NetPortParser::operator==(const NetPortParser& other) const {
    if (this == &other)
        return true;
    return full == other.full && transport == other.transport && host == other.host &&
           port == other.port && address == other.address && hadHost == other.hadHost &&
           given.type == other.given.type && resolved.type == other.resolved.type &&
           extra == other.extra;
}

void NetPortParser::Set(const StrPtr& text) {
    full.Set(text);
    SplitPort();
}

void NetPortParser::Clear() {
    transport.Clear();
    host.Clear();
    port.Clear();
    address.Clear();
    zone.Clear();
    hadHost = false;
    given = resolved = kPrefixes[kClosing];
}

const NetPortPrefix& NetPortParser::LookupPrefix(const char* text, int n) const {
    // The bounds hold for the extra table too, so a text of six characters finds nothing there
    // either. In "[::1]:1666" the first colon gives n = 1 and thus no prefix.
    if (n < 3 || n > 5)
        return kPrefixes[kClosing];
    const NetPortPrefix* p = Scan(kPrefixes, text, n);
    if (*p->name || !extra)
        return *p;
    return *Scan(extra, text, n);
}

void NetPortParser::SplitPort() {
    Clear();
    const char* text = full.Text();
    const char* colon = std::strchr(text, ':');
    if (!colon) {
        if (full == "jsh" || full == "rsh") {
            given = resolved = Entry(full == "jsh" ? PortJsh : PortRsh);
            transport.Set(given.name);
            host.Set(full);
            address.Set(full);
            return;
        }
    } else if (SplitCommand(colon)) {
        return;
    }
    // Without a known prefix the first colon belongs to the address: "host:1666" is split from its
    // start, "ssl:host:1666" from "host".
    const char* rest = given.type ? colon + 1 : text;
    int length = full.Length() - int(rest - text);
    SplitHostPort(rest, length);

    int colons = 0;
    for (int i = 0; i < length; ++i)
        colons += rest[i] == ':';
    if (hadHost)
        --colons;

    // The order matters: a hardware address may become an IPv6 text with a "%" part, which
    // FindZone then reads, and RefineFamily tests the resulting host. The transport text is set
    // last because it follows `resolved`.
    ResolveHardwareHost();
    FindZone();
    RefineFamily(colons);
    transport.Set(resolved.name);
}

// Looks the text before the first colon up as a prefix; true when it names a
// command transport, whose whole rest is its command line.
bool NetPortParser::SplitCommand(const char* colon) {
    const char* text = full.Text();
    given = resolved = LookupPrefix(text, int(colon - text));
    if (given.type != PortJsh && given.type != PortRsh)
        return false;
    transport.Set(given.name);
    host.Set(colon + 1);
    address.Set(colon + 1);
    return true;
}

// Tells three forms apart: a bracketed host, a host up to the last colon, and a port alone.
// "ssl:1666" arrives as "1666" and becomes a port without a host, while ":1666" has an empty host
// but still sets `hadHost`.
void NetPortParser::SplitHostPort(const char* text, int length) {
    address.Set(text, length);
    const char* close = length ? static_cast<const char*>(memrchr(text, ']', size_t(length))) : nullptr;
    if (length && text[0] == '[' && close) {
        host.Set(text + 1, int(close - text - 1));
        const char* after = close + 1;
        if (*after == ':') {
            hadHost = true;
            ++after;
        }
        port.Set(after, length - int(after - text));
        return;
    }
    const char* last = length ? static_cast<const char*>(memrchr(text, ':', size_t(length))) : nullptr;
    if (last) {
        host.Set(text, int(last - text));
        port.Set(last + 1, length - int(last + 1 - text));
        hadHost = true;
        return;
    }
    port.Set(text, length);
}

// A host given as a hardware address stands for an address of that interface.
void NetPortParser::ResolveHardwareHost() {
    bool bracketed = false;
    if (host.IsEmpty() || !NetUtils::IsMacAddress(host.Text(), &bracketed))
        return;
    StrBuf v4, v6;
    if (!NetUtils::MacToAddresses(host.Text(), v4, v6))
        return;
    // When the interface has both families, a type that puts IPv6 first takes the IPv6 text;
    // others, such as tcp46, take the IPv4 one.
    bool wantsV6 = In(Types({PortTcp6, PortTcp64, PortSsl6, PortSsl64}), given.type);
    if (!v4.IsEmpty() && !v6.IsEmpty())
        host.Set(wantsV6 ? v6 : v4);
    else if (!v4.IsEmpty())
        host.Set(v4);
    else if (!v6.IsEmpty())
        host.Set(v6);
}

void NetPortParser::FindZone() {
    if (!NetUtils::IsIpV6Address(host.Text()))
        return;
    for (int i = host.Length() - 1; i >= 1; --i) {
        if (host[i] == '%') {
            // The zone keeps its "%", and the host keeps the zone.
            zone.Set(host.Text() + i, host.Length() - i);
            return;
        }
    }
}

// An unprefixed, "tcp" or "ssl" address with a literal host is held to that
// literal's family; `colons` counts the colons that are not the separator.
void NetPortParser::RefineFamily(int colons) {
    if (!In(Types({PortNone, PortTcp, PortSsl}), given.type))
        return;
    bool ssl = given.type == PortSsl;
    if (colons > 1 && NetUtils::IsIpV6Address(host.Text()))
        resolved = Entry(ssl ? PortSsl6 : PortTcp6);
    else if (colons <= 1 && NetUtils::IsIpV4Address(host.Text(), false))
        resolved = Entry(ssl ? PortSsl4 : PortTcp4);
}

int NetPortParser::PortNum() const { return int(std::strtol(port.Text(), nullptr, 10)); }

bool NetPortParser::Rfc3484() const { return SettingsTable::Value(TuneNetRfc3484) != 0; }

bool NetPortParser::FamilyOpen() const { return In(Types({PortNone, PortTcp, PortSsl}), resolved.type); }

bool NetPortParser::MayIPv4() const {
    return In(Types({PortNone, PortTcp, PortTcp4, PortTcp46, PortTcp64, PortSsl, PortSsl4, PortSsl46, PortSsl64}),
              resolved.type);
}

// For an open family the tunable decides: at 0 the address counts as IPv4 only, otherwise both
// families are allowed and neither is preferred.
bool NetPortParser::MayIPv6() const { return NamesIPv6() || (FamilyOpen() && Rfc3484()); }

bool NetPortParser::PreferIPv4() const {
    return In(Types({PortTcp4, PortTcp46, PortSsl4, PortSsl46}), resolved.type) || (FamilyOpen() && !Rfc3484());
}

bool NetPortParser::PreferIPv6() const { return In(Types({PortTcp6, PortTcp64, PortSsl6, PortSsl64}), resolved.type); }

bool NetPortParser::NamesIPv6() const {
    return In(Types({PortTcp6, PortTcp46, PortTcp64, PortSsl6, PortSsl46, PortSsl64}), resolved.type);
}

bool NetPortParser::IPv4Only() const {
    return In(Types({PortTcp4, PortSsl4}), resolved.type) || (FamilyOpen() && !Rfc3484());
}

bool NetPortParser::IPv6Only() const { return In(Types({PortTcp6, PortSsl6}), resolved.type); }

bool NetPortParser::UsesRfc3484() const { return FamilyOpen() && Rfc3484(); }

StrBuf NetPortParser::Text(int flags) const {
    StrBuf out;
    if ((flags & 1) && !transport.IsEmpty() && !(transport == "tcp"))
        out << transport << ":";
    out << host;
    if (flags & 2)
        out << ":" << port;
    return out;
}

int NetPortParser::CheckAddress(Error* e) const {
    if (resolved.type == PortJsh || resolved.type == PortRsh)
        return 1;
    if (std::strchr(host.Text(), ',')) {
        e->Set(MsgNet::BadTqport) << full;
        return 0;
    }
    // An address with neither part is refused, such as an empty text, "ssl:" or "[::1]"; "host:"
    // passes on its separator alone.
    if (hadHost || !port.IsEmpty())
        return 1;
    e->Set(MsgServerNet::NoPortInAddress) << full;
    return 0;
}

StrBuf NetPortParser::AddressWithHost(const StrPtr& hostText, Error* e) const {
    if (port.IsEmpty()) {
        e->Set(MsgNet::BadTqport) << full;
        return full;
    }
    if (!host.IsEmpty())
        return full;
    // `hostText` is parsed as an address itself, so a bare "1666" names no host. When it is taken,
    // it replaces the whole address, port included.
    if (!hostText.IsEmpty() && !NetPortParser(hostText).Host().IsEmpty())
        return StrBuf(hostText);
    e->Set(MsgNet::NoHostForTqport);
    return full;
}
