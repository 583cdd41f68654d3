/*
 * Turns two files into printed differences: OpenInputs reads and solves them, Write takes the gaps
 * between the solver's equal runs as the list of changes, and the writer for the chosen format
 * prints from that list, or from the runs themselves for HTML. File text goes through WriteLines,
 * which adds the prefix, translates line ends and marks a missing last newline. Choosing an output
 * resets the line-end mode and the terminator, so those are set after it.
 */
#include "diff/diffdriver.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "support/error.h"
#include "support/filesys.h"

namespace {

const char kNoNewline[] = "\n\\ No newline at end of file\n";

}  // namespace

DiffDriver::DiffDriver() {
    terminator.Set("\n");
}

DiffDriver::~DiffDriver() {
    if (ownsOut && out)
        std::fclose(out);
}

void DiffDriver::OpenInputs(FileSys* fa, FileSys* fb, const DiffFlags& f, Error* e) {
    // Only the address is kept, and EndsUnterminated reads it while writing, so f has to outlive
    // the output.
    flags = &f;
    a = std::make_unique<Sequence>(fa, f, e);
    if (e->Test())
        return;
    b = std::make_unique<Sequence>(fb, f, e);
    if (e->Test())
        return;
    // The solver does its work in its constructor, so SetQuick counts only when called before
    // this.
    solver = std::make_unique<DiffSolver>(a.get(), b.get(), quick);
}

void DiffDriver::OpenOutput(const char* path, Error* e) {
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        e->AddOsError("write", path);
        return;
    }
    // UseOutput closes an earlier owned stream and clears ownsOut, so ownership is claimed after
    // it. A failed open returns before this and leaves the earlier output in use.
    UseOutput(f);
    ownsOut = true;
}

void DiffDriver::UseOutput(FILE* stream) {
    if (ownsOut && out)
        std::fclose(out);
    out = stream;
    ownsOut = false;
    lineEndMode = 0;
    terminator.Set("\n");
}

void DiffDriver::CloseOutput(Error* e) {
    if (!ownsOut || !out)
        return;
    // The writers don't check their results: the stream's error flag remembers a failure, and the
    // flush brings out one still waiting in the buffer.
    bool failed = std::fflush(out) != 0 || std::ferror(out);
    if (failed && !e->Test())
        e->AddOsError("write", "diff");
    std::fclose(out);
    out = nullptr;
    ownsOut = false;
}

void DiffDriver::Header(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fwrite(terminator.Text(), 1, size_t(terminator.Length()), out);
}

void DiffDriver::CollectChanges() {
    changes.clear();
    for (const DiffSnake* r = solver->Head(); r && r->next; r = r->next) {
        const DiffSnake* n = r->next;
        // Runs that touch on both sides leave no change. A run ending at a 2, b 2 followed by one
        // starting at a 3, b 2 gives {2, 3, 2, 2}: a's third line deleted.
        if (r->aEnd < n->aStart || r->bEnd < n->bStart)
            changes.push_back({r->aEnd, n->aStart, r->bEnd, n->bStart});
    }
}

void DiffDriver::Write(const DiffFlags& f) {
    if (!solver || !out)
        return;
    type = f.type;
    CollectChanges();
    int context = f.context < 0 ? 3 : f.context;
    switch (f.type) {
    case DiffFlags::Context: WriteHunks(false, context); break;
    case DiffFlags::Unified: WriteHunks(true, context); break;
    case DiffFlags::Rcs: WriteRcs(); break;
    case DiffFlags::Html: WriteHtml(); break;
    case DiffFlags::Summary: WriteSummary(); break;
    default: WriteNormal(); break;
    }
}

// Copies bytes with the line-end translation the caller chose for the output.
void DiffDriver::WriteBytes(const char* p, int64_t n) {
    if (lineEndMode == 0) {
        fwrite_unlocked(p, 1, size_t(n), out);
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        char c = p[i];
        // Mode 1 turns each CR into a newline by itself. The other nonzero modes turn only a CR LF
        // pair into one, skipping the LF: "x\r\ny" becomes "x\ny", and a CR at the end of the
        // given bytes stays.
        if (c == '\r' && (lineEndMode == 1 || (i + 1 < n && p[i + 1] == '\n'))) {
            if (lineEndMode != 1)
                ++i;
            c = '\n';
        }
        fputc_unlocked(c, out);
    }
}

void DiffDriver::WriteEscaped(const char* p, int64_t n) {
    int64_t from = 0;
    for (int64_t i = 0; i < n; ++i) {
        const char* entity = p[i] == '<' ? "&lt;" : p[i] == '>' ? "&gt;" : p[i] == '&' ? "&amp;" : nullptr;
        if (!entity)
            continue;
        WriteBytes(p + from, i - from);
        std::fputs(entity, out);
        from = i + 1;
    }
    WriteBytes(p + from, n - from);
}

