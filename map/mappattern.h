// MapPattern: one side of a mapping line or ignore rule compiled into cells,
// with the match that fills captures, the expansion through them, the orderings
// the search trees use and validation. A pattern belongs to one thread at a
// time; matching reads the process-wide CaseMode.
#pragma once

#include "support/strbuf.h"

class Error;

enum PatternCellClass { CellEnd = 0, CellChar = 1, CellSlash = 2, CellPositional = 3, CellStar = 4, CellDots = 5 };

struct PatternCell {
    char c;
    signed char param;  // digit of a positional, 10 + n for the n-th star, 20 + n for the n-th dots
    int cls;
    int caseMode;

    bool IsWild() const { return cls >= CellPositional; }
    bool IsLiteral() const { return cls == CellChar || cls == CellSlash; }
};

// One capture per wildcard parameter; 31 slots so that parameter 30 of a
// pattern that was never validated still lands inside.
struct MapCapture {
    int start;
    int end;
};
struct MapCaptures {
    static constexpr int kSlots = 31;
    MapCapture slot[kSlots] = {};
};

class MapPattern {
public:
    // Room of the match's backtracking stack: one entry per wildcard.
    static constexpr int kMatchStack = 20;

    MapPattern() { Set(""); }
    explicit MapPattern(const StrPtr& text) { Set(text); }
    MapPattern(const MapPattern& o) : caseMode(o.caseMode) { Set(o.text); }
    MapPattern& operator=(const MapPattern& o);
    ~MapPattern() { delete[] cells; }

    int Set(const StrPtr& text);
    void SetCaseMode(int mode);
    int GetCaseMode() const { return caseMode; }

    const StrBuf& Text() const { return text; }
    const PatternCell* Cells() const { return cells; }
    int CellCount() const { return int(cellEnd - cells); }
    int FixedLen() const { return fixedLen; }
    bool IsWild() const { return isWild; }
    int WildCount() const { return wildCount; }
    // 0 for a pattern whose wildcards overflow the capture slots or the match
    // stack; such a pattern never matches (only unvalidated text gets there).
    bool Matchable() const { return matchable; }

    // The caller must already know that the path begins with the literal
    // prefix, except under CaseMode 2.
    bool Match(const StrPtr& path, MapCaptures& caps) const;
    // Checks the literal prefix itself, then matches.
    bool MatchWithPrefix(const StrPtr& path, MapCaptures& caps) const;
    void Expand(const StrPtr& source, StrBuf& out, const MapCaptures& caps) const;

    int ComparePrefix(const StrPtr& path, int& pos) const;
    int CommonPrefix(const MapPattern& other) const;
    int ComparePrefixes(const MapPattern& other) const;
    bool TailDiffers(const MapPattern& other) const;
    bool Covers(const MapPattern& other) const;
    int Compare(const MapPattern& other, bool full) const;

    bool Validate(Error* e) const;
    static bool ValidatePair(const MapPattern& left, const MapPattern* right, Error* e);
    bool TooManyWildcards(Error* e) const;

    bool EndsInDots() const;
    bool DotsOrSlashAhead(int i) const;
    static int WildcardNumber(const PatternCell& cell, int n);
    static bool HasPositional(const StrPtr& text);
    static bool HasEmbeddedWildcard(const StrPtr& text, bool allowOne);
    void Canonicalize();

    // Byte rules of the cells, shared with the join and the trees so that
    // every ordering and equality agrees with the match.
    static bool CellEqual(const PatternCell& cell, int pathByte);
    static int CellCompare(const PatternCell& cell, int a, int b);

private:
    bool Walk(const char* path, int len, int offset, const PatternCell* c, MapCaptures& caps) const;
    bool Seen(bool* seen, Error* e) const;
    bool CoversFrom(const MapPattern& o, int i, int j, unsigned char* failed) const;

    StrBuf text;
    PatternCell* cells = nullptr;
    PatternCell* tailStart = nullptr;
    PatternCell* cellEnd = nullptr;
    int fixedLen = 0;
    bool isWild = false;
    int wildCount = 0;
    bool matchable = true;
    int caseMode = -1;
};
