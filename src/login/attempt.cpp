/*
 * Makes device ids from OpenSSL's random generator.
 */
#include "login/attempt.hpp"

#include <openssl/rand.h>

namespace qiro::login {

std::string newDeviceId() {
    unsigned char bytes[DeviceIdBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    // The explicit length keeps zero bytes inside the id.
    return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

} // namespace qiro::login
