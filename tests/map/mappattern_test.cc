/*
 * Checks how a pattern text is compiled into cells, matched against paths, expanded, ordered,
 * validated and rewritten. Tables of hand-picked rows stand beside seeded random cases, whose
 * answers come from a Python model and are asked for in one request per test. Captures tie
 * matching to expansion: a match fills slots with offsets into the path, and an expansion reads
 * them back together with that same path. Some tests change process-wide state (case mode, a
 * tunable, the debug level and sink) and set it back before they end, since it outlives the test.
 */
#include "map/mappattern.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/values.h"
#include "map/mapmsgs.h"
#include "oracle.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/settingstable.h"

namespace {

// Spells the compiled cells with one letter each, so that a table row can state them as text. The
// letter is looked up by the numeric value of cls, so kClass has to keep the order of those
// values.
std::string Cells(const MapPattern& p) {
    static const char kClass[] = "ECS%*D";
    std::string s;
    // The loop runs one past CellCount on purpose: the end cell is stored but not counted, and
    // shows as E. The empty pattern therefore gives "E".
    for (int i = 0; i <= p.CellCount(); ++i)
        s += kClass[p.Cells()[i].cls];
    return s;
}

TEST(MapPattern, CompilesTokens) {
    struct Row {
        const char* text;
        const char* cells;
        int fixedLen;
        bool wild;
    };
    // In "...." the first three dots become the wildcard and the fourth is a literal. Two percent
    // signs make a positional only with a digit after them, so "%%%1" is a literal percent
    // followed by %%1. The fixed length counts the cells ahead of the first wildcard, or all of
    // them if there is none: 2 for "a/...", 3 for "a/b".
    const Row rows[] = {
        {"", "E", 0, false},
        {"a/b", "CSCE", 3, false},
        {"a/...", "CSDE", 2, true},
        {"....", "DCE", 0, true},
        {"%%x", "CCCE", 3, false},
        {"%%", "CCE", 2, false},
        {"%", "CE", 1, false},
        {"%%%1", "C%E", 1, true},
        {"**a", "**CE", 0, true},
        {"a\\b.c", "CCCCCE", 5, false},
        {"x%%9y", "C%CE", 1, true},
    };
    for (const Row& r : rows) {
        MapPattern p{StrPtr(r.text)};
        EXPECT_EQ(Cells(p), r.cells) << r.text;
        EXPECT_EQ(p.FixedLen(), r.fixedLen) << r.text;
        EXPECT_EQ(p.IsWild(), r.wild) << r.text;
    }
}

// The seed is fixed and PatternMaker reduces the raw generator output itself, so a failing row
// comes back on the next run. The literals hold 'A' to exercise folding, and '.' and '%' to put
// near-wildcards beside real ones.
TEST(MapPattern, MatchAgreesWithRegularExpressions) {
    PatternMaker maker(11, "ab/.A%");
    struct Case {
        std::string pattern, path, other;
        int fold;
    };
    std::vector<Case> cases;
    nlohmann::json request = {{"mode", "match"}, {"cases", nlohmann::json::array()}};
    for (int i = 0; i < 6000; ++i) {
        Case c;
        c.pattern = maker.Pattern(7, 4);
        // Partner repeats the wildcards of the pattern in their order between other literals, so
        // every parameter this text needs is captured when the pattern matches.
        c.other = maker.Partner(c.pattern);
        c.fold = maker.Below(2);
        // Half the paths are built to match, so that captures get exercised.
        c.path = maker.Below(2) ? maker.Path(9, "ab/.Aa") : maker.Instance(c.pattern, "aAb/.");
        // Instance copies the pattern's literals into the path, and '%' is one of them here.
        // Replacing it keeps wildcard characters out of the paths, at the price that a pattern
        // with a literal '%' no longer matches its own instance.
        for (char& ch : c.path)
            if (ch == '*' || ch == '%')
                ch = 'b';
        cases.push_back(c);
        request["cases"].push_back({{"pattern", c.pattern}, {"path", c.path}, {"other", c.other}, {"fold", c.fold}});
    }
    nlohmann::json answers = AskOracle(request);
    // Answers are paired with cases by index below, so a difference in number has to end the test
    // here.
    ASSERT_EQ(answers.size(), cases.size());
    int matched = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        MapPattern p{StrPtr(c.pattern.c_str())}, other{StrPtr(c.other.c_str())};
        p.SetCaseMode(c.fold ? 1 : 0);
        MapCaptures caps;
        StrPtr path(c.path.c_str(), int(c.path.size()));
        bool m = p.MatchWithPrefix(path, caps);
        std::string row = c.pattern + " vs '" + c.path + "' fold " + std::to_string(c.fold);
        // A null answer means that the model found no match; otherwise the answer holds the
        // captures and the expansion.
        ASSERT_EQ(m, !answers[i].is_null()) << row;
        if (!m)
            continue;
        ++matched;
        std::vector<std::string> got;
        // Gathers the captures in the order of the wildcards in the pattern, not in slot order.
        // The cell's param picks the slot, and the offsets leave out the end: matching "a%%3"
        // against "ab" gives start 1 and end 2, so the text is "b".
        for (int k = 0; k < p.CellCount(); ++k) {
            const PatternCell& cell = p.Cells()[k];
            if (cell.IsWild())
                got.emplace_back(c.path.substr(size_t(caps.slot[int(cell.param)].start),
                                               size_t(caps.slot[int(cell.param)].end - caps.slot[int(cell.param)].start)));
        }
        EXPECT_EQ(got, answers[i]["caps"].get<std::vector<std::string>>()) << row;
        StrBuf out;
        // The captures are offsets, not text, so Expand needs the very path that was matched.
        other.Expand(path, out, caps);
        EXPECT_EQ(std::string(out.Text()), answers[i]["expand"].get<std::string>()) << row << " -> " << c.other;
    }
    // Captures and expansions are compared for matches only, so a run with few matches would prove
    // little and must fail.
    EXPECT_GT(matched, 1000);
}

