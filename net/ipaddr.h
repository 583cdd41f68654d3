// NetIPAddr: an IPv4 or IPv6 address parsed from text, with a prefix length,
// for asking whether an address lies in a network. A plain value; one thread
// at a time.
#pragma once

#include <sys/socket.h>

#include "support/strbuf.h"

class NetIPAddr {
public:
    enum Family { IPv4 = 0, IPv6 = 1, Invalid = 2 };

    NetIPAddr();
    // A prefix length of -1 means the exact address, 0 any address of the family.
    NetIPAddr(const StrPtr& text, int prefixLength);
    NetIPAddr(const NetIPAddr& other) = default;
    NetIPAddr& operator=(const NetIPAddr& other) = default;

    void Set(const StrPtr& text, int prefixLength);

    bool Match(const NetIPAddr& pattern) const;
    bool MatchText(const StrPtr& text, int prefixLength) const;
    NetIPAddr MapToIPv6() const;

    int SetFamily(int f);
    int GetFamily() const { return family; }
    bool IsValid() const { return family == IPv4 || family == IPv6; }
    int PrefixLength() const { return prefixLength; }
    const StrBuf& Text() const { return text; }
    const StrBuf& Zone() const { return zone; }
    const sockaddr_storage& Address() const { return address; }

    bool operator==(const NetIPAddr& other) const;
    bool operator!=(const NetIPAddr& other) const { return !(*this == other); }

    static const char* FamilyName(int f);
    const char* FamilyName() const { return FamilyName(family); }
    StrBuf DebugText() const;

    // Zeroes the 16 bytes and sets the first min(bits, 128) from the top of byte 0.
    static void MakeMask(unsigned char* mask, int bits);

private:
    void Parse();
    bool ParseIPv6();
    // The 16 address bytes of the IPv6 form (IPv4 as mapped).
    void Bytes16(unsigned char* out) const;

    StrBuf text;
    StrBuf zone;
    int prefixLength = -1;
    int family = Invalid;
    sockaddr_storage address;
};
