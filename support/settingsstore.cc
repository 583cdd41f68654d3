/*
 * Answers lookups of named settings from a list of cached entries, each tagged with the source of
 * its value; a lower kind number outranks a higher one. The first lookup creates the list and
 * reads the enviro file, and LoadConfig adds configuration files found from a start directory
 * upward. Lines of both kinds of file go through TakeLine, which consults the environment for the
 * name first and then compares ranks. Save works the other way: it rewrites the enviro file
 * through a temporary file and updates the cached entry if no higher source holds it.
 */
#include "support/settingsstore.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "support/debug.h"
#include "support/filesys.h"
#include "support/settingstable.h"
#include "support/strutil.h"

const MessageId MsgSettings::UnknownName = {
    MakeMessageCode(E_WARN, 1, 0, 1, 690),
    "Unrecognized variable name %varName%. Comment lines should contain '#' in column 1."};
const MessageId MsgSettings::CantSetRegistry = {
    MakeMessageCode(E_WARN, 0, 0, 1, 691), "Can't set registry on UNIX."};
const MessageId MsgSettings::EnvHidesValue = {
    MakeMessageCode(E_WARN, 1, 0, 1, 692),
    "Warning: environment variable hides registry definition of %name%."};

int SettingsStore::enviroDisabled = 0;

namespace {

// The enviro file: text whose lines may end in CR LF, and a new one is written with CR LF.
constexpr int kEnviroFileType = 0x3001;

// Lookup leaves these two values unexpanded, since they are themselves what "$home" would be built
// from.
bool IsHomeName(const char* name) {
    return StrPtr::CompareByMode(name, "HOME") == 0 || StrPtr::CompareByMode(name, "USERPROFILE") == 0;
}

// The part of a line before its first '=' (the line's own bytes; '=' becomes the end).
bool SplitLine(StrBuf& line, StrPtr* name, StrPtr* value) {
    // Splitting at the first '=' lets the value contain more of them: "A=b=c" gives "A" and "b=c".
    // Both results point into line, so they must be used before line is changed.
    char* eq = std::strchr(line.Value(), '=');
    if (!eq) return false;
    name->Set(line.Text(), int(eq - line.Text()));
    value->Set(eq + 1, line.Length() - int(eq + 1 - line.Text()));
    return true;
}

// The result is built in a second buffer because value is still the source while the replacement
// runs.
void ReplaceWord(StrBuf& value, const char* word, const StrPtr& with) {
    if (!std::strstr(value.Text(), word)) return;
    StrBuf out;
    StrUtil::ReplaceAll(out, value, StrPtr(word), with);
    value.Set(out);
}

// A configuration file that another user could have written is never trusted: it can
// name the programs run as editor, diff and merge, the TLS key-log file and trust anchors.
bool TrustedOwner(int fd, const StrPtr& path) {
    // The check uses the open descriptor, not the path, so it describes the very file whose lines
    // are read next, even if the path is replaced meanwhile.
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    // Either write bit is enough to refuse the file: with the right owner, mode 0644 passes and
    // 0664 does not.
    if ((st.st_uid == getuid() || st.st_uid == 0) && !(st.st_mode & (S_IWGRP | S_IWOTH)))
        return true;
    DebugLevels::Print("Ignoring configuration file %s: owned by uid %u with mode %03o "
                       "(only files of the user or root that others cannot write are read).\n",
                       path.Text(), unsigned(st.st_uid), unsigned(st.st_mode & 07777));
    return false;
}

// Settings files chosen by the caller are never read while set-user-id rights are in force.
bool PrivilegesDropped() { return geteuid() == getuid() && getegid() == getgid(); }

// "x.cfg" gives ".", "/x.cfg" gives "/" and "/a/x.cfg" gives "/a".
void DirectoryOf(const StrPtr& path, StrBuf& out) {
    const char* slash = std::strrchr(path.Text(), '/');
    if (!slash) out.Set(".");
    else if (slash == path.Text()) out.Set("/");
    else out.Set(path.Text(), int(slash - path.Text()));
}

// The parent of a directory, false at the root or at a relative name's first part.
bool ParentOf(StrBuf& dir) {
    // Repeated calls turn "/a/b" into "/a", then "/", and then return false, which is what ends
    // the upward walk in LoadConfig.
    if (dir == "/") return false;
    const char* slash = std::strrchr(dir.Text(), '/');
    if (!slash) return false;
    if (slash == dir.Text()) dir.Set("/");
    else dir.Set(dir.Text(), int(slash - dir.Text()));
    return true;
}

// An absolute name ignores dir. The test for a final slash keeps the root from producing "//name".
void JoinPath(const StrPtr& dir, const StrPtr& name, StrBuf& out) {
    if (name[0] == '/') {
        out.Set(name);
        return;
    }
    out.Set(dir);
    if (!dir.EndsWith("/", 1)) out.Append("/");
    out.Append(name);
}

}  // namespace

