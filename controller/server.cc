/*
 * Builds the service objects from parsed configuration and does the checks, lookups and dump that
 * do not depend on a running process. Create makes the object for a type bit, Configure later
 * overlays its own settings on the global ones, and ApplySettings turns the result into fields.
 * The validation helpers then read those fields and the environment, stopping at the first problem
 * and leaving it in the Error. LookupOwner fills the uid, gid, home and shell that CheckAccess and
 * Dump use, and until it has run the uid is 0.
 */
#include "controller/server.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "controller/arglist.h"
#include "controller/msgs.h"
#include "controller/servers.h"
#include "controller/servicecontroller.h"
#include "support/filesys.h"
#include "support/tempname.h"

namespace {

struct TypeRow {
    const char* name;
    int bit;
};

// "-t" names: the configuration keywords (the FTP service's type name,
// "tqftpd", is not one of them).
const TypeRow typeNames[] = {
    { "tqd", ServiceTQD },
    { "tqp", ServiceTQP },
    { "tqweb", ServiceTQWeb },
    { "tqftp", ServiceTQFtp },
    { "tqbroker", ServiceTQBroker },
    { "tqdtg", ServiceTQDtg },
    { "other", ServiceOther },
};

// Checks of our own that the catalogue has no record for; they share the
// catalogue's subsystem and use sub-codes it leaves free.
const MessageId BadUmask = {
    MakeMessageCode(E_FAILED, 3, 1, 7, 221),
    "Service '%name%' %type%: Umask '%umask%' is not an octal number of at most 0777."
};

// The user database as this process has seen it: every service checks its
// owner more than once, and a host may declare thousands of services.
struct UserEntry {
    // Has to be tested before the ids are used: an unknown user keeps uid 0 and gid 0, which would
    // otherwise read as root.
    bool found = false;
    std::string name, home, shell;
    int uid = 0;
    int gid = 0;
};

const UserEntry& FindUser(const char* name)
{
    // Misses are remembered as well as hits, so a name is asked of the system once per process and
    // a later change to the account is not noticed. Map nodes do not move, so a returned reference
    // stays valid while further names are added. The strings are copied because getpwnam may reuse
    // its storage on the next call.
    static std::map<std::string, UserEntry> seen;
    auto [it, fresh] = seen.try_emplace(name);
    if (fresh) {
        if (struct passwd* pw = getpwnam(name)) {
            UserEntry& u = it->second;
            u.found = true;
            u.name = pw->pw_name;
            u.home = pw->pw_dir ? pw->pw_dir : "";
            u.shell = pw->pw_shell ? pw->pw_shell : "";
            u.uid = int(pw->pw_uid);
            u.gid = int(pw->pw_gid);
        }
    }
    return it->second;
}

// GetValue returns a pointer, but the enabled flag is an int, so its two texts need objects that
// outlive the call.
const StrPtr trueText("true");
const StrPtr falseText("false");

// The umask text: octal digits only, at most 0777.
bool ParseUmask(const StrPtr& text, int* value)
{
    // Eight octal digits are 24 bits, so the sum below cannot overflow an int, while leading zeros
    // as in "00000022" are still accepted.
    if (text.IsEmpty() || text.Length() > 8)
        return false;
    int v = 0;
    for (int i = 0; i < text.Length(); ++i) {
        char c = text[i];
        if (c < '0' || c > '7')
            return false;
        // "022" goes through 0, 2 and 18, which is octal 22. "1000" reaches 512 and is refused
        // below, since 0777 is 511. *value is written only on success.
        v = v * 8 + (c - '0');
    }
    if (v > 0777)
        return false;
    *value = v;
    return true;
}

// A name in `dir` that nothing has yet, for the writability test. Only the
// name is made here: the file is created by the owner, never by us.
void MakeTempName(const StrPtr& dir, StrBuf* out)
{
    char name[TempNameSize];
    struct stat st;
    for (int attempt = 0; attempt < 10; ++attempt) {
        FileSys::TempName(name);
        out->Set(dir);
        out->Append("/");
        out->Append(name);
        // lstat does not follow links, so a symbolic link that points to nothing still counts as a
        // name in use.
        if (lstat(out->Text(), &st) < 0)
            return;
    }
}

// Has the form AsOwner expects of an operation: 0 or an errno value. A file that is already gone
// counts as removed.
int UnlinkPath(const char* path)
{
    return unlink(path) < 0 && errno != ENOENT ? errno : 0;
}

} // namespace

