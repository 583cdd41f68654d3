/*
 * Holds a private key, its certificate and the chain behind it, and judges certificates presented
 * by a TLS peer. GenerateCredentials writes a self-signed pair into the directory named by
 * TQSSLDIR, and ReadCredentials loads such a pair; each starts by checking the directory's mode
 * and owner. For a peer, SetPeerCertificate borrows the certificate, computes its fingerprint and
 * runs Verify, whose callback records one result code per depth. ValidateChain, IsSelfSigned and
 * ValidateSubject read that state later, so they belong after SetPeerCertificate. The ownership
 * flags tell Release what it may free, and they must change together with the pointers they
 * describe.
 */
#include "net/sslcredentials.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "net/library.h"
#include "net/msgs.h"
#include "net/netutils.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/hostinfo.h"
#include "support/settingsstore.h"

namespace {

const char* const kKeyFile = "privatekey.txt";
const char* const kCertFile = "certificate.txt";
const char* const kConfigFile = "config.txt";
// Upper bound in bytes for the encoded public key that GetFingerprintFromCert accepts.
constexpr int kMaxPublicKeyDer = 20480;
// Slots for depths 0 to 4 exist from the start; RecordVerifyResult grows the vector when a deeper
// certificate is reported.
constexpr int kInitialDepths = 5;

// The level is compared with thresholds: above 0 prints failures, above 1 adds the checks on
// certificates, above 2 adds successful steps and configuration values.
int SslLevel() { return DebugLevels::Level(DebugSsl); }

// The text of the oldest queued OpenSSL error, which is taken off the queue.
StrBuf SslErrorText() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return StrBuf(text);
}

void StepDone(const char* step) {
    if (SslLevel() > 2)
        DebugLevels::Print("%s Successfully called.\n", step);
}

void StepFailed(const char* step, const char* detail) {
    if (SslLevel() > 0)
        DebugLevels::Print("%s Failed: %s\n", step, detail);
}

// Reports a step of an operation on the debug output by the state of e.
void Announce(const char* step, const Error* e) {
    if (!e->Test()) {
        StepDone(step);
        return;
    }
    StrBuf text;
    e->Format(&text);
    StepFailed(step, text.Text());
}

// An OpenSSL step that failed: its name and the library's text.
void StepError(Error* e, const char* step, const StrBuf& detail) {
    e->Set(MsgOs::Sys) << step << "failed" << detail;
}

// Adds the slash only when it is missing, so "certs" and "certs/" both give "certs/config.txt". An
// empty directory gives the bare file name, relative to the working directory; ValidateSslDir
// refuses an empty directory before the key and certificate paths are used.
StrBuf Join(const StrBuf& dir, const char* name) {
    StrBuf path(dir);
    if (!path.IsEmpty() && path[path.Length() - 1] != '/')
        path << "/";
    path << name;
    return path;
}

// A null name gives the text "<no cert>", so callers can pass the result of a missing certificate
// straight into a listing.
StrBuf OneLine(const X509_NAME* name) {
    StrBuf out;
    if (!name) {
        out.Set("<no cert>");
        return out;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE);
    char* data = nullptr;
    // The memory BIO owns this text and does not end it with a NUL, so the length has to be passed
    // on and BIO_free has to wait until out has been set.
    long n = BIO_get_mem_data(bio, &data);
    out.Set(data, int(n));
    BIO_free(bio);
    return out;
}

// The slash-separated form of a name, such as /C=US/CN=host, cut to fit 512 bytes. It is used in
// the chain order warning.
StrBuf OldOneLine(const X509_NAME* name) {
    char text[512];
    if (!name || !X509_NAME_oneline(name, text, sizeof text))
        return StrBuf("");
    return StrBuf(text);
}

// Gives an empty text when the time is null or cannot be printed; GetExpiration relies on that to
// detect the failure.
StrBuf TimeText(const ASN1_TIME* t) {
    StrBuf out;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && t && ASN1_TIME_print(bio, t)) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        out.Set(data, int(n));
    }
    BIO_free(bio);
    return out;
}

// Strips spaces only, working on a range that need not end in a NUL. A range of nothing but spaces
// becomes empty, because the first loop stops at end.
StrBuf Trimmed(const char* begin, const char* end) {
    while (begin < end && *begin == ' ')
        ++begin;
    while (end > begin && end[-1] == ' ')
        --end;
    StrBuf out;
    out.Set(begin, int(end - begin));
    return out;
}

// False means that the file could not be opened, which ParseConfig takes as having no
// configuration.
bool ReadWholeFile(const StrBuf& path, StrBuf& out) {
    FILE* f = std::fopen(path.Text(), "r");
    if (!f)
        return false;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.Append(buffer, int(n));
    std::fclose(f);
    return true;
}

// Creates a credential file that must not exist yet, readable by its owner
// only from the first byte on.
FILE* CreateExclusive(const StrBuf& path, Error* e) {
    // O_EXCL makes the open fail if the file has appeared since GenerateCredentials looked for it,
    // and the mode is given here so that there is no moment with wider permissions, as there would
    // be with a later chmod.
    int fd = open(path.Text(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!f) {
        // Saved because close may change errno before the message is built. Once fdopen has
        // succeeded, the FILE owns the descriptor and fclose closes it.
        int err = errno;
        if (fd >= 0)
            close(fd);
        errno = err;
        e->AddNetOsError("fopen", std::strerror(err));
    }
    return f;
}

// Codes that ValidateChain may pass over when its caller allows it. They concern who signed the
// certificate or what it may be used for; an expired certificate, for one, is not among them and
// fails regardless.
bool IsIgnorable(int code) {
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_INVALID_CA:
        return true;
    default:
        return false;
    }
}

