/*
 * Checks the text formatDuration gives for nanosecond counts, from zero out to both ends of the
 * signed 64-bit range.
 */
#include "web/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qiro::web {
namespace {

TEST(DurationTest, WritesTheShortestTextInTheLargestFittingUnit) {
    using std::chrono::nanoseconds;
    struct Case {
        std::int64_t Ns;
        const char *Text;
    };
    // 62500000000 ns is 62.5 s and reads 1m2.5s. Trailing zeros of a fraction are dropped, yet
    // from a minute up the smaller units stay even at zero, as in 1h0m0s. The minimum has no
    // positive 64-bit counterpart, so flipping its sign would overflow.
    const Case cases[] = {
        {0, "0"},
        {1, "1ns"},
        {850, "850ns"},
        {999, "999ns"},
        {1000, "1us"},
        {312500, "312.5us"},
        {1001, "1.001us"},
        {1234567, "1.234567ms"},
        {3250000, "3.25ms"},
        {999999999, "999.999999ms"},
        {1000000000, "1s"},
        {2500000000, "2.5s"},
        {1000000001, "1.000000001s"},
        {60000000000, "1m0s"},
        {62500000000, "1m2.5s"},
        {3602000000000, "1h0m2s"},
        {3600000000000, "1h0m0s"},
        {-1500, "-1.5us"},
        {-62500000000, "-1m2.5s"},
        {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
        {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatDuration(nanoseconds(c.Ns)), c.Text) << c.Ns;
}

} // namespace
} // namespace qiro::web
