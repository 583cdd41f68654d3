/*
 * Holds the values a client connection speaks with and decides from them which files a server may
 * touch. Getters fill an empty member on first use, from the settings store and then often from a
 * system value or built-in default, and keep it, so a later change in the store does not reach a
 * member already filled. GetPassword weighs tickets, the explicit password and TQPASSWD against
 * the current user and address. The file checks rest on a map of protected names, rebuilt when the
 * store's load count moves, and on resolved places kept in dirCache or taken over with another
 * connection's fence; CheckClientFile brings both together.
 */
#include "client/clientsettings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/clientfilemsgs.h"
#include "client/clientprotected.h"
#include "client/clientrealpath.h"
#include "map/pathmap.h"
#include "support/debug.h"
#include "support/filesys.h"
#include "support/hostinfo.h"
#include "support/settingsstore.h"
#include "support/strutil.h"
#include "support/ticketfile.h"
#include "support/vararray.h"

namespace {

// The library identification; the program name a client reports is what follows its marker.
const char kIdentification[] = "@(#)TQAPI/LINUX26X86_64/2026.1/2972966";
const char kDefaultPort[] = "tqserver:1666";
const char kDefaultIgnore[] = ".tqignore;tqignore.txt;$home/.tqignore;$home/tqignore.txt";

// TQ_ + port + suffix, with each '=' of the port as '@' (a name cannot hold '=').
void PortSettingName(const StrPtr& port, const char* suffix, StrBuf& out) {
    out.Set("TQ_");
    out.Append(port);
    // Runs before the suffix goes on, so only the port's characters are changed: port "a=b:1666"
    // with "_CHARSET" gives "TQ_a@b:1666_CHARSET".
    StrUtil::ReplaceChar(out, '=', '@');
    out.Append(suffix);
}

// The ticket the ticket file holds for this user at this address.
bool FindTicket(const StrPtr& file, const StrPtr& address, const StrPtr& user, StrBuf& out) {
    StrBuf path(file);
    TicketFile tickets(path);
    const char* ticket = tickets.Find(address, user);
    if (!ticket) return false;
    // Written only on a hit; after a miss the caller's buffer is as it was.
    out.Set(ticket);
    return true;
}

}  // namespace

ClientSettings::ClientSettings(SettingsStore* store) : settings(store) {}

// The map is the one raw pointer owned here; the settings store belongs to the caller and is left
// alone.
ClientSettings::~ClientSettings() { delete protectedMap; }

const char* ClientSettings::Setting(const char* name) { return settings->Get(name); }

// Fills an empty member from the named setting; true when it holds a value afterwards.
bool ClientSettings::FillFrom(StrBuf& member, const char* name) {
    // A setting that is present but empty leaves the member empty, so the caller goes on to its
    // default just as if the setting were missing.
    if (member.IsEmpty())
        if (const char* v = Setting(name)) member.Set(v);
    return !member.IsEmpty();
}

const StrPtr& ClientSettings::GetPort() {
    if (!FillFrom(port, "TQPORT")) port.Set(kDefaultPort);
    return port;
}

const StrPtr& ClientSettings::GetHost() {
    if (FillFrom(host, "TQHOST")) return host;
    // The emptiness tests catch a lookup that reports success but yields no name. The connection's
    // address is tried only after the system's host name, and the fixed word comes last.
    if (!HostInfo::GetHostName(host) || host.IsEmpty())
        if (!ConnectionAddress(host) || host.IsEmpty()) host.Set("nohost");
    return host;
}

const StrPtr& ClientSettings::GetClient() {
    if (FillFrom(client, "TQCLIENT")) return client;
    const StrPtr& h = GetHost();
    const char* dot = std::strchr(h.Text(), '.');
    // Keeps the host name up to its first dot: "ws1.lab" gives "ws1", three characters. A name
    // without a dot is taken whole.
    client.Set(h.Text(), dot ? int(dot - h.Text()) : h.Length());
    return client;
}

