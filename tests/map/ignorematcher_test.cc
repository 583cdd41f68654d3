// Ignore rules on real trees: the cases that matter one by one, the reuse of rule lists
// between directories, and git's own ignore rules as an oracle on the forms both share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "common/process.h"
#include "map/ignorematcher.h"
#include "support/vararray.h"

namespace {

// Serves both as the name of the rule files written into the trees and as the ignore list handed
// to the matcher.
const char kName[] = "tqt.ignore";

// The path must contain a slash: without one the whole path would be taken for the parent and made
// a directory.
void MakeFile(const std::string& path, const std::string& text) {
    RunShell("mkdir -p " + ShellQuote(path.substr(0, path.rfind('/'))));
    WriteFile(path, text);
}

// One question to a fresh matcher over a small tree. Only the rule files are made on disk; the
// path asked about need not exist.
struct Row {
    const char* name;
    std::map<std::string, std::string> files;  // relative path -> content
    std::string list;                          // "@" stands for the tree's path
    const char* path;
    // Chooses between RejectDir and Reject. With the rule "build/" the path ws/build is ignored as
    // a directory and kept as a file.
    bool dir;
    // 1 when the path is ignored, 0 when it is kept.
    int expect;
    // Only the end of the explanation is compared, because its beginning may hold the temporary
    // directory's path. It has the form ":line:rule", so ":2:!keep.o" says that the second line
    // decided. An empty string leaves the explanation unchecked.
    const char* whyEnd;
};

// Replaces each "@" by the root: with the root /tmp/t, "@/home/rules" becomes "/tmp/t/home/rules".
// This lets the table name a rule file by its full path before the directory exists.
std::string Expand(const std::string& s, const std::string& root) {
    std::string out;
    for (char c : s)
        out += c == '@' ? root : std::string(1, c);
    return out;
}

TEST(IgnoreMatcherTest, Cases) {
    const std::string ig = kName;
    Row rows[] = {
        {"star then keep: kept", {{"ws/" + ig, "*.o\n!keep.o\n"}}, ig, "ws/a/keep.o", false, 0, ":2:!keep.o"},
        {"star then keep: ignored", {{"ws/" + ig, "*.o\n!keep.o\n"}}, ig, "ws/a/x.o", false, 1, ":1:*.o"},
        {"anchored dir", {{"ws/" + ig, "/build/\n"}}, ig, "ws/build/x", false, 1, ":1:/build/"},
        {"anchored dir deeper", {{"ws/" + ig, "/build/\n"}}, ig, "ws/src/build/x", false, 0, ""},
        {"name at top", {{"ws/" + ig, "build\n"}}, ig, "ws/build", false, 1, ":1:build"},
        {"name deeper", {{"ws/" + ig, "build\n"}}, ig, "ws/a/build", false, 1, ":1:build"},
        {"name contents", {{"ws/" + ig, "build\n"}}, ig, "ws/a/build/q/r.c", false, 1, ":1:build"},
        {"escaped hash", {{"ws/" + ig, "\\#x\n#y\n"}}, ig, "ws/#x", false, 1, ":1:#x"},
        {"comment", {{"ws/" + ig, "\\#x\n#y\n"}}, ig, "ws/#y", false, 0, ""},
        {"dots are senseless", {{"ws/" + ig, "a/.../b\n"}}, ig, "ws/a/q/b", false, 0, ""},
        {"five stars are senseless", {{"ws/" + ig, "a*****\n"}}, ig, "ws/abc", false, 0, ""},
        {"dir kept by later keep", {{"ws/" + ig, "build/\n!build/keep.c\n"}}, ig, "ws/build", true, 0, ":2:!build/keep.c"},
        {"dir ignored", {{"ws/" + ig, "build/\n"}}, ig, "ws/build", true, 1, ":1:build/"},
        {"dir rule spares files", {{"ws/" + ig, "build/\n"}}, ig, "ws/build", false, 0, ""},
        {"deeper file first", {{"ws/" + ig, "!*.c\n"}, {"ws/a/" + ig, "*.c\n"}}, ig, "ws/a/x.c", false, 1, ":1:*.c"},
        {"later line first", {{"ws/" + ig, "*.c\n!*.c\n"}}, ig, "ws/a/x.c", false, 0, ":2:!*.c"},
        {"named file anywhere", {{"home/rules", "build\n"}}, "@/home/rules", "x/build", false, 1, ":1:build"},
        {"named file anchored is relative", {{"home/rules", "/build\n"}}, "@/home/rules", "x/build", false, 0, ""},
        {"list of two", {{"ws/one", "*.a\n"}, {"ws/two", "*.b\n"}}, "one;two", "ws/x.b", false, 1, ":1:*.b"},
        {"unset keeps", {{"ws/" + ig, "*\n"}}, "unset", "ws/x.o", false, 0, ""},
        {"unset root file", {}, "unset", "ws/d/.tqroot", false, 1, "- defaults:2:**/.tqroot"},
        {"config file", {}, "unset", "ws/d/cfg", false, 1, "- defaults:1:**/cfg"},
        {"config name as dir", {}, "unset", "ws/cfg/inner", false, 0, ""},
    };
    for (const Row& r : rows) {
        TempDir t;
        for (const auto& [rel, text] : r.files)
            MakeFile(t / rel, text);
        // A new matcher for each row, so that rules read for one tree cannot answer for another.
        IgnoreMatcher m;
        StrBuf why;
        std::string path = t / r.path;
        std::string list = Expand(r.list, t.Path());
        StrBuf cfg("cfg");
        StrPtr p(path.c_str()), l(list.c_str());
        int got = r.dir ? m.RejectDir(p, l, &cfg, &why) : m.Reject(p, l, &cfg, &why);
        EXPECT_EQ(got, r.expect) << r.name;
        // The text may be null when no rule decided, and a std::string must not be built from
        // null.
        std::string w = why.Text() ? why.Text() : "";
        if (*r.whyEnd) {
            // The length is tested first, because the unsigned subtraction would wrap round if the
            // explanation were shorter than the expected ending.
            EXPECT_TRUE(w.size() >= strlen(r.whyEnd) && w.compare(w.size() - strlen(r.whyEnd), std::string::npos, r.whyEnd) == 0)
                << r.name << ": " << w;
        }
    }
}

TEST(IgnoreMatcherTest, ListsNamesAndRules) {
    IgnoreMatcher m;
    StrArray all, slash, bare;
    // Both ";" and ":" separate names, so "a;b:c" holds three.
    EXPECT_EQ(m.ListIgnoreFiles(StrPtr("a;b:c"), true, true, &all), 3);
    // The first flag asks for names with a slash and the second for bare ones. Here d\e and f/g
    // have one and x has none, which gives two names and then one. A backslash counts as a slash
    // and comes back as one.
    EXPECT_EQ(m.ListIgnoreFiles(StrPtr("x;d\\e:f/g"), true, false, &slash), 2);
    EXPECT_EQ(std::string(slash.Get(0)->Text()), "d/e");
    EXPECT_EQ(m.ListIgnoreFiles(StrPtr("x;d\\e:f/g"), false, true, &bare), 1);
    TempDir t;
    MakeFile(t / (std::string("ws/") + kName), "*.o\n!keep.o\n");
    StrArray rules;
    std::string path = t / "ws/f";
    int n = m.ListRules(StrPtr(path.c_str()), StrPtr(kName), nullptr, &rules);
    // Collected in a set because only the presence of the rules matters here, not their order.
    std::set<std::string> texts;
    for (int i = 0; i < n; ++i)
        texts.insert(rules.Get(i)->Text());
    // Rules come back bound to the directory of their file: "!keep.o" in ws becomes "!", the root
    // and "/ws/.../keep.o". In the next one, "..." is followed directly by ".o", which makes four
    // dots. The last is a built-in rule, listed even though no config name was given.
    EXPECT_TRUE(texts.count("!" + t.Path() + "/ws/.../keep.o")) << n;
    EXPECT_TRUE(texts.count(t.Path() + "/ws/....o"));
    EXPECT_TRUE(texts.count(".../.tqroot"));
}

// A sibling whose name extends another's is not above it: its own ignore file must be read.
TEST(IgnoreMatcherTest, SiblingWithLongerNameIsNotHigher) {
    TempDir t;
    MakeFile(t / (std::string("ws/") + kName), "zzz\n");
    MakeFile(t / (std::string("ws/a/") + kName), "y\n");
    // This directory has no rule file of its own, so the first question is settled by the rules of
    // ws alone.
    RunShell("mkdir -p " + ShellQuote(t / "ws/ab"));
    IgnoreMatcher m;
    std::string first = t / "ws/ab/x", second = t / "ws/a/y";
    // Leaves the matcher holding the rules read for ws/ab. Compared as plain text, "ws/a" is a
    // beginning of "ws/ab", which must not count as being its parent.
    EXPECT_EQ(m.Reject(StrPtr(first.c_str()), StrPtr(kName), nullptr, nullptr), 0);
    // Only the file in ws/a ignores y, so the answer is 1 only if that file is read and the
    // earlier rules are not simply reused.
    EXPECT_EQ(m.Reject(StrPtr(second.c_str()), StrPtr(kName), nullptr, nullptr), 1);
}

// A directory's own ignore file does not decide for the directory (its rules start below it),
// however recently it was read for a file inside.
TEST(IgnoreMatcherTest, OwnFileReadForAFileInsideDoesNotDecideForTheDirectory) {
    TempDir t;
    MakeFile(t / (std::string("ws/a/") + kName), "*\n");
    std::string file = t / "ws/a/f", dir = t / "ws/a";
    // One matcher sees only the question about the directory. The other is first asked about a
    // file inside, which makes it read the "*" rule.
    IgnoreMatcher fresh, shared;
    StrBuf freshWhy, sharedWhy;
    EXPECT_EQ(fresh.RejectDir(StrPtr(dir.c_str()), StrPtr(kName), nullptr, &freshWhy), 0);
    EXPECT_EQ(shared.Reject(StrPtr(file.c_str()), StrPtr(kName), nullptr, nullptr), 1);
    EXPECT_EQ(shared.RejectDir(StrPtr(dir.c_str()), StrPtr(kName), nullptr, &sharedWhy), 0) << (sharedWhy.Text() ? sharedWhy.Text() : "");
    StrArray freshRules, sharedRules;
    fresh.ListRules(StrPtr(dir.c_str()), StrPtr(kName), nullptr, &freshRules);
    shared.ListRules(StrPtr(dir.c_str()), StrPtr(kName), nullptr, &sharedRules);
    // A "*" wrongly left over from the file's question would show up here as an extra rule, even
    // if the verdict happened to be right.
    EXPECT_EQ(sharedRules.Count(), freshRules.Count());
}

// One long-lived matcher asked about files and directories of random trees in random orders
// answers each question (and names the same deciding rule) as a matcher made for it alone.
TEST(IgnoreMatcherTest, AnswersDoNotDependOnTheOrderOfQuestions) {
    // Rules and names overlap on purpose, so that many paths meet several rules with opposite
    // verdicts. "build" is both a file name and a directory name, so the same path can be asked
    // about in both ways.
    const std::vector<std::string> pool = {"*", "*.o", "!keep.o", "build", "/build/", "dir/", "!dir/",
                                           "tmp", "!*.c", "a/", "!b", "src"};
    const std::vector<std::string> dirs = {"a", "b", "build", "dir", "src"};
    const std::vector<std::string> names = {"x.o", "keep.o", "build", "tmp", "z.c"};
    for (int seed = 0; seed < 10; ++seed) {
        // The seed is printed with each failure, so the failing tree can be made again.
        std::mt19937 rng{unsigned(seed + 100)};
        TempDir t;
        std::string root = t / "ws";
        // Directories are relative to the root and end in a slash, with "" for the root itself, so
        // that adding a name always gives a valid path.
        std::vector<std::string> dirPaths = {""};
        for (int i = 0; i < 10; ++i) {
            std::string d = dirPaths[rng() % dirPaths.size()];
            // Keeps trees to three levels: "a/b/" has two slashes and may still get a child,
            // "a/b/src/" has three and may not.
            if (std::count(d.begin(), d.end(), '/') < 3)
                dirPaths.push_back(d + dirs[rng() % dirs.size()] + "/");
        }
        for (const auto& d : dirPaths) {
            RunShell("mkdir -p " + ShellQuote(root + "/" + d));
            // About half the directories get no rule file, so the matcher also has to cope with
            // gaps between one rule file and the next.
            if (rng() % 2)
                continue;
            std::string rules;
            for (int k = int(rng() % 3) + 1; k > 0; --k)
                rules += pool[rng() % pool.size()] + "\n";
            MakeFile(root + "/" + d + kName, rules);
        }
        std::vector<std::pair<std::string, bool>> queries;
        for (const auto& d : dirPaths) {
            for (const auto& n : names)
                queries.push_back({d + n, false});
            // The closing slash is cut off, since a directory is told apart by the flag and not by
            // its path. The root is not asked about.
            if (!d.empty())
                queries.push_back({d.substr(0, d.size() - 1), true});
        }
        // The same questions are put in three orders, each to a matcher that starts with nothing
        // read.
        for (int round = 0; round < 3; ++round) {
            std::shuffle(queries.begin(), queries.end(), rng);
            IgnoreMatcher shared;
            for (const auto& [rel, isDir] : queries) {
                std::string full = root + "/" + rel;
                StrPtr p(full.c_str());
                IgnoreMatcher fresh;
                StrBuf freshWhy, sharedWhy;
                int once = isDir ? fresh.RejectDir(p, StrPtr(kName), nullptr, &freshWhy)
                                 : fresh.Reject(p, StrPtr(kName), nullptr, &freshWhy);
                int reused = isDir ? shared.RejectDir(p, StrPtr(kName), nullptr, &sharedWhy)
                                   : shared.Reject(p, StrPtr(kName), nullptr, &sharedWhy);
                EXPECT_EQ(reused, once) << "seed " << seed << " " << (isDir ? "dir " : "file ") << rel;
                // Comparing the explanations also catches a right answer that was reached through
                // the wrong rule.
                EXPECT_EQ(std::string(sharedWhy.Text() ? sharedWhy.Text() : ""),
                          std::string(freshWhy.Text() ? freshWhy.Text() : ""))
                    << "seed " << seed << " " << rel;
            }
        }
    }
}

// git's answer for each path: 1 ignored, 0 not.
std::map<std::string, int> GitAnswers(const std::string& root, const std::vector<std::string>& paths) {
    // Paths go in one on each line, so none may contain a line break.
    std::string input;
    for (const auto& p : paths)
        input += p + "\n";
    RunOptions o;
    o.input = input;
    o.cwd = root;
    // With -v and -n git prints a line for every path, matched or not, as source, line number and
    // pattern, then a tab and the path. --no-index makes the rules alone decide, whatever the
    // index holds.
    RunResult r = RunProgram({"git", "check-ignore", "--no-index", "-v", "-n", "--stdin"}, o);
    std::map<std::string, int> out;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t nl = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, nl - pos);
        pos = nl + 1;
        size_t tab = line.find('\t');
        std::string source = line.substr(0, tab);
        // The pattern is what follows the last colon, so the rules in the pool must not contain
        // one. A path without a match gives "::" and thus an empty pattern.
        std::string pattern = source.substr(source.rfind(':') + 1);
        // From ".gitignore:2:!keep.o" the pattern is "!keep.o", a keep rule, so the answer is 0.
        // The key is the path as it was asked, with the closing slash for directories.
        out[line.substr(tab + 1)] = !pattern.empty() && pattern[0] != '!';
    }
    return out;
}

