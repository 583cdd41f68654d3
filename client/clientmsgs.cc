// One record per line: severity, argument count, generic code, subsystem 7, sub-code, text.
#include "client/clientmsgs.h"

const MessageId MsgClient::EofReadingTerminal = { MakeMessageCode(E_FAILED, 0, 0, 7, 800), "EOF reading terminal." };
const MessageId MsgClient::HitReturn          = { MakeMessageCode(E_INFO,   0, 0, 7, 801), "Hit return to continue..." };
const MessageId MsgClient::EditedFileKept     = { MakeMessageCode(E_INFO,   1, 0, 7, 802), "Edited File %file% kept due to errors." };
const MessageId MsgClient::CantEditType       = { MakeMessageCode(E_FAILED, 1, 0, 7, 803), "%type% - can't edit this type of file!" };
const MessageId MsgClient::NoMergeProgram     = { MakeMessageCode(E_FAILED, 0, 0, 7, 804), "No merge program specified with $TQMERGE or $MERGE." };
const MessageId MsgClient::NavigateToUrl      = { MakeMessageCode(E_INFO,   1, 0, 7, 805), "Navigate to URL: %url%" };
const MessageId MsgClient::FilesDiffer        = { MakeMessageCode(E_INFO,   0, 0, 7, 806), "(... files differ ...)" };
const MessageId MsgClient::SpecNotCorrected   = { MakeMessageCode(E_INFO,   0, 0, 7, 807), "Specification not corrected -- giving up." };
const MessageId MsgClient::SpecError          = { MakeMessageCode(E_FAILED, 1, 0, 7, 808), "Error in %domain% specification." };
const MessageId MsgClient::NotInThisBuild     = { MakeMessageCode(E_FAILED, 1, 0, 7, 809), "%feature% is not available in this build." };
