#include "rpc/rpcdispatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

void H(Rpc*, Error*) {}

const RpcDispatch kOld[] = {{"a", H}, {"shared", H}, {"ab", H}, {nullptr, nullptr}};
const RpcDispatch kNew[] = {{"shared", H}, {"b", H}, {nullptr, nullptr}};
const RpcDispatch kLate[] = {{"ab", H}, {nullptr, nullptr}};

// Which table a found row lies in, by address.
std::string Owner(const RpcDispatch* row) {
    if (!row) return "none";
    for (auto [table, name] : {std::pair{kOld, "old"}, std::pair{kNew, "new"}, std::pair{kLate, "late"}})
        for (const RpcDispatch* r = table; r->name; ++r)
            if (r == row) return name;
    return "?";
}

// The index only speeds lookups up: with and without it, and with a table
// added after it was built, the newest table holding a name wins.
TEST(RpcDispatcherList, NewestTableWinsWithAndWithoutIndex) {
    struct Row {
        const char* name;
        const char* before;  // two tables
        const char* after;   // a third added after the index
    } rows[] = {
        {"a", "old", "old"},     {"shared", "new", "new"}, {"ab", "old", "late"},
        {"b", "new", "new"},     {"abc", "none", "none"},  {"", "none", "none"},
        {"\xff", "none", "none"},
    };
    for (int indexed = 0; indexed < 2; ++indexed) {
        RpcDispatcherList list;
        list.Add(kOld);
        list.Add(kNew);
        if (indexed) list.BuildIndex();
        for (const Row& r : rows) EXPECT_EQ(Owner(list.Find(r.name)), r.before) << r.name << " indexed " << indexed;
        list.Add(kLate);
        for (const Row& r : rows) EXPECT_EQ(Owner(list.Find(r.name)), r.after) << r.name << " indexed " << indexed;
    }
}

}  // namespace
