// DiffDriver: compares two files and writes their difference in one of six formats (normal,
// context, unified, RCS commands, HTML, summary) to a stream it opened or the caller's.
// Owns both sequences and the solver; one thread at a time.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "diff/diffflags.h"
#include "diff/diffsolver.h"
#include "diff/sequence.h"
#include "support/strbuf.h"

class Error;
class FileSys;

class DiffDriver {
public:
    DiffDriver();
    DiffDriver(const DiffDriver&) = delete;
    DiffDriver& operator=(const DiffDriver&) = delete;
    ~DiffDriver();

    // Reads both inputs and solves; stops at the first failure.
    void OpenInputs(FileSys* fa, FileSys* fb, const DiffFlags& f, Error* e);
    void OpenOutput(const char* path, Error* e);
    void UseOutput(FILE* stream);
    // Reports a failed write of an owned stream once, into an Error that holds nothing yet.
    void CloseOutput(Error* e);

    void Write(const DiffFlags& f);
    // The whole file as a unified hunk against nothing; a file that cannot be read is an error.
    void WriteWholeFileDeleted(FileSys* file, Error* e);
    bool IsSame() const { return solver && solver->RunCount() == 1; }

    void SetLineEndMode(int mode) { lineEndMode = mode; }
    void SetTerminator(const char* text) { terminator.Set(text); }
    void SetQuick(bool on) { quick = on; }
    int RcsCount() const { return rcsCount; }
    const DiffSolver* Solver() const { return solver.get(); }

private:
    struct Change {
        int a0, a1, b0, b1;
    };

    void CollectChanges();
    void WriteNormal();
    void WriteRcs();
    void WriteHunks(bool unified, int context);
    // The lines a hunk over changes first..last shows, context included, as a0, a1, b0, b1.
    Change HunkRange(size_t first, size_t last, int context) const;
    void WriteContextHunk(size_t first, size_t last, int context);
    void WriteUnifiedHunk(size_t first, size_t last, int context);
    void WriteHtml();
    void WriteSummary();
    void WriteLines(const char* prefix, const Sequence& s, int from, int to);
    bool EndsUnterminated(const Sequence& s, int to) const;
    void WriteBytes(const char* p, int64_t n);
    void WriteEscaped(const char* p, int64_t n);
    void Header(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::unique_ptr<Sequence> a, b;
    std::unique_ptr<DiffSolver> solver;
    const DiffFlags* flags = nullptr;
    FILE* out = nullptr;
    bool ownsOut = false;
    int lineEndMode = 0;
    StrBuf terminator;
    bool quick = false;
    int rcsCount = 0;
    int type = DiffFlags::Normal;
    std::vector<Change> changes;
};
