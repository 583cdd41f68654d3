// CharTrie: a 256-way trie from names to caller-owned values, filled once, compacted,
// then used for every lookup (the RPC dispatcher's index of function names). Names
// looked up may come from a peer, so every byte is range-checked. No locking: build
// and compact before any thread looks up.
#pragma once

class CharTrie {
public:
    CharTrie() { Init(); }
    ~CharTrie();
    CharTrie(const CharTrie&) = delete;
    CharTrie& operator=(const CharTrie&) = delete;

    // An empty node with a 256-entry table and no value (what it held is freed).
    void Init();
    // Stores value under key, replacing an earlier value; the empty key stores here.
    // A compacted node that must take a new child gets its full table back.
    void Insert(const char* key, void* value);
    // The value of key, or null. Bytes are taken as unsigned and range-checked, so
    // both work on compacted and uncompacted nodes alike.
    void* FindUncompacted(const char* key) const { return Find(key); }
    void* Find(const char* key) const;
    // The exact `length` bytes: a NUL inside them matches nothing, so a name with an
    // embedded NUL never reaches the row of its shorter prefix.
    void* Find(const char* key, int length) const;
    // Cuts every table to the range of its used children, breadth first.
    void Compact();

    int Span() const { return span; }
    int Offset() const { return offset; }

private:
    static constexpr int kWidth = 256;

    const CharTrie* Child(unsigned char c) const;
    CharTrie* MakeChild(unsigned char c);
    void Widen();
    void CompactNode();

    CharTrie** children = nullptr;
    int span = 0;
    int offset = 0;
    void* value = nullptr;
};
