// ClientDir: the fence between a server and the files around the client path. A server-named
// file that passed the path check is held: its directory is reached from the root that admits
// it one component at a time without following links, and every later act on the file goes
// through that open directory (see FileSys::HoldIn). Also the rule for the targets of links a
// server makes. Stateless; called by the dispatch thread of a command.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/clientprotected.h"
#include "support/strbuf.h"

class Client;
class DirHandle;
class Error;
class FileSys;

class ClientDir {
public:
    // The directories a Hold made on its way, outermost first: each as it was opened, with
    // its parent and its name there.
    struct Made {
        std::shared_ptr<DirHandle> parent, dir;
        std::string name;
    };
    // Holds the checked file `f` in its directory. A directory missing on the way is created
    // with `make` (and noted in `made`, when given), else the file is fenced off and acts as
    // missing. False (nothing in e) when the directory cannot be reached or made: a link or a
    // file where a directory should be. Protected files are judged here, on what was reached:
    // an entry that is a protected file's place (or whose companion entry, a pair's header, is
    // one) is fenced off, so is a link's target there, and no directory is made at a name that
    // is or lies above one; `refused` (when given) learns that this happened to `f` itself or to
    // what it leads to. The held entry is given the connection's judge (ClientHoldJudge): every
    // later replace, removal, move, mode or time change of it is judged again at the act,
    // whichever handler makes it.
    static bool Hold(Client* c, FileSys* f, bool make, std::vector<Made>* made = nullptr, bool* refused = nullptr);
    // Removes what a Hold made, deepest first, while each is still that directory and empty:
    // an act that failed after the Hold leaves no directory behind.
    static void RemoveMade(const std::vector<Made>& made);
    // Binds `f` to the entry `name` of `dir`, a directory reached as Hold reaches one. A link
    // there is read once: what it leads to, judged by the path check as a name of its own, is
    // held by a fresh walk from the root, and acts on its content go there (see
    // FileSys::HoldTarget); a target refused or out of reach leaves the link leading nowhere.
    static void HoldAt(Client* c, FileSys* f, std::shared_ptr<DirHandle> dir, const StrPtr& name);
    // How the entry `name` of the open directory `dir` stands to the protected files: a
    // ClientProtected verdict; Is also for a name protected wherever it is (.tqconfig and the
    // like), judged where the directory really is.
    static int Protection(Client* c, const DirHandle& dir, const StrPtr& name);
    // The same with what is read of the directory itself read once, for a walk over its entries.
    static int Protection(Client* c, const DirHandle& dir, const ClientProtected::Directory& about, const StrPtr& name);
    // Whether an act that changes the held entry of `f` (writes, replaces, removes, moves it, or
    // makes something at its name) must be refused: that entry is or lies above a protected
    // file's place; with `throughLink`, also what a link there leads to, where the act goes on
    // (a change of mode or times). A file not held is judged by its path as it resolves now.
    static bool ActOnProtected(Client* c, FileSys* f, bool throughLink);

    // How many directories `held` lies below the root that admits `path` (the path of an entry
    // in it), found by a walk from that root now; -1 when the walk does not end at `held`: it
    // was moved, or one above it, or the path names another directory by now.
    static int DepthNow(Client* c, const StrPtr& path, const DirHandle& held);
    // The directory `path` itself (a real directory, not a link), reached as Hold reaches a
    // file's directory, or the root that admits it; null (errno set) when it cannot be.
    static std::shared_ptr<DirHandle> OpenDirectory(Client* c, const StrPtr& path);

    // Whether a link target read from a directory `depth` levels below the client root keeps
    // its meaning whatever is later renamed or linked: relative, ".." only as its leading
    // components and no more of them than `depth`.
    static bool LinkStaysInside(const StrPtr& target, int depth);
    // Whether the links below the directory `name` of `parent` that stay inside where that
    // directory lies `depth` levels below the root still do at `newDepth` (a directory moved).
    static bool MovedLinksStayInside(const DirHandle& parent, const StrPtr& name, int depth, int newDepth);

    // Removes the directories above `real` (an absolute real path) that are empty, from the
    // deepest up, never `root` itself nor (with keepCwd) the working directory: each through
    // its parent, reached from root without following links; none where a protected file is
    // or would be.
    static void RemoveEmptyParents(Client* c, const std::string& root, const std::string& real, bool keepCwd);
};
