/*
 * Decides whether a path is ignored, by rules from the files that a list names. Each question runs
 * Build and then Match: Build leaves in rules the list that applies to the path's directory, and
 * Match walks it until a rule decides. Build keeps the last list where lastDir and lastFoundDir
 * show that it still applies; otherwise Rebuild assembles it from defaultRules and the entries
 * cached per file in table. CompileRule turns one line of a file into path patterns.
 */
#include "map/ignorematcher.h"

#include <cstring>

#include "map/pathmap.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/settingstable.h"

namespace {

// Put in front of the patterns of a rule that contains "..." or five stars, so that they begin
// with this text instead of a directory.
const char kSenseless[] = "### SENSELESS JUXTAPOSITION ";

bool Contains(const StrPtr& s, const char* what) {
    return std::strstr(s.Text(), what) != nullptr;
}

bool EndsWith(const StrPtr& s, const char* tail) {
    int n = int(std::strlen(tail));
    return s.Length() >= n && std::memcmp(s.Text() + s.Length() - n, tail, size_t(n)) == 0;
}

bool StartsWith(const StrPtr& s, const char* prefix) {
    int n = int(std::strlen(prefix));
    return s.Length() >= n && std::memcmp(s.Text(), prefix, size_t(n)) == 0;
}

// Characters are compared by StrPtr's mode, so directories, lists and configuration names that are
// equal in that mode count as the same.
bool SameText(const StrPtr& a, const StrPtr& b) {
    return a.Length() == b.Length() && StrPtr::CompareByMode(a.Text(), b.Text()) == 0;
}

// Whole components only: "/ws/a" is above "/ws/a/b" but not above "/ws/ab".
bool IsDirPrefix(const StrPtr& above, const StrPtr& dir) {
    int n = above.Length();
    // An empty directory is above nothing. Callers for whom an empty lastFoundDir means "none
    // found" must therefore test its length themselves, as ReuseForLower does.
    if (n == 0 || n > dir.Length())
        return false;
    for (int i = 0; i < n; ++i)
        if (!StrPtr::EqualCharByMode(above.Text()[i], dir.Text()[i]))
            return false;
    // The middle test is for the root: with "/" and "/ws" the character after the prefix is 'w',
    // not a slash.
    return n == dir.Length() || above.Text()[n - 1] == '/' || dir.Text()[n] == '/';
}

// "/ws/f" gives "/ws", "/f" gives "/", and "f" gives an empty text.
void DirOf(const StrPtr& path, StrBuf* out) {
    const char* slash = std::strrchr(path.Text(), '/');
    if (!slash)
        out->Clear();
    else if (slash == path.Text())
        out->Set("/");
    else
        out->Set(path.Text(), int(slash - path.Text()));
}

// False at the top of the tree.
bool GoUp(StrBuf* dir) {
    if (dir->Length() == 0 || (dir->Length() == 1 && dir->Text()[0] == '/'))
        return false;
    // DirOf reads from the path while it sets its output, so the parent goes into a separate
    // buffer first.
    StrBuf up;
    DirOf(*dir, &up);
    if (up.Length() == 0)
        return false;
    dir->Set(up);
    return true;
}

void JoinName(const StrPtr& dir, const StrPtr& name, StrBuf* out) {
    out->Set(dir);
    if (dir.Length() && !EndsWith(dir, "/"))
        out->Append("/");
    out->Append(name);
}

// "**" in a rule reads as "...".
void Emit(const StrBuf& text, StrArray* out) {
    StrBuf* s = out->Put();
    // Pairs are taken from the left: "***" becomes "...*" and "****" becomes "......".
    for (int i = 0; i < text.Length(); ++i) {
        if (text.Text()[i] == '*' && i + 1 < text.Length() && text.Text()[i + 1] == '*') {
            s->Append("...");
            ++i;
        } else {
            s->Extend(text.Text()[i]);
        }
    }
    s->Terminate();
}

bool MapDebug(int above) {
    return DebugLevels::Level(DebugMap) > above;
}

}  // namespace

IgnoreMatcher::~IgnoreMatcher() = default;

