// Growable arrays: VarArray of untyped pointers (owns only its slots),
// VVarArray with virtual compare/destroy, sort and sorted-set merges, the owning
// StrArray of strings, StrPtrArray of borrowed string views, and LineCursor.
// An array belongs to one thread at a time.
#pragma once

#include "support/strbuf.h"

class Error;
struct MessageId;

// Messages raised by the arrays.
struct MsgArray {
    static const MessageId TooLarge;  // "Request too large for server memory (try later?)."
};

// Every array grows to (capacity * 3 + 150) / 2 entries: 75, 187, 355 ...
// Computed wide so that a large capacity cannot wrap.
constexpr long long ArrayGrowth(long long capacity) { return (capacity * 3 + 150) / 2; }

class VarArray {
public:
    VarArray() = default;
    // Throws std::length_error for a capacity of 2^30 or more (negative: none).
    explicit VarArray(int initialCapacity);
    ~VarArray();
    VarArray(const VarArray&) = delete;
    VarArray& operator=(const VarArray&) = delete;

    // The address of a new slot at the end, for the caller to store into.
    // Grows when full, and always with reserveOnly, which then adds no slot and
    // returns null. Throws std::length_error when the new capacity reaches 2^30
    // and std::bad_alloc when memory runs out; the array is unchanged then.
    void** New(bool reserveOnly = false);
    void Put(void* p) { *New() = p; }
    // One growth step; false when memory ran out.
    bool TryExtend();

    // Null outside 0..count-1.
    void* Get(int i) const { return i >= 0 && i < count ? elems[i] : nullptr; }
    int Count() const { return count; }
    int Capacity() const { return capacity; }
    // Forgets the elements without freeing them.
    void Clear() { count = 0; }

    // Removes entry i, moving the later ones down; ignored outside the array.
    void Remove(int i);
    // Stores p at i and returns the old element; null, unchanged, outside.
    void* Exchange(int i, void* p);
    // The capacity a growth for n entries would choose; 0 when none is needed.
    int GrowthFor(int n) const;

protected:
    void Swap(int i, int j) { void* t = elems[i]; elems[i] = elems[j]; elems[j] = t; }
    void SetCount(int n) { count = n; }
    void** Elems() const { return elems; }
    // Takes over other's storage, freeing this array's own.
    void Adopt(VarArray& other);

private:
    void Reallocate(long long newCapacity);

    int capacity = 0;
    int count = 0;
    void** elems = nullptr;
};

// An array whose elements are ordered by Compare and freed by Destroy.
class VVarArray : public VarArray {
public:
    VVarArray() = default;
    explicit VVarArray(int initialCapacity) : VarArray(initialCapacity) {}
    virtual ~VVarArray() = default;

    virtual int Compare(const void* a, const void* b) const = 0;
    virtual void Destroy(void* p) const = 0;

    // Sorts elements start .. start + n - 1 (clipped to the array).
    void Sort(int start, int n);
    void Sort() { Sort(0, Count()); }
    // Drops (without destroying) every element equal to the one kept before it.
    void Uniq();
    // Walks this and other, both sorted, in step: mode 0 keeps the symmetric
    // difference in each array, 1 the intersection in this, 2 moves the union
    // into this. Returns other's new count.
    int Merge(VVarArray& other, int mode);

private:
    int Median3(int a, int b, int c) const;
    void InsertionSort(int lo, int hi);
    bool LimitedInsertionSort(int lo, int hi, int limit);
};

// StrBuf pointers compared with strcmp, or ASCII-case-folded when
// exactCompare is 0. Destroy frees nothing: the owning StrArray does.
class StrVarArray : public VVarArray {
public:
    using VVarArray::VVarArray;
    int Compare(const void* a, const void* b) const override;
    void Destroy(void*) const override {}

    int exactCompare = 0;
};

// An owning list of strings.
class StrArray {
public:
    StrArray() = default;
    explicit StrArray(int initialCapacity) : array(initialCapacity) {}
    ~StrArray();
    StrArray(const StrArray&) = delete;
    StrArray& operator=(const StrArray&) = delete;

    // A new empty string at the end, for the caller to fill.
    StrBuf* Put();
    StrBuf* Get(int i) const { return static_cast<StrBuf*>(array.Get(i)); }
    int Count() const { return array.Count(); }
    void Remove(int i);
    void Clear();

    void Sort(int exact);
    // First position whose string does not compare below key (Count when
    // none), under the compare mode of the last Sort.
    int Search(const StrPtr& key) const;
    int FindIndex(const StrPtr& key) const;
    StrBuf* Find(const StrPtr& key) const;
    // Appends copies of all of other's strings.
    void CopyFrom(const StrArray& other);

private:
    StrVarArray array;
};

// A flat array of StrPtr values (pointer and length); the bytes are the caller's.
class StrPtrArray {
public:
    StrPtrArray() = default;
    explicit StrPtrArray(int initialCapacity);
    ~StrPtrArray();
    StrPtrArray(const StrPtrArray&) = delete;
    StrPtrArray& operator=(const StrPtrArray&) = delete;

    // Room for n entries; on failure a fatal message in e, the array unchanged.
    bool Reserve(int n, Error* e);
    bool Put(const StrPtr& value, Error* e);
    const StrPtr* Get(int i) const { return i >= 0 && i < count ? &items[i] : nullptr; }
    int Count() const { return count; }
    int Capacity() const { return capacity; }
    void Clear() { count = 0; }

private:
    StrPtr* items = nullptr;
    int capacity = 0;
    int count = 0;
};

// Walks the lines of a NUL-terminated text; the text must outlive it.
class LineCursor {
public:
    explicit LineCursor(const StrBuf& text) : cursor(text.Text()) {}

    // The next line without its LF (a CR before it stays); false at the end.
    bool Next(StrBuf& line);
    // Lines from the cursor on; a final LF starts no further line.
    int LineCount() const;

private:
    const char* cursor;
};
