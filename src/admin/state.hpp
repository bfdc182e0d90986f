#pragma once

// The login state kept beside login_log, checked against the log or rebuilt from it.

#include "admin/console.hpp"
#include "admin/database.hpp"

namespace qiro::admin {

/// Compares every state row with what login_log says and prints the counts. Refused
/// (exit 1) when any row differs, naming the command that mends it; Store on a failure.
Outcome checkLoginState(const Console &console, const Database &db);

/// Recomputes every state row from login_log, installing the state's tables, routines and
/// triggers first where they are missing, and prints how many rows it holds now.
Outcome rebuildLoginState(const Console &console, const Database &db);

} // namespace qiro::admin
