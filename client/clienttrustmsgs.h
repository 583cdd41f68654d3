// Messages of the client's trust command (the warnings its check raises are records of the
// network catalogue). Immutable static data, safe from any thread.
#pragma once

#include "support/error.h"

struct MsgClientTrust {
    static const MessageId SelfSignedByName;  // "Cannot trust self-signed certificate by hostname!"
    static const MessageId OnlySsl;           // "Only SSL connections require trust"
    static const MessageId Usage;             // "tq [ -p port ] trust [ -y -n -d -l -f -r -i <fingerprint> ]..."
    static const MessageId Help;              // "\n\ttrust -- Establish trust of an SSL connection..."
    static const MessageId NotRecorded;       // "The key of this server is not recorded: its connection does not reach..."
};
