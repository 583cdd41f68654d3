// LowerCaseUtf8: folds UTF-8 text to lower case character by character through the case-folding
// tables, for comparing path names without case. Pure function; safe from any thread.
#pragma once

#include <cstdint>

class StrPtr;
class StrBuf;

struct LowerCasePair {
    uint16_t from;
    uint16_t to;
};

extern const LowerCasePair kLowerCaseBmp[];
extern const int kLowerCaseBmpCount;
extern const LowerCasePair kLowerCasePlane1[];
extern const int kLowerCasePlane1Count;

// 0 with the folded text in `out`; 1 when the text is not UTF-8 (a bad lead byte or a
// sequence cut by the end), which leaves the caller to fold ASCII only.
int LowerCaseUtf8(const StrPtr& text, StrBuf* out);
// The folded code point (the code point itself when it has no lower case).
unsigned LowerCaseCode(unsigned code);
