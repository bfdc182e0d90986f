#pragma once

// Binds a login session to the account's credentials at the time of the login.

#include "login/user.hpp"

#include <string>

namespace qiro::app {

/// The session value that ties a login to the credentials \p user had when it logged in:
/// 32 lowercase hexadecimal characters of HMAC-SHA-256 under \p key (the session-signing
/// key) over the password hash and the salt. A new password (or salt) gives another value,
/// so every session written before the change no longer matches; the value reveals
/// nothing of the hash without the key.
std::string credentialCheck(const login::User &user, const std::string &key);

} // namespace qiro::app
