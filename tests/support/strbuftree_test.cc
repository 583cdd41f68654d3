/*
 * Checks two dictionaries kept in a tree sorted by name, where one name can hold several values.
 * StrBufTree walks the names in byte order and counts distinct names, while StrBufTreeIdx also
 * remembers the order of storing and counts every pair. Small helpers turn a dictionary into a
 * list of pairs, either through its iterator or by position, so that whole contents can be
 * compared. Fixed cases come first, then ownership of the tree's entries, then a long random run
 * against standard containers and the sort program.
 */
#include "support/strbuftree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"
#include "support/error.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string S(const StrPtr& s) { return std::string(s.Text(), size_t(s.Length())); }

// The iterator belongs to the dictionary and is not deleted here. Texts are copied out before
// Next, so the result stays valid when the dictionary changes.
Pairs Iterate(StrDict& d) {
    Pairs out;
    StrPtr n, v;
    for (StrDictIterator* it = d.GetIterator(); it->Get(&n, &v); it->Next()) out.emplace_back(S(n), S(v));
    return out;
}

// Relies on GetAt returning false past the last position. On a plain StrBufTree this yields each
// name once, with its first value.
Pairs ByPosition(StrDict& d) {
    Pairs out;
    StrPtr n, v;
    for (int i = 0; d.GetAt(i, &n, &v); ++i) out.emplace_back(S(n), S(v));
    return out;
}

void StoreAll(StrDict& d, const Pairs& pairs) {
    for (const auto& [n, v] : pairs) d.Store(StrPtr(n.c_str()), StrPtr(v.c_str()));
}

TEST(StrBufTree, RepeatedNames) {
    const Pairs stored = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
    StrBufTree tree;
    StrBufTreeIdx idx;
    StoreAll(tree, stored);
    StoreAll(idx, stored);

    EXPECT_EQ(S(*tree.Lookup(StrPtr("a"))), "1");
    // The tree counts the two distinct names, a and b; the indexed form below counts all three
    // stored pairs.
    EXPECT_EQ(tree.Count(), 2);
    EXPECT_EQ(Iterate(tree), (Pairs{{"a", "1"}, {"a", "3"}, {"b", "2"}}));
    EXPECT_EQ(ByPosition(tree), (Pairs{{"a", "1"}, {"b", "2"}}));

    EXPECT_EQ(idx.Count(), 3);
    EXPECT_EQ(ByPosition(idx), stored);
    EXPECT_EQ(Iterate(idx), stored);
    idx.Remove(StrPtr("a"));
    EXPECT_EQ(ByPosition(idx), (Pairs{{"b", "2"}}));
    EXPECT_EQ(idx.Lookup(StrPtr("a")), nullptr);

    StrBufTree cased;
    StoreAll(cased, {{"Name", "1"}, {"name", "2"}});
    EXPECT_EQ(cased.Count(), 2) << "names differing in case are different names";
    EXPECT_EQ(S(*cased.Lookup(StrPtr("name"))), "2");
    EXPECT_EQ(cased.Lookup(StrPtr("NAME")), nullptr);

    // Built from the indexed dictionary after a was removed, so it starts with just b=2. The
    // further store must add to that value, not replace it.
    StrBufTree copy(idx);
    StoreAll(copy, {{"b", "4"}});
    EXPECT_EQ(Iterate(copy), (Pairs{{"b", "2"}, {"b", "4"}})) << "a copy keeps every value";
    StrBufTree assigned;
    assigned = tree;
    EXPECT_EQ(Iterate(assigned), Iterate(tree));

    tree.Clear();
    idx.Clear();
    EXPECT_EQ(tree.Count(), 0);
    EXPECT_EQ(idx.Count(), 0);
    EXPECT_EQ(Iterate(idx), Pairs{});
}