int ServerTypeFromName(const char* name)
{
    // The match is exact and case-sensitive, and 0 can stand for "no such name" because no type
    // has a bit of 0.
    for (const TypeRow& row : typeNames)
        if (!std::strcmp(row.name, name))
            return row.bit;
    return 0;
}

Server* Server::Create(ServiceController* controller, const StrPtr& name, int type,
                       StrBufDict* settings, StrBufDict* environment)
{
    Server* s = nullptr;
    switch (type) {
    case ServiceTQD: s = new TQD(controller, name, settings, environment); break;
    case ServiceTQP: s = new TQP(controller, name, settings, environment); break;
    case ServiceTQWeb: s = new TQWeb(controller, name, settings, environment); break;
    case ServiceTQFtp: s = new TQFtp(controller, name, settings, environment); break;
    case ServiceTQBroker: s = new TQBroker(controller, name, settings, environment); break;
    case ServiceTQDtg: s = new TQDtg(controller, name, settings, environment); break;
    case ServiceOther: s = new OtherServer(controller, name, settings, environment); break;
    default:
        // Ownership of both dictionaries passed to Create with the call, so they are freed here
        // too, where no Server exists to do it.
        delete settings;
        delete environment;
        return nullptr;
    }
    if (controller)
        controller->AddServer(s);
    return s;
}

// A null dictionary is replaced by an empty one, so the other methods use environment and settings
// without a null test.
Server::Server(ServiceController* c, const StrPtr& n, int t, StrBufDict* s, StrBufDict* env)
    : name(n), typeName("(unknown)"), environment(env ? env : new StrBufDict),
      settings(s ? s : new StrBufDict), type(t), controller(c)
{
    // The derived constructors apply the settings once their own fields exist.
}

Server::~Server()
{
    delete environment;
    delete settings;
    if (childEnvironment) {
        // The array holds untyped pointers and does not know how its elements were allocated, so
        // each is released here as a char array before the array itself. The controller is not
        // owned and is left alone.
        for (int i = 0; i < childEnvironment->Count(); ++i)
            delete[] static_cast<char*>(childEnvironment->Get(i));
        delete childEnvironment;
    }
}

void Server::Configure(StrBufDict* globalSettings)
{
    // Sized to hold both, so that a service's few settings need no array of
    // the default growth each.
    int globals = globalSettings ? globalSettings->Count() : 0;
    StrBufDict* merged = new StrBufDict(globals + settings->Count());
    StrPtr n, v;
    // With null global settings the count is 0, and the test on i keeps the null pointer from
    // being used.
    for (int i = 0; i < globals && globalSettings->GetAt(i, &n, &v); ++i)
        merged->Store(n, v);
    // The service's own settings come second so that they win: a global Umask of 022 and an own
    // one of 077 leave 077. Reversing the two loops would let the globals override the service.
    for (int i = 0; settings->GetAt(i, &n, &v); ++i)
        merged->FindOrAdd(n)->Set(v);
    delete settings;
    settings = merged;
    ApplySettings();
}

