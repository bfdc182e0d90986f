#pragma once

#include <chrono>
#include <string>

namespace qiro::web {

/// The duration text of the request log: "0" for zero; below 1us whole "ns"; below 1ms
/// "us" with up to 3 decimals; below 1s "ms" with up to 6; then "s" with up to 9,
/// preceded by whole "m" from one minute and "h" from one hour (1h0m2s). Trailing zero
/// decimals and a bare point are dropped; a negative duration has a leading "-".
std::string formatDuration(std::chrono::nanoseconds d);

} // namespace qiro::web