// Pattern a is the rule in dir itself, b the rule at any depth below; a leading slash drops b. For
// directory /ws, the line "obj" gives /ws/obj and /ws/.../obj, then both again with "/..." added.
// "/obj/" gives only /ws/obj/..., and "*.o" gives /ws/....o and /ws/....o/... without a form of a.
void IgnoreMatcher::CompileRule(const StrPtr& line, const StrPtr& dir, int lineNumber, StrArray* out) {
    StrBuf r(line);
    StrBuf a;
    if (Contains(r, "*****") || Contains(r, "..."))
        a.Set(kSenseless);
    if (StartsWith(r, "!")) {
        a.Append("!");
        // The new text lies inside r's own buffer, so it passes through a temporary.
        r.Set(StrBuf(StrPtr(r.Text() + 1, r.Length() - 1)));
    }
    a.Append(dir);
    if (dir.Length() && !EndsWith(dir, "/"))
        a.Append("/");
    StrBuf b(a);
    b.Append("...");
    bool anchored = StartsWith(r, "/");
    if (anchored)
        r.Set(StrBuf(StrPtr(r.Text() + 1, r.Length() - 1)));
    a.Append(r);
    const char* tail = r.Text();
    if (anchored || !StartsWith(r, "*")) {
        b.Append("/");
    } else {
        // The "..." that ends b already stands for the leading stars, so they are skipped.
        while (*tail == '*')
            ++tail;
    }
    b.Append(tail);
    bool dirRule = EndsWith(line, "/");
    if (dirRule) {
        a.Append("...");
        b.Append("...");
    }
    // When the only stars are leading ones, b covers whatever a would match, and a is left out.
    bool emitA = anchored || !Contains(r, "*") || std::strchr(tail, '*');
    if (emitA)
        Emit(a, out);
    if (!anchored)
        Emit(b, out);
    // A rule without a closing slash may name a directory too, so its contents are covered as
    // well. A rule ending in "**" already reaches them.
    if (!dirRule && !EndsWith(a, "**")) {
        a.Append("/...");
        b.Append("/...");
        if (emitA)
            Emit(a, out);
        if (!anchored)
            Emit(b, out);
    }
    // The marker follows its patterns here, but the callers add the compiled lines in reverse, so
    // in the finished list it precedes them, where Match needs it.
    StrBuf* marker = out->Put();
    marker->Set("#LINE ");
    marker->AppendInt(lineNumber);
    marker->Append(":");
    marker->Append(line);
}

void IgnoreMatcher::ReadIgnoreFile(const StrPtr& file, const StrPtr& dir, IgnoreArray* into) {
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeText));
    f->Set(file);
    Error e;
    StrBuf content;
    f->ReadFile(&content, &e);
    if (e.Test())
        return;
    StrArray compiled;
    int number = 0;
    const char* limit = content.Text() + content.Length();
    for (const char* p = content.Text(); p < limit;) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(limit - p)));
        const char* end = nl ? nl : limit;
        // Blank lines and comments are counted too, so the number in a marker is the line's place
        // in the file.
        ++number;
        const char* s = p;
        const char* t = end;
        while (s < t && (*s == ' ' || *s == '\t' || *s == '\r'))
            ++s;
        while (t > s && (t[-1] == ' ' || t[-1] == '\t' || t[-1] == '\r'))
            --t;
        // The step to the next line comes before the tests that skip this one; after them, a blank
        // line would repeat for ever.
        p = nl ? nl + 1 : end;
        if (s == t || *s == '#')
            continue;
        // A backslash lets a rule begin with '#': "\#tmp" is compiled as "#tmp".
        if (t - s >= 2 && s[0] == '\\' && s[1] == '#')
            ++s;
        CompileRule(StrBuf(StrPtr(s, int(t - s))), dir, number, &compiled);
    }
    // A file that is missing, unreadable or without rules adds not even its marker. A zero count
    // thus means "no rules" to Rebuild and ReuseForLower.
    if (!compiled.Count())
        return;
    StrBuf marker("#FILE ");
    marker.Append(file);
    into->AddText(marker, false);
    // The last line goes in first. Match stops at the first rule that decides, so "!keep.o"
    // written after "*.o" wins for keep.o.
    for (int i = compiled.Count() - 1; i >= 0; --i)
        into->AddText(*compiled.Get(i), true);
}

