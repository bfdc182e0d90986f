/*
 * Feeds tables of text to parseDigits, which takes a caller-given upper limit, and parseSigned,
 * which takes a sign and is bound by 64 bits. The output variable starts at 0 and must still hold
 * 0 after a refusal, so no partly read number may reach the caller.
 */
#include "text/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using qiro::text::parseDigits;
using qiro::text::parseSigned;

TEST(Decimal, ReadsDigitsUpToTheLimit) {
    constexpr std::uint64_t U64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char *Text;
        std::uint64_t Max;
        bool Ok;
        std::uint64_t Value;
    };
    // The limit is inclusive and leading zeros don't count against it: 0010 with Max 10 gives 10.
    // A sum that wrapped at 64 bits would turn 18446744073709551616 into 0, so there the false
    // result is what tells overflow from a real zero.
    const Case cases[] = {
        {"0", 10, true, 0},
        {"0010", 10, true, 10},
        {"11", 10, false, 0},
        {"7", 5, false, 0}, // a single digit above the limit
        {"18446744073709551615", U64, true, U64},
        {"18446744073709551616", U64, false, 0},
        {"99999999999999999999", U64, false, 0},
        {"", U64, false, 0},
        {"+1", U64, false, 0},
        {"-1", U64, false, 0},
        {" 1", U64, false, 0},
        {"1 ", U64, false, 0},
        {"1x", U64, false, 0},
    };
    for (const Case &c : cases) {
        std::uint64_t v = 0;
        EXPECT_EQ(parseDigits(c.Text, c.Max, v), c.Ok) << c.Text;
        EXPECT_EQ(v, c.Value) << c.Text;
    }
}

TEST(Decimal, ReadsOneOptionalSignWithin64Bits) {
    struct Case {
        const char *Text;
        bool Ok;
        std::int64_t Value;
    };
    // Negative numbers reach one further than positive ones, so 9223372036854775808 is refused
    // bare but read after a minus.
    const Case cases[] = {
        {"42", true, 42},
        {"+42", true, 42},
        {"-42", true, -42},
        {"-0", true, 0},
        {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"+-1", false, 0},
        {"--1", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"", false, 0},
        {"1e3", false, 0},
    };
    for (const Case &c : cases) {
        std::int64_t v = 0;
        EXPECT_EQ(parseSigned(c.Text, v), c.Ok) << c.Text;
        EXPECT_EQ(v, c.Value) << c.Text;
    }
}

} // namespace
