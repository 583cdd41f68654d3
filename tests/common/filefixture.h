// Test helpers for file classes: a tunable set for one scope, a file object on a path, an error
// as its formatted text, and the image a file of the pair types is sent as. For tests only; one
// thread.
#pragma once

#include <memory>
#include <string>

class Error;
class FileSys;

// Sets an integer tunable ("name", value) until the object dies, then unsets it.
class ScopedTunable {
public:
    ScopedTunable(const char* name, int value);
    ~ScopedTunable();
    ScopedTunable(const ScopedTunable&) = delete;
    ScopedTunable& operator=(const ScopedTunable&) = delete;

private:
    const char* name;
};

// A file object of the type code on the path.
std::unique_ptr<FileSys> MakeFileOn(int type, const std::string& path);

// The error formatted as one text.
std::string ErrorText(const Error& e);

// An AppleSingle image of a data fork and a resource fork, as a server sends a file of the pair
// types: magic, version, 16 bytes of filler, the entry count and a table of (id, offset, length),
// every number big-endian, then the two forks.
std::string AppleSingleImage(const std::string& data, const std::string& resource);
