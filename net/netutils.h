// NetUtils: static socket helpers shared by the TCP and TLS classes: options
// set from the tunables (failures only logged), address and hardware-address
// texts, the machine's interface addresses, and the address text tests.
// Stateless apart from patterns built once; callable from any thread.
#pragma once

#include <sys/socket.h>

#include <vector>

#include "support/strbuf.h"

class StrArray;

// Address-text flags.
enum NetAddressTextFlags { NetTextLookup = 1, NetTextPort = 2 };

class NetUtils {
public:
    static int SetSockOpt(const char* who, int fd, int level, int option, int* value, int length, const char* name);
    static int GetSockOpt(const char* who, int fd, int level, int option, int* value, socklen_t* length,
                          const char* name);
    // Mode 0 turns Nagle's algorithm off (TCP_NODELAY 1); 1 and 2 keep it on.
    static void SetNagle(int fd, int mode);
    static void SetNagle(int fd);
    // Only ever switches quick acknowledgement on.
    static void SetQuickAck(int fd, int enable);
    static void SetQuickAck(int fd);
    // Raises the buffers to net.tcpsize unless the kernel tunes them.
    static void SetupSocketSizes(int fd, int after);

    // Socket address helpers by family (AF_INET, AF_INET6; others have no address).
    static const void* AddressBytes(const sockaddr* sa);
    static socklen_t AddressLength(const sockaddr* sa);
    static int Port(const sockaddr* sa);
    // A port text that is a number (optional blanks and sign, then digits) no TCP port can
    // have: the connection refuses it, where the resolver would take it modulo 65536.
    static bool PortOutOfRange(const char* port);
    static bool IsUnspecified(const sockaddr* sa);
    static void SetUnspecified(sockaddr* sa);
    static bool IsIPv4(const sockaddr* sa) { return sa->sa_family == AF_INET; }
    static bool IsIPv6(const sockaddr* sa) { return sa->sa_family == AF_INET6; }

    static void AddressText(int family, const sockaddr* sa, int flags, StrBuf& out);
    static void AddressBytesText(const void* bytes, int isIPv6, StrBuf& out);
    static void MacText(const unsigned char* mac, StrBuf& out);

    // The IPv4 text and the IPv6 text (with "%" and the interface index) of
    // the interface that has this hardware address; false without one.
    static bool MacToAddresses(const char* mac, StrBuf& ipv4, StrBuf& ipv6);
    static bool InterfaceAddresses(StrArray& out, std::vector<int>* indexes, bool ipv4, bool ipv6, bool hardware,
                                   bool loopback);
    static bool HasInterfaceAddresses(StrArray& out, bool loopback);
    static bool InterfaceAddressLists(StrArray& ipv4, std::vector<int>* ipv4Indexes, StrArray& ipv6,
                                      std::vector<int>* ipv6Indexes, StrArray& hardware,
                                      std::vector<int>* hardwareIndexes, bool loopback);
    static bool IsLocalAddressText(const char* text, StrBuf* firstNonLoopback);
    static bool ResolveAddressTexts(const char* address, StrArray& out);

    // Text tests: lenient IPv4 allows fewer than three dots ("10.1").
    static bool IsIpV4Address(const char* text, bool lenient);
    static bool IsIpV6Address(const char* text);
    static bool IsMacAddress(const char* text, bool* bracketed);
    static bool IsAnyAddress(const char* text);
    // `hardwareValue` is the answer for the loopback interface's hardware address.
    static bool IsLoopbackAddress(const char* text, bool hardwareValue);

    static int InitNetwork() { return 0; }
    static void CleanupNetwork() {}
};
