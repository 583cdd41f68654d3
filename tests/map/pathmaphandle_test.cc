/*
 * Builds path maps through the handle's public calls, then translates paths both ways and reads
 * the stored rows back as text. Each row pairs a left pattern with a right one under a type, where
 * 0 includes and 1 excludes. The last argument of a translation gives its direction, 0 from left
 * to right and 1 back. A later row wins over an earlier one, so the order of the inserts decides
 * the results.
 */
#include "map/pathmaphandle.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/values.h"
#include "support/error.h"

namespace {

std::vector<std::string> Lines(PathMapHandle& h) {
    std::vector<std::string> out;
    for (int i = 0; i < h.Count(); ++i)
        out.push_back(std::to_string(h.Type(i)) + " " + h.Left(i) + " " + h.Right(i));
    return out;
}

TEST(PathMapHandle, ExcludeIsReplacedByWhatItHides) {
    PathMapHandle h;
    h.Insert(StrPtr("a/..."), StrPtr("x/..."), 0);
    h.Insert(StrPtr("a/b/..."), StrPtr("x/b/..."), 1);
    StrBuf to;
    // Both rows match a/b/c on the left, and the later exclusion wins, so the path has no
    // translation. The path a/c matches just the include.
    EXPECT_FALSE(h.Translate(StrPtr("a/b/c"), to, 0));
    EXPECT_TRUE(h.Translate(StrPtr("a/c"), to, 0));
    EXPECT_STREQ(to.Text(), "x/c");
    EXPECT_TRUE(h.Translate(StrPtr("x/c"), to, 1));
    EXPECT_STREQ(to.Text(), "a/c");
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"0 a/... x/...", "1 a/b/... x/b/..."}));
    EXPECT_EQ(h.Disambiguate(), nullptr);
}

TEST(PathMapHandle, OverlappingIncludes) {
    PathMapHandle h;
    h.Insert(StrPtr("a/..."), StrPtr("x/..."), 0);
    h.Insert(StrPtr("a/b/..."), StrPtr("y/b/..."), 0);
    // The handle returns its own address here, where it added a row, and nullptr in the tests that
    // leave it nothing to resolve.
    EXPECT_EQ(h.Disambiguate(), &h);
    EXPECT_EQ(h.Count(), 3);
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"0 a/... x/...", "1 a/b/... x/b/...", "0 a/b/... y/b/..."}));
    StrBuf to;
    // Without the added exclusion, x/b/c would go back to a/b/c, although a/b/c now translates
    // forward to y/b/c. The new row keeps the two directions consistent.
    EXPECT_FALSE(h.Translate(StrPtr("x/b/c"), to, 1));
    EXPECT_TRUE(h.Translate(StrPtr("a/b/c"), to, 0));
    EXPECT_STREQ(to.Text(), "y/b/c");
}

TEST(PathMapHandle, PublicTypes) {
    struct Row {
        int inserted;
        int read;
    };
    const Row rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 0}, {-1, 0}};
    for (const Row& r : rows) {
        PathMapHandle h;
        h.Insert(StrPtr("a/..."), r.inserted);
        // A one-path exclusion put into an empty map adds no row, so the count stays 0. The
        // out-of-range types 7 and -1 are stored and read back as 0.
        ASSERT_EQ(h.Count(), r.inserted == 1 ? 0 : 1) << r.inserted;
        if (h.Count()) {
            EXPECT_EQ(h.Type(0), r.read) << r.inserted;
        }
    }
    PathMapHandle h;
    EXPECT_EQ(h.Type(0), -1);
    EXPECT_EQ(h.Left(5), nullptr);
}

TEST(PathMapHandle, TranslateAll) {
    PathMapHandle h;
    h.Insert(StrPtr("a/..."), StrPtr("x/..."), 0);
    h.Insert(StrPtr("a/..."), StrPtr("y/..."), 3);
    StrArray out;
    // The old entry shows that a failed call still empties the output array.
    out.Put()->Set("stale");
    EXPECT_FALSE(h.TranslateAll(StrPtr("b/c"), out, 0));
    EXPECT_EQ(out.Count(), 0);
    ASSERT_TRUE(h.TranslateAll(StrPtr("a/c"), out, 0));
    ASSERT_EQ(out.Count(), 2);
    // Results come latest row first. The type 3 row adds y/c without hiding the x/c of the earlier
    // include.
    EXPECT_STREQ(out.Get(0)->Text(), "y/c");
    EXPECT_STREQ(out.Get(1)->Text(), "x/c");
    h.Clear();
    EXPECT_EQ(h.Count(), 0);
    EXPECT_EQ(h.Disambiguate(), nullptr);
}

TEST(PathMapHandle, JoinOfTwoHandles) {
    PathMapHandle depot, client;
    depot.Insert(StrPtr("//d/..."), StrPtr("//ws/..."), 0);
    depot.Insert(StrPtr("//d/old/..."), StrPtr("//ws/old/..."), 1);
    client.Insert(StrPtr("//ws/..."), StrPtr("/home/u/ws/..."), 0);
    // The maps meet on //ws, the right side of one and the left side of the other. The caller owns
    // the returned handle.
    std::unique_ptr<PathMapHandle> joined(depot.Join(0, client, 0));
    EXPECT_EQ(joined->Disambiguate(), nullptr);
    StrBuf to;
    ASSERT_TRUE(joined->Translate(StrPtr("//d/src/a.c"), to, 0));
    EXPECT_STREQ(to.Text(), "/home/u/ws/src/a.c");
    EXPECT_FALSE(joined->Translate(StrPtr("//d/old/a.c"), to, 0));
    ASSERT_TRUE(joined->Translate(StrPtr("/home/u/ws/b"), to, 1));
    EXPECT_STREQ(to.Text(), "//d/b");

    // Each map read from its other side.
    std::unique_ptr<PathMapHandle> back(client.Join(1, depot, 1));
    ASSERT_TRUE(back->Translate(StrPtr("/home/u/ws/src/a.c"), to, 0));
    EXPECT_STREQ(to.Text(), "//d/src/a.c");
}

TEST(PathMapHandle, ValidatePath) {
    Error e;
    EXPECT_TRUE(PathMapHandle::ValidatePath(StrPtr("//d/.../*.c"), &e));
    EXPECT_FALSE(PathMapHandle::ValidatePath(StrPtr("//d/a**"), &e));
    EXPECT_EQ(Messages(e), "Senseless juxtaposition of wildcards in '//d/a**'.");
}

}  // namespace
