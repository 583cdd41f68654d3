/*
 * Keeps copies of a program's arguments, frees them with the list, and gives them out as an argv
 * array or as one line of text.
 */
#include "controller/arglist.h"

ArgList::ArgList(const char* text) : ArgList(StrPtr(text)) {}

ArgList::ArgList(const StrPtr& text)
{
    // Put directly instead of through Add, which drops empty texts, so that element 0 exists even
    // for an empty name.
    args.Put(new StrBuf(text));
    first = 1;
}

ArgList::~ArgList()
{
    for (int i = 0; i < args.Count(); ++i)
        delete static_cast<StrBuf*>(args.Get(i));
}

void ArgList::Add(const char* text)
{
    Add(StrPtr(text));
}

void ArgList::Add(const StrPtr& text)
{
    if (!text.IsEmpty())
        args.Put(new StrBuf(text));
}

char** ArgList::ToArgv() const
{
    char** argv = new char*[args.Count() + 1];
    for (int i = 0; i < args.Count(); ++i)
        argv[i] = Get(i)->Value();
    argv[args.Count()] = nullptr;
    return argv;
}

void ArgList::Join(const char* program, StrBuf* out) const
{
    out->Set(program);
    for (int i = first; i < args.Count(); ++i) {
        out->Append(" ");
        out->Append(Get(i));
    }
}
