/*
 * Runs TLS over the TCP endpoint and transport classes with OpenSSL. An endpoint reads its
 * credentials in Listen and lends them to the transports it accepts, while a connecting transport
 * creates its own. Connect and Accept prepare the process-wide client or server context; the
 * handshake itself waits for the first SendOrReceive, and a client then has to have its server
 * judged trustworthy before data is sent. From there SendOrReceive polls the socket and steps
 * SSL_read and SSL_write until one of them gives a result. Close ends the TLS session before it
 * closes the socket.
 */
#include "net/ssl.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#include "net/msgs.h"
#include "net/netutils.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/logger.h"
#include "support/settingstable.h"
#include "support/stopwatch.h"

// Both contexts are shared by the transports of the process and built on first need. SSL_new takes
// a reference of its own, so a context can be dropped here while connections made from it go on.
SSL_CTX* NetSslTransport::clientContext = nullptr;
SSL_CTX* NetSslTransport::serverContext = nullptr;
// Consumed by SslServerInit, which then discards the server context and reads the credentials
// again. The client context is not affected.
bool NetSslTransport::reloadRequested = false;

namespace {

int NetLevel() { return DebugLevels::Level(DebugNet); }
int SslLevel() { return DebugLevels::Level(DebugSsl); }

StrBuf ErrnoString(int err) {
    StrBuf text;
    Error::ErrnoText(&text, err);
    return text;
}

StrBuf SslErrorText(unsigned long code) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return StrBuf(text);
}

StrBuf ReasonText(unsigned long code) {
    // OpenSSL returns null for a code it has no reason text for; that becomes an empty text.
    const char* reason = ERR_reason_error_string(code);
    return StrBuf(reason ? reason : "");
}

StrBuf TextTunable(int index) {
    StrBuf out;
    SettingsTable::GetText(out, index);
    return out;
}

// One step of context set-up: the queue is cleared before it, and its
// outcome goes to the debug output.
bool CtxStep(const char* side, const char* step, bool ok) {
    if (ok) {
        if (SslLevel() > 2)
            DebugLevels::Print("NetSslTransport::Ssl%sInit %s Successfully called.\n", side, step);
    } else if (SslLevel() > 0) {
        // Peeks and does not remove, so this is the oldest error in the queue, the one that the
        // failing step raised first.
        DebugLevels::Print("NetSslTransport::Ssl%sInit %s Failed: %s\n", side, step,
                           SslErrorText(ERR_peek_error()).Text());
    }
    // Leaves the queue empty for the next step. The step itself has already run when this function
    // is entered, as its call is the `ok` argument.
    ERR_clear_error();
    return ok;
}

// ---- the key-log file ----

std::mutex keylogLock;
// Opened at the first key-log line and kept for the rest of the process. The attempt is made once:
// after a refusal the descriptor stays -1 and later lines are dropped.
int keylogFd = -1;
bool keylogTried = false;

