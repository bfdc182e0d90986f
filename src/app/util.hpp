#pragma once

#include <string>

namespace qiro::app {

/// The value of environment variable \p key when it is set and non-empty, else \p def.
std::string getEnv(const std::string &key, const std::string &def);

} // namespace qiro::app
