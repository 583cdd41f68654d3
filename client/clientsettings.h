// ClientSettings: the settings a client connection speaks with (port, user, workspace name,
// password ...). Each getter returns the value held; while that is empty it fills it from the
// settings store, then from a built-in default. The connection object builds on it; the store
// is the caller's. One thread at a time, like the connection that holds it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/clientdircache.h"
#include "support/error.h"
#include "support/strbuf.h"

class ClientProtected;
class FileSys;
class PathMap;
class SettingsStore;
class StrArray;

class ClientSettings {
public:
    // Bit of the flag word that keeps TQPASSWD out of the password.
    static constexpr int kDisablePasswordSetting = 0x100;

    explicit ClientSettings(SettingsStore* store);
    virtual ~ClientSettings();
    ClientSettings(const ClientSettings&) = delete;
    ClientSettings& operator=(const ClientSettings&) = delete;

    SettingsStore* GetSettings() const { return settings; }

    const StrPtr& GetPort();
    const StrPtr& GetHost();
    const StrPtr& GetClient();
    const StrPtr& GetClientNoHost();
    const StrPtr& GetClientPath();
    const StrPtr& GetInitRoot();
    const StrPtr& GetTempPath();
    const StrPtr& GetCwd();
    const StrPtr& GetLanguage();
    const StrPtr& GetLocale();
    const StrPtr& GetOs();
    const StrPtr& GetProg();
    const StrPtr& GetVersion() { return version; }
    const StrPtr& GetUser();
    const StrPtr& GetPassword(const StrPtr* user = nullptr, int refresh = 0);
    const StrPtr& GetExplicitPassword() const { return explicitPassword; }
    const StrPtr& GetCharset();
    const StrPtr& GetTicketFile();
    const StrPtr& GetTrustFile();
    const StrPtr& GetIgnoreFile();
    const StrPtr& GetLoginSso();
    const StrPtr& GetZeroSync();
    const StrPtr& GetAltSync();
    const StrPtr& GetConfig();
    const StrArray& GetConfigs();
    bool IsCwdExplicit() const { return cwdExplicit != 0; }
    // The per-port character-set setting's name, once GetCharset has looked for it; else empty.
    const StrPtr& GetPortCharsetName() const { return portCharsetName; }

    // Whether the path is one of the client's own settings, trust or ticket files.
    int IsProtected(const char* path);
    // Whether a protected file named by its full path lies below the directory `path` (names
    // protected in every directory lie below any: what a move brings is checked by name).
    int IsAboveProtected(const char* path);
    // Where the protected files really are, resolved once a command (as it starts) from the names
    // above: acts are judged by these places, on the entry they act on (see ClientDir). A
    // connection that serves another's command (TakeFence) judges by that command's places.
    const ClientProtected& ProtectedPlaces();
    // 1 when a server may touch the file: not protected, and (unless `anywhere`) really inside
    // the client path or the temporary directory, symbolic links resolved; else 0 with why in e.
    int CheckClientFile(FileSys* file, Error* e, int anywhere);
    // Takes from another connection's settings all that decides which files a server may touch
    // (client path, temporary directory, and what the protected files are built from): every
    // connection that serves one command is held by the command's fence.
    void TakeFence(ClientSettings& from);
    // The directories this command has resolved and held (see ClientDirCache): the command's
    // runner drops them when it ends, a handler that moves or removes directories at once.
    ClientDirCache& DirCache() { return dirCache; }

