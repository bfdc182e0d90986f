#include "app/settings.hpp"

#include "login_db/db_settings.hpp"
#include "text/setting.hpp"

namespace qiro::app {

bool loadSettings(Settings &s, std::string &error) {
    if (!web::loadEnvironment(s.Environment, error))
        return false;
    s.Store = login_db::configFromEnv();
    if (!login_db::loadPoolSettings(s.Store, error) ||
        !login_db::loadAttemptBudget(s.Limits, s.Store, error) ||
        !login::loadThresholds(s.Limits, error) || !login::loadRuleOptions(s.Limits, error))
        return false;
    s.SessionSecret = text::getEnv("QIRO_SESSION_SECRET", "");
    if (s.SessionSecret.empty()) {
        error = "QIRO_SESSION_SECRET is not set: the session cookie needs a signing key";
        return false;
    }
    return ops::loadMetricsAddress(s.MetricsAddress, error) &&
           loadFormMaxBytes(s.FormMaxBytes, error) && ops::loadMetricsHosts(s.MetricsHosts, error);
}

bool loadFormMaxBytes(std::size_t &out, std::string &error) {
    std::uint64_t most = 0;
    if (!text::readCount("QIRO_FORM_MAX_BYTES", "10485760", 1, 10485760, most, error))
        return false;
    out = static_cast<std::size_t>(most);
    return true;
}

} // namespace qiro::app
