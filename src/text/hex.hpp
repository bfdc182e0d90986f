#pragma once

// Hexadecimal digits: their values, and bytes and numbers written with them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qiro::text {

/// The sixteen digits, lower and upper case; index by a nibble.
inline constexpr char LowerHexDigits[] = "0123456789abcdef";
inline constexpr char UpperHexDigits[] = "0123456789ABCDEF";

/// The value of hexadecimal digit \p c (either letter case), or -1 when it is none.
int hexValue(char c);

/// Appends each of the \p n bytes at \p bytes as two lower-case hexadecimal digits.
void appendHex(std::string &out, const unsigned char *bytes, std::size_t n);
/// \p n bytes at \p bytes as lower-case hexadecimal, two digits a byte.
std::string toHex(const unsigned char *bytes, std::size_t n);

/// Appends \p v in lower-case hexadecimal without leading zeros ("0" for zero).
void appendHexNumber(std::string &out, std::uint64_t v);

} // namespace qiro::text
