/*
 * Checks how path maps are joined, restricted and disambiguated, first on small written-out cases
 * and then on random ones. The random tests run patterns or views from PatternMaker through
 * PathMap and send the same input as JSON to AskOracle. The answers are matched by position, so
 * requests, results and the paths of Universe must stay in the same order. Views are given to Fill
 * oldest line first and read back newest first by NewestFirst. Tests that change a setting put the
 * old value back, because later tests share it.
 */
#include "map/mapjoin.h"

#include <gtest/gtest.h>

#include <memory>

#include "map/mapmsgs.h"
#include "map/pathmap.h"
#include "oracle.h"
#include "support/settingstable.h"

namespace {

// Keeps every join of two patterns, written through each pattern's captures.
class Collect : public Joiner {
public:
    Collect(const MapPattern& a, const MapPattern& b) : p1(a), p2(b) {}
    void EmitJoined() override {
        StrBuf one, two;
        p1.Expand(*this, one, captures1);
        p2.Expand(*this, two, captures2);
        texts.emplace_back(Text());
        through1.emplace_back(one.Text());
        through2.emplace_back(two.Text());
    }
    // Held by reference, so both patterns must outlive the collector.
    const MapPattern& p1;
    const MapPattern& p2;
    // The three lists grow together: the same index in each belongs to the same join.
    std::vector<std::string> texts, through1, through2;
};


// Walks the entries from the head, which is the newest line. Each becomes a row of type, left and
// right; in the expected texts below, type 0 is an include, 1 an exclude and 5 an and-line.
nlohmann::json NewestFirst(const PathMap& m) {
    nlohmann::json out = nlohmann::json::array();
    for (MapEntry* e = m.Head(); e; e = e->next)
        out.push_back({e->type, e->Side(0).Text().Text(), e->Side(1).Text().Text()});
    return out;
}

// Lists every string of up to six characters from "a", "b" and "/", shortest first, beginning with
// the empty one: 1 + 3 + 9 and so on up to 729, or 1093 in all. The list grows while it is walked,
// hence the index, since adding may move the elements. The alphabet and the length must equal
// those sent to the oracle.
std::vector<std::string> Universe() {
    std::vector<std::string> out{""};
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i].size() < 6)
            for (char c : std::string("ab/"))
                out.push_back(out[i] + c);
    return out;
}

// A random view whose lines pair their wildcards, oldest first. Its patterns
// match a path in one way only, so that a path has one image.
std::vector<Line> RandomView(PatternMaker& maker, const std::vector<int>& types) {
    std::vector<Line> lines;
    int n = 1 + maker.Below(10);
    for (int i = 0; i < n; ++i) {
        Line l;
        // A type that stands twice in the list is drawn twice as often; the callers use this to
        // get more includes.
        l.type = types[size_t(maker.Below(int(types.size())))];
        l.left = maker.Unambiguous(3);
        l.right = maker.UnambiguousPartner(l.left);
        lines.push_back(l);
    }
    return lines;
}

TEST(JoinPatterns, Examples) {
    struct Row {
        const char* p1;
        const char* p2;
        std::vector<std::string> texts;
        std::vector<std::string> through1;
    };
    const Row rows[] = {
        {"a/...", "a/b/*", {"b/%%1"}, {"a/b/%%1"}},
        {"a/*", "a/b/c", {}, {}},
        {"a/...", "a/...", {"..."}, {"a/..."}},
        {"*", "*", {"%%1"}, {"%%1"}},
        {"a/*", "a/b", {"b"}, {"a/b"}},
        {"...b", "a...", {"a...b"}, {"a...b"}},
        {"x/*", "y/*", {}, {}},
    };
    for (const Row& r : rows) {
        MapPattern a{StrPtr(r.p1)}, b{StrPtr(r.p2)};
        Collect c(a, b);
        PathMap::JoinPatterns(a, b, c);
        EXPECT_EQ(c.texts, r.texts) << r.p1 << " " << r.p2;
        EXPECT_EQ(c.through1, r.through1) << r.p1 << " " << r.p2;
    }
}