// Entries are duplicated one by one because each store deletes its own. A source that has loaded
// nothing leaves vars null here too, so the copy loads at its first lookup. The feedsTunables
// switch is not taken over: it starts on in the copy.
SettingsStore::SettingsStore(const SettingsStore& other)
    : configFileName(other.configFileName), enviroPath(other.enviroPath), loadCount(other.loadCount) {
    configFiles.CopyFrom(other.configFiles);
    if (!other.vars) return;
    vars = new VarArray;
    for (int i = 0; i < other.vars->Count(); ++i)
        vars->Put(new SettingsVar(*other.Entry(i)));
}

SettingsStore::~SettingsStore() { Reset(); }

// Only the entries go; the enviro path, the list of configuration files and the load count stay.
// The next lookup reads the enviro file again, but configuration values come back only through
// LoadConfig.
void SettingsStore::Reset() {
    if (!vars) return;
    for (int i = 0; i < vars->Count(); ++i)
        delete Entry(i);
    delete vars;
    vars = nullptr;
}

void SettingsStore::EnsureLoaded() {
    if (vars) return;
    // The list must exist before the file is read, because TakeLine adds entries to it. A non-null
    // vars is also the mark that loading has been done.
    vars = new VarArray;
    ReadEnviroFile();
}

// Drops the entries whose kind is fromKind or above, except those of keepKind.
void SettingsStore::DropEntries(int fromKind, int keepKind) {
    // Survivors move to a new list as the same objects, so pointers to them stay good, while
    // pointers to dropped entries dangle. With (0, VarSourceNone) just the values set by the
    // program remain; with (VarSourceEnviroFile, -1) kinds 0 to 3 remain, as no entry has kind -1.
    VarArray* old = vars;
    vars = new VarArray;
    for (int i = 0; i < old->Count(); ++i) {
        SettingsVar* v = static_cast<SettingsVar*>(old->Get(i));
        if (v->kind < fromKind || v->kind == keepKind) {
            vars->Put(v);
        } else {
            delete v;
        }
    }
    delete old;
}

// Needs a loaded list: vars is used without a null check.
SettingsVar* SettingsStore::Find(const char* name) const {
    for (int i = 0; i < vars->Count(); ++i)
        if (StrPtr::CompareByMode(Entry(i)->name.Text(), name) == 0) return Entry(i);
    return nullptr;
}

// A new entry starts as VarSourceNotLooked, which tells LookupForFile that the environment has not
// been asked yet.
SettingsVar* SettingsStore::FindOrAdd(const char* name) {
    if (SettingsVar* v = Find(name)) return v;
    SettingsVar* v = new SettingsVar;
    v->name.Set(name);
    vars->Put(v);
    return v;
}

// Steps 2 and 3 of a lookup: the entry, with the environment consulted for a new one.
SettingsVar* SettingsStore::LookupForFile(const char* name) {
    SettingsVar* v = FindOrAdd(name);
    // The environment is asked once per entry and a miss is remembered as VarSourceUnset, so later
    // changes to the environment go unnoticed here. A variable that exists but is empty still
    // counts as found.
    if (v->kind == VarSourceNotLooked) {
        const char* env = std::getenv(name);
        if (env) {
            v->kind = VarSourceEnvironment;
            v->value.Set(env);
        } else {
            v->kind = VarSourceUnset;
        }
    }
    return v;
}

SettingsVar* SettingsStore::Lookup(const char* name) {
    EnsureLoaded();
    SettingsVar* v = LookupForFile(name);
    if (v->kind == VarSourceUnset) return v;
    v->lookedUp = 1;
    // "$home" is expanded in the cached value itself, at lookup and not at reading, so it works
    // for values from any source. GetHome asks the environment directly, which avoids a recursive
    // Lookup.
    if (!IsHomeName(name)) {
        StrBuf home;
        GetHome(home);
        ReplaceWord(v->value, "$home", home);
    }
    return v;
}

// Unset and empty both come back as null; use Kind to tell them apart. The pointer refers to the
// entry's own text, so it lasts only until that entry is changed or dropped.
const char* SettingsStore::Get(const char* name) {
    SettingsVar* v = Lookup(name);
    if (v->kind == VarSourceUnset || v->value.IsEmpty()) return nullptr;
    return v->value.Text();
}