const StrPtr& ClientSettings::GetClientNoHost() {
    // Makes no name from the host, so the result can be empty. Once GetClient has stored a
    // host-based name in the same member, though, that name is returned here too.
    FillFrom(client, "TQCLIENT");
    return client;
}

const StrPtr& ClientSettings::GetClientPath() {
    // The initial root stands in only above server level 38. The level starts at 0, so until
    // SetServerLevel is called an unset path stays empty, which CheckClientFile takes as no limit
    // on place.
    if (!FillFrom(clientPath, "TQCLIENTPATH") && serverLevel > 38) clientPath.Set(GetInitRoot());
    return clientPath;
}

const StrPtr& ClientSettings::GetInitRoot() {
    FillFrom(initRoot, "TQINITROOT");
    return initRoot;
}

const StrPtr& ClientSettings::GetTempPath() {
    if (!FillFrom(tempPath, "TEMP") && !FillFrom(tempPath, "TMP")) tempPath.Set("/tmp");
    return tempPath;
}

const StrPtr& ClientSettings::GetCwd() {
    if (cwd.IsEmpty()) HostInfo::GetCwd(cwd, settings);
    return cwd;
}

const StrPtr& ClientSettings::GetLanguage() {
    FillFrom(language, "TQLANGUAGE");
    return language;
}

const StrPtr& ClientSettings::GetLocale() {
    if (locale.IsEmpty()) SettingsStore::CurrentLocale(locale);
    if (locale.IsEmpty()) locale.Set("en_US.UTF-8");
    return locale;
}

const StrPtr& ClientSettings::GetOs() {
    if (os.IsEmpty()) os.Set(HostInfo::OsName());
    return os;
}

const StrPtr& ClientSettings::GetProg() {
    // The four skipped characters are "@(#)", so the name starts at "TQAPI/".
    if (prog.IsEmpty()) prog.Set(kIdentification + 4);
    return prog;
}

const StrPtr& ClientSettings::GetUser() {
    if (!FillFrom(user, "TQUSER") && !HostInfo::GetUser(user, settings)) user.Set("nouser");
    // Done on each call and in the member itself, so a name given through SetUser is covered as
    // well: "build bot" becomes "build_bot".
    StrUtil::ReplaceChar(user, ' ', '_');
    return user;
}

const StrPtr& ClientSettings::GetCharset() {
    if (FillFrom(charset, "TQCHARSET")) return charset;
    // Reached only when TQCHARSET gives nothing. The name is built in a member, not a local,
    // because GetPortCharsetName reports it afterwards.
    PortSettingName(GetPort(), "_CHARSET", portCharsetName);
    FillFrom(charset, portCharsetName.Text());
    return charset;
}

const StrPtr& ClientSettings::GetTicketFile() {
    if (!FillFrom(ticketFile, "TQTICKETS")) HostInfo::GetTicketFile(ticketFile, settings);
    return ticketFile;
}

const StrPtr& ClientSettings::GetTrustFile() {
    if (!FillFrom(trustFile, "TQTRUST")) HostInfo::GetTrustFile(trustFile, settings);
    return trustFile;
}

const StrPtr& ClientSettings::GetIgnoreFile() {
    if (FillFrom(ignoreFile, "TQIGNORE")) return ignoreFile;
    StrBuf home;
    SettingsStore::GetHome(home);
    // With home "/u/x" the last two entries become "/u/x/.tqignore" and "/u/x/tqignore.txt"; the
    // first two stay relative.
    StrUtil::ReplaceAll(ignoreFile, StrPtr(kDefaultIgnore), StrPtr("$home"), home);
    return ignoreFile;
}

const StrPtr& ClientSettings::GetLoginSso() {
    // Storing a word instead of leaving the member empty lets callers tell "not set" without
    // testing for an empty string; the next two getters do the same.
    if (!FillFrom(loginSso, "TQLOGINSSO")) loginSso.Set("unset");
    return loginSso;
}

