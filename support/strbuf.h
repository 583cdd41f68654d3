// Byte strings: StrPtr is a view that owns nothing, StrBuf an owning, growable,
// always terminated buffer that most operations append their results to.
// A string belongs to one thread at a time; CaseMode is process-wide.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

// Case rule of the by-mode comparisons: 0 exact, 1 ASCII letters folded,
// 2 folded with the exact difference as tie-break. Atomic: the connections of
// a parallel transfer use it from threads of their own.
extern std::atomic<int> CaseMode;

class StrPtr {
public:
    StrPtr() : buffer(EmptyBuffer()), length(0) {}
    StrPtr(const char* text) : buffer(const_cast<char*>(text)), length(int(std::strlen(text))) {}
    StrPtr(const char* text, int len) : buffer(const_cast<char*>(text)), length(len) {}

    const char* Text() const { return buffer; }
    char* Value() const { return buffer; }
    int Length() const { return length; }
    bool IsEmpty() const { return length == 0; }
    char operator[](int i) const { return buffer[i]; }
    std::string_view View() const { return std::string_view(buffer, size_t(length)); }

    // Points the view at other bytes; the caller keeps them alive.
    void Set(const char* text) { Set(text, int(std::strlen(text))); }
    void Set(const char* text, int len) { buffer = const_cast<char*>(text); length = len; }
    void Set(const StrPtr& s) { buffer = s.buffer; length = s.length; }

    bool operator==(const StrPtr& o) const { return length == o.length && std::memcmp(buffer, o.buffer, size_t(length)) == 0; }
    bool operator==(const char* o) const { return std::strcmp(buffer, o) == 0; }

    bool StartsWith(const char* bytes, int n) const;
    bool EndsWith(const char* bytes, int n) const;
    bool IsNumeric(bool allowFraction = false) const;
    int64_t Atoi64() const { return ParseInteger(buffer); }
    int Atoi() const { return int(ParseInteger(buffer)); }

    static int CompareNoCase(const char* a, const char* b);
    static int CompareNoCaseN(const char* a, const char* b, int n);
    static int CompareByMode(const char* a, const char* b);
    static int ComparePrefix(const char* a, const char* b);
    static int CompareCharByMode(int x, int y);
    static bool EqualCharByMode(int x, int y);
    static int CompareNatural(const char* a, const char* b);

    static int64_t ParseInteger(const char* text);
    static bool ParseInt64(const char* text, int64_t* out);
    static bool ParseInt64Lax(const char* text, int64_t* out);

    // Formatters write backwards so that their terminator is the byte just
    // before `end` (callers pass the end of a 24-byte buffer) and return the start.
    static char* FormatInt(int64_t value, char* end);
    static char* FormatHex(unsigned value, char* end);
    static char* FormatHex(uint64_t value, char* end);
    static char* FormatSize(int64_t value, char* end, int base);

    static char* EmptyBuffer();

protected:
    char* buffer;
    int length;
};

class StrBuf : public StrPtr {
public:
    StrBuf() : size(0) {}
    StrBuf(const char* text) : size(0) { Append(text); }
    StrBuf(const StrPtr& s) : size(0) { Append(&s); }
    StrBuf(const StrBuf& s) : StrPtr(), size(0) { Append(&s); }
    StrBuf(StrBuf&& s) noexcept;
    StrBuf& operator=(const StrBuf& s) { if (this != &s) Set(&s); return *this; }
    StrBuf& operator=(const StrPtr& s) { Set(&s); return *this; }
    StrBuf& operator=(const char* s) { Set(s); return *this; }
    StrBuf& operator=(StrBuf&& s) noexcept;
    ~StrBuf();

    unsigned Size() const { return size; }

