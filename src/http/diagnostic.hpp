#pragma once

#include <string_view>

namespace qiro::http {

/// Writes one diagnostic of the server to standard error, prefixed with the local
/// "YYYY/MM/DD HH:MM:SS ", with one write call. Never fails.
void logDiagnostic(std::string_view text);

} // namespace qiro::http
