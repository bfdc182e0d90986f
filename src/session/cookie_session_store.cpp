/*
 * Builds a Set-Cookie line from a name, a value and the attributes that the options switch on,
 * taking the time as an argument so that the result depends on its inputs alone.
 */
#include "session/cookie_session_store.hpp"

#include "text/time_text.hpp"

#include <cstdio>
#include <ctime>

namespace qiro::session {

namespace {

// The date form of cookies, in English whatever the locale, with the zone named "UTC".
std::string formatExpires(std::chrono::system_clock::time_point t) {
    // floor rounds towards the past even before 1970, where a plain cast would round towards zero.
    return text::formatCookieDate(static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count()));
}

} // namespace

std::string formatSetCookie(std::string_view name, std::string_view value,
                            const CookieOptions &options,
                            std::chrono::system_clock::time_point now) {
    std::string line;
    line.append(name).append(1, '=').append(value);
    if (!options.Path.empty())
        line.append("; Path=").append(options.Path);
    if (!options.Domain.empty())
        line.append("; Domain=").append(options.Domain);
    // Both lifetime attributes come from MaxAge; at zero or below neither is written, and the
    // browser keeps the cookie for its own session only.
    if (options.MaxAge > 0) {
        line.append("; Expires=").append(formatExpires(now + std::chrono::seconds(options.MaxAge)));
        line.append("; Max-Age=").append(std::to_string(options.MaxAge));
    }
    if (options.Secure)
        line.append("; Secure");
    if (options.HttpOnly)
        line.append("; HttpOnly");
    return line;
}

} // namespace qiro::session
