// DiffFlags: the letters a caller gives to pick the unit reader, the output format and the
// number of context lines of a difference. A plain value; copy it freely between threads.
#pragma once

class StrPtr;

class DiffFlags {
public:
    enum Type { Normal = 0, Context = 1, Unified = 2, Rcs = 3, Html = 4, Summary = 5 };
    enum Reader { Line = 0, Word = 1, DiffL = 2, DiffB = 3, DiffW = 4, WClass = 5 };

    DiffFlags() = default;
    explicit DiffFlags(const StrPtr* text);
    explicit DiffFlags(const char* text);

    // Starts from zero and reads the letters left to right; other characters are skipped.
    void Parse(const char* text);

    int type = Normal;
    int reader = Line;
    int lineEnd = 0;
    int context = 0;
};