// A setting that is absent leaves its field as it was, so the defaults in the class stand. This
// runs again from Configure with the merged settings, and derived classes may extend it.
void Server::ApplySettings()
{
    if (StrPtr* v = settings->GetVar("Execute"))
        execute.Set(v);
    if (StrPtr* v = settings->GetVar("Owner"))
        owner.Set(v);
    if (StrPtr* v = settings->GetVar("Args"))
        args.Set(v);
    if (StrPtr* v = settings->GetVar("Umask")) {
        // A text that is no octal mode is kept for Validate to refuse: a
        // service must not quietly run with umask 000.
        int value = 0;
        // A refused text leaves value at 0, so umask is 0 too, and only umaskInvalid tells it from
        // a genuine Umask of 0.
        umaskInvalid = !ParseUmask(*v, &value);
        umask = value;
        umaskText.Set(v);
    }
    // Only the exact text "false" disables the service; other texts, such as "no" or "False",
    // leave it enabled.
    if (StrPtr* v = settings->GetVar("Enabled"); v && *v == "false")
        enabled = 0;
    if (StrPtr* v = settings->GetVar("CompressCkp"); v && *v == "false")
        compressCheckpoint = 0;
    // The value is 2 rather than 1 so that the sum with compressCheckpoint, which Checkpoint
    // passes on, keeps both choices apart: 0 neither, 1 checkpoint only, 2 journal only, 3 both.
    if (StrPtr* v = settings->GetVar("CompressJnl"); v && *v == "true")
        compressJournal = 2;
}

StrPtr Server::EnvText(const char* var)
{
    StrPtr* v = EnvVar(var);
    return v ? *v : StrPtr();
}

// Name comes first, then type, and callers add their own arguments afterwards, so a message used
// here must have its placeholders in that order. BadUmask, with name, type and umask, is an
// example.
void Server::AddServiceMessage(const MessageId& id, Error* e)
{
    e->AddMessage(id).AddArg(name).AddArg(typeName);
}

void Server::AddMissing(const char* parm, Error* e)
{
    AddServiceMessage(MsgTqdctl::MissingParameter, e);
    e->AddArg(parm);
}

bool Server::CheckRequired(const char* const* vars, Error* e)
{
    if (execute.IsEmpty()) {
        AddMissing("Execute", e);
        return false;
    }
    if (owner.IsEmpty()) {
        AddMissing("Owner", e);
        return false;
    }
    // Only an absent variable counts as missing here; one that is set to an empty text passes,
    // unlike an empty Execute or Owner above. A null list means that no variables are required.
    for (; vars && *vars; ++vars) {
        if (!EnvVar(*vars)) {
            AddMissing(*vars, e);
            return false;
        }
    }
    return true;
}

bool Server::CheckUmask(Error* e)
{
    if (!umaskInvalid)
        return true;
    AddServiceMessage(BadUmask, e);
    e->AddArg(umaskText);
    return false;
}

bool Server::CheckFull(const char* const* dirs, Error* e)
{
    for (; dirs && *dirs; ++dirs) {
        StrBuf dir(EnvText(*dirs));
        CheckWritable(dir, e);
        if (e->Test())
            return false;
    }
    CheckOwner(e);
    if (e->Test())
        return false;
    CheckConflicts(e);
    return !e->Test();
}

bool Server::Validate(Error* e, int full)
{
    // An error that was already there is left as it is, so the caller still sees the first cause.
    if (e->Test())
        return false;
    if (!CheckUmask(e))
        return false;
    if (full)
        CheckConflicts(e);
    return !e->Test();
}

// Overwrites the owner name with the one from the user database and fills the ids, home and shell.
// On failure those fields keep their earlier values, so the caller has to test the error before
// relying on them.
void Server::LookupOwner(Error* e)
{
    if (owner.IsEmpty()) {
        AddMissing("Owner", e);
        return;
    }
    const UserEntry& user = FindUser(owner.Text());
    if (!user.found) {
        AddServiceMessage(MsgTqdctl::OwnerNotFound, e);
        e->AddArg(owner);
        return;
    }
    owner.Set(user.name.c_str());
    uid = user.uid;
    gid = user.gid;
    home.Set(user.home.c_str());
    shell.Set(user.shell.c_str());
}

// Checks the same conditions as LookupOwner but changes no field, so validation does not alter the
// service.
void Server::CheckOwner(Error* e)
{
    if (owner.IsEmpty()) {
        AddMissing("Owner", e);
        return;
    }
    if (!FindUser(owner.Text()).found) {
        AddServiceMessage(MsgTqdctl::OwnerNotFound, e);
        e->AddArg(owner);
    }
}

