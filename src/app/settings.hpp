#pragma once

// The service's own settings, read from the environment once at start-up and then passed
// to what needs them; nothing here is kept in a global. The rules' settings are in
// login/rules.hpp, the database's in login_db/db_settings.hpp.

#include <cstddef>
#include <string>

namespace qiro::app {

/// Reads QIRO_FORM_MAX_BYTES (default 10485760, 1 to 10485760, decimal digits only): the
/// most bytes of a login form's body that are read; a longer body gives no fields. False,
/// with \p error naming the setting, its text and the range, when it is not valid; \p out
/// is then unchanged.
bool loadFormMaxBytes(std::size_t &out, std::string &error);

} // namespace qiro::app
