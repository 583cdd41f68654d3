/*
 * Expands %name% placeholders through a StrDict, splits text into words and lines, converts hex,
 * base64 and percent forms, packs and unpacks binary fields, measures text in characters and
 * checks identifiers. Scans run over [p, end) ranges with small shared helpers, and many of the
 * transforming functions build their result in a local StrBuf before setting `out`, so that `out`
 * may be the input itself. Unpacking goes through a StrPtr cursor that each call moves forward, so
 * fields must be read in the order they were written. The one piece of shared state is the
 * character-set callback, which decides how the character functions divide bytes into characters.
 */
#include "support/strutil.h"

#include <cstring>

#include "support/debug.h"
#include "support/error.h"
#include "support/regex.h"
#include "support/settingstable.h"
#include "support/strdict.h"

namespace {

// Finds byte `c` in [p, end); null when absent.
const char* Find(const char* p, const char* end, char c) {
    // An empty range must return here, because memchr takes an unsigned count and a negative
    // difference would become a huge one.
    if (p >= end)
        return nullptr;
    return static_cast<const char*>(std::memchr(p, c, size_t(end - p)));
}

// Finds the two-byte sequence "ab" in [p, end); null when absent.
const char* FindPair(const char* p, const char* end, char a, char b) {
    // The search ends one byte before `end`, so p[1] is readable at each hit. After a hit with the
    // wrong second byte the loop moves on by one: in "''%" the first quote fails and the pair is
    // found at index 1.
    for (; p + 1 < end; ++p) {
        p = Find(p, end - 1, a);
        if (!p)
            return nullptr;
        if (p[1] == b)
            return p;
    }
    return nullptr;
}

// An empty or reversed range adds nothing, so callers can pass neighbouring pointers without
// testing them first.
void AppendRange(StrBuf& out, const char* from, const char* to) {
    if (to > from)
        out.Append(from, int(to - from));
}

// Looks a placeholder name up, of which only the first 63 bytes count;
// the copy also gives dictionaries that compare with strcmp a terminator.
StrPtr* LookupName(StrDict* values, const char* name, const char* end) {
    if (!values)
        return nullptr;
    char buf[64];
    int n = int(end - name);
    // With n at most 63 the terminator lands on buf[63], the last element. A 70-byte name is thus
    // looked up by its first 63 bytes.
    if (n > 63)
        n = 63;
    std::memcpy(buf, name, size_t(n));
    buf[n] = 0;
    return values->Lookup(StrPtr(buf, n));
}

// One step of a walk over a message format: literal sections ("%'...'%")
// are copied here without their markers; the next '%' piece is returned as
// [pct, closing] with the text before it (from p) left to the caller. False
// when the format has ended (its rest copied, p at the end).
bool NextPiece(StrBuf& out, const char*& p, const char* end, const char** pct, const char** closing) {
    while (p < end) {
        const char* at = Find(p, end, '%');
        // The marker of a literal section is tested before the search for a closing '%', otherwise
        // its text would be read as a placeholder name.
        if (at && at + 1 < end && at[1] == '\'') {
            // The search starts behind the opening marker. For "a%'b%c'%d" it finds the quote at
            // index 6, "a" and "b%c" are copied, and the walk goes on at "d".
            const char* close = FindPair(at + 2, end, '\'', '%');
            // A section that is never closed is no section: the rest, with its opening marker, is
            // copied as it stands. A lone '%' ends the same way below.
            if (!close)
                break;
            AppendRange(out, p, at);
            AppendRange(out, at + 2, close);
            p = close + 2;
            continue;
        }
        const char* shut = at ? Find(at + 1, end, '%') : nullptr;
        if (!shut)
            break;
        *pct = at;
        *closing = shut;
        // p still stands at the text before the piece. The caller has to copy that text and move p
        // behind `closing`, or the next call returns the same piece again.
        return true;
    }
    AppendRange(out, p, end);
    p = end;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- placeholders

void StrUtil::Expand(StrBuf& out, const StrPtr& format, StrDict* values) {
    // Each round handles one '%' piece from NextPiece and appends to `out`, which is not cleared
    // first. A piece is "%%", a plain placeholder, or a placeholder inside an optional "[...|...]"
    // section.
    const char* p = format.Text();
    const char* end = p + format.Length();

    const char* pct;
    const char* closing;
    while (NextPiece(out, p, end, &pct, &closing)) {
        // "%%" has no name between its signs and must be handled before the lookup; it yields a
        // single '%'.
        if (closing == pct + 1) {
            AppendRange(out, p, pct);
            out.Append("%", 1);
            p = closing + 1;
            continue;
        }

        // The value has to be appended before the next lookup, because BufferDict returns a holder
        // that its next Lookup reuses.
        StrPtr* value = LookupName(values, pct + 1, closing);
        // A '[' counts only if it stands between p and the placeholder; of several, the first
        // opens the section. One that comes before a literal section has already been copied by
        // NextPiece and opens nothing.
        const char* open = Find(p, pct, '[');
        if (!open) {
            AppendRange(out, p, pct);
            // A name the dictionary lacks leaves no trace in the output.
            if (value)
                out.Append(value);
            p = closing + 1;
            continue;
        }

        // An optional section around the placeholder.
        const char* shut = Find(closing + 1, end, ']');
        // Without a ']' the rest of the format is copied raw, placeholders and all, and the
        // expansion ends.
        if (!shut) {
            AppendRange(out, p, end);
            return;
        }
        AppendRange(out, p, open);
        // For "[in %dir%|here]" a dir of "src" gives "in src", while an empty or absent dir gives
        // "here". Without the '|' part the section would vanish in the second case.
        const char* bar = Find(closing + 1, shut, '|');
        // A variable that exists but is empty chooses the alternative, just like a missing one.
        if (value && value->Length() > 0) {
            AppendRange(out, open + 1, pct);
            out.Append(value);
            // The text behind the placeholder is copied literally, so a second placeholder in the
            // same section is not expanded: "[%a% %b%]" keeps its "%b%".
            AppendRange(out, closing + 1, bar ? bar : shut);
        } else if (bar) {
            AppendRange(out, bar + 1, shut);
        }
        p = shut + 1;
    }
}

// Unlike Expand, this knows neither literal nor optional sections. Placeholders without a value
// stay in the output, and their names are collected in `missing` when that is given; both
// dictionaries may be null.
void StrUtil::ExpandWithFallback(StrBuf& out, const StrPtr& text, StrBufDict* values,
                                 StrBufDict* missing) {
    const char* p = text.Text();
    const char* end = p + text.Length();

    while (p < end) {
        const char* pct = Find(p, end, '%');
        if (!pct) {
            AppendRange(out, p, end);
            return;
        }
        AppendRange(out, p, pct);
        const char* closing = Find(pct + 1, end, '%');
        if (!closing) {
            // The unmatched '%' goes; what follows it stays.
            AppendRange(out, pct + 1, end);
            return;
        }
        // p moves on before the branches below, so each of them can simply continue with the text
        // behind the closing '%'.
        p = closing + 1;
        if (closing == pct + 1) {
            out.Append("%", 1);
            continue;
        }
        // The name is copied in full, without the 63-byte cut that LookupName makes.
        StrBuf name;
        name.Set(pct + 1, int(closing - pct - 1));
        StrPtr* value = values ? values->Lookup(name) : nullptr;
        // An empty value still counts as found: it adds nothing and the name is not reported as
        // missing.
        if (value) {
            out.Append(value);
            continue;
        }
        // Both '%' signs are kept, so a later pass with more variables can still fill the
        // placeholder in.
        AppendRange(out, pct, closing + 1);
        if (missing)
            missing->Store(name, StrPtr());
    }
}

// Puts n at the end of each placeholder name, so that one format can serve several numbered sets
// of variables: with n = 2, "%a% of %b%" becomes "%a2% of %b2%". Literal sections lose their
// markers on the way, as NextPiece copies them bare.
void StrUtil::NumberPlaceholders(StrBuf& out, const StrPtr& format, int n) {
    const char* p = format.Text();
    const char* end = p + format.Length();

    const char* pct;
    const char* closing;
    while (NextPiece(out, p, end, &pct, &closing)) {
        if (closing == pct + 1) {
            AppendRange(out, p, closing);
        } else {
            // The range leaves the closing '%' out, so the number joins the name and the sign is
            // added after it.
            AppendRange(out, p, closing);
            out.AppendInt(n);
            out.Append("%", 1);
        }
        p = closing + 1;
    }
}

// The stripping itself happens inside NextPiece; the loop merely puts the other pieces back.
// "%'50%'% of %n%" becomes "50% of %n%".
void StrUtil::StripLiteralMarkers(StrBuf& out, const StrPtr& format) {
    const char* p = format.Text();
    const char* end = p + format.Length();

    const char* pct;
    const char* closing;
    // A placeholder or "%%" is kept whole, so that its closing '%' is never
    // taken for the start of a literal section.
    while (NextPiece(out, p, end, &pct, &closing)) {
        AppendRange(out, p, closing + 1);
        p = closing + 1;
    }
}

// ------------------------------------------------------------------- splitting

namespace {

// The range '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage return. The
// test does not depend on the locale.
bool IsAsciiSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The word loop shared by SplitBlank and SplitWords. A double quote toggles
// quoting and is dropped; two in a row give one literal quote.
template <class IsSeparator>
int SplitQuotedRuns(StrBuf& store, const char* text, char** words, int max, IsSeparator isSep) {
    // The words will point into `store`, so they last only until it is changed, and words from an
    // earlier call with the same buffer are lost here.
    store.Clear();
    if (!text || max <= 0)
        return 0;
    int length = int(std::strlen(text));
    // length + 1 bytes are enough: a source byte gives at most one output byte, and the NUL of
    // each word but the last takes the place of a separator. "a b" needs 4 bytes, "a", NUL, "b",
    // NUL.
    char* dst = store.Alloc(length + 1);
    if (!dst)
        return 0;
    char* const start = dst;

    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int count = 0;
    while (count < max) {
        // Runs of separators are skipped as one, so they never produce empty words.
        while (*p && isSep(*p))
            ++p;
        if (!*p)
            break;
        // Words beyond `max` are dropped without notice, as the outer loop ends once the array is
        // full.
        words[count++] = dst;
        bool quoted = false;
        while (*p) {
            if (*p == '"') {
                // The doubled quote is tested first, inside and outside quotes alike. The text "a
                // ""b"" c", outer quotes included, gives the one word a "b" c, and a bare pair
                // gives a word holding one quote, not an empty word.
                if (p[1] == '"') {
                    *dst++ = '"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
                continue;
            }
            // Separators inside quotes belong to the word, so a quote that is never closed runs to
            // the end of the text.
            if (!quoted && isSep(*p))
                break;
            *dst++ = char(*p++);
        }
        *dst++ = 0;
    }
    // The length covers the NUL behind each word, since all the words share this buffer.
    store.SetLength(int(dst - start));
    store.Terminate();
    return count;
}

}  // namespace

int StrUtil::SplitBlank(StrBuf& store, const char* text, char** words, int max) {
    return SplitQuotedRuns(store, text, words, max, [](unsigned char c) { return IsAsciiSpace(c); });
}

int StrUtil::SplitWords(StrBuf& store, const char* text, char** words, int max, char separator) {
    // The text is read as unsigned bytes, so the separator is converted too; one above 0x7F would
    // otherwise never match where char is signed.
    unsigned char sep = static_cast<unsigned char>(separator);
    return SplitQuotedRuns(store, text, words, max, [sep](unsigned char c) { return c == sep; });
}

// Words are what the expression finds, match after match: a quoted run
// without its quotes (group 1 or 2), or a run free of quotes, blanks and tabs
// (group 3). The text ends at its first NUL, as the matcher reads it.
int StrUtil::SplitQuoted(StrBuf& store, const StrPtr& text, char** words, int max, Error* e) {
    // As in SplitQuotedRuns, the words point into `store` and end with its next change. In
    // contrast to that loop, an empty pair of quotes does give an empty word here.
    store.Clear();
    if (max <= 0)
        return 0;
    // The expression's own failures go to the caller whole, beside whatever
    // the caller's Error already holds.
    Error failed;
    Regex rx(0x02);
    // The order of the groups matters to the loop below, which takes the first one that took part
    // in the match.
    rx.Compile("\"([^\"]*)\"|'([^']*)'|([^\"' \t]+)", &failed);
    if (failed.Test()) {
        e->Merge(failed, false);
        return 0;
    }
    StrBuf subject(text);
    // One byte more than the text is enough: a quoted run loses two quotes and gains one NUL, and
    // two bare runs have at least one byte between them.
    char* dst = store.Alloc(text.Length() + 1);
    if (!dst)
        return 0;
    char* const start = dst;

    int count = 0;
    const char* p = subject.Text();
    // A match that ends at 0 would leave p where it is and repeat without end, so it stops the
    // loop.
    while (count < max && rx.Match(p, &failed) && rx.MatchEnd() > 0) {
        int group = 1;
        // A group that took no part has a negative start. If neither 1 nor 2 matched, group 3 is
        // left and needs no test.
        while (group < 3 && rx.GroupStart(group) < 0)
            ++group;
        int from = int(rx.GroupStart(group));
        int length = int(rx.GroupEnd(group)) - from;
        words[count++] = dst;
        std::memcpy(dst, p + from, size_t(length));
        dst += length;
        *dst++ = 0;
        // The offsets count from p, not from the start of the text, and the end of the whole match
        // lies behind a closing quote, where the group's end does not.
        p += rx.MatchEnd();
    }
    store.SetLength(int(dst - start));
    store.Terminate();
    // A failure halfway returns 0 even though some entries of `words` are already set; the caller
    // must go by the count.
    if (failed.Test()) {
        e->Merge(failed, false);
        return 0;
    }
    return count;
}

// Splits in place: the lines point into the caller's text, whose line ends are overwritten with
// NUL. `text` is moved to the first unread byte, so another call continues where a full array
// stopped.
int StrUtil::SplitLines(char*& text, char** lines, int max) {
    char* p = text;
    int count = 0;
    while (*p && count < max) {
        lines[count++] = p;
        while (*p && *p != '\n' && *p != '\r')
            ++p;
        // CR, LF and CR LF each end one line, so the LF after a CR must be taken in the same step
        // or it would add an empty line. Blank lines are kept: "a\n\nb" gives "a", "" and "b".
        if (*p == '\r') {
            *p++ = 0;
            if (*p == '\n')
                *p++ = 0;
        } else if (*p == '\n') {
            *p++ = 0;
        }
    }
    text = p;
    return count;
}

// ------------------------------------------------------- case and characters

void StrUtil::Lower(StrBuf& text) {
    // Changes ASCII letters alone; bytes of 0x80 and above stay as they are, which keeps UTF-8
    // sequences whole.
    char* p = text.Value();
    for (int i = 0; i < text.Length(); ++i)
        if (p[i] >= 'A' && p[i] <= 'Z')
            p[i] = char(p[i] + ('a' - 'A'));
}

void StrUtil::Upper(StrBuf& text) {
    char* p = text.Value();
    for (int i = 0; i < text.Length(); ++i)
        if (p[i] >= 'a' && p[i] <= 'z')
            p[i] = char(p[i] - ('a' - 'A'));
}

// Writes through the StrPtr into the text it refers to, so that memory must be writable and other
// users of it see the change.
void StrUtil::CapitalizeFirst(StrPtr& text) {
    char* p = text.Value();
    if (text.Length() > 0 && p[0] >= 'a' && p[0] <= 'z')
        p[0] = char(p[0] - ('a' - 'A'));
}

// The walk ends at the first NUL instead of the stored length, so the text must be terminated, and
// bytes behind an embedded NUL are not changed.
void StrUtil::ReplaceChar(StrBuf& text, char from, char to) {
    for (char* p = text.Value(); *p; ++p)
        if (*p == from)
            *p = to;
}

void StrUtil::ReplaceAll(StrBuf& out, const StrPtr& text, const StrPtr& from, const StrPtr& to) {
    // Built aside, so that `out` may also be the text or a replacement.
    StrBuf result;
    const char* p = text.Text();
    const char* end = p + text.Length();
    int n = from.Length();
    // An empty `from` would match everywhere without moving p; in that case the text is copied
    // unchanged.
    if (n > 0) {
        while (end - p >= n) {
            const char* hit = static_cast<const char*>(
                memmem(p, size_t(end - p), from.Text(), size_t(n)));
            if (!hit)
                break;
            AppendRange(result, p, hit);
            result.Append(&to);
            // The search goes on behind the hit in the source, so matches do not overlap and a
            // replacement is not searched again: replacing "aa" by "b" in "aaa" gives "ba".
            p = hit + n;
        }
    }
    AppendRange(result, p, end);
    out.Set(&result);
}

// Appends to `out` while reading `text`, so the two must not share a buffer. The last line gets a
// line feed even if it had none: "a\nb" becomes "\ta\n\tb\n", and an empty text adds nothing.
void StrUtil::IndentLines(StrBuf& out, const StrPtr& text) {
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        const char* lf = Find(p, end, '\n');
        out.Append("\t", 1);
        if (!lf) {
            AppendRange(out, p, end);
            out.Append("\n", 1);
            return;
        }
        AppendRange(out, p, lf + 1);
        p = lf + 1;
    }
}

// Expects bare LF line ends: a CR already in front of an LF is copied like any other byte and a
// second one is added.
void StrUtil::LfToCrLf(const StrPtr& text, StrBuf& out) {
    StrBuf result;
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        const char* lf = Find(p, end, '\n');
        if (!lf) {
            AppendRange(result, p, end);
            break;
        }
        AppendRange(result, p, lf);
        result.Append("\r\n", 2);
        p = lf + 1;
    }
    out.Set(&result);
}

void StrUtil::TrimLineEnd(StrBuf& text) {
    int n = text.Length();
    const char* p = text.Text();
    // Takes off one line end at most, be it LF, CR LF or CR. "a\r\n" shrinks from 3 bytes to 1,
    // while "a\n\n" keeps its first line feed.
    if (n > 0 && p[n - 1] == '\n') {
        --n;
        if (n > 0 && p[n - 1] == '\r')
            --n;
    } else if (n > 0 && p[n - 1] == '\r') {
        --n;
    }
    // Only a text that lost its line end is touched: an empty one may still
    // be the shared empty buffer, which is never written.
    if (n != text.Length()) {
        text.SetLength(n);
        text.Terminate();
    }
}

void StrUtil::PrintableCopy(const StrPtr& text, StrBuf& out) {
    StrBuf result;
    result.Set(&text);
    char* p = result.Value();
    for (int i = 0; i < result.Length(); ++i) {
        // Without the unsigned type, bytes from 0x80 up would be negative where char is signed and
        // count as control characters; they are meant to pass.
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7f)
            p[i] = '_';
    }
    out.Set(&result);
}

