/*
 * Small helpers for environment settings, password digests, one-time session notices and
 * thresholds, each working only on its arguments or the environment.
 */
#include "app/util.hpp"

#include "session/request_session.hpp"
#include "text/decimal.hpp"
#include "text/hex.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace qiro::app {

std::string getEnv(const std::string &key, const std::string &def) {
    const char *v = std::getenv(key.c_str());
    if (v == nullptr || *v == '\0')
        return def;
    return v;
}

std::string calcPassHash(const std::string &password, const std::string &salt) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // The three updates hash the same bytes as one joined text: password "ab" and salt "c" give
    // the digest of "ab:c". Another order or separator would give digests that no longer match
    // earlier ones.
    EVP_DigestUpdate(ctx, password.data(), password.size());
    EVP_DigestUpdate(ctx, ":", 1);
    EVP_DigestUpdate(ctx, salt.data(), salt.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    return text::toHex(digest, len);
}

std::string getFlash(session::RequestSession &session, const std::string &key) {
    auto value = session.get(key);
    if (!value)
        return {};
    session.remove(key);
    return *value;
}

bool parseThreshold(std::string_view text, std::int64_t &out) {
    return text::parseSigned(text, out);
}

} // namespace qiro::app
