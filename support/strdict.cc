/*
 * Builds a family of name-to-text dictionaries on a few virtual operations: store, look up,
 * remove, read by position and clear. The base class turns numbers and indexed names into text and
 * passes them to those operations, and it copies, dumps and loads through them too. Of the three
 * stores here, one keeps views of the caller's bytes, one owns growable strings in entries that it
 * reuses, and one packs everything into a single buffer addressed by offsets. Results of lookups
 * point into the dictionary's own storage, so a later change to the dictionary can alter or
 * invalidate them.
 */
#include "support/strdict.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "support/error.h"
#include "support/vararray.h"

const MessageId MsgDict::RequiredParameter = {
    MakeMessageCode(E_FATAL, 1, 33, 1, 9), "Required parameter '%arg%' not set!"};

namespace {

// Indexed names are built in a fixed buffer; a base name too long to leave
// room for the indices is cut rather than overflowing it.
constexpr int kIndexedNameSize = 64;

// Name "file" with index 3 gives "file3". The view points into `buf`, which the caller must keep
// until the name has been used.
StrPtr IndexedName(char (&buf)[kIndexedNameSize], const StrPtr& name, int i) {
    int n = std::snprintf(buf, sizeof buf, "%.*s%d", name.Length(), name.Text(), i);
    // snprintf returns the length the full text needed, not what it wrote, so 64 or more means the
    // text was cut to 63 bytes and a terminator.
    return StrPtr(buf, n < kIndexedNameSize ? n : kIndexedNameSize - 1);
}

// Name "rev" with 2 and 5 gives "rev2,5"; the comma keeps 1,23 apart from 12,3.
StrPtr IndexedName(char (&buf)[kIndexedNameSize], const StrPtr& name, int i, int j) {
    int n = std::snprintf(buf, sizeof buf, "%.*s%d,%d", name.Length(), name.Text(), i, j);
    return StrPtr(buf, n < kIndexedNameSize ? n : kIndexedNameSize - 1);
}

// Names compare as C strings do (up to the first NUL), but never past the
// stated length, so an unterminated view cannot be read beyond its end.
int TextLength(const StrPtr& s) {
    const void* nul = std::memchr(s.Text(), 0, size_t(s.Length()));
    return nul ? int(static_cast<const char*>(nul) - s.Text()) : s.Length();
}

// The key as a C string, measured once per search rather than once per entry.
struct Name {
    explicit Name(const StrPtr& key) : text(key.Text()), length(TextLength(key)) {}
    const char* text;
    int length;
};

// A stored name equals the key up to its first NUL when it holds the key's
// bytes and ends (or has a NUL) right after them; the key itself has no NUL
// in those bytes, so neither has a stored name that matches.
bool SameName(const StrPtr& stored, const Name& key) {
    // With key "ab", stored "ab" matches, and so does a four-byte stored name whose third byte is
    // NUL. "abc" fails on its third byte and "a" on its length, before memcmp could read past its
    // end.
    int len = stored.Length();
    if (len < key.length || (len > key.length && stored.Text()[key.length] != 0)) return false;
    return std::memcmp(stored.Text(), key.text, size_t(key.length)) == 0;
}

// Works on the stated lengths and ignores NULs, unlike SameName. An empty key is a prefix of every
// name.
bool IsPrefix(const StrPtr& key, const StrPtr& name) {
    return name.Length() >= key.Length() &&
           std::memcmp(name.Text(), key.Text(), size_t(key.Length())) == 0;
}

template <typename T>
StrPtr Decimal(char (&buf)[24], T value) {
    // The longest int64_t text is 20 characters with its sign, so 24 bytes leave room for the
    // terminator. The cast also makes an unsigned char come out as a number: 65 gives "65", not
    // "A".
    char* start = StrPtr::FormatInt(int64_t(value), buf + sizeof buf);
    return StrPtr(start);
}

}  // namespace

// ---- iterator

bool StrDictBasicIterator::Get(StrPtr* name, StrPtr* value) {
    // Walks by position, so an operation that reorders entries during a walk can make it skip or
    // repeat some.
    return dict->GetAt(index, name, value);
}

// ---- StrDict

StrDict::~StrDict() { delete iterator; }