const StrPtr& ClientSettings::GetZeroSync() {
    if (!FillFrom(zeroSync, "TQZEROSYNC")) zeroSync.Set("unset");
    return zeroSync;
}

const StrPtr& ClientSettings::GetAltSync() {
    if (!FillFrom(altSync, "TQALTSYNC")) altSync.Set("unset");
    return altSync;
}

const StrPtr& ClientSettings::GetConfig() { return settings->ConfigFileName(); }

const StrArray& ClientSettings::GetConfigs() { return settings->ConfigFiles(); }

// --- Setters with side effects ---------------------------------------------------------------

void ClientSettings::SetCwd(const StrPtr& v) {
    cwd.Set(v);
    cwdExplicit = 1;
    // Loading the configuration does not refill members that already hold a value; only those
    // still empty can pick up what it brings.
    settings->LoadConfig(cwd);
}

void ClientSettings::SetPassword(const StrPtr& v) {
    password.Set(v);
    explicitPassword.Set(v);
    // Forgetting the ticket's owner keeps GetPassword from treating this password as a stale
    // ticket. The copy in explicitPassword is what it returns to after a later ticket goes stale.
    lastTicketPort.Clear();
    lastTicketUser.Clear();
    CredentialsChanged();
}

void ClientSettings::SetUser(const StrPtr& v) {
    user.Set(v);
    // A ticket held for the former user is not dropped here; GetPassword notices the changed name
    // and drops it then.
    CredentialsChanged();
}

void ClientSettings::SetVersion(const StrPtr& v) {
    version.Set(v);
    VersionChanged();
}

void ClientSettings::SetEnviroFile(const char* path) {
    if (!path) return;
    settings->SetEnviroFilePath(path);
    settings->Reset();
}

// In this and the following Define methods the value is set even if the save failed, so it still
// holds for this connection. Going through the setter also brings its side effects, such as
// CredentialsChanged for the user and password.
void ClientSettings::DefineCharset(const char* v, Error* e) { settings->Save("TQCHARSET", v, e); SetCharset(v); }
void ClientSettings::DefineClient(const char* v, Error* e) { settings->Save("TQCLIENT", v, e); SetClient(v); }
void ClientSettings::DefineHost(const char* v, Error* e) { settings->Save("TQHOST", v, e); SetHost(v); }
void ClientSettings::DefineIgnoreFile(const char* v, Error* e) { settings->Save("TQIGNORE", v, e); SetIgnoreFile(v); }
void ClientSettings::DefineLanguage(const char* v, Error* e) { settings->Save("TQLANGUAGE", v, e); SetLanguage(v); }
void ClientSettings::DefinePassword(const char* v, Error* e) { settings->Save("TQPASSWD", v, e); SetPassword(v); }
void ClientSettings::DefinePort(const char* v, Error* e) { settings->Save("TQPORT", v, e); SetPort(v); }
void ClientSettings::DefineUser(const char* v, Error* e) { settings->Save("TQUSER", v, e); SetUser(v); }

// --- The password of the next command --------------------------------------------------------

bool ClientSettings::LookUpTicket(const StrPtr& address, const StrPtr& lookupUser) {
    StrBuf ticket;
    // A miss leaves the password and the remembered ticket owner untouched, so callers can try one
    // address after another.
    if (!FindTicket(GetTicketFile(), address, lookupUser, ticket)) return false;
    password.Set(ticket);
    lastTicketPort.Set(address);
    lastTicketUser.Set(lookupUser);
    return true;
}

void ClientSettings::UseTicket(const StrPtr& address, const StrPtr& ticketUser, const StrPtr& ticket) {
    password.Set(ticket);
    // Address and user must be recorded with the ticket, since GetPassword compares them to decide
    // whether it still applies. The user is compared with the lookup name, which is lowercased
    // when serverIgnoresCase is set. explicitPassword stays as the fallback.
    lastTicketPort.Set(address);
    lastTicketUser.Set(ticketUser);
}

