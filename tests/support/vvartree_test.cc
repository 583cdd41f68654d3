/*
 * Tests an ordered balanced tree through its public calls and by walking its nodes directly. A
 * small subclass supplies compare, copy and delete for a keyed value and counts the copies alive.
 * Short scripted tests pin down rotations, insert modes, cursor movement and the disorder report.
 * Longer ones apply the same operations to the tree and to a std::map, then compare order, count,
 * live copies and node shape.
 */
#include "support/vvartree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "support/vararray.h"

namespace {

// A key with a tag that does not take part in the order, so that a replacement
// shows which object is stored. Every copy is a fresh allocation, so ASan sees a
// leak or a double delete of any value the tree mishandles.
struct Item {
    int key;
    int tag;
};

class ItemTree : public VVarTree {
public:
    // Clear has to run here, while the Delete override still exists; by the time a base destructor
    // runs, virtual calls no longer reach this class.
    ~ItemTree() override { Clear(); }

    int Compare(const void* a, const void* b) const override {
        int x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
        // The bool from x > y becomes 1 or 0, so the result is -1, 0 or 1. Unlike x - y, this
        // cannot overflow for keys far apart. The tag is left out, so {5, 1} and {5, 2} count as
        // the same key.
        return x < y ? -1 : x > y;
    }
    void* Copy(const void* v) const override { ++live; return new Item(*static_cast<const Item*>(v)); }
    void Delete(void* v) const override { --live; delete static_cast<Item*>(v); }
    void Dump(const void* v, StrBuf& out) const override {
        out.Clear();
        out << static_cast<const Item*>(v)->key;
    }
    int Admit(Error* e) override {
        if (!refuse) return 1;
        e->Set(MsgArray::TooLarge);
        return 0;
    }

    VVarTreeNode* Root() const { return root; }

    // Copies made minus copies deleted, which should equal the node count whenever the tree is at
    // rest. It is mutable because Copy and Delete are const.
    mutable long live = 0;
    bool refuse = false;
};

const Item* ItemOf(const void* v) { return static_cast<const Item*>(v); }

// Walks the subtree and returns its real height; records a fault when the stored
// height, balance or parent link disagree or when a node leans by more than one.
int RealHeight(const VVarTreeNode* n, const VVarTreeNode* parent, std::string* fault) {
    if (!n) return 0;
    // Only the first fault is kept. This check runs on the way down, while height and balance are
    // checked after both subtrees, so a wrong height is reported at the lowest node that has it.
    if (n->parent != parent && fault->empty()) *fault = "parent link of " + std::to_string(ItemOf(n->value)->key);
    int l = RealHeight(n->left, n, fault), r = RealHeight(n->right, n, fault);
    int h = 1 + std::max(l, r);
    // Balance is left height minus right height, so a node with only a left child has balance 1.
    if ((n->height != h || n->balance != l - r) && fault->empty())
        *fault = "stored height/balance of " + std::to_string(ItemOf(n->value)->key);
    if (std::abs(l - r) > 1 && fault->empty()) *fault = "node " + std::to_string(ItemOf(n->value)->key) + " leans";
    return h;
}

// The tree's order, count and AVL shape against the model.
void ExpectSameAs(const ItemTree& t, const std::map<int, int>& model) {
    // These assertions return from this helper only, not from the test that called it, so a caller
    // that should stop has to ask HasFatalFailure.
    ASSERT_EQ(t.Check(), 0);
    ASSERT_EQ(t.Count(), int(model.size()));
    ASSERT_EQ(t.live, long(model.size()));
    std::string fault;
    int h = RealHeight(t.Root(), nullptr, &fault);
    ASSERT_EQ(fault, "");
    // The + 2 keeps the logarithm valid for an empty tree: log2(2) gives a limit of 1.44 against a
    // height of 0. Five keys give about 4.04.
    ASSERT_LE(h, 1.4405 * std::log2(double(model.size()) + 2)) << "height bound of a balanced tree";
    auto it = model.begin();
    for (VVarTreeNode* n = t.FirstNode(); n; n = VVarTree::NextNode(n), ++it) {
        // Stops before it->first is read past the end when the tree has extra nodes; the check
        // after the loop catches a tree with too few.
        ASSERT_NE(it, model.end());
        ASSERT_EQ(ItemOf(n->value)->key, it->first);
        ASSERT_EQ(ItemOf(n->value)->tag, it->second);
    }
    ASSERT_EQ(it, model.end());
}

TEST(VVarTree, RotationsOnSmallInserts) {
    struct Case {
        std::vector<int> keys;
        int root;
    };
    // Each order of the keys 1 to 3 must end with 2 on top. For {3, 1, 2}, 2 lands to the right of
    // 1 under 3, and the double rotation lifts it above both.
    const Case cases[] = {
        {{1, 2, 3}, 2},  // one left rotation
        {{3, 2, 1}, 2},  // one right rotation
        {{3, 1, 2}, 2},  // left-right double rotation
        {{1, 3, 2}, 2},  // right-left double rotation
        {{2, 1, 3}, 2},  // already balanced
    };
    for (const Case& c : cases) {
        ItemTree t;
        Error e;
        for (int k : c.keys) {
            Item it{k, 0};
            t.Insert(&it, &e);
        }
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        ASSERT_NE(t.Root(), nullptr);
        EXPECT_EQ(ItemOf(t.Root()->value)->key, c.root);
        EXPECT_EQ(t.Root()->height, 2);
        EXPECT_EQ(t.Root()->balance, 0);
        EXPECT_EQ(t.Root()->left->parent, t.Root());
        EXPECT_EQ(t.Root()->right->parent, t.Root());
    }
}

TEST(VVarTree, InsertModes) {
    ItemTree t;
    Error e;
    Item a{5, 1}, b{5, 2}, missing{7, 0};
    void* stored = t.Insert(&a, &e, TreeInsertOnly);
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, &a) << "the tree stores a copy";

