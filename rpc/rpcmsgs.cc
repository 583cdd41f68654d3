// Network catalogue records (message subsystem 3, generic 38) raised by the
// framing and RPC layers, and the support catalogue's zlib records
// (subsystem 1, generic 33). One record a line, by sub-code.
#include "rpc/rpcmsgs.h"

// Pairs packed message codes with their texts as constant error records. The code is made from a
// severity, a count, the generic and subsystem numbers and the sub-code. The count equals the
// number of %name% fields in the text: 1 for ListenFailed with its %address%, 0 for PartnerExited.
// A changed text therefore needs its count, and the quoted copy in the header, changed with it.
const MessageId MsgRpc::PartnerExited   = { MakeMessageCode(E_FAILED, 0, 38, 3,  1), "Partner exited unexpectedly." };
const MessageId MsgRpc::ListenFailed    = { MakeMessageCode(E_FAILED, 1, 38, 3,  3), "Listen %address% failed." };
const MessageId MsgRpc::NoPositional    = { MakeMessageCode(E_FAILED, 0, 38, 3,  5), "Required positional parameter missing." };
const MessageId MsgRpc::NotPartner      = { MakeMessageCode(E_FAILED, 0, 38, 3,  6), "RpcTransport: partner is not a Thessel client/server." };
const MessageId MsgRpc::OperationFailed = { MakeMessageCode(E_FAILED, 1, 38, 3,  7), "Operation '%operation%' failed." };
const MessageId MsgRpc::PartialRead     = { MakeMessageCode(E_FAILED, 0, 38, 3,  8), "RpcTransport: partial message read" };
const MessageId MsgRpc::ReConnect       = { MakeMessageCode(E_FATAL,  0, 38, 3,  9), "Can't connect an existing connection!" };
const MessageId MsgRpc::TooBig          = { MakeMessageCode(E_FATAL,  0, 38, 3, 18), "Rpc buffer too big to send!" };
const MessageId MsgRpc::Unregistered    = { MakeMessageCode(E_FATAL,  1, 38, 3, 19), "Internal function '%function%' unregistered!" };
const MessageId MsgRpc::Unopened        = { MakeMessageCode(E_FATAL,  0, 38, 3, 20), "Connection attempt on unopened rpc!" };
// Sub-codes rise with gaps, here from 20 to 70, so a record's place in the list does not give its
// code.
const MessageId MsgRpc::BadPort         = { MakeMessageCode(E_FATAL,  1, 38, 3, 70), "TQPORT for this server is not valid: %tqport%." };

// None of the zlib texts has a %name% field, so their count is 0.
const MessageId MsgZlib::Deflate        = { MakeMessageCode(E_FATAL,  0, 33, 1, 16), "Deflate failed!" };
const MessageId MsgZlib::DeflateInit    = { MakeMessageCode(E_FATAL,  0, 33, 1, 18), "DeflateInit failed!" };
const MessageId MsgZlib::Inflate        = { MakeMessageCode(E_FATAL,  0, 33, 1, 19), "Inflate failed!" };
const MessageId MsgZlib::InflateInit    = { MakeMessageCode(E_FATAL,  0, 33, 1, 20), "InflateInit failed!" };
