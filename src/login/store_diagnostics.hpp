#pragma once

// What the operator reads on standard error about the database: each failure of a store
// operation with what the service was doing, at most one line a second for each kind of
// failure, and one line when the database answers again.

#include "login/attempt_log.hpp"
#include "store/store.hpp"

#include <string_view>

namespace qiro::login {

/// Writes "YYYY-MM-DD HH:MM:SS qiro-web: database: <doing> failed: <message>" for \p err
/// (the client library's or the server's own text; never a password or a hash), unless a
/// line of the same kind of failure (cannot connect, connection lost, server error, no
/// free connection, other) went out less than a second ago: then it is counted, and the
/// next line of that kind says how many were left out.
void noteStoreFailure(std::string_view doing, const store::Error &err);

/// After failures, writes one line "... qiro-web: database: answers again" (at most one a
/// second); otherwise does nothing, cheaply.
void noteStoreAnswer();

/// Asks \p log's database one question; on a failure writes one warning line saying so
/// and that serving goes on. Silent when the database answers. Whether it answered.
bool warnIfStoreUnreachable(AttemptLog &log);

} // namespace qiro::login
