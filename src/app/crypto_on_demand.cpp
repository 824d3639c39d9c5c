// The libcrypto functions the window calls (the SHA-256 of a saved report's image), for the
// window program only: each loads libcrypto.so.3 on first use and calls through it. The
// window is linked with --as-needed and these definitions, so libcrypto is not loaded
// and relocated before the first frame but with the first saved report.

#include <openssl/evp.h>

#include "app/on_demand.h"

namespace {

quellix::OnDemandLibrary& crypto_library() {
    static quellix::OnDemandLibrary library("libcrypto.so.3");
    return library;
}

// Looked up once per function; null when libcrypto cannot be loaded, which the caller
// reports as a digest that could not be made.
#define QUELLIX_CRYPTO(name) static const auto f = crypto_library().function<decltype(&::name)>(#name)

}  // namespace

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new() {
    QUELLIX_CRYPTO(EVP_MD_CTX_new);
    return f ? f() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
    QUELLIX_CRYPTO(EVP_MD_CTX_free);
    if (f) f(ctx);
}

const EVP_MD* EVP_sha256() {
    QUELLIX_CRYPTO(EVP_sha256);
    return f ? f() : nullptr;
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
    QUELLIX_CRYPTO(EVP_DigestInit_ex);
    return f && type ? f(ctx, type, impl) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
    QUELLIX_CRYPTO(EVP_DigestUpdate);
    return f ? f(ctx, data, count) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
    QUELLIX_CRYPTO(EVP_DigestFinal_ex);
    return f ? f(ctx, md, size) : 0;
}

}  // extern "C"
