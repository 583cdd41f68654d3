// One record per line: severity, argument count, generic code, subsystem 7, sub-code, text.
#include "client/clientaltsyncmsgs.h"

// The second number matches the placeholders in the text: 0 here, as there is none, and 1 in the
// records below, which each have one between percent signs. Change both together.
const MessageId MsgAltSync::StartFailed   = { MakeMessageCode(E_FAILED, 0, 0, 7, 980), "AltSync Error: Failed to start AltSync agent." };
const MessageId MsgAltSync::NoPassthrough = { MakeMessageCode(E_FAILED, 1, 0, 7, 981), "AltSync Error: Cannot passthrough AltSync command: %cmd%" };
const MessageId MsgAltSync::AgentError    = { MakeMessageCode(E_FAILED, 1, 0, 7, 982), "AltSync Error: %err%" };
// A 'result' that is present but not accepted; a reply without that key has its own record, next.
const MessageId MsgAltSync::InvalidResult = { MakeMessageCode(E_FAILED, 1, 0, 7, 983), "AltSync Error: JSON response contains invalid 'result' value: %blob%" };
const MessageId MsgAltSync::MissingResult = { MakeMessageCode(E_FAILED, 1, 0, 7, 984), "AltSync Error: JSON response missing 'result' key: %blob%" };
const MessageId MsgAltSync::InvalidJson   = { MakeMessageCode(E_FAILED, 1, 0, 7, 985), "AltSync Error: Invalid JSON response: %blob%" };
// Here %name% is itself the placeholder, filled like %cmd% or %err%.
const MessageId MsgAltSync::BadName       = { MakeMessageCode(E_FAILED, 1, 0, 7, 986), "AltSync Error: variable name %name% is not valid UTF-8" };
