#include "rpc/rpcdispatch.h"

#include <cstring>

const RpcDispatch* RpcDispatcherList::Find(const char* name) const {
    for (int t = tables.Count() - 1; t >= 0; --t) {
        const auto* row = static_cast<const RpcDispatch*>(tables.Get(t));
        for (; row->name; ++row)
            if (std::strcmp(row->name, name) == 0) return row;
    }
    return nullptr;
}
