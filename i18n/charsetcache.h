// CharSetCvtCache: one converter per pair with UTF-8 on one side, made on first use and kept
// until the cache is destroyed. Not locked: each thread (or client) keeps its own cache, and
// conversions through one cached converter must not interleave.
#pragma once

class CharSetCvt;

class CharSetCvtCache {
public:
    CharSetCvtCache() = default;
    CharSetCvtCache(const CharSetCvtCache&) = delete;
    CharSetCvtCache& operator=(const CharSetCvtCache&) = delete;
    ~CharSetCvtCache();

    // The converter of the pair (owned by the cache) with its error cleared; null for ids out
    // of range and unsupported pairs.
    CharSetCvt* FindConverter(int from, int to);

private:
    CharSetCvt* fromUtf8[38] = {};
    CharSetCvt* toUtf8[38] = {};
};
