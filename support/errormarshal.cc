// The three forms in which an Error crosses a process boundary: binary form 2,
// decimal-text form 1 and the dictionary form of RPC messages.
#include <cstring>

#include "support/error.h"
#include "support/errorrecord.h"
#include "support/strdict.h"
#include "support/strutil.h"

namespace {

const char kWalkOffsetName[] = "errorMarshall2WalkOffset";

// Codes in form 1 lose their argument-count bits.
constexpr unsigned kArgCountBits = 0x0f000000u;

// A borrowed format must end inside the input; one that would run past it
// (a malformed peer) reads as empty rather than being read beyond its end.
const char* BorrowedFormat(const StrPtr& format, const char* inputEnd) {
    const char* p = format.Text();
    if (p + format.Length() < inputEnd && p[format.Length()] == 0) return p;
    if (format.Length() && std::memchr(p, 0, size_t(format.Length()))) return p;
    return "";
}

// Decimal value of a dictionary text, read no further than its length.
unsigned ParseCode(const StrPtr& text) {
    unsigned value = 0;
    for (int i = 0; i < text.Length() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + unsigned(text[i] - '0');
    return value;
}

// A walk offset: all decimal digits and inside a text of `length` bytes, else -1. A peer
// names it, so neither a sign nor a value past the text (which an int would take for a
// negative one) may move the walk outside the format.
int64_t WalkOffset(const StrPtr& text, size_t length) {
    if (text.Length() == 0) return -1;
    uint64_t value = 0;
    for (int i = 0; i < text.Length(); ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + unsigned(text[i] - '0');
        if (value >= length) return -1;
    }
    return int64_t(value);
}

bool IsMessageVariable(const StrPtr& name) {
    return name == StrPtr("func") || name.StartsWith("code", 4) || name.StartsWith("fmt", 3);
}

// Form 1 argument substitution: "%%" is one '%', any other '%' and the
// character after it take the next argument while arguments last; from the
// first one that finds none the rest is copied as it stands.
void SubstituteArguments(StrBuf& out, const char* text, const char* args, const char* argsEnd) {
    const char* p = text;
    while (*p) {
        if (*p != '%' || !p[1]) {
            out.Append(p++, 1);
            continue;
        }
        if (p[1] == '%') {
            out.Append("%", 1);
            p += 2;
            continue;
        }
        if (args >= argsEnd) {
            out.Append(p);
            return;
        }
        int n = int(strnlen(args, size_t(argsEnd - args)));
        out.Append(args, n);
        args += n + 1;
        p += 2;
    }
}

}  // namespace

ErrorRecord* Error::ResetForRead(int formatMode) {
    severity = E_EMPTY;
    generic = 0;
    ErrorRecord* r = Record();
    r->count = 0;
    r->own.Clear();
    r->dict = &r->own;
    r->text.Clear();
    r->walk = nullptr;
    r->formatMode = formatMode;
    return r;
}

// --- form 2 ------------------------------------------------------------------

void Error::WriteWireV2(StrBuf* out) const {
    StrUtil::PackInt32(*out, uint32_t(severity));
    if (severity == E_EMPTY || !record) return;
    StrUtil::PackInt32(*out, uint32_t(generic));
    StrUtil::PackInt32(*out, uint32_t(record->count));
    for (int i = 0; i < record->count; ++i) {
        const char* format = record->ids[i].format ? record->ids[i].format : "";
        int n = int(std::strlen(format));
        StrUtil::PackInt32(*out, record->ids[i].code);
        StrUtil::PackInt32(*out, uint32_t(n));
        StrUtil::AppendUpToNul(*out, format, n + 1);
    }
    StrPtr name, value;
    for (int i = 0; record->dict->GetAt(i, &name, &value); ++i) {
        StrUtil::PackCounted(*out, StrPtr(name));
        StrUtil::PackCounted(*out, StrPtr(value));
    }
    // The pending position goes straight to the output: storing it in a full
    // dictionary would overwrite (and then remove) the error's last argument.
    if (record->walk && record->count) {
        const char* newest = record->ids[record->count - 1].format;
        StrBuf offset;
        offset.AppendInt(record->walk - newest);
        StrUtil::PackCounted(*out, StrPtr(kWalkOffsetName));
        StrUtil::PackCounted(*out, offset);
    }
}

void Error::ReadWireV2(const StrPtr& in) {
    ErrorRecord* r = ResetForRead(2);
    const char* end = in.Text() + in.Length();
    StrPtr cursor(in.Text(), in.Length());
    severity = int(StrUtil::UnpackInt32(cursor));
    if (severity == E_EMPTY) return;
    generic = int(StrUtil::UnpackInt32(cursor));
    int count = int(StrUtil::UnpackInt32(cursor));
    for (int i = 0; i < count && cursor.Length() > 0; ++i) {
        unsigned code = StrUtil::UnpackInt32(cursor);
        StrPtr format;
        StrUtil::UnpackCountedRef(cursor, format);
        char nul;
        StrUtil::CopyOutUpToNul(cursor, &nul, 1);
        // Messages beyond the twentieth are read past, not kept, so that
        // their bytes are not taken for variables.
        if (r->count < ErrorRecord::kMaxIds) r->ids[r->count++] = {code, BorrowedFormat(format, end)};
    }
    // The pending position is taken aside rather than stored, so that an
    // error with a full dictionary keeps every one of its arguments.
    StrPtr walkOffset;
    bool hasWalk = false;
    while (cursor.Length() > 0) {
        StrPtr name, value;
        StrUtil::UnpackCountedRef(cursor, name);
        StrUtil::UnpackCountedRef(cursor, value);
        if (name == StrPtr(kWalkOffsetName)) {
            walkOffset = value;
            hasWalk = true;
        } else {
            r->own.Store(name, value);
        }
    }
    if (hasWalk && r->count) {
        const char* newest = r->ids[r->count - 1].format;
        int64_t offset = WalkOffset(walkOffset, std::strlen(newest));
        if (offset >= 0) r->walk = newest + offset;
    }
}

// --- form 1 ------------------------------------------------------------------

void Error::WriteWireV1(StrBuf* out) const {
    StrUtil::AppendDecimalNul(*out, severity);
    if (severity == E_EMPTY || !record) return;
    StrUtil::AppendDecimalNul(*out, generic);
    StrUtil::AppendDecimalNul(*out, record->count);
    StrBuf block;
    for (int i = 0; i < record->count; ++i) {
        StrUtil::AppendDecimalNul(*out, int(record->ids[i].code & ~kArgCountBits));
        StrUtil::AppendDecimalNul(*out, block.Length());
        int start = block.Length();
        const char* format = record->ids[i].format ? record->ids[i].format : "";
        StrUtil::Expand(block, StrPtr(format), record->dict);
        block.DoublePercent(start);
        block.Append("", 1);
    }
    StrUtil::PackCountedDecimal(*out, block);
}

void Error::ReadWireV1(const StrPtr& in) {
    ErrorRecord* r = ResetForRead(1);
    StrPtr cursor(in.Text(), in.Length());
    severity = StrUtil::ParseDecimal(cursor);
    if (severity == E_EMPTY) return;
    generic = StrUtil::ParseDecimal(cursor);
    int count = StrUtil::ParseDecimal(cursor);
    int offsets[ErrorRecord::kMaxIds];
    int kept = 0;
    for (int i = 0; i < count && cursor.Length() > 0; ++i) {
        StrUtil::ParseDecimal(cursor);
        int offset = StrUtil::ParseDecimal(cursor);
        if (kept < ErrorRecord::kMaxIds) offsets[kept++] = offset;
    }
    StrPtr block;
    StrUtil::UnpackCountedDecimalRef(cursor, block);
    if (count <= 0) return;

    const char* begin = block.Text();
    const char* blockEnd = begin + block.Length();
    int starts[ErrorRecord::kMaxIds];
    for (int k = 0; k < kept; ++k) {
        starts[k] = r->text.Length();
        int offset = offsets[k];
        if (offset >= 0 && offset < block.Length()) {
            // The text and its arguments are NUL-terminated inside the block;
            // the arguments last until the next message's text or the end.
            const char* text = begin + offset;
            StrBuf copy(StrPtr(text, int(strnlen(text, size_t(blockEnd - text)))));
            const char* args = text + copy.Length() + 1;
            const char* argsEnd = blockEnd;
            if (k + 1 < kept && offsets[k + 1] > args - begin && offsets[k + 1] <= block.Length())
                argsEnd = begin + offsets[k + 1];
            if (args > argsEnd) args = argsEnd;
            StrBuf substituted;
            SubstituteArguments(substituted, copy.Text(), args, argsEnd);
            r->text.Append(&substituted);
            r->text.DoublePercent(starts[k]);
        }
        r->text.Append("", 1);
    }
    unsigned code = (unsigned(severity) << 28) | (unsigned(generic & 0xff) << 16);
    for (int k = 0; k < kept; ++k) r->ids[r->count++] = {code, r->text.Text() + starts[k]};
}

// --- the dictionary form -------------------------------------------------------

void Error::WriteToDict(StrDict* dict, int raw) const {
    if (severity == E_EMPTY || !record) return;
    for (int i = 0; i < record->count; ++i) {
        const char* format = record->ids[i].format ? record->ids[i].format : "";
        dict->SetVar(StrPtr("code"), i, (long long)record->ids[i].code);
        if (raw) {
            dict->SetVar(StrPtr("fmt"), i, StrPtr(format));
        } else {
            StrBuf stripped;
            StrUtil::StripLiteralMarkers(stripped, StrPtr(format));
            dict->SetVar(StrPtr("fmt"), i, stripped);
        }
    }
    StrPtr name, value;
    for (int i = 0; record->dict->GetAt(i, &name, &value); ++i)
        if (!IsMessageVariable(name)) dict->SetVar(name, value);
}

void Error::ReadFromDict(StrDict* dict) {
    ErrorRecord* r = ResetForRead(2);
    r->dict = dict;
    for (int i = 0; i < ErrorRecord::kMaxIds; ++i) {
        StrPtr* code = dict->GetVar(StrPtr("code"), i);
        if (!code) break;
        unsigned value = ParseCode(*code);
        StrPtr* format = dict->GetVar(StrPtr("fmt"), i);
        if (!format) break;
        MessageId id = {value, format->Text()};
        if (r->count == 0 || id.Severity() >= severity) {
            severity = id.Severity();
            generic = id.Generic();
        }
        r->ids[r->count++] = id;
    }
}