// A chain longer than the verification depth is cut before its end: whether a
// trusted authority signed it was never looked at.
bool IsIssuerUnknown(int code) {
    // The list differs from IsIgnorable in two codes: a self-signed certificate at depth 0 and a
    // wrong purpose are absent, so issuerRequired does not change how ValidateChain treats them.
    switch (code) {
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_INVALID_CA:
        return true;
    default:
        return false;
    }
}

void PolicyList(StrBuf& out, const char* label, STACK_OF(X509_POLICY_NODE) * nodes) {
    out << label << " Policies:";
    // The count of a null stack is -1, so a missing policy tree is listed as empty just like a
    // tree without policies.
    if (sk_X509_POLICY_NODE_num(nodes) <= 0) {
        out << " <empty>\n";
        return;
    }
    out << "\n";
    for (int i = 0; i < sk_X509_POLICY_NODE_num(nodes); ++i) {
        const ASN1_OBJECT* policy = X509_policy_node_get0_policy(sk_X509_POLICY_NODE_value(nodes, i));
        char text[128];
        OBJ_obj2txt(text, sizeof text, policy, 0);
        out << "  " << text << "\n";
    }
}

// The detail that some verification codes carry.
void CodeDetail(StrBuf& out, int code, X509* cert, X509_STORE_CTX* ctx) {
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        // A null certificate is tolerated here and in the date cases: the issuer becomes "<no
        // cert>" and a date becomes empty text.
        out << "issuer= " << OneLine(cert ? X509_get_issuer_name(cert) : nullptr) << "\n";
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        out << "notBefore=" << TimeText(cert ? X509_get0_notBefore(cert) : nullptr) << "\n";
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        out << "notAfter=" << TimeText(cert ? X509_get0_notAfter(cert) : nullptr) << "\n";
        break;
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        // The policy tree exists only while a verification is running. ValidateChain calls this
        // afterwards with a null ctx and so gets no policy detail.
        if (ctx) {
            X509_POLICY_TREE* tree = X509_STORE_CTX_get0_policy_tree(ctx);
            int explicitPolicy = X509_STORE_CTX_get_explicit_policy(ctx);
            out << "Require explicit Policy: " << (explicitPolicy ? "True" : "False") << "\n";
            PolicyList(out, "Authority", tree ? X509_policy_tree_get0_policies(tree) : nullptr);
            PolicyList(out, "User", tree ? X509_policy_tree_get0_user_policies(tree) : nullptr);
        }
        break;
    default:
        break;
    }
}

// The subject alternative names in the debug form of the chain listings.
void AltNames(StrBuf& out, X509* cert, int index) {
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return;
    char letter = 'a';
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        StrBuf text;
        if (name->type == GEN_DNS) {
            text << " : DNS:" << reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName));
        } else if (name->type == GEN_IPADD) {
            int length = ASN1_STRING_length(name->d.iPAddress);
            // An address is 4 bytes for IPv4 or 16 for IPv6. In this listing other sizes are
            // skipped, whereas SubjectAltNameMatches treats them as an error when it has an
            // address to compare.
            if (length != 4 && length != 16)
                continue;
            StrBuf ip;
            NetUtils::AddressBytesText(ASN1_STRING_get0_data(name->d.iPAddress), length == 16, ip);
            text << " : IP:" << ip;
        } else {
            continue;
        }
        char head[32];
        // The letter advances only for entries that are printed, so skipped kinds leave no gap:
        // DNS, e-mail, IP gives a and b.
        std::snprintf(head, sizeof head, "+ #%d/%c", index, letter++);
        out << head << text << " (server alt subject)\n";
    }
    GENERAL_NAMES_free(names);
}

// OpenSSL calls this during X509_verify_cert, with ok set to 0 for a problem and 1 for a
// certificate that passed. It finds the credentials through the ex data slot that Verify fills,
// and stores the code for ValidateChain to judge.
int VerifyCallback(int ok, X509_STORE_CTX* ctx) {
    auto* self = static_cast<NetSslCredentials*>(X509_STORE_CTX_get_ex_data(ctx, SslExDataIndex()));
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    int code = X509_STORE_CTX_get_error(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (self && cert) {
        // A C callback has no caller to report to, so a failure to record goes into this local
        // error and ends with it.
        Error e;
        self->RecordVerifyResult(depth, code, cert, &e);
    }
    if (SslLevel() > 1) {
        StrBuf line;
        line << "depth=" << depth << " ";
        line << (cert ? OneLine(X509_get_subject_name(cert)) : StrBuf(" <no cert>")) << "\n";
        if (code) {
            line << "verify error:num=" << code << ":" << X509_verify_cert_error_string(code) << "\n";
            CodeDetail(line, code, cert, ctx);
        } else {
            line << "verify return:" << ok << "\n";
        }
        DebugLevels::Print("%s", line.Text());
    }
    // Passing ok through leaves the decision with OpenSSL: a 0 ends the verification at that
    // point, and depths not yet reported keep their -1.
    return ok;
}

}  // namespace

// The subject fields start with these values and the machine's host name, and config.txt can
// replace them before a certificate is generated. Without TQSSLDIR the directory stays empty,
// which ValidateSslDir reports as invalid.
NetSslCredentials::NetSslCredentials()
    : verifyResults(kInitialDepths, -1), country("US"), state("CA"), locality("Halvern"),
      organisation("Thessel Autogen Cert") {
    HostInfo::GetHostName(commonName);
    SettingsStore settings;
    const char* dir = settings.Get("TQSSLDIR");
    if (dir)
        directory.Set(dir);
}

NetSslCredentials::~NetSslCredentials() { Release(true, true); }

// Index 0 is the certificate at depth 1, since depth 0 is kept apart in certificate. An index
// outside the chain gives null.
X509* NetSslCredentials::GetChain(int index) const {
    return index >= 0 && index < int(chain.size()) ? chain[size_t(index)] : nullptr;
}