    void Clear() { length = 0; if (size) buffer[0] = 0; }
    void Set(const char* text) { Set(text, int(std::strlen(text))); }
    // A source that starts this buffer's own text (a prefix of it) is only cut
    // to length: Clear's terminator would otherwise overwrite its first byte.
    void Set(const char* text, int len) {
        if (text == buffer && size && len >= 0 && len <= length) {
            length = len;
            buffer[length] = 0;
            return;
        }
        Clear();
        Append(text, len);
    }
    void Set(const StrPtr* s) { if (s != this) Set(s->Text(), s->Length()); }
    void Set(const StrPtr& s) { Set(&s); }
    // Takes over `text`, a malloc'd, NUL-terminated text of `len` bytes, which the
    // buffer frees from then on; what the buffer held is freed now.
    void Adopt(char* text, int len);

    void Append(const char* text) { Append(text, int(std::strlen(text))); }
    void Append(const char* text, int len);
    void Append(const StrPtr* s) { Append(s->Text(), s->Length()); }
    void Append(const StrPtr& s) { Append(s.Text(), s.Length()); }
    void AppendDisjoint(const char* text) { AppendDisjoint(text, int(std::strlen(text))); }
    void AppendDisjoint(const char* text, int len);
    void AppendDisjoint(const StrPtr* s) { AppendDisjoint(s->Text(), s->Length()); }
    void AppendExact(const char* text) { AppendExact(text, int(std::strlen(text))); }
    void AppendExact(const char* text, int len);
    void AppendExact(const StrPtr* s) { AppendExact(s->Text(), s->Length()); }
    void AppendExactDisjoint(const char* text) { AppendExactDisjoint(text, int(std::strlen(text))); }
    void AppendExactDisjoint(const char* text, int len);
    void AppendExactDisjoint(const StrPtr* s) { AppendExactDisjoint(s->Text(), s->Length()); }

    // Decimal text of a number, appended.
    void AppendInt(int64_t value);
    StrBuf& operator<<(const char* s) { Append(s); return *this; }
    StrBuf& operator<<(const StrPtr& s) { Append(&s); return *this; }
    StrBuf& operator<<(const StrPtr* s) { Append(s); return *this; }
    StrBuf& operator<<(int v) { AppendInt(v); return *this; }
    StrBuf& operator<<(long v) { AppendInt(v); return *this; }
    StrBuf& operator<<(long long v) { AppendInt(v); return *this; }
    StrBuf& operator<<(unsigned v) { AppendInt(v); return *this; }

    void Extend(char c);
    char* Alloc(int n);
    // Alloc for a size that a peer names: null, with the text unchanged, when the memory
    // cannot be had, where Alloc would end the process.
    char* TryAlloc(int n);
    void Terminate() { buffer[length] = 0; }
    void SetLength(int n) { length = n; }
    void SetEnd(const char* end) { length = int(end - buffer); }

    // Grows the allocation to hold `length` bytes (set by the caller,
    // terminator included), keeping the first `keep` bytes of the old text.
    // False, with the old allocation kept, when the memory cannot be had.
    bool Grow(int keep);
    bool ReallocExact(int keep);
    void Fill(const char* c, int n);
    void TrimTrailingBlanks();
    void TrimBlanks();
    // Doubles every '%' from byte `from` on, making the text a literal format.
    void DoublePercent(int from);

    void CompressPrefix(const StrPtr& reference);
    void ExpandPrefix(const StrPtr& reference);
    int CompressSuffix(const StrPtr& reference, const char* marker);
    int ExpandSuffix(const StrPtr& reference, const char* marker);

private:
    // Makes room for `n` more bytes after the current text plus a terminator;
    // false (nothing changed) when the total would pass the size limit, or when
    // the memory cannot be had and `mayFail` is set (else the process ends).
    bool Reserve(int n, bool exact, bool mayFail = false);
    void Release();

    unsigned size;
};

// A plain byte buffer of exactly `length` bytes, for buffered files.
struct ByteBuffer {
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();
    void Resize(unsigned n);

    char* data = nullptr;
    unsigned length = 0;
};
