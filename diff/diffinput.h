// DiffInput: the whole content of one input file of a difference, mapped when the file allows
// and read into memory otherwise, so that readers and writers address units by offset.
// Owned by one Sequence; one thread at a time. The FileSys stays the caller's.
#pragma once

#include <cstdint>

class Error;
class FileSys;

class DiffInput {
public:
    DiffInput() = default;
    DiffInput(const DiffInput&) = delete;
    DiffInput& operator=(const DiffInput&) = delete;
    ~DiffInput() { Close(); }

    // Opens the file for reading and takes its content; a short or growing file gives what
    // was actually read.
    void Open(FileSys* f, Error* e);
    void Close();
    bool IsOpen() const { return file != nullptr; }

    const char* Data() const { return data; }
    int64_t Size() const { return size; }
    // The size the file claimed when opened (what the line table is first sized from).
    int64_t ClaimedSize() const { return claimed; }

private:
    void ReadAll(Error* e);

    FileSys* file = nullptr;
    const char* data = nullptr;
    char* owned = nullptr;
    int64_t size = 0;
    int64_t claimed = 0;
    bool mapped = false;
};
