// Two small ordered trees of the transfer handlers: StrIntTree maps a path to an index (paths
// compare by the process-wide case mode) and StrIntsTree maps a path to a growing list of 64-bit
// numbers (byte-exact keys). Each tree owns its values; one thread at a time.
#pragma once

#include <cstdint>

#include "support/strbuf.h"
#include "support/vvartree.h"

struct StrInt {
    StrBuf* key = nullptr;
    int value = 0;
};

class StrIntTree : public VVarTree {
public:
    ~StrIntTree() override { Clear(); }

    int Compare(const void* a, const void* b) const override;
    void* Copy(const void* value) const override;
    void Delete(void* value) const override;
    void Dump(const void*, StrBuf&) const override {}

    // Stores key -> value (replacing an equal key's value); false when it cannot be stored.
    bool Put(const StrPtr& key, int value, Error* e);
    // The value stored for key, or -1.
    int Get(const StrPtr& key) const;
};

struct StrInts {
    int64_t count = 0;
    int64_t capacity = 0;
    int64_t* numbers = nullptr;
    StrBuf key;

    // Room for one more number: capacity x 3/2 when full (4 at first); false when it would
    // reach 2^30 elements or memory runs out.
    bool Grow();
    bool Append(int64_t n);
};

class StrIntsTree : public VVarTree {
public:
    ~StrIntsTree() override { Clear(); }

    int Compare(const void* a, const void* b) const override;
    void* Copy(const void* value) const override;
    void Delete(void* value) const override;
    void Dump(const void*, StrBuf&) const override {}
    // Appends the numbers of `value` to `old`, taking its key when the keys differ.
    void* Replace(void* old, const void* value) override;

    // Appends n to the list of key (a new list when there is none).
    StrInts* Add(const StrPtr& key, int64_t n, Error* e);
    StrInts* Get(const StrPtr& key) const;
};
