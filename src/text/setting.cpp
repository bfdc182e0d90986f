/*
 * Reads settings from the environment and turns them into checked counts and durations. Both
 * readers fetch the text through getEnv, parse it with parseDigits into a local, and write either
 * the result or a message for the caller, never both.
 */
#include "text/setting.hpp"

#include "text/decimal.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace qiro::text {

std::string getEnv(const std::string &key, const std::string &def) {
    const char *v = std::getenv(key.c_str());
    if (v == nullptr || *v == '\0')
        return def;
    // Returned as a copy, since getenv points into storage that a later change of the environment
    // may alter.
    return v;
}

bool readCount(const char *name, const char *def, std::uint64_t least, std::uint64_t most,
               std::uint64_t &out, std::string &error) {
    std::string text = getEnv(name, def);
    std::uint64_t v = 0;
    // The length test counts leading zeros too, so nineteen zeros are refused although their value
    // is 0.
    if (text.size() <= 18 && parseDigits(text, most, v) && v >= least) {
        out = v;
        return true;
    }
    error = std::string(name) + ": invalid value \"" + text + "\" (a whole number from " +
            std::to_string(least) + " to " + std::to_string(most) + ")";
    return false;
}

bool readDuration(const char *name, std::chrono::microseconds &out, std::string &error) {
    std::string text = getEnv(name, "0");
    if (text == "0") {
        out = std::chrono::microseconds{0};
        return true;
    }
    struct Unit {
        char Letter;
        std::chrono::seconds Length;
    };
    static constexpr Unit Units[] = {{'s', std::chrono::seconds{1}},
                                     {'m', std::chrono::minutes{1}},
                                     {'h', std::chrono::hours{1}},
                                     {'d', std::chrono::hours{24}}};
    constexpr std::chrono::seconds Year = std::chrono::hours{24 * 365};
    const Unit *unit = std::find_if(std::begin(Units), std::end(Units), [&](const Unit &u) {
        return !text.empty() && text.back() == u.Letter;
    });
    std::uint64_t n = 0;
    // Dividing the year by the unit bounds the number itself, 365 for 'd' or 8760 for 'h', so the
    // multiplication below cannot overflow. A lone "h" leaves no digits, which parseDigits
    // refuses.
    if (unit != std::end(Units) &&
        parseDigits(std::string_view(text).substr(0, text.size() - 1),
                    static_cast<std::uint64_t>(Year / unit->Length), n)) {
        out = std::chrono::duration_cast<std::chrono::microseconds>(unit->Length *
                                                                    static_cast<std::int64_t>(n));
        return true;
    }
    error = std::string(name) + ": invalid value \"" + text +
            "\" (a duration: 0, or a whole number followed by s, m, h or d)";
    return false;
}

} // namespace qiro::text
