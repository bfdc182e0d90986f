#pragma once

// Client-chosen text (a typed login, a forwarded address) as the operator gets it: shown
// so that no byte of it can move the cursor or reorder what is on the screen, and named
// in a qiro-admin command line that gives back exactly its bytes when pasted.

#include <string>
#include <string_view>

namespace qiro::login {

/// Whether \p text can be shown and pasted as it is: valid UTF-8 holding none of the C0
/// controls (below 0x20), DEL, the C1 controls (U+0080 to U+009F), the line and
/// paragraph separators (U+2028, U+2029) or the bidirectional controls (U+061C, U+200E,
/// U+200F, U+202A to U+202E, U+2066 to U+2069).
bool isPlainText(std::string_view text);

/// \p text with every byte that keeps it from being plain text written as "\xHH" in
/// lower-case hexadecimal: each byte outside valid UTF-8, and each byte of a character
/// isPlainText refuses. Everything else, a backslash included, is copied.
std::string shownText(std::string_view text);

/// \p text as one word of a POSIX shell command line: as it is when it is not empty and
/// holds only letters, digits and ".:-_@/+,", else in single quotes (a quote inside
/// written as '\'').
std::string shellWord(std::string_view text);

/// The end of a qiro-admin command line that names exactly \p text as its operand:
/// "-- WORD" (shellWord) for plain text, else "--hex -- HEX", the bytes in lower-case
/// hexadecimal, so that the line holds nothing a terminal or a browser shows other than
/// as it is.
std::string adminOperand(std::string_view text);

} // namespace qiro::login
