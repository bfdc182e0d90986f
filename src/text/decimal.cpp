/*
 * Turns decimal text into integers, the signed reader stripping the sign and leaving digits and
 * range to the unsigned one.
 */
#include "text/decimal.hpp"

namespace qiro::text {

bool parseDigits(std::string_view text, std::uint64_t max, std::uint64_t &out) {
    if (text.empty())
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests v * 10 + digit against max without computing it, as it could wrap: with max 255
        // and v 25, digit 5 passes because (255 - 5) / 10 is 25, digit 6 gives 24 and fails.
        if (digit > max || v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

bool parseSigned(std::string_view text, std::int64_t &out) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The magnitude may reach 2^63 for a negative value.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t v = 0;
    if (!parseDigits(text, limit, v))
        return false;
    // Subtracting in unsigned arithmetic lets a magnitude of 2^63 become the lowest int64 without
    // signed overflow.
    out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return true;
}

} // namespace qiro::text
