// Messages of the handlers that change files in the client's workspace and of the check that
// every path a server names passes first. Immutable static data, safe from any thread.
#pragma once

#include "support/error.h"

struct MsgClientFiles {
    static const MessageId BadFileType;        // "Bad filetype code: %type%"
    static const MessageId BadUncompress;      // "Bad uncompress flag (%flag%) in filetype code: %type%"
    static const MessageId BadLineEnd;         // "Bad line ending flag (%flag%) in filetype code: %type%"
    static const MessageId ErrorOpening;       // "Error opening file."
    static const MessageId CantClobber;        // "Can't clobber writable file %file%"
    static const MessageId ModifiedFile;       // "Can't %action% modified file %file%"
    static const MessageId CantCreateDir;      // "can't create directory for %file%"
    static const MessageId Corrupted;          // "%clientFile% corrupted during transfer (or bad on the server) ..."
    static const MessageId DirNotEmpty;        // "Directory %directory% is not empty."
    static const MessageId NoSuchFile;         // "%file% - file does not exist."
    static const MessageId CantOverwrite;      // "%file% - can't overwrite existing file."
    static const MessageId TranslationFailed;  // "Translation of %path% from %charset1% to %charset2% failed ..."
    static const MessageId Protected;          // "File %clientFile% is protected by 'TQ_SYSTEMIGNORE'"
    static const MessageId NotPermitted;       // "File %clientFile% is not inside permitted filesystem path %clientPath%"
    static const MessageId CantReplaceDir;     // "%file% - can't replace a directory with a file."
};