// Session secrets go only into a file that is the user's own and that nobody
// else can read: a link or such a file is refused, a missing one is made 0600.
int OpenKeylog(const StrBuf& path, Error* e) {
    struct stat st;
    // lstat looks at a link itself and not at its target, which the link test below depends on.
    if (lstat(path.Text(), &st) == 0) {
        // The mask covers the group and other bits: mode 0600 passes, while 0640 leaves 0040 and
        // is refused.
        if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077)) {
            e->Set(MsgOs::Sys) << "ssl.keylog.file" << path
                               << "refused: a link, not the user's own file, or open to others";
            return -1;
        }
        // O_NOFOLLOW makes the open fail if the path has become a link since the lstat.
        int fd = open(path.Text(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            e->AddOsError("open", path.Text());
        return fd;
    }
    // O_EXCL makes the open fail if something has appeared at the path since the lstat, so a file
    // that was not tested above is not written to.
    int fd = open(path.Text(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        e->AddOsError("open", path.Text());
    return fd;
}

// OpenSSL calls this with one line of secrets, without its newline, and possibly from several
// threads at once; the lock covers both the one-time open and the write. A failure is logged and
// the handshake goes on.
void KeylogLine(const SSL*, const char* line) {
    std::lock_guard<std::mutex> guard(keylogLock);
    Error e;
    if (!keylogTried) {
        keylogTried = true;
        keylogFd = OpenKeylog(TextTunable(TuneSslKeylogFile), &e);
    }
    if (keylogFd >= 0) {
        StrBuf text(line);
        text << "\n";
        // Text and newline go out in a single write to a descriptor opened for append, and a short
        // write counts as a failure.
        if (write(keylogFd, text.Text(), size_t(text.Length())) != text.Length())
            e.AddOsError("write", "ssl.keylog.file");
    }
    if (e.Test())
        ProcessLogger.Report(&e, Logger::Header);
}

// ---- version bounds ----

struct VersionRow {
    // The protocol version in the form the tunables use, 12 for TLS 1.2.
    int version;
    // The option bit that switches this version off.
    uint64_t option;
    const char* name;
};
const VersionRow kVersions[] = {
    { 10, SSL_OP_NO_TLSv1, "NO_TLSv1.0" },
    { 11, SSL_OP_NO_TLSv1_1, "NO_TLSv1.1" },
    { 12, SSL_OP_NO_TLSv1_2, "NO_TLSv1.2" },
    { 13, SSL_OP_NO_TLSv1_3, "NO_TLSv1.3" },
};

// Brings a bound into the range of kVersions: 0 becomes 10 and 99 becomes 13.
int Clamp(int v) { return v < 10 ? 10 : v > 13 ? 13 : v; }

// The client's bound unless only the server one is set.
int ClientBound(int clientIndex, int serverIndex) {
    if (SettingsTable::IsSet(clientIndex) || !SettingsTable::IsSet(serverIndex))
        return SettingsTable::Value(clientIndex);
    return SettingsTable::Value(serverIndex);
}

// Limits the protocol by switching off the versions outside the bounds. With a minimum of 12 and a
// maximum of 13, the first pass turns off 1.0 and 1.1 and the second turns off nothing.
bool ApplyVersionBounds(SSL_CTX* ctx, const char* side, bool server) {
    int rawMin = server ? SettingsTable::Value(TuneSslTlsVersionMin)
                        : ClientBound(TuneSslClientTlsVersionMin, TuneSslTlsVersionMin);
    int rawMax = server ? SettingsTable::Value(TuneSslTlsVersionMax)
                        : ClientBound(TuneSslClientTlsVersionMax, TuneSslTlsVersionMax);
    int min = Clamp(rawMin);
    int max = Clamp(rawMax);
    // Contradictory bounds resolve in favour of the minimum: 13 and 12 become 13 and 13, so that
    // at least one version stays enabled.
    if (max < min)
        max = min;
    if (SslLevel() > 0)
        DebugLevels::Print("NetSslTransport::Ssl%sInit tlsmin=%d, tlsmax=%d\n", side, min, max);
    // OpenSSL 3 negotiates TLS 1.0 and 1.1 only at security level 0, so a minimum below 12 would
    // have no effect without this.
    if (max < 12 || rawMin < 12)
        SSL_CTX_set_security_level(ctx, 0);
    for (int pass = 0; pass < 2; ++pass)
        for (const VersionRow& row : kVersions) {
            // Pass 0 skips the versions that satisfy the minimum, pass 1 those that satisfy the
            // maximum; what is left gets switched off.
            if (pass == 0 ? row.version >= min : row.version <= max)
                continue;
            char step[64];
            std::snprintf(step, sizeof step, "SSL_CTX_set_options(%s)", row.name);
            // SSL_CTX_set_options returns the resulting option mask, so the step counts as done
            // when the bit is found in it.
            if (!CtxStep(side, step, (SSL_CTX_set_options(ctx, row.option) & row.option) != 0))
                return false;
        }
    return true;
}

// Tried from the top until one loads, files and directories alike; the order is the order of
// preference.
const char* const kCaLocations[] = {
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/openssl/certs/ca-certificates.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cacert.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/certs/ca-certificates.crt",
    "/usr/local/share/certs/ca-root-nss.crt",
    "/System/Library/OpenSSL/certs/",
    "/etc/ssl/certs",
    "/system/etc/security/cacerts",
    "/usr/local/share/certs",
    "/etc/pki/tls/certs",
    "/etc/openssl/certs",
    "/var/ssl/certs",
    "/etc/ssl/cert.pem",
};

// Indexed by the result of SSL_get_error, so the rows have to keep the order of the SSL_ERROR_
// values, from SSL_ERROR_NONE at 0 to SSL_ERROR_WANT_RETRY_VERIFY at 12.
const char* const kErrorNames[] = {
    " (None)",        " (SSL_Protocol)", " (Want_Read)",        " (Want_Write)",  " (Want_X509_Lookup)",
    " (Syscall)",     " (Zero_Return)",  " (Want_Connect)",     " (Want_Accept)", " (Want_Async)",
    " (Want_Async_Job)", " (Want_Client_Hello_CB", " (Want_Retry_Verify",
};

const char* ErrorName(int code) {
    return code >= 0 && code < int(sizeof kErrorNames / sizeof *kErrorNames) ? kErrorNames[code] : "(unknown)";
}

// Holds for the whole process: a write to a connection the peer has closed then returns EPIPE,
// where the default action of the signal would end the program.
void IgnoreSigPipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace

// ---- NetSslEndPoint ----

NetSslEndPoint::NetSslEndPoint(Error* e) : NetTcpEndPoint(e) {}

// Accepted transports hold this same pointer and still call Release on it in their destructor, so
// the endpoint has to outlive them.
NetSslEndPoint::~NetSslEndPoint() { delete credentials; }

void NetSslEndPoint::GetExpiration(StrBuf& out) {
    out.Clear();
    if (credentials)
        credentials->GetExpiration(&out);
}

void NetSslEndPoint::GetFingerprint(StrBuf& out) {
    out.Clear();
    if (credentials)
        out.Set(credentials->GetFingerprint());
}

// Reads nothing itself. New credentials are loaded when SslServerInit, called for an accepted
// connection, finds a reload requested.
void NetSslEndPoint::ReloadCredentials() {
    if (credentials) {
        credentials->SetOwnsKey(true);
        credentials->SetOwnsCertificate(true);
    }
    NetSslTransport::RequestReload();
}

// The credentials are read before the TCP listen, so that a server without a usable key or
// certificate never opens its port. They are kept for later calls.
void NetSslEndPoint::Listen(Error* e) {
    if (!credentials) {
        credentials = new NetSslCredentials;
        credentials->ReadCredentials(e);
        if (e->Test()) {
            // Dropped so that the next Listen reads them afresh and does not take the failed
            // object for a loaded one.
            delete credentials;
            credentials = nullptr;
            return;
        }
    }
    // Reported, yet the endpoint listens: the resolver step of the TCP
    // listen starts from a clean Error.
    if (credentials->CheckCertChainOrder(credentials->GetCertificate(), e))
        DebugLevels::Print("NetSslEndPoint::Listen() - invalid certificate chain\n");
    NetTcpEndPoint::Listen(e);
}

void NetSslEndPoint::ListenCheck(Error* e) { e->Set(MsgNet::SslInvalidOperation) << portParser.String(); }

// An accepted transport borrows the endpoint's credentials; a connecting one gets null here and
// creates its own. The address parser supplies the name that the handshake sends and the address
// that messages show.
NetTcpTransport* NetSslEndPoint::MakeTransport(int fd, bool accepted) {
    auto* t = new NetSslTransport(fd, accepted, accepted ? credentials : nullptr);
    t->SetAddressParser(portParser);
    return t;
}

// Returns a transport whose handshake has not run yet. It is returned even when the client context
// could not be built, so the caller has to test the Error as well as the pointer.
NetTransport* NetSslEndPoint::Connect(Error* e) {
    NetTransport* t = NetTcpEndPoint::Connect(e);
    if (!t) {
        if (SslLevel() > 0)
            DebugLevels::Print("%s NetSslEndpoint::Connect In fail error code.\n", Side());
        return nullptr;
    }
    IgnoreSigPipe();
    // The cast relies on MakeTransport being what creates this endpoint's transports.
    auto* ssl = static_cast<NetSslTransport*>(t);
    ssl->SslClientInit(e);
    return ssl;
}

NetTransport* NetSslEndPoint::Accept(KeepAlive* keepAlive, Error* e) {
    NetTransport* t = NetTcpEndPoint::Accept(keepAlive, e);
    if (!t) {
        // Saved at once, because the debug output and the calls that follow may change errno.
        int err = errno;
        // EBADF means that the listening descriptor is no longer open; no accept message is added
        // for it.
        if (err != EBADF && e->Test()) {
            if (SslLevel() > 0)
                DebugLevels::Print("NetSslEndpoint::Accept(): In fail error code: error=%d (\"%s\")\n", err,
                                   ErrnoString(err).Text());
            StrBuf what(portParser.String());
            what << " : " << ErrnoString(err);
            e->Set(MsgNet::SslAcceptNoPrefix) << what;
        }
        return nullptr;
    }
    // The first accepted connection builds the server context and later ones find it ready. As in
    // Connect, the transport is returned even if that set an Error.
    auto* ssl = static_cast<NetSslTransport*>(t);
    ssl->SslServerInit(e);
    return ssl;
}

void NetSslEndPoint::SetNagle(int fd, int mode) {
    // Mode 2 is treated as 0 for TLS, which turns Nagle's algorithm off; NetUtils alone would keep
    // it on for 2. Mode 1 still keeps it on.
    if (mode == 2)
        mode = 0;
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetSslEndPoint::SetNagle(fd=%d, mode=%d)\n", Side(), fd, mode);
    NetUtils::SetNagle(fd, mode);
}

void NetSslEndPoint::ApplyNagle(int fd) { SetNagle(fd, SettingsTable::Value(TuneNetNagle)); }

void NetSslEndPoint::ApplyNagleToListener() { ApplyNagle(sock); }

void NetSslEndPoint::MoreSocketSetup(int fd, int mode) {
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetSslEndPoint::MoreSocketSetup(%d)\n", Side(), fd);
    NetTcpEndPoint::MoreSocketSetup(fd, mode);
    // Comes after the base set-up, so that the TLS reading of the mode is applied last.
    ApplyNagle(fd);
}

// ---- NetSslTransport: set-up ----

NetSslTransport::NetSslTransport(int fd, bool isAccepted, NetSslCredentials* creds) : NetTcpTransport(fd, isAccepted) {
    // The peer's certificate is stored in the credentials of a connecting transport, so each
    // connection needs an object of its own. An accepted one shares the endpoint's, and
    // `ownsCredentials` records which of the two the destructor has to delete.
    if (!isAccepted) {
        credentials = new NetSslCredentials;
        ownsCredentials = true;
    } else if (creds) {
        credentials = creds;
    } else {
        DebugLevels::Print("NetSslTransport ctor: NULL credentials given\n");
        credentials = new NetSslCredentials;
        ownsCredentials = true;
    }
    // Called here because a virtual call made while the base is being constructed would not reach
    // the overrides of this class.
    SetupSocket();
}

NetSslTransport::~NetSslTransport() {
    // Close needs both the socket and the TLS session, so it comes first. It returns early once
    // the socket is gone, in which case a session that still exists is freed at the end of this
    // destructor.
    Close();
    if (credentials) {
        // Borrowed credentials are released too, though not deleted. The server context is
        // unaffected, since it holds its own references to key and certificate.
        credentials->Release(true, true);
        if (ownsCredentials)
            delete credentials;
    }
    if (ssl)
        SSL_free(ssl);
}

void NetSslTransport::SetupSocket() {
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetSslTransport::SetupSocket(fd=%d, reload=%d)\n", Side(), sock, reloaded);
    NetTcpTransport::SetupSocket();
}

void NetSslTransport::MoreSetupSocket() {
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetSslTransport::MoreSetupSocket(fd=%d, reload=%d)\n", Side(), sock, reloaded);
    NetTcpTransport::MoreSetupSocket();
    encryptionType.Set("encrypted");
    SettingsTable::GetText(cipherList, TuneSslCipherList);
    // A client tunable counts once it is set, even to an empty text; CreateSsl then falls back to
    // its built-in list.
    if (!accepted && SettingsTable::IsSet(TuneSslClientCipherList))
        SettingsTable::GetText(cipherList, TuneSslClientCipherList);
    SettingsTable::GetText(cipherSuites, TuneSslCipherSuites);
    if (!accepted && SettingsTable::IsSet(TuneSslClientCipherSuites))
        SettingsTable::GetText(cipherSuites, TuneSslClientCipherSuites);
    SetNagle(SettingsTable::Value(TuneNetNagle));
}

void NetSslTransport::SetNagle(int enable) {
    if (enable == 2)
        enable = 0;
    if (NetLevel() > 0)
        DebugLevels::Print("%s NetSslTransport::SetNagle(fd=%d, reload=%d, enable=%d)\n", Side(), sock, reloaded,
                           enable);
    NetUtils::SetNagle(sock, enable);
}

// Looks at the first bytes from the peer before the handshake. A timeout leaves the Error alone,
// and the handshake may still go ahead.
void NetSslTransport::CheckHandshakePeek(Error* e) {
    int kind = PeekTest(sock);
    if (kind == 0) {
        if (SslLevel() > 0)
            DebugLevels::Print("%s Handshake peek from %s timed out.\n\n", Side(), GetPeerAddress(NetTextPort)->Text());
        return;
    }
    if (kind == 1)
        return;
    if (SslLevel() > 0)
        DebugLevels::Print("%s Handshake peek appears not to be for SSL.\n", Side());
    e->Set(MsgNet::ClientNotSsl);
    // From now on SendOrReceive takes the plain TCP path and starts no handshake.
    notTls = true;
}

void NetSslTransport::GetEncryptionType(StrBuf& out) { out.Set("encrypted"); }

void NetSslTransport::GetPeerFingerprint(StrBuf& out) {
    out.Clear();
    // An accepting transport holds its own server's credentials and not the peer's, so the answer
    // stays empty on that side.
    if (!accepted && credentials)
        out.Set(credentials->GetFingerprint());
}

NetSslCredentials* NetSslTransport::GetPeerCredentials() { return credentials; }

StrBuf NetSslTransport::ServerAddress() { return portParser.String(); }

// ---- contexts ----

SSL_CTX* NetSslTransport::SslInit(const char* side, Error* e) {
    (void)e;
    // Errors left over from earlier OpenSSL calls would otherwise show up in the report of the
    // first step.
    ERR_clear_error();
    // TLS_method negotiates the highest version both sides allow; the range is cut down by the
    // options set below.
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!CtxStep(side, "SSL_CTX_new", ctx != nullptr))
        return nullptr;
    // With partial writes SSL_write may return after part of the data, and WriteStepSsl advances
    // by what it reports. The moving buffer mode lets a write be repeated from another address, as
    // the send window may have moved in the meantime.
    long modes = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
    // From here on `ok` chains the steps: after the first failure the remaining ones are skipped
    // and the context is freed at the end.
    bool ok = CtxStep(side, "SSL_CTX_set_mode", (SSL_CTX_set_mode(ctx, modes) & modes) == modes);
    // Passes no option bit, and the comma expression makes the step count as successful; its one
    // visible effect is the debug line.
    ok = ok && CtxStep(side, "SSL_CTX_set_options(NO_SSLv2)", (SSL_CTX_set_options(ctx, 0), true));
    ok = ok && CtxStep(side, "SSL_CTX_set_options(NO_SSLv3)",
                    (SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3) & SSL_OP_NO_SSLv3) != 0);
    // The first letter of `side` picks the server or the client tunables, so callers have to pass
    // "Server" or "Client".
    ok = ok && ApplyVersionBounds(ctx, side, side[0] == 'S');
    if (ok && SettingsTable::Value(TuneSslEnableEtm) == 0)
        ok = CtxStep(side, "SSL_CTX_set_options(NO_ENCRYPT_THEN_MAC)",
                  (SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC) & SSL_OP_NO_ENCRYPT_THEN_MAC) != 0);
    // Tickets would let a session resume past the server's key, in TLS 1.2
    // as well as 1.3.
    ok = ok && CtxStep(side, "SSL_CTX_set_options(NO_TICKET)",
                    (SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET) & SSL_OP_NO_TICKET) != 0);
    // Without a configured path no callback is installed. The file itself is opened later, when
    // the first line arrives.
    if (ok && !TextTunable(TuneSslKeylogFile).IsEmpty()) {
        SSL_CTX_set_keylog_callback(ctx, KeylogLine);
        CtxStep(side, "SSL_CTX_set_keylog_callback", true);
    }
    // No Error is set here; SslClientInit and SslServerInit turn the null result into their own
    // messages.
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool NetSslTransport::LoadSystemCACerts(SSL_CTX* ctx, const char* path) {
    struct stat st;
    // A path that does not exist is the usual case in the list of locations and is passed over
    // without a message.
    if (stat(path, &st) < 0)
        return false;
    ERR_clear_error();
    bool directory = S_ISDIR(st.st_mode);
    // A file is read right now, whereas OpenSSL searches a directory during verification, so
    // success for a directory says nothing about its contents.
    int r = directory ? SSL_CTX_load_verify_locations(ctx, nullptr, path)
                      : SSL_CTX_load_verify_locations(ctx, path, nullptr);
    unsigned long queued = ERR_peek_error();
    // An error left in the queue counts as a failure even when the call itself reports success.
    if (r != 1 || queued) {
        if (SslLevel() > 0)
            DebugLevels::Print("NetSslTransport::LoadSystemCACerts SSL_CTX_load_verify_locations %s Failed: %s\n",
                               directory ? "path" : "file", SslErrorText(queued).Text());
        ERR_clear_error();
        return false;
    }
    return true;
}

