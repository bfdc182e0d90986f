#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qiro::app {

/// One earlier successful login of an account, as recorded in login_log.
struct LastLogin {
    std::string Login; ///< the login text as typed at that attempt
    std::string IP;    ///< its client address text
    store::Time CreatedAt;
};

/// An account, as read from the users table.
struct User {
    std::int64_t ID = 0;
    std::string Login;
    std::string PasswordHash;
    std::string Salt;
    /// None when the account is read; set by getLastLogin.
    std::optional<qiro::app::LastLogin> LastLogin;

    /// Sets LastLogin to the older of the account's two most recent successful logins
    /// (the only one when there is one) and returns it. Returns none, leaving LastLogin
    /// as it was, when the query fails; a row that cannot be read sets it to none.
    const qiro::app::LastLogin *getLastLogin();
};

} // namespace qiro::app
