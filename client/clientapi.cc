/*
 * Makes or wraps the Client that a ClientApi forwards to, and deletes it only if made here. It
 * also derives from the Client's error and flow state whether the connection dropped.
 */
#include "client/clientapi.h"

#include "client/clientmsgs.h"

ClientApi::ClientApi() : client(new Client) {}
ClientApi::ClientApi(SettingsStore* store) : client(new Client(store)) {}
ClientApi::ClientApi(ClientUser* ui) : client(new Client), defaultUi(ui) {}
ClientApi::ClientApi(Client* c) : client(c), ownsClient(0) {}

ClientApi::~ClientApi()
{
    if (ownsClient)
        delete client;
}

int ClientApi::Dropped()
{
    if (client->RecvError().Test())
        return 1;
    // A send error counts only once sentOutstanding is zero; a receive error has already decided
    // above.
    if (client->GetFlow().sentOutstanding)
        return 0;
    return client->SendError().Test() ? 1 : 0;
}

StrPtr* ClientApi::GetExtraVar(const StrPtr& name)
{
    StrBufDict* extra = client->ExtraVars(false);
    return extra ? extra->GetVar(name) : nullptr;
}