bool SettingsStore::FromSetCommand(const char* name) {
    int k = Kind(name);
    return k == VarSourceSetUpper || k == VarSourceSet || k == VarSourceSetLower;
}

SettingsVar* SettingsStore::LookupFresh(const char* name) {
    EnsureLoaded();
    SettingsVar* v = FindOrAdd(name);
    // Values from Set or a configuration file are replaced too, by the environment's value or by
    // nothing. The change is made in the cached entry, so later calls of Lookup see it. No "$home"
    // expansion takes place on this path.
    if (v->kind != VarSourceEnvironment && v->kind != VarSourceEnviroFile) {
        const char* env = std::getenv(name);
        if (!env) {
            v->kind = VarSourceUnset;
            v->value.Clear();
            v->configPath.Clear();
            return v;
        }
        v->kind = VarSourceEnvironment;
        v->value.Set(env);
        v->configPath.Clear();
    }
    v->lookedUp = 1;
    return v;
}

const char* SettingsStore::GetFresh(const char* name) {
    SettingsVar* v = LookupFresh(name);
    if (v->kind == VarSourceUnset || v->value.IsEmpty()) return nullptr;
    return v->value.Text();
}

// VarSourceNone is the lowest kind, so no file line can replace this value, and LoadConfig keeps
// it when it drops the rest.
void SettingsStore::Set(const char* name, const char* value) {
    EnsureLoaded();
    SettingsVar* v = FindOrAdd(name);
    v->value.Set(value);
    v->kind = VarSourceNone;
    v->configPath.Clear();
    v->lookedUp = 1;
}

void SettingsStore::NameAt(int i, StrBuf& out) {
    out.Clear();
    if (IsValidIndex(i)) out.Set(Lookup(names[i])->name);
}

void SettingsStore::ValueAt(int i, StrBuf& out) {
    out.Clear();
    if (!IsValidIndex(i)) return;
    SettingsVar* v = Lookup(names[i]);
    if (v->kind != VarSourceUnset) out.Set(v->value);
}

bool SettingsStore::IsRecognised(const char* name) {
    for (const char* n : names)
        if (StrPtr::CompareByMode(n, name) == 0) return true;
    StrPtr s(name);
    // The prefix has 3 characters and the suffix 8, so more than 11 means at least one character
    // between them. Without the length test "TQ_CHARSET" would pass, its single '_' serving both.
    return s.Length() > 11 && s.StartsWith("TQ_", 3) && s.EndsWith("_CHARSET", 8);
}

// --- Reading settings files ------------------------------------------------------------------

StrBuf* SettingsStore::EnviroFilePath() {
    if (enviroDisabled) return nullptr;
    // The first answer is kept, so a later change of TQENVIRO has no effect until
    // SetEnviroFilePath replaces or clears the path.
    if (!enviroPath.IsEmpty()) return &enviroPath;
    // Looked up without loading: the enviro file cannot choose its own path.
    SettingsVar* set = vars ? Find("TQENVIRO") : nullptr;
    const char* env = std::getenv("TQENVIRO");
    // The order is a value in the store, then the environment, then the home directory. Kinds
    // below VarSourceUnset are those that carry a value.
    if (set && set->kind < VarSourceUnset && !set->value.IsEmpty()) enviroPath.Set(set->value);
    else if (env && *env) enviroPath.Set(env);
    else if (GetHome(enviroPath)) enviroPath.Append("/.tqenviro");
    else return nullptr;
    return &enviroPath;
}

void SettingsStore::ReadEnviroFile() {
    StrBuf* path = EnviroFilePath();
    // The enviro file is read without the owner check and without warnings about unknown names.
    if (path) ReadFile(*path, VarSourceEnviroFile, 0, 0);
}

void SettingsStore::ReadFile(const StrPtr& path, int kind, int warnUnknown, int checkOwner) {
    if (!PrivilegesDropped()) return;
    std::unique_ptr<FileSys> f(FileSys::Create(kEnviroFileType));
    f->Set(path);
    Error e;
    f->Open(FileOpenRead, &e);
    // A file that cannot be opened is skipped silently, which is the usual case for most
    // directories LoadConfig visits.
    if (e.Test()) return;
    if (checkOwner && !TrustedOwner(f->GetFd(), path)) {
        f->Close(&e);
        return;
    }
    // configDir must be set before the first line is taken, since TakeLine puts it in place of
    // "$configdir". After several files configFileName holds the last one read, the outermost,
    // while configFiles keeps them all in reading order.
    if (kind == VarSourceConfigFile) {
        DirectoryOf(path, configDir);
        configFileName.Set(path);
        configFiles.Put()->Set(path);
    }
    StrBuf line;
    // A read error ends the loop, but the lines already taken stay in effect.
    while (f->ReadLine(&line, &e) != 0 && !e.Test()) {
        line.TrimTrailingBlanks();
        TakeLine(line, path, kind, warnUnknown);
    }
    f->Close(&e);
}

