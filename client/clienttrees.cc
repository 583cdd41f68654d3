/*
 * Gives the base tree the comparison, copying and freeing it needs for two kinds of keyed values.
 * Lookups and insertions build a probe on the stack, while stored values are separate heap copies
 * made by Copy and released by Delete. In StrIntsTree, copying and replacing share one path: Copy
 * makes an empty list and lets Replace fill it through Append, which relies on Grow for room.
 */
#include "client/clienttrees.h"

#include <cstdlib>
#include <cstring>
#include <new>

int StrIntTree::Compare(const void* a, const void* b) const
{
    return StrPtr::CompareByMode(static_cast<const StrInt*>(a)->key->Text(),
                                 static_cast<const StrInt*>(b)->key->Text());
}

// The copy gets a key buffer of its own, so the probe and key that Put keeps on its stack may go
// once Insert returns.
void* StrIntTree::Copy(const void* value) const
{
    const StrInt* from = static_cast<const StrInt*>(value);
    StrInt* v = new (std::nothrow) StrInt;
    if (!v)
        return nullptr;
    v->key = new StrBuf(*from->key);
    v->value = from->value;
    return v;
}

void StrIntTree::Delete(void* value) const
{
    StrInt* v = static_cast<StrInt*>(value);
    delete v->key;
    delete v;
}

bool StrIntTree::Put(const StrPtr& key, int value, Error* e)
{
    StrBuf k(key);
    StrInt probe{ &k, value };
    return Insert(&probe, e, TreeInsertOrReplace) != nullptr;
}

// A stored -1 can't be told from a missing key.
int StrIntTree::Get(const StrPtr& key) const
{
    StrBuf k(key);
    StrInt probe{ &k, 0 };
    const StrInt* found = static_cast<const StrInt*>(Find(&probe));
    return found ? found->value : -1;
}

bool StrInts::Grow()
{
    if (count < capacity)
        return true;
    // A full list of 4 grows to 6, then 9, then 13. Integer division would leave a capacity of 1
    // at 1, so Copy starts owned lists at 4.
    int64_t room = capacity ? capacity * 3 / 2 : 4;
    if (room >= (int64_t(1) << 30))
        return false;
    // On failure realloc leaves the old block valid, so numbers changes only after success.
    void* p = std::realloc(numbers, size_t(room) * sizeof(int64_t));
    if (!p)
        return false;
    numbers = static_cast<int64_t*>(p);
    std::memset(numbers + capacity, 0, size_t(room - capacity) * sizeof(int64_t));
    capacity = room;
    return true;
}

bool StrInts::Append(int64_t n)
{
    if (!Grow())
        return false;
    numbers[count++] = n;
    return true;
}

int StrIntsTree::Compare(const void* a, const void* b) const
{
    return std::strcmp(static_cast<const StrInts*>(a)->key.Text(), static_cast<const StrInts*>(b)->key.Text());
}

void* StrIntsTree::Copy(const void* value) const
{
    StrInts* v = new (std::nothrow) StrInts;
    if (!v)
        return nullptr;
    v->capacity = 4;
    v->numbers = static_cast<int64_t*>(std::calloc(4, sizeof(int64_t)));
    if (!v->numbers) {
        delete v;
        return nullptr;
    }
    return const_cast<StrIntsTree*>(this)->Replace(v, value);
}

void StrIntsTree::Delete(void* value) const
{
    StrInts* v = static_cast<StrInts*>(value);
    std::free(v->numbers);
    delete v;
}

void* StrIntsTree::Replace(void* old, const void* value)
{
    StrInts* to = static_cast<StrInts*>(old);
    const StrInts* from = static_cast<const StrInts*>(value);
    if (!(to->key == from->key))
        to->key.Set(from->key);
    for (int64_t i = 0; i < from->count; ++i)
        if (!to->Append(from->numbers[i]))
            break;
    return to;
}

StrInts* StrIntsTree::Add(const StrPtr& key, int64_t n, Error* e)
{
    StrInts probe;
    probe.key.Set(key);
    // The probe borrows a one-element stack array, whose number is appended to a list that the
    // tree owns.
    int64_t one[1] = { n };
    probe.numbers = one;
    probe.count = 1;
    probe.capacity = 1;
    void* stored = Insert(&probe, e, TreeInsertOrReplace);
    probe.numbers = nullptr;
    return static_cast<StrInts*>(stored);
}

StrInts* StrIntsTree::Get(const StrPtr& key) const
{
    StrInts probe;
    probe.key.Set(key);
    return static_cast<StrInts*>(Find(&probe));
}
