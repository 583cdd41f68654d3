// FileSys::DetectType: the type under which a file's content should be handled, decided from
// its Stat flags and one sample from its start. Conversions to UTF-8 come from the
// character-set layer through FileSys::sampleToUtf8; without it no converter exists.
#include <cctype>
#include <cstring>

#include "support/filesys.h"
#include "support/settingstable.h"
#include "support/strbuf.h"

int (*FileSys::sampleToUtf8)(int charSet, const char* in, int length, int roomPerByte, StrBuf* out) = nullptr;

namespace {

// A sample asked for from outside (a server's scan size) never allocates more than this.
constexpr int64_t kMaxSample = 16 << 20;

// Character-set ids of the content, as the character-set layer numbers them.
constexpr int kCsNone = 0, kCsUtf8 = 1, kCsUtf16NoBom = 3, kCsUtf8Bom = 18;

bool IsUtf16Family(int cs) { return cs == kCsUtf16NoBom || (cs >= 13 && cs <= 17); }
bool IsUtf32Family(int cs) { return cs >= 19 && cs <= 24; }

struct Signature {
    const char* bytes;
    int length;
};

// Formats that are compressed already; sending them compressed again gains nothing.
const Signature kCompressed[] = {
    {"\x47\x49\x46", 3},          // GIF
    {"\xFF\xD8\xFF\xEE", 4},      // JPEG
    {"\xFF\xD8\xFF\xE0", 4},      // JPEG (JFIF)
    {"\xFF\xD8\xFF\xE1", 4},      // JPEG (Exif)
    {"\x1F\x8B", 2},              // gzip
    {"\x50\x4B\x03\x04", 4},      // zip
    {"\xFF\x1F", 2},              // packed
    {"\x1F\x9D", 2},              // compress
};

bool StartsWith(const unsigned char* s, int n, const char* bytes, int length) {
    return n >= length && std::memcmp(s, bytes, size_t(length)) == 0;
}

// Well-formed UTF-8 (RFC 3629); a character cut by the end of the sample counts as valid.
bool ValidUtf8(const unsigned char* p, int n) {
    const unsigned char* end = p + n;
    while (p < end) {
        unsigned c = *p++;
        if (c < 0x80) continue;
        int more;
        unsigned low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) more = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        for (int i = 0; i < more; ++i, low = 0x80, high = 0xBF) {
            if (p == end) return true;
            if (*p < low || *p > high) return false;
            ++p;
        }
    }
    return true;
}

struct Sample {
    const unsigned char* s;
    int n;
    bool ctrl = false, nul = false, high = false;
    bool bomSeen = false;
    int r = FileTypeText;
};

void Scan(Sample* x) {
    for (int i = 0; i < x->n; ++i) {
        unsigned c = x->s[i];
        if (c == 0) x->nul = true;
        if (c & 0x80) x->high = true;
        else if (std::iscntrl(int(c)) && !std::isspace(int(c))) x->ctrl = true;
    }
}

constexpr int kBinary = -1;

int UnicodeDecision(const Sample& x) {
    if (x.high && SettingsTable::Value(TuneFilesysDetectutf8) == 1 && ValidUtf8(x.s, x.n)) return FileTypeUtf8;
    return SettingsTable::Value(TuneFilesysDetectunicode) ? FileTypeUnicode : FileTypeText;
}

// The sample read in a character set: text only when it converts and has at least one
// white-space character per 40 characters.
int TestInCharSet(const Sample& x, int cs, int answer) {
    StrBuf out;
    if (!FileSys::sampleToUtf8 || FileSys::sampleToUtf8(cs, reinterpret_cast<const char*>(x.s), x.n, 2, &out) != 0)
        return kBinary;
    int64_t chars = 0, spaces = 0;
    for (int i = 0; i < out.Length(); ++i) {
        unsigned c = static_cast<unsigned char>(out.Text()[i]);
        if ((c & 0xC0) != 0x80) ++chars;
        if (c < 0x80 && std::isspace(int(c))) ++spaces;
    }
    if (40 * spaces < chars) return kBinary;
    return answer == FileTypeUtf16 ? FileTypeUtf16 : UnicodeDecision(x);
}

