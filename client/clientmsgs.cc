// One record per line: severity, argument count, generic code, subsystem 7, sub-code, text.
#include "client/clientmsgs.h"

// The argument count must match the number of %name% placeholders in the text: none here, so 0,
// and one in EditedFileKept, so 1. Subsystem and sub-code together must stay unique, because
// messages are recognised by code.
const MessageId MsgClient::EofReadingTerminal = { MakeMessageCode(E_FAILED, 0, 0, 7, 800), "EOF reading terminal." };
const MessageId MsgClient::HitReturn          = { MakeMessageCode(E_INFO,   0, 0, 7, 801), "Hit return to continue..." };
const MessageId MsgClient::EditedFileKept     = { MakeMessageCode(E_INFO,   1, 0, 7, 802), "Edited File %file% kept due to errors." };
const MessageId MsgClient::CantEditType       = { MakeMessageCode(E_FAILED, 1, 0, 7, 803), "%type% - can't edit this type of file!" };
// A name after a dollar sign is plain text and not an argument, so the count stays 0.
const MessageId MsgClient::NoMergeProgram     = { MakeMessageCode(E_FAILED, 0, 0, 7, 804), "No merge program specified with $TQMERGE or $MERGE." };
const MessageId MsgClient::NavigateToUrl      = { MakeMessageCode(E_INFO,   1, 0, 7, 805), "Navigate to URL: %url%" };
const MessageId MsgClient::FilesDiffer        = { MakeMessageCode(E_INFO,   0, 0, 7, 806), "(... files differ ...)" };
// Giving up is graded as information, while SpecError, which reports the bad specification itself,
// is a failure. Code that tests severity sees the two differently.
const MessageId MsgClient::SpecNotCorrected   = { MakeMessageCode(E_INFO,   0, 0, 7, 807), "Specification not corrected -- giving up." };
const MessageId MsgClient::SpecError          = { MakeMessageCode(E_FAILED, 1, 0, 7, 808), "Error in %domain% specification." };
// Sub-codes are written by hand and need not be consecutive: 808 is followed by 810 here, and 818
// by 836 further down.
const MessageId MsgClient::ConnectFailed      = { MakeMessageCode(E_FAILED, 0, 0, 7, 810), "Connect to server failed; check $TQPORT." };
const MessageId MsgClient::ProgrammingError   = { MakeMessageCode(E_FATAL,  1, 0, 7, 811), "Programming error:  %err%" };
const MessageId MsgClient::UnknownCharset     = { MakeMessageCode(E_FAILED, 1, 0, 7, 812), "Unknown TQCHARSET %charset%." };
const MessageId MsgClient::FatalClientError   = { MakeMessageCode(E_FATAL,  0, 0, 7, 813), "Fatal client error; disconnecting!" };
const MessageId MsgClient::UrlProtocol        = { MakeMessageCode(E_FAILED, 0, 0, 7, 814), "Can't navigate to URL: protocol must either be http or https!" };
const MessageId MsgClient::OutOfBounds        = { MakeMessageCode(E_FAILED, 0, 0, 7, 815), "Data received out of boundaries." };
const MessageId MsgClient::NoExtensions       = { MakeMessageCode(E_FAILED, 0, 0, 7, 816), "Script/Extension support not present in this build." };
const MessageId MsgClient::VariablesTooLarge  = { MakeMessageCode(E_FAILED, 1, 0, 7, 817), "Variables sent in pieces may hold %max% bytes at most." };
const MessageId MsgClient::NoMemoryForVar     = { MakeMessageCode(E_FAILED, 1, 0, 7, 818), "No memory for a variable of %size% bytes." };
const MessageId MsgClient::NestedTransfer     = { MakeMessageCode(E_FAILED, 0, 0, 7, 836), "A parallel transfer's connection starts no transfer of its own." };
const MessageId MsgClient::WorkersBusy        = { MakeMessageCode(E_FAILED, 1, 0, 7, 837), "No parallel connection is free: %max% already run." };
// The text is nothing but its argument, so the formatted message is the bare ticket with no words
// around it.
const MessageId MsgClient::ShowTicket         = { MakeMessageCode(E_INFO,   1, 0, 7, 840), "%ticket%" };
const MessageId MsgClient::TicketFileKept     = { MakeMessageCode(E_FAILED, 0, 0, 7, 841), "Ticket file left unchanged: this client writes no settings." };
// This is a server message, so it has subsystem 0 and generic code 1, unlike the client's own
// records. Its numbers must equal those the server sends, or the message is no longer recognised.
// The percent signs around the quoted command name no argument, hence the count of 0.
const MessageId MsgClient::UnknownCommand     = { MakeMessageCode(E_FAILED, 0, 1, 0, 19), "Unknown command.  Try '%'tq help'%' for info." };
