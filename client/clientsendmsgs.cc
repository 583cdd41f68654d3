// One record per line: severity, argument count, generic code, subsystem 7, sub-code, text.
#include "client/clientsendmsgs.h"

const MessageId MsgClientSend::ChangedWhileSent = { MakeMessageCode(E_FAILED, 1, 0, 7, 870), "%file% changed while it was being sent." };
