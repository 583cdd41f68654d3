// One record per line: severity, argument count, generic code, subsystem 7, sub-code, text.
#include "client/clientfilemsgs.h"

// Set for codes longer than three characters. Being fatal, it makes Delete and Chmod return
// without an answer, unless the peer level is 53 or lower, where OpenFileFromVars clears it and
// goes on.
const MessageId MsgClientFiles::BadFileType       = { MakeMessageCode(E_FATAL,  1, 0, 7, 850), "Bad filetype code: %type%" };
const MessageId MsgClientFiles::BadUncompress     = { MakeMessageCode(E_FATAL,  2, 0, 7, 851), "Bad uncompress flag (%flag%) in filetype code: %type%" };
// The second digit may be 0 to 4: "05" reports flag 5 in type 05, the flag streamed before the
// type.
const MessageId MsgClientFiles::BadLineEnd        = { MakeMessageCode(E_FATAL,  2, 0, 7, 852), "Bad line ending flag (%flag%) in filetype code: %type%" };
const MessageId MsgClientFiles::ErrorOpening      = { MakeMessageCode(E_FAILED, 0, 0, 7, 853), "Error opening file." };
const MessageId MsgClientFiles::CantClobber       = { MakeMessageCode(E_FAILED, 1, 0, 7, 854), "Can't clobber writable file %file%" };
const MessageId MsgClientFiles::ModifiedFile      = { MakeMessageCode(E_FAILED, 2, 0, 7, 855), "Can't %action% modified file %file%" };
const MessageId MsgClientFiles::CantCreateDir     = { MakeMessageCode(E_FAILED, 1, 0, 7, 856), "can't create directory for %file%" };
// The digest computed here is streamed before the server's, matching the order in the text.
const MessageId MsgClientFiles::Corrupted         = { MakeMessageCode(E_FAILED, 3, 0, 7, 857), "%clientFile% corrupted during transfer (or bad on the server) %clientDigest% vs %serverDigest%" };
// Raised from two entries up; a directory with a single entry passes this check.
const MessageId MsgClientFiles::DirNotEmpty       = { MakeMessageCode(E_FAILED, 1, 0, 7, 858), "Directory %directory% is not empty." };
const MessageId MsgClientFiles::NoSuchFile        = { MakeMessageCode(E_FAILED, 1, 0, 7, 859), "%file% - file does not exist." };
const MessageId MsgClientFiles::CantOverwrite     = { MakeMessageCode(E_FAILED, 1, 0, 7, 860), "%file% - can't overwrite existing file." };
// Also reported when a charset name is not recognised, in which case no conversion was started.
const MessageId MsgClientFiles::TranslationFailed = { MakeMessageCode(E_FAILED, 3, 0, 7, 861), "Translation of %path% from %charset1% to %charset2% failed -- correct before proceeding." };
const MessageId MsgClientFiles::Protected         = { MakeMessageCode(E_FAILED, 1, 0, 7, 862), "File %clientFile% is protected by 'TQ_SYSTEMIGNORE'" };
// For a refused link, the file named is the place its target leads to, not the link itself.
const MessageId MsgClientFiles::NotPermitted      = { MakeMessageCode(E_FAILED, 2, 0, 7, 863), "File %clientFile% is not inside permitted filesystem path %clientPath%" };
const MessageId MsgClientFiles::CantReplaceDir    = { MakeMessageCode(E_FAILED, 1, 0, 7, 864), "%file% - can't replace a directory with a file." };
