#pragma once

#include "session/error.hpp"

#include <string>
#include <string_view>
#include <system_error>

namespace qiro::session {

/// Encodes \p bytes in the URL- and filename-safe alphabet ("-" and "_"), padded with "="
/// to a multiple of four characters.
std::string encodeBase64Url(std::string_view bytes);

/// Decodes padded base64url strictly: every text that encodeBase64Url cannot produce is
/// refused. On success \p out holds the bytes; on failure returns a SessionErrc::Base64… value and
/// leaves \p out as it was.
std::error_code decodeBase64Url(std::string_view text, std::string &out);

} // namespace qiro::session
