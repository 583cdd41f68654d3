// Client: one connection to a versioning server. It speaks with the settings it holds, runs
// commands whose callbacks reach the ClientUser handed to each command, and keeps up to three
// commands in flight. Owned by a ClientApi (or its creator); one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "client/clientholdjudge.h"
#include "client/clientsettings.h"
#include "rpc/rpc.h"
#include "rpc/rpcservice.h"
#include "support/handletable.h"
#include "support/strbuf.h"

class CharSetCvt;
class ChunkMap;
class CharSetCvtCache;
class ClientPeerPolicy;
class ClientUser;
class FileSys;
class SettingsStore;
class StrArray;
class StrBufDict;
class StrBufTreeIdx;

// The service and the store must exist before the Rpc and the settings are built on them.
struct ClientFoundation {
    explicit ClientFoundation(SettingsStore* given);
    ~ClientFoundation();
    ClientFoundation(const ClientFoundation&) = delete;
    ClientFoundation& operator=(const ClientFoundation&) = delete;

    RpcService rpcService;
    SettingsStore* store;
    bool ownsStore;
};

class Client : private ClientFoundation, public Rpc, public ClientSettings {
public:
    // A null store: the client makes its own and loads the configuration files.
    explicit Client(SettingsStore* store = nullptr);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Init(Error* e);
    void RunTag(const char* func, ClientUser* ui);
    void WaitTag(ClientUser* ui);
    void Run(const char* func, ClientUser* ui);
    // 1 when e failed or any command failed, else 0.
    int Final(Error* e);

    // -2 repeats another id: dialog and content as output, file names as content.
    void SetTrans(int output, int content, int fileNames, int dialog);
    void SetCharsetByName(const char* name, Error* e);
    void SetArgv(int argc, char* const* argv);
    // The command's own arguments (the Rpc's argument calls read the received message).
    StrBuf* GetCommandArgv(int i);
    int GetCommandArgc();
    void SetCommandVars();
    // Answers the server by invoking func with the received variables echoed back; a variable
    // named `answered` is not echoed, as the answer has set its own value.
    void Confirm(const StrPtr* func, const char* answered = nullptr);
    void ClearTransDicts();
    int ContentCharset();
    StrPtr* GetProtocol(const char* name);
    void SetProtocol(const char* name, const char* value);
    void SetProtocolText(const char* text);
    // Upper bound in milliseconds for each wait on the server; negative: net.maxwait.
    void SetMaxWaitMs(int ms) { maxWaitMs = ms; }
    // Off: what the connection learns (the port's character set) serves this client only and
    // is written to no settings file.
    void SetSavesSettings(bool on) { savesSettings = on; }
    // Off as well: no ticket is filed or removed and the trust file is not rewritten on a
    // replacement key (the "trust" command still records what it is told to).
    bool SavesSettings() const { return savesSettings; }
    // Not owned; null (the default) trusts every connection.
    void SetPeerPolicy(ClientPeerPolicy* policy) { peerPolicy = policy; }
    // Whether this connection may carry the user's credentials and programs' answers: the
    // policy's verdict, asked once per connection.
    bool ReachesUser();
    // Whether the "trust" command may record this connection's key.
    bool MayRecordKey();
    // The fence of the connection whose command this one serves (ClientSettings::TakeFence),
    // and with it that command's bound on each wait, whether it writes settings files, and the
    // policy that judges whether a connection reaches the user's side.
    void TakeFence(Client& from);

    // The user interface of the command being dispatched.
    ClientUser* GetUi() { return ring[head]; }
    StrDict* VarsDict() { return varsDict; }
    StrDict* FileNameDict() { return fileNameDict; }
    Error& TransErrors() { return transErrors; }
    HandleTable& Handles() { return handles; }
    // The judge of every act on an entry held for this connection's server.
    HoldJudge* ServerEntryJudge() { return &entryJudge; }
    // The server's chunk map of this message: the bytes of "chunkMap", else the variable assembled
    // under the handle that "chunkMapHandle" names (which goes with it). Null, with the reason in
    // e, when there is none or it is no valid map.
    std::unique_ptr<ChunkMap> ChunkMapFromVars(Error* e);
    // Between UTF-8 and the dialogue's character set; null when the dialogue is not translated.
    CharSetCvt* DialogCvt() { return dialogCvt; }
    CharSetCvt* DialogReverse() { return dialogReverse; }
    int GetErrors() const { return errors; }
    int GetFatals() const { return fatals; }
    int OutputCharset() const { return outputCharset; }
    bool IsTranslating() const { return translating != 0; }
    bool IsInitialized() const { return initialized != 0; }
    int XfilesLevel() const { return xfiles; }

