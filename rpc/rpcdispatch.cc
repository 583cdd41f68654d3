/*
 * Finds the handler row for a function name, searching the newest table first. Tables added after
 * the index was built are scanned row by row; a single index lookup then settles the rest.
 */
#include "rpc/rpcdispatch.h"

#include <cstring>

#include "support/chartrie.h"

RpcDispatcherList::~RpcDispatcherList() { delete index; }

const RpcDispatch* RpcDispatcherList::Find(const char* name) const {
    for (int t = tables.Count() - 1; t >= 0; --t) {
        // With three tables indexed, covered is 2, so a fourth is scanned first.
        if (index && t == covered) return static_cast<const RpcDispatch*>(index->Find(name));
        const auto* row = static_cast<const RpcDispatch*>(tables.Get(t));
        for (; row->name; ++row)
            if (std::strcmp(row->name, name) == 0) return row;
    }
    return nullptr;
}

void RpcDispatcherList::BuildIndex() {
    delete index;
    index = new CharTrie;
    // Oldest first, so that a newer row of the same name replaces an older one.
    for (int t = 0; t < tables.Count(); ++t)
        for (auto* row = static_cast<RpcDispatch*>(tables.Get(t)); row->name; ++row) index->Insert(row->name, row);
    index->Compact();
    covered = tables.Count() - 1;
}
