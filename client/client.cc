/*
 * Carries a caller's commands to the server and dispatches what comes back until each command is
 * released. Init() connects, shakes hands and may ask the server which character set to use; Run()
 * is RunTag(), which sends, followed by WaitTag(), which dispatches; Final() says goodbye and sums
 * up the errors. Commands under way sit in a ring of four user objects between head and tail.
 * Variables go out through varsDict and fileNameDict, which are the client itself while nothing is
 * translated. Init() must come before any command, and after Final() commands are refused until
 * the next Init().
 */
#include "client/client.h"

#include <unistd.h>

#include <cstring>

#include "client/chunkmap.h"
#include "client/clientmsgs.h"
#include "client/clientpeerpolicy.h"
#include "client/clientrpcfunctions.h"
#include "client/clienttrust.h"
#include "client/clientuser.h"
#include "client/clientusernull.h"
#include "client/clientvarhandle.h"
#include "i18n/charsetapi.h"
#include "i18n/charsetcache.h"
#include "i18n/charsetcvt.h"
#include "i18n/transdict.h"
#include "net/msgs.h"
#include "support/interrupt.h"
#include "support/settingsstore.h"
#include "support/settingstable.h"
#include "support/strbuftree.h"
#include "support/strutil.h"
#include "support/vararray.h"

namespace {

// True as soon as one id in the error matches, wherever it stands; subsystem and subcode are
// compared first, then the text.
bool Holds(const Error& e, const MessageId& id)
{
    // A server of another build may number its messages differently; its text is the same,
    // though it may come as the dictionary form writes it, with the literal markers stripped.
    StrBuf stripped;
    StrUtil::StripLiteralMarkers(stripped, StrPtr(id.format));
    for (int i = 0; i < e.GetIdCount(); ++i) {
        const MessageId* m = e.GetId(i);
        if (m->Subsystem() == id.Subsystem() && m->SubCode() == id.SubCode())
            return true;
        if (m->format && (std::strcmp(m->format, id.format) == 0 || stripped == m->format))
            return true;
    }
    return false;
}

SettingsStore* OwnStore()
{
    SettingsStore* s = new SettingsStore;
    char cwd[4096];
    // If the current directory can't be had, or its path doesn't fit the buffer, the store is
    // still returned, just without a configuration loaded for it.
    if (getcwd(cwd, sizeof cwd))
        s->LoadConfig(StrPtr(cwd));
    return s;
}

} // namespace

// Client hands `store` to its ClientSettings base, so this base has to be initialized before that
// one. A store passed in stays the caller's; one made here is deleted with the client.
ClientFoundation::ClientFoundation(SettingsStore* given)
    : store(given ? given : OwnStore()), ownsStore(given == nullptr)
{
}

ClientFoundation::~ClientFoundation()
{
    if (ownsStore)
        delete store;
}

Client::Client(SettingsStore* given)
    : ClientFoundation(given), Rpc(&rpcService), ClientSettings(store), args(new StrArray)
{
    // Pointing at the client itself means "no translation". Code that deletes or clears these
    // dictionaries tests for it first, since otherwise it would delete or clear the client.
    varsDict = this;
    fileNameDict = this;
    rpcService.AddDispatcher(ClientRpcFunctions);
    rpcService.SetProtocol("cmpfile", StrPtr(""));
    rpcService.SetProtocol("altSync", StrPtr(""));
    rpcService.SetProtocol("client", StrPtr("100"));
}

Client::~Client()
{
    ResetTrans();
    delete args;
    delete fstatPartial;
    delete extraVars;
    delete contentCvts;
}