void NetSslTransport::LoadCaLocations(SSL_CTX* ctx) {
    // The configured location is tried first, and the built-in ones only when it is empty or does
    // not load. The first success ends the search, so locations are not combined. If none loads,
    // no Error is set and the context has no certificate authorities.
    StrBuf configured = TextTunable(TuneSslClientCaPath);
    if (!configured.IsEmpty() && LoadSystemCACerts(ctx, configured.Text()))
        return;
    for (const char* path : kCaLocations)
        if (LoadSystemCACerts(ctx, path))
            return;
}

void NetSslTransport::SslClientInit(Error* e) {
    // The context is built once, so tunables changed later do not reach client connections of this
    // process.
    if (clientContext)
        return;
    if (SslLevel() > 0) {
        DebugLevels::Print("%s OpenSSL runtime version %s\n", Side(), OpenSSL_version(OPENSSL_VERSION_STRING));
        DebugLevels::Print("%s OpenSSL compile version %d.%d.%d\n", Side(), OPENSSL_VERSION_MAJOR,
                           OPENSSL_VERSION_MINOR, OPENSSL_VERSION_PATCH);
    }
    // The number holds the major version in its top digit, then two digits each for minor and fix:
    // 0x10000000 is 1.0.0, and 3.0.0 gives 0x30000000.
    if (OpenSSL_version_num() < 0x10000000L) {
        DebugLevels::Print("%s Version mismatch between compile OpenSSL version and runtime OpenSSL version.\n",
                           Side());
        e->Set(MsgNet::SslLibraryVersion) << "1.0.0";
        return;
    }
    if (SslLevel() > 2)
        DebugLevels::Print("NetSslTransport::SslClientInit(): Creating client SSL context\n");
    SSL_CTX* ctx = SslInit("Client", e);
    if (!ctx) {
        e->Set(MsgNet::SslCreateCtx) << "the connecting client";
        return;
    }
    LoadCaLocations(ctx);
    // Published after the certificate authorities are loaded, so other transports do not pick up a
    // half-finished context.
    clientContext = ctx;
}

