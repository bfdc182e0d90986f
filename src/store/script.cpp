/*
 * Splits a SQL script in one pass over its lines, carrying the current delimiter and the statement
 * gathered so far from line to line. Only the end of a line is tested for the delimiter, so
 * "SELECT 1; SELECT 2;" on one line comes out as one statement.
 */
#include "store/script.hpp"

namespace qiro::store {

std::vector<std::string> splitScript(std::string_view script) {
    std::vector<std::string> out;
    std::string delimiter = ";";
    std::string current;
    while (!script.empty()) {
        std::size_t end = script.find('\n');
        std::string_view line = script.substr(0, end);
        // A last line without a newline has end equal to npos, and end + 1 would then wrap to 0
        // and never consume it.
        script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line.substr(first, 2) == "--")
            continue;
        std::size_t last = line.find_last_not_of(" \t\r");
        std::string_view text = line.substr(first, last - first + 1);
        if (current.empty() && text.size() > 10 && (text.substr(0, 10) == "DELIMITER " ||
                                                     text.substr(0, 10) == "delimiter ")) {
            delimiter = std::string(text.substr(10));
            continue;
        }
        bool ends = text.size() >= delimiter.size() &&
                    text.substr(text.size() - delimiter.size()) == delimiter;
        // With delimiter "//", the line "  END //" is cut to "  END ".
        if (ends && delimiter != ";")
            line = line.substr(0, first + text.size() - delimiter.size());
        current.append(line).append("\n");
        if (ends) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (current.find_first_not_of(" \t\r\n") != std::string::npos)
        out.push_back(std::move(current));
    return out;
}

} // namespace qiro::store