void Client::Init(Error* e)
{
    finalized = 0;
    errors = 0;
    connVarsSent = 0;
    // A new connection may lead to another server: its key is checked afresh, and so is
    // whether it reaches the user's side.
    trustChecked = 0;
    // -1 means the policy hasn't been asked yet; ReachesUser() turns it into 0 or 1.
    reachesUser = -1;
    // A set already known by name is applied before connecting. That clears charsetAuto, so
    // Discover() is skipped below; an unknown name leaves an error in e, and no connection is
    // tried.
    if (charsetAuto && GetCharset().Length())
        SetCharsetByName(GetCharset().Text(), e);
    if (extraVars && extraVars->GetVar("svrname"))
        if (StrPtr* ip = extraVars->GetVar("ipaddr"))
            Rpc::SetProtocol("ipaddr", *ip);
    if (SettingsTable::Value(TuneNetDeltaTransferMinsize))
        rpcService.SetProtocol("chunking", StrPtr(""));
    if (!e->Test())
        rpcService.SetEndpoint(GetPort().Text(), e);
    if (!e->Test())
        Connect(e);
    if (e->Test()) {
        e->AddMessage(MsgClient::ConnectFailed);
        return;
    }
    // A negative value means none was given and leaves the Rpc's own wait as it is.
    if (maxWaitMs >= 0)
        Rpc::SetMaxWait(maxWaitMs);
    // Has to be set before Discover(), whose Run() would otherwise be refused as a call before
    // Init().
    initialized = 1;
    DoHandshake(e);
    if (!e->Test() && charsetAuto)
        Discover(e);
}

void Client::TakeFence(Client& from)
{
    ClientSettings::TakeFence(from);
    maxWaitMs = from.maxWaitMs;
    savesSettings = from.savesSettings;
    // A worker's connection is judged on its own, by the same policy, before it speaks for the user.
    peerPolicy = from.peerPolicy;
}

// Asks the server what it is; a server that does not know the question is no failure.
void Client::Discover(Error* e)
{
    // Run() returns no error, so the user object is given e, and the branches below read the
    // outcome from there.
    ClientUserNULL quiet(e);
    SetVar("prog", GetProg());
    // WaitTag() sets pipelineOk to 1 after a command. Putting the old value back keeps the
    // question from counting as the first command, so the first real one is still waited for.
    int savedPipeline = pipelineOk;
    pipelineOk = 0;
    Run("discover", &quiet);
    pipelineOk = savedPipeline;
    if (Holds(*e, MsgClient::UnknownCommand)) {
        e->Clear();
        // RunTag() and the handlers may have counted the failed question; left standing, that
        // count would make Final() return 1 for a session without a failed command.
        errors = 0;
    } else if (Holds(*e, MsgNet::TrustKeyChanged) || Holds(*e, MsgNet::TrustKeyUnknown) ||
               Holds(*e, MsgNet::CertInvalid) || Holds(*e, MsgNet::CertChainInvalid)) {
        // The first real command reports an untrusted server again.
        e->Clear();
        errors = 0;
    } else if (e->Test()) {
        Final(e);
    } else if (charsetAuto) {
        AutoCharset(e);
        if (e->Test())
            Final(e);
    }
}

void Client::AutoCharset(Error* e)
{
    // unicode is what TakeProtocol() noted from the server: 1 gives "auto", 0 gives "none".
    const char* value = unicode ? "auto" : "none";
    SetCharset(value);
    // The next connection to this port starts in the set found now, without asking again. A
    // save that cannot be made (no enviro file, a set-user-id process) costs only the question.
    if (savesSettings && GetPortCharsetName().Length())
        GetSettings()->Save(GetPortCharsetName().Text(), value, e);
    // Drops the outcome of the save, so that what e holds on return comes from SetCharsetByName()
    // alone.
    e->Clear();
    errors = 0;
    SetCharsetByName(value, e);
}

void Client::SetCharsetByName(const char* name, Error* e)
{
    // Cleared even when the name turns out to be unknown, so a bad name doesn't lead to a question
    // to the server. A null e makes that case silent.
    charsetAuto = 0;
    int id = CharSetApi::Lookup(name);
    if (id >= 0)
        SetTrans(id, -2, -2, -2);
    else if (e)
        e->AddMessage(MsgClient::UnknownCharset).AddArg(name);
}

