/*
 * Runs the Unix, NT, Mac and VMS path dialects through their common interface and compares the
 * resulting text with tables. Canonical paths use '/' in each dialect, while local ones use its
 * own separators. A path object is itself the string it works on: Make creates it and sets the
 * character set, a test assigns or joins a path, and the calls then change it in place or answer
 * questions about it. The case mode is a global that some tests switch per row. The last test
 * compares random Unix and NT paths with Python's path modules.
 */
#include "support/pathsys.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/error.h"
#include "support/pathmac.h"
#include "support/pathnt.h"
#include "support/pathvms.h"
#include "support/strutil.h"

namespace {

// Character-set ids of the double-byte sets used below.
constexpr int kShiftJis = 4, kCp949 = 27, kCp936 = 28;

// Sets the global case mode for one scope and puts the old one back on any exit, so a row cannot
// influence the next row or another test.
struct CaseModeScope {
    // saved is initialised before the body runs, so it holds the mode from before the change.
    explicit CaseModeScope(int mode) : saved(CaseMode) { CaseMode = mode; }
    ~CaseModeScope() { CaseMode = saved; }
    int saved;
};

// Builds a path object of the named dialect. Callers dereference the result without a check, so os
// must be a name that Create accepts, in its exact case.
std::unique_ptr<PathSys> Make(const char* os, int charSet = 0) {
    Error e;
    std::unique_ptr<PathSys> p;
    PathSys::Create(StrPtr(os), &p, &e);
    EXPECT_FALSE(e.Test()) << os;
    // Set before any path is handled, because it decides what a separator is: in a double-byte
    // set, a byte equal to '\\' can be the second half of a character.
    if (p) p->SetPathCharSet(charSet);
    return p;
}

std::string S(const StrPtr& s) { return std::string(s.Text(), size_t(s.Length())); }

TEST(PathSys, CreateByName) {
    struct Case {
        const char* name;
        const char* made;  // class, or "" for a refusal
    };
    // Names match by exact case, and the accepted spellings are not uniform: vms is lower case,
    // UNIX and NT are upper, and Mac is mixed.
    const Case cases[] = {{"UNIX", "unix"}, {"vms", "vms"}, {"NT", "nt"}, {"Mac", "mac"},
                          {"unix", ""},     {"VMS", ""},    {"nt", ""},  {"", ""}};
    for (const Case& c : cases) {
        Error e;
        // This form returns a plain pointer that the caller owns, null when the name is refused;
        // the unique_ptr takes it over.
        std::unique_ptr<PathSys> p(PathSys::Create(StrPtr(c.name), &e));
        std::string made = !p ? "" : dynamic_cast<PathUNIX*>(p.get()) ? "unix"
                                 : dynamic_cast<PathVMS*>(p.get()) ? "vms"
                                 : dynamic_cast<PathNT*>(p.get()) ? "nt"
                                 : dynamic_cast<PathMAC*>(p.get()) ? "mac" : "?";
        EXPECT_EQ(made, c.made) << c.name;
        StrBuf text;
        e.Format(&text);
        std::string want = p ? "" : std::string("Don't know how to translate paths for OS '") + c.name + "'!";
        EXPECT_EQ(S(text), want);
    }
    std::unique_ptr<PathSys> plain(PathSys::Create());
    EXPECT_NE(dynamic_cast<PathUNIX*>(plain.get()), nullptr);
}

struct JoinCase {
    const char* os;
    int charSet;
    const char* root;
    const char* arg;
    const char* want;
};

// The two join calls share a signature, so the method comes in as a member pointer and one loop
// serves both tables. Each row gets a new object, so no text carries over from the row before.
template <size_t N>
void ExpectJoins(const JoinCase (&cases)[N], void (PathSys::*join)(const StrPtr&, const StrPtr&)) {
    for (const JoinCase& c : cases) {
        auto p = Make(c.os, c.charSet);
        (p.get()->*join)(StrPtr(c.root), StrPtr(c.arg));
        EXPECT_EQ(S(*p), c.want) << c.os << " " << c.root << " + " << c.arg;
    }
}

TEST(PathSys, SetFromCanonical) {
    // The root is kept as written and a separator is added if it lacks one; the canonical argument
    // is rewritten in the dialect's form. On NT, C:\\w with a/b gives C:\\w\\a\\b, and the root
    // null contributes nothing. On VMS the directories go inside the brackets and the last
    // component follows them, with a dot if it has none: [000000] with a/b/f becomes [a.b]f.
    const JoinCase cases[] = {
        {"UNIX", 0, "/r/", "a/b", "/r/a/b"},
        {"UNIX", 0, "/r", "a/b", "/r/a/b"},
        {"UNIX", 0, "/", "a", "/a"},
        {"UNIX", 0, "", "a", "/a"},
        {"NT", 0, "C:\\w", "a/b", "C:\\w\\a\\b"},
        {"NT", 0, "C:\\", "a", "C:\\a"},
        {"NT", 0, "C:/w/", "a", "C:/w/a"},
        {"NT", 0, "null", "a/b", "a\\b"},
        {"NT", 0, "\\\\srv\\sh", "x/y", "\\\\srv\\sh\\x\\y"},
        {"Mac", 0, "Disk:w", "a/b", "Disk:w:a:b"},
        {"Mac", 0, "Disk:w:", "a", "Disk:w:a"},
        {"Mac", 0, "", "a", ":a"},
        {"vms", 0, "DISK:[000000]", "a/b/f", "DISK:[a.b]f."},
        {"vms", 0, "DISK:[x]", "a/f.txt", "DISK:[x.a]f.txt"},
        {"vms", 0, "DISK:", "f", "DISK:f."},
        {"vms", 0, "DISK:", "a/f", "DISK:[a]f."},
    };
    ExpectJoins(cases, &PathSys::SetFromCanonical);
}

TEST(PathSys, SetFromLocal) {
    // An absolute argument replaces the root; otherwise its leading steps are resolved first. /a/b
    // with ../../x climbs twice to / and then adds x. On NT, \\x keeps just the drive. On Mac, one
    // leading colon means here and each further one climbs a level, so Disk:w:a: with ::b gives
    // Disk:w:b. On VMS, [-] climbs, [.a] descends and [q] replaces the directory on the same
    // device.
    const JoinCase cases[] = {
        {"UNIX", 0, "/a/b", "../../x", "/x"},
        {"UNIX", 0, "/a/b", "../c", "/a/c"},
        {"UNIX", 0, "/a/b", "/abs", "/abs"},
        {"UNIX", 0, "/a/b", ".", "/a/b"},
        {"UNIX", 0, "/a/b", "", "/a/b"},
        {"UNIX", 0, "/a/b/", "c", "/a/b/c"},
        {"UNIX", 0, "/a/b", ".//x", "/a/b/x"},
        {"UNIX", 0, "/a/b", "x/../y", "/a/b/x/../y"},  // only leading steps resolve
        {"UNIX", 0, "/a", "../../../x", "/x"},         // the top stays
        {"UNIX", 0, "a", "..", ""},
        {"NT", 0, "C:\\w", "D:\\x", "D:\\x"},
        {"NT", 0, "C:\\w", "\\\\s\\h\\x", "\\\\s\\h\\x"},
        {"NT", 0, "C:\\w", "\\x", "C:\\x"},
        {"NT", 0, "C:\\w\\a", "..\\b", "C:\\w\\b"},
        {"NT", 0, "C:\\w", "../../../x", "C:\\x"},
        {"NT", 0, "C:\\w", ".\\a/b", "C:\\w\\a/b"},
        {"NT", 0, "null", "a", "a"},
        {"Mac", 0, "Disk:w:", "Other:x", "Other:x"},
        {"Mac", 0, "Disk:w:a:", ":b", "Disk:w:a:b"},
        {"Mac", 0, "Disk:w:a:", "::b", "Disk:w:b"},
        {"Mac", 0, "Disk:w:a:", "b", "Disk:w:a:b"},
        {"Mac", 0, "Disk:w:", ":", "Disk:w:"},
        {"vms", 0, "DISK:[x.y]", "[-]f", "DISK:[x]f."},
        {"vms", 0, "DISK:[x.y]", "[--]f", "DISK:[000000]f."},
        {"vms", 0, "DISK:[x.y]", "[-.z]f", "DISK:[x.z]f."},
        {"vms", 0, "DISK:[x]", "[.a.b]g.c", "DISK:[x.a.b]g.c"},
        {"vms", 0, "DISK:[x]", "[q]f", "DISK:[q]f."},
        {"vms", 0, "DISK:[x]", "OTHER:[a]b.c", "OTHER:[a]b.c"},
        {"vms", 0, "DISK:[x]", "f.c", "DISK:[x]f.c"},
    };
    // Unlike the canonical join, this one leaves separators after the leading steps alone: .\\a/b
    // under C:\\w keeps its slash.
    ExpectJoins(cases, &PathSys::SetFromLocal);
}

TEST(PathSys, GoUp) {
    struct Case {
        const char* os;
        int charSet;
        const char* path;
        // False when the path is already at its top or empty; the path then stays as it was.
        bool moved;
        const char* after;
        // The component taken off, with its trailing separator if the path ended in one, so a/b/
        // gives b/. Empty when nothing was taken.
        const char* last;
    };
    // On Unix and NT the separator before the removed part goes too, unless it belongs to the
    // root: /a/b becomes /a, but /a becomes / and C:\\a becomes C:\\. On VMS the file name goes
    // first, then one directory per call, and the last directory leaves [000000], where the climb
    // ends.
    const Case cases[] = {
        {"UNIX", 0, "/a", true, "/", "a"},
        {"UNIX", 0, "/a/b", true, "/a", "b"},
        {"UNIX", 0, "a/b", true, "a", "b"},
        {"UNIX", 0, "a", true, "", "a"},
        {"UNIX", 0, "a/b/", true, "a", "b/"},
        {"UNIX", 0, "/", false, "/", ""},
        {"UNIX", 0, "", false, "", ""},
        {"NT", 0, "C:\\", false, "C:\\", ""},
        {"NT", 0, "C:\\a", true, "C:\\", "a"},
        {"NT", 0, "C:\\a\\b", true, "C:\\a", "b"},
        {"NT", 0, "C:/a/b/", true, "C:/a", "b/"},
        {"NT", 0, "\\\\srv\\share", false, "\\\\srv\\share", ""},
        {"NT", 0, "\\\\srv\\share\\x", true, "\\\\srv\\share\\", "x"},
        {"NT", 0, "a", true, "", "a"},
        // The second byte of these characters is '\': never a separator in its set.
        {"NT", kShiftJis, "C:\\\x95\x5c", true, "C:\\", "\x95\x5c"},
        {"NT", kShiftJis, "C:\\\x95\x5c\\f", true, "C:\\\x95\x5c", "f"},
        {"NT", kCp936, "C:\\d\\\x81\x5c", true, "C:\\d", "\x81\x5c"},
        {"NT", 0, "C:\\d\\\x81\x5c", true, "C:\\d", "\x81\\"},  // one-byte set: a trailing '\\'
        {"Mac", 0, "Disk:a:b", true, "Disk:a:", "b"},
        {"Mac", 0, "Disk:a:", true, "Disk:", "a:"},
        {"Mac", 0, "Disk:", false, "Disk:", ""},
        {"vms", 0, "DISK:[a.b]f.txt", true, "DISK:[a.b]", "f.txt"},
        {"vms", 0, "DISK:[a.b]", true, "DISK:[a]", "b"},
        {"vms", 0, "DISK:[a]", true, "DISK:[000000]", "a"},
        {"vms", 0, "DISK:[000000]", false, "DISK:[000000]", ""},
    };
    for (const Case& c : cases) {
        auto p = Make(c.os, c.charSet);
        *p = c.path;
        // Starts non-empty to show that GoUp replaces it, and clears it even when it cannot move.
        StrBuf last("stale");
        EXPECT_EQ(p->GoUp(&last), c.moved) << c.os << " " << c.path;
        EXPECT_EQ(S(*p), c.after) << c.os << " " << c.path;
        EXPECT_EQ(S(last), c.last) << c.os << " " << c.path;
    }
}

struct RelativeCase {
    const char* os;
    int charSet;
    // In these rows, mode 1 makes MakeRelative ignore case on Unix, while 0 and 2 compare exactly.
    // The other dialects fold ASCII letters already at mode 0.
    int caseMode;
    const char* path;
    const char* root;
    bool inside;
    const char* out;  // what MakeRelative appends
};

TEST(PathSys, MakeRelative) {
    // The output is canonical and starts with a slash, unless path and root are the same, when it
    // is empty. A trailing separator on the root makes no difference: /r and /r/ both give /a for
    // /r/a. A match must end at a component's edge, so /rx is not below /r. On VMS the closing dot
    // of a name without an extension is dropped, so f. becomes f.
    const RelativeCase cases[] = {
        {"UNIX", 0, 0, "/r/a/b", "/r", true, "/a/b"},
        {"UNIX", 0, 0, "/r", "/r", true, ""},
        {"UNIX", 0, 0, "/r/a", "/r/", true, "/a"},
        {"UNIX", 0, 0, "/rx", "/r", false, ""},
        {"UNIX", 0, 0, "/R/a", "/r", false, ""},
        {"UNIX", 0, 1, "/R/a", "/r", true, "/a"},  // naming follows the case mode
        {"UNIX", 0, 2, "/R/a", "/r", false, ""},
        {"NT", 0, 0, "C:\\W\\a\\b", "c:\\w", true, "/a/b"},
        {"NT", 0, 0, "C:/w/a", "C:\\w", true, "/a"},
        {"NT", 0, 0, "C:\\wx", "C:\\w", false, ""},
        {"NT", 0, 0, "x\\y", "null", true, "/x/y"},
        {"NT", kShiftJis, 0, "C:\\w\\\x95\x5c", "C:\\w", true, "/\x95\x5c"},
        {"NT", kCp949, 0, "C:\\\xb0\x61\\f", "C:\\\xb0\x41", false, ""},  // second bytes compare exactly
        {"NT", 0, 0, "C:\\\xb0\x61\\f", "C:\\\xb0\x41", true, "/f"},      // one-byte set: letters
        {"NT", 0, 0, "C:\\\xe0\\f", "C:\\\xc0", false, ""},                // bytes from 0x80 never fold
        {"NT", 0, 0, "C:\\\x61\\f", "C:\\\x41", true, "/f"},
        {"Mac", 0, 0, "Disk:W:a:b", "disk:w", true, "/a/b"},
        {"Mac", 0, 0, "Disk:wx", "Disk:w", false, ""},
        {"vms", 0, 0, "DISK:[x.a.b]f.", "disk:[X]", true, "/a/b/f"},
        {"vms", 0, 0, "DISK:[x.a]f.txt", "DISK:[x]", true, "/a/f.txt"},
        {"vms", 0, 0, "DISK:[xa]f.", "DISK:[x]", false, ""},
        {"vms", 0, 0, "DISK:[a]f.", "DISK:[000000]", true, "/a/f"},
        {"vms", 0, 0, "OTHER:[x]f.", "DISK:[x]", false, ""},
    };
    for (const RelativeCase& c : cases) {
        CaseModeScope mode(c.caseMode);
        // The set decides what may fold. Under kCp949, 0xb0 0x61 and 0xb0 0x41 are two different
        // characters; with set 0 the second bytes are the letters a and A and count as equal.
        auto p = Make(c.os, c.charSet);
        *p = c.path;
        // MakeRelative appends, so the buffer starts empty; it must still be empty after an answer
        // of false.
        StrBuf out;
        EXPECT_EQ(p->MakeRelative(StrPtr(c.root), &out), c.inside) << c.os << " " << c.path << " " << c.root;
        EXPECT_EQ(S(out), c.out) << c.os << " " << c.path << " " << c.root;
    }
}

// Containment: on Unix exact whatever the case mode and never through "..".
TEST(PathSys, IsWithin) {
    // A Unix path with a whole component of .. is refused even where it would lead back inside, as
    // /ws/a/.. does; names such as ..x and x.. are ordinary. Mode 1 does not let /WS/x count as
    // inside /ws, though MakeRelative would accept it. A trailing slash on the root is
    // significant: /a/b is not within /a/b/.
    const RelativeCase cases[] = {
        {"UNIX", 0, 0, "/a/b/c", "/a/b", true, ""},
        {"UNIX", 0, 0, "/a/b", "/a/b", true, ""},
        {"UNIX", 0, 0, "/a/b/", "/a/b", true, ""},
        {"UNIX", 0, 0, "/a/b", "/a/b/", false, ""},
        {"UNIX", 0, 0, "/a/bc", "/a/b", false, ""},
        {"UNIX", 0, 0, "/wsx", "/ws", false, ""},
        {"UNIX", 0, 1, "/WS/x", "/ws", false, ""},
        {"UNIX", 0, 2, "/WS/x", "/ws", false, ""},
        {"UNIX", 0, 1, "/ws/X", "/ws", true, ""},
        {"UNIX", 0, 1, "/A/B", "/a", false, ""},
        {"UNIX", 0, 0, "/ws/../etc", "/ws", false, ""},
        {"UNIX", 0, 0, "/ws/a/../../etc", "/ws", false, ""},
        {"UNIX", 0, 0, "/ws/..", "/ws", false, ""},
        {"UNIX", 0, 0, "/ws/a/..", "/ws", false, ""},
        {"UNIX", 0, 0, "/ws/..x/y", "/ws", true, ""},
        {"UNIX", 0, 0, "/ws/./x", "/ws", true, ""},
        {"UNIX", 0, 0, "/ws/x..", "/ws", true, ""},
        {"NT", 0, 0, "C:\\W\\a", "c:/w", true, ""},
        {"NT", 0, 0, "C:\\wx", "C:\\w", false, ""},
        {"NT", kCp949, 0, "C:\\\xb0\x61", "C:\\\xb0\x41", false, ""},
        {"NT", 0, 0, "C:\\\xb0\x61", "C:\\\xb0\x41", true, ""},
        {"Mac", 0, 0, "DISK:w:a", "disk:w:", true, ""},
        {"Mac", 0, 0, "DISK:wa", "disk:w", false, ""},
        {"vms", 0, 0, "DISK:[a.b]f.", "DISK:[a]", false, ""},
    };
    for (const RelativeCase& c : cases) {
        CaseModeScope mode(c.caseMode);
        auto p = Make(c.os, c.charSet);
        *p = c.path;
        EXPECT_EQ(p->IsWithin(StrPtr(c.root)), c.inside)
            << c.os << " " << c.path << " in " << c.root << " case mode " << c.caseMode;
    }
}

TEST(PathSys, OwnTextAsArgument) {
    PathUNIX p;
    p = "/r";
    // The root argument is the very text being rewritten, so the join must not overwrite it before
    // reading it. The next call does the same with the other argument: in /r/a, offset 3 is the a.
    p.SetFromCanonical(p, StrPtr("a"));
    EXPECT_EQ(S(p), "/r/a");
    p.SetFromLocal(p, StrPtr(p.Text() + 3, 1));  // "a", inside p's own buffer
    EXPECT_EQ(S(p), "/r/a/a");
}

TEST(PathSys, DecodeSpecialChars) {
    const std::string raw = "/w/a@b#c%d*e";
    StrBuf encoded;
    StrUtil::EncodeSpecialChars(StrPtr(raw.c_str()), encoded);
    // Without this the round trip could pass with an encoder and a decoder that both do nothing.
    ASSERT_NE(S(encoded), raw);
    PathUNIX p;
    p = encoded;
    p.DecodeSpecialChars();
    EXPECT_EQ(S(p), raw);
    p = "/plain";
    p.DecodeSpecialChars();
    EXPECT_EQ(S(p), "/plain");
}

// Random Unix and Windows paths against Python's posixpath and ntpath: joining, the
// parent and last component, and the part below a root.
TEST(PathSys, AgreesWithPython) {
    // The comparison needs an outside program, so a machine without it skips the test instead of
    // failing.
    if (RunShell("command -v python3").status != 0) GTEST_SKIP() << "python3 is not installed";
    // The fixed seed gives the same 300 paths on each run, so a mismatch can be repeated. Plain
    // remainders are used because the standard distributions may differ between libraries.
    std::mt19937 rng(11);
    // ..x looks like a step up but is a plain name, and b beside B differs on Unix while matching
    // on NT.
    const char* names[] = {"a", "b", "ab", "B", "x.y", "..x", "d e"};
    auto randomPath = [&](const char* sep, int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += (i ? sep : "") + std::string(names[rng() % 7]);
        return s;
    };
    std::ostringstream input;
    struct Row {
        std::string os, root, rel, path, within;
    };
    std::vector<Row> rows;
    for (int i = 0; i < 300; ++i) {
        // Even rows are Unix and odd rows NT.
        bool nt = i % 2;
        std::string sep = nt ? "\\" : "/";
        std::string top = nt ? "C:\\" : "/";
        std::string root = top + randomPath(sep.c_str(), int(rng() % 3) + 1);
        // The relative part uses '/' for both systems, since it goes in as a canonical path; the
        // script converts it for ntpath.
        std::string rel = randomPath("/", int(rng() % 3) + 1);
        // About half the rows place the path under root itself, so that both answers occur. A
        // different random top may still contain it, so the expected answer comes from Python.
        std::string other = rng() % 2 ? root : top + randomPath(sep.c_str(), int(rng() % 3) + 1);
        std::string below = other + sep + randomPath(sep.c_str(), int(rng() % 2) + 1);
        rows.push_back({nt ? "nt" : "posix", root, rel, below, root});
        // Tabs separate the fields because one of the names contains a space.
        input << rows.back().os << "\t" << root << "\t" << rel << "\t" << below << "\n";
    }
    // commonpath works by whole components, so it equals the root just when the path is at or
    // below it; normcase makes that test ignore case for ntpath. Outside the root, the last field
    // is a dash that is not compared.
    const char* script = R"(
import sys, ntpath, posixpath
for line in sys.stdin:
    os, root, rel, path = line.rstrip("\n").split("\t")
    m = ntpath if os == "nt" else posixpath
    joined = m.join(root, rel.replace("/", m.sep))
    head, tail = m.split(path)
    inside = m.normcase(m.commonpath([path, root])) == m.normcase(root)
    below = m.relpath(path, root).replace(m.sep, "/") if inside else "-"
    print(joined, head, tail, int(inside), below, sep="\t")
)";
    RunOptions options;
    options.input = input.str();
    RunResult r = RunProgram({"python3", "-c", script}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream answers(r.out);
    for (const Row& row : rows) {
        std::string line;
        // Answers come one line per row in the same order, so output that ends early has to stop
        // the test.
        ASSERT_TRUE(std::getline(answers, line));
        std::istringstream fields(line);
        std::string joined, head, tail, inside, below;
        std::getline(fields, joined, '\t');
        std::getline(fields, head, '\t');
        std::getline(fields, tail, '\t');
        std::getline(fields, inside, '\t');
        std::getline(fields, below, '\t');
        auto p = Make(row.os == "nt" ? "NT" : "UNIX");
        p->SetFromCanonical(StrPtr(row.root.c_str()), StrPtr(row.rel.c_str()));
        EXPECT_EQ(S(*p), joined) << line;
        *p = row.path.c_str();
        StrBuf out;
        bool in = p->MakeRelative(StrPtr(row.root.c_str()), &out);
        EXPECT_EQ(in, inside == "1") << line;
        // No generated path has a component of .. alone, so both containment calls are held to the
        // same answer.
        EXPECT_EQ(p->IsWithin(StrPtr(row.root.c_str())), inside == "1") << line;
        if (in) {
            // relpath gives no leading slash, while MakeRelative writes one.
            EXPECT_EQ(S(out), "/" + below) << line;
        }
        StrBuf last;
        // The path has at least two components below its top, so there is a level to climb in each
        // row.
        EXPECT_TRUE(p->GoUp(&last)) << line;
        EXPECT_EQ(S(*p), head) << line;
        EXPECT_EQ(S(last), tail) << line;
    }
}

} // namespace