// Turns each '*' into "...", and puts a positional "%%1" to "%%9" before it when it follows a dot:
// "a*.*" becomes "a....%%1...".
void StrUtil::WildcardToMapSyntax(StrBuf& out, const StrPtr& text) {
    StrBuf result;
    int digit = 0;
    for (int i = 0; i < text.Length(); ++i) {
        char c = text[i];
        if (c != '*') {
            result.Append(&c, 1);
            continue;
        }
        if (i > 0 && text[i - 1] == '.') {
            // Runs from 1 to 9 and then starts at 1 again, as 9 % 9 + 1 is 1, so the marker stays
            // one digit long.
            digit = digit % 9 + 1;
            char positional[3] = {'%', '%', char('0' + digit)};
            result.Append(positional, 3);
        }
        result.Append("...", 3);
    }
    out.Set(&result);
}

// ------------------------------------------------------------ hex and base64

namespace {

const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";
// Base64Value reverses this order by arithmetic, so the two have to agree.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hex digit of either case; anything else counts as 0.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// The value of a base64 character; anything else counts as 0.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}

void HexEncodeWith(const void* data, int length, StrBuf& out, const char* digits) {
    // With nothing to encode `out` is left as it was, not cleared.
    if (length <= 0)
        return;
    // Unsigned bytes keep the shifted index within 0 to 15: 0xAB selects entries 10 and 11 of the
    // digits.
    const unsigned char* in = static_cast<const unsigned char*>(data);
    char* p = out.Alloc(2 * length);
    if (!p)
        return;
    for (int i = 0; i < length; ++i) {
        *p++ = digits[in[i] >> 4];
        *p++ = digits[in[i] & 0xf];
    }
    out.Terminate();
}

// Writes "%XX" for byte c.
void AppendEscape(StrBuf& out, unsigned char c) {
    char e[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 0xf]};
    out.Append(e, 3);
}

}  // namespace