void Client::ResetTrans()
{
    // Both pointers may name one dictionary, so fileNameDict is compared with varsDict while that
    // is still intact, and a shared one is deleted once. The dictionaries go before the converters
    // they were built on.
    if (fileNameDict != this && fileNameDict != varsDict)
        delete fileNameDict;
    if (varsDict != this)
        delete varsDict;
    varsDict = this;
    fileNameDict = this;
    delete dialogCvt;
    delete dialogReverse;
    dialogCvt = dialogReverse = nullptr;
    delete varsCvt;
    delete fileNamesCvt;
    varsCvt = fileNamesCvt = nullptr;
    translating = 0;
    outputCharset = contentCharset = 0;
}

void Client::SetTrans(int output, int content, int fileNames, int dialog)
{
    // -2 means "same as": dialog and content follow output, fileNames follows content. Content has
    // to be settled before fileNames: SetTrans(5, -2, -2, 3) gives content 5, fileNames 5 and
    // dialog 3.
    if (dialog == -2)
        dialog = output;
    if (content == -2)
        content = output;
    if (fileNames == -2)
        fileNames = content;
    charsetAuto = 0;
    // Frees the dictionaries and converters of an earlier call, which the assignments below would
    // otherwise leak.
    if (translating)
        ResetTrans();
    if (!output && !content && !fileNames && !dialog) {
        contentCharset = 0;
        CharSetApi::SetCurrentCharSet(0);
        return;
    }
    translating = 1;
    // The settings learn the set before LoadConfig() below reads the configuration again.
    GetSettings()->SetCharSet(fileNames);
    contentCharset = content;
    outputCharset = output;
    CharSetApi::SetCurrentCharSet(fileNames);
    // A directory the user set explicitly is kept. Otherwise it is emptied, and the configuration
    // is loaded for what GetCwd() yields with the new set in force.
    if (!IsCwdExplicit()) {
        SetCwdNoReload("");
        GetSettings()->LoadConfig(GetCwd());
    }
    CharSetCvt* cvt = output ? CharSetCvt::MakeConverter(CharSetApi::UTF_8, output) : nullptr;
    // Without a converter varsDict stays the client itself, yet translating remains 1, so
    // SetCommandVars() still announces the set.
    if (cvt) {
        varsCvt = cvt;
        varsDict = new TransDict(this, cvt, &transErrors);
        if (fileNames == output)
            fileNameDict = varsDict;
    }
    // Reached when file names use another set than the output, or when the output has no
    // converter: output 0 with fileNames 3 leaves varsDict untranslated and gives file names a
    // dictionary of their own.
    if (fileNameDict == this && fileNames) {
        if ((fileNamesCvt = CharSetCvt::MakeConverter(CharSetApi::UTF_8, fileNames)))
            fileNameDict = new TransDict(this, fileNamesCvt, &transErrors);
    }
    if (dialog) {
        dialogCvt = CharSetCvt::MakeConverter(CharSetApi::UTF_8, dialog);
        dialogReverse = dialogCvt ? dialogCvt->MakeReverse() : nullptr;
    }
}

void Client::SetArgv(int argc, char* const* argv)
{
    args->Clear();
    CharSetCvt* cvt = varsDict != this ? CharSetCvt::MakeConverter(CharSetApi::UTF_8, outputCharset)
                                       : nullptr;
    for (int i = 0; i < argc; ++i) {
        StrBuf* a = args->Put();
        if (!cvt) {
            a->Set(argv[i]);
            continue;
        }
        int len = 0;
        const char* out = cvt->ConvertOwned(argv[i], int(std::strlen(argv[i])), &len);
        // A word that can't be converted is kept as "?" instead of being dropped, so the indexes
        // of GetCommandArgv() still agree with argv.
        if (out)
            a->Set(StrPtr(out, len));
        else
            a->Set("?");
    }
    delete cvt;
    // The dictionary gets the words as the caller passed them, not the converted copies.
    varsDict->SetArgv(argc, argv);
}

