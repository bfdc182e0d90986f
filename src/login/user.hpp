#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qiro::login {

/// One earlier successful login of an account, as recorded in login_log.
struct LoginRecord {
    std::string Login; ///< the login text as typed at that attempt
    std::string IP;    ///< its client address text
    store::Time CreatedAt;
};

/// A device trusted for an account: one that logged in to it with a device cookie set.
struct DeviceRecord {
    std::string Device;    ///< its id, DeviceIdBytes bytes
    store::Time LastLogin; ///< its latest success
    std::string IP;        ///< the client address of that success
};

/// An account, as read from the users table.
struct User {
    std::int64_t ID = 0;
    std::string Login;
    std::string PasswordHash;
    std::string Salt;
    /// The previous login the user page shows: none when the account is read, set from
    /// AttemptLog::findLastLogin.
    std::optional<LoginRecord> LastLogin;
};

} // namespace qiro::login
