#include "text/log_escape.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LogEscape, WritesWhatCouldEndALineAsEscapes) {
    struct Case {
        std::string In, Out;
    };
    const Case cases[] = {
        {"/plain/path?x=1", "/plain/path?x=1"},
        {"/a\n[web] forged", "/a\\x0a[web] forged"},
        {std::string("\r\t\x7f\0", 4), "\\x0d\\x09\\x7f\\x00"},
        // NEL, another C1 control, and the line and paragraph separators, in UTF-8.
        {"/a\xc2\x85[web] forged", "/a\\xc2\\x85[web] forged"},
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"x\xe2\x80\xa8y\xe2\x80\xa9z", "x\\xe2\\x80\\xa8y\\xe2\\x80\\xa9z"},
        // The same bytes alone, as a single-byte viewer reads them.
        {"/a\x85z\x9f", "/a\\x85z\\x9f"},
        // Text beyond ASCII whose bytes include 0x80 to 0x9F stays as it is.
        {"\xc2\xa0\xc3\xa9\xd1\x80\xe2\x82\xac\xe2\x80\xa7\xf0\x9f\x98\x80",
         "\xc2\xa0\xc3\xa9\xd1\x80\xe2\x82\xac\xe2\x80\xa7\xf0\x9f\x98\x80"},
        // Broken sequences: the C1-range bytes are escaped, the rest kept.
        {"\xc2", "\xc2"},
        {"\xe2\x80", "\xe2\\x80"},
        {"\xc0\x85", "\xc0\\x85"},
    };
    for (const Case &c : cases) {
        std::string out;
        qiro::text::appendLogSafe(out, c.In);
        EXPECT_EQ(out, c.Out) << c.In;
    }
}

} // namespace
