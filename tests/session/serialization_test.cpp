/*
 * Tests the byte form of a session map from both sides: what serializeValues writes must read back
 * equal, and deserializeValues must refuse anything else without touching its output. The cases
 * show the layout: a format byte 1, a pair count, then for each pair a length and the key bytes, a
 * length and the value bytes. The last test ties the two functions together with random input.
 */
#include "session/serialization.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qiro::session {
namespace {

TEST(Serialization, RestoresExactlyWhatItWrote) {
    std::string allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes += static_cast<char>(b);
    // The 300-character value needs a length of two bytes, since a length byte carries seven bits:
    // 300 = 2 * 128 + 44 is written as AC 02.
    const SessionValues cases[] = {
        {},
        {{"", ""}},
        {{"user_id", "42"}, {"notice", "Wrong username or password"}},
        {{allBytes, allBytes}, {std::string("\0", 1), "|"}, {"\xff", std::string(300, 'x')}},
    };
    for (const auto &values : cases) {
        // The stale entry shows that a successful read replaces the map's contents instead of
        // merging into them.
        SessionValues back{{"stale", "value"}};
        ASSERT_FALSE(deserializeValues(serializeValues(values), back));
        EXPECT_EQ(back, values);
    }
}

TEST(Serialization, RefusesMalformedBytesAndLeavesValuesAlone) {
    using E = SessionErrc;
    struct Case {
        std::string Bytes;
        E Error;
    };
    // Lengths are checked against the bytes left: a key length of 5 followed by three bytes is
    // truncated, as is a value length of 2^32 - 1 with nothing behind it. Keys must strictly
    // increase, so b before a and a repeated a both fail. Literals are split after a hex escape so
    // that it doesn't absorb the letter that follows.
    const Case cases[] = {
        {"", E::DataFormat},
        {"\x02\x00", E::DataFormat},
        {std::string("\x01", 1), E::DataTruncated},
        // A count of 2^63 must be refused before anything is allocated for it.
        {"\x01\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", E::DataLength},
        {"\x01\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", E::DataLength},
        {"\x01\x80\x80\x80\x80\x80\x80\x80\x80\x02", E::DataLength},
        {std::string("\x01\x81\x00", 3), E::DataLength}, // 1 written the long way
        {std::string("\x01\x01\x05"
                     "ab\x00",
                     6),
         E::DataTruncated},
        {std::string("\x01\x01\x01"
                     "a\xff\xff\xff\xff\x0f",
                     9),
         E::DataTruncated},
        {std::string("\x01\x01\x01"
                     "a\x00"
                     "x",
                     6),
         E::DataTrailingBytes},
        {std::string("\x01\x02\x01"
                     "b\x00\x01"
                     "a\x00",
                     8),
         E::DataKeyOrder},
        {std::string("\x01\x02\x01"
                     "a\x00\x01"
                     "a\x00",
                     8),
         E::DataKeyOrder},
    };
    for (const auto &c : cases) {
        SessionValues values{{"kept", "yes"}};
        EXPECT_EQ(deserializeValues(c.Bytes, values), c.Error) << testing::PrintToString(c.Bytes);
        EXPECT_EQ(values, (SessionValues{{"kept", "yes"}}));
    }
}

TEST(Serialization, AnyBytesEitherFailOrReadBackToThemselves) {
    // The fixed seed gives the same byte sequences on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(20150201);
    const std::string valid =
        serializeValues({{"notice", "Wrong username or password"}, {"user_id", "7"}});
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        // Even rounds use 0 to 39 random bytes. The first is forced to the accepted format byte,
        // as otherwise nearly all of them would stop at the format check.
        if (round % 2 == 0) {
            bytes.resize(rng() % 40);
            for (auto &b : bytes)
                b = static_cast<char>(rng());
            if (!bytes.empty())
                bytes[0] = '\x01';
        } else {
            // Damage a valid serialization: a few random bytes, maybe cut short.
            bytes = valid;
            for (int i = 0; i < 3; ++i)
                bytes[rng() % bytes.size()] = static_cast<char>(rng());
            bytes.resize(rng() % (bytes.size() + 1));
        }
        SessionValues values;
        // Accepted bytes must be exactly what the writer would produce, so one map has one byte
        // form. Long-form numbers, unsorted keys or trailing bytes would break this if the reader
        // let them through.
        if (!deserializeValues(bytes, values))
            ASSERT_EQ(serializeValues(values), bytes) << testing::PrintToString(bytes);
        else
            ASSERT_TRUE(values.empty());
    }
}

} // namespace
} // namespace qiro::session
