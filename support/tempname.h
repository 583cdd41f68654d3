// Temporary names ("tmp.<pid>.<thread>.<counter>") beside a file or in the
// temporary directory, and rename with the fall-backs that move a file onto a
// path below or above itself. Name state is per thread; any thread may call.
#pragma once

#include "support/error.h"

class StrBuf;

struct MsgRename {
    static const MessageId ToTempFailed;       // "Rename of %file% to temporary name failed."
    static const MessageId MakeDirsFailed;     // "Rename directory creation for %file% failed."
    static const MessageId RemoveDirsFailed;   // "Rename directory removal for %file% failed."
    static const MessageId SearchFailed;       // "Rename directory search for %dir% failed."
    static const MessageId NotEmpty;           // "Rename failed, directory %dir% not empty."
};

// Room that FileSys::TempName needs in the caller's buffer.
constexpr int TempNameSize = 128;

// The temporary directory: the setting TEMP, else TMP, else "/tmp".
void TempDirectory(StrBuf* out);

// Per-thread random numbers, seeded once per thread with the process id XOR
// the time: low + random() modulo (high - low + 1).
int RandomInt(int low, int high);
// `length` bytes each from low to high, terminated.
void RandomString(StrBuf* out, int length, int low, int high);