void IgnoreMatcher::AddDefaults() {
    defaultRules = std::make_unique<IgnoreArray>();
    StrArray compiled;
    StrBuf none;
    int line = 1;
    if (hasConfig) {
        StrBuf rule("**/");
        rule.Append(configName);
        StrArray one;
        CompileRule(rule, none, line++, &one);
        // The configuration file itself is ignored, not a directory's contents of that name.
        StrBuf dropped(".../");
        dropped.Append(configName);
        dropped.Append("/...");
        // For a configuration name "cfg" the rule compiles to ".../cfg", ".../cfg/..." and a
        // marker; the second of these is the one left out.
        for (int i = 0; i < one.Count(); ++i)
            if (!SameText(*one.Get(i), dropped))
                compiled.Put()->Set(*one.Get(i));
    }
    CompileRule(StrBuf("**/.tqroot"), none, line, &compiled);
    defaultRules->AddText(StrBuf("#FILE - defaults"), false);
    for (int i = compiled.Count() - 1; i >= 0; --i)
        defaultRules->AddText(*compiled.Get(i), false);
}

void IgnoreMatcher::ParseList(const StrPtr& list) {
    // listParsed tells an empty list that has been parsed from no list at all, as lastList is
    // empty in both cases.
    if (listParsed && SameText(list, lastList))
        return;
    lastList.Set(list);
    listParsed = true;
    ignoreFiles.Clear();
    bareNames = 0;
    if (Contains(list, ";") || Contains(list, ":")) {
        StrBuf item;
        // The loop runs one step past the end with a made-up ';', which stores the last name.
        // Empty names are skipped, so "a;;b" gives two.
        for (int i = 0; i <= list.Length(); ++i) {
            char c = i < list.Length() ? list.Text()[i] : ';';
            if (c == '\\')
                c = '/';
            if (c == ':' || c == ';') {
                if (item.Length())
                    ignoreFiles.Put()->Set(item);
                item.Clear();
            } else {
                item.Extend(c);
            }
        }
    } else if (list.Length()) {
        ignoreFiles.Put()->Set(list);
    }
    // A name without a slash is looked for in every directory from the path's own upwards; one
    // with a slash is a single file.
    for (int i = 0; i < ignoreFiles.Count(); ++i)
        if (!Contains(*ignoreFiles.Get(i), "/"))
            ++bareNames;
}

// Each file is read once, and an entry without rules counts as read. Nothing here drops entries,
// so a later change to a file on disk is not noticed.
IgnoreEntry* IgnoreMatcher::Lookup(const StrPtr& file, const StrPtr& dir) {
    if (IgnoreEntry* e = table.Get(file))
        return e;
    IgnoreEntry* e = table.Put(file);
    ReadIgnoreFile(file, dir, &e->rules);
    return e;
}

void IgnoreMatcher::Build(const StrPtr& path, const StrPtr& ignoreList, const StrPtr* config) {
    bool sameConfig = config ? hasConfig && SameText(*config, configName) : !hasConfig;
    if (!sameConfig) {
        // The list was built with the old defaults. Without it neither reuse method can answer,
        // and Rebuild must run.
        rules.reset();
        defaultRules.reset();
        hasConfig = config != nullptr;
        configName.Set(config ? *config : StrBuf());
    }
    if (!defaultRules)
        AddDefaults();
    // Rules built under another list would answer for files the new list does not name.
    if (listParsed && !SameText(ignoreList, lastList)) {
        rules.reset();
        lastDir.Clear();
        lastFoundDir.Clear();
    }
    if (SameText(ignoreList, StrBuf("unset"))) {
        // Parsing records "unset" as the last list, so that a different list is noticed next time.
        // The name it yields is then removed, as it is not a file to read.
        ParseList(ignoreList);
        ignoreFiles.Clear();
        bareNames = 0;
        rules = std::make_unique<IgnorePtrArray>();
        for (int i = 0; i < defaultRules->Count(); ++i)
            rules->Add(defaultRules->At(i));
        lastDir.Clear();
        return;
    }
    StrBuf d;
    // A directory given without a closing slash is judged by its parent's list: "/ws/a" gives
    // "/ws".
    DirOf(path, &d);
    if (ReuseForSameOrHigher(d))
        return;
    // This overwrites lastList, so it has to come after the comparison with the new list above.
    ParseList(ignoreList);
    if (rules && bareNames > 0 && ReuseForLower(d))
        return;
    Rebuild(d);
}

