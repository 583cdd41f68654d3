// Tree dictionaries: StrBufTree keeps names sorted (strcmp) in a balanced tree and stores
// every value given for a name; StrBufTreeIdx also remembers each (name, value) pair in the
// order of storing. Both own their names and values; one thread at a time, with one
// cached iterator each.
#pragma once

#include "support/strdict.h"
#include "support/vararray.h"
#include "support/vvartree.h"

// One name with its values (owned StrBuf*, in the order stored; never empty in a dictionary).
struct StrArrEntry {
    StrArrEntry() = default;
    explicit StrArrEntry(const StrPtr& n) : name(n) {}
    ~StrArrEntry();
    StrArrEntry(const StrArrEntry&) = delete;
    StrArrEntry& operator=(const StrArrEntry&) = delete;

    StrBuf* Value(int i) const { return static_cast<StrBuf*>(values.Get(i)); }

    StrBuf name;
    VarArray values;
};

// The tree of entries. Copy is deep: the tree's own copy never shares values with the
// caller's entry, so TakeFirst and a replacement cannot leave anyone with freed values.
class StrArrVTree : public VVarTree {
public:
    ~StrArrVTree() override { Clear(); }

    int Compare(const void* a, const void* b) const override;
    void* Copy(const void* value) const override;
    void Delete(void* value) const override;
    void Dump(const void* value, StrBuf& out) const override;
};

class StrBufTree;

// Visits every (name, value) pair: names in order, each name's values as stored.
class StrTreeIterator : public StrDictIterator {
public:
    explicit StrTreeIterator(StrBufTree* d) : dict(d) {}
    bool Get(StrPtr* name, StrPtr* value) override;
    void Next() override;
    void Reset() override;

private:
    VVarTreeNode* node = nullptr;
    StrBufTree* dict;
    int valueIndex = 0;
};

class StrBufTree : public StrDict {
public:
    StrBufTree() = default;
    StrBufTree(StrDict& other) : StrBufTree() { CopyFrom(other); }
    StrBufTree(const StrBufTree& other);
    StrBufTree& operator=(StrDict& other);
    StrBufTree& operator=(const StrBufTree& other);
    ~StrBufTree() override;

    using StrDict::SetVar;
    // The cached tree iterator, back at the first pair.
    StrDictIterator* GetIterator() override;
    // The first value of the name.
    StrPtr* Lookup(const StrPtr& name) override;
    // Adds a further value to the name's entry (made when absent).
    void Store(const StrPtr& name, const StrPtr& value) override;
    // The name with all its values.
    void Remove(const StrPtr& name) override;
    // The i-th name in order, with its first value.
    bool GetAt(int i, StrPtr* name, StrPtr* value) override;
    void Clear() override;
    // Distinct names.
    int Count() override { return tree.Count(); }

protected:
    friend class StrTreeIterator;

    StrArrEntry* FindEntry(const StrPtr& name) const;
    // The entry of the name, made when absent, and the value appended to it.
    StrArrEntry* Append(const StrPtr& name, const StrPtr& value, StrBuf** stored);

    StrArrVTree tree;

private:
    // The last node GetAt reached, so that a walk by position costs one step per call.
    void ForgetPosition() { atNode = nullptr; }

    StrTreeIterator* iterator = nullptr;
    VVarTreeNode* atNode = nullptr;
    int atIndex = 0;
};

class StrBufTreeIdx : public StrBufTree {
public:
    StrBufTreeIdx() = default;
    StrBufTreeIdx(const StrBufTreeIdx&) = delete;
    StrBufTreeIdx& operator=(const StrBufTreeIdx&) = delete;
    ~StrBufTreeIdx() override;

    // Walks the pairs in the order stored.
    StrDictIterator* GetIterator() override { return StrDict::GetIterator(); }
    void Store(const StrPtr& name, const StrPtr& value) override;
    // Drops the name's pairs from the index, then the entry.
    void Remove(const StrPtr& name) override;
    // The i-th pair stored.
    bool GetAt(int i, StrPtr* name, StrPtr* value) override;
    void Clear() override;
    // Stored pairs.
    int Count() override { return index.Count(); }

private:
    struct Pair {
        StrArrEntry* entry;
        StrBuf* value;
    };
    Pair* PairAt(int i) const { return static_cast<Pair*>(index.Get(i)); }
    void ClearIndex();

    VarArray index;
};