    EXPECT_EQ(t.Insert(&b, &e, TreeInsertOnly), nullptr) << "mode 0 refuses a duplicate";
    EXPECT_EQ(ItemOf(t.Find(&a))->tag, 1);
    EXPECT_EQ(t.Count(), 1);

    EXPECT_EQ(t.Insert(&missing, &e, TreeReplaceOnly), nullptr) << "mode 1 stores nothing new";
    EXPECT_EQ(t.Count(), 1);

    void* replaced = t.Insert(&b, &e, TreeReplaceOnly);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(ItemOf(replaced)->tag, 2);
    // Passing in the pointer the tree already holds must not delete it and then copy from freed
    // memory; the same pointer comes back and one copy stays alive.
    EXPECT_EQ(t.Insert(replaced, &e, TreeInsertOrReplace), replaced) << "the stored object itself stays";
    EXPECT_EQ(t.live, 1);

    EXPECT_NE(t.Insert(&missing, &e, TreeInsertOrReplace), nullptr);
    EXPECT_EQ(t.Count(), 2);
    // A null result for a duplicate or a missing key is an ordinary answer and leaves the error
    // unset, unlike the refusal by Admit below.
    EXPECT_FALSE(e.Test());

    t.refuse = true;
    Item c{9, 0};
    EXPECT_EQ(t.Insert(&c, &e, TreeInsertOrReplace), nullptr);
    EXPECT_TRUE(e.Test()) << "a refusal explains itself";
    EXPECT_EQ(t.Count(), 2);
}

TEST(VVarTree, CursorAndNavigation) {
    ItemTree t;
    Error e;
    for (int k : {10, 20, 30, 40}) {
        Item it{k, 0};
        t.Insert(&it, &e);
    }
    struct Case {
        int seek;
        std::vector<int> walk;
    };
    // Seek places the cursor at the first key not less than the one sought: 21 starts at 30, and
    // 41 yields nothing.
    const Case cases[] = {{5, {10, 20, 30, 40}}, {20, {20, 30, 40}}, {21, {30, 40}}, {40, {40}}, {41, {}}};
    for (const Case& c : cases) {
        Item key{c.seek, 0};
        t.Seek(&key);
        std::vector<int> got;
        while (void* v = t.Next()) got.push_back(ItemOf(v)->key);
        EXPECT_EQ(got, c.walk) << "seek " << c.seek;
        EXPECT_EQ(t.Next(), nullptr);
    }
    t.Seek(nullptr);
    // Returning 10 already moves the cursor on to 20, which is why the removal below hits the node
    // under it.
    EXPECT_EQ(ItemOf(t.Next())->key, 10);
    Item twenty{20, 0};
    EXPECT_TRUE(t.Remove(&twenty)) << "the node under the cursor";
    EXPECT_EQ(ItemOf(t.Next())->key, 30) << "the walk goes on past a removed node";
    EXPECT_EQ(ItemOf(t.LastNode()->value)->key, 40);
    EXPECT_EQ(ItemOf(VVarTree::PrevNode(t.LastNode())->value)->key, 30);
    EXPECT_EQ(VVarTree::PrevNode(t.FirstNode()), nullptr);

    Item* first = static_cast<Item*>(t.TakeFirst());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->key, 10);
    // TakeFirst hands the value over to the caller, and freeing it through the tree's Delete keeps
    // the live count right.
    t.Delete(first);
    EXPECT_EQ(t.Count(), 2);
    t.Clear();
    EXPECT_EQ(t.Next(), nullptr);
    EXPECT_EQ(t.TakeFirst(), nullptr);
    EXPECT_EQ(t.FirstNode(), nullptr);
    EXPECT_EQ(t.live, 0);
}