bool IgnoreMatcher::ReuseForSameOrHigher(const StrPtr& d) {
    if (!rules || !lastDir.Length())
        return false;
    if (SameText(d, lastDir)) {
        if (MapDebug(4))
            DebugLevels::Print("Ignore optimization - same directory: %s\n", d.Text());
        return true;
    }
    // With rules last found in /ws and the last question about /ws/a/b, a question about /ws/a
    // gets the same list: no level between the two added rules. With an empty lastFoundDir this
    // test fails and the list is rebuilt.
    if (IsDirPrefix(d, lastDir) && !IsDirPrefix(lastDir, d) && IsDirPrefix(lastFoundDir, d)) {
        if (MapDebug(4))
            DebugLevels::Print("Ignore optimization - higher directory, higher than last found ignorefile: %s vs %s\n",
                               d.Text(), lastFoundDir.Text());
        lastDir.Set(d);
        return true;
    }
    return false;
}

// Below the deepest directory whose ignore file is in the list, every level must be known to
// hold no rules: a new level costs one existence check per name, a level seen before none. A
// level cached with rules was read for another branch and is not in the list.
bool IgnoreMatcher::ReuseForLower(const StrPtr& d) {
    if (lastFoundDir.Length() && !IsDirPrefix(lastFoundDir, d))
        return false;
    StrBuf dir(d);
    StrBuf file;
    do {
        // The rules of this directory and those above it are in the list already, so the climb can
        // stop.
        if (lastFoundDir.Length() && SameText(dir, lastFoundDir))
            break;
        for (int i = 0; i < ignoreFiles.Count(); ++i) {
            const StrBuf& name = *ignoreFiles.Get(i);
            if (Contains(name, "/"))
                continue;
            JoinName(dir, name, &file);
            if (IgnoreEntry* e = table.Get(file)) {
                if (e->rules.Count())
                    return false;
                continue;
            }
            // Existence alone ends the reuse, even if the file holds no rules; Rebuild then reads
            // and caches it. An absent file gets an empty entry, which saves the check next time.
            if (FileSys::FileExists(file.Text()))
                return false;
            table.Put(file);
        }
    } while (GoUp(&dir));
    lastDir.Set(d);
    if (MapDebug(4))
        DebugLevels::Print("Ignore optimization - lower directory, no additional ignorefiles: %s\n", d.Text());
    return true;
}

// The order of the list is the order of precedence: the defaults, then each name in turn, and for
// a bare name the files from d upwards, so that a nearer directory decides before a higher one.
void IgnoreMatcher::Rebuild(const StrPtr& d) {
    auto combined = std::make_unique<IgnorePtrArray>();
    for (int i = 0; i < defaultRules->Count(); ++i)
        combined->Add(defaultRules->At(i));
    int files = 0;
    bool found = false;
    StrBuf deepest, dir, file, none;
    auto append = [&](IgnoreEntry* e) {
        for (int i = 0; i < e->rules.Count(); ++i)
            combined->Add(e->rules.At(i));
        ++files;
    };
    for (int n = 0; n < ignoreFiles.Count(); ++n) {
        const StrBuf& name = *ignoreFiles.Get(n);
        // Such a file applies whatever d is, so it does not count towards the deepest directory.
        if (Contains(name, "/")) {
            IgnoreEntry* e = Lookup(name, none);
            if (e->rules.Count())
                append(e);
            continue;
        }
        dir.Set(d);
        do {
            JoinName(dir, name, &file);
            IgnoreEntry* e = Lookup(file, dir);
            if (e->rules.Count()) {
                append(e);
                // The directories all lie on the line from d to the top, and deepest only moves
                // down it. If one name is found in /ws/a and the next only in /ws, it stays /ws/a.
                if (!found || IsDirPrefix(deepest, dir))
                    deepest.Set(dir);
                found = true;
            }
        } while (GoUp(&dir));
    }
    // The combined list is everything that applies to d. Rules kept from an earlier build even
    // when no file was found here could come from an ignore file below d or in another branch
    // (a directory's own file, read for a file inside it), and would decide for d by rules that
    // are not its own: the answer would depend on the order of the questions.
    bool had = rules != nullptr;
    rules = std::move(combined);
    if (found)
        lastFoundDir.Set(deepest);
    else
        lastFoundDir.Clear();
    if (MapDebug(3))
        DebugLevels::Print("Ignore %sbuilt - %d new files, %d lines: %s\n", had ? "re" : "", files, rules->Count(),
                           d.Text());
    lastDir.Set(d);
    PrintRules();
}