void SettingsStore::TakeLine(StrBuf& line, const StrPtr& path, int kind, int warnUnknown) {
    if (!std::strchr(line.Text(), '=')) return;
    StrBuf copy(line);  // the tunables parser cuts its argument up
    // Every such line is offered to the tunables, which ignore names they do not know. The '='
    // test above matters here: SetDebug would take a line without one as a level for all debug
    // categories.
    if (feedsTunables) SettingsTable::SetDebug(copy.Value());

    StrPtr nameText, valueText;
    SplitLine(line, &nameText, &valueText);
    StrBuf name(nameText);
    if (warnUnknown && name[0] != '#' && !IsRecognised(name.Text()) &&
        !SettingsTable::IsKnown(name.Text())) {
        Error w;
        w.Set(MsgSettings::UnknownName) << name;
        StrBuf text;
        w.Format(&text, EF_NEWLINE);
        DebugLevels::Print("%s", text.Text());
    }

    SettingsVar* v = LookupForFile(name.Text());
    // An environment value (3) stays against an enviro line (4) but gives way to a configuration
    // line (1). At equal kind the first line wins, so the nearest configuration file beats those
    // further up, and within one file the earlier line beats the later.
    if (v->kind < kind || (v->kind == kind && !v->configPath.IsEmpty())) return;
    v->value.Set(valueText);
    // This cannot wait for Lookup as "$home" does, because configDir changes with the next file.
    if (kind == VarSourceConfigFile) ReplaceWord(v->value, "$configdir", configDir);
    v->kind = kind;
    v->configPath.Set(path);
    v->lookedUp = 0;
}

void SettingsStore::LoadConfig(const StrPtr& startDirectory, int warnUnknown) {
    ++loadCount;
    const char* configName = Get("TQCONFIG");
    if (!configName) return;
    // The name is copied because configName points into an entry that DropEntries may delete.
    StrBuf name(configName);

    // Environment entries are dropped as well, so their variables are read afresh after this call.
    DropEntries(0, VarSourceNone);
    ReadEnviroFile();
    configFileName.Clear();
    configFiles.Clear();

    StrBuf dir(startDirectory), file;
    // Starting at "/a/b" with the name "cfg", this tries "/a/b/cfg", "/a/cfg" and "/cfg". An
    // absolute name is tried once.
    do {
        JoinPath(dir, name, file);
        ReadFile(file, VarSourceConfigFile, warnUnknown, 1);
    } while (name[0] != '/' && ParentOf(dir));
}

const StrPtr& SettingsStore::ConfigFileName() const {
    static const StrPtr none("noconfig");
    return configFileName.IsEmpty() ? none : configFileName;
}

void SettingsStore::SetEnviroFilePath(const char* path) {
    StrBuf old(enviroPath);
    if (path) enviroPath.Set(path);
    else enviroPath.Clear();
    // With nothing loaded yet, the first lookup will use the new path anyway.
    if (!vars || old == enviroPath) return;
    DropEntries(VarSourceEnviroFile, -1);
    ReadEnviroFile();
}

// --- Describe --------------------------------------------------------------------------------

void SettingsStore::Describe(const char* name, StrBuf& out, int valueOnly) {
    out.Clear();
    SettingsVar* v = Lookup(name);
    // Values set by the program are left out, just like names without a value.
    if (v->kind == VarSourceNone || v->kind == VarSourceUnset || v->kind == VarSourceNotLooked) return;
    out << v->name << "=" << v->value;
    if (valueOnly) return;
    switch (v->kind) {
    case VarSourceConfigFile: out << " (config '" << v->configPath << "')"; break;
    case VarSourceSetUpper: out << " (set -S)"; break;
    case VarSourceEnviroFile: out << " (enviro)"; break;
    case VarSourceSet: out << " (set)"; break;
    case VarSourceSetLower: out << " (set -s)"; break;
    default: break;
    }
    // TQCONFIG also lists the files read, such as " (config '/a/cfg', '/cfg' )", or 'noconfig'
    // when there were none.
    if (StrPtr::CompareByMode(name, "TQCONFIG") != 0) return;
    out << " (config '";
    if (!configFiles.Count()) {
        out << ConfigFileName() << "')";
        return;
    }
    for (int i = 0; i < configFiles.Count(); ++i)
        out << (i ? "', '" : "") << configFiles.Get(i);
    out << "' )";
}

