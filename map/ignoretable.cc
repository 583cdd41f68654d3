/*
 * Keeps compiled ignore rules in arrays that own their copies, and caches one such array per
 * ignore file in a tree keyed by path. Markers share the arrays with the rules they introduce, so
 * order matters. Put hands back an entry whose rules the caller can then fill.
 */
#include "map/ignoretable.h"

#include <cstring>

#include "support/error.h"

namespace {

bool StartsWith(const StrPtr& s, const char* prefix) {
    int n = int(std::strlen(prefix));
    return s.Length() >= n && std::memcmp(s.Text(), prefix, size_t(n)) == 0;
}

}  // namespace

bool IgnoreRule::IsMarker() const {
    const StrBuf& t = pattern.Text();
    return StartsWith(t, "#FILE ") || StartsWith(t, "#LINE ");
}

int IgnorePtrArray::Compare(const void* a, const void* b) const {
    return static_cast<const IgnoreRule*>(a)->pattern.ComparePrefixes(static_cast<const IgnoreRule*>(b)->pattern);
}

IgnoreArray::~IgnoreArray() {
    // Must happen here: once the base destructor runs, a virtual Destroy no longer reaches this
    // class's version, which deletes the rules.
    Reset();
}

void IgnoreArray::Reset() {
    for (int i = 0; i < Count(); ++i)
        Destroy(Get(i));
    Clear();
}

void IgnoreArray::Add(const IgnoreRule* rule) {
    Put(new IgnoreRule(*rule));
}

void IgnoreArray::AddText(const StrPtr& text, bool allowKeep) {
    auto* rule = new IgnoreRule;
    // With allowKeep, "!a/b" gives keep 1 and pattern "a/b"; without it the "!" stays in the
    // pattern.
    if (allowKeep && text.Length() && text.Text()[0] == '!') {
        rule->keep = 1;
        rule->pattern.Set(StrPtr(text.Text() + 1, text.Length() - 1));
    } else {
        rule->pattern.Set(text);
    }
    Put(rule);
}

int IgnoreTable::Compare(const void* a, const void* b) const {
    return StrPtr::CompareByMode(static_cast<const IgnoreEntry*>(a)->key.Text(),
                                 static_cast<const IgnoreEntry*>(b)->key.Text());
}

void* IgnoreTable::Copy(const void* value) const {
    auto* from = static_cast<const IgnoreEntry*>(value);
    auto* e = new IgnoreEntry;
    e->key.Set(from->key);
    for (int i = 0; i < from->rules.Count(); ++i)
        e->rules.Add(from->rules.At(i));
    return e;
}

void IgnoreTable::Dump(const void* value, StrBuf& out) const {
    out.Append(static_cast<const IgnoreEntry*>(value)->key);
}

IgnoreEntry* IgnoreTable::Get(const StrPtr& key) const {
    IgnoreEntry probe;
    // Compare looks at the key alone, so a probe without rules is enough.
    probe.key.Set(key);
    return static_cast<IgnoreEntry*>(Find(&probe));
}

IgnoreEntry* IgnoreTable::Put(const StrPtr& key) {
    // A known key returns its entry with the rules untouched.
    if (IgnoreEntry* found = Get(key))
        return found;
    IgnoreEntry probe;
    probe.key.Set(key);
    Error e;
    return static_cast<IgnoreEntry*>(Insert(&probe, &e));
}
