#pragma once

// Aligned text columns for a terminal.

#include <string>
#include <vector>

namespace qiro::admin {

/// Rows of cells printed as columns padded to their widest cell, two blanks apart; the
/// last column is not padded. Cells are counted in bytes, so callers pass printable text.
class Table {
  public:
    explicit Table(std::vector<std::string> header);
    /// Adds one row; missing cells are empty.
    void add(std::vector<std::string> row);
    /// The header and the rows, one line each.
    std::string text() const;

  private:
    std::vector<std::vector<std::string>> rows_;
};

} // namespace qiro::admin
