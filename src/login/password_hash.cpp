/*
 * Feeds password, separator and salt into one SHA-256 context in turn, so the three are hashed as
 * a single message without being joined in memory.
 */
#include "login/password_hash.hpp"

#include "text/hex.hpp"

#include <openssl/evp.h>

namespace qiro::login {

std::string calcPassHash(const std::string &password, const std::string &salt) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, password.data(), password.size());
    // Password "ab" with salt "c" hashes as "ab:c".
    EVP_DigestUpdate(ctx, ":", 1);
    EVP_DigestUpdate(ctx, salt.data(), salt.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    return text::toHex(digest, len);
}

} // namespace qiro::login
