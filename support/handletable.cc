#include "support/handletable.h"

#include "support/debug.h"
#include "support/error.h"

const MessageId MsgHandle::TooMany = { MakeMessageCode(E_FATAL, 1, 1, 1, 150), "%handle%: too many handles!" };
const MessageId MsgHandle::NoSuch = { MakeMessageCode(E_FATAL, 1, 1, 1, 151), "%handle%: no such handle!" };
const MessageId MsgHandle::Deleted = { MakeMessageCode(E_FATAL, 1, 1, 1, 152), "%handle%: deleted handled!" };

namespace {
bool Tracing() { return DebugLevels::Level(DebugHandle) > 0; }
}  // namespace

LastChance::~LastChance() {
    if (!entry)
        return;
    if (Tracing())
        DebugLevels::Print("finish handle %s\n", entry->name.Text());
    entry->anyError |= failed;
    entry->holder = nullptr;
}

HandleTable::~HandleTable() {
    for (int i = 0; i < count; ++i)
        delete entries[i].holder;
}

// The entry of this name, else the first free one, else a new one; null
// when the table is full. The name is looked for first: a free entry before
// it would otherwise start a second entry for the name and hide a failure
// recorded under the first.
HandleEntry* HandleTable::Slot(const StrPtr& name) {
    for (int i = 0; i < count; ++i)
        if (entries[i].name == name)
            return &entries[i];
    for (int i = 0; i < count; ++i)
        if (entries[i].IsFree())
            return &entries[i];
    if (count == kMaxEntries)
        return nullptr;
    HandleEntry* fresh = &entries[count++];
    fresh->anyError = 0;
    return fresh;
}

LastChance* HandleTable::Install(const StrPtr& name, LastChance* holder, Error* e) {
    if (Tracing())
        DebugLevels::Print("set handle %s\n", name.Text());
    HandleEntry* entry = Slot(name);
    if (!entry) {
        e->Set(MsgHandle::TooMany) << name;
        return nullptr;
    }
    if (entry->holder && entry->holder != holder)
        delete entry->holder;
    if (holder->entry && holder->entry != entry)
        holder->entry->holder = nullptr;
    entry->name.Set(name);
    entry->holder = holder;
    holder->entry = entry;
    return holder;
}

HandleEntry* HandleTable::Find(const StrPtr& name, Error* e) {
    for (int i = 0; i < count; ++i)
        if (entries[i].name == name)
            return &entries[i];
    if (e)
        e->Set(MsgHandle::NoSuch) << name;
    return nullptr;
}

LastChance* HandleTable::Get(const StrPtr& name, Error* e) {
    if (Tracing())
        DebugLevels::Print("get handle %s\n", name.Text());
    HandleEntry* entry = Find(name, e);
    if (!entry)
        return nullptr;
    if (!entry->holder) {
        if (e)
            e->Set(MsgHandle::Deleted) << name;
        ++entry->anyError;
        return nullptr;
    }
    return entry->holder;
}

int HandleTable::AnyError(const StrPtr& name) {
    HandleEntry* entry = Find(name, nullptr);
    int any = entry ? entry->anyError : 0;
    if (entry)
        entry->anyError = 0;
    if (Tracing())
        DebugLevels::Print("anyError handle %s = %d\n", name.Text(), any);
    return any;
}

void HandleTable::SetError(const StrPtr& name, Error* e) {
    HandleEntry* entry = Find(name, nullptr);
    if (!entry) {
        // An entry made for the name alone, by a holder that leaves at once.
        LastChance placeholder;
        Install(name, &placeholder, e);
        entry = placeholder.entry;
    }
    if (!entry) {
        e->Set(MsgHandle::NoSuch) << name;
        return;
    }
    entry->anyError = 1;
}

void HandleTable::ReleaseMarked() {
    for (int i = 0; i < count; ++i)
        if (entries[i].holder && entries[i].holder->marked)
            delete entries[i].holder;
}