// -1 means that no result was recorded for this depth, while 0 is OpenSSL's code for a certificate
// that passed. Callers must keep the two apart.
int NetSslCredentials::VerifyResult(int depth) const {
    return depth >= 0 && depth < int(verifyResults.size()) ? verifyResults[size_t(depth)] : -1;
}

void NetSslCredentials::ReleaseChain() {
    // Chain entries are freed in two cases: they were read from the file along with an owned
    // certificate, or RecordVerifyResult took a reference on each of them.
    if (ownsCertificate || chainReferenced)
        for (X509* c : chain)
            X509_free(c);
    chain.clear();
    chainReferenced = false;
}

void NetSslCredentials::Release(bool certificateToo, bool keyToo) {
    // The chain goes first because ReleaseChain looks at ownsCertificate, which is reset just
    // below; the other order would leak a chain read from the file.
    ReleaseChain();
    if (certificateToo) {
        // A borrowed certificate is only forgotten, as it belongs to whoever passed it to
        // SetPeerCertificate. Resetting flag and pointer together makes a second Release harmless.
        if (ownsCertificate)
            X509_free(certificate);
        ownsCertificate = false;
        certificate = nullptr;
    }
    if (keyToo) {
        if (ownsKey)
            EVP_PKEY_free(key);
        ownsKey = false;
        key = nullptr;
    }
}

void NetSslCredentials::GetCredentialsFiles(StrBuf& keyPath, StrBuf& certPath) const {
    keyPath = Join(directory, kKeyFile);
    certPath = Join(directory, kCertFile);
}

// ---- checks of the directory and its files ----

void NetSslCredentials::ValidateSslDir(Error* e) {
    struct stat st;
    if (directory.IsEmpty() || stat(directory.Text(), &st) < 0 || !S_ISDIR(st.st_mode)) {
        e->Set(MsgNet::SslDirInvalid);
        return;
    }
    // The mask drops the file type and the setuid, setgid and sticky bits, so those do not affect
    // the comparison.
    mode_t bits = st.st_mode & 0777;
    if (bits != 0700 && bits != 0500) {
        e->Set(MsgNet::SslDirNotSecure);
        return;
    }
    if (st.st_uid != geteuid())
        e->Set(MsgNet::SslDirOwner);
    Announce("NetSslCredentials::ValidateSslDir CompareDirUid", e);
}

// Expects ValidateSslDir to have run first and does nothing if e already holds an error. Both
// files must exist, belong to the effective user and have mode 0600 or 0400.
void NetSslCredentials::ValidateCredentialFiles(const StrBuf& keyPath, const StrBuf& certPath, Error* e) {
    if (e->Test())
        return;
    struct stat keySt, certSt, dirSt;
    if (stat(keyPath.Text(), &keySt) < 0 || stat(certPath.Text(), &certSt) < 0) {
        e->Set(MsgNet::CredentialFilesMissing);
        return;
    }
    if (stat(directory.Text(), &dirSt) < 0 || keySt.st_uid != geteuid() || certSt.st_uid != geteuid() ||
        dirSt.st_uid != geteuid()) {
        e->Set(MsgNet::SslDirOwner);
        return;
    }
    for (const struct stat* st : { &keySt, &certSt }) {
        mode_t bits = st->st_mode & 0777;
        if (bits != 0600 && bits != 0400) {
            e->Set(MsgNet::SslDirNotSecure);
            return;
        }
    }
}

// ---- config.txt ----

void NetSslCredentials::ParseConfig(Error* e) {
    StrBuf text;
    if (!ReadWholeFile(Join(directory, kConfigFile), text)) {
        if (SslLevel() > 2)
            DebugLevels::Print("NetSslCredentials::ParseConfig - config.txt file not found in TQSSLDIR.\n");
        return;
    }
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        // The last line may lack a newline, in which case it runs to the end of the text. next is
        // fixed before a carriage return is trimmed, so files with CRLF endings parse the same
        // way.
        const char* lineEnd = eol ? eol : end;
        const char* next = eol ? eol + 1 : end;
        if (lineEnd > p && lineEnd[-1] == '\r')
            --lineEnd;
        // The first equals sign splits the line, so "O = a=b" gives the value "a=b". Lines without
        // one, blank lines included, are passed over.
        const char* eq = static_cast<const char*>(std::memchr(p, '=', size_t(lineEnd - p)));
        if (eq) {
            StrBuf name = Trimmed(p, eq);
            StrBuf value = Trimmed(eq + 1, lineEnd);
            // The name is already trimmed, so an indented "# O = x" counts as a comment too.
            if (!name.StartsWith("#", 1) && !ApplyConfigLine(name, value, e))
                return;
        }
        p = next;
    }
    // Checked after the loop because EX and UNITS may come in either order. The product in seconds
    // must fit an int: with days the limit is 2147483647 / 86400 = 24855, so an EX of 24856 is
    // refused.
    if (validFor > INT_MAX / unitSeconds)
        e->Set(MsgNet::CertConfigEx) << validFor;
}

