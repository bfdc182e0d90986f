#pragma once

#include <string>
#include <string_view>

namespace qiro::web {

/// The development-mode failure page: an HTML document titled "PANIC: " + \p text with
/// the heading "PANIC", \p text in a bold preformatted block and \p stack in a second
/// one, both escaped for HTML.
std::string failurePage(std::string_view text, std::string_view stack);

} // namespace qiro::web
