/*
 * Collects messages with their variables and renders them as text. The ids, the dictionary and any
 * owned format text live in a record made on first need, while severity and generic sit in the
 * Error itself; at E_EMPTY the next added or merged message starts the record afresh. Adding a
 * message points the record's walk at its format, and each AddArg fills the next placeholder from
 * there, so arguments must follow their message in order. One dictionary serves all the messages
 * when FormatText expands them.
 */
#include "support/error.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support/errorrecord.h"
#include "support/strdict.h"
#include "support/strutil.h"

// The two formats differ in their placeholder names because all messages of an Error share one
// dictionary: with equal names, the arguments of a second system error would overwrite those of
// the first.
const MessageId MsgOs::Sys = {MakeMessageCode(E_FAILED, 3, 33, 0, 1), "%operation%: %arg%: %errmsg%"};
const MessageId MsgOs::Sys2 = {MakeMessageCode(E_FAILED, 3, 33, 0, 9), "%operation2%: %arg2%: %errmsg2%"};

Error::~Error() { delete record; }

// The table has five names, so E_FATAL may be 4 at most; a value out of range reads as "error".
const char* Error::SeverityName(int s) {
    static const char* const names[] = {"empty", "info", "warning", "error", "error"};
    return (s >= 0 && s <= E_FATAL) ? names[s] : "error";
}

ErrorRecord* Error::Record() {
    if (!record) record = new ErrorRecord;
    return record;
}

// --- adding messages and arguments -------------------------------------------

void Error::StoreMessage(const MessageId& id) {
    ErrorRecord* r = Record();
    if (severity == E_EMPTY) {
        r->own.Clear();
        r->dict = &r->own;
        r->formatMode = 0;
        r->text.Clear();
        r->count = 0;
        severity = id.Severity();
        generic = id.Generic();
        r->ids[r->count++] = id;
    } else {
        // An equal severity takes over too, so generic comes from the newest of the gravest
        // messages.
        if (id.Severity() >= severity) {
            severity = id.Severity();
            generic = id.Generic();
        }
        // In a full record the newest message replaces the one in the last slot; the older ones
        // before it stay.
        if (r->count == ErrorRecord::kMaxIds) r->ids[ErrorRecord::kMaxIds - 1] = id;
        else r->ids[r->count++] = id;
    }
    r->walk = r->ids[r->count - 1].format;
}

Error& Error::AddMessage(const MessageId& id) {
    StoreMessage(id);
    return *this;
}

// The variables replace the whole dictionary, so messages already held are expanded from them as
// well. A null vars leaves the dictionary empty.
Error& Error::AddMessage(const MessageId& id, StrDict* vars) {
    // The variables may be this error's own dictionary, which is emptied
    // below: they are copied out first.
    BufferDict copy;
    StrPtr name, value;
    for (int i = 0; vars && vars->GetAt(i, &name, &value); ++i) copy.Store(name, value);
    StoreMessage(id);
    ErrorRecord* r = record;
    r->own.Clear();
    r->dict = &r->own;
    for (int i = 0; copy.GetAt(i, &name, &value); ++i) r->own.Store(name, value);
    return *this;
}

// Stores value under the name of the next placeholder and moves walk past it. With "%operation%:
// %arg%: %errmsg%" the first call stores "operation" and leaves walk at ": %arg%...", so the
// second finds "arg". Once no placeholder is left, walk becomes null and further arguments are
// dropped.
void Error::FillNextArg(const StrPtr& value) {
    if (!record || !record->walk) return;
    const char* p = record->walk;
    for (;;) {
        p = std::strchr(p, '%');
        if (!p) {
            record->walk = nullptr;
            return;
        }
        if (p[1] == '\'') {
            // A literal section "%'...'%" holds no placeholder.
            const char* close = std::strstr(p + 2, "'%");
            if (!close) {
                record->walk = nullptr;
                return;
            }
            p = close + 2;
            continue;
        }
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        const char* nameEnd = std::strchr(p + 1, '%');
        if (!nameEnd) {
            record->walk = nullptr;
            return;
        }
        StrPtr name(p + 1, int(nameEnd - p - 1));
        // A name that starts with "!" uses up its argument without storing it.
        if (name.Length() == 0 || name[0] != '!') record->dict->Store(name, value);
        record->walk = nameEnd + 1;
        return;
    }
}

Error& Error::AddArg(const StrPtr& value) {
    FillNextArg(value);
    return *this;
}

Error& Error::AddArg(const char* value) {
    FillNextArg(StrPtr(value ? value : ""));
    return *this;
}

Error& Error::AddSigned(int64_t value) {
    char digits[24];
    FillNextArg(StrPtr(StrPtr::FormatInt(value, digits + sizeof digits)));
    return *this;
}

