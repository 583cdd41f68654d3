// One record per line: severity, argument count, generic code, subsystem 7, sub-code, text.
#include "client/clientmergemsgs.h"

// The argument count must equal the number of %names% in the text, here four. Sub-codes run from
// 920 to 932, one to a message.
const MessageId MsgClientMerge::NonTextDiff      = { MakeMessageCode(E_INFO,   4, 0, 7, 920), "Non-text diff: %yours% yours + %theirs% theirs + %both% both + %conflicting% conflicting" };
const MessageId MsgClientMerge::NonTextMerge     = { MakeMessageCode(E_INFO,   0, 0, 7, 921), "Non-text file merge." };
const MessageId MsgClientMerge::ResolveManually  = { MakeMessageCode(E_INFO,   0, 0, 7, 922), "Must resolve manually." };
const MessageId MsgClientMerge::DiffChunks       = { MakeMessageCode(E_INFO,   4, 0, 7, 923), "Diff chunks: %yours% yours + %theirs% theirs + %both% both + %conflicting% conflicting" };
// One count instead of four: without a common base a difference cannot be laid to either side.
const MessageId MsgClientMerge::DiffChunksNoBase = { MakeMessageCode(E_INFO,   1, 0, 7, 924), "Diff chunks: %chunks% between yours and theirs (no common base)" };
// Needs a failure severity, as ShowAndClear reports only an error that tests as set.
const MessageId MsgClientMerge::UnknownFlag      = { MakeMessageCode(E_FAILED, 0, 0, 7, 925), "Unknown flag.  Try ? for help." };
// Offers editing, so it is used only when both files are text-like; otherwise Prompt2Binary is
// shown.
const MessageId MsgClientMerge::Prompt2Text      = { MakeMessageCode(E_INFO,   1, 0, 7, 926), "Accept (at/ay) Edit (et/ey) Skip (s) Help (?) [%mergeDefault%]: " };
const MessageId MsgClientMerge::Prompt2Binary    = { MakeMessageCode(E_INFO,   1, 0, 7, 927), "Accept (at/ay) Skip (s) Help (?) [%mergeDefault%]: " };
// The argument is the default word with its own brackets, or an empty string.
const MessageId MsgClientMerge::Prompt3          = { MakeMessageCode(E_INFO,   1, 0, 7, 928), "Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) [%mergeDefault%]: " };
// The confirmations take no argument, which is why Confirm passes a null one to AskQuestion.
const MessageId MsgClientMerge::ConfirmMarkers   = { MakeMessageCode(E_INFO,   0, 0, 7, 929), "There are still change markers: confirm accept (y/n)? " };
const MessageId MsgClientMerge::ConfirmMerge     = { MakeMessageCode(E_INFO,   0, 0, 7, 930), "Use 'ae' to indicate original edits: confirm accept merge (y/n)? " };
const MessageId MsgClientMerge::ConfirmTheirs    = { MakeMessageCode(E_INFO,   0, 0, 7, 931), "This overrides your changes: confirm accept (y/n)? " };
const MessageId MsgClientMerge::BadBits          = { MakeMessageCode(E_FAILED, 1, 0, 7, 932), "Bad merge section bits: %bits%" };
