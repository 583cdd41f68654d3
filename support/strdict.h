// Name-to-value dictionaries: the abstract StrDict interface (typed and indexed
// setters built on Lookup and Store) and three tables: StrPtrDict borrows its
// texts, StrBufDict owns copies, BufferDict keeps up to 20 pairs in one buffer.
// A dictionary, with its one cached iterator, belongs to one thread at a time.
#pragma once

#include <cstdio>

#include "support/strbuf.h"

class Error;
class StrDict;
class VarArray;
struct MessageId;

// Messages raised by the dictionaries.
struct MsgDict {
    static const MessageId RequiredParameter;  // "Required parameter '%arg%' not set!"
};

class StrDictIterator {
public:
    virtual ~StrDictIterator() = default;
    // False past the end.
    virtual bool Get(StrPtr* name, StrPtr* value) = 0;
    virtual void Next() = 0;
    virtual void Reset() = 0;
};

// Walks a dictionary by position through StrDict::GetAt.
class StrDictBasicIterator : public StrDictIterator {
public:
    explicit StrDictBasicIterator(StrDict* d) : dict(d) {}
    bool Get(StrPtr* name, StrPtr* value) override;
    void Next() override { ++index; }
    void Reset() override { index = 0; }

private:
    int index = 0;
    StrDict* dict;
};

class StrDict {
public:
    StrDict() = default;
    virtual ~StrDict();

    // The dictionary's one iterator, restarted: a second call restarts the
    // walk of the first, so two nested loops over one dictionary interfere.
    virtual StrDictIterator* GetIterator();

protected:
    // Kept so that the operation table has the layout that implementations
    // elsewhere count on; nothing overrides them.
    virtual void ReservedHook1() {}
    virtual void ReservedHook2() {}

public:
    virtual StrPtr* Lookup(const StrPtr& name) = 0;
    virtual void Store(const StrPtr& name, const StrPtr& value);

    virtual void SetVar(const StrPtr& name, int value);
    virtual void SetVar(const StrPtr& name, unsigned char value);
    virtual void SetVar(const StrPtr& name, long value);
    virtual void SetVar(const StrPtr& name, long long value);
    // Indexed names: the name followed by i (and "," and j) in decimal.
    virtual void SetVar(const StrPtr& name, int i, const StrPtr& value);
    virtual void SetVar(const StrPtr& name, int i, int j, const StrPtr& value);
    virtual void SetVar(const StrPtr& name, int i, int value);
    virtual void SetVar(const StrPtr& name, int i, int j, int value);
    virtual void SetVar(const StrPtr& name, int i, unsigned char value);
    virtual void SetVar(const StrPtr& name, int i, int j, unsigned char value);
    virtual void SetVar(const StrPtr& name, int i, long value);
    virtual void SetVar(const StrPtr& name, int i, int j, long value);
    virtual void SetVar(const StrPtr& name, int i, long long value);
    virtual void SetVar(const StrPtr& name, int i, int j, long long value);

    virtual void Remove(const StrPtr& name);
    virtual bool GetAt(int i, StrPtr* name, StrPtr* value);
    virtual void MissingVar(const StrPtr& name, Error* e);
    virtual void Clear();
    virtual void ReleaseStorage();
    virtual int Count();

    // Plain-text forms. The numeric ones taking a C string exist only so that
    // a literal name with a literal number picks one overload unambiguously.
    void SetVar(const char* name);
    void SetVar(const char* name, const char* value);
    void SetVar(const char* name, const StrPtr* value);
    void SetVar(const char* name, const StrPtr& value);
    void SetVar(const StrPtr& name, const StrPtr& value) { Store(name, value); }
    void SetVar(const char* name, int value) { SetVar(StrPtr(name), value); }
    void SetVar(const char* name, unsigned char value) { SetVar(StrPtr(name), value); }
    void SetVar(const char* name, long value) { SetVar(StrPtr(name), value); }
    void SetVar(const char* name, long long value) { SetVar(StrPtr(name), value); }

    // Removes an existing variable of the name first; a null value does nothing.
    void ReplaceVar(const char* name, const char* value);
    void ReplaceVar(const StrPtr& name, const StrPtr& value);
    void RemoveVar(const char* name) { Remove(StrPtr(name)); }

    // Every argument under the empty name, in order.
    void SetArgv(int argc, char* const* argv);
    // "name=value"; without '=' the whole text is the name, the value empty.
    void SetNameValue(const char* text);

