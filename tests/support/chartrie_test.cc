/*
 * Checks a character trie against a std::map filled with the same keys, so the map supplies the
 * expected answer for a probe. A fixed list of names fills both, and the probes are those names,
 * near misses of them and random bytes from a seeded generator. The main test runs one probe list
 * twice, through FindUncompacted before Compact and through both overloads of Find after it, so a
 * difference points at the compaction. Two smaller tests cover a key with an embedded NUL, and
 * replacement, the empty key, insertion after compaction and Init on a handful of keys.
 */
#include "support/chartrie.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Every function name that a peer can call on this system: the RPC layer's own
// functions and the client's table.
const char* const kFunctionNames[] = {
    "compress1", "compress2", "echo", "flush1", "flush2", "protocol", "release", "release2",
    "client-OpenFile", "client-OpenDiff", "client-OpenMatch", "client-WriteFile", "client-ChunkMap",
    "client-WriteFileChunks", "client-WriteDiff", "client-WriteMatch", "client-CloseFile",
    "client-CloseDiff", "client-CloseMatch", "client-AckMatch", "client-DeleteFile", "client-ChmodFile",
    "client-CheckFile", "client-ConvertFile", "client-ReconcileEdit", "client-MoveFile",
    "client-ActionResolve", "client-OpenMerge2", "client-OpenMerge3", "client-WriteMerge",
    "client-CloseMerge", "client-ReceiveFiles", "client-SendFile", "client-EditData", "client-InputData",
    "client-ReconcileAdd", "client-ReconcileFlush", "client-ExactMatch", "client-Prompt",
    "client-Progress", "client-ErrorPause", "client-HandleError", "client-Message", "client-OutputError",
    "client-OutputInfo", "client-OutputData", "client-OutputText", "client-OutputBinary",
    "client-FstatInfo", "client-FstatPartial", "client-OpenUrl", "client-WriteVarPartial",
    "client-AltSync", "client-Ack", "client-Ping", "client-Crypto", "client-SetPassword", "client-SSO",
    "errorHandler",
};

// Fills a trie and a model with the names, each mapped to its own row.
struct Index {
    Index() {
        for (const char* name : kFunctionNames) {
            // The stored value is the address of the name itself, so a lookup that ends at the
            // wrong key fails the comparison. The cast only fits the parameter type; nothing here
            // writes through the pointer.
            trie.Insert(name, const_cast<char*>(name));
            model[name] = name;
        }
    }
    // A missing key gives null, the same answer the trie gives, so one comparison serves for hits
    // and misses.
    void* Expected(const std::string& key) const {
        auto it = model.find(key);
        return it == model.end() ? nullptr : const_cast<char*>(it->second);
    }
    CharTrie trie;
    std::map<std::string, const char*> model;
};

// Near misses of the registered names, and bytes that index past a compacted table.
std::vector<std::string> Probes(std::mt19937& rng) {
    std::vector<std::string> out;
    for (const char* name : kFunctionNames) {
        std::string s(name);
        out.push_back(s);
        out.push_back(s.substr(0, s.size() / 2));
        out.push_back(s + "x");
        std::string bumped = s;
        // Flipping the top bit of an ASCII letter gives a byte of 0x80 or more, which is negative
        // where char is signed and would index before a table if used unconverted.
        bumped[rng() % bumped.size()] ^= char(0x80);
        out.push_back(bumped);
        std::string below = s;
        // This can produce another registered name: "flush2" becomes "flush1". That is why the
        // expected value comes from the model and is not simply null.
        below.back() = char(below.back() - 1);
        out.push_back(below);
    }
    for (int i = 0; i < 20000; ++i) {
        std::string s(rng() % 12 + 1, ' ');
        // Bytes run from 1 to 255. Zero is left out because c_str() lookups would stop there while
        // the map compares the whole string.
        for (char& c : s) c = char(1 + rng() % 255);
        out.push_back(s);
    }
    out.push_back("");
    return out;
}

TEST(CharTrie, FindsExactlyTheRegisteredNames) {
    Index idx;
    std::mt19937 rng(7);
    std::vector<std::string> probes = Probes(rng);
    for (const std::string& p : probes)
        ASSERT_EQ(idx.trie.FindUncompacted(p.c_str()), idx.Expected(p)) << "before compaction: " << p;
    idx.trie.Compact();
    for (const std::string& p : probes) {
        ASSERT_EQ(idx.trie.Find(p.c_str()), idx.Expected(p)) << p;
        ASSERT_EQ(idx.trie.Find(p.data(), int(p.size())), idx.Expected(p)) << p;
    }
    // The names begin with letters from 'c' to 'r', a range of 16 byte values.
    EXPECT_LT(idx.trie.Span(), 256) << "the root table is cut to the names' first bytes";
    EXPECT_EQ(idx.trie.Offset(), 'c');
}

TEST(CharTrie, EmbeddedNulMatchesNothing) {
    Index idx;
    idx.trie.Compact();
    // The length is 6 for "flush1", 1 for the NUL and 4 for "junk". Without it the constructor
    // would stop at the NUL.
    const std::string withNul("flush1\0junk", 11);
    EXPECT_EQ(idx.trie.Find(withNul.data(), int(withNul.size())), nullptr);
    EXPECT_EQ(idx.trie.Find(withNul.c_str()), idx.Expected("flush1")) << "a C string ends at its NUL";
}

TEST(CharTrie, SmallCases) {
    CharTrie t;
    int one = 1, two = 2, root = 3, again = 4;
    t.Insert("compress1", &one);
    t.Insert("compress2", &two);
    t.Insert("", &root);
    t.Insert("compress2", &again);
    t.Compact();
    EXPECT_EQ(t.Find("compress1"), &one);
    EXPECT_EQ(t.Find("compress2"), &again) << "a second insert replaces";
    EXPECT_EQ(t.Find(""), &root) << "the empty key lives at the root";
    EXPECT_EQ(t.Find("compress0"), nullptr) << "below the last node's offset";
    EXPECT_EQ(t.Find("compress3"), nullptr) << "past its span";
    EXPECT_EQ(t.Find("compress"), nullptr) << "an inner node holds no value";
    EXPECT_EQ(t.Find("compress1x"), nullptr) << "a leaf has no table";
    EXPECT_EQ(t.Span(), 1);

    // Inserting after compaction widens the nodes it passes.
    t.Insert("compare", &one);
    // "compare" parts from "compress" after "comp", and 'a' lies below the 'r' that node was cut
    // to, so its table has to grow downwards. Find must work at once, before another Compact.
    EXPECT_EQ(t.Find("compare"), &one);
    EXPECT_EQ(t.Find("compress2"), &again);
    t.Compact();
    EXPECT_EQ(t.Find("compare"), &one);
    EXPECT_EQ(t.Find("compress1"), &one);

    t.Init();
    EXPECT_EQ(t.Find("compare"), nullptr) << "Init empties the trie";
    EXPECT_EQ(t.Span(), 256);
}

} // namespace
