/*
 * Maps the function names a server may call to handlers, and implements the small ones: output,
 * messages, prompts for input, acknowledgements, ping and the end of dispatch. The handlers here
 * that read variables first drop the translation dictionaries, then take what they need from the
 * Client, raw or through VarsDict, and pass it to the user interface if there is one. Those that
 * owe the server an answer copy the callback name before they set answer variables. Fstat records
 * build up in the Client across calls until they are written or another output handler discards
 * them.
 */
#include "client/clientrpcfunctions.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "client/client.h"
#include "client/clientaltsync.h"
#include "client/clientcheckfile.h"
#include "client/clientchunks.h"
#include "client/clientedit.h"
#include "client/clientfiles.h"
#include "client/clientlogin.h"
#include "client/clientmatch.h"
#include "client/clientmergehandlers.h"
#include "client/clientmsgs.h"
#include "client/clientprogress.h"
#include "client/clientreconcile.h"
#include "client/clientresolve.h"
#include "client/clientsend.h"
#include "client/clientuser.h"
#include "client/clientvarhandle.h"
#include "client/threadedtransfer.h"
#include "client/zerosync.h"
#include "i18n/charsetapi.h"
#include "i18n/charsetcvt.h"
#include "i18n/transdict.h"
#include "support/error.h"
#include "support/strbuftree.h"

namespace {

// The cast is unchecked: these handlers may be dispatched only on an Rpc that is a Client.
Client* C(Rpc* rpc) { return static_cast<Client*>(rpc); }

// Output handlers drop translated copies of the last message and a partial fstat record.
Client* BeginOutput(Rpc* rpc)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    c->ClearFstatPartial();
    return c;
}

void OutputError(Rpc* rpc, Error* e)
{
    Client* c = BeginOutput(rpc);
    StrPtr* data = c->VarsDict()->GetRequiredVar("data", e);
    if (!data)
        return;
    // The error is counted even when there is no user interface to show it; a "warning" variable,
    // whatever its value, keeps it out of the count.
    if (!c->GetVar("warning"))
        c->CountError();
    StrBuf text(*data);
    if (ClientUser* ui = c->GetUi())
        ui->TryWriteError(text.Text());
}

void OutputInfo(Rpc* rpc, Error* e)
{
    Client* c = BeginOutput(rpc);
    StrPtr* data = c->VarsDict()->GetRequiredVar("data", e);
    if (!data)
        return;
    StrPtr* level = c->GetVar("level");
    // Only the first character of the level is used, so "12" gives '1'; a missing or empty level
    // gives '0'.
    char l = level && level->Length() ? level->Text()[0] : '0';
    StrBuf text(*data);
    if (ClientUser* ui = c->GetUi())
        ui->TryWriteInfo(l, text.Text());
}

void OutputText(Rpc* rpc, Error* e)
{
    Client* c = BeginOutput(rpc);
    StrPtr* trans = c->GetVar("trans");
    // With "trans" set to "no" the data is read straight from the message; otherwise it comes
    // through VarsDict, like the other text output.
    StrDict* from = trans && *trans == "no" ? static_cast<StrDict*>(c) : c->VarsDict();
    StrPtr* data = from->GetRequiredVar("data", e);
    if (!data)
        return;
    if (ClientUser* ui = c->GetUi())
        ui->TryWriteText(data->Text(), data->Length());
}

void OutputBinary(Rpc* rpc, Error* e)
{
    Client* c = BeginOutput(rpc);
    // Read from the Client itself and not through VarsDict, since binary data must not pass
    // through a character set conversion.
    StrPtr* data = c->GetRequiredVar("data", e);
    if (!data)
        return;
    if (ClientUser* ui = c->GetUi())
        ui->TryWriteBinary(data->Text(), data->Length());
}

void HandleError(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* data = c->VarsDict()->GetRequiredVar("data", e);
    if (!data)
        return;
    Error reported;
    reported.ReadWireV1(*data);
    // Rebuild makes the error own its formats, which until then point into the server's message.
    reported.Rebuild();
    if (reported.GetSeverity() > E_WARN)
        c->CountError();
    if (ClientUser* ui = c->GetUi())
        ui->ReportError(&reported);
    // Prepared prompt answers are dropped whatever the severity, unlike in Message, which keeps
    // them for plain information.
    c->ClearPromptAnswers();
}

bool IsSaved(const Error& m)
{
    // Only the first id decides; a message without ids does not match.
    const MessageId* first = m.GetIdCount() ? m.GetId(0) : nullptr;
    return first && first->Subsystem() == 6 && first->SubCode() == 226;
}

