// ClientApi: what a program holds to speak to a versioning server: settings, Init, commands
// through Run or RunTag/WaitTag, Final. As a dictionary it reads the variables of the message
// being handled and sets those of the next outgoing one. One thread at a time.
#pragma once

#include "client/client.h"
#include "client/clientmsgs.h"
#include "support/strdict.h"

class ClientUser;
class KeepAlive;
class SettingsStore;

// Nearly all calls go straight to the Client behind it, which holds the settings, variables and
// protocol state. The object itself keeps just the default user interface, the ownership flag, the
// extension flag and the caller text.
class ClientApi : public StrDict {
public:
    ClientApi();
    explicit ClientApi(SettingsStore* store);
    explicit ClientApi(ClientUser* ui);
    // Wraps a client that the caller keeps.
    explicit ClientApi(Client* client);
    ~ClientApi() override;
    // Copying is barred because two objects with ownsClient set would both delete the same Client.
    ClientApi(const ClientApi&) = delete;
    ClientApi& operator=(const ClientApi&) = delete;

    // The dictionary has no storage of its own: lookups, stores and the count all go to the
    // Client's VarsDict, fetched anew on each call.
    StrPtr* Lookup(const StrPtr& name) override { return client->VarsDict()->GetVar(name); }
    void Store(const StrPtr& name, const StrPtr& value) override { client->VarsDict()->SetVar(name, value); }
    int Count() override { return client->VarsDict()->Count(); }

    void SetUi(ClientUser* ui) { defaultUi = ui; }
    void Init(Error* e) { client->Init(e); }
    // Uses the interface from the constructor or SetUi; with neither, the Client is handed null.
    void Run(const char* func) { client->Run(func, defaultUi); }
    void Run(const char* func, ClientUser* ui) { client->Run(func, ui); }
    void RunTag(const char* func, ClientUser* ui) { client->RunTag(func, ui); }
    // The default interface is not filled in here: without an argument the Client gets null, even
    // after SetUi.
    void WaitTag(ClientUser* ui = nullptr) { client->WaitTag(ui); }
    int Final(Error* e) { return client->Final(e); }
    int Dropped();
    int GetErrors() const { return client->GetErrors(); }
    // 0 stands for no translation, so the output charset is asked for only while the Client is
    // translating.
    int GetTrans() const { return client->IsTranslating() ? client->OutputCharset() : 0; }
    int IsTranslating() const { return client->IsTranslating() ? 1 : 0; }
    void SetTrans(int output, int content = -2, int fileNames = -2, int dialog = -2)
    {
        client->SetTrans(output, content, fileNames, dialog);
    }
    void SetArgv(int argc, char* const* argv) { client->SetArgv(argc, argv); }
    void SetVarText(const char* text) { client->SetNameValue(text); }
    // Passing true has the dictionary made when there is none yet, so the result is used without a
    // test. GetExtraVar passes false and must allow for null.
    void SetExtraVar(const StrPtr& name, const StrPtr& value) { client->ExtraVars(true)->SetVar(name, value); }
    StrPtr* GetExtraVar(const StrPtr& name);
    void SetProtocol(const char* name, const char* value) { client->SetProtocol(name, value); }
    // The form without a value goes directly to the Client's rpcService, not through
    // Client::SetProtocol.
    void SetProtocol(const char* name) { client->rpcService.SetProtocol(name, StrPtr("")); }
    void SetProtocolText(const char* text) { client->SetProtocolText(text); }
    StrPtr* GetProtocol(const char* name) { return client->GetProtocol(name); }
    void SetBreak(KeepAlive* k) { client->SetKeepAlive(k); }
    KeepAlive* GetBreak() { return client->GetKeepAlive(); }
    // Milliseconds for each wait on the server (negative: the net.maxwait tunable).
    void SetMaxWait(int ms) { client->SetMaxWaitMs(ms); }
    int GetApiLevel() const { return client->apiLevel; }
    Error& GetTransErrors() { return client->TransErrors(); }
    SettingsStore* GetSettings() { return client->GetSettings(); }
    // The text is copied and stays in this object; the Client is not told of it.
    void SetCallerText(const StrPtr& t) { callerText.Set(t); }
    const StrPtr& GetCallerText() const { return callerText; }
    void DisablePasswordSetting() { client->DisablePasswordSetting(); }

    // Settings: see ClientSettings.
    void SetPort(const char* v) { client->SetPort(v); }
    void SetUser(const char* v) { client->SetUser(v); }
    void SetClient(const char* v) { client->SetClient(v); }
    void SetHost(const char* v) { client->SetHost(v); }
    void SetCwd(const char* v) { client->SetCwd(v); }
    void SetPassword(const char* v) { client->SetPassword(v); }
    void SetCharset(const char* v) { client->SetCharset(v); }
    void SetLanguage(const char* v) { client->SetLanguage(v); }
    void SetProg(const char* v) { client->SetProg(v); }
    void SetVersion(const char* v) { client->SetVersion(v); }
    void SetTicketFile(const char* v) { client->SetTicketFile(v); }
    void SetTrustFile(const char* v) { client->SetTrustFile(v); }
    const StrPtr& GetPort() { return client->GetPort(); }
    const StrPtr& GetUser() { return client->GetUser(); }
    // Returns the client setting, a text; GetClient below returns the Client object.
    const StrPtr& GetClientName() { return client->GetClient(); }
    const StrPtr& GetHost() { return client->GetHost(); }
    const StrPtr& GetCwd() { return client->GetCwd(); }

    // Scripting extensions are not part of this build.
    void SetExtension(void*, Error* e, int) { e->AddMessage(MsgClient::NoExtensions); }
    // Adds the message on every call, whatever the extension flag says.
    void CheckExtension(Error* e) { e->AddMessage(MsgClient::NoExtensions); }
    void ClearExtensionFlag() { extensionFlag = 0; }
    int GetExtensionFlag() const { return extensionFlag; }
    // The flag is plain storage for the caller: 1 after this call, 0 after ClearExtensionFlag. No
    // method here acts on it.
    void MarkExtensionFlag() { extensionFlag = 1; }

    // Ownership does not pass to the caller: when ownsClient is set, the pointer is dead once this
    // object is destroyed.
    Client* GetClient() { return client; }

private:
    // Used without a null test throughout, so a wrapped Client must be a real one and outlive the
    // calls made through this object.
    Client* client;
    // Borrowed: the destructor leaves it alone, so it must stay valid while Run may use it.
    ClientUser* defaultUi = nullptr;
    // Stays 1 for the constructors that make a Client; the wrapping one sets 0, which keeps the
    // destructor from deleting the caller's object.
    int ownsClient = 1;
    int extensionFlag = 0;
    StrBuf callerText;
};
