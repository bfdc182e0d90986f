/*
 * Keeps the header as the first row, so that it fixes the number of columns, and lays the text out
 * in two passes, first measuring, then padding.
 */
#include "admin/table.hpp"

#include <algorithm>

namespace qiro::admin {

Table::Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }

void Table::add(std::vector<std::string> row) {
    // Also cuts surplus cells: text sizes widths by the header, and a longer row would index past
    // its end.
    row.resize(rows_.front().size());
    rows_.push_back(std::move(row));
}

std::string Table::text() const {
    std::vector<std::size_t> widths(rows_.front().size(), 0);
    for (const auto &row : rows_)
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    std::string out;
    for (const auto &row : rows_) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            out += row[i];
            // In a column 6 wide, a cell of 3 bytes gets 5 blanks.
            if (i + 1 < row.size())
                out.append(widths[i] - row[i].size() + 2, ' ');
        }
        out += '\n';
    }
    return out;
}

} // namespace qiro::admin
