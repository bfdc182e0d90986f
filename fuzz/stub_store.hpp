#pragma once

// An in-memory stand-in for the store, linked in place of the MariaDB handle: it knows
// each statement the service sends and answers it from two small tables held in the
// process, so the real handlers run without a database.

#include <cstdint>
#include <string>

namespace qiro::fuzz {

/// Forgets every attempt row but the fixed ones, and sets the fault plan: the
/// \p failAt-th statement from now (1 for the next one) fails as a broken connection;
/// 0 fails none.
///
/// The accounts: ids 1 to 3 are "alice", "bob" and "carol", id 4 is MarkupLogin; each
/// with the password "<login>-password". The fixed rows: ten failures from
/// BannedAddress, three of "carol" (locked), and two successes of account 4 from
/// MarkupAddress (its previous login).
void resetStore(unsigned failAt);

/// Text that no answer may carry unescaped: it marks values that came from outside.
inline constexpr const char *Marker = "<xss";
inline constexpr const char *BannedAddress = "10.0.0.66\"<xss>'&";
inline constexpr const char *MarkupLogin = "<xss>\"'&javascript:alert(1)";
inline constexpr const char *MarkupAddress = "<xss>192.0.2.66</xss>";

/// Number of attempt rows written since the last reset.
std::size_t attemptsRecorded();

} // namespace qiro::fuzz