void NetSslTransport::SslServerInit(Error* e) {
    // A requested reload takes effect here, at the next accepted connection. Existing connections
    // keep the old context through their own references, and SSL_CTX_free accepts null if there
    // was none.
    if (reloadRequested) {
        if (ssl) {
            // Frees the attached BIO too, which is why `bio` is cleared with it.
            SSL_free(ssl);
            ssl = nullptr;
            bio = nullptr;
        }
        SSL_CTX_free(serverContext);
        serverContext = nullptr;
        credentials->Release(true, true);
        reloadRequested = false;
    }
    if (serverContext)
        return;
    credentials->ReadCredentials(e);
    if (e->Test()) {
        StrBuf text;
        e->Format(&text);
        if (SslLevel() > 0)
            DebugLevels::Print("%s Failed: %s\n", "NetSslTransport::SslServerInit ReadCredentials", text.Text());
        e->Set(MsgNet::SslCreateCtx) << "the accepting server";
        // The next accepted connection then releases whatever was read and tries again, so a
        // corrected key or certificate is picked up without a restart.
        reloadRequested = true;
        return;
    }
    if (SslLevel() > 2)
        DebugLevels::Print("NetSslTransport::SslServerInit(): Creating server SSL context\n");
    SSL_CTX* ctx = SslInit("Server", e);
    if (!ctx) {
        e->Set(MsgNet::SslCreateCtx) << "the accepting server";
        return;
    }
    // The context holds references of its own to key, certificate and
    // chain, so that the credentials and the context can each be released
    // (a reload, a closed connection) without the other.
    bool ok = CtxStep("Server", "SSL_CTX_use_PrivateKey", SSL_CTX_use_PrivateKey(ctx, credentials->GetKey()) == 1);
    ok = ok && CtxStep("Server", "SSL_CTX_use_certificate",
                       SSL_CTX_use_certificate(ctx, credentials->GetCertificate()) == 1);
    for (int i = 0; ok && i < credentials->ChainLength(); ++i) {
        // SSL_CTX_add_extra_chain_cert takes over the caller's reference and adds none, unlike the
        // key and certificate calls above. Hence the extra reference before it, and the X509_free
        // when the call fails and leaves it here.
        X509* c = credentials->GetChain(i);
        X509_up_ref(c);
        ok = CtxStep("Server", "SSL_CTX_add_extra_chain_cert", SSL_CTX_add_extra_chain_cert(ctx, c) == 1);
        if (!ok)
            X509_free(c);
    }
    // The server asks its clients for no certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (!ok) {
        SSL_CTX_free(ctx);
        e->Set(MsgNet::SslCreateCtx) << "the accepting server";
        return;
    }
    // Set once key, certificate and chain are all in place. After a failure above it stays null,
    // and the next accepted connection builds it anew.
    serverContext = ctx;
}

