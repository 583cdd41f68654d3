/*
 * Builds the table of unit hashes and offsets for one input and answers equality questions from
 * it. The constructor opens the file, makes the first table, then lets the chosen reader walk the
 * content; the reader hands back units through AddLine, which calls GrowLines when the table is
 * full. Comparisons look at hashes first and reach the content bytes just when those agree.
 */
#include "diff/sequence.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "diff/sequencer.h"
#include "support/error.h"

std::unique_ptr<Sequencer> Sequence::MakeReader(int kind, Sequence* s) {
    switch (kind) {
    case DiffFlags::Word: return std::make_unique<WordReader>(s);
    case DiffFlags::DiffL: return std::make_unique<DifflReader>(s);
    case DiffFlags::DiffB: return std::make_unique<DiffbReader>(s);
    case DiffFlags::DiffW: return std::make_unique<DiffwReader>(s);
    case DiffFlags::WClass: return std::make_unique<WClassReader>(s);
    default: return std::make_unique<LineReader>(s);
    }
}

Sequence::Sequence(FileSys* file, const DiffFlags& flags, Error* e)
    : reader(MakeReader(flags.reader, this)) {
    input.Open(file, e);
    if (e->Test())
        return;
    if (!GrowLines(e))
        return;
    lines[0].offset = 0;
    reader->Load(e);
}

Sequence::Sequence(const Sequence& other, const DiffFlags& flags)
    : VSequence(), reader(MakeReader(flags.reader, this)) {
    lines = new LineRecord[size_t(other.capacity)];
    // The table holds count + 1 offsets, the last being the end of the last unit. Bytes can be
    // compared through the copy after ReopenFile; hashes can be compared at once.
    std::memcpy(lines, other.lines, sizeof(LineRecord) * size_t(other.count + 1));
    count = other.count;
    capacity = other.capacity;
}

Sequence::~Sequence() {
    delete[] lines;
}

void Sequence::ReopenFile(FileSys* file, Error* e) {
    input.Open(file, e);
}

bool Sequence::HashEqual(int i, const VSequence& other, int j) const {
    return lines[i].hash == static_cast<const Sequence&>(other).lines[j].hash;
}

bool Sequence::Equal(int i, const VSequence& other, int j) const {
    const Sequence& o = static_cast<const Sequence&>(other);
    return lines[i].hash == o.lines[j].hash && reader->Equal(i, o, j);
}

// First sized from the file, then from the average unit length seen so far, then doubled.
// The table never shrinks below what it holds: the size claimed at open can be stale or 0.
bool Sequence::GrowLines(Error* e) {
    int64_t size = input.ClaimedSize();
    int64_t want;
    if (!lines) {
        want = size / 32 + 200;
    } else if (grown == 0) {
        // With 64000 bytes the first table has 2200 entries; if they fill at 10 bytes a unit, the
        // next has 64000 / 10 * 13 / 10 = 8320, room for 1.3 times the estimate.
        int64_t average = count ? int64_t(lines[count].offset) / count : 0;
        want = average ? (size / 10 * 13) / average : 0;
    } else {
        want = int64_t(capacity) * 2;
    }
    want = std::max<int64_t>(want, int64_t(count) * 2 + 2);
    want = std::min<int64_t>(want, INT32_MAX);
    // The old table is released after the new one exists, so a failed allocation leaves it usable.
    auto* grownTable = new (std::nothrow) LineRecord[size_t(want)];
    if (!grownTable) {
        e->AddOsError("new", "out of memory");
        return false;
    }
    if (lines) {
        std::memcpy(grownTable, lines, sizeof(LineRecord) * size_t(count + 1));
        delete[] lines;
        ++grown;
    }
    lines = grownTable;
    capacity = int(want);
    return true;
}
