/*
 * Checks base64 with the URL alphabet in both directions: known bytes must encode to the given
 * text and decode back, and any text in the refusal table must give its specific error and leave
 * the output alone.
 */
#include "session/base64.hpp"

#include <gtest/gtest.h>

namespace qiro::session {
namespace {

TEST(Base64Url, EncodesWithUrlAlphabetAndPadding) {
    struct Case {
        std::string Bytes, Text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"\xfb\xff\xbf", "-_-_"},
        {std::string("\0\x01\x7C", 3), "AAF8"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encodeBase64Url(c.Bytes), c.Text);
        // The preset text shows that success replaces the output, even with nothing for the empty
        // input.
        std::string back = "untouched";
        EXPECT_FALSE(decodeBase64Url(c.Text, back)) << c.Text;
        EXPECT_EQ(back, c.Bytes) << c.Text;
    }
}

TEST(Base64Url, RefusesEveryTextTheEncoderCannotWrite) {
    struct Case {
        std::string Text;
        SessionErrc Error;
    };
    // Padding is required, so Zg alone has a bad length. In Zh== the last letter stands for 33,
    // whose low four bits are unused and must be zero; accepting it would give the byte f a second
    // spelling beside Zg==.
    const Case cases[] = {
        {"Zg", SessionErrc::Base64Length},          {"Zm9vY", SessionErrc::Base64Length},
        {"Zm9v+A==", SessionErrc::Base64Character}, {"Zm/v", SessionErrc::Base64Character},
        {"Zm 9", SessionErrc::Base64Character},     {"Z===", SessionErrc::Base64Padding},
        {"Zg=A", SessionErrc::Base64Padding},       {"====", SessionErrc::Base64Padding},
        {"=Zm9", SessionErrc::Base64Padding},       {"Zh==", SessionErrc::Base64TrailingBits},
        {"Zm9=", SessionErrc::Base64TrailingBits},
    };
    for (const auto &c : cases) {
        std::string out = "untouched";
        auto ec = decodeBase64Url(c.Text, out);
        EXPECT_EQ(ec, c.Error) << c.Text;
        EXPECT_EQ(out, "untouched") << c.Text;
    }
    EXPECT_EQ(make_error_code(SessionErrc::Base64Character).message(),
              "illegal base64url data: invalid character");
}

} // namespace
} // namespace qiro::session
