// Stateless string operations shared by the whole system: splitting, message
// placeholders, hex/base64/percent encodings, wire packing and path helpers.
// Outputs belong to the caller; any thread may call, except that the
// character-set query is installed once at start-up.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;
class StrDict;
class StrBufDict;

struct MessageId;

// Messages of the identifier check.
struct MsgIdentifier {
    static const MessageId TooLong;
    static const MessageId InitialDash;
    static const MessageId Empty;
    static const MessageId NonPrintable;
    static const MessageId Whitespace;
    static const MessageId RevisionChars;
    static const MessageId Slashes;
    static const MessageId NullDirectory;
    static const MessageId RelativePath;
    static const MessageId Wildcards;
    static const MessageId Percent;
    static const MessageId Commas;
    static const MessageId Equals;
    static const MessageId Numeric;
    static const MessageId EmbeddedNull;
};

class StrUtil {
public:
    // Splitting. The words are NUL-terminated pieces of `store`, which is
    // sized once to the input length plus one so that the pointers stay
    // valid for as long as the caller leaves the store alone.
    static int SplitBlank(StrBuf& store, const char* text, char** words, int max);
    static int SplitWords(StrBuf& store, const char* text, char** words, int max, char separator);
    static int SplitQuoted(StrBuf& store, const StrPtr& text, char** words, int max, Error* e);
    static int SplitLines(char*& text, char** lines, int max);

    // Message formats: "%name%", "%%", literal "%'...'%" and optional
    // "[...%name%...|...]" sections.
    static void Expand(StrBuf& out, const StrPtr& format, StrDict* values);
    static void ExpandWithFallback(StrBuf& out, const StrPtr& text, StrBufDict* values,
                                   StrBufDict* missing);
    static void NumberPlaceholders(StrBuf& out, const StrPtr& format, int n);
    static void StripLiteralMarkers(StrBuf& out, const StrPtr& format);

    // Case and characters.
    static void Lower(StrBuf& text);
    static void Upper(StrBuf& text);
    static void CapitalizeFirst(StrPtr& text);
    static void ReplaceChar(StrBuf& text, char from, char to);
    static void ReplaceAll(StrBuf& out, const StrPtr& text, const StrPtr& from, const StrPtr& to);
    static void IndentLines(StrBuf& out, const StrPtr& text);
    static void LfToCrLf(const StrPtr& text, StrBuf& out);
    static void TrimLineEnd(StrBuf& text);
    static void PrintableCopy(const StrPtr& text, StrBuf& out);
    static void WildcardToMapSyntax(StrBuf& out, const StrPtr& text);

    // Hex and unpadded base64. Decoders never validate: a character outside
    // the alphabet decodes as the digit 0.
    static void HexEncode(const void* data, int length, StrBuf& out);
    static void HexEncode(const StrPtr& data, StrBuf& out);
    static void HexEncodeLower(const void* data, int length, StrBuf& out);
    static void HexEncodeLower(const StrPtr& data, StrBuf& out);
    static char HexDigitLower(int nibble);
    static void HexDecode(const char* hex, char* out, int bytes);
    static void HexDecode(const StrPtr& hex, StrBuf& out);
    static bool IsHex32(const StrPtr& text);
    static bool IsHexDigest(const StrPtr& text);
    static int Base64Length(int n);
    static void Base64Encode(const void* data, int n, StrBuf& out);
    // Returns the number of bytes written to `out`.
    static int Base64Decode(const char* text, char* out, int length);

    // Percent encoding (upper-case hex digits).
    static void PercentEncode(const StrPtr& text, StrBuf& out, int encodePercent, int alnumOnly);
    static void PercentDecode(const StrPtr& text, StrBuf& out);
    static void EncodeChars(const StrPtr& text, StrBuf& out, const char* set);
    static void EncodeSpecialChars(const StrPtr& text, StrBuf& out);
    static void DecodeChars(const StrPtr& text, StrBuf& out, const char* set);
    static void DecodeSpecialChars(const StrPtr& text, StrBuf& out);
    static void UnescapePositional(const StrPtr& text, StrBuf& out);

    // Little-endian and decimal packing. A cursor is a StrPtr whose start and
    // length move forward as it is read; a short cursor yields 0 or an empty
    // string and gives up only the bytes it holds.
    static void PackInt32(StrBuf& out, uint32_t value);
    static void PackPointer(StrBuf& out, const void* pointer);
    static void PackVarLen(StrBuf& out, uint64_t value);
    static uint64_t UnpackVarLen(StrPtr& cursor);
    static void PackCounted(StrBuf& out, const StrPtr& text);
    static void AppendUpToNul(StrBuf& out, const void* data, int length);
    static void AppendDecimalNul(StrBuf& out, int value);
    static void PackCountedDecimal(StrBuf& out, const StrPtr& text);
    static uint32_t UnpackInt32(StrPtr& cursor);
    static uint64_t UnpackInt64(StrPtr& cursor);
    static int ParseDecimal(StrPtr& cursor);
    static void UnpackCounted(StrPtr& cursor, StrBuf& out);
    static void UnpackCountedRef(StrPtr& cursor, StrPtr& out);
    static void UnpackCountedDecimal(StrPtr& cursor, StrBuf& out);
    static void UnpackCountedDecimalRef(StrPtr& cursor, StrPtr& out);
    static void CopyOutUpToNul(StrPtr& cursor, char* out, int length);
    static void CopyOut(StrPtr& cursor, StrPtr& out);

    // Characters of the current character set (a byte each when there is none).
    static int CharCount(const StrPtr& text);
    static void TakeChars(const StrPtr& cursor, StrBuf& out, int n);
    static int Utf8ValidLength(const StrPtr& text);
    // Appends the words joined by `separator` within about `width`
    // characters: long words lose their middle, the words that no longer fit
    // become "(n)", the last word is always whole. No words: nothing.
    static void ElideWords(StrBuf& out, int count, const StrPtr* words, int width, char separator,
                           const char* encodeSet);

    // The character-set module sits above this library, so it hands over
    // its query for the current set id here; until then there is no current
    // set and a character is a byte.
    static void SetCharSetQuery(int (*query)());
    static int CurrentCharSet();

    // Paths and names.
    static void FileExtension(const StrPtr& path, StrBuf& out);
    static void UrlHost(const char* text, StrBuf& out);
    static int PathPrefix(const char* path, int n, StrBuf& out);
    static void CommonPrefix(StrBuf& acc, int& diverged, const StrPtr& path);
    // Returns the identifier's length; failures go to `e`. With flag 0x01
    // blanks are replaced in place, in the caller's bytes.
    static int CheckIdentifier(const StrPtr& id, int flags, Error* e);

    // Miscellaneous.
    // One debug line: printable bytes as they are, others as "<hh>".
    static void DumpBytes(const StrPtr& data);
    // h * 293 + byte over 32 bits, reduced by `modulus` (0: not reduced).
    static unsigned Hash(const StrPtr& text, unsigned modulus);
};
