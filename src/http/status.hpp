#pragma once

#include <string_view>

namespace qiro::http {

/// The standard reason phrase of \p status ("Request Entity Too Large" for 413,
/// "Requested Range Not Satisfiable" for 416), or the empty text for an unknown code.
std::string_view statusText(int status);

/// True when an answer with \p status may carry a body (not 1xx, 204 or 304).
bool bodyAllowedForStatus(int status);

} // namespace qiro::http
