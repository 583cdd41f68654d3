// What a TLS service does with its credential files around the connections:
// create or show them on request, and notice when they were replaced.
#include <cstdio>

#include "net/sslcredentials.h"
#include "support/error.h"

namespace {

// The stamps seen at the last change, for the whole process.
int64_t rememberedKey = 0;
int64_t rememberedCert = 0;

}  // namespace

void NetSslCredentials::RunCredentialsCommand(int type, Error* e) {
    if (type == 1) {
        GenerateCredentials(e);
    } else if (type == 2) {
        ReadCredentials(e);
        if (!e->Test()) {
            std::printf("Fingerprint: %s\n", GetFingerprint().Text());
            std::fflush(stdout);
        }
    }
}

void NetSslCredentials::GetCredentialFileTimes(int64_t* keyStamp, int64_t* certStamp) {
    NetSslCredentials credentials;
    Error e;
    credentials.GetCredentialFileTimes(keyStamp, certStamp, &e);
}

int NetSslCredentials::CredentialFilesChanged() {
    int64_t key = 0, cert = 0;
    GetCredentialFileTimes(&key, &cert);
    if ((key > 0 && key > rememberedKey) || (cert > 0 && cert > rememberedCert)) {
        rememberedKey = key;
        rememberedCert = cert;
        return 1;
    }
    return 0;
}
