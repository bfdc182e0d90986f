#pragma once

// The service's settings: one record, read from the environment once at start-up by
// loadSettings and then passed to what needs it; nothing here is kept in a global. Each
// layer reads its own part (the rules' in login/rules.hpp, the database's in
// login_db/db_settings.hpp, the private listener's in ops/operator_listener.hpp), all with
// the syntax and the error line of text/setting.hpp.

#include "login/rules.hpp"
#include "ops/operator_listener.hpp"
#include "store/store.hpp"
#include "web/environment.hpp"
#include "web/form.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qiro::app {

/// Where the public listener listens: QIRO_LISTEN, by default every local address at port
/// 8080.
struct ListenSetting {
    /// One IP address (IPv4 dotted or IPv6 without brackets); empty: every local address,
    /// IPv6 and IPv4 alike.
    std::string Host;
    std::uint16_t Port = 8080;
    /// True when QIRO_LISTEN set it.
    bool Set = false;

    /// As the operator writes it: ":8080", "127.0.0.1:8081", "[::1]:8081".
    std::string text() const;
};

/// Reads QIRO_LISTEN into \p out: ":port" (every local address), "IPv4:port" or
/// "[IPv6]:port", the port from 1 to 65535; unset or empty, ":8080". False, with \p error
/// naming the setting, its text and the syntax, when it is not valid; \p out is then
/// unchanged.
bool loadListenAddress(ListenSetting &out, std::string &error);

/// Everything start-up reads from the environment.
struct Settings {
    /// QIRO_ENV and the start directory.
    web::Environment Environment;
    /// QIRO_DB_*, the pool's limits and the lock wait of the attempt's time budget.
    store::Config Store;
    /// QIRO_DB_READ_HOST and QIRO_DB_READ_PORT: where the user page and the report read;
    /// none when they read where the writes go.
    std::optional<store::Config> ReadStore;
    /// The thresholds, the options of the rules and the attempt's time budget.
    login::Thresholds Limits;
    /// QIRO_SESSION_SECRET: the key that signs the session (and device) cookies.
    std::string SessionSecret;
    /// QIRO_METRICS_ADDR: the private listener's address; none when it is off.
    std::optional<ops::ListenAddress> MetricsAddress;
    /// QIRO_METRICS_HOSTS: further Host values the private listener answers.
    std::vector<ops::HostEntry> MetricsHosts;
    /// QIRO_FORM_MAX_BYTES.
    std::size_t FormMaxBytes = web::MaxFormBytes;
    /// QIRO_LISTEN.
    ListenSetting Listen;
};

/// Reads every setting into \p settings, in one fixed order. False, with \p error the
/// line that names the first setting that is not valid and why, when one is not (or the
/// working directory cannot be read, or QIRO_SESSION_SECRET is not set).
bool loadSettings(Settings &settings, std::string &error);

/// Reads QIRO_FORM_MAX_BYTES (default 10485760, 1 to 10485760, decimal digits only): the
/// most bytes of a login form's body that are read; a longer body gives no fields. False,
/// with \p error naming the setting, its text and the range, when it is not valid; \p out
/// is then unchanged.
bool loadFormMaxBytes(std::size_t &out, std::string &error);

} // namespace qiro::app
