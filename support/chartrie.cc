/*
 * Maps byte strings to pointers through nodes whose child tables cover the byte values from offset
 * up to offset + span - 1. Insert works on full tables and widens a trimmed one first, while
 * lookups go through Child, which handles both shapes.
 */
#include "support/chartrie.h"

#include <cstring>

#include "support/vararray.h"

void CharTrie::Init()
{
    for (int i = 0; i < span; ++i)
        delete children[i];
    delete[] children;
    children = new CharTrie*[kWidth]();
    span = kWidth;
    offset = 0;
    value = nullptr;
}

CharTrie::~CharTrie()
{
    for (int i = 0; i < span; ++i)
        delete children[i];
    delete[] children;
}

const CharTrie* CharTrie::Child(unsigned char c) const
{
    int i = int(c) - offset;
    return i >= 0 && i < span ? children[i] : nullptr;
}

// Puts the slots back at their byte values: a table with offset 97 and span 3 lands at 97 to 99. A
// childless compacted node has a null table, so nothing is copied.
void CharTrie::Widen()
{
    CharTrie** wide = new CharTrie*[kWidth]();
    if (span)
        std::memcpy(wide + offset, children, sizeof(CharTrie*) * size_t(span));
    delete[] children;
    children = wide;
    span = kWidth;
    offset = 0;
}

CharTrie* CharTrie::MakeChild(unsigned char c)
{
    if (span != kWidth)
        Widen();
    if (!children[c])
        children[c] = new CharTrie;
    return children[c];
}

void CharTrie::Insert(const char* key, void* v)
{
    CharTrie* n = this;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p)
        n = n->MakeChild(*p);
    n->value = v;
}

void* CharTrie::Find(const char* key) const
{
    return Find(key, int(std::strlen(key)));
}

void* CharTrie::Find(const char* key, int length) const
{
    const CharTrie* n = this;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key);
    for (int i = 0; n && i < length; ++i)
        n = n->Child(p[i]);
    return n ? n->value : nullptr;
}

void CharTrie::CompactNode()
{
    int first = 0;
    while (first < span && !children[first])
        ++first;
    if (first == span) {
        delete[] children;
        children = nullptr;
        span = 0;
        offset = 0;
        return;
    }
    // No lower bound is needed, because the used slot at first stops this scan.
    int last = span - 1;
    while (!children[last])
        --last;
    int used = last - first + 1;
    CharTrie** cut = new CharTrie*[size_t(used)];
    std::memcpy(cut, children + first, sizeof(CharTrie*) * size_t(used));
    delete[] children;
    children = cut;
    // Added rather than assigned, since first counts from the current offset; compacting an
    // already trimmed node therefore changes nothing.
    offset += first;
    span = used;
}

void CharTrie::Compact()
{
    VarArray queue;
    queue.Put(this);
    for (int i = 0; i < queue.Count(); ++i) {
        CharTrie* n = static_cast<CharTrie*>(queue.Get(i));
        // Children are queued before the table is cut, and the outer loop reaches them as the
        // queue grows.
        for (int c = 0; c < n->span; ++c)
            if (n->children[c])
                queue.Put(n->children[c]);
        n->CompactNode();
    }
}