// Random inserts in every mode, removals, seeks and cursor steps against std::map;
// the shape is checked every few hundred operations and after every phase.
void RunDifferential(unsigned seed, int ops, int keyRange, int removeWeight) {
    std::mt19937 rng(seed);
    ItemTree t;
    std::map<int, int> model;
    Error e;
    for (int i = 0; i < ops; ++i) {
        int key = int(rng() % unsigned(keyRange));
        // Values 0 to 5 pick the cases below and the rest remove, so a weight of 2 removes in 2 of
        // 8 operations and a weight of 6 in 6 of 12.
        int op = int(rng() % unsigned(6 + removeWeight));
        // The operation number serves as tag, so a value left over from an earlier insert of the
        // same key shows up as a mismatch.
        Item it{key, i};
        bool present = model.count(key) != 0;
        switch (op) {
        case 0: case 1: {
            void* got = t.Insert(&it, &e, TreeInsertOnly);
            ASSERT_EQ(got != nullptr, !present) << "op " << i;
            if (!present) model[key] = i;
            break;
        }
        case 2: {
            void* got = t.Insert(&it, &e, TreeReplaceOnly);
            ASSERT_EQ(got != nullptr, present) << "op " << i;
            if (present) model[key] = i;
            break;
        }
        case 3: {
            ASSERT_NE(t.Insert(&it, &e, TreeInsertOrReplace), nullptr) << "op " << i;
            model[key] = i;
            break;
        }
        case 4: {
            t.Seek(&it);
            auto m = model.lower_bound(key);
            for (int step = 0; step < 3; ++step, ++m) {
                void* v = t.Next();
                if (m == model.end()) {
                    ASSERT_EQ(v, nullptr) << "op " << i;
                    // Leaves only the step loop, before m could be advanced past the end.
                    break;
                }
                ASSERT_NE(v, nullptr) << "op " << i;
                ASSERT_EQ(ItemOf(v)->key, m->first) << "op " << i;
            }
            break;
        }
        case 5: {
            void* v = t.Find(&it);
            ASSERT_EQ(v != nullptr, present);
            if (v) {
                ASSERT_EQ(ItemOf(v)->tag, model[key]);
            }
            break;
        }
        default:
            ASSERT_EQ(t.Remove(&it), present) << "op " << i;
            model.erase(key);
        }
        if (i % 997 == 0) ExpectSameAs(t, model);
        // A failed assertion inside ExpectSameAs does not end this function, so the loop has to
        // stop itself.
        if (::testing::Test::HasFatalFailure()) return;
    }
    ExpectSameAs(t, model);
}

TEST(VVarTree, DifferentialAgainstMap) {
    const struct {
        unsigned seed;
        int ops, keyRange, removeWeight;
    } cases[] = {
        {1, 200000, 500, 2},      // small key space: many duplicates and replacements
        {2, 200000, 100000, 2},   // grows large
        {3, 300000, 20000, 6},    // removal-heavy churn around a steady size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        RunDifferential(c.seed, c.ops, c.keyRange, c.removeWeight);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Removal patterns that need a rotation on several levels of one path: ascending
// fill and removal of every other key, then of the smallest keys, stays balanced.
TEST(VVarTree, BalancedAfterStructuredRemoval) {
    ItemTree t;
    std::map<int, int> model;
    Error e;
    for (int k = 0; k < 1 << 16; ++k) {
        Item it{k, 0};
        t.Insert(&it, &e);
        model[k] = 0;
    }
    for (int k = 1; k < 1 << 16; k += 2) {
        Item it{k, 0};
        ASSERT_TRUE(t.Remove(&it));
        model.erase(k);
    }
    ExpectSameAs(t, model);
    // The even keys 0 to 65534 are left, 32768 in all. Taking 20000 from the front removes 0 to
    // 39998 and leaves 12768, with all the shrinking on the left side.
    for (int i = 0; i < 20000; ++i) {
        Item* first = static_cast<Item*>(t.TakeFirst());
        ASSERT_EQ(first->key, model.begin()->first);
        t.Delete(first);
        model.erase(model.begin());
    }
    ExpectSameAs(t, model);
}

struct Lines {
    // Appends, so a report that arrives over several calls is collected in order; data is the
    // pointer given to SetCallback.
    static void Take(void* data, StrBuf* line) { static_cast<Lines*>(data)->text += line->Text(); }
    std::string text;
};

TEST(VVarTree, CheckReportsDisorder) {
    ItemTree t;
    Error e;
    for (int k : {1, 2, 3, 4, 5}) {
        Item it{k, 0};
        t.Insert(&it, &e);
    }
    Lines lines;
    TQDebugConfig sink;
    sink.SetCallback(Lines::Take, &lines);
    TQDebugConfig::SetCurrent(&sink);
    EXPECT_EQ(t.Check(), 0);
    EXPECT_EQ(lines.text, "");
    // Changes the smallest key in place from 1 to 9, behind the tree's back. The order becomes 9,
    // 2, 3, 4, 5, where only the pair 9 and 2 is wrong, and the report names those two.
    const_cast<Item*>(ItemOf(t.FirstNode()->value))->key = 9;
    EXPECT_EQ(t.Check(), 1);
    // The sink is a local object, so it must be detached before it goes out of scope.
    TQDebugConfig::SetCurrent(nullptr);
    EXPECT_EQ(lines.text, "Nodes are out of order!\n9\n2\n");
}

} // namespace
