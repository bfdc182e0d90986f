/*
 * Checks how times are written as HTTP dates, cookie dates and local times, and how HTTP dates are
 * read back, mostly with fixed epoch seconds beside their expected text. One test instead compares
 * the HTTP form with gmtime_r over ten thousand years. The local-time test changes the process's
 * TZ variable and puts it back, so it must not run beside threads that use the environment.
 */
#include "text/time_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using qiro::text::formatCookieDate;
using qiro::text::formatHttpDate;
using qiro::text::formatLocalTime;
using qiro::text::parseHttpDate;

TEST(HttpDate, FormatsImfFixdate) {
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(formatCookieDate(784111777), "Sun, 06 Nov 1994 08:49:37 UTC");
}

// The calendar arithmetic gives what gmtime_r gives, across leap days, centuries, the
// years before 1970 and the last second of a day.
TEST(HttpDate, AgreesWithGmtimeAcrossTheCalendar) {
    // Spells the names itself, since those of strftime depend on the locale.
    auto reference = [](std::time_t t) {
        static const char *const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char *const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[tm.tm_wday],
                      tm.tm_mday, Months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
        return std::string(buf);
    };
    const std::time_t first = -62167219200; // 0000-01-01
    const std::time_t last = 253402300799;  // 9999-12-31 23:59:59
    // A step is a week and 3599 seconds, so the time of day moves on each round and the weekday
    // shifts about every 24 rounds. ASSERT stops at the first mismatch, where EXPECT could report
    // half a million.
    for (std::time_t t = first; t < last; t += 86400 * 7 + 3599)
        ASSERT_EQ(formatHttpDate(t), reference(t)) << t;
    // The last two are the final seconds of 29 February 2000 and of 28 February 2100, which is no
    // leap year.
    for (std::time_t t : {first, last, std::time_t{-1}, std::time_t{951868799}, std::time_t{4107542399}})
        EXPECT_EQ(formatHttpDate(t), reference(t)) << t;
}

TEST(LocalTime, WritesTheLocalZoneWithTheSeparatorAsked) {
    // The zone is the process's: fixed here so that the expected text is known.
    const char *saved = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string before = saved ? saved : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // Tokyo is nine hours ahead of UTC: 08:49:37 becomes 17:49:37.
    EXPECT_EQ(formatLocalTime(784111777, '/'), "1994/11/06 17:49:37");
    EXPECT_EQ(formatLocalTime(951782400, '-'), "2000-02-29 09:00:00");
    // An unset TZ and an empty one mean different zones, so the pointer decides here, not the
    // copy.
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(HttpDate, ReadsOnlyImfFixdate) {
    struct Case {
        const char *Text;
        bool Ok;
        std::time_t Time;
    };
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
        // Refused texts expect 0 too, so a failed parse must not leave a half-read time behind.
        std::time_t t = 0;
        EXPECT_EQ(parseHttpDate(c.Text, t), c.Ok) << c.Text;
        EXPECT_EQ(t, c.Time) << c.Text;
    }
}

} // namespace
