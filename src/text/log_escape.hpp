#pragma once

#include <string>
#include <string_view>

namespace qiro::text {

/// Appends \p text to \p out with every byte that a log viewer may take for the end of a
/// line written as "\xHH" in lower-case hexadecimal, so that client-chosen text cannot
/// start a log line of its own: the control bytes (below 0x20, and 0x7F), the UTF-8 bytes
/// of the C1 controls U+0080 to U+009F (NEL among them) and of U+2028 and U+2029, and
/// bytes 0x80 to 0x9F outside any UTF-8 sequence. Other bytes are kept as they are.
void appendLogSafe(std::string &out, std::string_view text);

} // namespace qiro::text
