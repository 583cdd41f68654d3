// Message subsystem 1, generic 33; one record a line, by sub-code.
#include "support/zlibmsgs.h"

// All five zlib failures are fatal and share every code argument except the last, so that
// sub-code, 16 to 20, alone keeps their codes apart and must stay unique.
const MessageId MsgZlib::Deflate     = { MakeMessageCode(E_FATAL, 0, 33, 1, 16), "Deflate failed!" };
const MessageId MsgZlib::DeflateEnd  = { MakeMessageCode(E_FATAL, 0, 33, 1, 17), "DeflateEnd failed!" };
const MessageId MsgZlib::DeflateInit = { MakeMessageCode(E_FATAL, 0, 33, 1, 18), "DeflateInit failed!" };
const MessageId MsgZlib::Inflate     = { MakeMessageCode(E_FATAL, 0, 33, 1, 19), "Inflate failed!" };
const MessageId MsgZlib::InflateInit = { MakeMessageCode(E_FATAL, 0, 33, 1, 20), "InflateInit failed!" };
