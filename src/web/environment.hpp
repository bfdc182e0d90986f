#pragma once

#include <string>

namespace qiro::web {

/// The environment mode and the start directory, fixed once at start-up and passed to the
/// stages that depend on them.
struct Environment {
    /// QIRO_ENV; "development" when unset or empty.
    std::string Mode = "development";
    /// The absolute working directory at start.
    std::string StartDirectory;

    /// True when the mode is "development".
    bool isDevelopment() const { return Mode == "development"; }
};

/// Reads the environment mode (QIRO_ENV) and the start directory (the working directory)
/// into \p env. False, with \p error set, when the working directory cannot be determined.
bool loadEnvironment(Environment &env, std::string &error);

} // namespace qiro::web
