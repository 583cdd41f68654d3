// Test helpers for file classes: a tunable set for one scope, a file object on a path, and an
// error as its formatted text. For tests only; one thread.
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
