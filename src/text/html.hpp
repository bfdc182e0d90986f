#pragma once

// HTML escaping for the answers the service writes itself (error and redirect notes, the
// failure page). The template engine's escapers (tmpl/escape.hpp) follow their own,
// wider contracts per context and are not this one.

#include <string>
#include <string_view>

namespace qiro::text {

/// Escapes the five HTML special characters of \p text: '&' to "&amp;", '<' to "&lt;",
/// '>' to "&gt;", '"' to "&#34;", '\'' to "&#39;"; every other byte as it is.
std::string escapeHtml(std::string_view text);

} // namespace qiro::text
