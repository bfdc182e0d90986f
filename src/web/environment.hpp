#pragma once

#include <string>

namespace qiro::web {

/// Reads the environment mode (QIRO_ENV; "development" when unset or empty) and the
/// start directory (the working directory). Called once at start, before anything else;
/// returns false with \p error set when the working directory cannot be determined.
bool initEnvironment(std::string &error);

/// The environment mode fixed by initEnvironment.
const std::string &environmentMode();
/// True when the environment mode is "development".
bool isDevelopment();
/// The absolute working directory at start.
const std::string &startDirectory();

/// For tests: fixes the mode without reading the environment.
void setEnvironmentModeForTesting(std::string mode);

} // namespace qiro::web