StrDictIterator* StrDict::GetIterator() {
    if (!iterator) iterator = new StrDictBasicIterator(this);
    // The iterator is made once and shared, so a second request during a walk sends that walk back
    // to the start.
    iterator->Reset();
    return iterator;
}

// The base operations do nothing or report nothing found, so a subclass that leaves one out
// ignores the request without an error.
void StrDict::Store(const StrPtr&, const StrPtr&) {}

void StrDict::SetVar(const StrPtr& name, int value) {
    char buf[24];
    Store(name, Decimal(buf, value));
}

void StrDict::SetVar(const StrPtr& name, unsigned char value) {
    char buf[24];
    Store(name, Decimal(buf, value));
}

void StrDict::SetVar(const StrPtr& name, long value) {
    char buf[24];
    Store(name, Decimal(buf, value));
}

void StrDict::SetVar(const StrPtr& name, long long value) {
    char buf[24];
    Store(name, Decimal(buf, value));
}

// The name buffer lives only for this call, so Store has to copy the name if it is to last.
void StrDict::SetVar(const StrPtr& name, int i, const StrPtr& value) {
    char buf[kIndexedNameSize];
    Store(IndexedName(buf, name, i), value);
}

void StrDict::SetVar(const StrPtr& name, int i, int j, const StrPtr& value) {
    char buf[kIndexedNameSize];
    Store(IndexedName(buf, name, i, j), value);
}

// Only the value is turned into text here; the overload taking a StrPtr builds the indexed name.
void StrDict::SetVar(const StrPtr& name, int i, int value) {
    char buf[24];
    SetVar(name, i, Decimal(buf, value));
}

void StrDict::SetVar(const StrPtr& name, int i, int j, int value) {
    char buf[24];
    SetVar(name, i, j, Decimal(buf, value));
}

void StrDict::SetVar(const StrPtr& name, int i, unsigned char value) {
    char buf[24];
    SetVar(name, i, Decimal(buf, value));
}

void StrDict::SetVar(const StrPtr& name, int i, int j, unsigned char value) {
    char buf[24];
    SetVar(name, i, j, Decimal(buf, value));
}

void StrDict::SetVar(const StrPtr& name, int i, long value) {
    char buf[24];
    SetVar(name, i, Decimal(buf, value));
}

void StrDict::SetVar(const StrPtr& name, int i, int j, long value) {
    char buf[24];
    SetVar(name, i, j, Decimal(buf, value));
}

void StrDict::SetVar(const StrPtr& name, int i, long long value) {
    char buf[24];
    SetVar(name, i, Decimal(buf, value));
}

void StrDict::SetVar(const StrPtr& name, int i, int j, long long value) {
    char buf[24];
    SetVar(name, i, j, Decimal(buf, value));
}

void StrDict::Remove(const StrPtr&) {}

bool StrDict::GetAt(int, StrPtr*, StrPtr*) { return false; }

// Only records the error; control returns to the caller, who still gets null from GetRequiredVar
// and has to test for it.
void StrDict::MissingVar(const StrPtr& name, Error* e) {
    e->AddMessage(MsgDict::RequiredParameter).AddArg(name);
}

void StrDict::Clear() {}

void StrDict::ReleaseStorage() {}

int StrDict::Count() { return 0; }

// Stores the name with an empty value, which a lookup can tell from an absent name because it
// returns a pointer instead of null.
void StrDict::SetVar(const char* name) { Store(StrPtr(name), StrPtr()); }

void StrDict::SetVar(const char* name, const char* value) {
    // A null value means nothing to store, so whatever the name held before stays.
    if (value) Store(StrPtr(name), StrPtr(value));
}

void StrDict::SetVar(const char* name, const StrPtr* value) {
    if (value) Store(StrPtr(name), *value);
}

void StrDict::SetVar(const char* name, const StrPtr& value) { Store(StrPtr(name), value); }

void StrDict::ReplaceVar(const char* name, const char* value) {
    // The test comes before any removal, so a null value leaves the old one in place.
    if (!value) return;
    ReplaceVar(StrPtr(name), StrPtr(value));
}

