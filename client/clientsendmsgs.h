// Messages of the handler that sends workspace files to the server. Immutable static data,
// safe from any thread.
#pragma once

#include "support/error.h"

struct MsgClientSend {
    static const MessageId ChangedWhileSent;  // "%file% changed while it was being sent."
};
