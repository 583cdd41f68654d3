// PathSys: a path text that knows one platform's syntax (joining, resolving leading "."
// and "..", parent, containment, the canonical '/' form below a root). The system works
// with PathUNIX; the others come from the by-name factory. An object belongs to one thread.
#pragma once

#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

struct MsgPathSys {
    static const MessageId UnknownOs;  // "Don't know how to translate paths for OS '%arg%'!"
};

class PathSys : public StrBuf {
public:
    PathSys() = default;
    virtual ~PathSys() = default;
    PathSys(const PathSys&) = delete;
    PathSys& operator=(const PathSys&) = delete;
    using StrBuf::operator=;

    // Root joined with a '/'-separated relative path.
    virtual void SetFromCanonical(const StrPtr& root, const StrPtr& canonical) = 0;
    // A local path made absolute against root.
    virtual void SetFromLocal(const StrPtr& root, const StrPtr& local) = 0;
    // True when this path is root or lies below it; the part below goes to out
    // after a '/', in canonical form.
    virtual bool MakeRelative(const StrPtr& root, StrBuf* out) = 0;
    // Drops the last component (into last when given); false when there is none.
    virtual bool GoUp(StrBuf* last) = 0;
    // The path is root or lies below it.
    virtual bool IsWithin(const StrPtr& root) = 0;
    virtual void SetPathCharSet(int charSet) { (void)charSet; }

    // A new PathUNIX, the caller's.
    static PathSys* Create();
    // By operating-system name ("UNIX", "vms", "NT", "Mac", exactly); null and
    // UnknownOs for any other name.
    static PathSys* Create(const StrPtr& os, Error* e);
    static void Create(const StrPtr& os, std::unique_ptr<PathSys>* out, Error* e);

    // Decodes the escapes of '@', '#', '%' and '*' in place.
    void DecodeSpecialChars();

protected:
    // How one syntax compares paths character by character.
    struct Rules {
        const char* separators;
        bool fold;  // ASCII letters without case
        // Bytes of the character at p; null for one byte each.
        int (*charLength)(int charSet, const char* p) = nullptr;
        int charSet = 0;

        bool IsSeparator(char c) const;
        int Length(const char* p) const { return charLength ? charLength(charSet, p) : 1; }
    };

    // Matches prefix against the front of path whole component by whole component:
    // the prefix ends with a separator, or the path ends with it, or continues with
    // a separator, which is consumed. The remainder starts at *rest.
    static bool MatchComponents(const StrPtr& path, const StrPtr& prefix, const Rules& rules, int* rest);
    // Climbs for each leading ".." of local (through GoUp), drops each leading ".",
    // then appends what remains after `separator` where one is needed. The local
    // text must not be this path's own.
    void AppendResolved(const StrPtr& local, const Rules& rules, char separator);
    // Sets this path to root unless it is this path already.
    void StartFrom(const StrPtr& root);
    // True when s points into this path's own buffer (a copy is then needed).
    bool Aliases(const StrPtr& s) const;
};

// '/' paths. Naming comparisons (MakeRelative) follow CaseMode; IsWithin answers
// containment questions and compares exactly whatever CaseMode says.
class PathUNIX : public PathSys {
public:
    using PathSys::operator=;

    void SetFromCanonical(const StrPtr& root, const StrPtr& canonical) override;
    void SetFromLocal(const StrPtr& root, const StrPtr& local) override;
    bool MakeRelative(const StrPtr& root, StrBuf* out) override;
    bool GoUp(StrBuf* last) override;
    // Exact components, and never true for a path that climbs out with ".." below root.
    bool IsWithin(const StrPtr& root) override;
};
