#pragma once

// Provisioning accounts in the users table, which the service only reads.

#include "admin/console.hpp"
#include "admin/database.hpp"
#include "login/user.hpp"

#include <string>

namespace qiro::admin {

/// Adds the account \p login with a password read by readPassword (\p fromStdin), a new
/// random salt and the service's password hash. BadInput for a login that is empty, not
/// UTF-8 or longer than 255 characters; Refused when the service would already find an
/// account under \p login (the comparison is the database's, so letter case does not
/// make a new login); the failures of readPassword; Store. Nothing is written on failure.
Outcome addUser(const Console &console, const Database &db, const std::string &login, bool fromStdin);

/// Prints every account's id and login, in id order, as aligned columns. Store on failure.
Outcome listUsers(const Console &console, const Database &db);

/// The account the service finds under \p login, into \p user. Refused, naming the login,
/// when there is none; Store.
Outcome findAccount(const Database &db, const std::string &login, login::User &user);

/// Gives the account the service finds under \p login a new password and salt. Refused
/// when there is no such account; the failures of readPassword; Store.
Outcome changePassword(const Console &console, const Database &db, const std::string &login, bool fromStdin);

} // namespace qiro::admin