void SettingsStore::DescribeAt(int i, StrBuf& out) {
    out.Clear();
    if (IsValidIndex(i)) Describe(names[i], out, 0);
}

void SettingsStore::Print(const char* name, int valueOnly) {
    StrBuf text;
    Describe(name, text, valueOnly);
    if (!text.IsEmpty()) std::puts(text.Text());
}

void SettingsStore::PrintAll(int valueOnly) {
    for (const char* n : names)
        Print(n, valueOnly);
}

// --- Saving into the enviro file -------------------------------------------------------------

void SettingsStore::Save(const char* name, const char* value, Error* e) {
    // A password is not written to the file, and the caller gets no error for it.
    if (StrPtr::CompareNoCase(name, "TQPASSWD") == 0) return;
    StrBuf* pathp = EnviroFilePath();
    bool ok = pathp && PrivilegesDropped() && WriteEnviro(*pathp, name, value, e);
    if (ok && vars) {
        SettingsVar* v = Find(name);
        // The cached entry changes only if no higher source supplies it, which matches what a
        // fresh load would find.
        if (v && v->kind >= VarSourceEnviroFile) {
            v->kind = VarSourceEnviroFile;
            v->value.Set(value);
            v->configPath.Set(*pathp);
        }
    }
    // The file has been written by now; the warning says that lookups will still prefer the
    // environment. Removing a value does not raise it.
    if (ok && *value && std::getenv(name)) {
        e->Set(MsgSettings::EnvHidesValue) << name;
        ok = false;
    }
    if (!ok) e->Set(MsgSettings::CantSetRegistry);
}

bool SettingsStore::WriteEnviro(const StrPtr& path, const char* name, const char* value, Error* e) {
    std::unique_ptr<FileSys> in(FileSys::Create(kEnviroFileType));
    in->Set(path);
    Error openError;
    in->Open(FileOpenRead, &openError);
    // The failure goes to its own Error, leaving e for the write of the new one-line file.
    if (openError.Test()) {
        StrBuf line;
        line << name << "=" << value << "\n";
        in->SetPerm(PermReadWrite);
        in->WriteFile(line, e);
        return !e->Test();
    }

    // All changes go to a file beside the old one, which stays as it was until the rename. The
    // same directory also keeps the rename within one file system.
    std::unique_ptr<FileSys> tmp(FileSys::Create(FileTypeText));
    tmp->SetTempNextTo(path);
    tmp->DeleteOnClose();
    tmp->SetPerm(PermReadWrite);
    tmp->Open(FileOpenWrite, e);
    bool matched = false;
    StrBuf line;
    while (!e->Test() && in->ReadLine(&line, e) != 0 && !e->Test()) {
        StrPtr lineName, lineValue;
        // Only the first line with this name is replaced, or left out when value is empty. Later
        // duplicates are copied as they are, which suffices because TakeLine lets the first line
        // win.
        if (!matched && line[0] != '#' && SplitLine(line, &lineName, &lineValue) &&
            StrBuf(lineName) == name) {
            matched = true;
            if (!*value) continue;
            line.Clear();
            line << name << "=" << value;
        }
        line.Append("\n");
        tmp->Write(line, e);
    }
    in->Close(e);
    if (!matched && *value) {
        line.Clear();
        line << name << "=" << value << "\n";
        tmp->Write(line, e);
    }
    // Removing a name that was not there changes nothing, so the old file is kept and false is
    // returned.
    if (e->Test() || (!matched && !*value)) return false;
    // Closing before the rename brings late write errors into e, and then the old file is not
    // replaced.
    tmp->Close(e);
    std::unique_ptr<FileSys> target(FileSys::Create(kEnviroFileType));
    target->Set(path);
    if (!e->Test()) tmp->Rename(target.get(), e);
    return !e->Test();
}

// --- Process facts ---------------------------------------------------------------------------

bool SettingsStore::GetHome(StrBuf& out) {
    const char* home = std::getenv("HOME");
    out.Set(home ? home : "");
    // One final separator is cut so that callers can append "/name": "/home/u/" becomes "/home/u".
    // A HOME of "/" becomes empty and gives false.
    if (out.Length() && (out[out.Length() - 1] == '/' || out[out.Length() - 1] == '\\'))
        out.Set(out.Text(), out.Length() - 1);
    return !out.IsEmpty();
}

void SettingsStore::CurrentLocale(StrBuf& out) {
    // A null locale only queries the current setting and changes nothing.
    const char* locale = std::setlocale(LC_ALL, nullptr);
    out.Set(locale ? locale : "");
}