int ByCharSet(const Sample& x, int cs) {
    const unsigned char* s = x.s;
    bool plain = !x.nul && !x.high && !x.ctrl;
    if (cs == kCsNone) return x.ctrl ? kBinary : x.r;
    if (cs == kCsUtf8 || cs == kCsUtf8Bom) {
        if (x.ctrl) return kBinary;
        if (!x.high || x.r != FileTypeText) return x.r;
        if (!ValidUtf8(s, x.n)) return FileTypeText;
        return UnicodeDecision(x);
    }
    if (IsUtf16Family(cs)) {
        if (plain || x.bomSeen) return x.r;
        if (StartsWith(s, x.n, "\xFF\xFE", 2) || StartsWith(s, x.n, "\xFE\xFF", 2)) return kBinary;
        if (x.n >= 2 && s[0] == 0 && s[1] == 0) return kBinary;
        return TestInCharSet(x, cs, FileTypeUnicode);
    }
    if (IsUtf32Family(cs)) {
        if (plain || x.bomSeen) return x.r;
        if (StartsWith(s, x.n, "\xFF\xFE\x00\x00", 4) || StartsWith(s, x.n, "\x00\x00\xFE\xFF", 4)) return UnicodeDecision(x);
        if (StartsWith(s, x.n, "\xFF\xFE", 2) || StartsWith(s, x.n, "\xFE\xFF", 2)) return kBinary;
        return TestInCharSet(x, cs, FileTypeUnicode);
    }
    // The 8-bit and double-byte sets.
    if (x.ctrl) return kBinary;
    if (x.bomSeen || !x.high) return x.r;
    StrBuf out;
    if (!FileSys::sampleToUtf8 || FileSys::sampleToUtf8(cs, reinterpret_cast<const char*>(s), x.n, 3, &out) != 0)
        return x.r;
    return UnicodeDecision(x);
}

int Classify(Sample& x, FileSys* f) {
    if (StartsWith(x.s, x.n, "%PDF-", 5)) return kBinary;
    if (StartsWith(x.s, x.n, "\xEF\xBB\xBF", 3)) {
        if (x.ctrl) return kBinary;
        x.r = SettingsTable::Value(TuneFilesysDetectutf8) > 0 && ValidUtf8(x.s, x.n) ? FileTypeUtf8 : FileTypeText;
        x.bomSeen = true;
    }
    bool utf16Bom = StartsWith(x.s, x.n, "\xFF\xFE", 2) || StartsWith(x.s, x.n, "\xFE\xFF", 2);
    if (utf16Bom && (x.n < 4 || x.s[2] || x.s[3])) {
        f->SetContentCharSet(kCsUtf16NoBom);
        StrBuf probe;
        if (!FileSys::sampleToUtf8 || FileSys::sampleToUtf8(kCsUtf16NoBom, "", 0, 2, &probe) < 0) return FileTypeUtf16;
        return TestInCharSet(x, kCsUtf16NoBom, FileTypeUtf16);
    }
    return ByCharSet(x, f->GetContentCharSet());
}

int BinaryResult(const Sample& x, bool exec) {
    if (exec) return FileTypeBinary | FileModExec;
    if (x.n >= 5)
        for (const Signature& sig : kCompressed)
            if (StartsWith(x.s, x.n, sig.bytes, sig.length)) return FileTypeBinary | FileModNoCompress;
    return FileTypeBinary;
}

}  // namespace

int FileSys::DetectType(int sampleSize) {
    int st = Stat();
    if (st == FileStatEmpty) return FileTypeMissing;  // the empty class stands for no file
    if (st & FileStatSymlink) return FileTypeSymlink;
    if (!(st & FileStatExists)) return FileTypeMissing;
    if (st & FileStatDirectory) return FileTypeDirectory;
    if (st & FileStatSpecial) return FileTypeSpecial;
    if (st & FileStatEmpty) return FileTypeEmpty;

    int want = DetectSampleSize(sampleSize, GetSize());
    Error own;
    Open(FileOpenRead, &own);
    if (own.Test()) return FileTypeUnreadable;
    ByteBuffer buffer;
    buffer.Resize(unsigned(want));
    int n = Read(buffer.data, int(want), &own);
    bool failed = own.Test() || n < 0;
    Close(&own);
    // A file that opened but cannot be read is not empty: a caller would send it as such.
    if (failed) return FileTypeUnreadable;
    if (n == 0) return FileTypeEmpty;
    return DetectTypeOf(buffer.data, n, st);
}

int FileSys::DetectSampleSize(int sampleSize, int64_t size) {
    if (sampleSize < 0 || SettingsTable::IsSet(TuneFilesysBinaryscan)) sampleSize = SettingsTable::Value(TuneFilesysBinaryscan);
    int64_t want = sampleSize;
    if (size > 0 && size < want) want = size;
    if (want > kMaxSample) want = kMaxSample;
    if (want < 1) want = 1;
    return int(want);
}

int FileSys::DetectTypeOf(const char* sample, int n, int st) {
    Sample x;
    x.s = reinterpret_cast<const unsigned char*>(sample);
    x.n = n;
    Scan(&x);
    bool exec = (st & FileStatExecutable) != 0;
    int r = Classify(x, this);
    return r == kBinary ? BinaryResult(x, exec) : r | (exec ? FileModExec : 0);
}
