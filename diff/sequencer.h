// Sequencer and its readers: cut a Sequence's content into units (lines, words, runs of one
// character class, or lines compared with line ends or blanks disregarded), hash each unit
// and compare two units byte by byte. A reader belongs to its Sequence and its thread.
#pragma once

#include <cstdint>

class Error;
class Sequence;

class Sequencer {
public:
    explicit Sequencer(Sequence* s) : seq(s) {}
    virtual ~Sequencer() = default;
    // Unit i of this reader's sequence against unit j of other (hashes already agree).
    virtual bool Equal(int i, const Sequence& other, int j) const = 0;
    virtual void Load(Error* e) = 0;

protected:
    Sequence* seq;
};

// A unit ends after each newline or at the end of the content.
class LineReader : public Sequencer {
public:
    using Sequencer::Sequencer;
    bool Equal(int i, const Sequence& other, int j) const override;
    void Load(Error* e) override;
};

// A unit ends after each white-space byte.
class WordReader : public LineReader {
public:
    using LineReader::LineReader;
    void Load(Error* e) override;
};

// A unit is a run of one class: carriage returns (with one newline after them), a newline,
// word bytes (letters, digits and every byte of 0x80 or above), other white space, the rest.
class WClassReader : public LineReader {
public:
    using LineReader::LineReader;
    void Load(Error* e) override;
};

// A unit ends at a newline, a carriage return or both; the ending itself does not matter.
class DifflReader : public Sequencer {
public:
    using Sequencer::Sequencer;
    bool Equal(int i, const Sequence& other, int j) const override;
    void Load(Error* e) override;

protected:
    virtual uint32_t HashText(const unsigned char* p, const unsigned char* end) const;
    virtual bool SameText(const unsigned char* a, const unsigned char* aEnd,
                          const unsigned char* b, const unsigned char* bEnd) const;
};

// As DifflReader, and a run of blanks and tabs counts as one blank; at the end it counts not.
class DiffbReader : public DifflReader {
public:
    using DifflReader::DifflReader;

protected:
    uint32_t HashText(const unsigned char* p, const unsigned char* end) const override;
    bool SameText(const unsigned char* a, const unsigned char* aEnd,
                  const unsigned char* b, const unsigned char* bEnd) const override;
};

// As DifflReader, and blanks and tabs do not count at all.
class DiffwReader : public DiffbReader {
public:
    using DiffbReader::DiffbReader;

protected:
    uint32_t HashText(const unsigned char* p, const unsigned char* end) const override;
    bool SameText(const unsigned char* a, const unsigned char* aEnd,
                  const unsigned char* b, const unsigned char* bEnd) const override;
};