void StrDict::ReplaceVar(const StrPtr& name, const StrPtr& value) {
    // Store can add a second entry beside the first, and a lookup that returns the first match
    // would go on finding the old value; hence the removal.
    if (Lookup(name)) Remove(name);
    Store(name, value);
}

void StrDict::SetArgv(int argc, char* const* argv) {
    // Arguments share the empty name, so they are told apart by position with GetAt and not by
    // Lookup.
    for (int i = 0; i < argc; ++i) Store(StrPtr(), StrPtr(argv[i]));
}

void StrDict::SetNameValue(const char* text) {
    // Splits at the first '=', so "a=b=c" gives name "a" and value "b=c". Text without one becomes
    // a name with an empty value.
    const char* eq = std::strchr(text, '=');
    if (!eq) {
        Store(StrPtr(text), StrPtr());
        return;
    }
    // The name is copied so that it is terminated like every other name.
    StrBuf name;
    name.Set(text, int(eq - text));
    Store(name, StrPtr(eq + 1));
}

StrPtr* StrDict::GetVar(const StrPtr& name, int i) {
    char buf[kIndexedNameSize];
    return Lookup(IndexedName(buf, name, i));
}

StrPtr* StrDict::GetVar(const StrPtr& name, int i, int j) {
    char buf[kIndexedNameSize];
    return Lookup(IndexedName(buf, name, i, j));
}

StrPtr* StrDict::GetRequiredVar(const char* name, Error* e) {
    return GetRequiredVar(StrPtr(name), e);
}

StrPtr* StrDict::GetRequiredVar(const StrPtr& name, Error* e) {
    StrPtr* value = Lookup(name);
    if (!value) MissingVar(name, e);
    return value;
}

// Tries the entries in GetAt order and takes the first match. `value` is left as it was when
// nothing matches.
bool StrDict::GetVarNoCase(const StrPtr& name, StrBuf* value) {
    StrBuf key(name);  // terminated, for the C-string comparison
    StrPtr n, v;
    for (int i = 0; GetAt(i, &n, &v); ++i) {
        StrBuf candidate(n);
        if (StrPtr::CompareNoCase(candidate.Text(), key.Text()) == 0) {
            value->Set(v);
            return true;
        }
    }
    return false;
}

void StrDict::CopyFrom(StrDict& other) {
    // Clearing first would empty the source too.
    if (&other == this) return;
    Clear();
    // Reading through the source's iterator lets a dictionary with several values per name hand
    // over all of them, where GetAt might give only the first. It also rewinds that iterator.
    StrDictIterator* it = other.GetIterator();
    StrPtr name, value;
    for (; it->Get(&name, &value); it->Next()) Store(name, value);
}

void StrDict::Dump(FILE* out) {
    StrPtr name, value;
    // The precision limits each read to the view's length, so text without a terminator can be
    // printed.
    for (int i = 0; GetAt(i, &name, &value); ++i)
        std::fprintf(out, "%.*s=%.*s\n", TextLength(name), name.Text(), TextLength(value),
                     value.Text());
}

void StrDict::Load(FILE* in) {
    // 4096 bytes of line and the terminator that scanf adds.
    char line[4096 + 1];
    for (;;) {
        // The newline in the format skips any run of white space, so blank lines after a line
        // read, and blanks that begin the next one, are swallowed here.
        int got = std::fscanf(in, "%4096[^\n]\n", line);
        if (got == EOF) break;
        if (got == 0) {
            // An empty first line matches nothing; step over its line end
            // rather than giving up on the rest of the file.
            if (std::fgetc(in) == EOF) break;
            continue;
        }
        if (line[0] == '#') continue;
        char* eq = std::strchr(line, '=');
        // A line without '=' is passed over, unlike in SetNameValue, which stores it as a bare
        // name.
        if (!eq) continue;
        *eq = 0;
        // Both views point into `line`, which the next pass overwrites, so the dictionary being
        // loaded must copy what it is given.
        Store(StrPtr(line, int(eq - line)), StrPtr(eq + 1));
    }
}

// ---- StrPtrDict

struct StrPtrDict::Entry {
    StrPtr name;
    StrPtr value;
};

StrPtrDict::StrPtrDict() : entries(new VarArray) {}

