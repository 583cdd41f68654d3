// The append protocol of FileIOAppend (declared with the buffered files): every
// write is one unbuffered write under an exclusive flock, and a rotation renames
// the file under that lock and leaves it read-only, so that writers still
// holding the old file reopen the path. Any number of processes may share a log.
#pragma once

#include "support/error.h"

struct MsgAppendFile {
    static const MessageId TiredOfWaiting;   // "Tired of waiting for %file% to be writeable."
    static const MessageId ModeNotChanged;   // "File mode modification failed! File %oldname% ..."
};