void Message(Rpc* rpc, Error*)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    Error m;
    // A converter is made only when the client translates and has an output character set. Without
    // one, the message is read unconverted in the else branch below.
    CharSetCvt* cvt = c->IsTranslating() && c->OutputCharset()
                          ? CharSetCvt::MakeConverter(CharSetApi::UTF_8, c->OutputCharset())
                          : nullptr;
    if (cvt) {
        Error ignored;
        TransDictQues dict(c, cvt, &ignored);
        m.ReadFromDict(&dict);
        // Has to run while dict is still in scope, because the message may point into the
        // converted text until it owns its formats.
        m.Rebuild();
    } else {
        m.ReadFromDict(c);
        m.Rebuild();
    }
    // The dictionary that used the converter has already gone out of scope; deleting null is
    // harmless when none was made.
    delete cvt;
    if (m.GetSeverity() > E_WARN)
        c->CountError();
    ClientUser* ui = c->GetUi();
    if (ui)
        ui->ReportMessage(&m);
    // The limit is lower than the one for counting: a warning drops the prompt answers but does
    // not count as an error.
    if (m.GetSeverity() > E_INFO)
        c->ClearPromptAnswers();
    // The program runs with the server's words: only for a server on the user's own side.
    if (m.GetSeverity() != E_EMPTY && IsSaved(m) && c->GetVar("zerosync") && c->ReachesUser()) {
        // A separate error keeps a failure of this run apart from the server's message; it is
        // reported on its own and does not reach the dispatcher.
        Error z;
        if (ui)
            ui->RunZeroSync(c, &z);
        else
            ZeroSync::Run(c, &z);
        if (z.Test() && ui)
            ui->ReportMessage(&z);
    }
}

void ErrorPause(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* data = c->VarsDict()->GetRequiredVar("data", e);
    if (!data)
        return;
    StrBuf text(*data);
    if (ClientUser* ui = c->GetUi())
        ui->PauseOnError(text.Text(), e);
    // Called after the pause whether or not it failed, so an error the user interface put into e
    // is dealt with here.
    c->HandlerError(e);
}

void InputData(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* confirm = c->GetRequiredVar("confirm", e);
    if (!confirm)
        return;
    // Copied before "data" is set, as the answer's variables may replace the message that holds
    // the callback name.
    StrBuf answer(*confirm);
    StrBuf data;
    if (ClientUser* ui = c->GetUi())
        ui->ReadInput(&data, e);
    // When the input cannot be read the server gets no confirm; the error goes to HandlerError
    // instead.
    if (e->Test()) {
        c->HandlerError(e);
        return;
    }
    c->VarsDict()->SetVar("data", data);
    c->Confirm(&answer);
}

void OpenUrl(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* url = c->GetRequiredVar("url", e);
    if (!url)
        return;
    StrBuf u(*url);
    if (strncasecmp(u.Text(), "http://", 7) != 0 && strncasecmp(u.Text(), "https://", 8) != 0) {
        e->AddMessage(MsgClient::UrlProtocol);
    } else if (ClientUser* ui = c->GetUi()) {
        ui->OpenBrowser(&u);
    }
    c->HandlerError(e);
}

} // namespace

void ClientAck(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* confirm = c->GetRequiredVar("confirm", e);
    if (!confirm)
        return;
    StrBuf answer(*confirm);
    StrPtr* decline = c->GetVar("decline");
    StrPtr* handle = c->GetVar("handle");
    // Without a handle there is no recorded failure to find, and the step counts as done.
    bool failed = handle && c->Handles().AnyError(*handle);
    if (failed) {
        StrBuf d(decline ? *decline : StrPtr(""));
        // Dropped on failure too, so that the time of a failed step does not go out with a later
        // acknowledgement. If the server named no decline function, nothing is sent.
        c->PendingSyncTime().Clear();
        if (decline)
            c->Confirm(&d);
        return;
    }
    if (c->PendingSyncTime().Length())
        c->SetVar("syncTime", c->PendingSyncTime());
    // Cleared once it has been set as "syncTime", so each pending time is sent with one confirm at
    // most.
    c->PendingSyncTime().Clear();
    c->Confirm(&answer);
}

namespace {

void Ping(Rpc* rpc, Error*)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    static const char* const echoed[] = { "fileSize", "value", "blockCount", "token", "tag", "time" };
    // The values are copied first, because setting variables for the reply may replace the message
    // they came from.
    StrBufDict kept;
    for (const char* name : echoed)
        if (StrPtr* v = c->GetVar(name))
            kept.SetVar(name, *v);
    if (StrPtr* size = kept.GetVar("fileSize")) {
        // Bounds the memory a ping can ask for: "5000000" yields a filler of 1000000 bytes and
        // "-3" an empty one. The "fileSize" echoed below keeps the text the server sent.
        int64_t n = std::clamp<int64_t>(StrPtr::ParseInteger(size->Text()), 0, 1000000);
        StrBuf desc;
        std::memset(desc.Alloc(int(n)), 'b', size_t(n));
        c->SetVar("desc", desc);
    }
    StrPtr name, value;
    for (int i = 0; kept.GetAt(i, &name, &value); ++i)
        c->SetVar(name, value);
    c->InvokeDuplex("dm-Ping");
}

