// CharSetCvt: a streaming conversion between UTF-8 and one other character set, with the
// whole-buffer forms built on it and the factory of every supported pair. A converter is
// stateful (error, line and column, start-of-text, byte order); one conversion at a time uses it.
#pragma once

#include "i18n/charsetapi.h"

class CharStep;
class StrBuf;

class CharSetCvt : public CharSetApi {
public:
    // LastError codes.
    enum { NOERROR = 0, NOMAPPING = 1, PARTIALCHAR = 2 };

    CharSetCvt() = default;
    CharSetCvt(const CharSetCvt&) = delete;
    CharSetCvt& operator=(const CharSetCvt&) = delete;
    ~CharSetCvt() override;

    // A new converter of the same pair, and one of the opposite direction (null when the
    // pair has no way back); the caller owns both.
    virtual CharSetCvt* Duplicate();
    virtual CharSetCvt* MakeReverse();

    // Converts as far as both buffers allow, moving both cursors; stops at the first error.
    // This plain form copies bytes unchanged (the unchecked UTF-8 sets).
    virtual void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd);
    virtual int LastError() { return lastError; }
    virtual void ClearError() { lastError = NOERROR; }

    // The whole conversion followed by two NUL bytes, or null with the error left set.
    // ConvertAlloc's buffer is the caller's (delete[]); the others stay valid until the next call.
    virtual char* ConvertAlloc(const char* data, int len, int* outLen);
    virtual const char* ConvertOwned(const char* data, int len, int* outLen);
    // As ConvertOwned, with "?" for each character the target cannot express.
    virtual const char* ConvertOwnedSubstitute(const char* data, int len, int* outLen);

    // Marks the start of a text, where one byte-order mark is dropped (and UTF-16/32 writes one).
    virtual void SkipByteOrderMark() {}

    // One line per code: "from -> to" and "from -> to -> back" (or "unknown").
    virtual void DebugRoundTrip(unsigned code, StrBuf* out);
    virtual void DebugMapping(unsigned code, StrBuf* out);

    // A stepper over the characters of this converter's source set; the caller owns it.
    virtual CharStep* NewStepper(const char* pos);

    // The converter of a pair with UTF-8 on one side, or null; the caller owns it.
    static CharSetCvt* MakeConverter(int from, int to);

    int LineCnt() const { return line; }
    int ColumnCnt() const { return column; }
    void ResetCnt() { line = 1; column = 0; }
    int FromId() const { return fromId; }
    int ToId() const { return toId; }

protected:
    // What one conversion changes beyond the counters (a byte order, a validator's state), so
    // that a whole-buffer conversion can start again from the beginning.
    virtual int ExtraState() const { return 0; }
    virtual void SetExtraState(int state) { (void)state; }

    // Code mapping for the debug lines; 0xFFFE where there is none. Identity by default.
    virtual unsigned MapCode(unsigned code) { return code; }
    virtual unsigned MapBack(unsigned code) { return code; }

    void CountChar(unsigned ch) {
        if (ch == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }

    int lastError = NOERROR;
    int line = 1;
    int column = 0;
    int atStart = 0;

private:
    struct Saved {
        int line, column, atStart, extra;
    };
    Saved Save() const { return {line, column, atStart, ExtraState()}; }
    void Restore(const Saved& s);
    // The owned buffer holds at least len + 2 bytes.
    void ReserveOwned(int len);
    // The conversion loop of the whole-buffer forms; grows *buf (of *size bytes) as needed.
    bool ConvertWhole(const char* data, int len, char** buf, int* size, int* outLen, bool substitute);
    bool ConvertInto(const char* data, int len, char* buf, int size, int* outLen, bool substitute,
                     const char** stop);

    char* owned = nullptr;
    int ownedSize = 0;
    int fromId = UTF_8_UNCHECKED;
    int toId = UTF_8;
};

// The UTF-8 codec shared by every converter: a character of at most maxLen bytes is decoded
// from p (which moves past it on success); 0 ok, NOMAPPING invalid or too long, PARTIALCHAR cut.
int DecodeUtf8(const unsigned char*& p, const unsigned char* end, unsigned* cp, int maxLen = 4);
// Bytes of the UTF-8 form of cp (1-4).
inline int Utf8Length(unsigned cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }
// Writes cp at dst (room checked by the caller) and moves dst.
void EncodeUtf8(unsigned cp, char*& dst);
