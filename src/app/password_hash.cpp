/*
 * Hashes password, colon and salt with SHA-256 and returns the digest as lowercase hex text.
 */
#include "app/password_hash.hpp"

#include <openssl/evp.h>

namespace qiro::app {

std::string calcPassHash(const std::string &password, const std::string &salt) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // Successive updates form one message: password "p" with salt "s" hashes "p:s".
    EVP_DigestUpdate(ctx, password.data(), password.size());
    EVP_DigestUpdate(ctx, ":", 1);
    EVP_DigestUpdate(ctx, salt.data(), salt.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High four bits first, so byte 0xaf becomes "af".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

} // namespace qiro::app
