// ClientProtected: where the client's protected files (trust, tickets, settings files named by a
// path) really are, each resolved once from the user's own names: the real path of its deepest
// existing directory and the rest, "." ".." and "//" folded, with every entry the name passes
// through on the way (directories and links, those it later leaves by ".." or an absolute link
// included), by the identity (device, inode) of its directory, and the identity of each
// protected file that exists. An act is judged on the entry it acts on, an open directory and a
// name, whatever text led the server there. Built by a connection's settings once a command;
// never changed afterwards, so any thread may judge with it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/strbuf.h"

class ClientProtected {
public:
    enum Verdict { Free = 0, Above = 1, Is = 2 };

    // `names`: absolute paths, or relative to the working directory of the process.
    explicit ClientProtected(const std::vector<std::string>& names);

    // The entry `name` of the open directory `dirFd`: Is when it is a protected file's place or
    // one of the protected files itself (another hard link to it), Above when one lies below it or
    // the user's name passes through it (a directory or link on the way, one the name leaves
    // again, or the name of a missing directory on the way).
    // By the directory's identity, and by its real path now for directories on the way made since
    // the places were resolved. A directory that cannot be read is judged Is: no check passes what
    // it cannot see.
    Verdict Judge(int dirFd, const StrPtr& name) const;
    // What Judge reads of the open directory itself: its identity, and its real path now
    // (`placed` false when the kernel cannot tell it). A walk that judges the entries of one
    // directory one after another reads it once (About) and judges each entry with it.
    struct Directory {
        bool readable = false;
        dev_t dev = 0;
        ino_t ino = 0;
        bool placed = false;
        std::string real;
    };
    static Directory About(int dirFd);
    Verdict Judge(int dirFd, const Directory& dir, const StrPtr& name) const;
    // The same for an absolute real path (an entry not held): by its text, and by the identity of
    // what is there now.
    Verdict JudgeReal(const std::string& real) const;

    // The real path of the directory open at `dirFd` as the kernel tells it now; false when it
    // cannot tell (no /proc, or the directory was removed).
    static bool DirectoryPath(int dirFd, std::string* out);
    // Where `name` really is: each existing component resolved as the kernel would, links
    // included (the last one only with followLast), the rest folded by its text.
    // `passed` (when given) learns every entry the name passes through, in order, each as the
    // real path of its directory and its name: the directories and links on the way, those left
    // again by ".." or an absolute link's target included, and the place itself last.
    static std::string Place(const std::string& name, bool followLast,
                             std::vector<std::pair<std::string, std::string>>* passed = nullptr);

private:
    // An entry on the way to a place: the identity of its directory and its name, and whether it
    // is the place itself.
    struct OnTheWay {
        dev_t dev;
        ino_t ino;
        std::string name;
        Verdict verdict;
    };
    struct Identity {
        dev_t dev;
        ino_t ino;
    };
    // Every entry that the user's name passes through in a directory that exists: replacing,
    // moving or removing one changes what the name means.
    std::vector<OnTheWay> entries;
    // The real paths of the places, and of every entry passed on the way to one.
    std::vector<std::string> reals;
    std::vector<std::string> ways;
    // The protected files that exist (no directories): another name of one is the file itself.
    std::vector<Identity> files;

    void Add(const std::string& name, bool followLast);
    void AddEntry(const std::string& dir, const std::string& name, Verdict verdict);
    Verdict ByText(const std::string& real) const;
    bool IsProtectedFile(const struct stat& sb) const;
};
