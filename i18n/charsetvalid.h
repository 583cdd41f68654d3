// CharSetValid: a check that a byte stream is well formed in one character set, fed in pieces;
// CharSetUTF8Valid checks UTF-8 as RFC 3629 defines it. The state carries from one Check to the
// next until Reset; an object belongs to one thread at a time.
#pragma once

class CharSetValid {
public:
    virtual ~CharSetValid() = default;
    virtual void Reset() = 0;
    // 0 invalid (*validEnd at the offending character), 1 valid (*validEnd at the end),
    // 3 valid so far but ending inside a character (*validEnd at its start).
    virtual int Check(const char* data, int len, const char** validEnd) = 0;
};

class CharSetUTF8Valid : public CharSetValid {
public:
    void Reset() override {
        pending = 0;
        low = 0x80;
        high = 0xBF;
    }
    int Check(const char* data, int len, const char** validEnd) override;

    // The state as one number, and back, for callers that retry a piece.
    int State() const { return pending << 16 | low << 8 | high; }
    void SetState(int s) {
        pending = s >> 16;
        low = (s >> 8) & 0xFF;
        high = s & 0xFF;
    }

private:
    int pending = 0;   // continuation bytes still expected
    int low = 0x80;    // range of the next continuation byte
    int high = 0xBF;
};