// Only pairs that Covers accepts go to the model. The random part thus finds false claims of
// covering but not missed ones; the table after it has rows for both answers.
TEST(MapPattern, CoversOnlyWhatItMatches) {
    PatternMaker maker(5);
    nlohmann::json request = {{"mode", "covers"}, {"alphabet", "ab/"}, {"longest", 6}, {"pairs", nlohmann::json::array()}};
    std::vector<std::pair<std::string, std::string>> said;
    int tried = 0;
    // The second limit ends the loop should Covers say yes too rarely to reach 400 pairs. The
    // check for at least 100 then keeps a nearly empty sample from passing.
    while (said.size() < 400 && tried < 200000) {
        ++tried;
        std::string a = maker.Pattern(5, 3), b = maker.Pattern(6, 3);
        // About one pair in three extends the first pattern by a literal tail, which gives related
        // pairs: a pattern ending in dots covers its own extension, as "a..." covers "a.../b".
        if (maker.Below(3) == 0)
            b = a + (maker.Below(2) ? "a" : "/b");
        MapPattern pa{StrPtr(a.c_str())}, pb{StrPtr(b.c_str())};
        if (!pa.Covers(pb))
            continue;
        said.emplace_back(a, b);
        request["pairs"].push_back({a, b});
    }
    ASSERT_GE(said.size(), 100u);
    nlohmann::json answers = AskOracle(request);
    for (size_t i = 0; i < said.size(); ++i)
        EXPECT_TRUE(answers[i].get<bool>()) << said[i].first << " said to cover " << said[i].second;

    struct Row {
        const char* a;
        const char* b;
        bool covers;
    };
    // Dots cross a '/' while stars and positionals do not, so "..." covers "*" but not the
    // reverse, and "%%1" does not cover "a/b". The last row expects case to count, and since no
    // pattern here has a rule of its own, it rests on the CaseMode in force.
    const Row rows[] = {
        {"a/...", "a/b/*", true}, {"a/*", "a/b/c", false}, {"...", "*", true}, {"*", "...", false},
        {"a/*", "a/%%1", true},   {"%%1", "a/b", false},   {"a/b", "a/b", true}, {"a/b", "a/B", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(MapPattern{StrPtr(r.a)}.Covers(MapPattern{StrPtr(r.b)}), r.covers) << r.a << " " << r.b;
}

TEST(MapPattern, MatchFollowsTheCaseRules) {
    struct Row {
        int global;
        int rule;
        const char* pattern;
        const char* path;
        bool match;
    };
    // A rule of -1 leaves the pattern to the global mode, of which only 1 folds; a rule of 0 or 1
    // beats the global mode. In the last two rows '[' and '{', and '@' and '`', differ by the same
    // bit as a letter's two cases, so folding by masking that bit would match them wrongly.
    const Row rows[] = {
        {0, -1, "a/B*", "a/bx", false}, {1, -1, "a/B*", "a/bx", true}, {2, -1, "a/B*", "a/bx", false},
        {2, -1, "A/b*", "a/bx", false}, {0, 1, "a/B*", "A/bx", true},  {1, 0, "a/B*", "a/bx", false},
        {0, 1, "[*", "{", false},       {1, -1, "x*@", "xX`", false},
    };
    int saved = CaseMode;
    for (const Row& r : rows) {
        CaseMode = r.global;
        // The pattern is built after CaseMode is set, so each row starts from its own global
        // value.
        MapPattern p{StrPtr(r.pattern)};
        if (r.rule >= 0)
            p.SetCaseMode(r.rule);
        MapCaptures caps;
        EXPECT_EQ(p.MatchWithPrefix(StrPtr(r.path), caps), r.match) << r.global << " " << r.rule << " " << r.pattern;
    }
    CaseMode = saved;
}

TEST(MapPattern, ValidationMessages) {
    struct Row {
        const char* left;
        const char* right;
        const char* message;
    };
    // A null right side checks the left pattern alone, and an empty message means that the pair is
    // valid. Two adjacent stars pass at the very start but not after a literal. Ten stars pass and
    // eleven do not, while ten stars plus dots fail on the total instead. Paired sides need the
    // same parameters in any order, as the last row shows, and a star does not pair with a
    // positional.
    const Row rows[] = {
        {"a/*/...", "b/%%1/...", "Incompatible wildcards 'a/*/...' <-> 'b/%%1/...'."},
        {"a/*/*", "b/*", "Incompatible wildcards 'a/*/*' <-> 'b/*'."},
        {"**a", nullptr, ""},
        {"a**", nullptr, "Senseless juxtaposition of wildcards in 'a**'."},
        {"***", nullptr, "Senseless juxtaposition of wildcards in '***'."},
        {"a/...*", nullptr, "Senseless juxtaposition of wildcards in 'a/...*'."},
        {"%%1/%%1", nullptr, "Duplicate wildcards in '%%1/%%1'."},
        {"a/.../.../.../...", nullptr, "Only three ... permitted in 'a/.../.../.../...'."},
        {"*a*a*a*a*a*a*a*a*a*a*", nullptr, "Too many *'s in '*a*a*a*a*a*a*a*a*a*a*'."},
        {"*a*a*a*a*a*a*a*a*a*a", nullptr, ""},
        {"*a*a*a*a*a*a*a*a*a*a/...", nullptr, "Excessive combinations of wildcards in path and maps."},
        {"a/%%2/*", "b/*/%%2", ""},
    };
    for (const Row& r : rows) {
        MapPattern l{StrPtr(r.left)};
        MapPattern rp{StrPtr(r.right ? r.right : "")};
        Error e;
        bool ok = MapPattern::ValidatePair(l, r.right ? &rp : nullptr, &e);
        EXPECT_EQ(ok, !*r.message) << r.left;
        EXPECT_EQ(Messages(e), r.message) << r.left;
    }
}

// The limit is inclusive: with 2 set, two stars pass, and two stars plus dots make three and fail.
TEST(MapPattern, WildcardLimitIsATunable) {
    int saved = SettingsTable::Value(TuneMapMaxwild);
    SettingsTable::SetValue(TuneMapMaxwild, 2);
    Error e;
    EXPECT_TRUE(MapPattern{StrPtr("a/*/*")}.Validate(&e));
    EXPECT_FALSE(MapPattern{StrPtr("a/*/*/...")}.Validate(&e));
    EXPECT_TRUE(e.HasId(MsgMap::TooManyWild));
    SettingsTable::SetValue(TuneMapMaxwild, saved);
}

// Sign only: the tables decide which side sorts first.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(MapPattern, OrderingTables) {
    struct Row {
        const char* a;
        const char* b;
        int full;
        int prefix;
    };
    const Row rows[] = {
        {"a/b", "a/b", 0, 0},     {"a/b", "a/c", -1, -1},     {"a/", "a/b", -1, -1},
        {"a/*", "a/b", -1, -1},   {"a/*", "a/...", 1, 0},     {"a/...", "a/*", -1, 0},
        {"a/*", "a/%%1", 0, 0},   {"a/*/*", "a/%%2/%%1", -1, 0}, {"a/%%2", "a/*", 1, 0},
        {"a/*x", "a/*y", -1, 0},  {"/", "a", -1, -1},          {"a/b", "a*", 1, 1},
        {"", "*", -1, 0},         {"...", "...", 0, 0},        {"a/.../b", "a/.../c", -1, 0},
    };
    for (const Row& r : rows) {
        MapPattern a{StrPtr(r.a)}, b{StrPtr(r.b)};
        EXPECT_EQ(Sign(a.Compare(b, true)), r.full) << r.a << " " << r.b;
        EXPECT_EQ(Sign(a.Compare(b, false)), r.prefix) << r.a << " " << r.b;
        // Swapping the operands must flip the sign, or a sort that relies on Compare would have no
        // consistent order.
        EXPECT_EQ(Sign(b.Compare(a, true)), -r.full) << r.b << " " << r.a;
    }
}

TEST(MapPattern, CanonicalFormReadsBackAsItself) {
    struct Row {
        const char* text;
        const char* canonical;
    };
    // Stars and positionals are renumbered from the left, whatever digit they had, and dots stay
    // as they are. With one digit to spend, the tenth becomes %%0.
    const Row rows[] = {
        {"a/*/...", "a/%%1/..."},
        {"%%7x*", "%%1x%%2"},
        {"a*b*c*d*e*f*g*h*i*j*", "a%%1b%%2c%%3d%%4e%%5f%%6g%%7h%%8i%%9j%%0"},
        {"plain", "plain"},
    };
    for (const Row& r : rows) {
        MapPattern p{StrPtr(r.text)};
        int wild = p.WildCount();
        p.Canonicalize();
        EXPECT_STREQ(p.Text().Text(), r.canonical) << r.text;
        EXPECT_EQ(p.WildCount(), wild) << r.text;
    }
    // The tenth wildcard keeps its own capture after the rewrite.
    MapPattern p{StrPtr("*/*/*/*/*/*/*/*/*/*")};
    p.Canonicalize();
    MapCaptures caps;
    ASSERT_TRUE(p.MatchWithPrefix(StrPtr("1/2/3/4/5/6/7/8/9/10"), caps));
    // A lone %%0 must read the slot that the tenth wildcard filled, here the segment after the
    // ninth '/'.
    MapPattern q{StrPtr("%%0")};
    StrBuf out;
    q.Expand(StrPtr("1/2/3/4/5/6/7/8/9/10"), out, caps);
    EXPECT_STREQ(out.Text(), "10");
}

TEST(MapPattern, UnvalidatedPatternsTooWildToMatchAreRefused) {
    std::string stars, path;
    for (int i = 0; i < 11; ++i) {
        stars += "*/";
        path += "x/";
    }
    // The path has eleven segments to suit the eleven stars, so the refusal comes from the limit
    // and not from a mismatch. Ten stars, at the end of this test, are still matchable.
    MapPattern elevenStars{StrPtr(stars.c_str())};
    MapCaptures caps;
    EXPECT_FALSE(elevenStars.Matchable());
    EXPECT_FALSE(elevenStars.MatchWithPrefix(StrPtr(path.c_str()), caps));

    std::string many;
    for (int i = 0; i < 9; ++i)
        many += "*/%%" + std::to_string(i) + "/";
    many += ".../.../...";  // 9 stars, 9 positionals and 3 dots: 21 wildcards
    MapPattern deep{StrPtr(many.c_str())};
    EXPECT_FALSE(deep.Matchable());
    EXPECT_FALSE(deep.MatchWithPrefix(StrPtr("a/b"), caps));
    EXPECT_TRUE(MapPattern{StrPtr("*/*/*/*/*/*/*/*/*/*")}.Matchable());
}

TEST(MapPattern, ShapeQueries) {
    struct Row {
        const char* text;
        bool endsInDots;
        bool embedded;
        bool embeddedAllowOne;
    };
    const Row rows[] = {
        {"//depot/...", true, false, false},   {"//depot/*/main", false, true, false},
        {"//d/*/x/*/y", false, true, true},    {"//depot/a...", false, false, false},
        {"a\\...", true, false, false},        {"...", false, false, false},
        {"//depot/*", false, false, false},
    };
    for (const Row& r : rows) {
        MapPattern p{StrPtr(r.text)};
        EXPECT_EQ(p.EndsInDots(), r.endsInDots) << r.text;
        EXPECT_EQ(MapPattern::HasEmbeddedWildcard(StrPtr(r.text), false), r.embedded) << r.text;
        EXPECT_EQ(MapPattern::HasEmbeddedWildcard(StrPtr(r.text), true), r.embeddedAllowOne) << r.text;
    }
    EXPECT_TRUE(MapPattern::HasPositional(StrPtr("a%%3")));
    EXPECT_FALSE(MapPattern::HasPositional(StrPtr("a%%x%")));
}


// The walk remembers the wildcard states that already failed, so a pattern of many stars
// against a long segment takes steps in proportion to stars x length x length, where plain
// backtracking would try every way to share the segment out. Steps are counted through the
// match trace, one line per step.
TEST(MapPattern, ManyStarsStayPolynomial) {
    struct Row {
        const char* pattern;
        std::string path;
        bool matches;
    };
    const std::string as(80, 'a');
    // Each pattern has ten wildcards. In the third row the path begins with x and ends with d as
    // the pattern does, so comparing the ends cannot settle it and the walk has to fail in
    // between, for want of a c.
    const Row rows[] = {
        {"*a*a*a*a*a*a*a*a*z*", as, false},
        {"*a*a*a*a*a*a*a*a*a*", as, true},
        {"x*a*b*a*b*a*b*a*b*c*d", "x" + std::string(78, 'a') + "d", false},
        {"*a*a*a*a*a*a*a*a*z*", as + "/" + as, false},
        {"*a*a*a*a*a*a*a*a*a.../z", as + "/b/" + as, false},
    };
    int saved = SettingsTable::Value(DebugMap);
    SettingsTable::SetValue(DebugMap, 6);
    for (const Row& r : rows) {
        MapPattern p{StrPtr(r.pattern)};
        EXPECT_EQ(p.WildCount(), 10) << r.pattern;
        int steps = 0;
        TQDebugConfig sink;
        // The lambda captures nothing, so it can serve as a plain callback; the counter reaches it
        // through the data pointer.
        sink.SetCallback([](void* data, StrBuf* line) {
            if (std::strncmp(line->Text(), "matching ", 9) == 0)
                ++*static_cast<int*>(data);
        }, &steps);
        TQDebugConfig::SetCurrent(&sink);
        MapCaptures caps;
        bool m = p.MatchWithPrefix(StrPtr(r.path.c_str()), caps);
        // The sink is local to this loop, so it must be detached before it is destroyed.
        TQDebugConfig::SetCurrent(nullptr);
        EXPECT_EQ(m, r.matches) << r.pattern;
        int len = int(r.path.size());
        // For the 80 bytes of the first row the bound is 10 * 81 * 82 = 66420 steps.
        EXPECT_LT(steps, 10 * (len + 1) * (len + 2)) << r.pattern;
    }
    SettingsTable::SetValue(DebugMap, saved);
}

// Patterns with up to ten wildcards over longer segments give the captures of the first,
// greediest assignment, as the regular expressions of the model do.
TEST(MapPattern, ManyStarsMatchAsTheModel) {
    PatternMaker maker(29, "ab");
    struct Case {
        std::string pattern, path;
    };
    std::vector<Case> cases;
    nlohmann::json request = {{"mode", "match"}, {"cases", nlohmann::json::array()}};
    for (int i = 0; i < 3000; ++i) {
        Case c;
        // Draws again until the pattern has at least five wildcards, as short or mostly literal
        // ones would not exercise the walk.
        do
            c.pattern = maker.Pattern(16, 10);
        while (MapPattern{StrPtr(c.pattern.c_str())}.WildCount() < 5);
        // Mostly built to match: a failing one of many wildcards costs the model's own
        // backtracking dearly, so those stay short.
        c.path = maker.Below(4) ? maker.Instance(c.pattern, "ab") : maker.Path(8, "ab");
        for (char& ch : c.path)
            if (ch == '*' || ch == '%' || ch == '.')
                ch = 'b';
        cases.push_back(c);
        request["cases"].push_back({{"pattern", c.pattern}, {"path", c.path}, {"other", c.pattern}, {"fold", 0}});
    }
    nlohmann::json answers = AskOracle(request);
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        MapPattern p{StrPtr(c.pattern.c_str())};
        // An exact rule on the pattern itself matches the fold of 0 sent to the model, whatever
        // CaseMode is.
        p.SetCaseMode(0);
        MapCaptures caps;
        bool m = p.MatchWithPrefix(StrPtr(c.path.c_str(), int(c.path.size())), caps);
        std::string row = c.pattern + " vs '" + c.path + "'";
        ASSERT_EQ(m, !answers[i].is_null()) << row;
        if (!m)
            continue;
        std::vector<std::string> got;
        for (int k = 0; k < p.CellCount(); ++k) {
            const PatternCell& cell = p.Cells()[k];
            if (cell.IsWild())
                got.emplace_back(c.path.substr(size_t(caps.slot[int(cell.param)].start),
                                               size_t(caps.slot[int(cell.param)].end - caps.slot[int(cell.param)].start)));
        }
        EXPECT_EQ(got, answers[i]["caps"].get<std::vector<std::string>>()) << row;
    }
}

}  // namespace
