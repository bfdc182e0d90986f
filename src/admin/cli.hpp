#pragma once

// The command line of qiro-admin: parsing, settings, dispatch to the subcommands.

#include "admin/console.hpp"

#include <string>
#include <vector>

namespace qiro::admin {

/// The usage text printed by --help, and on standard error without arguments.
extern const char *const Usage;

/// Runs the command line \p args (without the program name) with \p console and returns
/// the exit status: 0 on success, 1 when a subcommand refused (its line on the error
/// stream), 2 for bad input, a bad setting or a database failure (one line on the error
/// stream, "qiro-admin: " first). No arguments print the usage on the error stream (2);
/// "--help" prints it on the output (0). Opens the store handle from the QIRO_DB_*
/// settings and reads the thresholds as the service does.
int run(const std::vector<std::string> &args, const Console &console);

} // namespace qiro::admin
