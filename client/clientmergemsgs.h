// Messages of merges and of the resolve dialogues: the automatic-resolution notes, the prompts,
// questions and the unknown-answer error. Immutable static data, safe from any thread.
#pragma once

#include "support/error.h"

struct MsgClientMerge {
    static const MessageId NonTextDiff;        // "Non-text diff: %yours% yours + %theirs% theirs + ..."
    static const MessageId NonTextMerge;       // "Non-text file merge."
    static const MessageId ResolveManually;    // "Must resolve manually."
    static const MessageId DiffChunks;         // "Diff chunks: %yours% yours + %theirs% theirs + ..."
    static const MessageId DiffChunksNoBase;   // "Diff chunks: %chunks% between yours and theirs (no common base)"
    static const MessageId UnknownFlag;        // "Unknown flag.  Try ? for help."
    static const MessageId Prompt2Text;        // "Accept (at/ay) Edit (et/ey) Skip (s) Help (?) [%mergeDefault%]: "
    static const MessageId Prompt2Binary;      // "Accept (at/ay) Skip (s) Help (?) [%mergeDefault%]: "
    static const MessageId Prompt3;            // "Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) [%mergeDefault%]: "
    static const MessageId ConfirmMarkers;     // "There are still change markers: confirm accept (y/n)? "
    static const MessageId ConfirmMerge;       // "Use 'ae' to indicate original edits: confirm accept merge (y/n)? "
    static const MessageId ConfirmTheirs;      // "This overrides your changes: confirm accept (y/n)? "
    static const MessageId BadBits;            // "Bad merge section bits: %bits%"
};