void ClientSettings::TakeTicketPassword(const StrPtr& lookupUser) {
    if (!ticketKeyAddress.IsEmpty()) LookUpTicket(ticketKeyAddress, lookupUser);
    // The port is tried only while there is no password. On a refresh with a password already
    // held, only a ticket under the key address can replace it.
    if (password.IsEmpty()) LookUpTicket(GetPort(), lookupUser);
}

void ClientSettings::TakePasswordSetting() {
    if (flags & kDisablePasswordSetting) return;
    const char* setting = Setting("TQPASSWD");
    if (!setting) return;
    // From security level 2 on, a password stored by the set command is not used.
    if (securityLevel >= 2 && settings->FromSetCommand("TQPASSWD")) return;
    // A ticket or password already held wins over the setting, which then becomes the fallback for
    // when that ticket goes stale, unless an explicit password is there already.
    if (password.IsEmpty()) password.Set(setting);
    else if (explicitPassword.IsEmpty()) explicitPassword.Set(setting);
}

const StrPtr& ClientSettings::GetPassword(const StrPtr* forUser, int refresh) {
    // A copy, because lowercasing must not alter the user member or the caller's string.
    StrBuf lookupUser(forUser ? *forUser : GetUser());
    if (serverIgnoresCase) StrUtil::Lower(lookupUser);

    // A ticket belongs to one user at one address: once either changed it is never handed
    // out again, and the password falls back to what was given explicitly.
    bool staleTicket = !lastTicketUser.IsEmpty() &&
                       (!(lastTicketUser == lookupUser) ||
                        (!(lastTicketPort == ticketKeyAddress) && !(lastTicketPort == GetPort())));
    if (staleTicket) {
        // Example: a ticket held for "build" at "p1:1666" is dropped once the port is "p2:1666"
        // and the key address is not "p1:1666" either. If neither lookup below finds another, the
        // explicit password remains, or, when that is empty, TQPASSWD may fill it.
        password.Set(explicitPassword);
        lastTicketPort.Clear();
        lastTicketUser.Clear();
        if (ticketKeyAddress.IsEmpty() || !LookUpTicket(ticketKeyAddress, lookupUser))
            LookUpTicket(GetPort(), lookupUser);
    } else if (!refresh && !password.IsEmpty()) {
        // The ticket held already matches the preferred address and user, so the ticket file need
        // not be read again.
        if (lastTicketPort == ticketKeyAddress && lastTicketUser == lookupUser) return password;
        // The password was given explicitly or came from a ticket under the port; a ticket under
        // the key address takes precedence over both.
        if (!ticketKeyAddress.IsEmpty()) LookUpTicket(ticketKeyAddress, lookupUser);
    } else {
        TakeTicketPassword(lookupUser);
    }
    TakePasswordSetting();
    return password;
}

// --- Protected files and the client path ----------------------------------------------

namespace {

StrBuf Slashed(const StrPtr& text) {
    // Map lines and the paths checked against them both pass through here, so "a\b" and "a/b"
    // compare alike.
    StrBuf out(text);
    StrUtil::ReplaceChar(out, '\\', '/');
    return out;
}

void Include(PathMap* map, const StrPtr& text, int type = MapInclude) {
    StrBuf line = Slashed(text);
    map->Insert(line, line, type);
}

// The line for a file of the path's last name in every directory: ".../" and that name.
StrBuf Everywhere(const StrPtr& path) {
    StrBuf last = Slashed(path);
    const char* slash = std::strrchr(last.Text(), '/');
    StrBuf line(".../");
    // "/u/x/my.txt" gives ".../my.txt". An empty path, or one ending in a slash, gives just
    // ".../", which BuildProtectedMap recognizes by its length of 4.
    line << (slash ? slash + 1 : last.Text());
    return line;
}

bool HomeDir(StrBuf& out) {
    if (!SettingsStore::GetHome(out)) return false;
    out = Slashed(out);
    return true;
}

}  // namespace