void StrUtil::HexEncode(const void* data, int length, StrBuf& out) {
    HexEncodeWith(data, length, out, kHexUpper);
}

void StrUtil::HexEncode(const StrPtr& data, StrBuf& out) {
    HexEncodeWith(data.Text(), data.Length(), out, kHexUpper);
}

void StrUtil::HexEncodeLower(const void* data, int length, StrBuf& out) {
    HexEncodeWith(data, length, out, kHexLower);
}

void StrUtil::HexEncodeLower(const StrPtr& data, StrBuf& out) {
    HexEncodeWith(data.Text(), data.Length(), out, kHexLower);
}

// Just the low four bits count, so no argument reads outside the table: 0x1F gives 'f'.
char StrUtil::HexDigitLower(int nibble) {
    return kHexLower[nibble & 0xf];
}

// `hex` must hold 2 * bytes characters and `out` must have room for `bytes`; neither is checked.
// "4a" gives 4 << 4 | 10, which is 0x4A. As characters that are no digits decode as 0, a caller
// that cares has to test the text first.
void StrUtil::HexDecode(const char* hex, char* out, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = char(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
}

void StrUtil::HexDecode(const StrPtr& hex, StrBuf& out) {
    // An odd last digit is dropped: 5 digits give 2 bytes.
    int bytes = hex.Length() / 2;
    if (bytes <= 0)
        return;
    char* p = out.Alloc(bytes);
    if (!p)
        return;
    HexDecode(hex.Text(), p, bytes);
    out.Terminate();
}

bool StrUtil::IsHex32(const StrPtr& text) {
    if (text.Length() != 32)
        return false;
    for (int i = 0; i < 32; ++i)
        if (!IsHexDigit(text[i]))
            return false;
    return true;
}

// Accepts 6 to 40 digits, so a shortened digest passes as well as a full one of 40.
bool StrUtil::IsHexDigest(const StrPtr& text) {
    if (text.Length() < 6 || text.Length() > 40)
        return false;
    for (int i = 0; i < text.Length(); ++i)
        if (!IsHexDigit(text[i]))
            return false;
    return true;
}

int StrUtil::Base64Length(int n) {
    if (n <= 0)
        return 0;
    // Starts from whole groups of four and takes off what would be '=' padding, which is not
    // written: 4 bytes give 8 - 2 = 6 characters and 5 bytes give 8 - 1 = 7. Base64Encode
    // allocates exactly this much, so both must follow the same rule.
    int length = (n + 2) / 3 * 4;
    if (n % 3 == 1)
        length -= 2;
    else if (n % 3 == 2)
        length -= 1;
    return length;
}

void StrUtil::Base64Encode(const void* data, int n, StrBuf& out) {
    if (n <= 0)
        return;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    char* p = out.Alloc(Base64Length(n));
    if (!p)
        return;
    int i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes make 24 bits, read off as four 6-bit indexes from the top. "Man" is
        // 0x4D616E, with the indexes 19, 22, 5 and 46, so "TWFu".
        unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
        *p++ = kBase64[v >> 18];
        *p++ = kBase64[(v >> 12) & 63];
        *p++ = kBase64[(v >> 6) & 63];
        *p++ = kBase64[v & 63];
    }
    // One byte left over fills two characters and two bytes fill three; the unused low bits are
    // zero.
    if (n - i == 1) {
        unsigned v = unsigned(in[i]) << 16;
        *p++ = kBase64[v >> 18];
        *p++ = kBase64[(v >> 12) & 63];
    } else if (n - i == 2) {
        unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8;
        *p++ = kBase64[v >> 18];
        *p++ = kBase64[(v >> 12) & 63];
        *p++ = kBase64[(v >> 6) & 63];
    }
    out.Terminate();
}

