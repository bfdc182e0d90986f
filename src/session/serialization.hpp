#pragma once

#include "session/error.hpp"

#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace qiro::session {

/// The values of one session: text keys to text values, any bytes allowed in both.
using SessionValues = std::map<std::string, std::string>;

/// Writes \p values in a self-describing layout that deserializeValues restores exactly:
/// the format byte 0x01, the number of entries, then per entry the key's length, the key,
/// the value's length and the value, keys in ascending byte order. Numbers are unsigned
/// LEB128 in their shortest form (7 bits a byte, low group first, high bit set on every
/// byte but the last). Each map has exactly one serialization.
std::string serializeValues(const SessionValues &values);

/// Reads what serializeValues wrote and nothing else. Safe on any bytes: every length is
/// checked against what is left before anything is taken. On failure returns a SessionErrc::Data…
/// value and leaves \p values as it was.
std::error_code deserializeValues(std::string_view bytes, SessionValues &values);

} // namespace qiro::session
