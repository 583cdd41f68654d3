// Ignore rules as compiled from ignore files: IgnoreRule (a pattern and its keep flag, or a
// marker naming the file and line that the rules after it came from), the borrowing and owning
// rule arrays, and IgnoreTable, the cache of ignore files by path. One thread at a time.
#pragma once

#include "map/mappattern.h"
#include "support/strbuf.h"
#include "support/vararray.h"
#include "support/vvartree.h"

struct IgnoreRule {
    MapPattern pattern;
    int keep = 0;  // 1 when the line began with "!"

    bool IsMarker() const;
};

// Rule pointers that belong to someone else.
class IgnorePtrArray : public VVarArray {
public:
    int Compare(const void* a, const void* b) const override;
    void Destroy(void* p) const override { (void)p; }
    virtual void Add(const IgnoreRule* rule) { Put(const_cast<IgnoreRule*>(rule)); }
    const IgnoreRule* At(int i) const { return static_cast<const IgnoreRule*>(Get(i)); }
};

// Rules of its own: Add stores a copy, and the destructor frees them.
class IgnoreArray : public IgnorePtrArray {
public:
    IgnoreArray() = default;
    IgnoreArray(const IgnoreArray&) = delete;
    IgnoreArray& operator=(const IgnoreArray&) = delete;
    ~IgnoreArray() override;
    void Destroy(void* p) const override { delete static_cast<IgnoreRule*>(p); }
    void Add(const IgnoreRule* rule) override;
    // Stores a rule from its compiled text; a leading "!" becomes the keep flag.
    void AddText(const StrPtr& text, bool allowKeep);
    void Reset();
};

struct IgnoreEntry {
    StrBuf key;  // path of the ignore file
    IgnoreArray rules;  // empty: the file is missing or holds no rule
};

class IgnoreTable : public VVarTree {
public:
    ~IgnoreTable() override { Clear(); }
    int Compare(const void* a, const void* b) const override;
    void* Copy(const void* value) const override;
    void Delete(void* value) const override { delete static_cast<IgnoreEntry*>(value); }
    void Dump(const void* value, StrBuf& out) const override;

    IgnoreEntry* Get(const StrPtr& key) const;
    IgnoreEntry* Put(const StrPtr& key);
};
