#pragma once

#include <string>

namespace qiro::login {

/// SHA-256 of the password bytes, one ":" byte and the salt bytes, as 64 lowercase
/// hexadecimal characters. Never fails.
std::string calcPassHash(const std::string &password, const std::string &salt);

} // namespace qiro::login
