#pragma once

#include <string>
#include <system_error>

namespace qiro::session {

/// Failures of the session layer. The codec's own texts begin with the tag
/// "signedcookie: "; those of the base64url decoder and of the session data reader
/// carry no tag.
enum class SessionErrc {
    // signed cookie codec
    ValueTooLong = 1, ///< "signedcookie: the value is too long" (over 4096 characters)
    Malformed,        ///< "signedcookie: the value is malformed" (fewer than two "|")
    NotValid,         ///< "signedcookie: the value is not valid" (MAC mismatch)
    InvalidTimestamp, ///< "signedcookie: invalid timestamp"
    ExpiredTimestamp, ///< "signedcookie: expired timestamp" (older than 30 days)
    // base64url decoder
    Base64Length,       ///< not a multiple of four characters
    Base64Character,    ///< a character outside "A-Z a-z 0-9 - _" before the padding
    Base64Padding,      ///< "=" anywhere but in the last one or two places
    Base64TrailingBits, ///< the last character carries bits that no encoder writes
    // session data reader
    DataFormat,        ///< empty, or the first byte names no known layout
    DataTruncated,     ///< a length or a text runs past the end
    DataLength,        ///< a number not in its shortest form, or too large for what is left
    DataKeyOrder,      ///< keys not in strictly ascending byte order, as written
    DataTrailingBytes, ///< bytes after the last entry
};

/// The category of SessionErrc.
const std::error_category &sessionCategory();
std::error_code make_error_code(SessionErrc e);

} // namespace qiro::session

template <> struct std::is_error_code_enum<qiro::session::SessionErrc> : std::true_type {};
