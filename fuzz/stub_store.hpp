#pragma once

// An in-memory stand-in for the store, linked in place of the MariaDB handle: it knows
// each statement the service sends and answers it from two small tables held in the
// process, so the real handlers run without a database.

#include <cstdint>
#include <string>

namespace qiro::fuzz {

/// Forgets every attempt row but the fixed ones, and sets the fault plan: the
/// \p failAt-th statement from now (1 for the next one) fails as a broken connection;
/// 0 fails none. The fixed rows are ten failures from the address "10.0.0.66" and three
/// of the account "carol" (id 3), so that a ban and a lock are reachable.
void resetStore(unsigned failAt);

/// The accounts: ids 1 to 3 are "alice", "bob" and "carol" with the password
/// "<login>-password".
inline constexpr const char *BannedAddress = "10.0.0.66";

/// Number of attempt rows written since the last reset.
std::size_t attemptsRecorded();

} // namespace qiro::fuzz