// Every path both patterns match is matched by one of the joined patterns,
// and nothing else is, whichever pattern's captures write them.
TEST(JoinPatterns, JoinsMatchTheIntersection) {
    PatternMaker maker(31);
    nlohmann::json request = {{"mode", "join"}, {"alphabet", "ab/"}, {"longest", 6}, {"cases", nlohmann::json::array()}};
    // Describes each case in words, in the order of the request's cases, two for each pair of
    // patterns. The loop at the end relies on this to name the case that failed.
    std::vector<std::string> rows;
    int joined = 0;
    for (int i = 0; i < 400; ++i) {
        std::string p1 = maker.Pattern(6, 3), p2 = maker.Pattern(6, 3);
        MapPattern a{StrPtr(p1.c_str())}, b{StrPtr(p2.c_str())};
        Collect c(a, b);
        PathMap::JoinPatterns(a, b, c);
        ASSERT_EQ(c.error, 0) << p1 << " " << p2;
        // Counts the pairs with at least one join, whatever the number of joins.
        joined += !c.texts.empty();
        // The same join is sent twice, once as written by each pattern, because a fault in one
        // pattern's captures would not show in the other's text.
        request["cases"].push_back({{"p1", p1}, {"p2", p2}, {"joined", c.through1}});
        request["cases"].push_back({{"p1", p1}, {"p2", p2}, {"joined", c.through2}});
        rows.push_back(p1 + " with " + p2 + " through the first: " + testing::PrintToString(c.through1));
        rows.push_back(p1 + " with " + p2 + " through the second: " + testing::PrintToString(c.through2));
    }
    // Guards against a run in which hardly any patterns meet and the comparison proves little.
    EXPECT_GT(joined, 100);
    nlohmann::json answers = AskOracle(request);
    ASSERT_EQ(answers.size(), rows.size());
    // An answer lists the paths on which the joins and the true intersection differ, so an empty
    // one means agreement.
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_TRUE(answers[i].empty()) << rows[i] << " differs on " << answers[i].dump();
}

TEST(PathMapJoin, DisambiguationExample) {
    PathMap m;
    Fill(m, {{MapInclude, "a/...", "b/..."}, {MapInclude, "a/x/...", "c/x/..."}});
    m.Disambiguate(8);
    // The newer line takes a/x/... away from the older one. An exclude for a/x/... and b/x/... now
    // stands between them, so that the older line no longer claims those paths.
    ASSERT_EQ(NewestFirst(m).dump(), R"([[0,"a/x/...","c/x/..."],[1,"a/x/...","b/x/..."],[0,"a/...","b/..."]])");
    EXPECT_EQ(m.Check(0, StrPtr("a/x/y")), m.Head());
    StrBuf to;
    // Read from the right, b/x/y would lead back to a/x/y, but that path now goes to c/x/y, so
    // there must be no answer.
    EXPECT_EQ(m.Translate(1, StrPtr("b/x/y"), to), nullptr);

    // The same lines with an overlay as the newer one: it does not hide the older line, so no
    // exclude is added and both lines stay as they were.
    PathMap o;
    Fill(o, {{MapInclude, "a/...", "b/..."}, {MapOverlay, "a/x/...", "c/x/..."}});
    o.Disambiguate(8);
    EXPECT_EQ(o.Count(), 2);
    EXPECT_EQ(o.CountType(MapExclude), 0);
}

// A newer and-line adds an image without ending the search, so it hides no
// left path of older lines; an image it shares with an older line still goes
// to one line only.
TEST(PathMapJoin, NewerAndLinesHideOnlyTheirImages) {
    PathMap m;
    Fill(m, {{MapInclude, "a/...", "x/..."}, {MapAnd, "a/...", "y/..."}});
    m.Disambiguate(8);
    EXPECT_EQ(m.Count(), 2);
    std::vector<MapImage> images;
    m.TranslateAll(0, StrPtr("a/c"), images);
    ASSERT_EQ(images.size(), 2u);
    // Images come newest line first, so the and-line's is ahead of the include's.
    EXPECT_STREQ(images[0].text.Text(), "y/c");
    EXPECT_STREQ(images[1].text.Text(), "x/c");

    PathMap n;
    Fill(n, {{MapInclude, "a/...", "x/..."}, {MapAnd, "b/...", "x/b/..."}});
    n.Disambiguate(8);
    // The older line would send a/b/... to x/b/..., which the and-line now owns. Only that part of
    // it is excluded.
    EXPECT_EQ(NewestFirst(n).dump(), R"([[5,"b/...","x/b/..."],[1,"a/b/...","x/b/..."],[0,"a/...","x/..."]])");
}

