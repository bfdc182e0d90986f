/*
 * Writes a duration for the log by choosing the unit from its magnitude and leaving the decimals
 * to fraction(), using integer arithmetic throughout so that no digit is rounded.
 */
#include "web/duration.hpp"

#include <cstdint>

namespace qiro::web {

namespace {

// \p v in units of 10^-digits, with trailing zero decimals dropped.
std::string fraction(std::uint64_t v, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i)
        scale *= 10;
    std::string out = std::to_string(v / scale);
    std::string decimals = std::to_string(v % scale);
    // Restores the leading zeros that to_string loses: 1050 with 3 digits splits into "1" and
    // "50", padded to "050" and trimmed to "1.05".
    decimals.insert(0, static_cast<std::size_t>(digits) - decimals.size(), '0');
    while (!decimals.empty() && decimals.back() == '0')
        decimals.pop_back();
    if (!decimals.empty())
        out += "." + decimals;
    return out;
}

} // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
    std::int64_t n = d.count();
    if (n == 0)
        return "0";
    // Unsigned magnitude, so that the most negative value has one too.
    std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::string out = n < 0 ? "-" : "";
    constexpr std::uint64_t Second = 1000000000, Minute = 60 * Second, Hour = 60 * Minute;
    if (u < 1000)
        return out + std::to_string(u) + "ns";
    if (u < 1000000)
        return out + fraction(u, 3) + "us";
    if (u < Second)
        return out + fraction(u, 6) + "ms";
    if (u >= Hour)
        out += std::to_string(u / Hour) + "h";
    // Tests the whole magnitude, not the remainder, so zero minutes still appear after hours:
    // 3605.25 s gives "1h", "0m", "5.25s".
    if (u >= Minute)
        out += std::to_string(u % Hour / Minute) + "m";
    return out + fraction(u % Minute, 9) + "s";
}

} // namespace qiro::web