// Expects the unpadded form that Base64Encode writes. A '=' counts as a character of value 0, so
// "TQ==" gives three bytes, 'M' and two zeros, where "TQ" gives one. `out` needs room for three
// bytes per four characters plus the tail, and is not terminated.
int StrUtil::Base64Decode(const char* text, char* out, int length) {
    char* p = out;
    int i = 0;
    for (; i + 4 <= length; i += 4) {
        unsigned v = unsigned(Base64Value(text[i])) << 18 | unsigned(Base64Value(text[i + 1])) << 12 |
                     unsigned(Base64Value(text[i + 2])) << 6 | unsigned(Base64Value(text[i + 3]));
        *p++ = char(v >> 16);
        *p++ = char(v >> 8);
        *p++ = char(v);
    }
    // A tail of 2 or 3 characters carries 1 or 2 bytes; a single one carries
    // fewer than 8 bits and gives nothing.
    int tail = length - i;
    if (tail >= 2) {
        unsigned v = unsigned(Base64Value(text[i])) << 18 | unsigned(Base64Value(text[i + 1])) << 12;
        if (tail == 3)
            v |= unsigned(Base64Value(text[i + 2])) << 6;
        *p++ = char(v >> 16);
        if (tail == 3)
            *p++ = char(v >> 8);
    }
    return int(p - out);
}

// ----------------------------------------------------------- percent encoding

void StrUtil::PercentEncode(const StrPtr& text, StrBuf& out, int encodePercent, int alnumOnly) {
    // `alnumOnly` overrides `encodePercent`: it escapes everything but ASCII letters and digits,
    // '%' and bytes from 0x80 up included. Otherwise just control characters are escaped, and '%'
    // on request. "a b" becomes "a%20b" in the first mode and stays the same in the second.
    StrBuf result;
    for (int i = 0; i < text.Length(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool escape;
        if (alnumOnly)
            escape = !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        else
            escape = c < 0x20 || c == 0x7f || (c == '%' && encodePercent);
        if (escape)
            AppendEscape(result, c);
        else
            result.Append(reinterpret_cast<const char*>(&c), 1);
    }
    out.Set(&result);
}

void StrUtil::PercentDecode(const StrPtr& text, StrBuf& out) {
    StrBuf result;
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        // A '%' among the last two bytes has no room for two digits and is copied as it is.
        if (*p != '%' || end - p < 3) {
            result.Append(p, 1);
            ++p;
        } else if (p[1] == '%') {
            // "%%" is copied as a pair, so that its second sign does not start an escape: "%%41"
            // comes out unchanged.
            result.Append(p, 2);
            p += 2;
        } else {
            // The digits are not checked as in DecodeChars; HexValue counts anything else as 0.
            char c = char(HexValue(p[1]) << 4 | HexValue(p[2]));
            result.Append(&c, 1);
            p += 3;
        }
    }
    out.Set(&result);
}

void StrUtil::EncodeChars(const StrPtr& text, StrBuf& out, const char* set) {
    StrBuf result;
    for (int i = 0; i < text.Length(); ++i) {
        char c = text[i];
        // strchr also finds the terminator of the set, so a NUL byte has to be ruled out first. A
        // null set escapes nothing.
        if (c && set && std::strchr(set, c))
            AppendEscape(result, static_cast<unsigned char>(c));
        else
            result.Append(&c, 1);
    }
    out.Set(&result);
}

void StrUtil::EncodeSpecialChars(const StrPtr& text, StrBuf& out) {
    // '%' belongs to the set so that decoding gives the original back: a literal "%40" becomes
    // "%2540" and returns as "%40". DecodeSpecialChars must use the same set.
    EncodeChars(text, out, "@#%*");
}

void StrUtil::DecodeChars(const StrPtr& text, StrBuf& out, const char* set) {
    StrBuf result;
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        // A doubled '%' is passed over whole, before the escape test could take its second sign
        // for a start.
        if (*p == '%' && end - p >= 2 && p[1] == '%') {
            result.Append(p, 2);
            p += 2;
            continue;
        }
        if (*p == '%' && end - p >= 3 && IsHexDigit(p[1]) && IsHexDigit(p[2])) {
            char c = char(HexValue(p[1]) << 4 | HexValue(p[2]));
            // An escape for a character outside the set stays encoded: "%41" is left alone when
            // 'A' is not in the set. The '%' is then copied below and the digits follow as
            // ordinary bytes.
            if (c && set && std::strchr(set, c)) {
                result.Append(&c, 1);
                p += 3;
                continue;
            }
        }
        result.Append(p, 1);
        ++p;
    }
    out.Set(&result);
}

