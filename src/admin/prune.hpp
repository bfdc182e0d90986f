#pragma once

// Removing log rows that no ban, lock or previous-login page can need any more.

#include "admin/console.hpp"
#include "admin/database.hpp"

#include <cstdint>

namespace qiro::admin {

/// What prune is asked to do.
struct PruneOptions {
    std::int64_t KeepDays = 0;    ///< rows created at least this many days ago may go
    bool DryRun = false;          ///< count only, remove nothing
    std::int64_t BatchIds = 5000; ///< ids examined per batch (one statement each)
};

/// Deletes the login_log rows older than KeepDays days that every rule can do without: a
/// row stays when it is its address's latest success or later, or its account's latest
/// success or later, or one of its account's two latest successes, or its account's
/// earliest success (the report names a locked account by the login typed there), and
/// every row of an address or account that never succeeded stays. The bounds are read
/// once at the start; then it works in batches of ids, one DELETE each, drawing a progress
/// bar when the output is a terminal, and prints how many rows it removed (with DryRun:
/// would remove). Needs the CREATE TEMPORARY TABLES privilege. Store on a failure; the
/// batches done before it stay done, and each removed only unneeded rows.
Outcome prune(const Console &console, const Database &db, const PruneOptions &options);

} // namespace qiro::admin
