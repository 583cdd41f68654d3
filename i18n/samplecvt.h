// The conversion of a file sample to UTF-8 that type detection asks the character-set layer
// for; installed into FileSys at start-up. Safe from any thread (a converter per call).
#pragma once

class StrBuf;

// 0 converted (a character cut by the end of the sample included), 1 failed or unmappable,
// -1 when no converter from the set exists.
int ConvertSampleToUtf8(int charSet, const char* in, int length, int roomPerByte, StrBuf* out);
