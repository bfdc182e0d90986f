/*
 * Tests how a Range header is turned into start and length pairs for a file of a given size. A
 * table pairs header text with the expected error and ranges, and parseRanges is run on every row.
 */
#include "static_files/byte_ranges.hpp"

#include <gtest/gtest.h>

namespace {

using qiro::static_files::ByteRange;
using qiro::static_files::parseRanges;
using qiro::static_files::RangeErrc;

struct Case {
    const char *Header;
    std::uint64_t Size;
    std::error_code Error;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Ranges; // start, length
};

TEST(ByteRanges, ParsesTheBytesUnit) {
    const std::error_code none;
    const std::error_code invalid = RangeErrc::InvalidRange;
    const std::error_code noOverlap = RangeErrc::NoOverlap;
    // Both ends of a range are included, so 0-9 has length 10, and 20- on 100 bytes runs to the
    // end with length 80. Blanks around numbers and empty list elements are ignored. A well-formed
    // range that selects no byte gives NoOverlap, as with -0 or an empty file, while one bad
    // element such as x makes the whole header invalid.
    const Case cases[] = {
        {"", 100, none, {}},
        {"bytes=", 100, none, {}},
        {"bytes= 0 - 9 ,, 20-", 100, none, {{0, 10}, {20, 80}}},
        {"bytes=5-5", 100, none, {{5, 1}}},
        {"bytes=-0", 100, noOverlap, {}},
        {"bytes=0-", 0, noOverlap, {}},
        {"bytes=-5", 0, noOverlap, {}},
        {"bytes=--5", 100, invalid, {}},
        {"bytes=+5-", 100, invalid, {}},
        {"bytes=5", 100, invalid, {}},
        {"bytes=1-2-3", 100, invalid, {}},
        {"bytes=0-9,x", 100, invalid, {}},
        {"bytes=200-100", 100, invalid, {}}, // invalid even though past the end
        {"bytes=99999999999999999999-", 100, invalid, {}},
        {"Bytes=0-9", 100, invalid, {}},
        {"bytes =0-9", 100, invalid, {}},
    };
    for (const Case &c : cases) {
        std::vector<ByteRange> got;
        EXPECT_EQ(parseRanges(c.Header, c.Size, got), c.Error) << c.Header;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        for (const ByteRange &r : got)
            pairs.emplace_back(r.Start, r.Length);
        // The failing rows list no ranges, so this also checks that 0-9,x does not leave its first
        // range behind.
        EXPECT_EQ(pairs, c.Ranges) << c.Header;
    }
    EXPECT_EQ(std::error_code(RangeErrc::InvalidRange).message(), "invalid range");
}

} // namespace