StrBuf* Client::GetCommandArgv(int i) { return i >= 0 && i < args->Count() ? args->Get(i) : nullptr; }
int Client::GetCommandArgc() { return args->Count(); }

void Client::ProgrammingError(ClientUser* ui, const char* what)
{
    Error e;
    e.AddMessage(MsgClient::ProgrammingError).AddArg(what);
    if (ui)
        ui->ReportError(&e);
    // Counted even when there is no user object to tell, so Final() returns 1 for the misuse.
    ++errors;
}

void Client::RunTag(const char* func, ClientUser* ui)
{
    if (finalized || !initialized) {
        ProgrammingError(ui, finalized ? "RunTag() after Final()" : "RunTag() before Init()");
        return;
    }
    // Sent once per connection, with the first command; Init() resets the flag.
    if (!connVarsSent) {
        connVarsSent = 1;
        if (!GetInitRoot().Length())
            Rpc::SetProtocol("host", GetHost());
        Rpc::SetProtocol("port", GetPort());
    }
    // The slot is filled now, but tail moves only after the command is sent. A return before that
    // leaves nothing for WaitTag() to wait for, and the next command reuses the slot. With the
    // ring empty, this is also the ring[head] that SetCommandVars() asks about progress.
    ring[tail] = ui;
    if (ui) {
        ui->SetClient(this);
        ui->SetSettings(GetSettings());
        if (outputCharset)
            ui->UseCharSet(outputCharset);
    }
    // Handled ahead of CheckTrust(), which would refuse the very command that establishes trust.
    if (func && std::strcmp(func, "trust") == 0) {
        RunTrust(ui);
        return;
    }
    if (!CheckTrust(ui))
        return;
    SetVar("prog", GetProg());
    SetCommandVars();
    StrBuf name("user-");
    name.Append(func ? func : "help");
    InvokeDuplex(name.Text());
    // One slot stays free, because head == tail means an empty ring. With head 0 and tail 3, three
    // commands are under way and this is the fourth: next is 0, so the oldest is finished before
    // tail moves onto its slot.
    int next = (tail + 1) % 4;
    if (next == head)
        WaitTag(ring[next]);
    tail = next;
    // Until one command has completed, nothing is overlapped: the command just sent is waited for
    // here.
    if (!pipelineOk)
        WaitTag(nullptr);
}

// Runs locally: the command's words travel the way a server's message would, looped back.
void Client::RunTrust(ClientUser* ui)
{
    Error e;
    LoopbackMessage(&e);
    ClientUser fallback;
    // ClientTrust gets a user object even if the caller gave none; an error is then counted but
    // not reported.
    if (!e.Test())
        ClientTrust(this, ui ? ui : &fallback).Run(&e);
    if (e.Test()) {
        ++errors;
        if (ui)
            ui->ReportMessage(&e);
    }
}

// Nothing reaches a TLS server before its key has passed the trust file (or its certificate
// has vouched for it); a refusal names the command that establishes trust.
bool Client::CheckTrust(ClientUser* ui)
{
    // Only success is remembered, and only until the next Init(); after a refusal the next command
    // checks again.
    if (trustChecked)
        return true;
    Error e;
    CheckServerTrust(&e, GetTrustFile(), savesSettings);
    if (e.Test()) {
        e.AddArg("tq trust");
        if (ui)
            ui->ReportMessage(&e);
        ++errors;
        Rpc::Clear();
        return false;
    }
    trustChecked = 1;
    return true;
}

bool Client::ReachesUser()
{
    if (!peerPolicy)
        return true;
    // The policy is asked once per connection and its answer kept. Without a policy the answer is
    // yes.
    if (reachesUser < 0)
        reachesUser = peerPolicy->ReachesUser(*this) ? 1 : 0;
    return reachesUser != 0;
}

bool Client::MayRecordKey() { return !peerPolicy || peerPolicy->MayRecordKey(*this); }

