// The map tests' link to their Python model (maporacle.py), the random
// patterns they feed it and a builder of maps. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/process.h"
#include "map/pathmap.h"

struct Line {
    int type;
    std::string left, right;
};

// Builds a map from lines written oldest first, as a user writes a view.
inline void Fill(PathMap& m, const std::vector<Line>& lines) {
    for (const Line& l : lines)
        m.Insert(StrPtr(l.left.c_str()), StrPtr(l.right.c_str()), l.type);
}

inline nlohmann::json AskOracle(const nlohmann::json& request) {
    RunOptions options;
    options.input = request.dump();
    RunResult r = RunProgram({"python3", std::string(TQ_SOURCE_DIR "/tests/map/maporacle.py")}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out.empty() ? "null" : r.out);
}

// Random patterns over a small alphabet: literal bytes from `literals`, stars,
// dots and positionals (each digit at most once), at most `maxWild` wildcards.
class PatternMaker {
public:
    explicit PatternMaker(unsigned seed, std::string literals = "ab/") : rng(seed), literals(std::move(literals)) {}

    int Below(int n) { return int(rng() % unsigned(n)); }

    std::string Pattern(int maxTokens, int maxWild) {
        std::string p;
        int n = Below(maxTokens + 1), wilds = 0;
        bool used[10] = {};
        for (int i = 0; i < n; ++i) {
            int pick = Below(10);
            if (pick < 6 || wilds >= maxWild) {
                p += literals[size_t(Below(int(literals.size())))];
                continue;
            }
            ++wilds;
            if (pick < 8) {
                p += pick == 6 ? "*" : "...";
            } else {
                int d = 1 + Below(9);
                if (used[d]) {
                    p += "*";
                } else {
                    used[d] = true;
                    p += "%%" + std::to_string(d);
                }
            }
        }
        return p;
    }

    std::string Path(int maxLen, const std::string& alphabet) {
        std::string s;
        int n = Below(maxLen + 1);
        for (int i = 0; i < n; ++i)
            s += alphabet[size_t(Below(int(alphabet.size())))];
        return s;
    }

    // A pattern that matches any path in one way only: components joined by
    // '/', each with at most one wildcard, and at most one "..." in all.
    std::string Unambiguous(int maxComponents) {
        std::string p;
        bool dots = false, used[10] = {};
        for (int n = 1 + Below(maxComponents), i = 0; i < n; ++i) {
            if (i)
                p += '/';
            std::string part;
            for (int k = Below(3); k > 0; --k)
                part += "ab"[Below(2)];
            if (Below(3)) {
                std::string w = Wildcard(!dots, used);
                dots = dots || w == "...";
                part.insert(size_t(Below(int(part.size()) + 1)), w);
            }
            p += part;
        }
        return p;
    }

    // The wildcards of `p`, in their order, one to a component.
    std::string UnambiguousPartner(const std::string& p) {
        std::string out = Below(2) ? "b" : "";
        for (const std::string& w : Wildcards(p))
            out += (out.empty() ? "" : "/") + std::string(1, "ab"[Below(2)]) + w;
        return out;
    }

    // A path that `p` matches: each wildcard replaced by a short run (the
    // stars' runs hold no '/'), literals kept.
    std::string Instance(const std::string& p, const std::string& alphabet) {
        std::string out;
        for (size_t i = 0; i < p.size();) {
            bool positional = p.compare(i, 2, "%%") == 0 && i + 2 < p.size() && isdigit(static_cast<unsigned char>(p[i + 2]));
            bool dots = p.compare(i, 3, "...") == 0;
            if (!positional && !dots && p[i] != '*') {
                out += p[i++];
                continue;
            }
            for (int n = Below(4); n > 0; --n) {
                char c = alphabet[size_t(Below(int(alphabet.size())))];
                out += c == '/' && !dots ? 'a' : c;
            }
            i += positional || dots ? 3 : 1;
        }
        return out;
    }

    // The wildcards of `p`, in their order, between other literals: the
    // right side of a line whose parameters pair with `p`.
    std::string Partner(const std::string& p) {
        std::string out;
        for (const std::string& w : Wildcards(p)) {
            out += literals[size_t(Below(int(literals.size())))];
            out += w;
        }
        if (Below(2))
            out += literals[size_t(Below(int(literals.size())))];
        return out;
    }

private:
    std::string Wildcard(bool dotsAllowed, bool* used) {
        int pick = Below(dotsAllowed ? 3 : 2);
        if (pick == 2)
            return "...";
        int d = 1 + Below(9);
        if (pick == 0 || used[d])
            return "*";
        used[d] = true;
        return "%%" + std::to_string(d);
    }

    static std::vector<std::string> Wildcards(const std::string& p) {
        std::vector<std::string> wild;
        for (size_t i = 0; i < p.size();) {
            if (p.compare(i, 2, "%%") == 0 && i + 2 < p.size() && isdigit(static_cast<unsigned char>(p[i + 2]))) {
                wild.push_back(p.substr(i, 3));
                i += 3;
            } else if (p[i] == '*') {
                wild.push_back("*");
                ++i;
            } else if (p.compare(i, 3, "...") == 0) {
                wild.push_back("...");
                i += 3;
            } else {
                ++i;
            }
        }
        return wild;
    }

    std::mt19937 rng;
    std::string literals;
};
