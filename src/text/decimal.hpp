#pragma once

// Whole numbers written in decimal, as settings, headers and tokens carry them: nothing
// but the digits (and a sign where one is allowed); no blanks, no overflow.

#include <cstdint>
#include <string_view>

namespace qiro::text {

/// Reads \p text, decimal digits only, into \p out. False, \p out untouched, when
/// \p text is empty, holds anything but the digits 0-9, or its value exceeds \p max.
bool parseDigits(std::string_view text, std::uint64_t max, std::uint64_t &out);

/// Reads \p text, an optional '+' or '-' followed by decimal digits, into \p out. False,
/// \p out untouched, for anything else or a value outside the 64-bit signed range.
bool parseSigned(std::string_view text, std::int64_t &out);

} // namespace qiro::text
