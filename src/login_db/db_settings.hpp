#pragma once

// The settings of the database behind the attempt log: where it is, the pool's limits and
// how long one attempt may wait for it.

#include "login/rules.hpp"
#include "store/store.hpp"

#include <optional>
#include <string>

namespace qiro::login_db {

/// The store settings from QIRO_DB_USER, QIRO_DB_PASSWORD, QIRO_DB_HOST, QIRO_DB_PORT and
/// QIRO_DB_NAME, each with its default when unset or empty. Never fails.
store::Config configFromEnv();

/// Reads the pool's limits into \p config: QIRO_DB_MAX_OPEN (default 32, 1 to 100000),
/// QIRO_DB_MAX_IDLE (default QIRO_DB_MAX_OPEN, 0 to QIRO_DB_MAX_OPEN) and QIRO_DB_WAIT_MS
/// (default 60000, 0 to 3600000) and QIRO_DB_REUSE_STATEMENTS (default 0, 0 or 1), each
/// decimal digits only. False, with \p error naming the setting, its text and the range, when one
/// is not valid; \p config is then unchanged.
bool loadPoolSettings(store::Config &config, std::string &error);

/// Reads QIRO_ATTEMPT_BUDGET_MS (default 10000, 1000 to 600000, decimal digits only) into
/// \p thresholds, and sets \p config's lock wait to a fifth of it (whole seconds, at least
/// one), so that an attempt can wait for a held lock twice and still be recorded in time.
/// False, with \p error naming the setting, its text and the range, when it is not valid;
/// both are then unchanged.
bool loadAttemptBudget(login::Thresholds &thresholds, store::Config &config, std::string &error);

/// The handle for the reads that a synced standby may serve (the user page, the report's
/// lists): QIRO_DB_READ_HOST and QIRO_DB_READ_PORT (default: \p main's port), with the
/// account, database, pool limits and lock wait of \p main, its sessions reading
/// causally (Config::CausalReads). None when QIRO_DB_READ_HOST is unset or empty: every
/// read then goes where the writes go. Never fails.
std::optional<store::Config> readConfigFromEnv(const store::Config &main);

} // namespace qiro::login_db
