#pragma once

#include <cstddef>

namespace qiro::trace {

/// The return addresses recorded by the last throw on this thread, innermost first;
/// \p count receives their number (0 when nothing was thrown yet).
const void *const *lastThrowFrames(std::size_t &count);

/// Makes \p frames (\p count of them, innermost first) the record of this thread's last
/// throw, as if thrown here: a failure carried over from another thread.
void setLastThrowFrames(const void *const *frames, std::size_t count);

} // namespace qiro::trace
