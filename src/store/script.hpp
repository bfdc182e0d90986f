#pragma once

// SQL scripts as the mariadb command-line client reads them, split into statements.

#include <string>
#include <string_view>
#include <vector>

namespace qiro::store {

/// The statements of \p script, in order. Lines that hold only white space or start
/// with "--" are left out; a line "DELIMITER x" makes x the text that ends a statement
/// (";" at first). A statement ends on the line whose last non-blank text is the
/// delimiter; a ";" stays with its statement, any other delimiter is taken off. Text
/// after the last delimiter is a statement of its own.
std::vector<std::string> splitScript(std::string_view script);

} // namespace qiro::store