StrPtrDict::~StrPtrDict() {
    // Entries from 0 to `used` are live and those from there to `allocated` are spares, so the
    // loop has to run to `allocated` to free both.
    for (int i = 0; i < allocated; ++i) delete EntryAt(i);
    delete entries;
}

StrPtrDict::Entry* StrPtrDict::EntryAt(int i) const { return static_cast<Entry*>(entries->Get(i)); }

StrPtr* StrPtrDict::Lookup(const StrPtr& name) {
    Name key(name);
    for (int i = 0; i < used; ++i) {
        Entry* e = EntryAt(i);
        if (SameName(e->name, key)) return &e->value;
    }
    return nullptr;
}

void StrPtrDict::Store(const StrPtr& name, const StrPtr& value) {
    if (used == allocated) {
        Entry* e = new Entry;
        try {
            entries->Put(e);
        } catch (...) {
            delete e;
            throw;
        }
        // Counted only once the array holds the entry; had Put thrown, the destructor would
        // otherwise look for an entry that is not there.
        ++allocated;
    }
    Entry* e = EntryAt(used++);
    // Just the views are kept, so the caller's bytes must outlive the entry.
    e->name.Set(name);
    e->value.Set(value);
}

void StrPtrDict::Remove(const StrPtr& name) {
    Name key(name);
    for (int i = 0; i < used; ++i) {
        if (!SameName(EntryAt(i)->name, key)) continue;
        // The last used entry fills the hole; the freed entry waits for reuse.
        --used;
        // The inner exchange parks the removed entry in slot `used` and yields the last one, which
        // the outer puts at `i`. Removing B from A B C D leaves A D C live with B as the spare, so
        // the order of entries can change.
        if (i != used) entries->Exchange(i, entries->Exchange(used, EntryAt(i)));
        return;
    }
}

bool StrPtrDict::GetAt(int i, StrPtr* name, StrPtr* value) {
    if (i < 0 || i >= used) return false;
    Entry* e = EntryAt(i);
    name->Set(e->name);
    value->Set(e->value);
    return true;
}

// ---- StrBufDict

struct StrBufDict::Entry {
    StrBuf name;
    StrBuf value;
};

namespace {

// Tests for overlap against the whole allocation and not just the text, because a buffer cut short
// still holds older bytes past its length. An empty source has no bytes to spoil.
bool Within(const StrPtr& source, const StrBuf& buffer) {
    if (buffer.Size() == 0 || source.Length() == 0) return false;
    const char* begin = buffer.Text();
    const char* end = begin + buffer.Size();
    return source.Text() + source.Length() > begin && source.Text() < end;
}

}  // namespace

StrBufDict::StrBufDict() : entries(new VarArray) {}

StrBufDict::StrBufDict(int slots) : entries(new VarArray(slots)) {}

StrBufDict::StrBufDict(StrDict& other) : StrDict(), entries(new VarArray) { CopyFrom(other); }

StrBufDict::StrBufDict(const StrBufDict& other) : StrDict(), entries(new VarArray) {
    // Reads the entries directly, since the source is const and its iterator would have to be
    // moved.
    for (int i = 0; i < other.used; ++i) {
        Entry* e = other.EntryAt(i);
        Store(e->name, e->value);
    }
}

StrBufDict::~StrBufDict() {
    for (int i = 0; i < allocated; ++i) delete EntryAt(i);
    delete entries;
}

StrBufDict& StrBufDict::operator=(StrDict& other) {
    CopyFrom(other);
    return *this;
}

StrBufDict& StrBufDict::operator=(const StrBufDict& other) {
    // Clearing first would empty the source as well when both are the same object.
    if (this == &other) return *this;
    Clear();
    for (int i = 0; i < other.used; ++i) {
        Entry* e = other.EntryAt(i);
        Store(e->name, e->value);
    }
    return *this;
}

StrBufDict::Entry* StrBufDict::EntryAt(int i) const { return static_cast<Entry*>(entries->Get(i)); }

// A reused entry still carries its old name and value, so callers have to overwrite or clear both.
StrBufDict::Entry* StrBufDict::TakeEntry() {
    if (used == allocated) {
        Entry* e = new Entry;
        try {
            entries->Put(e);
        } catch (...) {
            delete e;
            throw;
        }
        ++allocated;
    }
    return EntryAt(used++);
}

