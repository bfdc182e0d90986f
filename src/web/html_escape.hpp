#pragma once

#include <string>
#include <string_view>

namespace qiro::web {

/// Escapes the five HTML special characters of \p text (& < > " ').
std::string escapeHtml(std::string_view text);

} // namespace qiro::web
