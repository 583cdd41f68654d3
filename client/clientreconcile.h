// Reconcile: ReconcileHandle keeps what one reconcile learns between the server's calls (the
// known files, how many are missing, the progress display, the digest and line-sequence caches
// and the candidates already matched) in the client's handle table under "skipAdd"; the handlers
// of "client-ReconcileEdit", "client-ReconcileAdd" and "client-ReconcileFlush" fill and end it.
// The handle and its trees belong to the dispatch thread of their client.
#pragma once

#include <cstdint>
#include <memory>

#include "map/ignorematcher.h"
#include "support/handletable.h"
#include "support/strbuf.h"
#include "support/vararray.h"
#include "support/vvartree.h"

class Client;
class ClientProgressReport;
class Error;
class Rpc;
class Sequence;

// A set of 64-bit numbers, each held in the value pointer itself.
class TQINT64Tree : public VVarTree {
public:
    ~TQINT64Tree() override { Clear(); }

    int Compare(const void* a, const void* b) const override;
    void* Copy(const void* value) const override { return const_cast<void*>(value); }
    void Delete(void*) const override {}
    void Dump(const void* value, StrBuf& out) const override;

    void Put(int64_t n, Error* e);
    bool Has(int64_t n) const;
};

struct DigestPair {
    StrBuf path;
    StrBuf digest;
};

// Local path to the MD5 text of its content.
class DigestTree : public VVarTree {
public:
    ~DigestTree() override { Clear(); }

    int Compare(const void* a, const void* b) const override;
    void* Copy(const void* value) const override;
    void Delete(void* value) const override;
    void Dump(const void*, StrBuf&) const override {}

    void Put(const StrPtr& path, const StrPtr& digest, Error* e);
    // The digest kept for the path, or null.
    const StrBuf* Get(const StrPtr& path) const;
};

struct SequencePair {
    StrBuf path;
    Sequence* sequence = nullptr;
};

// Local path to the line sequence of its content. The tree owns the sequences it holds.
class SequenceTree : public VVarTree {
public:
    ~SequenceTree() override;

    int Compare(const void* a, const void* b) const override;
    void* Copy(const void* value) const override;
    void Delete(void* value) const override;
    void Dump(const void*, StrBuf&) const override {}

    // Takes the sequence; false (the sequence deleted) when it cannot be kept.
    bool Put(const StrPtr& path, Sequence* sequence, Error* e);
    Sequence* Get(const StrPtr& path) const;
};

class ReconcileHandle : public LastChance {
public:
    ReconcileHandle();
    // Finishes the progress display and, with the "perf" debug category set, writes the
    // statistics of digests, sequences and comparisons.
    ~ReconcileHandle() override;

    // The handle under "skipAdd": the one there, else (with create) a new one installed there;
    // null when there is none or it cannot be installed (why in e).
    static ReconcileHandle* Get(Client* client, int create, Error* e);

    // A new progress display for a phase whose description differs from the current one.
    void SetDescription(Client* client, const StrPtr& text, int type);
    // The server's "count", when it sent one, as the total of the display.
    void SetTotal(const StrPtr* count);
    // Advances the display by n (0 refreshes it); a display at its total is reported done.
    void Increment(int n);
    void FinishProgress();

    // The writer of the statistics lines, for the destructor and for tests.
    void PerfLines(StrBuf& out) const;

    int missingCount = 0;
    std::unique_ptr<StrArray> paths;
    ClientProgressReport* progress = nullptr;
    StrBuf description;
    int64_t digestCount = 0, digestTime = 0;
    int64_t sequenceCount = 0, sequenceTime = 0;
    int64_t diffCount = 0, diffTime = 0;
    DigestTree digests;
    SequenceTree sequences;
    TQINT64Tree matched;
    // The ignore rules read during this reconcile.
    IgnoreMatcher ignore;

private:
    int64_t progressPosition = 0;
    int64_t progressTotal = -1;
};

struct ClientReconcile {
    static void Edit(Rpc* rpc, Error* e);
    static void Add(Rpc* rpc, Error* e);
    static void Flush(Rpc* rpc, Error* e);

    // The add-type name of a detected type code at a server's "xfiles" level, for content
    // marked oversized or not; empty when the type cannot be added.
    static StrBuf AddTypeName(int code, int xfiles, bool oversized);
};
