// Steppers: each Next looks at the lead byte only, and never steps over a NUL that ends the
// text in the middle of a character.
#include "i18n/charstep.h"

#include "i18n/charsetapi.h"

namespace {

inline unsigned Byte(const char* p) { return static_cast<unsigned char>(*p); }

}  // namespace

// The first byte is passed without a test, so a call moves on even from a NUL. The limit is
// compared before *p is read, so the byte at the limit stays unread. With n = 3 on E3 81 00, the
// position stops on the 00.
const char* CharStep::Over(int n) {
    ++p;
    while (--n > 0 && p != limit && *p) ++p;
    return p;
}

int CharStep::CountTo(const char* end) {
    int n = 0;
    // A character that straddles end still counts as one.
    while (p < end) {
        Next();
        ++n;
    }
    return n;
}

const char* CharStep::Skip(int n) {
    while (n-- > 0 && *p) Next();
    return p;
}

CharStep* CharStep::Create(const char* pos, int charSet) {
    switch (charSet) {
    case CharSetApi::UTF_8: return new CharStepUTF8(pos);
    case CharSetApi::SHIFTJIS: return new CharStepShiftJis(pos);
    case CharSetApi::EUCJP: return new CharStepEUCJP(pos);
    case CharSetApi::CP949: return new CharStepCP949(pos);
    default: return new CharStep(pos);
    }
}

const char* CharStepUTF8::Next() {
    unsigned b = Byte(p);
    // Stray continuation bytes (0x80-0xBF) and 0xFE or 0xFF step as one byte each, so malformed
    // text still moves on.
    int n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b <= 0xF7 ? 4 : b < 0xFC ? 5 : b < 0xFE ? 6 : 1;
    return Over(n);
}

const char* CharStepShiftJis::Next() {
    unsigned b = Byte(p);
    bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    return Over(lead ? 2 : 1);
}

const char* CharStepEUCJP::Next() {
    unsigned b = Byte(p);
    int n = b == 0x8F ? 3 : (b == 0x8E || (b >= 0xA1 && b <= 0xFE)) ? 2 : 1;
    return Over(n);
}

const char* CharStepCP949::Next() {
    unsigned b = Byte(p);
    // The same lead bytes as CharSetCvtCp949toUTF8::IsLeadByte; change both together, or counted
    // characters differ from converted ones.
    return Over(b >= 0x81 && b <= 0xFD && b != 0xC9 ? 2 : 1);
}

const char* CharStepCN::Next() {
    unsigned b = Byte(p);
    return Over(b >= 0x81 && b <= 0xFE ? 2 : 1);
}
