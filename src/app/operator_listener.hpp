#pragma once

// The private listener beside the public port: /metrics for Prometheus, /healthz and
// /readyz for a load balancer, and the operator's dashboard at /. It shares nothing with
// the public port but the counters and the store handle: its connections have threads of
// their own, so a slow or hung client of it never holds up a login.

#include "app/guard_watch.hpp"
#include "app/service_metrics.hpp"
#include "app/settings.hpp"
#include "http/server.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qiro::app {

/// Where the private listener listens.
struct ListenAddress {
    std::string Host; ///< an IP address: IPv4 dotted, or IPv6 without brackets
    std::uint16_t Port = 0;
    /// As the operator writes it: "127.0.0.1:9464", "[::1]:9464".
    std::string text() const;
};

/// Reads "IPv4:port" or "[IPv6]:port", the port 1 to 65535 in decimal digits. False when
/// \p text is anything else.
bool parseListenAddress(std::string_view text, ListenAddress &out);

/// Reads QIRO_METRICS_ADDR into \p out: none when unset or empty (no private listener).
/// False, with \p error naming the setting, its text and the syntax, when it is not valid.
bool loadMetricsAddress(std::optional<ListenAddress> &out, std::string &error);

/// Answers one request of the private listener; \p metrics are those of the public port,
/// \p watch the guard's state and the store handle it watches (its pool figures, the
/// readiness probe).
void handleOperatorRequest(const ServiceMetrics &metrics, GuardWatch &watch,
                           http::Request &request, http::ResponseWriter &writer);

/// Opens the private listener at \p where and serves it on a thread of its own, with the
/// guard's state computed in the background from \p db under \p limits; \p metrics and
/// \p db must outlive the process's serving. The socket's error when it cannot be opened.
std::error_code startOperatorListener(const ListenAddress &where, const ServiceMetrics &metrics,
                                      store::Db &db, const Thresholds &limits);

} // namespace qiro::app