void ClientSettings::AddSystemIgnoreEntry(PathMap* map, PathMap* defaults, const char* entry) {
    int type = MapInclude;
    // The mark turns the entry into an exclusion, and the rest is read as usual. "$defaults" and
    // "$none" return before the type is used, so it has no effect on them.
    if (*entry == '!') {
        type = MapExclude;
        ++entry;
    }
    StrBuf text;
    StrBuf home;
    // Needs something after the word: "$home/.x" becomes the home directory plus "/.x", while
    // "$home" alone falls through to the unknown words and is ignored.
    if (!std::strncmp(entry, "$home", 5) && entry[5]) {
        if (!HomeDir(home)) return;
        text << home << (entry + 5);
    } else if (!std::strcmp(entry, "$TQENVIRO")) {
        StrBuf* enviro = settings->EnviroFilePath();
        if (!enviro || enviro->IsEmpty()) return;
        text.Set(*enviro);
    } else if (!std::strcmp(entry, "$TQCONFIG")) {
        text.Set(settings->ConfigFileName());
    } else if (!std::strcmp(entry, "$defaults")) {
        map->InsertMap(*defaults, true, false);
        return;
    } else if (!std::strcmp(entry, "$none")) {
        // Drops only what earlier entries put in; entries after it, and the lines
        // BuildProtectedMap adds after the list, still count.
        map->Clear();
        return;
    } else if (*entry == '$') {
        // An unknown word is skipped, not taken as a file name.
        return;
    } else if (*entry == '~' && entry[1]) {
        if (!HomeDir(home)) return;
        text << home << (entry + 1);
    } else if (*entry == '*') {
        const char* slash = std::strchr(entry, '/');
        if (!slash) return;
        text << ".../" << (slash + 1);
    } else {
        text.Set(entry);
    }
    Include(map, text, type);
}

void ClientSettings::BuildProtectedMap() {
    auto defaults = std::make_unique<PathMap>();
    for (const char* name : {".../.tqenviro", ".../tqenviro.txt", ".../.tqconfig", ".../tqconfig.txt"})
        Include(defaults.get(), StrPtr(name));
    if (StrBuf* enviro = settings->EnviroFilePath(); enviro && enviro->Length()) Include(defaults.get(), *enviro);
    if (settings->ConfigFileName().Length()) Include(defaults.get(), settings->ConfigFileName());

    StrBuf name;
    PortSettingName(GetPort(), "_SYSTEMIGNORE", name);
    const char* list = settings->GetFresh(name.Text());
    PathMap* map = defaults.release();
    // A list replaces the defaults unless it names "$defaults"; even an empty one starts from an
    // empty map. Without a list the defaults stand as built.
    if (list) {
        // Takes ownership of the defaults for the length of the block, because a "$defaults" entry
        // copies from them.
        std::unique_ptr<PathMap> kept(map);
        map = new PathMap;
        std::string all(list);
        size_t at = 0;
        while (at <= all.size()) {
            size_t semi = all.find(';', at);
            if (semi == std::string::npos) semi = all.size();
            std::string entry = all.substr(at, semi - at);
            // "a;;b" yields "a" and "b"; the empty entry between them is passed over.
            if (!entry.empty()) AddSystemIgnoreEntry(map, kept.get(), entry.c_str());
            at = semi + 1;
        }
    }
    // The trust, ticket and settings file lines go in after the list, so neither leaving them out
    // of it nor a "$none" in it takes them away.
    Include(map, GetTrustFile());
    const StrPtr& tickets = GetTicketFile();
    // An absolute name protects that one file. A relative one could lead to different places, so
    // its last name is protected in every directory.
    if (tickets.Length() && tickets.Text()[0] == '/')
        Include(map, tickets);
    else
        Include(map, Everywhere(tickets));
    // Settings files are found by name (TQCONFIG's in the current directory and every one above
    // it): a file of either chosen name written anywhere in a workspace could be read as the
    // user's own settings by a later command. (A value that ends in '/' names no file.)
    for (const char* name : {"TQCONFIG", "TQENVIRO"}) {
        const char* value = settings->Get(name);
        StrBuf line = Everywhere(StrPtr(value ? value : ""));
        if (line.Length() > 4) Include(map, line);
    }
    if (DebugLevels::Level(DebugMap) > 4) map->Dump("systemIgnore", false);
    delete protectedMap;
    protectedMap = map;
    // ProtectedMap compares the load count to see that the map is out of date; the build count
    // tells SharedPlaces that places resolved from an earlier map no longer serve.
    protectedLoadCount = settings->LoadCount();
    ++protectedBuilds;
}