StrPtr* StrBufDict::Lookup(const StrPtr& name) {
    Name key(name);
    for (int i = 0; i < used; ++i) {
        Entry* e = EntryAt(i);
        if (SameName(e->name, key)) return &e->value;
    }
    return nullptr;
}

void StrBufDict::Store(const StrPtr& name, const StrPtr& value) {
    Entry* e = TakeEntry();
    // A source that already is this entry's text needs no copy. Replacing a variable with its own
    // looked-up value gets here: Remove parks the entry, TakeEntry hands the same one back, and
    // its value is left as it stands.
    bool sameName = name.Text() == e->name.Text() && name.Length() == e->name.Length();
    bool sameValue = value.Text() == e->value.Text() && value.Length() == e->value.Length();
    // After Clear a reused entry may still hold the very bytes being stored
    // (or the name may come from the value's buffer and back); copy those
    // through temporaries so that writing one buffer cannot spoil a source.
    bool aliased = (!sameName && (Within(name, e->name) || Within(name, e->value))) ||
                   (!sameValue && (Within(value, e->name) || Within(value, e->value)));
    if (aliased) {
        // Both copies are made before either buffer is written, which also covers a name and value
        // that lie in each other's buffers.
        StrBuf n(name), v(value);
        if (!sameName) e->name.Set(n);
        if (!sameValue) e->value.Set(v);
        return;
    }
    if (!sameName) e->name.Set(name);
    if (!sameValue) e->value.Set(value);
}

void StrBufDict::Store(StrBuf&& name, StrBuf&& value) {
    Entry* e = TakeEntry();
    // Hands the strings over by move, so the caller must not count on what its two strings hold
    // afterwards.
    e->name = std::move(name);
    e->value = std::move(value);
}

void StrBufDict::Remove(const StrPtr& name) {
    Name key(name);
    for (int i = 0; i < used; ++i) {
        if (!SameName(EntryAt(i)->name, key)) continue;
        --used;
        // Same swap as in StrPtrDict. The parked entry keeps its buffers, so a value pointer
        // obtained earlier still points at a string, but the next entry taken will overwrite it.
        if (i != used) entries->Exchange(i, entries->Exchange(used, EntryAt(i)));
        return;
    }
}

bool StrBufDict::GetAt(int i, StrPtr* name, StrPtr* value) {
    if (i < 0 || i >= used) return false;
    Entry* e = EntryAt(i);
    name->Set(e->name);
    value->Set(e->value);
    return true;
}

StrBuf* StrBufDict::FindOrAdd(const StrPtr& name) {
    // The cast holds because Lookup returns the address of an entry's value, which is a StrBuf.
    if (StrPtr* found = Lookup(name)) return static_cast<StrBuf*>(found);
    Entry* e = TakeEntry();
    if (Within(name, e->name) || Within(name, e->value)) {
        StrBuf n(name);
        e->name.Set(n);
    } else {
        e->name.Set(name);
    }
    // Cleared after the name is set, because a reused entry would otherwise show its old value as
    // that of the new name.
    e->value.Clear();
    return &e->value;
}

// Finds the first entry whose name begins with the key: "col" can find "color". With several
// candidates the current entry order decides, and Remove may change that.
StrPtr* StrBufDict::LookupPrefix(const StrPtr& key) {
    for (int i = 0; i < used; ++i) {
        Entry* e = EntryAt(i);
        if (IsPrefix(key, e->name)) return &e->value;
    }
    return nullptr;
}

void StrBufDict::ExportEnviron(VarArray* out) {
    for (int i = 0; i < used; ++i) {
        Entry* e = EntryAt(i);
        // Name "A" and value "xy" make n = 1 + 1 + 2 = 4 for "A=xy", and the fifth byte allocated
        // is the terminator.
        size_t n = size_t(e->name.Length()) + 1 + size_t(e->value.Length());
        char* text = new char[n + 1];
        std::memcpy(text, e->name.Text(), size_t(e->name.Length()));
        text[e->name.Length()] = '=';
        std::memcpy(text + e->name.Length() + 1, e->value.Text(), size_t(e->value.Length()));
        text[n] = 0;
        try {
            // From here the receiver of the array owns the string and must free it with delete[].
            // If Put throws, this string is freed, while those added earlier stay in `out`.
            out->Put(text);
        } catch (...) {
            delete[] text;
            throw;
        }
    }
}

