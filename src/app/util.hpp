#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qiro::session {
class RequestSession;
}

namespace qiro::app {

/// The value of environment variable \p key when it is set and non-empty, else \p def.
std::string getEnv(const std::string &key, const std::string &def);

/// SHA-256 of the password bytes, one ":" byte and the salt bytes, as 64 lowercase
/// hexadecimal characters. Never fails.
std::string calcPassHash(const std::string &password, const std::string &salt);

/// Reads a notice once: the value stored under \p key in \p session, which is removed
/// from it, or the empty text when the key is absent (the session is then not modified).
std::string getFlash(session::RequestSession &session, const std::string &key);

/// Parses a lock-out threshold: an optional "+" or "-", then one or more decimal digits
/// and nothing else, within the signed 64-bit range. False, leaving \p out as it was,
/// for anything else (" 3", "3.0", "three", an overflowing value).
bool parseThreshold(std::string_view text, std::int64_t &out);

} // namespace qiro::app
