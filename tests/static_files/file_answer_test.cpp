/*
 * Tests the conversion between Unix times and HTTP date text in both directions, with one fixed
 * layout written and the same one read back.
 */
#include "static_files/file_answer.hpp"

#include <gtest/gtest.h>

namespace {

using qiro::static_files::formatHttpDate;
using qiro::static_files::parseHttpDate;

TEST(HttpDate, FormatsImfFixdate) {
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpDate, ReadsOnlyImfFixdate) {
    struct Case {
        const char *Text;
        bool Ok;
        std::time_t Time;
    };
    // Letter case is ignored, but the layout is strict: a one-digit day or a trailing blank is
    // refused. Field values are checked too, so 29 February passes for 2000 and fails for 2001,
    // and hour 24 and minute 60 fail.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"sun, 06 nov 1994 08:49:37 GMT", true, 784111777},
        {"Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400},
        {"Sunday, 06-Nov-94 08:49:37 GMT", false, 0},
        {"Sun Nov  6 08:49:37 1994", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 29 Feb 2001 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:60:37 GMT", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        // Refused text must leave t at 0. As 0 is also a valid time, the returned flag is what
        // tells failure apart.
        std::time_t t = 0;
        EXPECT_EQ(parseHttpDate(c.Text, t), c.Ok) << c.Text;
        EXPECT_EQ(t, c.Time) << c.Text;
    }
}

} // namespace