// Views of include, exclude, overlay and @ lines, disambiguated, against a
// model of what each line still maps once newer lines have taken their paths
// and images, for every path of the universe on both sides.
TEST(PathMapJoin, DisambiguateKeepsWhatTheViewMeans) {
    PatternMaker maker(41);
    const std::vector<std::string> paths = Universe();
    std::vector<std::unique_ptr<PathMap>> maps;
    nlohmann::json originals = nlohmann::json::array();
    for (int round = 0; round < 60; ++round) {
        auto m = std::make_unique<PathMap>();
        Fill(*m, RandomView(maker, {MapInclude, MapInclude, MapExclude, MapOverlay, MapAt}));
        // Taken before Disambiguate, which changes the map in place; the model has to start from
        // the view as it was written.
        originals.push_back(NewestFirst(*m));
        m->Disambiguate(8);
        ASSERT_EQ(m->joinError, 0);
        maps.push_back(std::move(m));
    }
    // All views go to the oracle in one request. Its answer is indexed by view, then side, then
    // path.
    nlohmann::json model =
        AskOracle({{"mode", "disambiguate"}, {"alphabet", "ab/"}, {"longest", 6}, {"views", originals}});
    ASSERT_EQ(model.size(), maps.size());
    int mapped = 0;
    for (size_t k = 0; k < maps.size(); ++k) {
        for (int side = 0; side < 2; ++side) {
            for (size_t i = 0; i < paths.size(); ++i) {
                StrBuf to;
                MapEntry* e = maps[k]->Translate(side, StrPtr(paths[i].c_str(), int(paths[i].size())), to);
                const nlohmann::json& want = model[k][size_t(side)][i];
                // The marker keeps a path without an image apart from one whose image is the empty
                // string.
                std::string got = e ? std::string(to.Text()) : "(none)";
                ASSERT_EQ(got, want.is_null() ? "(none)" : want.get<std::string>())
                    << "side " << side << " path '" << paths[i] << "'\nview " << originals[k].dump()
                    << "\nbecame " << NewestFirst(*maps[k]).dump();
                mapped += e != nullptr;
            }
        }
    }
    // Without this the test would also pass if neither the maps nor the model mapped anything.
    EXPECT_GT(mapped, 1000);
}

// The join of two disambiguated views is their composition: the image of a
// path through the first view, then through the second. Half the joins find
// their pairs through the second view's tree.
TEST(PathMapJoin, JoinComposesTwoViews) {
    PatternMaker maker(43);
    const std::vector<std::string> paths = Universe();
    struct Round {
        std::unique_ptr<PathMap> a, b, joined;
    };
    std::vector<Round> rounds;
    nlohmann::json pairs = nlohmann::json::array();
    for (int round = 0; round < 60; ++round) {
        Round r{std::make_unique<PathMap>(), std::make_unique<PathMap>(), nullptr};
        Fill(*r.a, RandomView(maker, {MapInclude, MapInclude, MapExclude}));
        Fill(*r.b, RandomView(maker, {MapInclude, MapInclude, MapExclude}));
        // Both views are disambiguated before the join, so that each line already stands only for
        // the paths it really maps.
        r.a->Disambiguate(8);
        r.b->Disambiguate(8);
        // A query on side 0 builds the second view's tree, and the join uses that same side. The
        // odd rounds therefore find their pairs through the tree and the even ones without it.
        if (round % 2)
            r.b->Check(0, StrPtr("a"));
        // The right side of the first view meets the left side of the second, which leaves a map
        // from the first's left to the second's right.
        r.joined.reset(PathMap::Join(*r.a, 1, *r.b, 0, nullptr));
        ASSERT_EQ(r.joined->joinError, 0);
        pairs.push_back({{"first", NewestFirst(*r.a)}, {"second", NewestFirst(*r.b)}});
        rounds.push_back(std::move(r));
    }
    nlohmann::json model = AskOracle({{"mode", "compose"}, {"alphabet", "ab/"}, {"longest", 6}, {"pairs", pairs}});
    ASSERT_EQ(model.size(), rounds.size());
    int composed = 0;
    for (size_t k = 0; k < rounds.size(); ++k) {
        for (size_t i = 0; i < paths.size(); ++i) {
            StrBuf to;
            MapEntry* e = rounds[k].joined->Translate(0, StrPtr(paths[i].c_str(), int(paths[i].size())), to);
            std::string got = e ? std::string(to.Text()) : "(none)";
            ASSERT_EQ(got, model[k][i].is_null() ? "(none)" : model[k][i].get<std::string>())
                << "path '" << paths[i] << "'\nfirst " << pairs[k]["first"].dump() << "\nsecond "
                << pairs[k]["second"].dump() << "\njoined " << NewestFirst(*rounds[k].joined).dump();
            composed += e != nullptr;
        }
    }
    EXPECT_GT(composed, 100);
}