void StrUtil::DecodeSpecialChars(const StrPtr& text, StrBuf& out) {
    DecodeChars(text, out, "@#%*");
}

void StrUtil::UnescapePositional(const StrPtr& text, StrBuf& out) {
    StrBuf result;
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        // Only a "%%" in front of a digit is reduced, so "%%1" becomes "%1" while "%%x" stays. The
        // digit itself is copied in the next round.
        if (end - p >= 3 && p[0] == '%' && p[1] == '%' && p[2] >= '0' && p[2] <= '9') {
            result.Append("%", 1);
            p += 2;
            continue;
        }
        result.Append(p, 1);
        ++p;
    }
    out.Set(&result);
}

// -------------------------------------------------------------------- packing

namespace {

// Gives up the first n bytes of a cursor (all it has when shorter).
void Advance(StrPtr& cursor, int n) {
    // The cursor never moves past its own end, whatever n is.
    if (n > cursor.Length())
        n = cursor.Length();
    if (n > 0)
        cursor.Set(cursor.Text() + n, cursor.Length() - n);
}

uint64_t ReadLittleEndian(StrPtr& cursor, int bytes) {
    // A field cut short uses up the cursor and reads as 0, so later reads give 0 too. A caller
    // that must tell this from a stored 0 has to look at the length beforehand.
    if (cursor.Length() < bytes) {
        Advance(cursor, cursor.Length());
        return 0;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cursor.Text());
    uint64_t v = 0;
    // Goes from the highest byte down, so the result does not depend on the host's byte order: 01
    // 02 00 00 gives 0x201, or 513.
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    Advance(cursor, bytes);
    return v;
}

// Writes the low `bytes` bytes, at most 8, and drops higher bits.
void WriteLittleEndian(StrBuf& out, uint64_t v, int bytes) {
    char b[8];
    for (int i = 0; i < bytes; ++i, v >>= 8)
        b[i] = char(v & 0xff);
    out.Append(b, bytes);
}

// A counted length cut to what the cursor still holds; a negative one is 0.
int CutLength(const StrPtr& cursor, int64_t length) {
    // The 64-bit parameter keeps a 32-bit count of 0x80000000 or more positive, so that it is cut
    // to the remaining length and not taken for a negative one.
    if (length < 0)
        return 0;
    return length > cursor.Length() ? cursor.Length() : int(length);
}

// n must already be cut to the cursor's length. The bytes go through a separate copy because `out`
// may own the memory the cursor reads; if `out` is already exactly this range nothing is copied.
void TakeCounted(StrPtr& cursor, int n, StrBuf& out) {
    const char* p = cursor.Text();
    if (!(out.Text() == p && out.Length() == n)) {
        StrBuf copy;
        copy.Set(p, n);
        out.Set(&copy);
    }
    Advance(cursor, n);
}

}  // namespace

void StrUtil::PackInt32(StrBuf& out, uint32_t value) {
    WriteLittleEndian(out, value, 4);
}

void StrUtil::PackPointer(StrBuf& out, const void* pointer) {
    // Takes 8 bytes whatever the size of a pointer, so the field has one width on all hosts. The
    // value is an address and means something in the same process alone.
    WriteLittleEndian(out, uint64_t(reinterpret_cast<uintptr_t>(pointer)), 8);
}

void StrUtil::PackVarLen(StrBuf& out, uint64_t value) {
    // Values below 2^31 take 4 bytes. Larger ones take 8: the low 31 bits with the top bit set as
    // a mark, then the next 32 bits. 0x80000000 is written as the words 0x80000000 and 1. Together
    // that is 63 bits, so a value must stay below 2^63.
    if (value < 0x80000000ull) {
        WriteLittleEndian(out, value, 4);
        return;
    }
    WriteLittleEndian(out, (value & 0x7fffffffull) | 0x80000000ull, 4);
    WriteLittleEndian(out, value >> 31, 4);
}

uint64_t StrUtil::UnpackVarLen(StrPtr& cursor) {
    uint64_t first = ReadLittleEndian(cursor, 4);
    // The top bit of the first word tells whether a second one follows; it is masked off before
    // the parts are joined.
    if (!(first & 0x80000000ull))
        return first;
    uint64_t second = ReadLittleEndian(cursor, 4);
    return (first & 0x7fffffffull) | (second << 31);
}

void StrUtil::PackCounted(StrBuf& out, const StrPtr& text) {
    // The count comes first and no terminator follows the text, so embedded NULs survive the trip
    // through UnpackCounted.
    PackInt32(out, uint32_t(text.Length()));
    out.Append(&text);
}

void StrUtil::AppendUpToNul(StrBuf& out, const void* data, int length) {
    if (length <= 0)
        return;
    const char* p = static_cast<const char*>(data);
    const char* nul = Find(p, p + length, '\0');
    // The NUL goes along when one is found; otherwise `length` bytes are written without any.
    // CopyOutUpToNul applies the same rule, so both sides must use the same `length`.
    out.Append(p, nul ? int(nul - p) + 1 : length);
}

void StrUtil::AppendDecimalNul(StrBuf& out, int value) {
    out.AppendInt(value);
    out.Append("", 1);
}

void StrUtil::PackCountedDecimal(StrBuf& out, const StrPtr& text) {
    // The count goes before the text in the decimal form that ParseDecimal reads back.
    AppendDecimalNul(out, text.Length());
    out.Append(&text);
}

uint32_t StrUtil::UnpackInt32(StrPtr& cursor) {
    return uint32_t(ReadLittleEndian(cursor, 4));
}

uint64_t StrUtil::UnpackInt64(StrPtr& cursor) {
    return ReadLittleEndian(cursor, 8);
}

int StrUtil::ParseDecimal(StrPtr& cursor) {
    const char* p = cursor.Text();
    const char* end = p + cursor.Length();
    bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    // Unchecked, as the wire writers never send more digits than an int
    // holds; unsigned arithmetic keeps a hostile peer's long run defined.
    unsigned value = 0;
    while (p < end) {
        char c = *p++;
        // The NUL ends the number and is consumed with it: "12", NUL, "abc" gives 12 and leaves
        // the cursor at "abc". Without a NUL the whole cursor is read as the number.
        if (c == 0)
            break;
        value = value * 10 + unsigned(c - '0');
    }
    Advance(cursor, int(p - cursor.Text()));
    return int(negative ? 0u - value : value);
}

void StrUtil::UnpackCounted(StrPtr& cursor, StrBuf& out) {
    // CutLength takes the cursor by reference and runs after its argument has been read, so it
    // compares the count with what is left behind the count field.
    int n = CutLength(cursor, int64_t(UnpackInt32(cursor)));
    TakeCounted(cursor, n, out);
}

// `out` refers to the bytes in the cursor's buffer without copying, so it is valid only as long as
// that buffer is.
void StrUtil::UnpackCountedRef(StrPtr& cursor, StrPtr& out) {
    int n = CutLength(cursor, int64_t(UnpackInt32(cursor)));
    // Has to come before Advance, which moves the cursor's start past the text.
    out.Set(cursor.Text(), n);
    Advance(cursor, n);
}

