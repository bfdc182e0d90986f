#pragma once

// What the operator tool asks of the person at the terminal: passwords and confirmations.

#include "admin/console.hpp"

#include <string>

namespace qiro::admin {

/// Reads a new password of the account \p login into \p password. With \p fromStdin, the
/// first line of the console's input (its line end removed); else, when the input is a
/// terminal, typed twice without echo after prompts on the error stream that name \p login. BadInput when the input is not
/// a terminal (and \p fromStdin is false), holds no line, or the password is empty;
/// Refused when the two typed passwords differ.
Outcome readPassword(const Console &console, const std::string &login, bool fromStdin,
                     std::string &password);

/// Asks \p question (answered "y" or "yes") on the terminal; \p assumeYes answers it
/// without asking. BadInput when the input is not a terminal and \p assumeYes is false;
/// Refused when the answer is anything but yes.
Outcome confirm(const Console &console, const std::string &question, bool assumeYes);

} // namespace qiro::admin
