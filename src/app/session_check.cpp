#include "app/session_check.hpp"

#include "text/hex.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace qiro::app {

std::string credentialCheck(const login::User &user, const std::string &key) {
    // A label keeps this use of the key apart from the cookie's own signature; NUL bytes
    // between the parts keep "ab" + "c" apart from "a" + "bc".
    std::string data = "qiro session credentials";
    data += '\0';
    data += user.PasswordHash;
    data += '\0';
    data += user.Salt;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac,
             &len) == nullptr)
        throw std::runtime_error("HMAC-SHA-256 failed");
    return text::toHex(mac, len < 16 ? len : 16);
}

} // namespace qiro::app