    StrPtr* GetVar(const char* name) { return Lookup(StrPtr(name)); }
    StrPtr* GetVar(const StrPtr& name) { return Lookup(name); }
    StrPtr* GetVar(const StrPtr& name, int i);
    StrPtr* GetVar(const StrPtr& name, int i, int j);
    // Null, with MissingVar's message in `e`, when the name is absent.
    StrPtr* GetRequiredVar(const char* name, Error* e);
    StrPtr* GetRequiredVar(const StrPtr& name, Error* e);
    bool GetVarNoCase(const StrPtr& name, StrBuf* value);

    // Clear, then every variable of `other` in its iteration order.
    void CopyFrom(StrDict& other);
    void Dump(FILE* out);
    // Reads name=value lines (at most 4096 bytes each; a longer line is read
    // as several); lines starting with '#' and lines without '=' are skipped.
    void Load(FILE* in);

protected:
    // The cached iterator is the dictionary's own and is never shared by a copy.
    StrDict(const StrDict&) : iterator(nullptr) {}
    StrDict& operator=(const StrDict&) { return *this; }

private:
    StrDictIterator* iterator = nullptr;
};

// Borrows the caller's texts, which must be terminated and outlive the
// dictionary; entries are reused after Clear. The numeric and indexed setters,
// SetNameValue and Load hand over temporaries, so they are no use here.
class StrPtrDict : public StrDict {
public:
    StrPtrDict();
    ~StrPtrDict() override;
    StrPtrDict(const StrPtrDict&) = delete;
    StrPtrDict& operator=(const StrPtrDict&) = delete;

    using StrDict::SetVar;
    StrPtr* Lookup(const StrPtr& name) override;
    void Store(const StrPtr& name, const StrPtr& value) override;
    void Remove(const StrPtr& name) override;
    bool GetAt(int i, StrPtr* name, StrPtr* value) override;
    void Clear() override { used = 0; }
    int Count() override { return used; }

private:
    struct Entry;
    Entry* EntryAt(int i) const;

    VarArray* entries;
    int allocated = 0;
    int used = 0;
};

// Owns copies of names and values; entries and their buffers are reused after
// Clear, so a dictionary that is refilled stops allocating.
class StrBufDict : public StrDict {
public:
    StrBufDict();
    // Room for `slots` entries before the first growth, for a caller that knows
    // its dictionary stays small.
    explicit StrBufDict(int slots);
    StrBufDict(StrDict& other);
    StrBufDict(const StrBufDict& other);
    ~StrBufDict() override;
    StrBufDict& operator=(StrDict& other);
    StrBufDict& operator=(const StrBufDict& other);

    using StrDict::SetVar;
    StrPtr* Lookup(const StrPtr& name) override;
    void Store(const StrPtr& name, const StrPtr& value) override;
    // Stores the texts themselves, without copying them; `name` and `value`
    // are left empty.
    void Store(StrBuf&& name, StrBuf&& value);
    void Remove(const StrPtr& name) override;
    bool GetAt(int i, StrPtr* name, StrPtr* value) override;
    void Clear() override { used = 0; }
    int Count() override { return used; }

    // The value of the entry with that name, or of a new entry with the name
    // and an empty value, for the caller to fill.
    StrBuf* FindOrAdd(const StrPtr& name);
    // The value of the first entry whose name begins with `key`.
    StrPtr* LookupPrefix(const StrPtr& key);
    // Appends one new[]-allocated "name=value" text per entry, in order; the
    // caller frees them.
    void ExportEnviron(VarArray* out);
    // Writes "\tname=value\n" per entry to standard output.
    void PrintVars();

private:
    struct Entry;
    Entry* EntryAt(int i) const;
    Entry* TakeEntry();

    VarArray* entries;
    int allocated = 0;
    int used = 0;
};

// Up to 20 variables in one text buffer, for Error. When full, a further
// Store overwrites the 20th; only the last entry can be removed.
class BufferDict : public StrDict {
public:
    static constexpr int kMaxVars = 20;

    BufferDict() = default;
    BufferDict(const BufferDict& other);
    BufferDict& operator=(const BufferDict& other);
    ~BufferDict() override = default;

    using StrDict::SetVar;
    // The result points at a holder that the next Lookup reuses.
    StrPtr* Lookup(const StrPtr& name) override;
    void Store(const StrPtr& name, const StrPtr& value) override;
    void Remove(const StrPtr& name) override;
    bool GetAt(int i, StrPtr* name, StrPtr* value) override;
    void Clear() override { count = 0; text.Clear(); }
    int Count() override { return count; }

private:
    struct Slot {
        int nameOffset;
        int nameLength;
        int valueOffset;
        int valueLength;
    };

    StrPtr found;
    int count = 0;
    Slot slots[kMaxVars] = {};
    StrBuf text;
};
