#include "net/library.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <cstdlib>

#include "support/blake3digest.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/interrupt.h"
#include "support/timevalue.h"

namespace {

// The client catalogue's record; the network library may not reach up into
// the client's catalogue, so the record is repeated here with its code.
const MessageId ProgrammingError = { MakeMessageCode(E_FATAL, 1, 0, 7, 811), "Programming error:  %err%" };

pthread_once_t zlibOnce = PTHREAD_ONCE_INIT;
pthread_once_t exDataOnce = PTHREAD_ONCE_INIT;
int exDataIndex = -1;

// OpenSSL passes the file and line of each call; the library has no use for them.
void* SslMalloc(size_t size, const char*, int) { return std::malloc(size); }
void* SslRealloc(void* p, size_t size, const char*, int) { return std::realloc(p, size); }
void SslFree(void* p, const char*, int) { std::free(p); }

void DetectZlibFeatures() {}

void AllocateExDataIndex() {
    exDataIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509_STORE_CTX, 0, nullptr, nullptr, nullptr, nullptr);
}

void InitOwn() {
    ZlibForcePortable();
    TimeValue::AddLocalOffset(0);
    InterruptHandlers::EnsureLock();
    unsigned char digest[Blake3Digest::Size];
    Blake3Digest::DigestBuffer("abc", 3, digest);
}

void InitOpenSsl(Error* e) {
    // Refused once OpenSSL has allocated anything: then it keeps its own.
    if (!CRYPTO_set_mem_functions(SslMalloc, SslRealloc, SslFree))
        e->Set(ProgrammingError) << "CRYPTO_set_mem_functions(): Could not set OpenSSL allocation functions.";
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

void LibraryInit(int flags, Error* e) {
    if (flags & LibraryOwn)
        InitOwn();
    if (flags & LibraryOpenSsl)
        InitOpenSsl(e);
}

void LibraryShutdown(int flags) {
    if (flags & LibraryOwn)
        InterruptHandlers::Disable();
    if (flags & LibraryOpenSsl) {
        CONF_modules_unload(1);
        OPENSSL_thread_stop();
    }
}

void LibraryThreadInit(int, Error*) {}

void LibraryThreadShutdown(int flags, Error*) {
    if (flags & LibraryOpenSsl)
        OPENSSL_thread_stop();
}

void LibraryEnableFileCleanup() { FileSys::SetInterruptCleanup(true); }
void LibraryDisableFileCleanup() { FileSys::SetInterruptCleanup(false); }

void ZlibForcePortable() { pthread_once(&zlibOnce, DetectZlibFeatures); }

int SslExDataIndex() {
    pthread_once(&exDataOnce, AllocateExDataIndex);
    return exDataIndex;
}