Error& Error::AddUnsigned(uint64_t value) {
    char digits[24];
    char* p = digits + sizeof digits - 1;
    *p = 0;
    // Digits are written from the end backwards: 305 gives 5, 0, 3. Testing after the first digit
    // makes 0 come out as "0", and the largest 64-bit value has 20 digits, which fits.
    do {
        *--p = char('0' + value % 10);
        value /= 10;
    } while (value);
    FillNextArg(StrPtr(p));
    return *this;
}

// --- formatting --------------------------------------------------------------------

void Error::FormatText(int index, StrBuf* out, int flags) const {
    if (severity == E_EMPTY || !record) return;
    // Informational text is appended to what out already holds; for other severities the old text
    // is replaced.
    if (severity != E_INFO) out->Clear();
    // A negative index means all messages, newest first: with three held, i runs 2, 1, 0 with a
    // newline between them. Otherwise first and last are both index and one message is written.
    int first = index < 0 ? record->count - 1 : index;
    int last = index < 0 ? 0 : index;
    if (first >= record->count || last < 0) return;
    for (int i = first; i >= last; --i) {
        if (flags & EF_CODE) {
            out->AppendInt(record->ids[i].UniqueCode());
            out->Append(":");
        }
        if (flags & EF_INDENT) out->Append("\t");
        const StrPtr* localized = nullptr;
        if (!(flags & EF_PLAIN)) {
            char name[32];
            // A variable "lfmt0", "lfmt1" and so on, numbered by the message's position, replaces
            // that message's own format unless EF_PLAIN is given.
            std::snprintf(name, sizeof name, "lfmt%d", i);
            localized = record->dict->GetVar(name);
        }
        StrPtr format = localized ? *localized : StrPtr(record->ids[i].format);
        StrUtil::Expand(*out, format, record->dict);
        if (i != last || (flags & EF_NEWLINE)) out->Append("\n");
    }
}

// --- queries -----------------------------------------------------------------------

const MessageId* Error::GetId(int i) const {
    if (!record || i < 0 || i >= record->count) return nullptr;
    return &record->ids[i];
}

int Error::GetIdCount() const { return record ? record->count : 0; }

bool Error::HasId(const MessageId& id) const {
    // The severity has to be tested as well, since CopyFrom an empty error sets E_EMPTY but leaves
    // the old ids in the record.
    if (severity == E_EMPTY || !record) return false;
    for (int i = 0; i < record->count; ++i)
        if (record->ids[i].UniqueCode() == id.UniqueCode()) return true;
    return false;
}

// The table must end with a row whose first id has a unique code of 0. Rows are tried in table
// order, so an earlier row wins whatever the order of the messages. The result points into the
// caller's table.
const MessageId* Error::FindMapped(const MessageId table[][2]) const {
    if (!record) return nullptr;
    for (int t = 0; table[t][0].UniqueCode() != 0; ++t)
        for (int i = 0; i < record->count; ++i)
            if (record->ids[i].code == table[t][0].code) return &table[t][1];
    return nullptr;
}

StrDict* Error::GetDict() const { return record ? record->dict : nullptr; }

void Error::LimitIds() {
    // Ids are stored in the order they were added, so the oldest eight stay; severity and generic
    // are not recomputed.
    if (record && record->count > 8) record->count = 8;
}

// --- copying and merging -------------------------------------------------------

// Makes `r` own every format of its messages that does not come from a
// catalogue: they are concatenated into r->text and re-pointed there.
void Error::OwnFormats(ErrorRecord* r, const ErrorRecord* from) const {
    // With both modes 0 the formats are catalogue constants, which can be shared as plain
    // pointers.
    if (from->formatMode == 0 && r->formatMode == 0) return;
    StrBuf text;
    int offsets[ErrorRecord::kMaxIds];
    // The pending walk moves with the format it lies in, which after a Merge
    // need no longer be the newest; one found in none of them would be left
    // pointing into the text about to be replaced, so it is dropped.
    int walkIndex = -1;
    std::ptrdiff_t walkOffset = 0;
    const auto at = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
    for (int i = r->count - 1; r->walk && i >= 0 && walkIndex < 0; --i) {
        const char* f = r->ids[i].format;
        // The upper bound is inclusive because walk rests on the terminating null once a
        // placeholder at the very end is filled: for "%arg%" that is offset 5. Addresses are
        // compared as integers since the pointers may belong to different arrays.
        if (f && at(r->walk) >= at(f) && at(r->walk) <= at(f) + std::strlen(f)) {
            walkIndex = i;
            walkOffset = r->walk - f;
        }
    }
    // The new text is built apart because the old formats may lie in r->text itself. Offsets are
    // kept instead of pointers, as the buffer can move while it grows. Formats "ab" and "cde"
    // start at 0 and 3, each with its own terminator.
    for (int i = 0; i < r->count; ++i) {
        offsets[i] = text.Length();
        text.Append(r->ids[i].format);
        text.Extend(0);
    }
    r->text = std::move(text);
    for (int i = 0; i < r->count; ++i) r->ids[i].format = r->text.Text() + offsets[i];
    r->formatMode = 1;
    r->walk = walkIndex >= 0 ? r->ids[walkIndex].format + walkOffset : nullptr;
}

