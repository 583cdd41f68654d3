// Library start-up in a process of its own: OpenSSL takes the library's
// allocation functions only before it has allocated anything itself.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "common/values.h"
#include "net/library.h"
#include "support/error.h"

namespace {

TEST(LibraryStartUp, OpenSslAllocatorsOnlyBeforeFirstUse) {
    // A process whose OpenSSL already allocated with its own functions.
    EXPECT_EXIT(
        {
            EVP_MD_CTX_free(EVP_MD_CTX_new());
            Error late;
            LibraryInit(LibraryOpenSsl, &late);
            std::fprintf(stderr, "%s\n", Messages(late).c_str());
            std::exit(late.Test() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "Programming error:  CRYPTO_set_mem_functions\\(\\): Could not set OpenSSL allocation functions.");

    Error e;
    LibraryInit(LibraryOwn | LibraryOpenSsl, &e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    CRYPTO_malloc_fn m = nullptr;
    CRYPTO_realloc_fn r = nullptr;
    CRYPTO_free_fn f = nullptr;
    CRYPTO_get_mem_functions(&m, &r, &f);
    EXPECT_NE(reinterpret_cast<void*>(&CRYPTO_malloc), reinterpret_cast<void*>(m));
    // OpenSSL works through them.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_NE(nullptr, ctx);
    EVP_MD_CTX_free(ctx);
    LibraryShutdown(LibraryOwn | LibraryOpenSsl);
}

}  // namespace
