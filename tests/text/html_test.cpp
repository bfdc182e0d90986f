#include "text/html.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Html, EscapesTheFiveSpecialCharactersOnly) {
    EXPECT_EQ(qiro::text::escapeHtml("<a href=\"x\">Tom & Jerry's</a>"),
              "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    // Unlike the template engine's escaper, '+' and NUL stay as they are.
    EXPECT_EQ(qiro::text::escapeHtml(std::string("a+b\0\xc3\xa9", 6)),
              std::string("a+b\0\xc3\xa9", 6));
}

} // namespace
