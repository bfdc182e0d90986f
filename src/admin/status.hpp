#pragma once

// Why an address or an account is refused: the service's own counts, read from the log.

#include "admin/console.hpp"
#include "admin/database.hpp"

#include <string>

namespace qiro::admin {

/// How many recent attempts status shows.
inline constexpr int StatusAttempts = 5;

/// Prints, for the client address \p ip: its failures since its latest success, the ban
/// threshold, "banned" or "open" (the service's ban rule), its latest success (time,
/// login) and its last StatusAttempts attempts. Store on failure.
Outcome addressStatus(const Console &console, const Database &db, const std::string &ip);

/// The same for the account the service finds under \p login, with the lock rule and the
/// addresses of its attempts. Refused when there is no such account; Store.
Outcome loginStatus(const Console &console, const Database &db, const std::string &login);

} // namespace qiro::admin
