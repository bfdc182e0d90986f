#include "text/ascii.hpp"

#include <gtest/gtest.h>

namespace {

using qiro::text::equalsIgnoreCase;
using qiro::text::toLower;
using qiro::text::trimBlanks;

TEST(Ascii, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(toLower("Content-TYPE: @[`{"), "content-type: @[`{");
    // Bytes beyond ASCII (here the UTF-8 of "É") stay as they are, whatever the locale.
    EXPECT_EQ(toLower("\xc3\x89Z"), "\xc3\x89z");
}

TEST(Ascii, ComparesIgnoringCase) {
    struct Case {
        const char *A, *B;
        bool Equal;
    };
    const Case cases[] = {
        {"Transfer-Encoding", "transfer-encoding", true},
        {"charset", "CharSet", true},
        {"", "", true},
        {"chunked", "chunked ", false},
        {"@", "`", false}, // 0x40 and 0x60 differ by the case bit but are no letters
        {"[", "{", false},
        {"\xc3\x89", "\xc3\xa9", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(equalsIgnoreCase(c.A, c.B), c.Equal) << c.A << " / " << c.B;
}

TEST(Ascii, TrimsBlanksAndTabsOnly) {
    EXPECT_EQ(trimBlanks(" \t chunked\t "), "chunked");
    EXPECT_EQ(trimBlanks("a b"), "a b");
    EXPECT_EQ(trimBlanks(" \t "), "");
    // Line ends and other white space are no optional whitespace of HTTP.
    EXPECT_EQ(trimBlanks("\r\nx\v"), "\r\nx\v");
}

} // namespace