int Server::CheckAccess(Error* e)
{
    // A uid of 0 means either not looked up yet or really root, so the lookup is made before
    // deciding. FindUser's cache keeps the repeated lookup cheap for a service owned by root.
    if (uid == 0) {
        LookupOwner(e);
        if (e->Test())
            return AccessNoOwner;
    }
    uid_t real = getuid();
    // Judged by the real user id, not the effective one. A service owned by root called by user
    // 1000 ends here as AccessNotOwner, so AccessRootOwned is reached only when the caller is
    // root.
    if (real != 0 && int(real) != uid) {
        e->AddMessage(MsgTqdctl::AccessDenied).AddArg(typeName).AddArg(name).AddArg(owner);
        return AccessNotOwner;
    }
    if (real == 0 && uid == 0) {
        e->AddMessage(MsgTqdctl::RootOwnedService);
        return AccessRootOwned;
    }
    return AccessAllowed;
}

void Server::CheckWritable(const StrPtr& dir, Error* e)
{
    struct stat st;
    if (stat(dir.Text(), &st) < 0) {
        AddServiceMessage(MsgTqdctl::DirMissing, e);
        e->AddArg(dir);
        return;
    }

    StrBuf probe;
    MakeTempName(dir, &probe);
    ArgList argv("touch");
    argv.Add(probe);
    int pid = 0;
    // Not detached and with quiet streams: the call waits for touch, which runs as the owner, so
    // the result reflects the owner's rights and not the controller's.
    if (!RunProgram("touch", &argv, &pid, 0, 1, e)) {
        // The failure of the child is dropped in favour of a message that names the directory.
        e->Clear();
        AddServiceMessage(MsgTqdctl::DirNotWritable, e);
        e->AddArg(dir);
        return;
    }
    // The probe lies in a directory the owner controls: remove it as the owner.
    Error ignored;
    // A failure to remove the probe does not count against the directory, which has already proved
    // writable.
    AsOwner(UnlinkPath, probe, "unlink", &ignored);
}

void Server::CheckConflicts(Error* e)
{
    if (!controller)
        return;
    // The first conflicting service in configuration order counts; where it
    // shares both the name and the port, the name is reported.
    StrPtr* mine = (type & ServicePortTypes) ? EnvVar("TQPORT") : nullptr;
    // -1 stands for no conflict; other values are positions in the configuration order, compared
    // below. Name at 3 and port at 3 reports "name", name at 5 and port at 2 reports "TQPORT".
    int sameName = -1;
    int samePort = -1;
    controller->FindConflicts(this, mine, &sameName, &samePort);
    const char* parm = nullptr;
    if (sameName >= 0 && (samePort < 0 || sameName <= samePort))
        parm = "name";
    else if (samePort >= 0)
        parm = "TQPORT";
    if (parm) {
        AddServiceMessage(MsgTqdctl::ConflictingParameter, e);
        e->AddArg(parm);
    }
}

// Only blanks separate words, and a quote has meaning only at the start of one. The text -r "a
// b"c" -d gives -r, then a b"c, then -d, because the quote before c is followed by neither a blank
// nor the end. A pair of quotes with nothing between gives an empty word, and an unclosed quote
// takes the rest of the text.
void Server::SplitArgs(ArgList* list, const StrPtr* text)
{
    const StrPtr& t = text ? *text : args;
    const char* p = t.Text();
    const char* end = p + t.Length();
    while (p < end) {
        while (p < end && *p == ' ')
            ++p;
        if (p == end)
            break;
        const char* start = p;
        const char* stop = nullptr;
        if (*p == '"') {
            // A quoted word ends at the first quote that a blank or the end follows.
            start = ++p;
            for (; p < end; ++p) {
                if (*p == '"' && (p + 1 == end || p[1] == ' ')) {
                    stop = p++;
                    break;
                }
            }
            if (!stop)
                stop = end;
        } else {
            while (p < end && *p != ' ')
                ++p;
            stop = p;
        }
        list->Add(StrPtr(start, int(stop - start)));
    }
}