// Entries taken out of or replaced in the tree own their values: nothing is shared
// with what stays behind (ASan reports a use after free otherwise).
TEST(StrBufTree, EntriesNeverShareValues) {
    StrArrVTree tree;
    Error e;
    StrArrEntry first(StrPtr("a"));
    first.values.Put(new StrBuf("1"));
    // The entry lives on the stack, so the tree must keep a copy of its own. With this mode, an
    // entry that has an equal name is replaced.
    tree.Insert(&first, &e, TreeInsertOrReplace);
    StrArrEntry second(StrPtr("b"));
    second.values.Put(new StrBuf("2"));
    tree.Insert(&second, &e, TreeInsertOrReplace);

    StrArrEntry newer(StrPtr("b"));
    newer.values.Put(new StrBuf("3"));
    // Insert returns the entry now in the tree. Both it and newer must read 3 through separate
    // buffers, as each frees its own value.
    auto* replaced = static_cast<StrArrEntry*>(tree.Insert(&newer, &e, TreeInsertOrReplace));
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(S(*replaced->Value(0)), "3");
    EXPECT_EQ(S(*newer.Value(0)), "3");

    // TakeFirst unlinks the lowest name and hands the entry to the caller, who gives it back
    // through Delete to be freed.
    auto* taken = static_cast<StrArrEntry*>(tree.TakeFirst());
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(S(*taken->Value(0)), "1");
    tree.Delete(taken);
    EXPECT_EQ(tree.Count(), 1);
}

// Random stores and removals against std::multimap (which keeps equal names in the
// order stored) and a storing-order list; the final sorted walk is also checked
// against sort(1), which orders bytes as strcmp does.
TEST(StrBufTree, DifferentialAgainstMultimap) {
    // A fixed seed makes a failing run repeatable.
    std::mt19937 rng(5);
    StrBufTree tree;
    StrBufTreeIdx idx;
    std::multimap<std::string, std::string> model;
    Pairs order;
    auto randomName = [&] {
        // One to three characters out of six give only 6 + 36 + 216 = 258 names, so repeats and
        // successful removals are frequent. The byte c3 shows whether bytes sort as unsigned.
        std::string s(1 + rng() % 3, 'a');
        for (char& c : s) c = "abAB\xc3\x7e"[rng() % 6];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string name = randomName();
        // Of ten values, seven store, two remove and one looks up, so the dictionaries keep filled
        // while names come and go.
        int op = int(rng() % 10);
        if (op < 7) {
            std::string value = std::to_string(i);
            tree.Store(StrPtr(name.c_str()), StrPtr(value.c_str()));
            idx.Store(StrPtr(name.c_str()), StrPtr(value.c_str()));
            model.emplace(name, value);
            order.emplace_back(name, value);
        } else if (op < 9) {
            tree.Remove(StrPtr(name.c_str()));
            idx.Remove(StrPtr(name.c_str()));
            model.erase(name);
            std::erase_if(order, [&](const auto& p) { return p.first == name; });
        } else {
            auto it = model.find(name);
            StrPtr* got = tree.Lookup(StrPtr(name.c_str()));
            ASSERT_EQ(got != nullptr, it != model.end()) << name;
            if (got) {
                ASSERT_EQ(S(*got), it->second) << name;
            }
        }
        // Comparing whole contents is slow, so it is done only once in a thousand steps.
        if (i % 1000 != 0) continue;
        Pairs sorted(model.begin(), model.end());
        ASSERT_EQ(Iterate(tree), sorted);
        ASSERT_EQ(ByPosition(idx), order);
        ASSERT_EQ(idx.Count(), int(order.size()));
        Pairs firsts;
        // upper_bound jumps over the remaining values of a name, which leaves the first value of
        // each one.
        for (auto it = model.begin(); it != model.end(); it = model.upper_bound(it->first)) firsts.push_back(*it);
        ASSERT_EQ(ByPosition(tree), firsts);
        ASSERT_EQ(tree.Count(), int(firsts.size()));
        // The qualified call reaches the base class count, which is of distinct names even in the
        // indexed dictionary.
        ASSERT_EQ(tree.Count(), idx.StrBufTree::Count());
    }

    std::string input;
    for (const auto& [n, v] : order) input += n + "=" + v + "\n";
    RunOptions options;
    options.input = input;
    options.env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    // The key is the name alone, and -s keeps lines with equal names in the order stored, as the
    // tree must. LC_ALL=C makes sort compare bytes. The generated names never contain '=', so the
    // split is exact.
    RunResult r = RunProgram({"sort", "-s", "-t=", "-k1,1"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string walked;
    for (const auto& [n, v] : Iterate(tree)) walked += n + "=" + v + "\n";
    EXPECT_EQ(walked, r.out);
}

} // namespace