// ---- the handshake ----

bool NetSslTransport::CreateSsl(Error* e) {
    if (accepted) {
        if (!serverContext) {
            DebugLevels::Print("NetSslTransport::DoHandshake(): Re-creating server SSL context\n");
            serverContext = SslInit("Server", e);
            if (!serverContext)
                return false;
        }
        ssl = SSL_new(serverContext);
    } else {
        // Normally Connect has built the context already; it is built here if that did not happen
        // or did not succeed.
        if (!clientContext)
            SslClientInit(e);
        if (!clientContext)
            return false;
        ssl = SSL_new(clientContext);
    }
    if (!CtxStep(accepted ? "Server" : "Client", "SSL_new", ssl != nullptr))
        return false;
    // These lists govern TLS 1.2 and older; the TLS 1.3 suites are set separately below. A
    // configured list replaces the built-in choice on either side.
    const char* list = nullptr;
    const char* step = nullptr;
    if (!cipherList.IsEmpty()) {
        list = cipherList.Text();
        step = "NetSslTransport::DoHandshake SSL_set_cipher_list custom";
    } else if (!accepted) {
        list = "ECDHE-RSA-AES128-GCM-SHA256:HIGH:AES256-SHA:CAMELLIA256-SHA";
        step = "NetSslTransport::DoHandshake SSL_set_cipher_list primary+secondary+high";
    } else if (SettingsTable::Value(TuneSslSecondarySuite)) {
        list = "CAMELLIA256-SHA";
        step = "NetSslTransport::DoHandshake SSL_set_cipher_list secondary";
    } else if (SettingsTable::Value(TuneSslTlsVersionMin) > 11) {
        list = "ECDHE-RSA-AES128-GCM-SHA256";
        step = "NetSslTransport::DoHandshake SSL_set_cipher_list primary";
    } else {
        list = "ECDHE-RSA-AES128-GCM-SHA256:AES256-SHA";
        step = "NetSslTransport::DoHandshake SSL_set_cipher_list primary+legacy";
    }
    const char* side = accepted ? "Server" : "Client";
    if (!CtxStep(side, step, SSL_set_cipher_list(ssl, list) == 1))
        return false;
    // SSL_OP_NO_TICKET alone does not stop a TLS 1.3 server from sending tickets for its stored
    // sessions; a count of 0 does.
    if (accepted)
        SSL_set_num_tickets(ssl, 0);
    if (!cipherSuites.IsEmpty() &&
        !CtxStep(side, "NetSslTransport::DoHandshake SSL_set_ciphersuites", SSL_set_ciphersuites(ssl, cipherSuites.Text()) == 1))
        return false;
    if (!accepted) {
        // The name from the address goes to the server in the handshake. An address that is just a
        // port, such as "ssl:1666", has no host and sends "localhost".
        StrBuf host(portParser.Host());
        if (host.IsEmpty())
            host.Set("localhost");
        // A long host is cut off in this label, not in the name that is sent.
        char text[300];
        std::snprintf(text, sizeof text, "NetSslTransport::DoHandshake SSL_set_tlsext_host_name: \"%s\"", host.Text());
        if (!CtxStep(side, text, SSL_set_tlsext_host_name(ssl, host.Text()) == 1))
            return false;
    }
    if (SslLevel() > 1) {
        DebugLevels::Print("List of Cipher Suites supported:\n");
        const char* name;
        for (int i = 0; (name = SSL_get_cipher_list(ssl, i)) != nullptr; ++i)
            DebugLevels::Print("  Priority %d: %s\n", i + 1, name);
    }
    // BIO_NOCLOSE keeps the descriptor out of OpenSSL's hands: freeing the session leaves the
    // socket open for WaitForFin and CloseSocket.
    bio = BIO_new_socket(sock, BIO_NOCLOSE);
    if (!CtxStep(side, "BIO_new_socket", bio != nullptr))
        return false;
    // One BIO serves both directions, and the session now owns it; SSL_free must be its only
    // release.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

void NetSslTransport::DoHandshake(Error* e) {
    // An existing session means that the handshake is done. After a failure `ssl` is null again,
    // which is how SendOrReceive recognises it.
    if (ssl)
        return;
    bool ok = CreateSsl(e);
    if (ok) {
        // The tunable makes the socket blocking for the handshake alone. Non-blocking mode is
        // restored on failure too, since the poll loop in SendOrReceive depends on it.
        bool blocking = SettingsTable::Value(TuneSslHandshakeBlocking) != 0;
        if (blocking)
            SetSockBlocking(sock, 1);
        ok = SslHandshake(e);
        if (blocking)
            SetSockBlocking(sock, 0);
    }
    if (ok && !accepted)
        ok = AcceptPeerCertificate(e);
    if (!ok)
        FailHandshake(e);
}

void NetSslTransport::FailHandshake(Error* e) {
    // Makes Close wait for the peer to end the connection before the socket is closed.
    lastRead = 1;
    if (SslLevel() > 0)
        DebugLevels::Print("%s NetSslTransport::DoHandshake In fail error code.\n", Side());
    if (ssl)
        SSL_free(ssl);
    else if (bio)
        BIO_free(bio);
    ssl = nullptr;
    bio = nullptr;
    if (SslLevel() > 0)
        DebugLevels::Print("%s NetSslTransport::DoHandshake failed on %s side.\n", Side(),
                           accepted ? "server" : "client");
    // A specific message recorded by an earlier step is kept; the general one fills in when there
    // is none.
    if (e->Test())
        return;
    if (accepted)
        e->Set(MsgNet::SslAcceptFailed) << "" << "";
    else
        e->Set(MsgNet::SslConnectFailed) << ServerAddress() << "" << "";
}

bool NetSslTransport::AcceptPeerCertificate(Error* e) {
    // Returns a reference that this method has to pass on or free, whereas the chain passed along
    // below still belongs to the session. Whether the server is trusted is not settled here:
    // SendRefused holds back data until `serverTrusted` is set.
    X509* peer = SSL_get1_peer_certificate(ssl);
    credentials->SetPeerCertificate(peer, SSL_get_peer_cert_chain(ssl), SSL_CTX_get_cert_store(clientContext), e);
    if (e->Test()) {
        X509_free(peer);
        if (SslLevel() > 1)
            DebugLevels::Print("(a) connect: Credential error\n");
        return false;
    }
    // The credentials keep the reference, so that the certificate outlives
    // the connection for whoever judges it.
    credentials->SetOwnsCertificate(true);
    if (SslLevel() > 0)
        DebugLevels::Print("NetSslTransport::DoHandshake %s certificate received\n",
                           credentials->IsSelfSigned() ? "self-signed" : "chain");
    if (SslLevel() > 1) {
        char subject[512], issuer[512];
        if (!X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject)) {
            e->AddOsError("connect X509_get_subject_name", "failed");
            return false;
        }
        if (!X509_NAME_oneline(X509_get_issuer_name(peer), issuer, sizeof issuer)) {
            e->AddOsError("connect X509_get_issuer_name", "failed");
            return false;
        }
        DebugLevels::Print("Server certificate:\n\t subject: %s\n\t issuer: %s\n", subject, issuer);
    }
    return true;
}