PathMap& ClientSettings::ProtectedMap() {
    // A rebuild deletes the old map, so the reference and its entries last only until then. The
    // loops over the entries call IsProtected, which comes back here, so nothing inside them may
    // load settings.
    if (!protectedMap || protectedLoadCount != settings->LoadCount()) BuildProtectedMap();
    return *protectedMap;
}

int ClientSettings::IsProtected(const char* path) {
    return ProtectedMap().Check(0, Slashed(StrPtr(path))) ? 1 : 0;
}

int ClientSettings::IsAboveProtected(const char* path) {
    StrBuf dir = Slashed(StrPtr(path));
    while (dir.Length() > 1 && dir.Text()[dir.Length() - 1] == '/') dir.SetLength(dir.Length() - 1);
    dir.Terminate();
    if (dir.Length() == 0) return 0;
    // The closing slash keeps "/w/a" from matching "/w/ab/file". The root already ends in one and
    // must not become "//".
    if (!(dir == StrPtr("/"))) dir.Append("/");
    for (const MapEntry* m = ProtectedMap().Head(); m; m = m->next) {
        const StrBuf& line = m->Side(0).Text();
        // The line must be longer than the directory, so that it names something below it.
        // IsProtected is asked as well because an exclusion elsewhere in the map may lift the
        // protection of a file an include line names.
        if (m->Type() == MapInclude && !m->Side(0).IsWild() && line.Length() > dir.Length() &&
            !std::strncmp(line.Text(), dir.Text(), size_t(dir.Length())) && IsProtected(line.Text()))
            return 1;
    }
    return 0;
}

const ClientProtected& ClientSettings::ProtectedPlaces() { return *SharedPlaces(); }

std::shared_ptr<const ClientProtected> ClientSettings::SharedPlaces() {
    // A fence taken from another connection comes before this connection's own map and cache.
    if (fencePlaces) return fencePlaces;
    // Called for its effect: it may rebuild the map and raise protectedBuilds, which must be
    // current before the cache is asked for places of that build.
    ProtectedMap();
    if (auto places = dirCache.Places(protectedBuilds)) return places;
    auto places = std::make_shared<const ClientProtected>(ProtectedNames());
    dirCache.SetPlaces(places, protectedBuilds);
    return places;
}

