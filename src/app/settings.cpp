#include "app/settings.hpp"

#include "app/client_address.hpp"
#include "text/decimal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>

namespace qiro::app {

std::string getEnv(const std::string &key, const std::string &def) {
    const char *v = std::getenv(key.c_str());
    if (v == nullptr || *v == '\0')
        return def;
    return v;
}

bool parseThreshold(std::string_view text, std::int64_t &out) {
    return text::parseSigned(text, out);
}

store::Config configFromEnv() {
    store::Config config;
    config.User = getEnv("QIRO_DB_USER", "root");
    config.Password = getEnv("QIRO_DB_PASSWORD", "");
    config.Host = getEnv("QIRO_DB_HOST", "localhost");
    config.Port = getEnv("QIRO_DB_PORT", "3306");
    config.Database = getEnv("QIRO_DB_NAME", "qiro_qualifier");
    return config;
}

namespace {

bool readThreshold(const char *name, const char *def, std::int64_t &out, std::string &error) {
    std::string text = getEnv(name, def);
    if (parseThreshold(text, out))
        return true;
    error = std::string(name) + ": invalid threshold \"" + text + "\"";
    return false;
}

// A count setting: decimal digits only, from \p least to \p most.
bool readCount(const char *name, const char *def, std::uint64_t least, std::uint64_t most,
               std::uint64_t &out, std::string &error) {
    std::string text = getEnv(name, def);
    std::uint64_t v = 0;
    if (text.size() <= 18 && text::parseDigits(text, most, v) && v >= least) {
        out = v;
        return true;
    }
    error = std::string(name) + ": invalid value \"" + text + "\" (a whole number from " +
            std::to_string(least) + " to " + std::to_string(most) + ")";
    return false;
}

// A duration setting: unset, empty or "0" for none, else a whole number and one unit
// letter, at most a year.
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
    if (unit != std::end(Units) &&
        text::parseDigits(std::string_view(text).substr(0, text.size() - 1),
                          static_cast<std::uint64_t>(Year / unit->Length), n)) {
        out = std::chrono::duration_cast<std::chrono::microseconds>(unit->Length *
                                                                    static_cast<std::int64_t>(n));
        return true;
    }
    error = std::string(name) + ": invalid value \"" + text +
            "\" (a duration: 0, or a whole number followed by s, m, h or d)";
    return false;
}

} // namespace

bool loadRuleOptions(Thresholds &thresholds, std::string &error) {
    if (!readDuration("QIRO_BAN_COOLOFF", thresholds.BanCooloff, error) ||
        !readDuration("QIRO_LOCK_COOLOFF", thresholds.LockCooloff, error))
        return false;
    std::uint64_t devices = 0;
    if (!readCount("QIRO_TRUSTED_DEVICES", "0", 0, 1000000, devices, error))
        return false;
    thresholds.TrustedDevices = static_cast<std::int64_t>(devices);
    std::uint64_t prefix = 0;
    if (!readCount("QIRO_BAN_IPV6_PREFIX", "0", 0, 128, prefix, error))
        return false;
    thresholds.BanIPv6Prefix = static_cast<int>(prefix);
    std::string trusted = getEnv("QIRO_TRUSTED_ADDRESSES", "");
    std::string bad;
    if (!parseAddressList(trusted, thresholds.TrustedAddresses, bad)) {
        error = "QIRO_TRUSTED_ADDRESSES: invalid entry \"" + bad + "\" in \"" + trusted +
                "\" (IPv4 or IPv6 addresses and CIDR prefixes, separated by commas)";
        return false;
    }
    return true;
}

bool loadPoolSettings(store::Config &config, std::string &error) {
    std::uint64_t maxOpen = 0;
    std::uint64_t maxIdle = 0;
    std::uint64_t wait = 0;
    std::uint64_t reuse = 0;
    if (!readCount("QIRO_DB_MAX_OPEN", "32", 1, 100000, maxOpen, error) ||
        !readCount("QIRO_DB_MAX_IDLE", std::to_string(maxOpen).c_str(), 0, maxOpen, maxIdle,
                   error) ||
        !readCount("QIRO_DB_WAIT_MS", "60000", 0, 3600000, wait, error) ||
        !readCount("QIRO_DB_REUSE_STATEMENTS", "0", 0, 1, reuse, error))
        return false;
    config.MaxOpen = maxOpen;
    config.ReuseStatements = reuse == 1;
    config.MaxIdle = maxIdle;
    config.Wait = std::chrono::milliseconds(wait);
    return true;
}

bool loadAttemptBudget(Thresholds &thresholds, store::Config &config, std::string &error) {
    std::uint64_t budget = 0;
    if (!readCount("QIRO_ATTEMPT_BUDGET_MS", "10000", 1000, 600000, budget, error))
        return false;
    thresholds.AttemptBudget = std::chrono::milliseconds(budget);
    config.LockWait = std::chrono::seconds(std::max<std::uint64_t>(1, budget / 5000));
    return true;
}

bool loadThresholds(Thresholds &thresholds, std::string &error) {
    return readThreshold("QIRO_USER_LOCK_THRESHOLD", "3", thresholds.UserLock, error) &&
           readThreshold("QIRO_IP_BAN_THRESHOLD", "10", thresholds.IPBan, error);
}

bool loadFormMaxBytes(std::size_t &out, std::string &error) {
    std::uint64_t most = 0;
    if (!readCount("QIRO_FORM_MAX_BYTES", "10485760", 1, 10485760, most, error))
        return false;
    out = static_cast<std::size_t>(most);
    return true;
}

} // namespace qiro::app