// A last unit without its terminator is marked wherever a line follows it or a tool reads
// lines. Only the file's own last unit can lack one; what ends a unit is the reader's to say
// (a CR ends one under the line-end tolerant readers, which a "not \n" test would mark after
// every unit of a CR-only file).
bool DiffDriver::EndsUnterminated(const Sequence& s, int to) const {
    if (to != s.Lines())
        return false;
    // Reads the unit at to - 1, so to must be above 0; WriteLines ensures it by returning early on
    // an empty range.
    char last = s.Data()[s.End(to - 1) - 1];
    int reader = flags ? flags->reader : DiffFlags::Line;
    bool crEnds = reader == DiffFlags::DiffL || reader == DiffFlags::DiffB || reader == DiffFlags::DiffW;
    return last != '\n' && !(crEnds && last == '\r');
}

void DiffDriver::WriteLines(const char* prefix, const Sequence& s, int from, int to) {
    if (from >= to)
        return;
    size_t plen = std::strlen(prefix);
    const char* data = s.Data();
    for (int k = from; k < to; ++k) {
        fwrite_unlocked(prefix, 1, plen, out);
        if (type == DiffFlags::Html)
            WriteEscaped(data + s.Start(k), s.End(k) - s.Start(k));
        else
            WriteBytes(data + s.Start(k), s.End(k) - s.Start(k));
    }
    // RCS and HTML output carry the text without the mark. The type must be set before the first
    // call, which Write and WriteWholeFileDeleted do.
    bool marked = type == DiffFlags::Normal || type == DiffFlags::Context || type == DiffFlags::Unified;
    if (marked && EndsUnterminated(s, to))
        std::fputs(kNoNewline, out);
}

void DiffDriver::WriteNormal() {
    for (const Change& c : changes) {
        bool hasA = c.a1 > c.a0, hasB = c.b1 > c.b0;
        char letter = hasA && hasB ? 'c' : hasA ? 'd' : 'a';
        StrBuf range;
        // Ranges are 0-based and half-open, the output 1-based and inclusive, so a start gains 1
        // and an end stays. An empty side names the line before it. {2, 3, 2, 2} prints 3d2, {2,
        // 2, 2, 4} prints 2a3,4 and {4, 6, 4, 5} prints 5,6c5.
        range.AppendInt(hasA ? c.a0 + 1 : c.a0);
        if (c.a1 - c.a0 > 1) {
            range.Append(",");
            range.AppendInt(c.a1);
        }
        range.Extend(letter);
        range.AppendInt(hasB ? c.b0 + 1 : c.b0);
        if (c.b1 - c.b0 > 1) {
            range.Append(",");
            range.AppendInt(c.b1);
        }
        Header("%s", range.Text());
        WriteLines("< ", *a, c.a0, c.a1);
        if (letter == 'c')
            Header("---");
        WriteLines("> ", *b, c.b0, c.b1);
    }
}

void DiffDriver::WriteRcs() {
    for (const Change& c : changes) {
        if (c.a1 > c.a0) {
            // Both commands count lines in a, so an addition that follows a deletion names the
            // last deleted line: {4, 6, 4, 5} gives "d5 2", then "a6 1" and the new line.
            Header("d%d %d", c.a0 + 1, c.a1 - c.a0);
            ++rcsCount;
        }
        if (c.b1 > c.b0) {
            Header("a%d %d", c.a1, c.b1 - c.b0);
            WriteLines("", *b, c.b0, c.b1);
            ++rcsCount;
        }
    }
}

// A hunk gathers changes while the equal run between two of them is at most 2 * context long.
void DiffDriver::WriteHunks(bool unified, int context) {
    size_t i = 0;
    while (i < changes.size()) {
        size_t j = i;
        // Measured on a alone, since the equal run between two changes is as long in b. With a
        // context of 3, a change ending at 10 joins one starting at 16 but not one at 17. The
        // product is 64-bit because the context may be INT_MAX.
        while (j + 1 < changes.size() && changes[j + 1].a0 - changes[j].a1 <= 2 * int64_t(context))
            ++j;
        if (unified)
            WriteUnifiedHunk(i, j, context);
        else
            WriteContextHunk(i, j, context);
        i = j + 1;
    }
}