// One accepted line; false when it fails the reading.
bool NetSslCredentials::ApplyConfigLine(const StrBuf& name, const StrBuf& value, Error* e) {
    if (SslLevel() > 2)
        DebugLevels::Print("NetSslCredentials::ParseConfig name=%s, value=%s\n", name.Text(), value.Text());
    struct Field {
        const char* name;
        StrBuf* field;
    };
    const Field fields[] = { { "C", &country }, { "ST", &state }, { "L", &locality }, { "O", &organisation },
                             { "CN", &commonName } };
    // The five subject fields are taken as they are, even when empty; they are first checked when
    // OpenSSL adds them to the name in MakeCertificate.
    for (const Field& f : fields)
        if (name == f.name) {
            f.field->Set(value);
            return true;
        }
    if (name == "EX") {
        char* stop = nullptr;
        long n = std::strtol(value.Text(), &stop, 10);
        // Text that does not start with a number converts to 0 and is refused here together with
        // zero and negative lifetimes.
        if (n <= 0 || n > INT_MAX) {
            e->Set(MsgNet::CertConfigEx) << value;
            return false;
        }
        validFor = int(n);
    } else if (name == "SV") {
        long n = std::strtol(value.Text(), nullptr, 10);
        // Clamped to the range of int before the cast. A negative number of days is allowed and
        // places the start of validity in the past.
        startOffsetDays = int(n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : n);
    } else if (name == "UNITS") {
        struct Unit {
            const char* name;
            int seconds;
        };
        static const Unit units[] = { { "secs", 1 }, { "mins", 60 }, { "hours", 3600 }, { "days", 86400 } };
        for (const Unit& u : units)
            if (value == u.name) {
                unitSeconds = u.seconds;
                return true;
            }
        e->Set(MsgNet::CertConfigUnits);
        return false;
    } else if (SslLevel() > 0) {
        // An unknown option is reported on the debug output only; reading goes on, and the
        // generation does not fail because of it.
        DebugLevels::Print("Certificate configuration file option \"%s\" unknown.\n", name.Text());
    }
    return true;
}

// ---- generation ----

void NetSslCredentials::GenerateCredentials(Error* e) {
    StrBuf keyPath, certPath;
    GetCredentialsFiles(keyPath, certPath);
    StepDone("NetSslCredentials::GenerateCredentials GetCredentialsFiles");
    ValidateSslDir(e);
    // One existing file is enough to refuse, so neither half of an existing pair is replaced.
    if (!e->Test() && (access(keyPath.Text(), F_OK) == 0 || access(certPath.Text(), F_OK) == 0))
        e->Set(MsgNet::SslDirHasCredentials);
    Announce("NetSslCredentials::GenerateCredentials ValidateSslDir", e);
    if (!e->Test()) {
        ParseConfig(e);
        Announce("NetSslCredentials::GenerateCredentials ParseConfig", e);
    }
    if (!e->Test() && !(key && certificate)) {
        // MakeKey overwrites the pointer without freeing it, so an owned key that has no
        // certificate beside it is dropped first.
        if (key && ownsKey) {
            EVP_PKEY_free(key);
            key = nullptr;
        }
        MakeSslCredentials(e);
        Announce("NetSslCredentials::GenerateCredentials MakeSslCredentials", e);
    }
    if (!e->Test()) {
        WriteCredentials(keyPath, certPath, e);
        Announce("NetSslCredentials::GenerateCredentials WriteCredentials", e);
        if (!e->Test())
            ownsKey = ownsCertificate = true;
    }
    Release(true, true);
}

void NetSslCredentials::MakeSslCredentials(Error* e) {
    // Claimed before anything is allocated, so that Release frees whatever MakeKey or
    // MakeCertificate had finished when a later step failed.
    ownsKey = ownsCertificate = true;
    MakeKey(e);
    if (!e->Test())
        MakeCertificate(e);
    if (e->Test()) {
        e->Set(MsgNet::CredentialsGenerate);
        Release(true, true);
    }
}

namespace {

// Runs one named call of the generation: debug lines, and on failure the
// step's OS-style message.
bool Call(bool ok, const char* step, Error* e) {
    if (ok) {
        StepDone(step);
        return true;
    }
    if (SslLevel() > 0)
        DebugLevels::Print("%s Failed.\n", step);
    e->AddNetOsError(step, "failed");
    return false;
}

}  // namespace

// Allocates an empty key and certificate, then fills the key with a new 4096-bit RSA pair.
// MakeCertificate depends on both being in place.
void NetSslCredentials::MakeKey(Error* e) {
    key = EVP_PKEY_new();
    if (!Call(key != nullptr, "EVP_PKEY_new", e))
        return;
    certificate = X509_new();
    if (!Call(certificate != nullptr, "X509_new", e))
        return;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    // The && chain stops at the first failed call, so a null ctx is not handed to the later ones.
    // The outcome travels in e, which is why ok goes unused.
    bool ok = Call(ctx != nullptr, "EVP_PKEY_CTX_new_id", e) &&
              Call(EVP_PKEY_keygen_init(ctx) > 0, "EVP_PKEY_keygen_init", e) &&
              Call(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 4096) > 0, "EVP_PKEY_CTX_set_rsa_keygen_bits", e) &&
              Call(EVP_PKEY_keygen(ctx, &key) > 0, "EVP_PKEY_keygen", e);
    (void)ok;
    EVP_PKEY_CTX_free(ctx);
}

