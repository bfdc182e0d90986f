#pragma once

// The service's report, printed for an operator.

#include "admin/console.hpp"
#include "admin/database.hpp"

namespace qiro::admin {

/// Prints the report GET /report answers: the same JSON text (one line, then a line end),
/// or with \p table the banned addresses and locked logins as aligned columns. Store when
/// either list cannot be computed completely; nothing is printed then.
Outcome printReport(const Console &console, const Database &db, bool table);

} // namespace qiro::admin
