#include "app/settings.hpp"

#include <chrono>
#include <cstdlib>

namespace qiro::app {

std::string getEnv(const std::string &key, const std::string &def) {
    const char *v = std::getenv(key.c_str());
    if (v == nullptr || *v == '\0')
        return def;
    return v;
}

bool parseThreshold(std::string_view text, std::int64_t &out) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    // The magnitude may reach 2^63 for a negative value.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (limit - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return true;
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
    bool digits = !text.empty() && text.size() <= 18;
    for (char c : text) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && v >= least && v <= most) {
        out = v;
        return true;
    }
    error = std::string(name) + ": invalid value \"" + text + "\" (a whole number from " +
            std::to_string(least) + " to " + std::to_string(most) + ")";
    return false;
}

} // namespace

bool loadPoolSettings(store::Config &config, std::string &error) {
    std::uint64_t maxOpen = 0;
    std::uint64_t maxIdle = 0;
    std::uint64_t wait = 0;
    if (!readCount("QIRO_DB_MAX_OPEN", "32", 1, 100000, maxOpen, error) ||
        !readCount("QIRO_DB_MAX_IDLE", std::to_string(maxOpen).c_str(), 0, maxOpen, maxIdle,
                   error) ||
        !readCount("QIRO_DB_WAIT_MS", "60000", 0, 3600000, wait, error))
        return false;
    config.MaxOpen = maxOpen;
    config.MaxIdle = maxIdle;
    config.Wait = std::chrono::milliseconds(wait);
    return true;
}

bool loadThresholds(Thresholds &thresholds, std::string &error) {
    return readThreshold("QIRO_USER_LOCK_THRESHOLD", "3", thresholds.UserLock, error) &&
           readThreshold("QIRO_IP_BAN_THRESHOLD", "10", thresholds.IPBan, error);
}

} // namespace qiro::app
