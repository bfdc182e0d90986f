/*
 * Converts between time_t and the date texts of HTTP, cookies and log lines. The HTTP and cookie
 * writers share fixdate and differ only in the zone name they pass; parseHttpDate reads the HTTP
 * form back, using the same name tables. Those tables are indexed from zero, with Sunday and
 * January first, to match both std::tm and the chrono weekday encoding.
 */
#include "text/time_text.hpp"

#include "text/ascii.hpp"

#include <array>
#include <chrono>
#include <cstdio>

namespace qiro::text {

namespace {

constexpr std::array<const char *, 7> DayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char *, 12> MonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Index of the three-letter name \p s in \p names (letter case ignored), or -1.
template <std::size_t N>
int nameIndex(std::string_view s, const std::array<const char *, N> &names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (equalsIgnoreCase(s, names[i]))
            return static_cast<int>(i);
    }
    return -1;
}

// Reads the first two characters without a length check, so the caller must pass at least two; \p
// out changes only on success.
bool twoDigits(std::string_view s, int &out) {
    if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9')
        return false;
    out = (s[0] - '0') * 10 + (s[1] - '0');
    return true;
}

// \p month counts from 0, so 1 is February; a value outside 0 to 11 would index past the table.
int daysInMonth(int year, int month) {
    static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 1 && leap ? 29 : Days[month];
}

// "Sun, 06 Nov 1994 08:49:37 " and \p zone: English names whatever the locale.
// Computed from the calendar of std::chrono, not gmtime_r(3) and a printf, which take the
// time zone lock and parse a format for each Last-Modified of a file answer; years beyond
// four digits keep the general way.
std::string fixdate(std::time_t t, const char *zone) {
    using namespace std::chrono;
    const sys_seconds at{seconds{t}};
    // Rounds towards the earlier day, which keeps the second of the day within 0 to 86399 before
    // 1970 too: -1 becomes 31 December 1969, second 86399.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const int y = static_cast<int>(date.year());
    // The digit writer below handles values from 0 to 99 only, and a year is written as two such
    // halves, 1994 as 19 and 94.
    if (y >= 0 && y <= 9999) {
        const auto second = static_cast<int>((at - day).count());
        const unsigned wday = weekday{day}.c_encoding();
        const std::string_view zoneText{zone};
        std::string out;
        // 26 is the length of "Sun, 06 Nov 1994 08:49:37 " with its closing blank.
        out.reserve(26 + zoneText.size());
        auto two = [&out](int v) {
            out += static_cast<char>('0' + v / 10);
            out += static_cast<char>('0' + v % 10);
        };
        out.append(DayNames[wday]).append(", ");
        two(static_cast<int>(static_cast<unsigned>(date.day())));
        out += ' ';
        out.append(MonthNames[static_cast<unsigned>(date.month()) - 1]);
        out += ' ';
        two(y / 100);
        two(y % 100);
        out += ' ';
        // Second 31777 of the day gives 8 hours, 529 % 60 = 49 minutes and 37 seconds.
        two(second / 3600);
        out += ':';
        two(second / 60 % 60);
        out += ':';
        two(second % 60);
        out += ' ';
        out.append(zoneText);
        return out;
    }
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", DayNames[tm.tm_wday],
                  tm.tm_mday, MonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, zone);
    return buf;
}

} // namespace

std::string formatHttpDate(std::time_t t) { return fixdate(t, "GMT"); }

std::string formatCookieDate(std::time_t t) { return fixdate(t, "UTC"); }

std::string formatLocalTime(std::time_t t, char dateSeparator) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    // std::tm counts years from 1900 and months from 0, hence the two corrections.
    std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  dateSeparator, tm.tm_mon + 1, dateSeparator, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

bool parseHttpDate(std::string_view s, std::time_t &out) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": every field at a fixed place.
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
        return false;
    // The weekday must be a known name but is not compared with the date.
    if (nameIndex(s.substr(0, 3), DayNames) < 0)
        return false;
    int month = nameIndex(s.substr(8, 3), MonthNames);
    int day = 0, yearHigh = 0, yearLow = 0, hour = 0, minute = 0, second = 0;
    if (month < 0 || !twoDigits(s.substr(5, 2), day) || !twoDigits(s.substr(12, 2), yearHigh) ||
        !twoDigits(s.substr(14, 2), yearLow) || !twoDigits(s.substr(17, 2), hour) ||
        !twoDigits(s.substr(20, 2), minute) || !twoDigits(s.substr(23, 2), second))
        return false;
    int year = yearHigh * 100 + yearLow;
    // Checked here because timegm would carry excess fields over, turning 30 February into a day
    // in March. The day limit depends on the year: 29 February passes for 2000 and fails for 1900.
    // A leap second, written as 60, is refused.
    if (day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return false;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, where mktime would apply the local zone.
    out = ::timegm(&tm);
    return true;
}

} // namespace qiro::text
