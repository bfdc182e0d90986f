/*
 * Fills one settings record from the environment and turns a listen address back into text.
 * loadSettings runs the readers one after another and stops at the first that fails, so the error
 * line is about that one and the record may be partly filled. The readers for the listen address
 * and the form limit write their result only on success.
 */
#include "app/settings.hpp"

#include "login_db/db_settings.hpp"
#include "text/decimal.hpp"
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
    // Comes after the pool and budget steps, so the Store handed over here already holds what they
    // set.
    s.ReadStore = login_db::readConfigFromEnv(s.Store);
    s.SessionSecret = text::getEnv("QIRO_SESSION_SECRET", "");
    if (s.SessionSecret.empty()) {
        error = "QIRO_SESSION_SECRET is not set: the session cookie needs a signing key";
        return false;
    }
    return ops::loadMetricsAddress(s.MetricsAddress, error) &&
           loadFormMaxBytes(s.FormMaxBytes, error) &&
           ops::loadMetricsHosts(s.MetricsHosts, error) && loadListenAddress(s.Listen, error);
}

std::string ListenSetting::text() const {
    if (Host.empty())
        return ":" + std::to_string(Port);
    // A colon in Host means IPv6; without brackets "::1" and port 8081 would run together as
    // "::1:8081".
    if (Host.find(':') != std::string::npos)
        return "[" + Host + "]:" + std::to_string(Port);
    return Host + ":" + std::to_string(Port);
}

bool loadListenAddress(ListenSetting &out, std::string &error) {
    std::string text = text::getEnv("QIRO_LISTEN", "");
    if (text.empty()) {
        out = ListenSetting{};
        return true;
    }
    ListenSetting read;
    read.Set = true;
    std::uint64_t port = 0;
    ops::ListenAddress where;
    // ":8081" leaves Host empty and sets Port 8081; ":0" and "::1" both end in the error branch,
    // since text starting with a colon never reaches parseListenAddress.
    if (text.front() == ':' && text::parseDigits(std::string_view(text).substr(1), 65535, port) &&
        port > 0) {
        read.Port = static_cast<std::uint16_t>(port);
    } else if (text.front() != ':' && ops::parseListenAddress(text, where)) {
        read.Host = where.Host;
        read.Port = where.Port;
    } else {
        error = "QIRO_LISTEN: invalid address \"" + text +
                "\" (:port, IPv4:port or [IPv6]:port, the port from 1 to 65535)";
        return false;
    }
    out = read;
    return true;
}

bool loadFormMaxBytes(std::size_t &out, std::string &error) {
    std::uint64_t most = 0;
    if (!text::readCount("QIRO_FORM_MAX_BYTES", "10485760", 1, 10485760, most, error))
        return false;
    out = static_cast<std::size_t>(most);
    return true;
}

} // namespace qiro::app
