// The client library's own message records: what its default user interface reports and the
// server messages it recognises by code. Immutable static data, safe from any thread.
#pragma once

#include "support/error.h"

struct MsgClient {
    static const MessageId EofReadingTerminal;    // "EOF reading terminal."
    static const MessageId HitReturn;             // "Hit return to continue..."
    static const MessageId EditedFileKept;        // "Edited File %file% kept due to errors."
    static const MessageId CantEditType;          // "%type% - can't edit this type of file!"
    static const MessageId NoMergeProgram;        // "No merge program specified with $TQMERGE or $MERGE."
    static const MessageId NavigateToUrl;         // "Navigate to URL: %url%"
    static const MessageId FilesDiffer;           // "(... files differ ...)"
    static const MessageId SpecNotCorrected;      // "Specification not corrected -- giving up."
    static const MessageId SpecError;             // "Error in %domain% specification."
    static const MessageId ConnectFailed;         // "Connect to server failed; check $TQPORT."
    static const MessageId ProgrammingError;      // "Programming error:  %err%"
    static const MessageId UnknownCharset;        // "Unknown TQCHARSET %charset%."
    static const MessageId FatalClientError;      // "Fatal client error; disconnecting!"
    static const MessageId UrlProtocol;           // "Can't navigate to URL: protocol must either be http or https!"
    static const MessageId OutOfBounds;           // "Data received out of boundaries."
    static const MessageId NoExtensions;          // "Script/Extension support not present in this build."
    static const MessageId VariablesTooLarge;     // "Variables sent in pieces may hold %max% bytes at most."
    static const MessageId NoMemoryForVar;        // "No memory for a variable of %size% bytes."
    static const MessageId NestedTransfer;        // "A parallel transfer's connection starts no transfer of its own."
    static const MessageId WorkersBusy;           // "No parallel connection is free: %max% already run."
    static const MessageId ShowTicket;            // "%ticket%"
    static const MessageId TicketFileKept;        // "Ticket file left unchanged: this client writes no settings."
    static const MessageId UnknownCommand;        // the server's "Unknown command.  Try '%'tq help'%' for info."
};