void NetSslCredentials::MakeCertificate(Error* e) {
    X509* c = certificate;
    // X.509 counts versions from 0, so 2 stands for version 3.
    bool ok = Call(X509_set_version(c, 2) == 1, "X509_set_version", e) &&
              Call(ASN1_INTEGER_set(X509_get_serialNumber(c), 1) == 1, "ASN1_INTEGER_set", e) &&
              Call(X509_gmtime_adj(X509_getm_notBefore(c), long(startOffsetDays) * 86400) != nullptr,
                   "X509_gmtime_adj notBefore", e) &&
              Call(X509_gmtime_adj(X509_getm_notAfter(c), long(validFor) * unitSeconds) != nullptr,
                   "X509_gmtime_adj notAfter", e) &&
              Call(X509_set_pubkey(c, key) == 1, "X509_set_pubkey", e);
    if (!ok)
        return;
    // This is the certificate's own name object, not a copy, so the entries added below go
    // directly into the subject.
    X509_NAME* name = X509_get_subject_name(c);
    struct Entry {
        const char* field;
        const StrBuf* value;
        const char* step;
    };
    const Entry entries[] = {
        { "C", &country, "X509_NAME_add_entry_by_txt for \"C\"" },
        { "ST", &state, "X509_NAME_add_entry_by_txt for \"ST\"" },
        { "L", &locality, "X509_NAME_add_entry_by_txt for \"L\"" },
        { "O", &organisation, "X509_NAME_add_entry_by_txt for \"O\"" },
        { "CN", &commonName, "X509_NAME_add_entry_by_txt for \"CN\": " },
    };
    for (const Entry& entry : entries) {
        if (entry.value == &commonName && SslLevel() > 2)
            DebugLevels::Print("Setting CN to Hostname: %s\n", commonName.Text());
        // Taken as UTF-8, so that a name beyond ASCII is stored as the very bytes that the
        // subject check later compares with the host name.
        const auto* bytes = reinterpret_cast<const unsigned char*>(entry.value->Text());
        // The -1 for the length takes the text up to its NUL, and the next -1 appends the entry,
        // which keeps the order of the table. OpenSSL enforces the length limits of each field, so
        // a C that is not two letters fails the generation here.
        if (!Call(X509_NAME_add_entry_by_txt(name, entry.field, MBSTRING_UTF8, bytes, -1, -1, 0) == 1, entry.step, e))
            return;
    }
    // Issuer equal to subject, signed with the certificate's own key, makes it self-signed. The
    // signature has to come last, since it covers all the fields set before.
    if (Call(X509_set_issuer_name(c, name) == 1, "X509_set_issuer_name", e))
        Call(X509_sign(c, key, EVP_sha256()) > 0, "X509_sign", e);
}

void NetSslCredentials::WriteCredentials(const StrBuf& keyPath, const StrBuf& certPath, Error* e) {
    FILE* f = CreateExclusive(keyPath, e);
    if (!f) {
        e->Set(MsgNet::CredentialsGenerate);
        return;
    }
    // The null cipher writes the key without a passphrase; access to it is governed by the file
    // mode that CreateExclusive sets.
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Buffered data may reach the disk only at fclose, so its result counts as part of the write.
    // Calling it before testing ok closes the file after a failed write as well.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        StepError(e, "NetSslCredentials::WriteCredentials PEM_write_PrivateKey", SslErrorText());
        e->Set(MsgNet::CredentialsGenerate);
        return;
    }
    f = CreateExclusive(certPath, e);
    if (!f) {
        e->Set(MsgNet::CredentialsGenerate);
        return;
    }
    ok = PEM_write_X509(f, certificate) == 1;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        StepError(e, "NetSslCredentials::WriteCredentials PEM_write_X509", SslErrorText());
        e->Set(MsgNet::CredentialsGenerate);
    }
}

// ---- reading ----

void NetSslCredentials::ReadCredentials(Error* e) {
    StrBuf keyPath, certPath;
    GetCredentialsFiles(keyPath, certPath);
    ValidateSslDir(e);
    Announce("NetSslCredentials::ReadCredentials ValidateSslDir", e);
    if (!e->Test()) {
        ValidateCredentialFiles(keyPath, certPath, e);
        Announce("NetSslCredentials::ReadCredentials ValidateCredentialFiles", e);
    }
    if (!e->Test())
        ReadKey(keyPath, e);
    if (!e->Test())
        ReadCertificates(certPath, e);
    // The chain ends where the file does: that failed read stays in
    // OpenSSL's queue and never reaches e, so nothing in e is cleared here.
    ERR_clear_error();
    if (!e->Test())
        GetFingerprintFromCert(e);
    if (e->Test())
        Release(true, true);
}

void NetSslCredentials::ReadKey(const StrBuf& keyPath, Error* e) {
    FILE* f = std::fopen(keyPath.Text(), "r");
    if (!f) {
        e->AddNetOsError("fopen", std::strerror(errno));
        e->Set(MsgNet::CredentialFilesMissing);
        return;
    }
    // Lets the method run again on the same object: the previous key is freed if owned, and the
    // new one is owned even when reading gave null, which EVP_PKEY_free accepts.
    if (ownsKey)
        EVP_PKEY_free(key);
    key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    ownsKey = true;
    std::fclose(f);
    if (!key) {
        StrBuf text = SslErrorText();
        StepFailed("NetSslCredentials::ReadCredentials PEM_read_PrivateKey", text.Text());
        StepError(e, "NetSslCredentials::ReadCredentials PEM_read_PrivateKey", text);
        e->Set(MsgNet::CredentialFilesMissing);
        return;
    }
    StepDone("NetSslCredentials::ReadCredentials PEM_read_PrivateKey");
    int type = EVP_PKEY_get_base_id(key);
    // RSA, EC, Ed25519 and Ed448 keys are accepted. Any other type sets the error and stays in key
    // until ReadCredentials releases it.
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519 && type != EVP_PKEY_ED448)
        e->Set(MsgNet::CertKeyType);
}

// The first certificate in the file is the server's own; those after it form the chain, in file
// order. CheckCertChainOrder can test whether that order is right.
void NetSslCredentials::ReadCertificates(const StrBuf& certPath, Error* e) {
    if (certificate && SslLevel() > 1)
        DebugLevels::Print("NetSslCredentials::ReadCredentials cert='%s'\n", certPath.Text());
    FILE* f = std::fopen(certPath.Text(), "r");
    if (!f) {
        e->AddNetOsError("fopen", std::strerror(errno));
        e->Set(MsgNet::CredentialFilesMissing);
        return;
    }
    // Must precede the new certificate, because ReleaseChain decides by the ownership flag of the
    // old one.
    ReleaseChain();
    if (ownsCertificate)
        X509_free(certificate);
    certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
    ownsCertificate = true;
    if (!certificate) {
        StrBuf text = SslErrorText();
        StepFailed("NetSslCredentials::ReadCredentials PEM_read_X509", text.Text());
        StepError(e, "NetSslCredentials::ReadCredentials PEM_read_X509", text);
        e->Set(MsgNet::CredentialFilesMissing);
        std::fclose(f);
        return;
    }
    StepDone("NetSslCredentials::ReadCredentials PEM_read_X509");
    ValidateCertDateRange(certificate, e);
    Announce("NetSslCredentials::ReadCredentials ValidateCertDateRange", e);
    // Each certificate has to be within its dates, and one that is not fails the whole read. It is
    // freed here because it has not joined the chain, which Release would clean up.
    while (!e->Test()) {
        X509* next = PEM_read_X509(f, nullptr, nullptr, nullptr);
        if (!next)
            break;
        ValidateCertDateRange(next, e);
        Announce("NetSslCredentials::ReadCredentials ValidateCertDateRange (chain)", e);
        if (e->Test()) {
            X509_free(next);
            break;
        }
        chain.push_back(next);
    }
    std::fclose(f);
}

