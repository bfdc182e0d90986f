#pragma once

// Percent coding ("%XX") of URL paths, queries and form bodies.

#include <string>
#include <string_view>

namespace qiro::text {

/// How '+' is read by percentDecode: itself (paths) or as a blank (form bodies).
enum class Plus { Literal, Space };

/// Appends \p in to \p out with every "%XX" (either letter case) decoded to its byte, and
/// '+' as \p plus says. False on a '%' not followed by two hexadecimal digits; \p out
/// then holds what was decoded before it.
bool percentDecode(std::string_view in, std::string &out, Plus plus = Plus::Literal);

/// Appends byte \p c as "%XX", upper-case hexadecimal.
void appendPercentEscape(std::string &out, unsigned char c);

} // namespace qiro::text