// A TLS server that has not passed the trust check gets nothing, not even the goodbye.
bool Client::AwaitsTrust()
{
    if (trustChecked)
        return false;
    // An empty fingerprint means the peer has shown no key, so there is nothing to wait for and
    // Final() may send its goodbye.
    StrBuf fingerprint;
    GetPeerFingerprint(fingerprint);
    return fingerprint.Length() > 0;
}

void Client::SetCommandVars()
{
    varsDict->SetVar("client", GetClient());
    // Paths go through fileNameDict and names such as the user's through varsDict, as the two may
    // convert to different sets; values that need no conversion are set directly.
    fileNameDict->SetVar("cwd", GetCwd());
    // Once a conversion error is on record and the dictionaries differ, the path is set through
    // varsDict as well.
    if (transErrors.Test() && fileNameDict != varsDict)
        varsDict->SetVar("cwd", GetCwd());
    if (GetInitRoot().Length()) {
        fileNameDict->SetVar("initroot", GetInitRoot());
        if (transErrors.Test() && fileNameDict != varsDict)
            varsDict->SetVar("initroot", GetInitRoot());
    } else {
        SetVar("host", GetHost());
    }
    if (GetLanguage().Length())
        varsDict->SetVar("language", GetLanguage());
    SetVar("os", GetOs());
    SetVar("locale", GetLocale());
    varsDict->SetVar("user", GetUser());
    // With translation on, the content set is announced together with the unicode flag; otherwise
    // the locale's set is sent, if one is recognized.
    if (translating) {
        SetVar("unicode", StrPtr(""));
        SetVar("charset", contentCharset);
    } else if (int id = CharSetApi::FromLocale()) {
        SetVar("charset", id);
    }
    SetVar("utf8bom", int(SettingsTable::Value(TuneFilesysUtf8bom)));
    SetVar("clientCase", CaseMode);
    if (ring[head])
        if (int p = ring[head]->ShowsProgress())
            SetVar("progress", p);
}

bool Client::IsDropped()
{
    if (RecvError().Test())
        return true;
    // A receive error ends the matter at once, but a send error waits until nothing sent is
    // outstanding, as replies to earlier messages may still arrive.
    if (GetFlow().sentOutstanding)
        return false;
    return SendError().Test();
}

void Client::ReportDropped(ClientUser* ui)
{
    Error& why = SendError().Test() ? SendError() : RecvError();
    if (Holds(why, MsgNet::ReceiveInterrupted))
        return;
    // The user object gets a copy, so the connection's own error is still there for Final() to
    // return.
    Error copy;
    copy = why;
    ui->ReportMessage(&copy);
}

// Finishes commands from the oldest on. With a ui it stops after the first command of that object;
// with null, or a ui that isn't in the ring, it goes on until the ring is empty.
void Client::WaitTag(ClientUser* ui)
{
    if (finalized) {
        ProgrammingError(ui, "WaitTag() after Final()");
        return;
    }
    while (head != tail) {
        // Where the protected files are is taken as the command starts, before the server has
        // said anything, not at its first check, when a local change may be under way.
        ProtectedPlaces();
        DispatchUntilRelease();
        // The directories held for one command are not trusted by the next.
        DirCache().Clear();
        pipelineOk = 1;
        ClientUser* u = ring[head];
        if (u && IsDropped())
            ReportDropped(u);
        // Called for a dropped command too, after the drop has been reported, so each command with
        // a user object gets its end signalled.
        if (u)
            u->CommandDone();
        head = (head + 1) % 4;
        if (ui && u == ui)
            break;
    }
}

void Client::Run(const char* func, ClientUser* ui)
{
    // Commands run without a user interface of the caller's still need one to report to.
    ClientUserNULL silent;
    if (!ui)
        ui = &silent;
    if (finalized) {
        ProgrammingError(ui, "Run() after Final()");
        return;
    }
    // Interrupts are held back only while RunTag() starts a sync; they are let through again
    // before the wait below.
    bool sync = func && std::strcmp(func, "sync") == 0;
    if (sync)
        InterruptHandlers::Block();
    RunTag(func, ui);
    if (sync)
        InterruptHandlers::Unblock();
    WaitTag(nullptr);
    // `silent` dies with this call, while WaitTag() leaves finished slots filled. SetCommandVars()
    // reads ring[head] later, so a pointer to it must not stay behind.
    for (ClientUser*& slot : ring)
        if (slot == &silent)
            slot = nullptr;
}

