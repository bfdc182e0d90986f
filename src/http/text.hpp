#pragma once

// Small byte-level helpers shared by the HTTP layer and the stages above it.

#include <string_view>

namespace qiro::http {

/// Writes all of \p bytes to \p fd, retrying after interrupts and short writes; gives up
/// silently when the descriptor fails (a closed log has nowhere to report to).
void writeAll(int fd, std::string_view bytes);

} // namespace qiro::http
