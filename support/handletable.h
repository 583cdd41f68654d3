// Handles: LastChance is the base of every per-command object that a client
// keeps by name between RPC calls; HandleTable is the small named table (at
// most 10 names) that holds them and remembers, after an object is gone,
// whether anything under its name failed. A table belongs to one connection
// and the thread that runs its dispatch; it has no lock.
#pragma once

#include "support/strbuf.h"

class Error;
struct MessageId;
struct HandleEntry;

// Messages raised by the handle table.
struct MsgHandle {
    static const MessageId TooMany;   // "%handle%: too many handles!"
    static const MessageId NoSuch;    // "%handle%: no such handle!"
    static const MessageId Deleted;   // "%handle%: deleted handled!"
};

class LastChance {
public:
    LastChance() = default;
    LastChance(const LastChance&) = delete;
    LastChance& operator=(const LastChance&) = delete;
    // Records `failed` in the entry it is attached to and detaches.
    virtual ~LastChance();

    int marked = 0;
    HandleEntry* entry = nullptr;
    int failed = 0;
};

struct HandleEntry {
    StrBuf name;
    int anyError = 0;
    LastChance* holder = nullptr;

    bool IsFree() const { return !holder && !anyError; }
};

class HandleTable {
public:
    static constexpr int kMaxEntries = 10;

    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;
    // Deletes the holders still installed.
    ~HandleTable();

    // Installs `holder` under `name`, deleting an object that held the name
    // before; a failure recorded under the name stays recorded. Null when the
    // table is full.
    LastChance* Install(const StrPtr& name, LastChance* holder, Error* e);
    HandleEntry* Find(const StrPtr& name, Error* e);
    LastChance* Get(const StrPtr& name, Error* e);
    // Whether anything under the name failed; reading clears it.
    int AnyError(const StrPtr& name);
    void SetError(const StrPtr& name, Error* e);
    void ReleaseMarked();

    int Count() const { return count; }
    // The object held in slot i (0 to kMaxEntries - 1), or null: for a walk over all of them.
    LastChance* Holder(int i) const { return entries[i].holder; }

private:
    HandleEntry* Slot(const StrPtr& name);

    int count = 0;
    HandleEntry entries[kMaxEntries];
};
