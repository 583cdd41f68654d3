/*
 * Reads an option string in one pass, each letter overwriting the fields it sets, so a later
 * letter wins over an earlier one; digits join into one count wherever they stand, so "c3u5" is
 * unified with 35 lines.
 */
#include "diff/diffflags.h"

#include <climits>

#include "support/strbuf.h"

DiffFlags::DiffFlags(const StrPtr* text) {
    if (text)
        Parse(text->Text());
}

DiffFlags::DiffFlags(const char* text) {
    if (text)
        Parse(text);
}

void DiffFlags::Parse(const char* text) {
    type = Normal;
    reader = Line;
    lineEnd = 0;
    context = 0;
    bool digits = false;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case 'c': case 'C': type = Context; break;
        case 'u': case 'U': type = Unified; break;
        case 'n': type = Rcs; break;
        case 's': type = Summary; break;
        case 'h': case 'H': type = Html; reader = Word; break;
        case 'v': type = Html; reader = WClass; break;
        case 'l': reader = DiffL; break;
        case 'b': reader = DiffB; break;
        case 'w': reader = DiffW; break;
        // g and x together give 4 in either order: from 1 or 3, the other letter moves on to 4.
        case 'g': case 'G': lineEnd = lineEnd == 3 ? 4 : 1; break;
        case 'x': case 'X': lineEnd = lineEnd == 1 ? 4 : 3; break;
        case 't': case 'T': lineEnd = 2; break;
        default:
            // The count comes from a caller's text: past INT_MAX it stays there (more
            // context than any file holds lines) instead of overflowing.
            if (*p >= '0' && *p <= '9') {
                int digit = *p - '0';
                context = context > (INT_MAX - digit) / 10 ? INT_MAX : context * 10 + digit;
                digits = true;
            }
        }
    }
    // -1 tells a missing count from an explicit 0: "u" lets the writer take its default, "u0" asks
    // for no context.
    if (!digits)
        context = -1;
}
