/*
 * Checks PathMap, an ordered list of two-sided lines in which newer lines stand nearer the head
 * and take precedence. Random maps are filled, queried on both sides and compared with a linear
 * scan in a Python model; the other tests use small maps with known results. They cover lookup and
 * translation, insertion and removal, equality and hashing, sorting, prefix strings, generalised
 * lines and the dump. Tests write their lines oldest first, so the expected lists read in the
 * opposite order.
 */
#include "map/pathmap.h"

#include <gtest/gtest.h>

#include <memory>

#include "map/mapmsgs.h"
#include "oracle.h"
#include "support/debug.h"

namespace {


// Renders each line as its type character, both sides and the slot, from the head down. Slots
// count from the oldest line: of three includes a, b and c, the newest comes first as " c c @2"
// and the oldest last as " a a @0".
std::vector<std::string> Lines(const PathMap& m) {
    std::vector<std::string> out;
    for (MapEntry* e = m.Head(); e; e = e->next)
        out.push_back(std::string(1, MapEntry::TypeChar(e->type)) + e->Side(0).Text().Text() + " " +
                      e->Side(1).Text().Text() + " @" + std::to_string(e->slot));
    return out;
}

// Random maps against a linear scan in Python, on both sides, with and without
// case folding: the search tree and its pruning must find what the scan finds.
// With `global` set, the process-wide case rule is that value and the maps
// follow it; otherwise `fold` sets the maps' own rule.
void Differential(unsigned seed, int maps, bool fold, int global = -1) {
    // Upper case enters the alphabet whenever a case rule is under test, even one that matches
    // exactly, so that paths differing only in case turn up.
    bool mixed = fold || global >= 0;
    PatternMaker maker(seed, mixed ? "abB/" : "ab/");
    struct Round {
        // Maps are kept with their queries because the model is asked once, after all of them are
        // built, and the comparison runs afterwards.
        std::unique_ptr<PathMap> map;
        nlohmann::json lines;
        std::vector<std::pair<int, std::string>> queries;
    };
    std::vector<Round> rounds;
    nlohmann::json request = {{"mode", "map"}, {"fold", fold}, {"maps", nlohmann::json::array()}};
    for (int round = 0; round < maps; ++round) {
        Round r{std::make_unique<PathMap>(), nlohmann::json::array(), {}};
        // When a global value is given, the map's own rule stays unset even if folding is asked
        // for. With fold true and global 1 the model is told to fold, while the map has to get its
        // folding from CaseMode.
        if (fold && global < 0)
            r.map->SetCaseMode(1);
        std::vector<Line> lines;
        int n = 1 + maker.Below(50);
        for (int i = 0; i < n; ++i) {
            Line l;
            // Half the lines are plain includes and the rest take a type from 0 to 5, so most maps
            // have enough includes to give translations.
            l.type = maker.Below(10) < 5 ? MapInclude : maker.Below(6);
            l.left = maker.Pattern(6, 3);
            l.right = maker.Partner(l.left);
            lines.push_back(l);
        }
        Fill(*r.map, lines);
        // The model gets the lines newest first, so its index for a line equals the list position
        // that PositionOf reports.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            r.lines.push_back({it->type, it->left, it->right});
        nlohmann::json queries = nlohmann::json::array();
        for (int q = 0; q < 60; ++q) {
            int side = maker.Below(2);
            const Line& l = lines[size_t(maker.Below(n))];
            // Two paths in three are made from a line of the map, on the side being asked, since
            // purely random ones would seldom hit. Another line may still exclude or take over
            // such a path.
            std::string path = maker.Below(3) ? maker.Instance(side ? l.right : l.left, mixed ? "aB/" : "ab/")
                                              : maker.Path(7, mixed ? "aAbB/" : "ab/");
            r.queries.emplace_back(side, path);
            queries.push_back({side, path});
        }
        request["maps"].push_back({{"lines", r.lines}, {"queries", queries}});
        rounds.push_back(std::move(r));
    }
    nlohmann::json answers = AskOracle(request);
    ASSERT_EQ(answers.size(), rounds.size());
    // Puts CaseMode back from a destructor because the ASSERT checks below return from the
    // function at once on failure, which would skip a plain assignment at the end.
    struct Restore {
        int saved = CaseMode;
        ~Restore() { CaseMode = saved; }
    } restore;
    if (global >= 0)
        CaseMode = global;
    for (size_t k = 0; k < rounds.size(); ++k) {
        PathMap& m = *rounds[k].map;
        for (size_t i = 0; i < rounds[k].queries.size(); ++i) {
            int side = rounds[k].queries[i].first;
            const std::string& p = rounds[k].queries[i].second;
            StrPtr path(p.c_str(), int(p.size()));
            const nlohmann::json& a = answers[k][i];
            std::string row = "map " + rounds[k].lines.dump() + " side " + std::to_string(side) + " path '" + p + "'";
            MapEntry* e = m.Check(side, path);
            // Check gives null when no line governs the path, which the model reports as null too;
            // both become -1 so that one comparison covers the two cases.
            ASSERT_EQ(e ? m.PositionOf(e) : -1, a["check"].is_null() ? -1 : a["check"].get<int>()) << row;
            StrBuf to;
            MapEntry* t = m.Translate(side, path, to);
            // Translate has to settle on the very line that Check found, so the two lookups cannot
            // drift apart.
            EXPECT_EQ(t, e) << row;
            if (t) {
                EXPECT_EQ(std::string(to.Text()), a["translate"].get<std::string>()) << row;
            }
            std::vector<MapImage> images;
            m.TranslateAll(side, path, images);
            std::vector<std::string> got;
            for (const MapImage& image : images)
                got.emplace_back(image.text.Text());
            // The images are compared as a list, so their order and any repeats must agree with
            // the scan as well.
            EXPECT_EQ(got, a["all"].get<std::vector<std::string>>()) << row;
        }
    }
}

TEST(PathMap, TreeAgreesWithALinearScan) { Differential(21, 300, false); }

TEST(PathMap, TreeAgreesWithALinearScanFoldingCase) { Differential(22, 150, true); }

// Folded order in the tree, exact equality in the match.
TEST(PathMap, TreeAgreesWithALinearScanUnderCaseMode2) { Differential(23, 150, false, 2); }

TEST(PathMap, TreeAgreesWithALinearScanUnderCaseMode1) { Differential(24, 100, true, 1); }

TEST(PathMap, AndLinesAndExclusions) {
    struct Row {
        std::vector<Line> lines;  // oldest first
        const char* path;
        int check;  // list position of the governing line, -1 for none
        std::vector<std::string> all;
    };
    // An and line adds an image and leaves older lines in play. With an include among the matches
    // the include governs, even below a newer and line: in the third row Check gives 1 although
    // position 0 also matches. An exclusion stops the lines beneath it but not a newer and line,
    // and an overlay hides the include under it. In the last row the and line older than the
    // include still adds its image, at the end.
    const Row rows[] = {
        {{{MapInclude, "a/...", "x/..."}, {MapExclude, "a/b/...", "x/b/..."}}, "a/b/c", -1, {}},
        {{{MapInclude, "a/...", "x/..."}, {MapExclude, "a/b/...", "x/b/..."}}, "a/c", 1, {"x/c"}},
        {{{MapInclude, "a/...", "x/..."}, {MapAnd, "a/...", "y/..."}}, "a/c", 1, {"y/c", "x/c"}},
        {{{MapExclude, "a/...", "x/..."}, {MapAnd, "a/...", "y/..."}}, "a/c", 0, {"y/c"}},
        {{{MapInclude, "a/...", "x/..."}, {MapAnd, "a/...", "y/..."}, {MapAnd, "a/*", "z/*"}}, "a/c", 2,
         {"z/c", "y/c", "x/c"}},
        {{{MapAnd, "a/...", "y/..."}}, "a/c", 0, {"y/c"}},
        {{{MapInclude, "a/...", "x/..."}, {MapOverlay, "a/...", "y/..."}}, "a/c", 0, {"y/c"}},
        {{{MapAnd, "a/...", "y/..."}, {MapInclude, "a/*", "x/*"}, {MapAnd, "a/c", "z/c"}}, "a/c", 1,
         {"z/c", "x/c", "y/c"}},
    };
    for (const Row& r : rows) {
        PathMap m;
        Fill(m, r.lines);
        MapEntry* e = m.Check(0, StrPtr(r.path));
        EXPECT_EQ(e ? m.PositionOf(e) : -1, r.check) << testing::PrintToString(Lines(m)) << " " << r.path;
        std::vector<MapImage> images;
        m.TranslateAll(0, StrPtr(r.path), images);
        std::vector<std::string> got;
        for (const MapImage& i : images)
            got.emplace_back(i.text.Text());
        EXPECT_EQ(got, r.all) << testing::PrintToString(Lines(m)) << " " << r.path;
    }
}

TEST(PathMap, CoveredInsertionLooksBackEightLines) {
    for (int filler : {7, 8}) {
        PathMap m;
        m.Insert(StrPtr("a/..."), StrPtr("x/..."), MapInclude);
        for (int i = 0; i < filler; ++i) {
            std::string p = "f" + std::to_string(i) + "/...";
            m.Insert(StrPtr(p.c_str()), StrPtr(p.c_str()), MapInclude);
        }
        m.InsertUnlessCovered(StrPtr("a/b/*"), StrPtr("x/b/*"), MapInclude);
        EXPECT_EQ(m.Count(), filler + 1 + (filler == 8 ? 1 : 0)) << filler;
    }
    PathMap m;
    // With andUpgrade set, a covered include is not added but turns the covering and line into an
    // include, and hasAnd drops to 0.
    m.andUpgrade = 1;
    m.Insert(StrPtr("a/..."), StrPtr("x/..."), MapAnd);
    // Searches the map once before the type of its line changes, so that the Translate further
    // down shows the line is still found after an earlier lookup.
    m.Check(0, StrPtr("a/b"));
    m.InsertUnlessCovered(StrPtr("a/b"), StrPtr("x/b"), MapInclude);
    EXPECT_EQ(m.Count(), 1);
    EXPECT_EQ(m.Head()->type, MapInclude);
    EXPECT_EQ(m.hasAnd, 0);
    StrBuf to;
    EXPECT_NE(m.Translate(0, StrPtr("a/q"), to), nullptr);
    // Overlay lines are only ever duplicates, byte for byte.
    PathMap o;
    // The include "a/b" goes in although the overlay "a/..." would cover it, and the second
    // overlay is dropped as an exact copy of the first, which leaves two lines.
    o.Insert(StrPtr("a/..."), StrPtr("x/..."), MapOverlay);
    o.InsertUnlessCovered(StrPtr("a/b"), StrPtr("x/b"), MapInclude);
    o.InsertUnlessCovered(StrPtr("a/..."), StrPtr("x/..."), MapOverlay);
    EXPECT_EQ(o.Count(), 2);
}

TEST(PathMap, SlotsStayDense) {
    PathMap m;
    Fill(m, {{MapInclude, "a", "a"}, {MapInclude, "b", "b"}, {MapInclude, "c", "c"}});
    EXPECT_EQ(Lines(m), (std::vector<std::string>{" c c @2", " b b @1", " a a @0"}));
    // InsertAt takes a slot, counted from the oldest line. The new line gets slot 1, and b and c
    // move up by one.
    m.InsertAt(StrPtr("n"), 1, StrPtr("n"), MapExclude);
    EXPECT_EQ(Lines(m), (std::vector<std::string>{" c c @3", " b b @2", "-n n @1", " a a @0"}));
    // Slots out of range are clamped: 99 puts the line on top and -3 puts it at the bottom.
    m.InsertAt(StrPtr("z"), 99, StrPtr("z"), MapInclude);
    EXPECT_EQ(Lines(m).front(), " z z @4");
    m.InsertAt(StrPtr("y"), -3, StrPtr("y"), MapInclude);
    EXPECT_EQ(Lines(m).back(), " y y @0");
    // Remove counts from the head, unlike InsertAt: position 0 is z, the newest line, and not y in
    // slot 0. The next call passes a position one past the end and changes nothing.
    m.Remove(0);
    m.Remove(m.Count());
    EXPECT_EQ(Lines(m), (std::vector<std::string>{" c c @4", " b b @3", "-n n @2", " a a @1", " y y @0"}));
    m.Remove(2);
    EXPECT_EQ(Lines(m), (std::vector<std::string>{" c c @3", " b b @2", " a a @1", " y y @0"}));
    // Reversing renumbers the slots too, so y moves from slot 0 to slot 3 and the lookup after it
    // must return the new head.
    m.Reverse();
    EXPECT_EQ(Lines(m), (std::vector<std::string>{" y y @3", " a a @2", " b b @1", " c c @0"}));
    EXPECT_EQ(m.Check(0, StrPtr("y")), m.Head());
}

// Lines added from another map go above the lines already there, in their
// own order, so that an older exclusion cannot start beating them.
TEST(PathMap, InsertMapKeepsEveryLinesPrecedence) {
    PathMap protect;
    protect.Insert(StrPtr("/home/u/.tqconfig"), StrPtr("/home/u/.tqconfig"), MapExclude);
    PathMap defaults;
    Fill(defaults, {{MapInclude, ".../.tqenviro", ".../.tqenviro"}, {MapInclude, ".../.tqconfig", ".../.tqconfig"}});
    // The older exclusion stays at slot 0 and the added lines take slots 1 and 2. The include for
    // .../.tqconfig is now newer than the exclusion of the same file, so the Check below finds a
    // line.
    protect.InsertMap(defaults, true, false);
    EXPECT_EQ(Lines(protect), (std::vector<std::string>{" .../.tqconfig .../.tqconfig @2",
                                                       " .../.tqenviro .../.tqenviro @1",
                                                       "-/home/u/.tqconfig /home/u/.tqconfig @0"}));
    EXPECT_NE(protect.Check(0, StrPtr("/home/u/.tqconfig")), nullptr);

    PathMap swapped;
    swapped.InsertMap(defaults, false, false);
    EXPECT_EQ(Lines(swapped).front(), " .../.tqconfig .../.tqconfig @1");
    PathMap copy;
    copy = defaults;
    EXPECT_TRUE(copy.Equals(defaults));
    EXPECT_EQ(copy.Hash(), defaults.Hash());
}

TEST(PathMap, EqualityIgnoresTypesButTheHashDoesNot) {
    PathMap a, b;
    Fill(a, {{MapInclude, "a/...", "x/..."}, {MapInclude, "b/*", "y/*"}});
    Fill(b, {{MapInclude, "a/...", "x/..."}, {MapExclude, "b/*", "y/*"}});
    EXPECT_TRUE(a.Equals(b));
    EXPECT_NE(a.Hash(), b.Hash());
    PathMap c;
    // A star equals %%1, the number a first star has, but not %%2. So this map differs from the
    // first one, while the next, written with %%1, is equal to it.
    Fill(c, {{MapInclude, "a/...", "x/..."}, {MapInclude, "b/%%2", "y/%%2"}});
    EXPECT_FALSE(a.Equals(c));
    PathMap d;
    Fill(d, {{MapInclude, "a/...", "x/..."}, {MapInclude, "b/%%1", "y/%%1"}});
    EXPECT_TRUE(a.Equals(d));
    // h = h * 293 + byte, the type as one more value.
    PathMap one;
    one.Insert(StrPtr("a"), StrPtr("b"), MapExclude);
    // The bytes are 97 for 'a' and 98 for 'b', and the exclude type adds 1: 97 * 293 + 98 = 28519,
    // then 28519 * 293 + 1 = 8356068. Nothing is mixed in between the two sides.
    EXPECT_EQ(one.Hash(), ((97u * 293u) + 98u) * 293u + 1u);
}

TEST(PathMap, SortOrders) {
    PathMap m;
    Fill(m, {{MapInclude, "//d/b/...", "//c/z/..."},
             {MapInclude, "//d/a/...", "//c/a/..."},
             {MapInclude, "//d/a/*", "//c/a/x/*"},
             {MapInclude, "//d/a.c", "//c/a.c"},
             {MapInclude, "//d/a/b", "//c/a/b"}});
    std::vector<MapEntry*> sorted;
    m.SortedEntries(0, false, sorted);
    std::vector<std::string> got;
    for (MapEntry* e : sorted)
        got.emplace_back(e->Side(0).Text().Text());
    EXPECT_EQ(got, (std::vector<std::string>{"//d/a.c", "//d/a/*", "//d/a/...", "//d/a/b", "//d/b/..."}));
    // The vector is passed in again without being cleared and five entries are expected, so
    // SortedEntries has to replace its contents.
    m.SortedEntries(0, true, sorted);
    got.clear();
    for (MapEntry* e : sorted)
        got.emplace_back(e->Side(0).Text().Text());
    EXPECT_EQ(got, (std::vector<std::string>{"//d/a.c", "//d/a/...", "//d/a/*", "//d/a/b", "//d/b/..."}));
    m.SortedEntries(1, true, sorted);
    got.clear();
    for (MapEntry* e : sorted)
        got.emplace_back(e->Side(1).Text().Text());
    // On this side everything under "//c/a/" comes before "//c/a.c", while on side 0 "//d/a.c"
    // comes before everything under "//d/a/".
    EXPECT_EQ(got, (std::vector<std::string>{"//c/a/...", "//c/a/b", "//c/a/x/*", "//c/a.c", "//c/z/..."}));
}

TEST(PathMap, MapStrings) {
    PathMap m;
    Fill(m, {{MapInclude, "//d/a/...", "x"}, {MapInclude, "//d/a/b/*", "y"}, {MapInclude, "//d/c*", "z"},
             {MapExclude, "//e/...", "w"}, {MapInclude, "//d/cd", "v"}});
    // The caller owns the returned list and deletes it after reading.
    MapStringList* list = m.MapStrings(0);
    std::vector<std::string> got;
    for (int i = 0; i < list->Count(); ++i) {
        StrPtr s;
        int bit = 0;
        ASSERT_TRUE(list->Get(i, s, bit));
        // The string is built from its length, so the check does not depend on a terminator right
        // after the prefix.
        got.push_back(std::string(s.Text(), size_t(s.Length())) + ":" + std::to_string(bit));
    }
    StrPtr s;
    int bit;
    EXPECT_FALSE(list->Get(list->Count(), s, bit));
    delete list;
    // Each include is cut at its first wildcard, and a string that starts with another one is
    // dropped: "//d/a/b/" falls under "//d/a/" and "//d/cd" under "//d/c". The exclusion gives no
    // string. The bit is 1 for the prefix that came from dots and 0 for the one from a star.
    EXPECT_EQ(got, (std::vector<std::string>{"//d/a/:1", "//d/c:0"}));
}

TEST(PathMap, GeneralisesTwoPaths) {
    struct Row {
        const char* lhs;
        const char* rhs;
        const char* left;
        const char* right;
    };
    // The tail shared by both paths becomes the wildcard. In the first row the whole last segment
    // agrees and turns into dots, with the equal "src/" kept as text. In the second only "x.c"
    // agrees, part of a segment on the right, so a star replaces it. With nothing shared the line
    // stays literal.
    const Row rows[] = {
        {"//depot/main/src/a.c", "//ws/src/a.c", "//depot/main/src/...", "//ws/src/..."},
        {"//depot/main/x.c", "//ws/y/kx.c", "//depot/main/*", "//ws/y/k*"},
        {"//depot/a", "//ws/b", "//depot/a", "//ws/b"},
    };
    for (const Row& r : rows) {
        PathMap m;
        m.GeneraliseLine(StrPtr(r.lhs), StrPtr(r.rhs), MapInclude);
        ASSERT_EQ(m.Count(), 1);
        EXPECT_STREQ(m.Head()->Side(0).Text().Text(), r.left) << r.lhs;
        EXPECT_STREQ(m.Head()->Side(1).Text().Text(), r.right) << r.lhs;
        StrBuf to;
        // Whatever was generalised, the line must still send the original left path to the
        // original right path.
        EXPECT_TRUE(m.Translate(0, StrPtr(r.lhs), to));
        EXPECT_STREQ(to.Text(), r.rhs);
    }
}

TEST(PathMap, DumpShowsNewestFirst) {
    PathMap m;
    Fill(m, {{MapInclude, "a/...", "x/..."}, {MapExclude, "a/b/...", "x/b/..."}});
    StrBuf text;
    TQDebugConfig sink;
    // Joins the dump into one text through the data pointer, so that the checks below can search
    // across its lines.
    sink.SetCallback([](void* data, StrBuf* line) { static_cast<StrBuf*>(data)->Append(line); }, &text);
    TQDebugConfig::SetCurrent(&sink);
    m.Dump("test", false);
    TQDebugConfig::SetCurrent(nullptr);
    EXPECT_NE(std::string(text.Text()).find("map test: 2 items, joinError 0, emptyReason 0"), std::string::npos)
        << text.Text();
    // The newer exclusion must appear first. If it were absent, find would give npos, the largest
    // value, and the comparison would fail.
    EXPECT_LT(std::string(text.Text()).find("- a/b/... -> x/b/..."), std::string(text.Text()).find("  a/... -> x/..."))
        << text.Text();
}

}  // namespace
