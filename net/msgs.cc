// The network messages, message subsystem 3, generic code 38. One record a
// line in sub-code order. Texts are the system's own, kept byte for byte.
#include "net/msgs.h"

namespace {
// Fills in what the catalogue's records share, generic code 38 and subsystem 3, so that a record
// states just its severity, argument count and sub-code. Net(E_FAILED, 1, 3) becomes
// MakeMessageCode(E_FAILED, 1, 38, 3, 3), where the first 3 is the subsystem and the last one the
// sub-code.
constexpr unsigned Net(int severity, int args, int sub) { return MakeMessageCode(severity, args, 38, 3, sub); }
}  // namespace

// The names below reach these records by position, so a record put in or taken out in the middle
// shifts the later names onto wrong messages without a compile error. A new record needs its place
// in sub-code order, a larger NetCatalogueSize and new indexes for the names after it. The second
// argument of Net is the number of %name% places in the text, such as 3 for host, key and cmd in
// sub-code 38, and must follow when a text changes.
const MessageId NetCatalogue[NetCatalogueSize] = {
    { Net(E_FAILED, 0,  1), "Partner exited unexpectedly." },
    { Net(E_FAILED, 1,  3), "Listen %address% failed." },
    { Net(E_FAILED, 0,  5), "Required positional parameter missing." },
    { Net(E_FAILED, 0,  6), "RpcTransport: partner is not a Thessel client/server." },
    { Net(E_FAILED, 1,  7), "Operation '%operation%' failed." },
    { Net(E_FAILED, 0,  8), "RpcTransport: partial message read" },
    { Net(E_FATAL,  0,  9), "Can't connect an existing connection!" },
    { Net(E_FAILED, 0, 10), "Can't make outbound connection via stdio!" },
    { Net(E_FAILED, 0, 11), "TCP connection accept failed." },
    { Net(E_FAILED, 1, 12), "TCP connect to %host% failed." },
    { Net(E_FAILED, 1, 13), "%host%: host unknown." },
    { Net(E_FAILED, 1, 14), "TCP listen on %service% failed." },
    { Net(E_FAILED, 0, 15), "TCP receive failed." },
    { Net(E_FAILED, 0, 16), "TCP send failed." },
    { Net(E_FAILED, 1, 17), "%service%: service unknown." },
    { Net(E_FATAL,  0, 18), "Rpc buffer too big to send!" },
    { Net(E_FATAL,  1, 19), "Internal function '%function%' unregistered!" },
    { Net(E_FATAL,  0, 20), "Connection attempt on unopened rpc!" },
    { Net(E_FAILED, 0, 21), "TCP receive interrupted by client." },
    { Net(E_FAILED, 1, 22), "TCP port number %service% is out of range." },
    { Net(E_FAILED, 2, 23), "SSL protocol error (fix the TLS settings): %protocolHost%[\n\t    {%protocolError%}]." },
    { Net(E_FAILED, 1, 24), "SSL library must be at least version %sslversion%." },
    { Net(E_FAILED, 0, 25), "Failed client connect, server using SSL.\nClient must add SSL protocol prefix to TQPORT." },
    { Net(E_FAILED, 1, 26), "Fail create ctx on %service%." },
    { Net(E_FAILED, 1, 27), "Invalid operation for SSL on %service%." },
    { Net(E_FAILED, 1, 28), "SSL received EOF from %hostEOF%, closing connection." },
    { Net(E_FAILED, 1, 29), "SSL connect to %hostTimeout% timed out." },
    { Net(E_FAILED, 3, 30), "SSL connect to %hostFailed% failed %connectFailedError%[ {%failReason%}]." },
    { Net(E_FAILED, 0, 31), "Failed client SSL connection setup, server not using SSL." },
    { Net(E_FAILED, 1, 32), "SSL connection accept failed (timeout) %acceptTimeoutError%." },
    { Net(E_FAILED, 2, 33), "SSL connection accept failed %acceptFailedError% %failReason%." },
    { Net(E_FAILED, 1, 34), "SSL connection accept failed %error%.\n\tClient must add SSL protocol prefix to TQPORT." },
    { Net(E_FAILED, 0, 35), "SSL send failed." },
    { Net(E_FAILED, 0, 36), "SSL receive failed." },
    { Net(E_FAILED, 1, 37), "%errortext%" },
    { Net(E_FAILED, 3, 38), "******* WARNING TQPORT IDENTIFICATION HAS CHANGED! *******\nIt is possible that someone is intercepting your connection\nto the Thessel TQPORT '%host%'\nIf this is not a scheduled key change, then you should contact\nyour Thessel administrator.\nThe fingerprint for the mismatched key sent to your client is\n%key%[\nTo allow connection use the '%cmd%' command.]" },
    { Net(E_FAILED, 2, 39), "TCP %operation% exceeded maximum configured duration of %seconds% seconds." },
    { Net(E_FAILED, 0, 40), "Certificate config.txt: invalid UNITS value, must be either secs, mins, hours, or days." },
    { Net(E_FAILED, 1, 41), "Certificate config.txt: invalid EX value \"%exValue%\", must be number > 0 and <= 24855 days." },
    { Net(E_FAILED, 0, 42), "Fail load key, not of type RSA/EC/ED25519/ED448." },
    { Net(E_FAILED, 0, 43), "Failed to get certificate's expiration date." },
    { Net(E_FATAL,  0, 44), "SSL credentials do not exist." },
    { Net(E_FAILED, 2, 45), "Certificate's subject (%subject%) doesn't match TQPORT (%port%)." },
    { Net(E_FATAL,  0, 46), "Certificate is malformed." },
    { Net(E_FAILED, 0, 47), "Certificate chain failed validation." },
    { Net(E_FATAL,  0, 48), "Certificate failed validation." },
    { Net(E_FATAL,  0, 49), "Certificate date range invalid." },
    { Net(E_FATAL,  0, 50), "TQSSLDIR or credentials files not owned by Thessel process effective user." },
    { Net(E_FATAL,  0, 51), "TQSSLDIR contains credentials, please remove key and certificate files." },
    { Net(E_FATAL,  0, 52), "TQSSLDIR directory or key and certificate files not secure." },
    { Net(E_FATAL,  0, 53), "TQSSLDIR not defined or does not reference a valid directory." },
    { Net(E_FATAL,  0, 54), "Unable to get public key for token generation." },
    { Net(E_FATAL,  0, 55), "Either privatekey.txt or certificate.txt files do not exist." },
    { Net(E_FATAL,  0, 56), "Unable to generate certificate or private key for server." },
    { Net(E_FAILED, 1, 61), "Select call failed with error: %error%." },
    { Net(E_FAILED, 2, 62), "Fail to setup wake-up socket during %function% with error: %error%." },
    { Net(E_FAILED, 2, 63), "Fail wake-up attempt in %function% with error: %error%." },
    { Net(E_FAILED, 2, 64), "Fail to setup tqzk socket during %function% with error: %error%." },
    { Net(E_FAILED, 1, 65), "Fail to send on tqzk socket with error: %error%." },
    { Net(E_FAILED, 1, 66), "Fail to receive on tqzk socket with error: %error%." },
    { Net(E_FAILED, 0, 67), "Cluster lifeline connection to tqzk closed, must shutdown." },
    { Net(E_FAILED, 3, 68), "tqzk connection state incorrect for %function%, expected %state1%, found %state2%" },
    { Net(E_FATAL,  2, 69), "Fail to setup Unix-domain socket during %function% with error: %error%." },
    { Net(E_FATAL,  1, 70), "TQPORT for this server is not valid: %tqport%." },
    { Net(E_FATAL,  0, 71), "Cannot find hostname to use for TQPORT." },
    { Net(E_FAILED, 0, 72), "Cannot connect to tqzk." },
    { Net(E_FAILED, 1, 73), "tqzk unable to register with Zookeeper Servers: %place%." },
    { Net(E_FAILED, 1, 74), "Rpc: partner violated message ordering rules for %func%." },
    { Net(E_FAILED, 3, 76), "The authenticity of '%host%' can't be established,\nthis may be your first attempt to connect to this TQPORT.\nThe fingerprint for the key sent to your client is\n%key%[\nTo allow connection use the '%cmd%' command.]" },
};