bool NetSslTransport::SslHandshake(Error* e) {
    int maxWaitMs = MaxWaitMs();
    int timeoutMs = SettingsTable::Value(TuneSslClientTimeout) * 1000;
    // The longer of the two limits applies: a tunable of 30 with a maximum wait of 10000 ms gives
    // 30000 ms, and a maximum wait of 60000 gives 60000. The tunable is used on the accepting side
    // as well.
    if (maxWaitMs > timeoutMs)
        timeoutMs = maxWaitMs;
    // Waits are cut into slices of at most 500 ms: a maximum wait of 200 gives 200, while 0 or
    // 5000 gives 500.
    int slice = maxWaitMs >= 1 && maxWaitMs <= 500 ? maxWaitMs : 500;
    int counter = 0;
    bool forRead = false, forWrite = false;
    for (;;) {
        // SSL_get_error also looks at the error queue, and errno is judged below, so leftovers in
        // either could turn a plain retry into a failure.
        ERR_clear_error();
        errno = 0;
        int ret = accepted ? SSL_accept(ssl) : SSL_connect(ssl);
        // Taken before other calls can change errno.
        int savedErrno = errno;
        unsigned long queued = ERR_peek_error();
        if (SSL_is_init_finished(ssl))
            return true;
        if (SslLevel() > 0 && !IsRetryErrno(savedErrno))
            DebugLevels::Print("%s (0) SslHandshake ret=%d, errno=%d (%s), state=%d (%s) [%s], finished=%s\n", Side(),
                               ret, savedErrno, ErrnoString(savedErrno).Text(), int(SSL_get_state(ssl)),
                               SSL_state_string(ssl), SSL_state_string_long(ssl), "no");
        if (ret == 1)
            return true;
        int code = SSL_get_error(ssl, ret);
        switch (code) {
        case SSL_ERROR_NONE:
            if (SslLevel() > 0)
                DebugLevels::Print("%s (1) NetSslTransport::SslHandshake protocol=%s\n", Side(), SSL_get_version(ssl));
            return true;
        case SSL_ERROR_WANT_READ:
            forRead = true;
            forWrite = false;
            break;
        case SSL_ERROR_WANT_WRITE:
            forRead = false;
            forWrite = true;
            break;
        // The directions of the previous round stay in force; in the first round there are none
        // and the wait just lets a slice pass.
        case SSL_ERROR_WANT_CONNECT:
        case SSL_ERROR_WANT_ACCEPT:
            break;
        case SSL_ERROR_SYSCALL:
            // An interrupted or not yet ready socket call is no failure. SSL_want tells which
            // direction the session is waiting for; with neither there is nothing to wait on, and
            // the handshake ends.
            if (ret == -1 && IsRetryErrno(savedErrno)) {
                forRead = SSL_want(ssl) == SSL_READING;
                forWrite = SSL_want(ssl) == SSL_WRITING;
                if (forRead || forWrite)
                    break;
                AddSideFailure("(syscall failed: not readable or writable)", StrBuf(""), e);
                return false;
            }
            return HandshakeFailure(code, ret, savedErrno, queued, e);
        default:
            return HandshakeFailure(code, ret, savedErrno, queued, e);
        }
        // Returns true for a ready socket and for an elapsed slice alike; either way the handshake
        // call is repeated.
        if (!HandshakeWait(forRead, forWrite, slice, timeoutMs, &counter, e))
            return false;
    }
}

void NetSslTransport::AddSideFailure(const char* label, const StrBuf& detail, Error* e) {
    if (accepted)
        e->Set(MsgNet::SslAcceptFailed) << label << detail;
    else
        e->Set(MsgNet::SslConnectFailed) << ServerAddress() << label << detail;
}

bool NetSslTransport::HandshakeFailure(int code, int ret, int savedErrno, unsigned long queued, Error* e) {
    (void)ret;
    StrBuf text = queued ? SslErrorText(queued) : StrBuf("");
    StrBuf reason = queued ? ReasonText(queued) : StrBuf("");
    StrBuf detail;
    switch (code) {
    // A protocol error is recorded twice: once in general form, then with the message for the side
    // that failed.
    case SSL_ERROR_SSL: {
        StrBuf protocolError;
        protocolError << text << " {" << reason << "}";
        e->Set(MsgNet::SslProtocolError) << ServerAddress() << protocolError;
        detail << " (SSL protocol error)" << " [" << text << " {" << reason << "}]";
        AddSideFailure("(SSL protocol error)", detail, e);
        return false;
    }
    case SSL_ERROR_SYSCALL:
        // Two peers without a common protocol version get a label of their own, so that the
        // version bounds can be recognised as the cause.
        if (queued && ERR_GET_LIB(queued) == ERR_LIB_SSL &&
            (ERR_GET_REASON(queued) == SSL_R_UNSUPPORTED_PROTOCOL ||
             ERR_GET_REASON(queued) == SSL_R_NO_PROTOCOLS_AVAILABLE)) {
            e->Set(MsgNet::SslProtocolError) << ServerAddress() << text;
            AddSideFailure("(TLS protocol)", text, e);
        } else if (queued) {
            AddSideFailure("(syscall failed: no retry)", text, e);
        } else {
            // The calls since the handshake step may have changed errno, and AddOsError is to
            // report the original one.
            errno = savedErrno;
            e->AddOsError(accepted ? "accept" : "connect", ServerAddress().Text());
            AddSideFailure("(syscall failed: no retry)", StrBuf(""), e);
        }
        return false;
    // The peer closed the TLS session in the middle of the handshake.
    case SSL_ERROR_ZERO_RETURN:
        if (SslLevel() > 0) {
            DebugLevels::Print(accepted ? "%s (2a) SSL_accept returned SSL_ERROR_ZERO_RETURN\n"
                                        : "%s (2b) SSL_connect returned SSL_ERROR_ZERO_RETURN\n",
                               Side());
            DebugLevels::Print("%s Handshake Failed: %s\n", Side(), text.Text());
        }
        e->Set(MsgNet::SslProtocolError) << ServerAddress() << text;
        e->Set(MsgNet::SslReceivedEof) << *GetPeerAddress(NetTextPort);
        AddSideFailure("(connection closed)", StrBuf(""), e);
        return false;
    default:
        if (queued)
            detail << "{" << ErrorName(code) << ": " << text << ": " << reason << "}";
        else
            detail << " (" << ErrnoString(savedErrno) << ")";
        AddSideFailure(ErrorName(code), detail, e);
        return false;
    }
}

