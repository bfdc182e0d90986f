#pragma once

#include <cstddef>

namespace qiro::trace {

/// The return addresses recorded by the last throw on this thread, innermost first;
/// \p count receives their number (0 when nothing was thrown yet).
const void *const *lastThrowFrames(std::size_t &count);

} // namespace qiro::trace