void NetSslCredentials::ValidateCertDateRange(X509* cert, Error* e) {
    // X509_cmp_time compares with the current time when given null, and returns 0 for a time it
    // cannot parse. Both strict comparisons then fail, so a malformed date is reported like one
    // out of range.
    if (X509_cmp_time(X509_get0_notBefore(cert), nullptr) < 0 && X509_cmp_time(X509_get0_notAfter(cert), nullptr) > 0)
        return;
    e->Set(MsgNet::CertDateRange);
}

// Either pointer may be null if that time is not wanted. A file that cannot be examined gives 0,
// and with an error already in e the outputs are left untouched.
void NetSslCredentials::GetCredentialFileTimes(int64_t* keyStamp, int64_t* certStamp, Error* e) {
    if (e->Test())
        return;
    StrBuf keyPath, certPath;
    GetCredentialsFiles(keyPath, certPath);
    struct stat st;
    if (keyStamp)
        *keyStamp = stat(keyPath.Text(), &st) == 0 ? int64_t(st.st_mtime) : 0;
    if (certStamp)
        *certStamp = stat(certPath.Text(), &st) == 0 ? int64_t(st.st_mtime) : 0;
}

// ---- the fingerprint ----

void NetSslCredentials::GetFingerprintFromCert(Error* e) {
    if (!certificate) {
        e->Set(MsgNet::CredentialsMissing);
        return;
    }
    X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(certificate);
    // With a null output the encoder returns only the length, which is checked against the bound
    // before any buffer is made.
    int length = i2d_X509_PUBKEY(publicKey, nullptr);
    if (length < 1 || length > kMaxPublicKeyDer) {
        StepError(e, "GetFingerprintFromCert cert zero or too big", StrBuf(""));
        e->Set(MsgNet::CertNoPublicKey);
        return;
    }
    std::vector<unsigned char> der;
    der.resize(size_t(length));
    unsigned char* cursor = der.data();
    // The encoder moves cursor past what it wrote. Both the returned length and the final position
    // must agree with the first call, or the buffer does not hold exactly one encoding.
    if (i2d_X509_PUBKEY(publicKey, &cursor) != length || cursor != der.data() + length) {
        StepError(e, "GetFingerprintFromCert OVERRUN", StrBuf(""));
        e->Set(MsgNet::CertNoPublicKey);
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!EVP_Digest(der.data(), size_t(length), digest, &digestLength, EVP_sha1(), nullptr)) {
        StepError(e, "GetFingerprintFromCert EVP_Digest", SslErrorText());
        e->Set(MsgNet::CertNoPublicKey);
        return;
    }
    fingerprint.Clear();
    for (unsigned i = 0; i < digestLength; ++i) {
        char hex[4];
        // Two hexadecimal digits per byte with a colon between bytes: the 20 bytes of SHA-1 give
        // 40 digits and 19 colons, 59 characters.
        std::snprintf(hex, sizeof hex, i + 1 < digestLength ? "%02X:" : "%02X", digest[i]);
        fingerprint << hex;
    }
    if (SslLevel() > 2) {
        DebugLevels::Print("pubkey len is: %d\n", length);
        DebugLevels::Print("digest len is: %u\n", digestLength);
        DebugLevels::Print("GetFingerprintFromCert Fingerprint is: %s\n", fingerprint.Text());
    }
}

// ---- the peer's certificate ----

void NetSslCredentials::SetPeerCertificate(X509* peer, STACK_OF(X509) * peerChain, X509_STORE* store, Error* e) {
    if (!peer) {
        e->Set(MsgNet::CredentialsMissing);
        return;
    }
    // Codes from an earlier peer would otherwise be read as results for this one. The vector keeps
    // its size, so depths reached before need no new growth.
    std::fill(verifyResults.begin(), verifyResults.end(), -1);
    Release(true, true);
    certificate = peer;
    // The certificate stays the caller's and must live as long as it is used here. The flag also
    // tells RecordVerifyResult to take references on the chain.
    ownsCertificate = false;
    ValidateCertDateRange(certificate, e);
    if (!e->Test())
        GetFingerprintFromCert(e);
    if (e->Test()) {
        // Dropped without freeing, since it is borrowed, so that no later call works with a
        // certificate that was refused.
        certificate = nullptr;
        fingerprint.Clear();
        return;
    }
    if (store)
        Verify(store, peerChain);
}

void NetSslCredentials::Verify(X509_STORE* store, STACK_OF(X509) * untrusted) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (ctx && X509_STORE_CTX_init(ctx, store, certificate, untrusted) == 1) {
        // Any purpose is accepted, so the chain is not measured against one particular use such as
        // TLS server.
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_ANY);
        X509_STORE_CTX_set_verify_cb(ctx, VerifyCallback);
        X509_STORE_CTX_set_flags(ctx, 0);
        // Has to be set before X509_verify_cert starts, because VerifyCallback finds this object
        // through it.
        X509_STORE_CTX_set_ex_data(ctx, SslExDataIndex(), this);
        // The verdict is judged later, from the recorded results.
        (void)X509_verify_cert(ctx);
    }
    X509_STORE_CTX_free(ctx);
    // Verification failures also leave entries in the thread's OpenSSL queue, where the next
    // reader, such as SslErrorText, would take them for its own.
    ERR_clear_error();
}

