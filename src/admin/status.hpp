#pragma once

// Why an address or an account is refused: the service's own counts, read from the log.

#include "admin/console.hpp"
#include "admin/database.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qiro::admin {

/// How many recent attempts status shows.
inline constexpr int StatusAttempts = 5;

/// A ban or a lock as the service's rule sees it now: the failures since the key's latest
/// success against the threshold and, with a cool-off, the age of its latest failure.
struct Standing {
    std::int64_t Failures = 0;
    /// The failures reach the threshold.
    bool Reached = false;
    /// The ban or lock refuses attempts now.
    bool Stands = false;
    /// With a cool-off and the threshold reached: when the ban or lock ends, or ended
    /// (its latest failure plus the cool-off).
    std::optional<store::Time> Ends;
};

/// The standing of the ban of \p key (a client address, or the IPv6 prefix key its ban
/// counts by) under db.Limits, a trusted address aside. The store's failure, if any.
store::Error banStanding(const Database &db, const std::string &key, Standing &out);

/// The standing of the lock of account \p userId under db.Limits, trusted devices aside.
/// The store's failure, if any.
store::Error lockStanding(const Database &db, std::int64_t userId, Standing &out);

/// Prints, for the client address \p ip: the key its ban counts by when that is its IPv6
/// prefix, its failures since its latest success, the ban threshold, "banned" or "open"
/// (the service's ban rule; why it is open when a trusted address or a cool-off that ran
/// out makes it so), when a standing ban ends under a cool-off, its latest success (time,
/// login) and its last StatusAttempts attempts. Store on failure.
Outcome addressStatus(const Console &console, const Database &db, const std::string &ip);

/// The same for the account the service finds under \p login, with the lock rule and the
/// addresses of its attempts, and with trusted devices on, its trusted devices. Refused
/// when there is no such account; Store.
Outcome loginStatus(const Console &console, const Database &db, const std::string &login);

} // namespace qiro::admin
