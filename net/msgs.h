// The network catalogue: the messages that the endpoints, transports and the
// RPC layer above them report. Immutable static data, safe from any thread.
#pragma once

#include "support/error.h"

// Records of the catalogue that some part of the system raises or quotes;
// sub-codes 57 to 60, 75 and 77 to 84 hold no record.
constexpr int NetCatalogueSize = 69;
extern const MessageId NetCatalogue[NetCatalogueSize];

// The records by name (sub-code in the comment).
struct MsgNet {
    static const MessageId& PartnerExited;           // 1
    static const MessageId& ListenFailed;            // 3
    static const MessageId& NoPositional;            // 5
    static const MessageId& NotTqPartner;            // 6
    static const MessageId& OperationFailed;         // 7
    static const MessageId& PartialMessage;          // 8
    static const MessageId& ConnectExisting;         // 9
    static const MessageId& NoStdioConnect;          // 10
    static const MessageId& TcpAccept;               // 11
    static const MessageId& TcpConnect;              // 12
    static const MessageId& HostUnknown;             // 13
    static const MessageId& TcpListen;               // 14
    static const MessageId& TcpReceive;              // 15
    static const MessageId& TcpSend;                 // 16
    static const MessageId& ServiceUnknown;          // 17
    static const MessageId& BufferTooBig;            // 18
    static const MessageId& Unregistered;            // 19
    static const MessageId& UnopenedRpc;             // 20
    static const MessageId& ReceiveInterrupted;      // 21
    static const MessageId& PortOutOfRange;          // 22
    static const MessageId& SslProtocolError;        // 23
    static const MessageId& SslLibraryVersion;       // 24
    static const MessageId& ClientNotSsl;            // 25
    static const MessageId& SslCreateCtx;            // 26
    static const MessageId& SslInvalidOperation;     // 27
    static const MessageId& SslReceivedEof;          // 28
    static const MessageId& SslConnectTimeout;       // 29
    static const MessageId& SslConnectFailed;        // 30
    static const MessageId& ServerNotSsl;            // 31
    static const MessageId& SslAcceptTimeout;        // 32
    static const MessageId& SslAcceptFailed;         // 33
    static const MessageId& SslAcceptNoPrefix;       // 34
    static const MessageId& SslSend;                 // 35
    static const MessageId& SslReceive;              // 36
    static const MessageId& ResolverError;           // 37
    static const MessageId& TrustKeyChanged;         // 38
    static const MessageId& MaxWaitExceeded;         // 39
    static const MessageId& CertConfigUnits;         // 40
    static const MessageId& CertConfigEx;            // 41
    static const MessageId& CertKeyType;             // 42
    static const MessageId& CertExpiration;          // 43
    static const MessageId& CredentialsMissing;      // 44
    static const MessageId& CertSubjectMismatch;     // 45
    static const MessageId& CertMalformed;           // 46
    static const MessageId& CertChainInvalid;        // 47
    static const MessageId& CertInvalid;             // 48
    static const MessageId& CertDateRange;           // 49
    static const MessageId& SslDirOwner;             // 50
    static const MessageId& SslDirHasCredentials;    // 51
    static const MessageId& SslDirNotSecure;         // 52
    static const MessageId& SslDirInvalid;           // 53
    static const MessageId& CertNoPublicKey;         // 54
    static const MessageId& CredentialFilesMissing;  // 55
    static const MessageId& CredentialsGenerate;     // 56
    static const MessageId& SelectFailed;            // 61
    static const MessageId& WakeupSetup;             // 62
    static const MessageId& WakeupFailed;            // 63
    static const MessageId& TqzkSetup;               // 64
    static const MessageId& TqzkSend;                // 65
    static const MessageId& TqzkReceive;             // 66
    static const MessageId& TqzkLifeline;            // 67
    static const MessageId& TqzkState;               // 68
    static const MessageId& UnixSocketSetup;         // 69
    static const MessageId& BadTqport;               // 70
    static const MessageId& NoHostForTqport;         // 71
    static const MessageId& TqzkConnect;             // 72
    static const MessageId& TqzkRegister;            // 73
    static const MessageId& OrderingViolated;        // 74
    static const MessageId& TrustKeyUnknown;         // 76

    // Not a catalogue record: what a client's send over TLS gets while
    // no trust check has passed the server (a safety net: the client
    // library checks before its first message).
    static const MessageId TrustNotChecked;
};

// The server-side record that address checks raise (subsystem 7, 672).
struct MsgServerNet {
    static const MessageId NoPortInAddress;
};