    // What the handlers count and clear.
    void CountError() { ++errors; }
    void CountFatal() { ++fatals; }
    void ClearPromptAnswers() { lastPasswordDigest.Clear(); lastAnswer.Clear(); }
    // The digest of the last password typed at a digest prompt, and the last answer given.
    StrBuf& LastPasswordDigest() { return lastPasswordDigest; }
    StrBuf& LastAnswer() { return lastAnswer; }
    int ServerIgnoresCase() const { return noCase; }
    // A failure below fatal goes to the user and is counted; e is cleared.
    void HandlerError(Error* e);
    // The partial fstat variables waiting for the next complete record.
    void AddFstatPartial(StrDict* vars);
    StrBufTreeIdx* FstatPartial() { return fstatPartial; }
    void ClearFstatPartial();
    void SetPendingSyncTime(const StrPtr& t) { pendingSyncTime.Set(t); }
    StrBuf& PendingSyncTime() { return pendingSyncTime; }
    // Learned from the server's protocol message.
    void TakeProtocol();
    // The statistics report of "release", to the function the protocol message named.
    void ReportStats();
    const StrBuf& StatsFunc() const { return statsFunc; }
    void CountFileReceived(int64_t bytes) { ++recvFiles; recvBytes += bytes; }
    void CountBytesReceived(int64_t bytes) { recvBytes += bytes; }
    void CountFileSent() { ++sentFiles; }
    void CountBytesSent(int64_t bytes) { sentBytes += bytes; }
    int FilesSent() const { return sentFiles; }
    int64_t BytesSent() const { return sentBytes; }

    // Files the server names (defined with the file handlers). The type code of the server's
    // type text (1 for none); a file object for the path in variable pathVar, checked against
    // the client path and the protected files (null, the refusal reported, when it fails).
    static int ParseFileType(const StrPtr* text, Error* e);
    FileSys* OpenFileFromVars(const char* pathVar, const char* typeVar, Error* e);
    FileSys* MakeFileFor(const StrPtr& path, int type, const StrPtr* utf8bom, Error* e);
    // 0: from UTF-8 to the content character set, 1: back; null for none (owned by the client).
    CharSetCvt* GetContentConverter(int direction);
    // 0 unless the path is a directory, else the number of its entries: reached from the root
    // that admits it, as a server-named file is, and never through a link at its last name.
    int CountDirEntries(const StrPtr& path, Error* e);

    // As a dictionary the client writes the next outgoing message.
    void Store(const StrPtr& name, const StrPtr& value) override;
    int DebugPrefixIndex() override { return 0; }
    StrBufDict* ExtraVars(bool create);

protected:
    void CredentialsChanged() override { pipelineOk = 0; }

private:
    void Discover(Error* e);
    void AutoCharset(Error* e);
    bool CheckTrust(ClientUser* ui);
    void RunTrust(ClientUser* ui);
    bool AwaitsTrust();
    void ResetTrans();
    void ProgrammingError(ClientUser* ui, const char* what);
    void ReportDropped(ClientUser* ui);
    bool IsDropped();

    StrDict* varsDict;
    StrDict* fileNameDict;
    CharSetCvt* dialogCvt = nullptr;
    CharSetCvt* dialogReverse = nullptr;
    // The converters the translating dictionaries use; theirs to read, ours to delete.
    CharSetCvt* varsCvt = nullptr;
    CharSetCvt* fileNamesCvt = nullptr;
    int outputCharset = 0;
    int contentCharset = 0;
    int translating = 0;
    Error transErrors;
    int charsetAuto = 1;

    int xfiles = -1;
    int noCase = 0;
    int security = 0;
    int unicode = 0;
    int extensions = 1;
    StrBuf statsFunc;
    StrBuf protocolText;

    ClientUser* ring[4] = {};
    int head = 0;
    int tail = 0;
    int pipelineOk = 0;
    int trustChecked = 0;
    int connVarsSent = 0;
    int errors = 0;
    int fatals = 0;
    uint8_t finalized = 0;
    uint8_t initialized = 0;
    int maxWaitMs = -1;
    bool savesSettings = true;
    ClientPeerPolicy* peerPolicy = nullptr;
    // The policy's verdict on this connection: -1 not asked yet, else 0 or 1.
    int reachesUser = -1;
    int apiLevel = 100;
    int apiExplicit = 0;

    StrArray* args;
    // Before the handles: the files they hold are judged by it until they go.
    ClientHoldJudge entryJudge{ this };
    HandleTable handles;
    StrBufTreeIdx* fstatPartial = nullptr;
    StrBufDict* extraVars = nullptr;
    StrBuf pendingSyncTime;
    CharSetCvtCache* contentCvts = nullptr;
    StrBuf lastPasswordDigest, lastAnswer;
    int recvFiles = 0;
    int64_t recvBytes = 0;
    int sentFiles = 0;
    int64_t sentBytes = 0;

    friend class ClientApi;

public:
    int TrustChecked() const { return trustChecked; }
};