void StrUtil::UnpackCountedDecimal(StrPtr& cursor, StrBuf& out) {
    // ParseDecimal can return a negative count, which CutLength turns into 0, so `out` becomes
    // empty and the cursor stays behind the number.
    int n = CutLength(cursor, ParseDecimal(cursor));
    TakeCounted(cursor, n, out);
}

void StrUtil::UnpackCountedDecimalRef(StrPtr& cursor, StrPtr& out) {
    int n = CutLength(cursor, ParseDecimal(cursor));
    out.Set(cursor.Text(), n);
    Advance(cursor, n);
}

void StrUtil::CopyOutUpToNul(StrPtr& cursor, char* out, int length) {
    int n = length < cursor.Length() ? length : cursor.Length();
    if (n <= 0)
        return;
    const char* p = cursor.Text();
    const char* nul = Find(p, p + n, '\0');
    // The NUL is copied and consumed too. If there is none within the length, `out` gets no
    // terminator, and bytes of `out` behind the copied part keep their old content.
    if (nul)
        n = int(nul - p) + 1;
    std::memcpy(out, p, size_t(n));
    Advance(cursor, n);
}

void StrUtil::CopyOut(StrPtr& cursor, StrPtr& out) {
    // The length of `out` is its room on entry and the number of bytes copied on return, so it
    // must be set again before reuse. Its memory has to be writable.
    int n = out.Length() < cursor.Length() ? out.Length() : cursor.Length();
    if (n < 0)
        n = 0;
    if (n)
        std::memcpy(out.Value(), cursor.Text(), size_t(n));
    out.Set(out.Text(), n);
    Advance(cursor, n);
}

// ------------------------------------------------- characters of the charset

namespace {

// Character-set ids whose characters can span several bytes.
enum { kCsUtf8 = 1, kCsShiftJis = 4, kCsEucJp = 5, kCsCp949 = 27 };

// Shared by the whole process and read without a lock, so it should be set before other threads
// measure text.
int (*charSetQuery)() = nullptr;

// Bytes of the character at p in set cs, never past `end` nor across a NUL
// that a multibyte sequence would swallow; at least 1.
int CharLength(const unsigned char* p, const unsigned char* end, int cs) {
    unsigned c = *p;
    int n = 1;
    switch (cs) {
    case kCsUtf8:
        // The lead byte alone decides, and a stray trail byte counts as one character: 0xE2 starts
        // 3 bytes, 0x80 stands for itself. Whether the sequence is well formed is the business of
        // ValidUtf8Prefix.
        n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c <= 0xF7 ? 4 : c < 0xFC ? 5 : c < 0xFE ? 6 : 1;
        break;
    case kCsShiftJis:
        n = ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF)) ? 2 : 1;
        break;
    case kCsEucJp:
        n = c == 0x8F ? 3 : (c == 0x8E || (c >= 0xA1 && c <= 0xFE)) ? 2 : 1;
        break;
    case kCsCp949:
        n = (c >= 0x81 && c <= 0xFD && c != 0xC9) ? 2 : 1;
        break;
    default:
        break;
    }
    // A character cut off by the end of the text counts as one character with the bytes that are
    // left.
    if (n > end - p)
        n = int(end - p);
    for (int i = 1; i < n; ++i)
        if (p[i] == 0)
            return i;
    return n < 1 ? 1 : n;
}

// Bytes taken by the first n characters of [p, end).
int BytesOfChars(const char* text, int length, int n, int cs) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    const unsigned char* q = p;
    // Fewer than n characters simply give the whole length.
    for (int i = 0; i < n && q < end; ++i)
        q += CharLength(q, end, cs);
    return int(q - p);
}

int CountChars(const char* text, int length, int cs) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    int count = 0;
    while (p < end) {
        // Takes the same steps as BytesOfChars, so a count from here can be turned back into a
        // byte offset there, as ElideWords does. Each step is at least one byte, so the loop ends.
        p += CharLength(p, end, cs);
        ++count;
    }
    return count;
}

// Length of the well-formed UTF-8 prefix of [p, end) (RFC 3629: no C0, C1
// or F5-FF, no overlong forms, no surrogates, nothing above U+10FFFF).
int ValidUtf8Prefix(const unsigned char* p, const unsigned char* end) {
    const unsigned char* start = p;
    while (p < end) {
        unsigned c = *p;
        int trail;
        // These bounds hold for the second byte alone, the one place where the excluded forms
        // show. E0 80 80 would be overlong, ED A0 80 is the surrogate U+D800 and F4 90 80 80 would
        // be U+110000.
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            trail = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            trail = 2;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            trail = 3;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            break;
        }
        // The lead byte needs `trail` more bytes; a sequence cut off by the end does not belong to
        // the prefix.
        if (end - p <= trail)
            break;
        bool ok = p[1] >= lo && p[1] <= hi;
        for (int i = 2; ok && i <= trail; ++i)
            ok = p[i] >= 0x80 && p[i] <= 0xBF;
        if (!ok)
            break;
        // p moves by whole characters, so the returned length never splits one.
        p += trail + 1;
    }
    return int(p - start);
}

}  // namespace

void StrUtil::SetCharSetQuery(int (*query)()) {
    charSetQuery = query;
}

int StrUtil::CurrentCharSet() {
    // Without a query the set is 0, for which CharLength takes each byte as a character.
    return charSetQuery ? charSetQuery() : 0;
}

int StrUtil::CharCount(const StrPtr& text) {
    return CountChars(text.Text(), text.Length(), CurrentCharSet());
}

void StrUtil::TakeChars(const StrPtr& cursor, StrBuf& out, int n) {
    // The cursor is measured but not moved; a caller that wants to go on must advance it itself.
    int bytes = n > 0 ? BytesOfChars(cursor.Text(), cursor.Length(), n, CurrentCharSet()) : 0;
    StrBuf result;
    result.Set(cursor.Text(), bytes);
    out.Set(&result);
}

int StrUtil::Utf8ValidLength(const StrPtr& text) {
    // For other character sets nothing is checked and the full length counts as valid.
    if (CurrentCharSet() != kCsUtf8)
        return text.Length();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.Text());
    return ValidUtf8Prefix(p, p + text.Length());
}

