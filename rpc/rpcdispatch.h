// Dispatch tables: RpcDispatch rows (a function name and its handler) in
// static tables ended by a null name, and RpcDispatcherList, the tables a
// service answers with, newest first. Tables are immutable; a list belongs
// to its service's thread.
#pragma once

#include "support/vararray.h"

class CharTrie;
class Error;
class Rpc;

using RpcHandler = void (*)(Rpc* rpc, Error* e);

struct RpcDispatch {
    const char* name;
    RpcHandler handler;
};

class RpcDispatcherList {
public:
    RpcDispatcherList() = default;
    ~RpcDispatcherList();
    RpcDispatcherList(const RpcDispatcherList&) = delete;
    RpcDispatcherList& operator=(const RpcDispatcherList&) = delete;

    // Later tables take precedence over earlier ones.
    void Add(const RpcDispatch* table) { tables.Put(const_cast<RpcDispatch*>(table)); }
    // The row of that name in the newest table that has one, or null.
    const RpcDispatch* Find(const char* name) const;
    int Count() const { return tables.Count(); }
    // Indexes every row of the tables added so far; tables added later are
    // searched row by row before the index answers for the older ones.
    void BuildIndex();

private:
    VarArray tables;
    CharTrie* index = nullptr;
    int covered = -1;  // the newest table the index answers for
};
