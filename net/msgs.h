// The network catalogue: the messages that the endpoints, transports and the
// RPC layer above them report. Immutable static data, safe from any thread.
#pragma once

#include "support/error.h"

// Records of the catalogue that are built so far (the TLS and credential
// records join when the TLS transport does).
constexpr int NetCatalogueSize = 37;
extern const MessageId NetCatalogue[NetCatalogueSize];

// The records by name (sub-code in the comment).
struct MsgNet {
    static const MessageId& PartnerExited;          // 1
    static const MessageId& ListenFailed;           // 3
    static const MessageId& NoPositional;           // 5
    static const MessageId& NotTqPartner;           // 6
    static const MessageId& OperationFailed;        // 7
    static const MessageId& PartialMessage;         // 8
    static const MessageId& ConnectExisting;        // 9
    static const MessageId& NoStdioConnect;         // 10
    static const MessageId& TcpAccept;              // 11
    static const MessageId& TcpConnect;             // 12
    static const MessageId& HostUnknown;            // 13
    static const MessageId& TcpListen;              // 14
    static const MessageId& TcpReceive;             // 15
    static const MessageId& TcpSend;                // 16
    static const MessageId& ServiceUnknown;         // 17
    static const MessageId& BufferTooBig;           // 18
    static const MessageId& Unregistered;           // 19
    static const MessageId& UnopenedRpc;            // 20
    static const MessageId& ReceiveInterrupted;     // 21
    static const MessageId& PortOutOfRange;         // 22
    static const MessageId& ServerNotSsl;           // 31
    static const MessageId& ResolverError;          // 37
    static const MessageId& MaxWaitExceeded;        // 39
    static const MessageId& SelectFailed;           // 61
    static const MessageId& WakeupSetup;            // 62
    static const MessageId& WakeupFailed;           // 63
    static const MessageId& TqzkSetup;              // 64
    static const MessageId& TqzkSend;               // 65
    static const MessageId& TqzkReceive;            // 66
    static const MessageId& TqzkLifeline;           // 67
    static const MessageId& TqzkState;              // 68
    static const MessageId& UnixSocketSetup;        // 69
    static const MessageId& BadTqport;              // 70
    static const MessageId& NoHostForTqport;        // 71
    static const MessageId& TqzkConnect;            // 72
    static const MessageId& TqzkRegister;           // 73
    static const MessageId& OrderingViolated;       // 74

    // Not a catalogue record: what an address of a transport that this build
    // does not have yet gets instead of a connection.
    static const MessageId TransportNotBuilt;
};

// The server-side record that address checks raise (subsystem 7, 672).
struct MsgServerNet {
    static const MessageId NoPortInAddress;
};
