#pragma once

// ASCII letter case, as protocols compare names: only A-Z and a-z are folded, whatever
// the locale; every other byte stands for itself.

#include <string>
#include <string_view>

namespace qiro::text {

/// \p c with A-Z mapped to a-z; any other byte unchanged.
constexpr char toLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// \p s with A-Z mapped to a-z.
std::string toLower(std::string_view s);

/// \p s without the blanks and tabs at either end (HTTP's optional whitespace).
std::string_view trimBlanks(std::string_view s);

/// True when \p a and \p b are equal once A-Z are folded to a-z.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

} // namespace qiro::text
