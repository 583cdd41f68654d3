/*
 * Keeps a dictionary as a balanced tree with one node per distinct name, whose entry owns the
 * values stored under it. Storing finds or inserts the entry and appends the value; lookup gives
 * the first value, while the tree iterator visits them all. The indexed variant adds a list of
 * pairs pointing into those entries, so an entry and its pairs have to go together.
 */
#include "support/strbuftree.h"

#include <cstring>

#include "support/error.h"

StrArrEntry::~StrArrEntry()
{
    for (int i = 0; i < values.Count(); ++i)
        delete Value(i);
}

// --- StrArrVTree -----------------------------------------------------------------------

int StrArrVTree::Compare(const void* a, const void* b) const
{
    // Byte order, so case counts: "Zeta" sorts before "alpha". The comparison ends at the first
    // NUL in a name.
    return std::strcmp(static_cast<const StrArrEntry*>(a)->name.Text(),
                       static_cast<const StrArrEntry*>(b)->name.Text());
}

void* StrArrVTree::Copy(const void* value) const
{
    const StrArrEntry* from = static_cast<const StrArrEntry*>(value);
    StrArrEntry* to = new StrArrEntry(from->name);
    for (int i = 0; i < from->values.Count(); ++i)
        to->values.Put(new StrBuf(*from->Value(i)));
    return to;
}

void StrArrVTree::Delete(void* value) const
{
    delete static_cast<StrArrEntry*>(value);
}

void StrArrVTree::Dump(const void* value, StrBuf& out) const
{
    out.Set(&static_cast<const StrArrEntry*>(value)->name);
}

// --- StrTreeIterator -----------------------------------------------------------------

bool StrTreeIterator::Get(StrPtr* name, StrPtr* value)
{
    if (!node)
        return false;
    const StrArrEntry* entry = static_cast<const StrArrEntry*>(node->value);
    name->Set(entry->name);
    value->Set(*entry->Value(valueIndex));
    return true;
}

void StrTreeIterator::Next()
{
    if (!node)
        return;
    const StrArrEntry* entry = static_cast<const StrArrEntry*>(node->value);
    // For a name with two values the index goes 0, 1 and then back to 0 on the next node.
    if (++valueIndex < entry->values.Count())
        return;
    node = VVarTree::NextNode(node);
    valueIndex = 0;
}

void StrTreeIterator::Reset()
{
    node = dict->tree.FirstNode();
    valueIndex = 0;
}

// --- StrBufTree -------------------------------------------------------------------------

StrBufTree::StrBufTree(const StrBufTree& other) : StrDict()
{
    // The const is cast away because copying rewinds the source's cached iterator, which disturbs
    // a walk in progress over it.
    CopyFrom(const_cast<StrBufTree&>(other));
}

StrBufTree& StrBufTree::operator=(StrDict& other)
{
    CopyFrom(other);
    return *this;
}

StrBufTree& StrBufTree::operator=(const StrBufTree& other)
{
    CopyFrom(const_cast<StrBufTree&>(other));
    return *this;
}

StrBufTree::~StrBufTree()
{
    delete iterator;
}

StrDictIterator* StrBufTree::GetIterator()
{
    if (!iterator)
        iterator = new StrTreeIterator(this);
    // One iterator is shared by the callers, so asking for it again rewinds a walk still under
    // way.
    iterator->Reset();
    return iterator;
}

StrArrEntry* StrBufTree::FindEntry(const StrPtr& name) const
{
    StrArrEntry key(name);
    return static_cast<StrArrEntry*>(tree.Find(&key));
}

StrPtr* StrBufTree::Lookup(const StrPtr& name)
{
    StrArrEntry* entry = FindEntry(name);
    return entry ? entry->Value(0) : nullptr;
}

StrArrEntry* StrBufTree::Append(const StrPtr& name, const StrPtr& value, StrBuf** stored)
{
    StrArrEntry* entry = FindEntry(name);
    if (!entry) {
        StrArrEntry key(name);
        Error e;
        entry = static_cast<StrArrEntry*>(tree.Insert(&key, &e, TreeInsertOrReplace));
        // A new name shifts the position of those sorted after it, so the remembered node and
        // index may no longer agree. A further value for a known name moves nothing.
        ForgetPosition();
        if (!entry) {
            *stored = nullptr;  // out of memory: the value is not kept
            return nullptr;
        }
    }
    *stored = new StrBuf(value);
    entry->values.Put(*stored);
    return entry;
}

void StrBufTree::Store(const StrPtr& name, const StrPtr& value)
{
    StrBuf* stored;
    Append(name, value, &stored);
}

void StrBufTree::Remove(const StrPtr& name)
{
    StrArrEntry key(name);
    if (tree.Remove(&key))
        ForgetPosition();
}

bool StrBufTree::GetAt(int i, StrPtr* name, StrPtr* value)
{
    if (i < 0 || i >= tree.Count())
        return false;
    // The walk only steps forward: reading 5 after 3 takes two steps, while 2 after 5 starts again
    // from the first name.
    if (!atNode || i < atIndex) {
        atNode = tree.FirstNode();
        atIndex = 0;
    }
    for (; atIndex < i; ++atIndex)
        atNode = VVarTree::NextNode(atNode);
    const StrArrEntry* entry = static_cast<const StrArrEntry*>(atNode->value);
    name->Set(entry->name);
    value->Set(*entry->Value(0));
    return true;
}

void StrBufTree::Clear()
{
    tree.Clear();
    ForgetPosition();
}

// --- StrBufTreeIdx --------------------------------------------------------------------

StrBufTreeIdx::~StrBufTreeIdx()
{
    ClearIndex();
}

void StrBufTreeIdx::ClearIndex()
{
    for (int i = 0; i < index.Count(); ++i)
        delete PairAt(i);
    index.Clear();
}

void StrBufTreeIdx::Store(const StrPtr& name, const StrPtr& value)
{
    StrBuf* stored;
    StrArrEntry* entry = Append(name, value, &stored);
    // The pair owns neither pointer; the tree frees the entry and its values.
    if (entry)
        index.Put(new Pair{entry, stored});
}

void StrBufTreeIdx::Remove(const StrPtr& name)
{
    // The pairs go first: they point into the entry that the tree frees. They are
    // matched by entry, so they go exactly when the tree's own lookup finds it.
    StrArrEntry* entry = FindEntry(name);
    if (!entry)
        return;
    int kept = 0;
    // Pairs to keep move down in place: with A1 B1 A2 C1 and A removed, B1 lands in slot 0, C1 in
    // slot 1 and `kept` ends at 2.
    for (int i = 0; i < index.Count(); ++i) {
        Pair* p = PairAt(i);
        if (p->entry == entry)
            delete p;
        else
            index.Exchange(kept++, p);
    }
    // Slots from `kept` on hold pointers already moved or deleted, so they are cut off without
    // another delete.
    while (index.Count() > kept)
        index.Remove(index.Count() - 1);
    StrBufTree::Remove(name);
}

bool StrBufTreeIdx::GetAt(int i, StrPtr* name, StrPtr* value)
{
    Pair* p = PairAt(i);
    if (!p)
        return false;
    name->Set(p->entry->name);
    value->Set(*p->value);
    return true;
}

void StrBufTreeIdx::Clear()
{
    ClearIndex();
    StrBufTree::Clear();
}