// In 64 bits: the context may be as large as an int holds.
DiffDriver::Change DiffDriver::HunkRange(size_t first, size_t last, int context) const {
    auto down = [context](int at) { return int(std::max<int64_t>(int64_t(at) - context, 0)); };
    auto up = [context](int at, int lines) { return int(std::min<int64_t>(int64_t(at) + context, lines)); };
    return {down(changes[first].a0), up(changes[last].a1, a->Lines()), down(changes[first].b0),
            up(changes[last].b1, b->Lines())};
}

void DiffDriver::WriteContextHunk(size_t first, size_t last, int context) {
    auto [aLo, aHi, bLo, bHi] = HunkRange(first, last, context);
    // A side that none of the changes touch gets its header line but no text, since the other side
    // already shows the shared context.
    bool anyA = false, anyB = false;
    for (size_t k = first; k <= last; ++k) {
        anyA |= changes[k].a1 > changes[k].a0;
        anyB |= changes[k].b1 > changes[k].b0;
    }
    Header("***************");
    Header("*** %d,%d ****", aLo + 1, aHi);
    if (anyA) {
        int pos = aLo;
        for (size_t k = first; k <= last; ++k) {
            const Change& c = changes[k];
            WriteLines("  ", *a, pos, c.a0);
            WriteLines(c.b1 > c.b0 ? "! " : "- ", *a, c.a0, c.a1);
            pos = c.a1;
        }
        WriteLines("  ", *a, pos, aHi);
    }
    Header("--- %d,%d ----", bLo + 1, bHi);
    if (anyB) {
        int pos = bLo;
        for (size_t k = first; k <= last; ++k) {
            const Change& c = changes[k];
            WriteLines("  ", *b, pos, c.b0);
            WriteLines(c.a1 > c.a0 ? "! " : "+ ", *b, c.b0, c.b1);
            pos = c.b1;
        }
        WriteLines("  ", *b, pos, bHi);
    }
}

// An empty range names the line before it, which is where a patch program inserts or deletes.
void DiffDriver::WriteUnifiedHunk(size_t first, size_t last, int context) {
    auto [aLo, aHi, bLo, bHi] = HunkRange(first, last, context);
    Header("@@ -%d,%d +%d,%d @@", aHi > aLo ? aLo + 1 : aLo, aHi - aLo, bHi > bLo ? bLo + 1 : bLo, bHi - bLo);
    int pos = aLo;
    for (size_t k = first; k <= last; ++k) {
        const Change& c = changes[k];
        WriteLines(" ", *a, pos, c.a0);
        WriteLines("-", *a, c.a0, c.a1);
        WriteLines("+", *b, c.b0, c.b1);
        pos = c.a1;
    }
    WriteLines(" ", *a, pos, aHi);
}

void DiffDriver::WriteHtml() {
    // Walks the runs, not the changes, because the equal text is printed too. Head is not null
    // here: Write returns without a solver, and the solver frames its runs. The loop stops at the
    // last run, whose text is printed after it.
    const DiffSnake* r = solver->Head();
    for (; r->next; r = r->next) {
        WriteLines("", *a, r->aStart, r->aEnd);
        std::fputs("<font color=red>", out);
        WriteLines("", *a, r->aEnd, r->next->aStart);
        std::fputs("</font><font color=blue>", out);
        WriteLines("", *b, r->bEnd, r->next->bStart);
        std::fputs("</font>", out);
    }
    WriteLines("", *a, r->aStart, r->aEnd);
}

void DiffDriver::WriteSummary() {
    int addChunks = 0, added = 0, delChunks = 0, deleted = 0;
    int chgChunks = 0, changedA = 0, changedB = 0;
    for (const Change& c : changes) {
        int na = c.a1 - c.a0, nb = c.b1 - c.b0;
        if (na && nb) {
            ++chgChunks;
            changedA += na;
            changedB += nb;
        } else if (nb) {
            ++addChunks;
            added += nb;
        } else {
            ++delChunks;
            deleted += na;
        }
    }
    std::fprintf(out, "add %d chunks %d lines\ndeleted %d chunks %d lines\nchanged %d chunks %d / %d lines\n",
                 addChunks, added, delChunks, deleted, chgChunks, changedA, changedB);
}

void DiffDriver::WriteWholeFileDeleted(FileSys* file, Error* e) {
    DiffFlags lines;
    Sequence s(file, lines, e);
    if (e->Test() || !out)
        return;
    type = DiffFlags::Unified;
    std::fprintf(out, "@@ -1,%d +1,0 @@\n", s.Lines());
    const DiffFlags* inputs = flags;
    flags = &lines;  // the units were cut by this reader, whatever the inputs' was
    WriteLines("-", s, 0, s.Lines());
    // The local flags die on return, so the pointer must go back to the inputs' own.
    flags = inputs;
}
