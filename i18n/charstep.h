// CharStep: a position in a text that moves one whole character at a time, for the character
// sets whose characters take more than one byte. The caller owns a stepper and the text, which
// must stay alive (and NUL-terminated for Skip) while it is used.
#pragma once

class CharStep {
public:
    explicit CharStep(const char* pos) : p(pos) {}
    virtual ~CharStep() = default;

    // Moves over one character; returns the new position.
    virtual const char* Next() { return Over(1); }
    const char* Pos() const { return p; }
    // Characters from here to end (the position ends at or past end).
    int CountTo(const char* end);
    // Moves over n characters or up to a NUL, whichever comes first.
    const char* Skip(int n);

    // Bytes at and after end are never looked at (for texts without a NUL).
    void SetLimit(const char* end) { limit = end; }

    // The stepper of a character set id (one byte per character for most sets).
    static CharStep* Create(const char* pos, int charSet);

protected:
    // Moves over up to n bytes, stopping at a NUL or the limit after the first.
    const char* Over(int n);

    const char* p;
    const char* limit = nullptr;
};

class CharStepUTF8 : public CharStep {
public:
    using CharStep::CharStep;
    const char* Next() override;
};

// Two bytes for the lead bytes of code page 932: 0x81-0x9F and 0xE0-0xFC (which takes in the
// user-defined and IBM rows), unless the next byte is NUL.
class CharStepShiftJis : public CharStep {
public:
    using CharStep::CharStep;
    const char* Next() override;
};

class CharStepEUCJP : public CharStep {
public:
    using CharStep::CharStep;
    const char* Next() override;
};

class CharStepCP949 : public CharStep {
public:
    using CharStep::CharStep;
    const char* Next() override;
};

// Code pages 936 and 950: two bytes for the lead bytes 0x81-0xFE.
class CharStepCN : public CharStep {
public:
    using CharStep::CharStep;
    const char* Next() override;
};
