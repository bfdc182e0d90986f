#pragma once

// What the subcommands work on: the service's database and the thresholds it compares,
// opened by run from the service's own settings.

#include "login/rules.hpp"
#include "login_db/db_settings.hpp"
#include "store/store.hpp"

namespace qiro::admin {

/// The store handle and the thresholds of one run of the tool.
struct Database {
    store::Db &Store;
    login::Thresholds Limits;
};

} // namespace qiro::admin