bool NetSslTransport::HandshakeWait(bool forRead, bool forWrite, int slice, int timeoutMs, int* counter, Error* e) {
    // Taken once before the loop, so time spent in interrupted waits counts towards the timeout.
    long long start = MonotonicMs();
    for (;;) {
        bool readable = false, writable = false;
        int r = select.Wait(forRead, forWrite, slice, &readable, &writable);
        if (r >= 0)
            break;
        if (errno != EINTR) {
            e->AddOsError("select", "socket");
            return false;
        }
    }
    int spent = int(MonotonicMs() - start);
    *counter += spent;
    if (SslLevel() > 0)
        DebugLevels::Print("%s (7) NetSslTransport::SslHandshake select=%dms, tv=%dms, counter=%dms, timeout=%dms)\n",
                           Side(), spent, slice, *counter, timeoutMs);
    // While the waits add up to 10 ms or less, the handshake is retried without a pause. Beyond
    // that each round adds a sleep of 1 ms, which keeps a socket that is constantly ready from
    // spinning the loop.
    if (*counter <= 10)
        return true;
    // Tested after the wait, so the handshake may run over by about one slice: with 30000 ms and
    // slices of 500 it ends at the first total above 30000.
    if (*counter > timeoutMs) {
        if (SslLevel() > 0)
            DebugLevels::Print("%s (7a) NetSslTransport::SslHandshake failed on %s side: %d (timeout after %dms, "
                               "timeout=%dms)\n",
                               Side(), accepted ? "server" : "client", 0, *counter, timeoutMs);
        if (accepted)
            e->Set(MsgNet::SslAcceptTimeout) << ServerAddress();
        else
            e->Set(MsgNet::SslConnectTimeout) << ServerAddress();
        return false;
    }
    usleep(1000);
    *counter += 1;
    if (SslLevel() > 0)
        DebugLevels::Print("%s (7b) NetSslTransport::SslHandshake sleeping: limit=%d, counter=%d, timeout=%dms\n",
                           Side(), 10, *counter, timeoutMs);
    return true;
}

// ---- reading and writing ----

// The OpenSSL calls that are waiting for the socket, and in which direction.
struct NetSslTransport::Waits {
    // The first word names the call, the last what it waits for: `writeOnRead` is an SSL_write
    // that needs incoming data first. A step clears its own pair before it records a new result.
    bool writeOnWrite = false;
    bool writeOnRead = false;
    bool readOnWrite = false;
    bool readOnRead = false;
};

int NetSslTransport::PollSlice() {
    int maxWaitMs = MaxWaitMs();
    // A keep-alive has to be asked at its own interval, so that interval goes first.
    if (keepAlive && keepAlive->GetPollMs() > 0)
        return keepAlive->GetPollMs();
    if (maxWaitMs >= 1 && maxWaitMs <= 500)
        return maxWaitMs;
    // With neither a keep-alive nor a maximum wait there is nothing to check between waits, so no
    // slice is set.
    if (!keepAlive && !maxWaitMs)
        return -1;
    return 500;
}

// A client sends nothing before its server has been judged trustworthy.
bool NetSslTransport::SendRefused(const NetIoWindows& io, Error* se) {
    // Holds back nothing on the accepting side, and does not add to an Error that is already set.
    if (accepted || serverTrusted || io.SendEmpty() || se->Test())
        return false;
    se->Set(MsgNet::TrustNotChecked) << ServerAddress();
    return true;
}

int NetSslTransport::SendOrReceive(NetIoWindows& io, Error* se, Error* re) {
    // The peer was found not to speak TLS, so its bytes are handled as plain TCP.
    if (notTls)
        return NetTcpTransport::SendOrReceive(io, se, re);
    if (sock < 0) {
        if (SslLevel() > 0)
            DebugLevels::Print("%s NetSslTransport::SendOrReceive connection closed, returning w/o doing anything.\n",
                               Side());
        return 0;
    }
    if (!ssl) {
        // Handshake errors go to the send Error, even when the caller wants to receive.
        DoHandshake(se);
        if (!ssl)
            return 0;
    }
    // Has to follow the handshake, which delivers the certificate to be judged.
    if (SendRefused(io, se))
        return 0;
    // A direction whose Error is already set is left alone, while the other may still run.
    bool doWrite = !io.SendEmpty() && !se->Test();
    bool doRead = !io.RecvEmpty() && !re->Test();
    if (!doWrite && !doRead)
        return 0;
    Waits w;
    int maxWaitMs = MaxWaitMs();
    long long start = MonotonicMs();
    for (;;) {
        // Bytes that OpenSSL has already decrypted no longer show on the socket. With some pending
        // the wait is 0, as it could otherwise block although data is there.
        int pending = doRead ? SSL_pending(ssl) : 0;
        bool watchRead = doRead || w.writeOnRead || w.readOnRead;
        bool watchWrite = doWrite || w.writeOnWrite || w.readOnWrite;
        bool readable = false, writable = false;
        int r = select.Wait(watchRead, watchWrite, pending > 0 ? 0 : PollSlice(), &readable, &writable);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            re->AddOsError("select", "socket");
            return 0;
        }
        if (SslLevel() > 4)
            DebugLevels::Print("%s write_waiton_write=%d write_waiton_read=%d read_waiton_write=%d "
                               "read_waiton_read=%d pending=%d\n",
                               Side(), w.writeOnWrite, w.writeOnRead, w.readOnWrite, w.readOnRead, pending);
        // Measured from the start of this call and tested after each completed wait. When both
        // directions are active the receive Error gets the message.
        if (maxWaitMs && MonotonicMs() - start >= maxWaitMs) {
            lastRead = 0;
            if (SslLevel() > 0)
                DebugLevels::Print("%s SSL SendOrReceive maxwait expired.\n", Side());
            if (doRead)
                re->Set(MsgNet::MaxWaitExceeded) << "receive" << maxWaitMs / 1000;
            else
                se->Set(MsgNet::MaxWaitExceeded) << "send" << maxWaitMs / 1000;
            return 0;
        }
        if (doRead && keepAlive && !keepAlive->IsAlive()) {
            lastRead = 0;
            re->Set(MsgNet::ReceiveInterrupted);
            return 0;
        }
        // An SSL_write that asked to be repeated goes first; reading is held back until it has
        // been.
        bool writeWaiting = w.writeOnRead || w.writeOnWrite;
        // A read is tried when the socket has data, when OpenSSL holds some, or when an earlier
        // SSL_read was waiting to write and now can.
        if (doRead && !writeWaiting && (readable || pending > 0 || (w.readOnWrite && writable))) {
            int moved = ReadStepSsl(io, re, w, doWrite);
            if (moved >= 0)
                return moved;
        }
        // Reached after a read that has to wait again, so one round can serve both directions.
        if (doWrite && (writable || (w.writeOnRead && readable))) {
            int moved = WriteStepSsl(io, se, w);
            if (moved >= 0)
                return moved;
        }
    }
}

