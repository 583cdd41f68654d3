// UTF-8 well-formedness, one byte at a time with the range of the next byte as state, so that a
// character split between two calls is judged as a whole.
#include "i18n/charsetvalid.h"

int CharSetUTF8Valid::Check(const char* data, int len, const char** validEnd) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = p + len;
    const unsigned char* charStart = p;
    for (; p < end; ++p) {
        unsigned b = *p;
        if (pending) {
            if (b < unsigned(low) || b > unsigned(high)) {
                *validEnd = reinterpret_cast<const char*>(charStart);
                return 0;
            }
            low = 0x80;
            high = 0xBF;
            --pending;
            continue;
        }
        charStart = p;
        if (b < 0x80) continue;
        if (b < 0xC2 || b > 0xF4) {
            *validEnd = reinterpret_cast<const char*>(p);
            return 0;
        }
        if (b < 0xE0) {
            pending = 1;
        } else if (b < 0xF0) {
            pending = 2;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else {
            pending = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        }
    }
    if (pending) {
        *validEnd = reinterpret_cast<const char*>(charStart);
        return 3;
    }
    *validEnd = reinterpret_cast<const char*>(end);
    return 1;
}