    void SetCharset(const char* v) { charset.Set(v); }
    void SetCharset(const StrPtr& v) { charset.Set(v); }
    void SetClient(const char* v) { client.Set(v); }
    void SetClient(const StrPtr& v) { client.Set(v); }
    void SetCwd(const char* v) { SetCwd(StrPtr(v)); }
    void SetCwd(const StrPtr& v);
    void SetCwdNoReload(const char* v) { cwd.Set(v); }
    void SetCwdNoReload(const StrPtr& v) { cwd.Set(v); }
    void SetClientPath(const char* v) { clientPath.Set(v); }
    void SetHost(const char* v) { host.Set(v); }
    void SetHost(const StrPtr& v) { host.Set(v); }
    void SetIgnoreFile(const char* v) { ignoreFile.Set(v); }
    void SetIgnoreFile(const StrPtr& v) { ignoreFile.Set(v); }
    void SetLanguage(const char* v) { language.Set(v); }
    void SetLanguage(const StrPtr& v) { language.Set(v); }
    void SetPassword(const char* v) { SetPassword(StrPtr(v)); }
    void SetPassword(const StrPtr& v);
    void SetPort(const char* v) { port.Set(v); }
    void SetPort(const StrPtr& v) { port.Set(v); }
    void SetUser(const char* v) { SetUser(StrPtr(v)); }
    void SetUser(const StrPtr& v);
    void SetProg(const char* v) { prog.Set(v); }
    void SetProg(const StrPtr& v) { prog.Set(v); }
    void SetVersion(const char* v) { SetVersion(StrPtr(v)); }
    void SetVersion(const StrPtr& v);
    void SetTicketFile(const char* v) { ticketFile.Set(v); }
    void SetTicketFile(const StrPtr& v) { ticketFile.Set(v); }
    void SetTrustFile(const char* v) { trustFile.Set(v); }
    void SetTrustFile(const StrPtr& v) { trustFile.Set(v); }
    void SetEnviroFile(const char* path);
    void SetEnviroFile(const StrPtr* path) { if (path) SetEnviroFile(path->Text()); }

    // Each saves the setting in the enviro file, then sets the value as its setter does;
    // a failed save is left in e.
    void DefineCharset(const char* v, Error* e);
    void DefineClient(const char* v, Error* e);
    void DefineHost(const char* v, Error* e);
    void DefineIgnoreFile(const char* v, Error* e);
    void DefineLanguage(const char* v, Error* e);
    void DefinePassword(const char* v, Error* e);
    void DefinePort(const char* v, Error* e);
    void DefineUser(const char* v, Error* e);

    // Facts that the connection learns from the server.
    void SetTicketKeyAddress(const StrPtr& address) { ticketKeyAddress.Set(address); }
    // A ticket just filed under address and user is the password from now on.
    void UseTicket(const StrPtr& address, const StrPtr& user, const StrPtr& ticket);
    void SetServerLevel(int level) { serverLevel = level; }
    void SetSecurityLevel(int level) { securityLevel = level; }
    void SetServerIgnoresCase(int on) { serverIgnoresCase = on; }
    void DisablePasswordSetting() { flags |= kDisablePasswordSetting; }

protected:
    // The local address of the connection, for a host name when the system has none.
    virtual bool ConnectionAddress(StrBuf& out) { (void)out; return false; }
    // The user or password changed: commands already sent were sent as someone else.
    virtual void CredentialsChanged() {}
    virtual void VersionChanged() {}

private:
    const char* Setting(const char* name);
    bool FillFrom(StrBuf& member, const char* name);
    bool LookUpTicket(const StrPtr& address, const StrPtr& user);
    void TakeTicketPassword(const StrPtr& lookupUser);
    void TakePasswordSetting();
    void BuildProtectedMap();
    std::vector<std::string> ProtectedNames();
    std::shared_ptr<const ClientProtected> SharedPlaces();
    // The map of protected files, built again when the settings were loaded again.
    PathMap& ProtectedMap();
    void AddSystemIgnoreEntry(PathMap* map, PathMap* defaults, const char* entry);
    bool InsideReal(const std::string& real, const StrPtr& list, bool* any);

    SettingsStore* settings;
    StrBuf charset, locale, client, clientPath, initRoot, tempPath, cwd, host, os, prog, version;
    StrBuf port, ticketKeyAddress, user, password, explicitPassword, lastTicketPort, lastTicketUser;
    StrBuf language, ticketFile, trustFile, ignoreFile, loginSso, zeroSync, altSync, portCharsetName;
    int cwdExplicit = 0;
    int flags = 0;
    int serverLevel = 0;
    int securityLevel = 0;
    int serverIgnoresCase = 0;
    PathMap* protectedMap = nullptr;
    int protectedLoadCount = -1;
    // How often the map was built: the places resolved from an older one are resolved again.
    int protectedBuilds = 0;
    ClientDirCache dirCache;
    // The places of the command this connection serves, taken with its fence.
    std::shared_ptr<const ClientProtected> fencePlaces;

};