// Appends the words to `out` with a separator between them, fitting them to about `width`
// characters. Earlier words are shortened in the middle, or replaced by a count once the budget is
// spent, while the last word is always written in full.
void StrUtil::ElideWords(StrBuf& out, int count, const StrPtr* words, int width, char separator,
                         const char* encodeSet) {
    // With no words there is no last word to keep and no share to divide.
    if (count <= 0 || !words)
        return;
    int cs = CurrentCharSet();
    // Words are encoded before they are measured, because an escape makes one character into
    // three. The second pass leaves '%' alone, so the escapes from the first are not encoded
    // again.
    auto encode = [encodeSet](const StrPtr& word, StrBuf& into) {
        if (!encodeSet) {
            into.Set(&word);
            return;
        }
        StrBuf marked;
        EncodeChars(word, marked, encodeSet);
        PercentEncode(marked, into, 0, 0);
    };

    StrBuf last;
    encode(words[count - 1], last);
    int lastChars = CountChars(last.Text(), last.Length(), cs);
    // The share of one word. With width 40, five words and an empty `out`, w is 40 / 4 = 10; a
    // last word of 12 characters reserves 10, which leaves a budget of 30.
    int w = width / (count < 4 ? count : 4);
    int used = CountChars(out.Text(), out.Length(), cs);
    // `width` counts from what `out` already holds. At most w is reserved for the last word, so a
    // longer one can push the line past the width.
    int budget = width + used - (lastChars < w ? lastChars : w);
    // Characters kept at either end of a shortened word, with 3 set aside for the dots: w = 10
    // gives k = 3, so a word of 15 takes 9. For w up to 3 nothing but the dots remains.
    int k = w > 3 ? (w - 3) / 2 : 0;

    StrBuf word;
    for (int i = 0; i < count - 1; ++i) {
        encode(words[i], word);
        int chars = CountChars(word.Text(), word.Length(), cs);
        if (used + (chars < w ? chars : w) > budget) {
            StrBuf skipped;
            // The number leaves out the last word, which is still printed: stopping at i = 2 of
            // five words gives "(2)" for the words 2 and 3.
            skipped << "(" << (count - 1 - i) << ")";
            skipped.Append(&separator, 1);
            out.Append(&skipped);
            break;
        }
        if (chars > w) {
            int head = BytesOfChars(word.Text(), word.Length(), k, cs);
            // Both cuts are found by characters and then turned into bytes, so a multibyte
            // character is not split.
            int tailStart = BytesOfChars(word.Text(), word.Length(), chars - k, cs);
            out.Append(word.Text(), head);
            out.Append("...", 3);
            out.Append(word.Text() + tailStart, word.Length() - tailStart);
            used += 2 * k + 3;
        } else {
            out.Append(&word);
            used += chars;
        }
        out.Append(&separator, 1);
        ++used;
    }
    out.Append(&last);
}

// ---------------------------------------------------------- paths and names

void StrUtil::FileExtension(const StrPtr& path, StrBuf& out) {
    const char* p = path.Text();
    const char* end = p + path.Length();
    const char* dot = nullptr;
    for (const char* q = p; q < end; ++q) {
        if (*q == '.')
            dot = q;
        else if (*q == '/')
            dot = nullptr;
    }
    // Without an extension, or with a dot at the very end, `out` keeps its old content, so the
    // caller should clear it first.
    if (dot && dot + 1 < end)
        out.Set(dot + 1, int(end - dot - 1));
}

void StrUtil::UrlHost(const char* text, StrBuf& out) {
    out.Clear();
    // Text that does not start with "//" gives an empty result; "//host/path" gives "host".
    if (!text || text[0] != '/' || text[1] != '/')
        return;
    const char* host = text + 2;
    const char* slash = std::strchr(host, '/');
    out.Set(host, slash ? int(slash - host) : int(std::strlen(host)));
}

int StrUtil::PathPrefix(const char* path, int n, StrBuf& out) {
    out.Clear();
    // The first two bytes must exist, as the search starts behind them, but they are not checked
    // to be slashes.
    if (!path || n < 0 || !path[0] || !path[1])
        return 0;
    const char* p = path + 2;
    for (int seen = 0;; ++p) {
        p = std::strchr(p, '/');
        if (!p)
            return 0;
        // The cut is made before the slash numbered n, counting from 0: "//a/b/c" gives "//a" for
        // 0 and "//a/b" for 1. For 2 there is no further slash, so the result is 0 and `out` stays
        // empty.
        if (seen++ == n)
            break;
    }
    out.Set(path, int(p - path));
    return 1;
}

// Called once per path with the same `acc` and `diverged`, which the caller starts as empty and 0.
void StrUtil::CommonPrefix(StrBuf& acc, int& diverged, const StrPtr& path) {
    // The first path contributes its directory with the final slash: "//d/a/x.c" gives "//d/a/". A
    // path without a slash leaves `acc` empty.
    if (acc.Length() == 0) {
        const char* p = path.Text();
        const char* slash = nullptr;
        for (int i = 0; i < path.Length(); ++i)
            if (p[i] == '/')
                slash = p + i;
        if (slash)
            acc.Set(p, int(slash - p) + 1);
        return;
    }
    // Letters are compared without regard to ASCII case; `acc` keeps the spelling of the first
    // path.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; };
    int limit = acc.Length() < path.Length() ? acc.Length() : path.Length();
    int i = 0;
    while (i < limit && fold(acc[i]) == fold(path[i]))
        ++i;
    if (i > 0 && acc[i - 1] == '.')
        --i;
    if (!diverged) {
        const char* a = acc.Text();
        const char* b = path.Text();
        // A slash behind the common part of either text means that they part at a directory:
        // "//d/a/" against "//d/ab/y" shares "//d/a" and leaves a "/", while "//d/a/y" leaves just
        // "y". Once set, the mark stays.
        if (Find(a + i, a + acc.Length(), '/') || Find(b + i, b + path.Length(), '/'))
            diverged = 1;
    }
    acc.SetLength(i);
    acc.Terminate();
}

// -------------------------------------------------------- identifier check

namespace {

constexpr unsigned IdCode(int sub) {
    return MakeMessageCode(E_FAILED, 1, 1, 1, sub);
}

// Bits to be combined, except that kLengthOnly takes effect only when passed alone.
// kAllowDashAndNumeric lifts two rules at once, the initial dash and the purely numeric name.
enum IdentifierFlags {
    kBlankToUnderscore = 0x01,
    kAllowEmpty = 0x02,
    kAllowSlash = 0x04,
    kNoPathChecks = 0x08,
    kAllowRevChars = 0x10,
    kAllowWildcards = 0x20,
    kAllowDashAndNumeric = 0x40,
    kLengthOnly = 0x80,
    kPercentPercentIsWild = 0x100,
    kRefuseCommas = 0x200,
    kRefusePercent = 0x400,
    kAllowNumeric = 0x800,
    kNoNulCheck = 0x1000,
    kRefuseBlanks = 0x2000,
    kRefuseEquals = 0x4000,
};

// A path component "." or ".." starting at p.
bool IsRelativeComponent(const char* p, const char* end) {
    int n = 0;
    // Counts up to three dots, so that "..." can be told from ".." and left to the wildcard test.
    // "..a" is no relative component either, because neither a slash nor the end follows the dots.
    while (p + n < end && p[n] == '.' && n < 3)
        ++n;
    return (n == 1 || n == 2) && (p + n == end || p[n] == '/');
}

}  // namespace

