// Messages of the alt-sync agent exchange. Immutable static data, safe from any thread.
#pragma once

#include "support/error.h"

struct MsgAltSync {
    static const MessageId StartFailed;      // "AltSync Error: Failed to start AltSync agent."
    static const MessageId NoPassthrough;    // "AltSync Error: Cannot passthrough AltSync command: %cmd%"
    static const MessageId AgentError;       // "AltSync Error: %err%"
    static const MessageId InvalidResult;    // "AltSync Error: JSON response contains invalid 'result' value: %blob%"
    static const MessageId MissingResult;    // "AltSync Error: JSON response missing 'result' key: %blob%"
    static const MessageId InvalidJson;      // "AltSync Error: Invalid JSON response: %blob%"
    static const MessageId BadName;          // "AltSync Error: variable name %name% is not valid UTF-8"
};
