// Messages of the handlers that rebuild a workspace file from chunks and that report a workspace
// file's state to the server. Immutable static data, safe from any thread.
#pragma once

#include "support/error.h"

struct MsgClientWorkspace {
    static const MessageId AssumingModified;  // "%file% - %type%, assuming %type2% (%modified%)."
    static const MessageId Assuming;          // "%file% - %type%, assuming %type2%."
    static const MessageId UsingInstead;      // "%file% - using %type% instead of %type2%"
    static const MessageId CantBeAdded;       // "%file% - %type% file can't be added."
    static const MessageId SymlinkOnPath;     // "%file% - symlink at '%dir%', file can't be added."
    static const MessageId CantRevertMove;    // "Can't revert moved file %file%\nsince the original ..."
    static const MessageId ChunkMismatch;     // "%file% - chunk %hash% does not match the chunk map."
    static const MessageId ChangedMeanwhile;  // "%file% changed while its new content was assembled ..."
    static const MessageId ChunksMissing;     // "%file% - %count% chunks of the new content never arrived."
    static const MessageId TranslatedChunks;  // "%file% - its file type translates bytes, so it can't be rebuilt from chunks."
    static const MessageId NoDeltaAgreed;     // "%file% - no delta was agreed for this file; its old content is not the new one."
    static const MessageId MapNotOfSize;      // "%file% - the chunk map does not describe the announced %size% bytes."
    static const MessageId MixedContent;      // "%file% - its new content came both as plain data and as chunks; ..."
    static const MessageId KeptMapLost;       // "%file% - the server's chunk map, set aside for it, was changed or ..."
    static const MessageId NotOfSize;         // "%file% - the rebuilt file has %size% bytes, not the announced %announced%."
};
