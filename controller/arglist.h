// ArgList: the owned argument vector of a program that the controller runs,
// turned into an argv for execvp and joined into the command text of messages.
// Owns its strings; belongs to one thread.
#pragma once

#include "support/strbuf.h"
#include "support/vararray.h"

class ArgList {
public:
    ArgList() = default;
    // The text becomes element 0 (the program's name for itself); Join
    // starts after it.
    explicit ArgList(const char* first);
    explicit ArgList(const StrPtr& first);
    ~ArgList();
    ArgList(const ArgList&) = delete;
    ArgList& operator=(const ArgList&) = delete;

    // Appends a copy; an empty text is ignored.
    void Add(const char* text);
    void Add(const StrPtr& text);

    int Count() const { return args.Count(); }
    const StrBuf* Get(int i) const { return static_cast<const StrBuf*>(args.Get(i)); }

    // A new[]-allocated, null-terminated array pointing into this list's
    // texts; the caller deletes the array (not the texts) and keeps the list
    // alive while using it.
    char** ToArgv() const;

    // out = program, then a blank and each element from `first` on.
    void Join(const char* program, StrBuf* out) const;
    void Join(const StrPtr& program, StrBuf* out) const { Join(program.Text(), out); }

private:
    VarArray args;
    int first = 0;
};