TEST(PathMapJoin, RestrictAndOverlap) {
    PathMap view;
    Fill(view, {{MapInclude, "//d/a/...", "//c/a/..."}, {MapExclude, "//d/a/x/...", "//c/a/x/..."}});
    PathMap files;
    Fill(files, {{MapInclude, "//d/.../*.c", "//d/.../*.c"}});
    std::unique_ptr<PathMap> r(PathMap::Restrict(view, 0, files, 0, nullptr));
    EXPECT_EQ(NewestFirst(*r).dump(),
              R"([[1,"//d/a/x/%%1.c","//c/a/x/%%1.c"],[1,"//d/a/x/.../%%2.c","//c/a/x/.../%%2.c"],)"
              R"([0,"//d/a/%%1.c","//c/a/%%1.c"],[0,"//d/a/.../%%2.c","//c/a/.../%%2.c"]])");
    EXPECT_TRUE(PathMap::Intersects(view, 0, StrPtr("//d/a/b/*")));
    // The include covers this path too, but the newer exclude takes all of it. In the next check
    // side 1 holds only paths under //c, so a //d path meets nothing.
    EXPECT_FALSE(PathMap::Intersects(view, 0, StrPtr("//d/a/x/*")));
    EXPECT_FALSE(PathMap::Intersects(view, 1, StrPtr("//d/a/*")));
    EXPECT_TRUE(PathMap::Overlaps(view, 0, files, 0));
}

TEST(PathMapJoin, EmptyReasons) {
    // Reasons are compared by address, so the message must be one object that lives as long as the
    // maps that point to it.
    static const MessageId callers = {MakeMessageCode(E_WARN, 0, 1, 12, 900), "nothing"};
    PathMap view, none, onlyExcludes;
    Fill(view, {{MapInclude, "a/...", "x/..."}});
    Fill(none, {{MapInclude, "b/...", "b/..."}});
    std::unique_ptr<PathMap> r(PathMap::Restrict(view, 0, none, 0, &callers));
    EXPECT_EQ(r->Count(), 0);
    // The two maps have no path in common, and the result carries the caller's reason.
    EXPECT_EQ(r->emptyReason, &callers);

    Fill(onlyExcludes, {{MapExclude, "a/...", "a/..."}});
    // A map that has only excludes and already knows why it is empty hands on that reason, which
    // goes before the caller's.
    onlyExcludes.emptyReason = &MsgMap::TooManyWild;
    r.reset(PathMap::Restrict(view, 0, onlyExcludes, 0, &callers));
    EXPECT_EQ(r->emptyReason, &MsgMap::TooManyWild);
}

TEST(PathMapJoin, RowLimitEmptiesTheResult) {
    int saved = SettingsTable::Value(TuneMapJoinmax2);
    // Three lines each meet "...", which makes three rows against a limit of two.
    SettingsTable::SetValue(TuneMapJoinmax2, 2);
    PathMap a, b;
    Fill(a, {{MapInclude, "a/...", "a/..."}, {MapInclude, "b/...", "b/..."}, {MapInclude, "c/...", "c/..."}});
    Fill(b, {{MapInclude, "...", "..."}});
    std::unique_ptr<PathMap> r(PathMap::Restrict(a, 0, b, 0, nullptr));
    // Put back before the checks, so the old limit is in force again whatever they find.
    SettingsTable::SetValue(TuneMapJoinmax2, saved);
    EXPECT_EQ(r->Count(), 0);
    EXPECT_EQ(r->emptyReason, &MsgMap::JoinTooWild);
    // Passing the row limit empties the result and gives a reason, but unlike too many wildcards
    // it does not set joinError.
    EXPECT_EQ(r->joinError, 0);
}

// The same two maps give the same answer whether or not a query happened to
// build the second map's tree before the join.
TEST(PathMapJoin, TooManyWildcardsFailsOnBothRoads) {
    int saved = SettingsTable::Value(TuneMapMaxwild);
    SettingsTable::SetValue(TuneMapMaxwild, 1);
    for (bool tree : {false, true}) {
        PathMap a, b;
        Fill(a, {{MapInclude, "q/...", "q/..."}, {MapInclude, "*/*", "*/*"}});
        Fill(b, {{MapInclude, "*/*", "*/*"}, {MapInclude, "q/x", "q/x"}});
        // Any query on side 0 will do; it is made only to build the tree, and its answer is not
        // used.
        if (tree)
            b.Check(0, StrPtr("x/y"));
        std::unique_ptr<PathMap> r(PathMap::Restrict(a, 0, b, 0, nullptr));
        EXPECT_EQ(r->joinError, 1) << tree;
        EXPECT_EQ(r->Count(), 0) << tree;
        EXPECT_EQ(r->emptyReason, &MsgMap::JoinTooWild) << tree;
    }
    SettingsTable::SetValue(TuneMapMaxwild, saved);

    // Patterns whose parameters pass the capture slots never reach the machine.
    PathMap wild, any;
    // Twelve wildcards on each side. The setting is back at its saved value by now, so this
    // failure does not come from the lowered limit above.
    wild.Insert(StrPtr("*/*/*/*/*/*/*/*/*/*/*/*"), StrPtr("*/*/*/*/*/*/*/*/*/*/*/*"), MapInclude);
    any.Insert(StrPtr("..."), StrPtr("..."), MapInclude);
    std::unique_ptr<PathMap> r(PathMap::Restrict(wild, 0, any, 0, nullptr));
    EXPECT_EQ(r->joinError, 1);
    EXPECT_EQ(r->Count(), 0);
}

}  // namespace
