// Sequence: one input of a difference as a table of unit hashes and start offsets, cut by the
// reader that the flags choose; VSequence is what the solver needs of it. A sequence belongs
// to one thread at a time; a worker thread takes a copy and reopens the file on it.
#pragma once

#include <cstdint>
#include <memory>

#include "diff/diffflags.h"
#include "diff/diffinput.h"

class Error;
class FileSys;
class Sequencer;

class VSequence {
public:
    virtual ~VSequence() = default;
    virtual int Lines() const = 0;
    virtual bool Equal(int i, const VSequence& other, int j) const = 0;
    virtual bool HashEqual(int i, const VSequence& other, int j) const = 0;
};

class Sequence : public VSequence {
public:
    // Unit k spans [lines[k].offset, lines[k + 1].offset).
    struct LineRecord {
        uint32_t hash;
        uint64_t offset;
    };

    Sequence(FileSys* file, const DiffFlags& flags, Error* e);
    // The line table of another sequence, with a reader of its own that is not open yet.
    Sequence(const Sequence& other, const DiffFlags& flags);
    Sequence& operator=(const Sequence&) = delete;
    ~Sequence() override;

    void ReopenFile(FileSys* file, Error* e);
    void CloseFile() { input.Close(); }

    int Lines() const override { return count; }
    bool HashEqual(int i, const VSequence& other, int j) const override;
    bool Equal(int i, const VSequence& other, int j) const override;

    // Records the unit that ends at byte offset end of the content.
    void AddLine(uint32_t hash, int64_t end, Error* e) {
        if (count + 1 >= capacity && !GrowLines(e))
            return;
        lines[count].hash = hash;
        lines[count + 1].offset = uint64_t(end);
        ++count;
    }

    uint32_t Hash(int k) const { return lines[k].hash; }
    int64_t Start(int k) const { return int64_t(lines[k].offset); }
    int64_t End(int k) const { return int64_t(lines[k + 1].offset); }
    const char* Data() const { return input.Data(); }
    int64_t Size() const { return input.Size(); }
    int Capacity() const { return capacity; }
    int Grown() const { return grown; }
    const Sequencer& Reader() const { return *reader; }

private:
    bool GrowLines(Error* e);
    static std::unique_ptr<Sequencer> MakeReader(int kind, Sequence* s);

    LineRecord* lines = nullptr;
    int count = 0;
    int capacity = 0;
    int grown = 0;
    std::unique_ptr<Sequencer> reader;
    DiffInput input;
};