void WriteFstat(Client* c)
{
    if (ClientUser* ui = c->GetUi())
        ui->WriteTagged(c->FstatPartial());
    // Cleared even without a user interface, so that the next record starts empty.
    c->ClearFstatPartial();
}

void FstatInfo(Rpc* rpc, Error*)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    // Adds the last fields to what earlier partial calls gathered, then writes the whole record.
    c->AddFstatPartial(c->VarsDict());
    WriteFstat(c);
}

void FstatPartial(Rpc* rpc, Error*)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    c->AddFstatPartial(c->VarsDict());
    ClientUser* ui = c->GetUi();
    // The fields are dropped only when the user interface reports that it took them; otherwise
    // they stay and wait for the closing FstatInfo call.
    if (ui && ui->WriteTaggedPartial(c->FstatPartial()))
        c->ClearFstatPartial();
}

void Release(Rpc* rpc, Error*)
{
    Client* c = C(rpc);
    // Without a function named by the server there is nobody to hear the totals.
    if (c->StatsFunc().Length())
        c->ReportStats();
    // Comes after the totals, which have to be sent while the dispatch is still running.
    c->EndDispatch();
}

void Protocol(Rpc* rpc, Error*) { C(rpc)->TakeProtocol(); }

void ErrorHandler(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    // Added to the error already in e, so the user sees the cause together with the fatal message.
    e->AddMessage(MsgClient::FatalClientError);
    c->CountError();
    c->CountFatal();
    if (ClientUser* ui = c->GetUi())
        ui->ReportError(e);
    c->EndDispatch();
    c->ClearPromptAnswers();
    // Cleared last: ReportError needs the content, and once it is reported and counted the caller
    // should not find it again.
    e->Clear();
}

} // namespace

// One row per function, in the order the server's function numbers were assigned.
const RpcDispatch ClientRpcFunctions[] = {
    { "client-OpenFile",        ClientFileHandlers::Open },
    { "client-OpenDiff",        ClientFileHandlers::Open },
    { "client-OpenMatch",       ClientMatch::Open },
    { "client-WriteFile",       ClientFileHandlers::Write },
    { "client-ChunkMap",        ClientChunkHandlers::ReceiveMap },
    { "client-WriteFileChunks", ClientChunkHandlers::WriteChunks },
    { "client-WriteDiff",       ClientFileHandlers::Write },
    { "client-WriteMatch",      ClientFileHandlers::Write },
    { "client-CloseFile",       ClientFileHandlers::Close },
    { "client-CloseDiff",       ClientFileHandlers::Close },
    { "client-CloseMatch",      ClientMatch::Close },
    { "client-AckMatch",        ClientMatch::Ack },
    { "client-DeleteFile",      ClientFileHandlers::Delete },
    { "client-ChmodFile",       ClientFileHandlers::Chmod },
    { "client-CheckFile",       ClientCheckFile::Handle },
    { "client-ConvertFile",     ClientFileHandlers::Convert },
    { "client-ReconcileEdit",   ClientReconcile::Edit },
    { "client-MoveFile",        ClientFileHandlers::Move },
    { "client-ActionResolve",   ClientActionResolveRpc },
    { "client-OpenMerge2",      ClientMergeHandlers::Open },
    { "client-OpenMerge3",      ClientMergeHandlers::Open },
    { "client-WriteMerge",      ClientMergeHandlers::Write },
    { "client-CloseMerge",      ClientMergeHandlers::Close },
    { "client-ReceiveFiles",    ClientReceiveFiles },
    { "client-SendFile",        ClientSend::SendFile },
    { "client-EditData",        ClientEdit::EditData },
    { "client-InputData",       InputData },
    { "client-ReconcileAdd",    ClientReconcile::Add },
    { "client-ReconcileFlush",  ClientReconcile::Flush },
    { "client-ExactMatch",      ClientMatch::Exact },
    { "client-Prompt",          ClientPrompt },
    { "client-Progress",        ClientProgressRpc },
    { "client-ErrorPause",      ErrorPause },
    { "client-HandleError",     HandleError },
    { "client-Message",         Message },
    { "client-OutputError",     OutputError },
    { "client-OutputInfo",      OutputInfo },
    { "client-OutputData",      OutputInfo },
    { "client-OutputText",      OutputText },
    { "client-OutputBinary",    OutputBinary },
    { "client-FstatInfo",       FstatInfo },
    { "client-FstatPartial",    FstatPartial },
    { "client-OpenUrl",         OpenUrl },
    { "client-WriteVarPartial", ClientVarHandle::WritePartial },
    { "client-AltSync",         ClientAltSync },
    { "client-Ack",             ClientAck },
    { "client-Ping",            Ping },
    { "client-Crypto",          ClientCrypto },
    { "client-SetPassword",     ClientSetPassword },
    { "client-SSO",             ClientSso },
    { "release",                Release },
    { "protocol",               Protocol },
    { "errorHandler",           ErrorHandler },
    { nullptr,                  nullptr },
};