int Client::Final(Error* e)
{
    // Set first, so that from here on RunTag(), Run() and WaitTag() refuse to work.
    finalized = 1;
    initialized = 0;
    if (Transport()) {
        if (!AwaitsTrust())
            SendRelease2();
        Disconnect();
    }
    // An error the caller already holds is kept; otherwise a send error is preferred to a receive
    // error, and both to an unsent message.
    if (!e->Test()) {
        if (SendError().Test())
            *e = SendError();
        else if (RecvError().Test())
            *e = RecvError();
        else if (UnsentError().Test())
            *e = UnsentError();  // a message too big to send lost its command's work
    }
    if (e->Test())
        return 1;
    // Errors already reported to the user still count: one failed handler leaves e empty, yet the
    // result is 1.
    return errors ? 1 : 0;
}

void Client::Confirm(const StrPtr* func, const char* answered)
{
    if (GetPeerLevel() <= 5)
        SetCommandVars();
    if (!answered) {
        CopyReceivedVars();
    } else {
        // Sends back what was received except func, data and the answered variable, whose received
        // value would otherwise replace the answer.
        StrPtr name, value;
        for (int i = 0; Rpc::GetAt(i, &name, &value); ++i)
            if (!(name == "func") && !(name == "data") && !(name == answered))
                Rpc::Store(name, value);
    }
    StrBuf name(*func);
    InvokeDuplex(name.Text());
}

void Client::ClearTransDicts()
{
    // The client itself is never cleared here, as that would hit its own variables, and a shared
    // dictionary is cleared once.
    if (varsDict != this)
        varsDict->Clear();
    if (fileNameDict != this && fileNameDict != varsDict)
        fileNameDict->Clear();
}

int Client::ContentCharset()
{
    // A charset variable in the current message takes precedence over the set chosen by
    // SetTrans().
    if (StrPtr* c = GetVar("charset"))
        return int(StrPtr::ParseInteger(c->Text()));
    return contentCharset;
}

StrPtr* Client::GetProtocol(const char* name)
{
    int value;
    if (!std::strcmp(name, "server2") || !std::strcmp(name, "server"))
        value = GetPeerLevel();
    else if (!std::strcmp(name, "nocase") && noCase)
        value = noCase;
    else if (!std::strcmp(name, "security"))
        value = security;
    else if (!std::strcmp(name, "unicode"))
        value = unicode;
    else if (!std::strcmp(name, "extensionsEnabled"))
        value = extensions;
    else
        return nullptr;
    // The result points into one member buffer that the next call overwrites, so a caller needing
    // two values must copy the first.
    protocolText.Clear();
    protocolText.AppendInt(value);
    return &protocolText;
}

void Client::SetProtocol(const char* name, const char* value)
{
    // The first api value fixes apiLevel; later ones still reach rpcService but leave the level
    // alone.
    if (!std::strcmp(name, "api") && !apiExplicit) {
        apiLevel = int(StrPtr::ParseInteger(value));
        apiExplicit = 1;
    }
    rpcService.SetProtocol(name, StrPtr(value));
}

void Client::SetProtocolText(const char* text)
{
    // Splits at the first '=': "a=b=c" sets a to "b=c", and a text without '=' sets an empty
    // value.
    const char* eq = std::strchr(text, '=');
    StrBuf name(eq ? StrPtr(text, int(eq - text)) : StrPtr(text));
    SetProtocol(name.Text(), eq ? eq + 1 : "");
}

