// The network messages, message subsystem 3, generic code 38. One record a
// line in sub-code order. Texts are the system's own, kept byte for byte.
#include "net/msgs.h"

namespace {
constexpr unsigned Net(int severity, int args, int sub) { return MakeMessageCode(severity, args, 38, 3, sub); }
}  // namespace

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
    { Net(E_FAILED, 0, 31), "Failed client SSL connection setup, server not using SSL." },
    { Net(E_FAILED, 1, 37), "%errortext%" },
    { Net(E_FAILED, 2, 39), "TCP %operation% exceeded maximum configured duration of %seconds% seconds." },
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
};

const MessageId& MsgNet::PartnerExited = NetCatalogue[0];
const MessageId& MsgNet::ListenFailed = NetCatalogue[1];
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
const MessageId& MsgNet::BufferTooBig = NetCatalogue[15];
const MessageId& MsgNet::Unregistered = NetCatalogue[16];
const MessageId& MsgNet::UnopenedRpc = NetCatalogue[17];
const MessageId& MsgNet::ReceiveInterrupted = NetCatalogue[18];
const MessageId& MsgNet::PortOutOfRange = NetCatalogue[19];
const MessageId& MsgNet::ServerNotSsl = NetCatalogue[20];
const MessageId& MsgNet::ResolverError = NetCatalogue[21];
const MessageId& MsgNet::MaxWaitExceeded = NetCatalogue[22];
const MessageId& MsgNet::SelectFailed = NetCatalogue[23];
const MessageId& MsgNet::WakeupSetup = NetCatalogue[24];
const MessageId& MsgNet::WakeupFailed = NetCatalogue[25];
const MessageId& MsgNet::TqzkSetup = NetCatalogue[26];
const MessageId& MsgNet::TqzkSend = NetCatalogue[27];
const MessageId& MsgNet::TqzkReceive = NetCatalogue[28];
const MessageId& MsgNet::TqzkLifeline = NetCatalogue[29];
const MessageId& MsgNet::TqzkState = NetCatalogue[30];
const MessageId& MsgNet::UnixSocketSetup = NetCatalogue[31];
const MessageId& MsgNet::BadTqport = NetCatalogue[32];
const MessageId& MsgNet::NoHostForTqport = NetCatalogue[33];
const MessageId& MsgNet::TqzkConnect = NetCatalogue[34];
const MessageId& MsgNet::TqzkRegister = NetCatalogue[35];
const MessageId& MsgNet::OrderingViolated = NetCatalogue[36];

// Sub-code 1023 lies outside the catalogue's range, so that the record can
// never be mistaken for one of it.
const MessageId MsgNet::TransportNotBuilt = {
    Net(E_FAILED, 2, 1023), "Transport '%transport%' for %address% is not part of this build yet." };

const MessageId MsgServerNet::NoPortInAddress = {
    MakeMessageCode(E_FAILED, 1, 38, 7, 672), "This network address '%addr%' does not include a port name or number." };
