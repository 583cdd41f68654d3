// Named handles: what the table remembers of failures after their objects
// are gone, how entries are reused, and its limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/values.h"
#include "support/handletable.h"

namespace {

// A holder that notes its own end, to show when the table deletes it.
struct Probe : LastChance {
    explicit Probe(std::vector<std::string>* log, std::string n) : deaths(log), name(std::move(n)) {}
    ~Probe() override { deaths->push_back(name); }
    std::vector<std::string>* deaths;
    std::string name;
};

TEST(HandleTable, ReinstallDeletesTheOldHolderAndKeepsItsFailure) {
    std::vector<std::string> deaths;
    HandleTable t;
    Error e;
    auto* first = new Probe(&deaths, "first");
    ASSERT_EQ(first, t.Install("f1", first, &e));
    first->failed = 1;
    auto* second = new Probe(&deaths, "second");
    EXPECT_EQ(second, t.Install("f1", second, &e));
    EXPECT_EQ(std::vector<std::string>{ "first" }, deaths);
    EXPECT_EQ(second, t.Get("f1", &e));
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(1, t.AnyError("f1"));
    EXPECT_EQ(0, t.AnyError("f1"));
    EXPECT_EQ(1, t.Count());
}

TEST(HandleTable, FailureOutlivesItsHolder) {
    HandleTable t;
    Error e;
    {
        LastChance onStack;
        t.Install("h", &onStack, &e);
        onStack.failed = 1;
    }
    EXPECT_EQ(nullptr, t.Get("h", &e));
    EXPECT_EQ("h: deleted handled!", Messages(e));
    EXPECT_EQ(E_FATAL, e.GetSeverity());
    // The failed holder's flag, plus one for the lookup of a dead holder.
    EXPECT_EQ(2, t.AnyError("h"));
    EXPECT_EQ(0, t.AnyError("h"));
    EXPECT_EQ(0, t.AnyError("never"));
}

// Searching by name first: a free entry earlier in the table must not start
// a second entry for a name that has one, or the first one's failure would
// be hidden from later questions.
TEST(HandleTable, NameIsFoundBeforeAFreeEntryIsReused) {
    HandleTable t;
    Error e;
    auto* a = new LastChance;
    t.Install("a", a, &e);
    auto* b = new LastChance;
    t.Install("b", b, &e);
    b->failed = 1;
    delete b;
    delete a;  // "a" is free now, "b" holds a failure and no holder
    auto* again = new LastChance;
    t.Install("b", again, &e);
    EXPECT_EQ(2, t.Count());
    EXPECT_EQ(again, t.Get("b", &e));
    EXPECT_EQ(1, t.AnyError("b"));
    // A new name takes the free entry.
    auto* c = new LastChance;
    t.Install("c", c, &e);
    EXPECT_EQ(2, t.Count());
    EXPECT_EQ(nullptr, t.Find("a", nullptr));
    EXPECT_FALSE(e.Test());
}

TEST(HandleTable, TenNamesAtMost) {
    HandleTable t;
    Error e;
    for (int i = 0; i < 10; ++i) {
        std::string name = "h" + std::to_string(i);
        EXPECT_NE(nullptr, t.Install(StrPtr(name.c_str()), new LastChance, &e)) << name;
    }
    EXPECT_FALSE(e.Test());
    LastChance extra;
    EXPECT_EQ(nullptr, t.Install("h10", &extra, &e));
    EXPECT_EQ("h10: too many handles!", Messages(e));
    EXPECT_EQ(nullptr, extra.entry);
}

TEST(HandleTable, FindSetErrorAndReleaseMarked) {
    std::vector<std::string> deaths;
    HandleTable t;
    Error e;
    EXPECT_EQ(nullptr, t.Find("x", &e));
    EXPECT_EQ("x: no such handle!", Messages(e));
    EXPECT_EQ(nullptr, t.Find("x", nullptr));

    Error ok;
    t.SetError("x", &ok);
    EXPECT_FALSE(ok.Test());
    EXPECT_NE(nullptr, t.Find("x", nullptr));
    EXPECT_EQ(1, t.AnyError("x"));

    auto* keep = new Probe(&deaths, "keep");
    auto* drop = new Probe(&deaths, "drop");
    t.Install("keep", keep, &ok);
    t.Install("drop", drop, &ok);
    drop->marked = 1;
    t.ReleaseMarked();
    EXPECT_EQ(std::vector<std::string>{ "drop" }, deaths);
    EXPECT_EQ(keep, t.Get("keep", &ok));
    EXPECT_FALSE(ok.Test());
}

TEST(HandleTable, DestructorDeletesRemainingHolders) {
    std::vector<std::string> deaths;
    {
        HandleTable t;
        Error e;
        t.Install("a", new Probe(&deaths, "a"), &e);
        t.Install("b", new Probe(&deaths, "b"), &e);
    }
    EXPECT_EQ((std::vector<std::string>{ "a", "b" }), deaths);
}

}  // namespace