void IgnoreMatcher::PrintRules() const {
    if (!MapDebug(3))
        return;
    DebugLevels::Print("\n\tIgnore list:\n\n");
    for (int i = 0; i < rules->Count(); ++i)
        DebugLevels::Print("\t%s%s\n", rules->At(i)->keep ? "!" : "", rules->At(i)->pattern.Text().Text());
    DebugLevels::Print("\n");
}

int IgnoreMatcher::Match(const StrPtr& path, bool isDir, StrBuf* why) {
    StrBuf p(path);
    for (int i = 0; i < p.Length(); ++i)
        if (p.Text()[i] == '\\')
            const_cast<char*>(p.Text())[i] = '/';
    PathMap dirMap;
    if (isDir) {
        if (!EndsWith(p, "/"))
            p.Append("/");
        // A directory is also kept when a "!" rule could match something below it: "!/ws/a/x.c"
        // keeps /ws/a, unless an earlier rule in the list rejects it first.
        StrBuf below(p);
        below.Append("...");
        dirMap.Insert(below, below, MapInclude);
    }
    const char* kind = isDir ? "dir" : "file";
    StrPtr file, line;
    for (int i = 0; i < rules->Count(); ++i) {
        const IgnoreRule* r = rules->At(i);
        const StrBuf& text = r->pattern.Text();
        // A marker names the file or line of the rules after it. Both tags are six characters
        // long, which is what is cut off.
        if (r->IsMarker()) {
            (StartsWith(text, "#FILE ") ? file : line).Set(text.Text() + 6, text.Length() - 6);
            continue;
        }
        bool decides = PathMap::MatchWithPrefix(r->pattern, p) ||
                       (isDir && r->keep && PathMap::Intersects(dirMap, 0, text));
        if (!decides)
            continue;
        if (MapDebug(2))
            DebugLevels::Print("\n\t%s[%s]\n\tmatch[%s%s]%s\n\tignore[%s]\n\n", kind, p.Text(), r->keep ? "+" : "-",
                               text.Text(), r->keep ? "KEEP" : "REJECT", file.Length() ? file.Text() : "");
        // The reason reads like "/ws/rules:3:*.o". When no rule decides, the caller's buffer is
        // left as it was.
        if (why) {
            why->Set(file);
            why->Append(":");
            why->Append(line);
        }
        return r->keep ? 0 : 1;
    }
    if (MapDebug(2))
        DebugLevels::Print("\n\t%s[%s]\n\tmatch[+NONE]KEEP\n\tignore[NONE]\n\n", kind, p.Text());
    return 0;
}

// Returns 1 for ignored and 0 for kept. Match reads rules without a null check, and each way out
// of Build leaves it set.
int IgnoreMatcher::Reject(const StrPtr& path, const StrPtr& ignoreList, const StrPtr* config, StrBuf* why) {
    Build(path, ignoreList, config);
    return Match(path, false, why);
}

int IgnoreMatcher::RejectDir(const StrPtr& path, const StrPtr& ignoreList, const StrPtr* config, StrBuf* why) {
    Build(path, ignoreList, config);
    return Match(path, true, why);
}

int IgnoreMatcher::ListRules(const StrPtr& path, const StrPtr& ignoreList, const StrPtr* config, StrArray* out) {
    Build(path, ignoreList, config);
    // Markers are listed along with the patterns, and the result counts all of out, including what
    // it held before.
    for (int i = 0; i < rules->Count(); ++i) {
        StrBuf* s = out->Put();
        if (rules->At(i)->keep)
            s->Set("!");
        s->Append(rules->At(i)->pattern.Text());
    }
    return out->Count();
}

int IgnoreMatcher::ListIgnoreFiles(const StrPtr& ignoreList, bool withSlash, bool withoutSlash, StrArray* out) {
    ParseList(ignoreList);
    int added = 0;
    for (int i = 0; i < ignoreFiles.Count(); ++i) {
        bool slash = Contains(*ignoreFiles.Get(i), "/");
        // Each of the two flags governs one kind of name, so with both set the whole list is
        // returned in its order.
        if (slash ? withSlash : withoutSlash) {
            out->Put()->Set(*ignoreFiles.Get(i));
            ++added;
        }
    }
    return added;
}