// Stores the code for one depth and, above depth 0, the certificate found there, so that
// ValidateChain can later describe it. A second report for the same depth replaces the first.
void NetSslCredentials::RecordVerifyResult(int depth, int code, X509* cert, Error* e) {
    if (depth < 0)
        return;
    if (depth >= int(verifyResults.size())) {
        // Grows by half beyond the depth asked for: depth 5 gives 7 slots, indexes 0 to 6. The new
        // slots start at -1, meaning not reported. The product is computed in 64 bits so that a
        // huge depth cannot overflow before the limit is tested.
        long long size = depth * 3LL / 2;
        if (size >= (1LL << 30)) {
            errno = ENOMEM;
            e->AddNetOsError("NetSslCredentials::RecordVerifyResult", "allocation");
            return;
        }
        verifyResults.resize(size_t(size), -1);
    }
    verifyResults[size_t(depth)] = code;
    if (depth == 0)
        return;
    // With a borrowed certificate, the chain comes from the verification context and would
    // disappear when that is freed. The flag records that references are held, so ReleaseChain
    // gives them back.
    if (!ownsCertificate)
        chainReferenced = true;
    // Depths may be reported from the top down: if depth 2 comes first, the chain gets two entries
    // and the one for depth 1 stays null until it is reported.
    if (chain.size() < size_t(depth))
        chain.resize(size_t(depth), nullptr);
    X509* old = chain[size_t(depth - 1)];
    // The same certificate is often reported more than once; leaving here keeps the count at one
    // reference per entry.
    if (old == cert)
        return;
    if (chainReferenced) {
        X509_up_ref(cert);
        X509_free(old);
    }
    chain[size_t(depth - 1)] = cert;
}

// Decided by how far the verification got, with a result at depth 0 and none at depth 1, not by
// comparing issuer and subject.
bool NetSslCredentials::IsSelfSigned() const { return VerifyResult(0) != -1 && VerifyResult(1) == -1; }

// ---- judging the chain and the subject ----

void NetSslCredentials::ValidateChain(bool allowIgnorable, Error* e) { ValidateChain(allowIgnorable, false, e); }

// Goes through the recorded codes from the peer's certificate upwards and stops at the first one
// that may not be ignored. issuerRequired withdraws the tolerance from the codes in
// IsIssuerUnknown. An error already in e ends the loop before it starts.
void NetSslCredentials::ValidateChain(bool allowIgnorable, bool issuerRequired, Error* e) {
    if (SslLevel() > 1)
        DebugLevels::Print("NetSslCredentials::ValidateChain checking for verify errors\n");
    for (int depth = 0; !e->Test(); ++depth) {
        int code = VerifyResult(depth);
        if (code == -1) {
            // A missing result ends the walk only when no chain entry lies above it. With two
            // chain entries, a gap at depth 1 is stepped over, because depth 2 may still hold a
            // code.
            if (int(chain.size()) < depth + 1)
                break;
            continue;
        }
        if (code == 0)
            continue;
        X509* cert = depth == 0 ? certificate : GetChain(depth - 1);
        // Entries can be null where RecordVerifyResult only made room for a deeper certificate.
        if (!cert) {
            DebugLevels::Print("Warning: Skipping NULL X.509 certificate #%d in chain\n", depth);
            continue;
        }
        StrBuf description;
        description << "depth=" << depth << " " << OneLine(X509_get_subject_name(cert)) << "\n";
        description << "depth=" << depth << " ";
        AltNames(description, cert, depth);
        CodeDetail(description, code, cert, nullptr);
        bool ignorable = IsIgnorable(code);
        char library[256];
        ERR_error_string_n(static_cast<unsigned long>(code), library, sizeof library);
        if (ignorable && allowIgnorable && !(issuerRequired && IsIssuerUnknown(code))) {
            if (SslLevel() > 1)
                DebugLevels::Print("%s ignoring failure: %s: %s %s\n", "NetSslCredentials::ValidateChain", library,
                                   X509_verify_cert_error_string(code), description.Text());
            continue;
        }
        e->Set(MsgOs::Sys) << "NetSslCredentials::ValidateChain X509_verify_cer" << library;
        StrBuf reason(X509_verify_cert_error_string(code));
        reason << ", " << description;
        e->AddArg(reason);
        // Two messages separate the cases: a chain problem that another caller might have
        // tolerated, and a fault such as expiry that is refused for everyone.
        e->Set(ignorable ? MsgNet::CertChainInvalid : MsgNet::CertInvalid);
    }
}