// The fixed names are tried first, so an environment variable called "Owner", for instance, cannot
// be reached through here. The result points into the service and is valid only while that field
// or dictionary is unchanged.
const StrPtr* Server::GetValue(const StrPtr& var)
{
    if (var == "Name")
        return &name;
    if (var == "Execute")
        return &execute;
    if (var == "Owner")
        return &owner;
    if (var == "Args")
        return &args;
    if (var == "Enabled")
        return enabled ? &trueText : &falseText;
    return environment->GetVar(var);
}

void Server::ConfigSummary(StrBuf*) {}

bool Server::IsSslPort()
{
    return false;
}

const StrPtr& Server::CheckpointPrefix()
{
    // Returned by reference, so the empty text has to outlive the call.
    static const StrPtr none;
    return none;
}

// ApplySettings replaces the whole argument text when Args is set, so text added before it runs
// would be lost.
void Server::AppendArgs(const char* text)
{
    args.Append(" ");
    args.Append(text);
}

namespace {

// Room for a typical service's dump, so that it is built without regrowing.
constexpr int kDumpSizeHint = 2048;

// printf's "%s": the text up to its first NUL.
void AppendText(StrBuf* out, const StrPtr& text)
{
    const void* nul = std::memchr(text.Text(), 0, size_t(text.Length()));
    out->Append(text.Text(), nul ? int(static_cast<const char*>(nul) - text.Text()) : text.Length());
}

void AppendLine(StrBuf* out, const char* label, const StrPtr& text)
{
    out->Append(label);
    AppendText(out, text);
    out->Append("\n");
}

void AppendVars(StrBuf* out, StrBufDict* vars)
{
    StrPtr n, v;
    for (int i = 0; vars->GetAt(i, &n, &v); ++i) {
        out->Append("\t");
        AppendText(out, n);
        out->Append("=");
        AppendText(out, v);
        out->Append("\n");
    }
}

// printf's "%#o".
void AppendOctal(StrBuf* out, unsigned value)
{
    // Digits are written from the end backwards: 18 gives 2, then 2, and the leading zero makes
    // "022". Zero gives a single "0" because its own digit already serves as the prefix. A 32-bit
    // value needs at most 11 digits and the prefix, which fits.
    char digits[16];
    char* p = digits + sizeof digits;
    do {
        *--p = char('0' + (value & 7));
        value >>= 3;
    } while (value);
    if (*p != '0')
        *--p = '0';
    out->Append(p, int(digits + sizeof digits - p));
}

} // namespace

void Server::Dump()
{
    // An unknown owner does not stop the dump; the ids and home are then printed as they stand.
    Error ignored;
    LookupOwner(&ignored);
    // Built whole and written at once: a host may dump thousands of services.
    StrBuf out;
    out.Alloc(kDumpSizeHint);
    out.Clear();
    AppendLine(&out, "Name: ", name);
    AppendLine(&out, "    Owner: ", owner);
    out.Append("    Owner uid: ");
    out.AppendInt(uid);
    out.Append("\n    Owner gid: ");
    out.AppendInt(gid);
    out.Append("\n");
    AppendLine(&out, "    Owner home: ", home);
    out.Append("    Umask: ");
    AppendOctal(&out, unsigned(umask));
    out.Append("\n");
    AppendLine(&out, "    Binary: ", execute);
    out.Append(compressCheckpoint ? "    Checkpoint compression: true\n"
                                  : "    Checkpoint compression: false\n");
    // Journal compression is shown as true only when checkpoint compression is on as well, so
    // CompressJnl "true" with CompressCkp "false" prints false.
    out.Append(compressCheckpoint && compressJournal ? "    Journal compression: true\n"
                                                     : "    Journal compression: false\n");
    out.Append("    Settings:\n");
    AppendVars(&out, settings);
    out.Append("    Environment\n");
    AppendVars(&out, environment);
    std::fwrite(out.Text(), 1, size_t(out.Length()), stdout);
}
