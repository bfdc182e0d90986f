/*
 * Pins the reading of single hexadecimal digits and the lower-case writing of byte arrays and
 * numbers.
 */
#include "text/hex.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qiro::text;

TEST(Hex, ReadsDigitsOfEitherCase) {
    const std::string digits = "0123456789abcdefABCDEF";
    const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                          11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (std::size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(hexValue(digits[i]), values[i]) << digits[i];
    // Neighbours of the digit ranges: / and : enclose 0 to 9, @ precedes A, and the backtick
    // precedes a.
    for (char c : std::string("gG/:@`\x80 "))
        EXPECT_EQ(hexValue(c), -1) << c;
}

TEST(Hex, WritesBytesAndNumbersInLowerCase) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    // Bytes take two digits, so 0x0f gives 0f; numbers drop leading zeros, yet 0 still writes one
    // digit.
    EXPECT_EQ(toHex(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(toHex(bytes, 0), "");
    std::string out = "at ";
    appendHexNumber(out, 0);
    out += ' ';
    appendHexNumber(out, 0x7f3a0010beefULL);
    out += ' ';
    appendHexNumber(out, ~0ULL);
    EXPECT_EQ(out, "at 0 7f3a0010beef ffffffffffffffff");
}

} // namespace
