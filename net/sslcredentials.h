// NetSslCredentials: the key and certificate of one end of a TLS connection.
// A listening side reads (or first generates) them in the TQSSLDIR directory;
// a connecting side adopts the certificate its server presented, with its
// fingerprint and chain verification results, for the trust check. The
// object owns what its ownership flags say; one thread at a time.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "support/strbuf.h"

class Error;

class NetSslCredentials {
public:
    NetSslCredentials();
    ~NetSslCredentials();
    NetSslCredentials(const NetSslCredentials&) = delete;
    NetSslCredentials& operator=(const NetSslCredentials&) = delete;

    // Writes a new RSA key and self-signed certificate into the directory,
    // never over existing files; nothing stays in memory afterwards.
    void GenerateCredentials(Error* e);
    void ReadCredentials(Error* e);
    // Adopts a peer's certificate without owning it; with a store, records
    // the verification result of each depth for ValidateChain.
    void SetPeerCertificate(X509* peer, STACK_OF(X509) * chain, X509_STORE* store, Error* e);
    void GetFingerprintFromCert(Error* e);
    void ValidateCertDateRange(X509* cert, Error* e);
    // True (with e set) when the chain after `cert` is not in signing order.
    bool CheckCertChainOrder(X509* cert, Error* e);
    void ValidateChain(bool allowIgnorable, Error* e);
    // With issuerRequired, the codes that say the chain reaches no trusted
    // authority (an unknown or self-signed issuer, an invalid CA, a chain too
    // long to be followed to its end) are never ignored: a name alone must not
    // make a stranger's certificate trusted.
    void ValidateChain(bool allowIgnorable, bool issuerRequired, Error* e);
    // Either may be null.
    void ValidateSubject(const char* host, const char* address, Error* e);
    bool IsSelfSigned() const;
    void GetExpiration(StrBuf* out);
    void GetCredentialFileTimes(int64_t* keyStamp, int64_t* certStamp, Error* e);
    void Release(bool certificateToo, bool keyToo);

    // Service helpers (sslservice.cc). Type 1 generates credentials in the
    // directory, type 2 reads them and prints their fingerprint.
    void RunCredentialsCommand(int type, Error* e);
    // The stamps of the credential files of the configured directory, 0 for
    // a missing file.
    static void GetCredentialFileTimes(int64_t* keyStamp, int64_t* certStamp);
    // 1 when a credential file is newer than at the last call (the first
    // call with existing files included). Process-wide; not thread-safe.
    static int CredentialFilesChanged();

    X509* GetCertificate() const { return certificate; }
    X509* GetChain(int index) const;
    int ChainLength() const { return int(chain.size()); }
    const StrBuf& GetFingerprint() const { return fingerprint; }
    EVP_PKEY* GetKey() const { return key; }
    // The verification result recorded at a depth, -1 when none was.
    int VerifyResult(int depth) const;

    void SetC(const StrPtr& v) { country.Set(v); }
    void SetCN(const StrPtr& v) { commonName.Set(v); }
    void SetST(const StrPtr& v) { state.Set(v); }
    void SetL(const StrPtr& v) { locality.Set(v); }
    void SetO(const StrPtr& v) { organisation.Set(v); }
    void SetDirectory(const StrPtr& v) { directory.Set(v); }
    void SetOwnsKey(bool own) { ownsKey = own; }
    void SetOwnsCertificate(bool own) { ownsCertificate = own; }

    // Called by the verification callback for each certificate it examines.
    void RecordVerifyResult(int depth, int code, X509* cert, Error* e);

private:
    void GetCredentialsFiles(StrBuf& keyPath, StrBuf& certPath) const;
    void ValidateSslDir(Error* e);
    void ValidateCredentialFiles(const StrBuf& keyPath, const StrBuf& certPath, Error* e);
    void ParseConfig(Error* e);
    bool ApplyConfigLine(const StrBuf& name, const StrBuf& value, Error* e);
    void MakeSslCredentials(Error* e);
    void MakeKey(Error* e);
    void MakeCertificate(Error* e);
    void WriteCredentials(const StrBuf& keyPath, const StrBuf& certPath, Error* e);
    void ReadKey(const StrBuf& keyPath, Error* e);
    void ReadCertificates(const StrBuf& certPath, Error* e);
    void Verify(X509_STORE* store, STACK_OF(X509) * untrusted);
    bool SubjectAltNameMatches(const char* host, const char* address, Error* e);
    void ReleaseChain();

    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::vector<X509*> chain;
    // Peer chains hold a reference of their own to each entry: the
    // verification context that found them is gone when they are judged.
    bool chainReferenced = false;
    std::vector<int32_t> verifyResults;
    StrBuf fingerprint;
    StrBuf country;
    StrBuf commonName;
    StrBuf state;
    StrBuf locality;
    StrBuf organisation;
    int validFor = 730;
    int startOffsetDays = 0;
    int unitSeconds = 86400;
    bool ownsKey = true;
    bool ownsCertificate = true;
    StrBuf directory;
};
