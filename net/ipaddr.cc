/*
 * Turns address text into socket-address bytes with a prefix length, and answers whether one
 * address lies in the network of another. Set clears the old state before Parse picks the family
 * by the form of the text, so text that fails stays Invalid and matches nothing. Match maps both
 * sides to IPv6 when the families differ and compares the bytes under a bit mask. Only the
 * pattern's prefix length counts there, not that of the address asked about.
 */
#include "net/ipaddr.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "net/netutils.h"

NetIPAddr::NetIPAddr() { std::memset(&address, 0, sizeof address); }

NetIPAddr::NetIPAddr(const StrPtr& t, int length) : NetIPAddr() { Set(t, length); }

void NetIPAddr::Set(const StrPtr& t, int length) {
    text.Set(t);
    zone.Clear();
    prefixLength = length;
    family = Invalid;
    std::memset(&address, 0, sizeof address);
    Parse();
}

void NetIPAddr::Parse() {
    if (NetUtils::IsIpV4Address(text.Text(), true)) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&address);
        // The classic dotted form on purpose: "10.1" is 10.0.0.1.
        if (inet_aton(text.Text(), &sin->sin_addr)) {
            sin->sin_family = AF_INET;
            family = IPv4;
        }
        return;
    }
    if (NetUtils::IsIpV6Address(text.Text()) && ParseIPv6())
        family = IPv6;
}

bool NetIPAddr::ParseIPv6() {
    StrBuf copy(text);
    if (copy.Length() && copy[0] == '[') {
        // The form check lets "[::1" through, so the closing bracket is demanded here.
        if (copy[copy.Length() - 1] != ']')
            return false;
        copy.Set(StrBuf(StrPtr(copy.Text() + 1, copy.Length() - 2)));
    }
    // inet_pton is given no zone: it is cut off first and kept with its percent sign, so
    // "fe80::1%2" leaves "fe80::1" and the zone "%2".
    for (int i = copy.Length() - 1; i >= 0; --i) {
        if (copy[i] == '%') {
            zone.Set(copy.Text() + i, copy.Length() - i);
            copy.SetLength(i);
            copy.Terminate();
            break;
        }
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET6, copy.Text(), &sin6->sin6_addr) != 1)
        return false;
    sin6->sin6_family = AF_INET6;
    return true;
}

void NetIPAddr::Bytes16(unsigned char* out) const {
    if (family == IPv6) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, 16);
        return;
    }
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
}

namespace {

// The first `bits` bits of a and b agree.
bool PrefixEqual(const unsigned char* a, const unsigned char* b, int bits) {
    unsigned char mask[16];
    NetIPAddr::MakeMask(mask, bits);
    for (int i = 0; i < 16; ++i)
        if ((a[i] ^ b[i]) & mask[i])
            return false;
    return true;
}

}  // namespace

bool NetIPAddr::Match(const NetIPAddr& pattern) const {
    if (!IsValid() || !pattern.IsValid())
        return false;
    if (family != pattern.family)
        return (family == IPv4 ? MapToIPv6() : *this).Match(pattern.family == IPv4 ? pattern.MapToIPv6() : pattern);
    int bits = pattern.prefixLength;
    if (bits == 0)
        return true;
    int width = family == IPv4 ? 32 : 128;
    // A length beyond the address width means all of it, never a wider shift.
    if (bits < 0 || bits > width)
        bits = width;
    unsigned char a[16], b[16];
    Bytes16(a);
    pattern.Bytes16(b);
    // Bytes16 puts 12 fixed bytes before an IPv4 address; dropping them lets a /8 count from the
    // first address byte.
    int skip = family == IPv4 ? 12 : 0;
    unsigned char x[16] = {}, y[16] = {};
    std::memcpy(x, a + skip, size_t(16 - skip));
    std::memcpy(y, b + skip, size_t(16 - skip));
    return PrefixEqual(x, y, bits);
}

bool NetIPAddr::MatchText(const StrPtr& t, int length) const {
    if (!IsValid())
        return false;
    return Match(NetIPAddr(t, length));
}

NetIPAddr NetIPAddr::MapToIPv6() const {
    NetIPAddr mapped;
    mapped.text.Set("::FFFF:");
    mapped.text.Append(&text);
    // A length beyond the 32 bits of the address means all of it: as the whole mapped address,
    // not as an int overflowed by the 96 bits in front.
    mapped.prefixLength = prefixLength < 0 ? prefixLength : std::min(prefixLength, 32) + 96;
    mapped.family = IPv6;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&mapped.address);
    sin6->sin6_family = AF_INET6;
    // The bytes are copied, not parsed from the new text: "10.1" gives "::FFFF:10.1", which
    // inet_pton refuses.
    Bytes16(reinterpret_cast<unsigned char*>(&sin6->sin6_addr));
    return mapped;
}

int NetIPAddr::SetFamily(int f) {
    int old = family;
    family = f;
    return old;
}

// The text counts too, so "::1" and "0:0:0:0:0:0:0:1" are unequal although they are the same
// address; Match compares the bytes alone.
bool NetIPAddr::operator==(const NetIPAddr& other) const {
    if (!(text == other.text) || prefixLength != other.prefixLength || family != other.family)
        return false;
    if (family == IPv4)
        return std::memcmp(&address, &other.address, sizeof(sockaddr_in)) == 0;
    if (family == IPv6)
        return std::memcmp(&address, &other.address, sizeof(sockaddr_in6)) == 0;
    return true;
}

const char* NetIPAddr::FamilyName(int f) {
    switch (f) {
    case IPv4: return "IPv4";
    case IPv6: return "IPv6";
    case Invalid: return "<invalid>";
    default: return "<unknown>";
    }
}

StrBuf NetIPAddr::DebugText() const {
    StrBuf out;
    out << "<" << text << "/" << prefixLength;
    static const char* const kTags[] = { "%v4", "%v6", "%!!" };
    if (family >= 0 && family <= 2)
        out << kTags[family];
    out << ">";
    return out;
}

void NetIPAddr::MakeMask(unsigned char* mask, int bits) {
    std::memset(mask, 0, 16);
    if (bits > 128)
        bits = 128;
    // A negative count leaves the mask zero; 20 gives ff ff f0 and then zeros.
    for (int i = 0; i < bits; ++i)
        mask[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
}
