#pragma once

// Times as the service writes them: HTTP and cookie dates in UTC with English names
// whatever the locale, and local times for the diagnostics lines.

#include <ctime>
#include <string>
#include <string_view>

namespace qiro::text {

/// \p t as an HTTP date in the IMF-fixdate form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);

/// \p t in the form of a cookie's Expires, e.g. "Sun, 06 Nov 1994 08:49:37 UTC".
std::string formatCookieDate(std::time_t t);

/// Reads an IMF-fixdate into \p out. Returns false, leaving \p out alone, for any other
/// text, the obsolete RFC 850 and asctime forms included.
bool parseHttpDate(std::string_view text, std::time_t &out);

/// \p t in the process's local zone as "YYYY/MM/DD HH:MM:SS" with \p dateSeparator
/// between the parts of the date ('/' or '-').
std::string formatLocalTime(std::time_t t, char dateSeparator);

} // namespace qiro::text