// clang-format off
const MessageId MsgIdentifier::TooLong       = {IdCode(300), "Identifiers too long.  Must not be longer than 1024 bytes of UTF-8."};
const MessageId MsgIdentifier::InitialDash   = {IdCode(301), "Initial dash character not allowed in '%id%'."};
const MessageId MsgIdentifier::Empty         = {IdCode(302), "Empty identifier not allowed."};
const MessageId MsgIdentifier::NonPrintable  = {IdCode(303), "Non-printable characters not allowed in '%id%'."};
const MessageId MsgIdentifier::Whitespace    = {IdCode(304), "Whitespace characters not allowed in '%id%'."};
const MessageId MsgIdentifier::RevisionChars = {IdCode(305), "Revision chars (@, #) not allowed in '%id%'."};
const MessageId MsgIdentifier::Slashes       = {IdCode(306), "Slashes (/) not allowed in '%id%'."};
const MessageId MsgIdentifier::NullDirectory = {IdCode(307), "Null directory (//) not allowed in '%id%'."};
const MessageId MsgIdentifier::RelativePath  = {IdCode(308), "Relative paths (., ..) not allowed in '%id%'."};
// By the placeholder rules of Expand each "%%" stands for one '%', so the four signs show as
// "%%x".
const MessageId MsgIdentifier::Wildcards     = {IdCode(309), "Wildcards (*, %%%%x, ...) not allowed in '%id%'."};
const MessageId MsgIdentifier::Percent       = {IdCode(310), "Percent character not allowed in '%id%'."};
const MessageId MsgIdentifier::Commas        = {IdCode(311), "Commas (,) not allowed in '%id%'."};
const MessageId MsgIdentifier::Equals        = {IdCode(312), "Equals character not allowed in '%id%'."};
const MessageId MsgIdentifier::Numeric       = {IdCode(313), "Purely numeric name not allowed - '%id%'."};
const MessageId MsgIdentifier::EmbeddedNull  = {IdCode(314), "Embedded null bytes not allowed - '%id%'."};
// clang-format on

namespace {

void Refuse(Error* e, const MessageId& id, const StrPtr& identifier) {
    // Fills the %id% of the message; TooLong and Empty have no such placeholder and are set
    // directly.
    e->Set(id) << identifier;
}

// The tests of one byte at p; false when it ends the check.
bool CheckIdentifierByte(const StrPtr& id, const char* p, const char* end, int flags, Error* e) {
    // CheckIdentifier stops at a NUL and skips bytes from 0x80 up, so what arrives here is ASCII.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
        Refuse(e, MsgIdentifier::NonPrintable, id);
        return false;
    }
    if (c == ' ') {
        // Refusing blanks wins over replacing them when both flags are given.
        if (flags & kRefuseBlanks) {
            Refuse(e, MsgIdentifier::Whitespace, id);
            return false;
        }
        // Writes into the caller's own text despite the const parameter, so with this flag the
        // identifier must be in writable memory.
        if (flags & kBlankToUnderscore)
            *const_cast<char*>(p) = '_';
    }
    if ((c == '@' || c == '#') && !(flags & kAllowRevChars)) {
        Refuse(e, MsgIdentifier::RevisionChars, id);
        return false;
    }
    if (c == '/') {
        if (!(flags & kAllowSlash)) {
            Refuse(e, MsgIdentifier::Slashes, id);
            return false;
        }
        if (!(flags & kNoPathChecks)) {
            // The slash at the very start may be followed by another, which admits the opening of
            // "//a/b". The second slash has no such exemption, so "///a" is refused, as is
            // "//a//b".
            bool atStart = p == id.Text();
            if (p + 1 == end || (p[1] == '/' && !atStart))
                Refuse(e, MsgIdentifier::NullDirectory, id);
            if (IsRelativeComponent(p + 1, end)) {
                Refuse(e, MsgIdentifier::RelativePath, id);
                return false;
            }
        }
    }
    if (!(flags & kAllowWildcards)) {
        // The length is tested first, so the look ahead stays within the identifier.
        bool dots = c == '.' && end - p >= 3 && p[1] == '.' && p[2] == '.';
        // With kRefusePercent a "%%" is not reported as a wildcard but falls through to the
        // Percent message below.
        bool percents = (flags & kPercentPercentIsWild) && !(flags & kRefusePercent) && c == '%' &&
                        end - p >= 2 && p[1] == '%';
        if (c == '*' || dots || percents) {
            Refuse(e, MsgIdentifier::Wildcards, id);
            return false;
        }
    }
    if (c == '%' && (flags & kRefusePercent)) {
        Refuse(e, MsgIdentifier::Percent, id);
        return false;
    }
    if (c == ',' && (flags & kRefuseCommas)) {
        Refuse(e, MsgIdentifier::Commas, id);
        return false;
    }
    if (c == '=' && (flags & kRefuseEquals)) {
        Refuse(e, MsgIdentifier::Equals, id);
        return false;
    }
    return true;
}

}  // namespace

// Returns the length in bytes whether or not the identifier passed; the verdict is in `e`, which
// the caller has to test.
int StrUtil::CheckIdentifier(const StrPtr& id, int flags, Error* e) {
    int length = id.Length();
    // The limit is a setting read on each call, and a length equal to it still passes.
    if (length > SettingsTable::Value(TuneDmMaxkey)) {
        e->Set(MsgIdentifier::TooLong);
        return length;
    }
    // This is a comparison and not a bit test: together with any other flag the full checks run.
    if (flags == kLengthOnly)
        return length;

    const char* p = id.Text();
    const char* end = p + length;
    if (length > 0 && p[0] == '-' && !(flags & kAllowDashAndNumeric)) {
        Refuse(e, MsgIdentifier::InitialDash, id);
        return length;
    }
    if (length == 0 && !(flags & kAllowEmpty)) {
        e->Set(MsgIdentifier::Empty);
        return length;
    }

    // The byte tests walk the identifier as a C string; a NUL before its
    // end is judged afterwards.
    const char* q = p;
    // An empty identifier, where allowed, must not count as purely numeric.
    bool allDigits = length > 0;
    for (; q < end && *q; ++q) {
        unsigned char c = static_cast<unsigned char>(*q);
        if (c < '0' || c > '9')
            allDigits = false;
        // Bytes of multibyte characters pass untested, but they have already cleared allDigits
        // above.
        if (c >= 0x80)
            continue;
        if (!CheckIdentifierByte(id, q, end, flags, e))
            return length;
    }
    // The loop stopped at a NUL, so digits in front of it do not make a numeric name; the NUL is
    // reported instead, unless kNoNulCheck is set.
    if (q < end)
        allDigits = false;

    if (allDigits && !(flags & (kAllowNumeric | kAllowDashAndNumeric))) {
        Refuse(e, MsgIdentifier::Numeric, id);
        return length;
    }
    if (q < end && !(flags & kNoNulCheck))
        Refuse(e, MsgIdentifier::EmbeddedNull, id);
    return length;
}

// ------------------------------------------------------------ miscellaneous

void StrUtil::DumpBytes(const StrPtr& data) {
    StrBuf line;
    for (int i = 0; i < data.Length(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // Bytes outside printable ASCII appear as "<hh>", so "a\n" prints as "a<0a>". A NUL
        // becomes "<00>" and therefore cannot cut the "%s" output short.
        if (c >= 0x20 && c < 0x7f) {
            line.Append(reinterpret_cast<const char*>(&c), 1);
        } else {
            char hex[4] = {'<', kHexLower[c >> 4], kHexLower[c & 0xf], '>'};
            line.Append(hex, 4);
        }
    }
    DebugLevels::Print("%s\n", line.Text());
}

unsigned StrUtil::Hash(const StrPtr& text, unsigned modulus) {
    // The sum wraps at 32 bits by unsigned arithmetic, and bytes are taken as unsigned, so the
    // result is the same on all hosts. "ab" gives 97 * 293 + 98 = 28519, and with a modulus of 100
    // the result is 19.
    uint32_t h = 0;
    for (int i = 0; i < text.Length(); ++i)
        h = h * 293u + static_cast<unsigned char>(text[i]);
    // A modulus of 0 asks for no reduction rather than a division by zero.
    return modulus ? h % modulus : h;
}