// 1 when bytes moved (or a failure was recorded in their place), 0 when the
// call ends without, -1 to wait again.
int NetSslTransport::ReadStepSsl(NetIoWindows& io, Error* re, Waits& w, bool writing) {
    // SSL_read takes an int, so a larger window is filled over several calls.
    long room = io.recvEnd - io.recvBegin;
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl, io.recvBegin, room > INT_MAX ? INT_MAX : int(room));
    int savedErrno = errno;
    w.readOnRead = w.readOnWrite = false;
    if (n > 0) {
        if (SslLevel() > 3)
            DebugLevels::Print("%s NetSslTransport::SendOrReceive recv %d bytes\n", Side(), n);
        io.recvBegin += n;
        lastRead = 1;
        // Linux can leave quick acknowledgement mode by itself, so it is requested again after
        // data arrives.
        ReapplyQuickAck();
        return 1;
    }
    int code = SSL_get_error(ssl, n);
    unsigned long queued = ERR_peek_error();
    switch (code) {
    case SSL_ERROR_WANT_READ:
        w.readOnRead = true;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        w.readOnWrite = true;
        return -1;
    // The peer closed its TLS session properly: the end of the stream, with no Error.
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SSL:
        // A peer gone without its close notification: the end of the
        // stream, an error only while a send still waits.
        if (n == 0) {
            if (SslLevel() > 0)
                DebugLevels::Print("%s SSL_read attempted on closed connection.\n", Side());
            if (!writing)
                return 0;
        } else {
            re->Set(MsgNet::SslProtocolError) << ServerAddress() << SslErrorText(queued);
        }
        errno = savedErrno;
        re->AddOsError("read", "socket");
        re->Set(MsgNet::SslReceive);
        return 0;
    case SSL_ERROR_SYSCALL:
        if (IsRetryErrno(savedErrno)) {
            w.readOnRead = true;
            return -1;
        }
        if (queued) {
            re->Set(MsgOs::Sys) << "read" << "socket" << SslErrorText(queued);
            re->Set(MsgNet::SslReceive);
            return 0;
        }
        if (n == 0) {
            re->Set(MsgOs::Sys) << "read" << "socket" << "SSL_read encountered an EOF.";
        } else {
            errno = savedErrno;
            re->AddOsError("read", "socket");
        }
        return 1;
    default:
        errno = savedErrno;
        re->AddOsError("read", "socket");
        re->Set(MsgNet::SslReceive);
        return 0;
    }
}

// Same results as ReadStepSsl. When it returns -1 the send window is unchanged, so the repeated
// SSL_write offers the same bytes, as OpenSSL requires.
int NetSslTransport::WriteStepSsl(NetIoWindows& io, Error* se, Waits& w) {
    long length = io.sendEnd - io.sendBegin;
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl, io.sendBegin, length > INT_MAX ? INT_MAX : int(length));
    int savedErrno = errno;
    w.writeOnRead = w.writeOnWrite = false;
    if (n > 0) {
        if (SslLevel() > 3)
            DebugLevels::Print("%s NetSslTransport send %d bytes\n\n", Side(), n);
        // May cover just part of the window; the rest is left for the next call.
        io.sendBegin += n;
        // After a send Close does not wait for the peer to finish, unless a later read sets this
        // again.
        lastRead = 0;
        return 1;
    }
    int code = SSL_get_error(ssl, n);
    unsigned long queued = ERR_peek_error();
    switch (code) {
    case SSL_ERROR_WANT_READ:
        w.writeOnRead = true;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        w.writeOnWrite = true;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SSL:
        if (n == 0 && SslLevel() > 0)
            DebugLevels::Print("%s SSL_write attempted on closed connection.\n", Side());
        if (n != 0)
            se->Set(MsgNet::SslProtocolError) << ServerAddress() << SslErrorText(queued);
        errno = savedErrno;
        se->AddOsError("write", "socket");
        break;
    case SSL_ERROR_SYSCALL:
        // Counted as waiting for the socket to become writable; the loop then tries the same bytes
        // again.
        if (IsRetryErrno(savedErrno)) {
            w.writeOnWrite = true;
            return -1;
        }
        if (queued) {
            se->Set(MsgOs::Sys) << "write" << "socket" << SslErrorText(queued);
        } else if (n == 0) {
            se->Set(MsgOs::Sys) << "write" << "socket" << "SSL_write encountered an EOF.";
        } else {
            errno = savedErrno;
            se->AddOsError("write", "socket");
        }
        break;
    default:
        if (SslLevel() > 0)
            DebugLevels::Print("%s SSL_write returned unknown error: %d\n", Side(), code);
        errno = savedErrno;
        se->AddOsError("write", "socket");
        break;
    }
    // A send that failed never counts as moved bytes.
    se->Set(MsgNet::SslSend);
    return 0;
}

// ---- closing ----

void NetSslTransport::Close() {
    // Makes a second Close harmless, such as the one from the destructor.
    if (sock < 0)
        return;
    if (SslLevel() > 0) {
        StrBuf local(*GetAddress(NetTextPort));
        DebugLevels::Print("%s NetSslTransport %s closing %s\n", Side(), local.Text(),
                           GetPeerAddress(NetTextPort)->Text());
    }
    if (ssl) {
        // A close notification only answers the peer's own.
        if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN)
            SSL_shutdown(ssl);
        else
            SSL_clear(ssl);
        // Releases the BIO as well but not the descriptor, which is still needed below.
        SSL_free(ssl);
        ssl = nullptr;
        bio = nullptr;
    }
    if (SslLevel() > 3)
        DebugLevels::Print("%s NetSslTransport lastRead=%d\n", Side(), lastRead);
    // Set when the last transfer was a read or the handshake failed; the peer is then given the
    // chance to close first.
    if (lastRead)
        WaitForFin("NetSslTransport");
    CloseSocket();
}
