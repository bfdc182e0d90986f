/*
 * Folds and compares ASCII text byte by byte without consulting the locale.
 */
#include "text/ascii.hpp"

namespace qiro::text {

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = toLower(c);
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    // Only the view shrinks, so the result points into the caller's buffer; text of nothing but
    // blanks ends up empty.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (toLower(a[i]) != toLower(b[i]))
            return false;
    return true;
}

} // namespace qiro::text