// Returns true when the order is wrong or cert is null, and false when every pair that could be
// compared fits. All mismatches are printed, but e is set only for the first.
bool NetSslCredentials::CheckCertChainOrder(X509* cert, Error* e) {
    if (!cert) {
        DebugLevels::Print("NetSslCredentials::CheckCertChainOrder : server cert is NULL\n");
        e->Set(MsgNet::CertChainInvalid);
        return true;
    }
    // Plain pointers for the length of this call: no references are taken and nothing is freed.
    std::vector<X509*> all;
    all.push_back(cert);
    all.insert(all.end(), chain.begin(), chain.end());
    if (SslLevel() > 1) {
        for (size_t i = 0; i < all.size(); ++i) {
            StrBuf out;
            X509* c = all[i];
            char head[64];
            std::snprintf(head, sizeof head, "+ #%d %s: ", int(i), i == 0 ? "server cert" : "chain  cert");
            out << head << "Subject: " << OneLine(c ? X509_get_subject_name(c) : nullptr) << "\n";
            std::snprintf(head, sizeof head, "+ #%d           : ", int(i));
            out << head << "Issuer:  " << OneLine(c ? X509_get_issuer_name(c) : nullptr) << "\n";
            if (c)
                AltNames(out, c, int(i));
            DebugLevels::Print("%s", out.Text());
        }
    }
    bool outOfOrder = false;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        X509* c = all[i];
        X509* next = all[i + 1];
        if (!c || !next) {
            DebugLevels::Print("Warning: Skipping NULL X.509 certificate #%d in chain\n", int(c ? i + 1 : i));
            continue;
        }
        // Each issuer must be the subject of the next certificate. For a server certificate signed
        // by A, the chain A, B passes this pair, while B, A is reported at once. The last
        // certificate has no successor, so its issuer is not looked at.
        if (X509_NAME_cmp(X509_get_issuer_name(c), X509_get_subject_name(next)) == 0)
            continue;
        DebugLevels::Print("* Incorrect cert chain: cert #%d '%s' was signed by '%s' but the next cert was #%d "
                           "'%s'.\n* Each certificate in the certificate file must be signed by the following "
                           "certificate (if any).\n",
                           int(i), OldOneLine(X509_get_subject_name(c)).Text(),
                           OldOneLine(X509_get_issuer_name(c)).Text(), int(i + 1),
                           OldOneLine(X509_get_subject_name(next)).Text());
        if (!outOfOrder)
            e->Set(MsgNet::CertChainInvalid);
        outOfOrder = true;
    }
    return outOfOrder;
}

// Accepts the certificate if the host or the address equals the common name, if a wildcard common
// name covers the host, or if an alternative name matches. Without a certificate, or without both
// names, it returns with e unchanged, so no error does not prove that a comparison took place.
void NetSslCredentials::ValidateSubject(const char* host, const char* address, Error* e) {
    if (!certificate || (!host && !address))
        return;
    if (SslLevel() > 1)
        DebugLevels::Print("NetSslCredentials::ValidateSubject checking for subject match\n");
    char cn[256] = "";
    // A negative result means that the subject has no common name; the empty text then leaves the
    // decision to the alternative names.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, cn, sizeof cn) < 0)
        cn[0] = 0;
    const char* matched = nullptr;
    if (host && !strcasecmp(host, cn))
        matched = host;
    else if (address && !strcasecmp(address, cn))
        matched = address;
    if (matched) {
        if (SslLevel() > 1)
            DebugLevels::Print("NetSslCredentials::ValidateSubject matched: CN == %s\n", matched);
        return;
    }
    if (host && cn[0] == '*' && cn[1] == '.') {
        const char* dot = std::strchr(host, '.');
        // The star stands for exactly one label. For "*.example.com" the part compared is
        // ".example.com": "a.example.com" matches from its first dot, while "a.b.example.com"
        // gives ".b.example.com" and does not.
        if (dot && !std::strcmp(cn + 1, dot)) {
            if (SslLevel() > 1)
                DebugLevels::Print("NetSslCredentials::ValidateSubject matched: Wildcard CN (%s) == %s\n", cn, host);
            return;
        }
    }
    // A malformed entry has already set its own error, and the mismatch message is not added on
    // top of it.
    if (SubjectAltNameMatches(host, address, e) || e->Test())
        return;
    e->Set(MsgNet::CertSubjectMismatch) << cn << (host ? host : "");
}

bool NetSslCredentials::SubjectAltNameMatches(const char* host, const char* address, Error* e) {
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    bool matched = false;
    // A certificate without this extension gives null, and the loop is skipped. It also ends at
    // the first match, so entries after that one are not examined.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !matched && !e->Test(); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        StrBuf text;
        if (name->type == GEN_DNS && host) {
            const char* dns = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName));
            int length = ASN1_STRING_length(name->d.dNSName);
            // A NUL inside the name would make strcasecmp stop early and compare just the front
            // part. A name of 19 bytes with a NUL after the first 12 has a string length of 12,
            // and the certificate is refused as malformed.
            if (int(std::strlen(dns)) != length) {
                if (SslLevel() > 0)
                    DebugLevels::Print("NetSslCredentials::ValidateSubject SAN length (%d) doesn't match string "
                                       "length (%d)!\n",
                                       length, int(std::strlen(dns)));
                e->Set(MsgNet::CertMalformed);
                break;
            }
            // Compared as a whole and without regard to case; the star has no special meaning
            // here, unlike in the common name.
            matched = !strcasecmp(dns, host);
            text.Set(dns);
        } else if (name->type == GEN_IPADD && address) {
            int length = ASN1_STRING_length(name->d.iPAddress);
            const unsigned char* bytes = ASN1_STRING_get0_data(name->d.iPAddress);
            if (length != 4 && length != 16) {
                DebugLevels::Print("NetSslCredentials::ValidateSubject Bad sized IP Address in cert: %s\n", address);
                e->Set(MsgNet::CertMalformed);
                break;
            }
            NetUtils::AddressBytesText(bytes, length == 16, text);
            // A comparison of texts, so address must be written the way AddressBytesText writes
            // it; another spelling of the same IPv6 address does not match.
            matched = text == address;
        }
        if (matched && SslLevel() > 1)
            DebugLevels::Print("NetSslCredentials::ValidateSubject matched: SAN == %s\n", text.Text());
    }
    GENERAL_NAMES_free(names);
    return matched;
}

// Leaves out empty when there is no certificate or its end date cannot be printed; the caller gets
// no other sign of failure.
void NetSslCredentials::GetExpiration(StrBuf* out) {
    out->Clear();
    if (!certificate)
        return;
    StrBuf text = TimeText(X509_get0_notAfter(certificate));
    if (text.IsEmpty()) {
        if (SslLevel() > 0)
            DebugLevels::Print("NetSslCredentials::GetExpiration ASN1_TIME_print Failed.\n");
        return;
    }
    out->Set(text);
}
