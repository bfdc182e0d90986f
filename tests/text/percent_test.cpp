/*
 * Checks percent decoding, with a plus sign either kept or read as a space, and the upper-case
 * escapes written for single bytes.
 */
#include "text/percent.hpp"

#include <gtest/gtest.h>

namespace {

using qiro::text::percentDecode;
using qiro::text::Plus;

TEST(Percent, DecodesEscapesOfEitherCase) {
    struct Case {
        std::string In;
        Plus How;
        bool Ok;
        std::string Out; // what was decoded, up to a malformed escape
    };
    // Plus::Space turns a literal plus into a space but leaves a decoded one alone, so a+b%2B
    // gives "a b+". A malformed escape ends decoding with the earlier text kept: ab%4g leaves ab,
    // and %%41 leaves nothing, since its first % isn't followed by two hex digits.
    const Case cases[] = {
        {"/a%20b%2Fc", Plus::Literal, true, "/a b/c"},
        {"%e2%82%AC", Plus::Literal, true, "\xe2\x82\xac"},
        {"%00x", Plus::Literal, true, std::string("\0x", 2)},
        {"a+b%2B", Plus::Literal, true, "a+b+"},
        {"a+b%2B", Plus::Space, true, "a b+"},
        {"ab%", Plus::Literal, false, "ab"},
        {"ab%4", Plus::Literal, false, "ab"},
        {"ab%4g", Plus::Literal, false, "ab"},
        {"%%41", Plus::Literal, false, ""},
        {"", Plus::Space, true, ""},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(percentDecode(c.In, out, c.How), c.Ok) << c.In;
        EXPECT_EQ(out, c.Out) << c.In;
    }
}

TEST(Percent, EscapesInUpperCase) {
    std::string out;
    for (unsigned char c : {0x00, 0x20, 0x2f, 0xab, 0xff})
        qiro::text::appendPercentEscape(out, c);
    EXPECT_EQ(out, "%00%20%2F%AB%FF");
}

} // namespace