void Client::Store(const StrPtr& name, const StrPtr& value)
{
    // Removed so that the dictionary can't go on answering with a conversion of the old value.
    if (varsDict != this)
        varsDict->Remove(name);
    Rpc::Store(name, value);
}

StrBufDict* Client::ExtraVars(bool create)
{
    if (!extraVars && create)
        extraVars = new StrBufDict;
    return extraVars;
}

void Client::HandlerError(Error* e)
{
    // A fatal error stays in e: the dispatcher ends the command with it.
    if (!e->Test() || e->GetSeverity() >= E_FATAL)
        return;
    // A lesser error is counted, reported and cleared, so the command goes on and Final() still
    // returns 1.
    ++errors;
    if (ClientUser* ui = GetUi())
        ui->ReportError(e);
    e->Clear();
    ClearPromptAnswers();
}

void Client::AddFstatPartial(StrDict* vars)
{
    // Fields gather over several calls until ClearFstatPartial() drops them; the tree is made with
    // the first.
    if (!fstatPartial)
        fstatPartial = new StrBufTreeIdx;
    StrPtr name, value;
    // The name of the function that carried the record is no field of it.
    for (int i = 0; vars->GetAt(i, &name, &value); ++i)
        if (!(name == StrPtr("func")))
            fstatPartial->SetVar(name, value);
}

void Client::ClearFstatPartial()
{
    delete fstatPartial;
    fstatPartial = nullptr;
}

void Client::TakeProtocol()
{
    StrPtr* v;
    if ((v = GetVar("xfiles")))
        xfiles = int(StrPtr::ParseInteger(v->Text()));
    // server2 is preferred, and server is read only in its absence.
    if ((v = GetVar("server2")) || (v = GetVar("server")))
        SetPeerLevel(int(StrPtr::ParseInteger(v->Text())));
    if ((v = GetVar("security")))
        security = int(StrPtr::ParseInteger(v->Text()));
    // For nocase and unicode presence alone counts, whatever the value, and a message without them
    // doesn't reset the flags.
    if (GetVar("nocase"))
        noCase = 1;
    if (GetVar("unicode"))
        unicode = 1;
    v = GetVar("extensionsEnabled");
    // Absence means 1 here, so a server has to send 0 to turn this off.
    extensions = v ? int(StrPtr::ParseInteger(v->Text())) : 1;
    v = GetVar("clientStatsFunc");
    statsFunc.Set(v ? *v : StrPtr(""));
}

void Client::ReportStats()
{
    if (recvFiles > 0)
        SetVar("recvFileCount", recvFiles);
    if (recvBytes > 0)
        SetVar("recvFileBytes", (long long)recvBytes);
    if (recvFiles || recvBytes)
        InvokeDuplex(statsFunc.Text());
    // Zeroed after each report, so the next one covers only what arrived since.
    recvFiles = 0;
    recvBytes = 0;
}

std::unique_ptr<ChunkMap> Client::ChunkMapFromVars(Error* e)
{
    auto map = std::make_unique<ChunkMap>();
    if (StrPtr* bytes = GetVar("chunkMap")) {
        map->CopyBuf(*bytes, e);
    } else if (StrPtr* name = GetVar("chunkMapHandle")) {
        StrBuf handle(*name);
        // A handle of another kind gives null just as an unknown one does; NoSuch is set only if
        // the lookup left no error of its own.
        auto* held = dynamic_cast<ClientVarHandle*>(handles.Get(handle, e));
        if (!held) {
            if (!e->Test())
                e->Set(MsgHandle::NoSuch) << handle;
            return nullptr;
        }
        if (held->failed)
            e->Set(MsgClient::OutOfBounds);
        else
            map->CopyBuf(held->buffer, e);
        // The handle is used up by this call, even if it failed. That is possible because
        // CopyBuf() gave the map bytes of its own.
        delete held;
    } else {
        GetRequiredVar("chunkMap", e);
    }
    // A map that fails its validation is dropped, so a caller gets either a verified map or null
    // with e set.
    if (e->Test())
        return nullptr;
    return map;
}
