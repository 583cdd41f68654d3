/*
 * Runs one action-resolve dialogue: the handler gathers the server's texts and suggested answer
 * into a ClientActionResolve, lets the user interface choose, and sends the choice back. A name's
 * index in kMessageNames selects its slot in both messages and present, so a text can be read only
 * after SetMessage has marked its slot. Words such as rOptMerge become merge status codes on the
 * way in and words again on the way out.
 */
#include "client/clientresolve.h"

#include <cstring>

#include "client/client.h"
#include "client/clientmerge.h"
#include "client/clientuser.h"
#include "support/strdict.h"

// The position of a name is its slot in messages and present. These 19 names fit the 20 slots of
// each array; a longer list needs larger arrays in the class.
const char* const ClientActionResolve::kMessageNames[] = {
    "rActionType",   "rActionMerge",  "rActionTheirs", "rActionYours",  "rOptAuto",
    "rOptHelp",      "rOptMerge",     "rOptSkip",      "rOptTheirs",    "rOptYours",
    "rPromptMerge",  "rPromptTheirs", "rPromptYours",  "rPromptType",   "rUserError",
    "rUserHelp",     "rUserPrompt",   "rMoveReaddIntegConflictIgnored", "rMoveReaddIntegConflictSkip",
};
const int ClientActionResolve::kMessageCount = int(sizeof kMessageNames / sizeof kMessageNames[0]);

int ClientActionResolve::Index(const char* name) const
{
    for (int i = 0; i < kMessageCount; ++i)
        if (!std::strcmp(kMessageNames[i], name))
            return i;
    return -1;
}

void ClientActionResolve::SetMessage(const char* name, const StrPtr& wire)
{
    int i = Index(name);
    if (i < 0)
        return;
    messages[i].ReadWireV2(wire);
    // The formats point into the server's message until the error owns them.
    messages[i].Rebuild();
    present[i] = true;
}

const Error* ClientActionResolve::GetMessage(const char* name) const
{
    int i = Index(name);
    return i >= 0 && present[i] ? &messages[i] : nullptr;
}

StrBuf ClientActionResolve::Text(const char* name, const StrPtr* filler) const
{
    StrBuf text;
    const Error* m = GetMessage(name);
    if (!m)
        return text;
    // Filling an argument changes the error, so a copy is filled and the stored message can be
    // formatted again with another filler.
    Error copy;
    copy = *m;
    if (filler)
        copy << *filler;
    copy.Format(&text, 0);
    return text;
}

namespace {

int AutoResultOf(const StrPtr& word)
{
    if (word == StrPtr("rOptTheirs"))
        return MergeTheirs;
    if (word == StrPtr("rOptMerge"))
        return MergeMerged;
    if (word == StrPtr("rOptYours"))
        return MergeYours;
    // A word that is not one of the three above suggests a skip.
    return MergeSkip;
}

const char* ResultWord(int status)
{
    switch (status) {
    case MergeTheirs: return "rOptTheirs";
    case MergeYours: return "rOptYours";
    case MergeMerged: return "rOptMerge";
    default: return "rOptSkip";
    }
}

} // namespace

void ClientActionResolveRpc(Rpc* rpc, Error* e)
{
    Client* c = static_cast<Client*>(rpc);
    c->ClearTransDicts();
    StrPtr* type = c->GetRequiredVar("rActionType", e);
    StrPtr* autoResult = c->GetRequiredVar("rAutoResult", e);
    bool preview = c->GetVar("preview") != nullptr;
    StrPtr* confirmVar = c->GetVar("confirm");
    StrPtr* declineVar = c->GetVar("decline");
    if (!preview && (!confirmVar || !declineVar))
        e->Set(MsgDict::RequiredParameter) << "confirm/decline";
    if (e->GetSeverity() >= E_WARN || !type || type->IsEmpty()) {
        c->HandlerError(e);
        return;
    }
    // Copied because setting the answer's variables may replace the message these point into.
    StrBuf confirm(confirmVar ? *confirmVar : StrPtr()), decline(declineVar ? *declineVar : StrPtr());
    ClientUser* ui = c->GetUi();
    ClientActionResolve action(ui, AutoResultOf(*autoResult));
    for (int i = 0; i < ClientActionResolve::kMessageCount; ++i)
        if (StrPtr* wire = c->GetVar(ClientActionResolve::kMessageNames[i]))
            action.SetMessage(ClientActionResolve::kMessageNames[i], *wire);

    int status = ui ? ui->ResolveAction(&action, preview, e) : MergeSkip;
    if (e->Test()) {
        if (ui)
            ui->ReportMessage(e);
        // A failed dialogue counts as a skip: the error is reported here, then cleared, and the
        // server still gets its decline.
        e->Clear();
        status = MergeSkip;
    }
    if (preview)
        return;
    const char* word = ResultWord(status);
    c->SetVar("rUserResult", word);
    // MergeMerged, for example, sends "rOptMerge" to the confirm function; a skip sends "rOptSkip"
    // to the decline function.
    c->Confirm(status == MergeTheirs || status == MergeYours || status == MergeMerged ? &confirm : &decline,
               "rUserResult");
}