// The names are references, not copies, so a record's code and text exist once and both ways of
// reaching it give the same object. The index is a position and not a sub-code: position 0 holds
// sub-code 1.
const MessageId& MsgNet::PartnerExited = NetCatalogue[0];
// Sub-codes 2 and 4 have no record, so the distance from position to sub-code grows to 2 here and
// to 3 at the next name.
const MessageId& MsgNet::ListenFailed = NetCatalogue[1];
// From here to CredentialsGenerate the sub-code is the position plus 3, which gives a quick check
// after an edit: position 20 is sub-code 23 and position 53 is 56.
const MessageId& MsgNet::NoPositional = NetCatalogue[2];
const MessageId& MsgNet::NotTqPartner = NetCatalogue[3];
const MessageId& MsgNet::OperationFailed = NetCatalogue[4];
const MessageId& MsgNet::PartialMessage = NetCatalogue[5];
const MessageId& MsgNet::ConnectExisting = NetCatalogue[6];
const MessageId& MsgNet::NoStdioConnect = NetCatalogue[7];
const MessageId& MsgNet::TcpAccept = NetCatalogue[8];
const MessageId& MsgNet::TcpConnect = NetCatalogue[9];
const MessageId& MsgNet::HostUnknown = NetCatalogue[10];
const MessageId& MsgNet::TcpListen = NetCatalogue[11];
const MessageId& MsgNet::TcpReceive = NetCatalogue[12];
const MessageId& MsgNet::TcpSend = NetCatalogue[13];
const MessageId& MsgNet::ServiceUnknown = NetCatalogue[14];
// This record and the next two are E_FATAL, unlike the TCP failures around them, so code that acts
// on severity treats them differently.
const MessageId& MsgNet::BufferTooBig = NetCatalogue[15];
const MessageId& MsgNet::Unregistered = NetCatalogue[16];
const MessageId& MsgNet::UnopenedRpc = NetCatalogue[17];
const MessageId& MsgNet::ReceiveInterrupted = NetCatalogue[18];
const MessageId& MsgNet::PortOutOfRange = NetCatalogue[19];
const MessageId& MsgNet::SslProtocolError = NetCatalogue[20];
const MessageId& MsgNet::SslLibraryVersion = NetCatalogue[21];
// For a client that comes without SSL to a server using it; ServerNotSsl is the opposite case.
const MessageId& MsgNet::ClientNotSsl = NetCatalogue[22];
const MessageId& MsgNet::SslCreateCtx = NetCatalogue[23];
const MessageId& MsgNet::SslInvalidOperation = NetCatalogue[24];
const MessageId& MsgNet::SslReceivedEof = NetCatalogue[25];
const MessageId& MsgNet::SslConnectTimeout = NetCatalogue[26];
// Takes three values, the host, the error and the reason, where the timeout record above takes the
// host alone.
const MessageId& MsgNet::SslConnectFailed = NetCatalogue[27];
const MessageId& MsgNet::ServerNotSsl = NetCatalogue[28];
const MessageId& MsgNet::SslAcceptTimeout = NetCatalogue[29];
const MessageId& MsgNet::SslAcceptFailed = NetCatalogue[30];
// Takes one value where SslAcceptFailed takes two, and adds the advice to put the SSL prefix on
// the client's port.
const MessageId& MsgNet::SslAcceptNoPrefix = NetCatalogue[31];
const MessageId& MsgNet::SslSend = NetCatalogue[32];
const MessageId& MsgNet::SslReceive = NetCatalogue[33];
// The text is nothing but its argument, so the reader sees just what the raising code passes; the
// record adds the severity and the code.
const MessageId& MsgNet::ResolverError = NetCatalogue[34];
// For a key that differs from the one known before, while TrustKeyUnknown is for a possible first
// contact. Both take host, key and cmd, so the sub-codes 38 and 76 are what tells them apart.
const MessageId& MsgNet::TrustKeyChanged = NetCatalogue[35];
const MessageId& MsgNet::MaxWaitExceeded = NetCatalogue[36];
const MessageId& MsgNet::CertConfigUnits = NetCatalogue[37];
// The limit of 24855 days is written out in the text and not taken from a constant, so a changed
// limit needs a changed text.
const MessageId& MsgNet::CertConfigEx = NetCatalogue[38];
const MessageId& MsgNet::CertKeyType = NetCatalogue[39];
const MessageId& MsgNet::CertExpiration = NetCatalogue[40];
// Speaks of the credentials as a whole, while CredentialFilesMissing, sub-code 55, names the two
// files. Both are fatal and take no values, so neither tells which file is absent.
const MessageId& MsgNet::CredentialsMissing = NetCatalogue[41];
const MessageId& MsgNet::CertSubjectMismatch = NetCatalogue[42];
const MessageId& MsgNet::CertMalformed = NetCatalogue[43];
// E_FAILED, while the next two records, for the certificate itself and its dates, are E_FATAL.
const MessageId& MsgNet::CertChainInvalid = NetCatalogue[44];
const MessageId& MsgNet::CertInvalid = NetCatalogue[45];
const MessageId& MsgNet::CertDateRange = NetCatalogue[46];
const MessageId& MsgNet::SslDirOwner = NetCatalogue[47];
// Complains of files that are present, the reverse of CredentialFilesMissing.
const MessageId& MsgNet::SslDirHasCredentials = NetCatalogue[48];
const MessageId& MsgNet::SslDirNotSecure = NetCatalogue[49];
const MessageId& MsgNet::SslDirInvalid = NetCatalogue[50];
const MessageId& MsgNet::CertNoPublicKey = NetCatalogue[51];
const MessageId& MsgNet::CredentialFilesMissing = NetCatalogue[52];
const MessageId& MsgNet::CredentialsGenerate = NetCatalogue[53];
// After the gap in the sub-codes the sub-code is the position plus 7: position 54 is 61 and
// position 67 is 74.
const MessageId& MsgNet::SelectFailed = NetCatalogue[54];
const MessageId& MsgNet::WakeupSetup = NetCatalogue[55];
const MessageId& MsgNet::WakeupFailed = NetCatalogue[56];
const MessageId& MsgNet::TqzkSetup = NetCatalogue[57];
const MessageId& MsgNet::TqzkSend = NetCatalogue[58];
const MessageId& MsgNet::TqzkReceive = NetCatalogue[59];
const MessageId& MsgNet::TqzkLifeline = NetCatalogue[60];
const MessageId& MsgNet::TqzkState = NetCatalogue[61];
// Worded like WakeupSetup and TqzkSetup and taking the same two values, but E_FATAL where those
// are E_FAILED.
const MessageId& MsgNet::UnixSocketSetup = NetCatalogue[62];
const MessageId& MsgNet::BadTqport = NetCatalogue[63];
const MessageId& MsgNet::NoHostForTqport = NetCatalogue[64];
const MessageId& MsgNet::TqzkConnect = NetCatalogue[65];
const MessageId& MsgNet::TqzkRegister = NetCatalogue[66];
const MessageId& MsgNet::OrderingViolated = NetCatalogue[67];
// One more sub-code is passed over before this record, so position 68 is sub-code 76. This is the
// last position, and NetCatalogueSize is one more than it.
const MessageId& MsgNet::TrustKeyUnknown = NetCatalogue[68];

// Defined outside the array, so a walk over NetCatalogue does not meet it. Going through Net gives
// it the same subsystem and generic code, and sub-code 1022 keeps it clear of the catalogue's own,
// which end at 76.
const MessageId MsgNet::TrustNotChecked = {
    Net(E_FAILED, 1, 1022),
    "Nothing was sent to %address%: its TLS certificate has not passed the check against the trust file." };

// Calls MakeMessageCode directly because Net would put it in subsystem 3; the generic code is 38
// here too.
const MessageId MsgServerNet::NoPortInAddress = {
    MakeMessageCode(E_FAILED, 1, 38, 7, 672), "This network address '%addr%' does not include a port name or number." };