void StrBufDict::PrintVars() {
    for (int i = 0; i < used; ++i) {
        Entry* e = EntryAt(i);
        std::printf("\t%s=%s\n", e->name.Text(), e->value.Text());
    }
}

// ---- BufferDict

BufferDict::BufferDict(const BufferDict& other) : StrDict(), count(other.count), text(other.text) {
    // Slots hold offsets instead of pointers, so a plain byte copy is valid against the new text.
    // `found` is not copied, since it may point into the other dictionary's buffer.
    std::memcpy(slots, other.slots, sizeof slots);
}

BufferDict& BufferDict::operator=(const BufferDict& other) {
    if (this == &other) return *this;
    count = other.count;
    std::memcpy(slots, other.slots, sizeof slots);
    text = other.text;
    return *this;
}

StrPtr* BufferDict::Lookup(const StrPtr& name) {
    for (int i = 0; i < count; ++i) {
        const Slot& s = slots[i];
        if (s.nameLength == name.Length() &&
            std::memcmp(text.Text() + s.nameOffset, name.Text(), size_t(name.Length())) == 0) {
            // There is one result view per dictionary, so the next successful lookup changes what
            // an earlier result shows.
            found.Set(text.Text() + s.valueOffset, s.valueLength);
            return &found;
        }
    }
    return nullptr;
}

void BufferDict::Store(const StrPtr& name, const StrPtr& value) {
    // Name or value may lie in `text` itself (a value read back from this
    // dictionary); appending may move the buffer, so copy such a source first.
    const char* begin = text.Text();
    const char* end = begin + text.Size();
    auto inside = [&](const StrPtr& s) {
        return text.Size() && s.Length() && s.Text() < end && s.Text() + s.Length() > begin;
    };
    if (inside(name) || inside(value)) {
        StrBuf n(name), v(value);
        // The copies have buffers of their own, so this second call cannot end up here again.
        Store(n, v);
        return;
    }

    // Computed in 64 bits so that the sum of three int lengths cannot overflow. The 2 counts the
    // NUL after the name and the one after the value.
    int64_t grown = int64_t(text.Length()) + name.Length() + value.Length() + 2;
    int start = text.Length();
    // Storing "ab" and "xyz" in an empty buffer lays down ab, NUL, xyz, NUL: 7 bytes, with the
    // name at offset 0 and the value at 3.
    text.Append(name);
    text.Extend(0);
    text.Append(value);
    text.Extend(0);
    // A buffer that could not grow (past the string size limit) must not leave
    // a slot pointing beyond what it holds: drop the variable instead.
    if (text.Length() != grown) {
        text.SetLength(start);
        // A buffer with no allocation of its own points at the shared empty text, which must not
        // be written.
        if (text.Size()) text.Terminate();
        return;
    }
    text.Terminate();

    // Once kMaxVars slots are taken, a further variable takes over the last slot and the one it
    // held can no longer be found.
    int index = count < kMaxVars ? count++ : kMaxVars - 1;
    Slot& s = slots[index];
    s.nameOffset = start;
    s.nameLength = name.Length();
    s.valueOffset = start + name.Length() + 1;
    s.valueLength = value.Length();
}

void BufferDict::Remove(const StrPtr& name) {
    if (count == 0) return;
    // Only the variable in the last slot can be removed; for any other name the call changes
    // nothing. The slot is given up, but its bytes stay in `text`.
    const Slot& s = slots[count - 1];
    if (s.nameLength == name.Length() &&
        std::memcmp(text.Text() + s.nameOffset, name.Text(), size_t(name.Length())) == 0)
        --count;
}

bool BufferDict::GetAt(int i, StrPtr* name, StrPtr* value) {
    if (i < 0 || i >= count) return false;
    const Slot& s = slots[i];
    // The views point into `text`, so they hold only until a later Store moves the buffer.
    name->Set(text.Text() + s.nameOffset, s.nameLength);
    value->Set(text.Text() + s.valueOffset, s.valueLength);
    return true;
}