// The names whose places are resolved: each line of the map that names one file, the ticket file
// itself when relative (its line protects its last name everywhere; the file the user reads is
// the one its name leads to from the working directory), and every settings file read (the map
// names only the last, the outermost). Names protected in every directory are judged by the
// final name of what is acted on instead. (Without a configuration file its name is a word
// standing for none, no file in the working directory.)
std::vector<std::string> ClientSettings::ProtectedNames() {
    PathMap& map = ProtectedMap();
    bool noConfig = settings->ConfigFiles().Count() == 0;
    std::vector<std::string> names;
    auto add = [&](const StrPtr& name) {
        std::string text(name.Text(), size_t(name.Length()));
        // Skips empty and repeated names, since the same file can come from the map, the ticket
        // setting and the configuration list.
        if (!text.empty() && std::find(names.begin(), names.end(), text) == names.end()) names.push_back(text);
    };
    for (const MapEntry* m = map.Head(); m; m = m->next) {
        const StrBuf& line = m->Side(0).Text();
        if (m->Type() != MapInclude || m->Side(0).IsWild() || !line.Length() || !IsProtected(line.Text()) ||
            (noConfig && line == settings->ConfigFileName()))
            continue;
        add(line);
    }
    const StrPtr& tickets = GetTicketFile();
    if (tickets.Length() && tickets.Text()[0] != '/') add(Slashed(tickets));
    const StrArray& configs = settings->ConfigFiles();
    for (int i = 0; i < configs.Count(); ++i)
        if (IsProtected(configs.Get(i)->Text())) add(*configs.Get(i));
    return names;
}

// Whether `real` lies in a directory of the ';'-separated list (each resolved; an entry that is
// no existing directory admits nothing). `any` learns whether some entry is a directory at all.
bool ClientSettings::InsideReal(const std::string& real, const StrPtr& list, bool* any) {
    // The caller must set *any to false first, as it is only ever raised here. An empty `real` is
    // inside nothing, yet the roots are still visited so that *any is right.
    bool inside = false;
    for (const std::string& root : dirCache.Roots(list)) {
        *any = true;
        if (!real.empty() && ClientRealPath::Within(real, root)) inside = true;
    }
    return inside;
}

void ClientSettings::TakeFence(ClientSettings& from) {
    // Read through the getters, so values the other side has not yet filled are settled there
    // first and both connections hold the same ones.
    clientPath.Set(from.GetClientPath());
    tempPath.Set(from.GetTempPath());
    trustFile.Set(from.GetTrustFile());
    ticketFile.Set(from.GetTicketFile());
    delete protectedMap;
    // The old map was built from the former trust and ticket files, and the load count would not
    // reveal that they changed; without a map, the next use builds one.
    protectedMap = nullptr;
    dirCache.Clear();
    dirCache.ShareChanges(from.dirCache);
    // The places as the command resolved them when it started, not as they are when this
    // connection joins it.
    fencePlaces = from.SharedPlaces();
}

int ClientSettings::CheckClientFile(FileSys* file, Error* e, int anywhere) {
    const StrPtr& path = *file->Path();
    int kind = file->GetType() & FileKindMask;
    std::string real;
    bool resolved = dirCache.Resolve(path, kind != FileTypeSymlink, &real);
    // Tests the name as given and, when it resolves, the real path by name and by place, so a link
    // with an ordinary name does not hide a protected target. This comes before the `anywhere`
    // test, which lifts only the limit on place.
    if (IsProtected(path.Text()) ||
        (resolved && (IsProtected(real.c_str()) || ProtectedPlaces().JudgeReal(real) == ClientProtected::Is))) {
        e->Set(MsgClientFiles::Protected) << path;
        return 0;
    }
    if (anywhere) return 1;
    const StrPtr& list = GetClientPath();
    if (list.IsEmpty()) return 1;
    // A client path that names no directory admits no file, not even a temporary one.
    bool any = false, unused = false;
    // An unresolved path counts as inside nothing, so with a client path set it ends in
    // NotPermitted.
    if (!resolved) real.clear();
    // The temporary directory is considered only when the client path names at least one real
    // directory. With "/w" existing, "/w/f" passes at once and a file in the temporary directory
    // passes by the second test; if "/w" does not exist, both are refused.
    if (InsideReal(real, list, &any) || (any && InsideReal(real, GetTempPath(), &unused))) return 1;
    e->Set(MsgClientFiles::NotPermitted) << path << list;
    return 0;
}