void Error::CopyFrom(const Error& other) {
    // Copying onto itself would clear the dictionary before it is read.
    if (this == &other) return;
    severity = other.severity;
    generic = other.generic;
    if (other.severity == E_EMPTY || !other.record) return;
    ErrorRecord* r = Record();
    const ErrorRecord* from = other.record;
    r->own.Clear();
    StrPtr name, value;
    for (int i = 0; from->dict->GetAt(i, &name, &value); ++i) r->own.Store(name, value);
    r->dict = &r->own;
    r->count = from->count;
    r->formatMode = from->formatMode;
    for (int i = 0; i < from->count; ++i) r->ids[i] = from->ids[i];
    r->walk = from->walk;
    // Until here the ids and walk still point at the other error's formats; this moves them into
    // r->text if those formats are owned, so that the copy can outlive its source.
    OwnFormats(r, from);
}

void Error::Rebuild() {
    if (!record) return;
    if (record->dict != &record->own) {
        BufferDict copy;
        StrPtr name, value;
        for (int i = 0; record->dict->GetAt(i, &name, &value); ++i) copy.Store(name, value);
        record->own = copy;
        record->dict = &record->own;
    }
    // Setting the mode first keeps OwnFormats from returning early, so catalogue formats are
    // copied too.
    record->formatMode = 1;
    OwnFormats(record, record);
}

void Error::Merge(const Error& other, bool dedupe) {
    if (other.severity == E_EMPTY || !other.record) return;
    ErrorRecord* r = Record();
    if (severity == E_EMPTY) {
        r->own.Clear();
        r->dict = &r->own;
        r->count = 0;
        r->formatMode = 0;
        r->walk = nullptr;
    }
    const ErrorRecord* from = other.record;
    // Messages that no longer fit are dropped here, whereas StoreMessage overwrites the last slot.
    for (int i = 0; i < from->count && r->count < ErrorRecord::kMaxIds; ++i) {
        bool seen = false;
        for (int j = 0; dedupe && j < r->count && !seen; ++j)
            seen = r->ids[j].code == from->ids[i].code && r->ids[j].format == from->ids[i].format;
        if (!seen) r->ids[r->count++] = from->ids[i];
    }
    StrPtr name, value;
    // For a name that both errors use, the merged value wins, also in the messages that were here
    // before.
    for (int i = 0; from->dict->GetAt(i, &name, &value); ++i) r->dict->Store(name, value);
    if (from->formatMode || r->formatMode) {
        r->formatMode = 1;
        OwnFormats(r, from);
    }
    if (other.severity >= severity) {
        severity = other.severity;
        generic = other.generic;
    }
}

void Error::Dump(const char* label) const {
    std::printf("Error %s %p\n", label, static_cast<const void*>(this));
    std::printf("\tSeverity %d (%s)\n", severity, SeverityName(severity));
    if (severity == E_EMPTY || !record) return;
    std::printf("\tGeneric %d\n", generic);
    std::printf("\tCount %d\n", record->count);
    for (int i = 0; i < record->count; ++i) {
        const MessageId& m = record->ids[i];
        std::printf("\t\t%d: %d (sub %d sys %d gen %d args %d sev %d code %d)\n", i, int(m.code), m.SubCode(),
                    m.Subsystem(), m.Generic(), m.ArgCount(), m.Severity(), m.UniqueCode());
        std::printf("\t\t%d: %s\n", i, m.format);
    }
    StrPtr name, value;
    for (int i = 0; record->dict->GetAt(i, &name, &value); ++i)
        std::printf("\t\t%s = %s\n", name.Text(), value.Text());
}

// --- operating-system errors -----------------------------------------------------

void Error::AddOsError(const char* operation, const char* arg) {
    // errno is saved before anything else can change it and put back at the end, so the caller can
    // still test it. The three arguments fill the placeholders in order, for example "open", a
    // path and the system's text.
    int saved = errno;
    StrBuf text;
    ErrnoText(&text, saved);
    AddMessage(MsgOs::Sys).AddArg(operation).AddArg(arg).AddArg(text);
    errno = saved;
}

void Error::AddOsError2(const char* operation, const char* arg) {
    int saved = errno;
    StrBuf text;
    ErrnoText(&text, saved);
    AddMessage(MsgOs::Sys2).AddArg(operation).AddArg(arg).AddArg(text);
    errno = saved;
}

void Error::ErrnoText(StrBuf* out) { ErrnoText(out, errno); }

void Error::ErrnoText(StrBuf* out, int err) {
    char text[256];
    // This strerror_r returns the text, which need not be in the buffer passed, so the result is
    // used and not the array.
    out->Set(strerror_r(err, text, sizeof text));
}

// Successful calls need not reset errno, so this tells something about a call only if SetErrno(0)
// came before it.
int Error::ErrnoIsSet() { return errno != 0; }
int Error::GetErrno() { return errno; }
void Error::SetErrno(int err) { errno = err; }