TEST(IgnoreMatcherTest, AgreesWithGitOnSharedForms) {
    // Holds only forms that mean the same to both sides; a new one belongs here only if git reads
    // it alike.
    const std::vector<std::string> pool = {"*.o", "!keep.o", "build", "/build/", "dir/", "*.log",
                                           "!important.log", "tmp", "/top.txt", "doc/", "*.c", "!z.c"};
    const std::vector<std::string> dirs = {"a", "b", "build", "dir", "doc", "src"};
    const std::vector<std::string> names = {"x.o", "keep.o", "y.log", "important.log", "top.txt", "build",
                                            "tmp", "z.c", "w.c", "doc"};
    // The names that a "!" rule in the pool can keep. They must be changed together with the pool,
    // because the exception below depends on them.
    const std::set<std::string> kept = {"keep.o", "important.log", "z.c"};
    for (int seed = 0; seed < 12; ++seed) {
        std::mt19937 rng{unsigned(seed)};
        TempDir t;
        std::string root = t / "ws";
        // check-ignore answers only inside a repository.
        RunProgram({"git", "init", "-q", root});
        std::vector<std::string> dirPaths = {""};
        for (int i = 0; i < 12; ++i) {
            std::string d = dirPaths[rng() % dirPaths.size()];
            if (std::count(d.begin(), d.end(), '/') < 3)
                dirPaths.push_back(d + dirs[rng() % dirs.size()] + "/");
        }
        for (const auto& d : dirPaths) {
            // The top directory always gets rules, so no tree is without any; the others get them
            // about half the time.
            if (rng() % 2 && !d.empty())
                continue;
            std::string rules;
            for (int k = int(rng() % 4) + 1; k > 0; --k)
                rules += pool[rng() % pool.size()] + "\n";
            // Both tools get the same text, each under the file name it looks for.
            MakeFile(root + "/" + d + kName, rules);
            MakeFile(root + "/" + d + ".gitignore", rules);
        }
        // The matcher is asked about the files only, while git is also asked about the
        // directories, to learn which of them are ignored.
        std::vector<std::string> paths, queries;
        // A name that is also a directory of the tree is a directory to git.
        std::set<std::string> isDir(dirPaths.begin(), dirPaths.end());
        for (const auto& d : dirPaths)
            for (const auto& n : names) {
                // Such a name is already a directory on disk, and git would judge it as one while
                // Reject judges a file.
                if (isDir.count(d + n + "/"))
                    continue;
                paths.push_back(d + n);
                queries.push_back(d + n);
            }
        for (const auto& d : dirPaths)
            if (!d.empty())
                queries.push_back(d);
        auto git = GitAnswers(root, queries);

        IgnoreMatcher shared;
        std::vector<std::string> order = paths;
        std::shuffle(order.begin(), order.end(), rng);
        for (const auto& rel : order) {
            // git never looks inside an ignored directory, so a keep rule cannot reach there.
            std::string base = rel.substr(rel.rfind('/') + 1);
            // Looks up each directory above the file: for "a/build/x.o" these are "a/" and
            // "a/build/". All of them were among the queries, because every directory grew out of
            // one already in the list.
            bool inIgnored = false;
            for (size_t s = rel.find('/'); s != std::string::npos; s = rel.find('/', s + 1))
                inIgnored |= git[rel.substr(0, s + 1)] == 1;
            // Only the names that can be kept are passed over. Other names under an ignored
            // directory are still compared with git.
            if (inIgnored && kept.count(base))
                continue;
            std::string full = root + "/" + rel;
            StrPtr p(full.c_str());
            IgnoreMatcher fresh;
            // The fresh matcher is held against git and the shared one against the fresh, so a
            // failure tells wrong rules from wrong reuse.
            int once = fresh.Reject(p, StrPtr(kName), nullptr, nullptr);
            EXPECT_EQ(once, git[rel]) << "seed " << seed << " " << rel << "\n"
                                      << ReadFile(root + "/" + kName);
            EXPECT_EQ(shared.Reject(p, StrPtr(kName), nullptr, nullptr), once) << "reuse, seed " << seed << " " << rel;
        }
    }
}

}  // namespace
