/*
 * Builds the store configuration in steps. configFromEnv gives the base, the two loaders add
 * limits to it after checking their ranges, and readConfigFromEnv copies the result for a second
 * host, so it has to run after the loaders if the copy is to carry their limits.
 */
#include "login_db/db_settings.hpp"

#include "text/setting.hpp"

#include <algorithm>
#include <chrono>

namespace qiro::login_db {

using text::getEnv;
using text::readCount;

store::Config configFromEnv() {
    store::Config config;
    config.User = getEnv("QIRO_DB_USER", "root");
    config.Password = getEnv("QIRO_DB_PASSWORD", "");
    config.Host = getEnv("QIRO_DB_HOST", "localhost");
    config.Port = getEnv("QIRO_DB_PORT", "3306");
    config.Database = getEnv("QIRO_DB_NAME", "qiro_qualifier");
    return config;
}

bool loadPoolSettings(store::Config &config, std::string &error) {
    std::uint64_t maxOpen = 0;
    std::uint64_t maxIdle = 0;
    std::uint64_t wait = 0;
    std::uint64_t reuse = 0;
    // The order matters: maxOpen is both default and upper bound of maxIdle, so it is read first.
    // With QIRO_DB_MAX_OPEN at 8, an unset QIRO_DB_MAX_IDLE gives 8 and a 9 is refused.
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

bool loadAttemptBudget(login::Thresholds &thresholds, store::Config &config, std::string &error) {
    std::uint64_t budget = 0;
    if (!readCount("QIRO_ATTEMPT_BUDGET_MS", "10000", 1000, 600000, budget, error))
        return false;
    thresholds.AttemptBudget = std::chrono::milliseconds(budget);
    // Dividing milliseconds by 5000 gives a fifth in whole seconds: 10000 gives 2, and 1000 gives
    // 0, which max raises to 1.
    config.LockWait = std::chrono::seconds(std::max<std::uint64_t>(1, budget / 5000));
    return true;
}

std::optional<store::Config> readConfigFromEnv(const store::Config &main) {
    std::string host = getEnv("QIRO_DB_READ_HOST", "");
    if (host.empty())
        return std::nullopt;
    store::Config reads = main;
    reads.Host = host;
    reads.Port = getEnv("QIRO_DB_READ_PORT", main.Port);
    reads.CausalReads = true;
    return reads;
}

} // namespace qiro::login_db
