/*
 * Answers Connect and Accept with a null transport and an error naming the transport and its port
 * string, both through Refuse.
 */
#include "net/unbuilt.h"

#include "net/msgs.h"
#include "support/error.h"

// GetAddress and GetHost share text, so a later call overwrites the earlier result.
StrPtr* NetUnbuiltEndPoint::GetAddress(int) {
    text.Set("unknown");
    return &text;
}

StrPtr* NetUnbuiltEndPoint::GetHost() {
    text.Set(portParser.Host());
    return &text;
}

int NetUnbuiltEndPoint::DiffersFrom(const char*) { return 1; }

NetTransport* NetUnbuiltEndPoint::Connect(Error* e) {
    Refuse(e);
    return nullptr;
}

NetTransport* NetUnbuiltEndPoint::Accept(KeepAlive*, Error* e) {
    Refuse(e);
    return nullptr;
}

void NetUnbuiltEndPoint::Refuse(Error* e) {
    e->Set(MsgNet::TransportNotBuilt) << portParser.Transport() << portParser.String();
}
