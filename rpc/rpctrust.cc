// The trust check of a TLS server: its key's fingerprint is looked up in the
// user's trust file, first under the address actually connected to, then
// under the address as written, before the chain and the subject may vouch
// for a key the file does not know.
#include <cstring>

#include "net/msgs.h"
#include "net/netutils.h"
#include "net/sslcredentials.h"
#include "rpc/rpc.h"
#include "rpc/rpctransport.h"
#include "support/debug.h"
#include "support/settingstable.h"
#include "support/ticketfile.h"

namespace {

enum Verdict { KeyUnknown, KeyTrusted, KeyChanged };

// Peer address forms: connected IP alone, connected IP and port, written
// host alone, written host and port.
constexpr int kPeerIp = 0;
constexpr int kPeerIpPort = NetTextPort;
constexpr int kWrittenHost = 4;
constexpr int kWrittenHostPort = 4 | NetTextPort;

const char* kCurrentMarker = TicketTrustMarkers[0];
const char* kReplacementMarker = TicketTrustMarkers[1];

int RpcLevel() { return DebugLevels::Level(DebugRpc); }

// Each lookup reads the file afresh: a ticket file object serves one operation.
bool Recorded(const StrPtr& path, const StrBuf& address, const char* marker, StrBuf& out) {
    StrBuf copy(path);
    TicketFile file(copy);
    const char* value = file.Find(address, StrPtr(marker));
    if (!value)
        return false;
    out.Set(value);
    return true;
}

// A replacement key that the server now presents becomes the current one;
// the replacement entry goes only once the current one is written.
void Promote(const StrPtr& path, const StrBuf& address, const StrBuf& fingerprint) {
    StrBuf copy(path);
    Error e;
    {
        TicketFile file(copy);
        file.Update(address, StrPtr(kCurrentMarker), fingerprint, 0, &e);
    }
    if (e.Test())
        return;
    TicketFile file(copy);
    file.Update(address, StrPtr(kReplacementMarker), fingerprint, 1, &e);
}

Verdict Judge(const StrPtr& path, const StrBuf& address, const StrBuf& fingerprint, bool writes) {
    StrBuf current, replacement;
    bool hasCurrent = Recorded(path, address, kCurrentMarker, current);
    if (hasCurrent && current == fingerprint)
        return KeyTrusted;
    if (Recorded(path, address, kReplacementMarker, replacement) && replacement == fingerprint) {
        if (writes)
            Promote(path, address, fingerprint);
        else if (RpcLevel() > 0)
            DebugLevels::Print("Replacement key of %s accepted for this connection; trust file left as it is\n",
                               address.Text());
        return KeyTrusted;
    }
    return hasCurrent ? KeyChanged : KeyUnknown;
}

// An unknown key is accepted on its certificate only when the chain reaches
// an authority we trust and the subject names the server.
bool VouchedFor(NetSslCredentials* creds, const StrBuf& peerIp, const StrBuf& host, int validate, Error* e) {
    creds->ValidateChain(validate == 2, true, e);
    if (e->GetSeverity() >= E_FATAL)
        return false;
    Error subject;
    creds->ValidateSubject(host.Length() ? host.Text() : nullptr, peerIp.Length() ? peerIp.Text() : nullptr,
                           &subject);
    e->Merge(subject, false);
    return !e->Test();
}

} // namespace

void Rpc::CheckServerTrust(Error* e, const StrPtr& trustFile, bool writes) {
    StrBuf fingerprint;
    GetPeerFingerprint(fingerprint);
    if (fingerprint.IsEmpty())
        return;
    NetSslCredentials* creds = GetPeerCredentials();
    StrPtr* text = GetPeerAddress(kPeerIpPort);
    StrBuf peer(text ? *text : StrPtr(""));
    text = GetPeerAddress(kWrittenHostPort);
    StrBuf written(text ? *text : StrPtr(""));
    if (RpcLevel() > 0)
        DebugLevels::Print("%sChecking host %s pubkey %s\n", DebugPrefix(), peer.Text(), fingerprint.Text());

    for (const StrBuf* address : { &peer, &written }) {
        Verdict v = Judge(trustFile, *address, fingerprint, writes);
        if (v == KeyTrusted) {
            transport->TrustServer();
            return;
        }
        if (v == KeyChanged) {
            e->Set(MsgNet::TrustKeyChanged) << *address << fingerprint;
            return;
        }
    }

    int validate = SettingsTable::Value(TuneSslClientCertValidate);
    if (creds && validate != 0 && !creds->IsSelfSigned()) {
        text = GetPeerAddress(kPeerIp);
        StrBuf peerIp(text ? *text : StrPtr(""));
        text = GetPeerAddress(kWrittenHost);
        StrBuf host(text ? *text : StrPtr(""));
        if (RpcLevel() > 0)
            DebugLevels::Print("%sChecking host %s/%s cert chain\n", DebugPrefix(), peerIp.Text(), host.Text());
        if (VouchedFor(creds, peerIp, host, validate, e)) {
            transport->TrustServer();
            return;
        }
        if (e->GetSeverity() >= E_FATAL)
            return;
    }
    e->Set(MsgNet::TrustKeyUnknown) << peer << fingerprint;
}
