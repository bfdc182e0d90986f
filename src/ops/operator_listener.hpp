#pragma once

// The private listener beside the public port: /metrics for Prometheus, /healthz and
// /readyz for a load balancer, and the operator's dashboard at /. It shares nothing with
// the public port but the counters and the store handle: its connections have threads of
// their own, so a slow or hung client of it never holds up a login.

#include "ops/guard_watch.hpp"
#include "ops/service_metrics.hpp"
#include "login/rules.hpp"
#include "login_db/db_settings.hpp"
#include "http/server.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <memory>
#include <thread>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qiro::ops {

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

/// A further Host value the private listener answers (QIRO_METRICS_HOSTS).
struct HostEntry {
    std::string Host; ///< a name or an IPv4 address, or an IPv6 address in brackets
    std::optional<std::uint16_t> Port; ///< none: any port
};

/// Reads "host[:port]" entries separated by commas (blanks around each allowed), a host
/// being a name (letters, digits, ".", "-", "_"), an IPv4 address or "[IPv6]", a port 1
/// to 65535 in decimal digits. False, \p out untouched, on anything else, an empty entry
/// included.
bool parseHostList(std::string_view text, std::vector<HostEntry> &out);

/// Reads QIRO_METRICS_HOSTS into \p out: none when unset or empty. False, with \p error
/// naming the setting, its text and the syntax, when it is not valid.
bool loadMetricsHosts(std::vector<HostEntry> &out, std::string &error);

/// The Host values the private listener answers.
struct OperatorHosts {
    ListenAddress Own;
    std::vector<HostEntry> Extra;
    /// Whether a request whose Host field is \p value is for this listener: it names the
    /// listener's address and port ("127.0.0.1:9464", "[::1]:9464"; any address of the
    /// host's when bound to 0.0.0.0 or [::]; "localhost" with the port when bound to
    /// loopback or every address), or an entry of Extra (letter case aside; an entry
    /// without a port takes any). A value without a port names port 80.
    bool accepts(std::string_view value) const;
};

/// Answers one request of the private listener; \p metrics are those of the public port,
/// \p watch the guard's state and the store handle it watches (its pool figures, the
/// readiness probe). A request whose Host \p hosts does not accept gets 421 on every
/// path; an HTTP/1.0 one without Host is answered.
void handleOperatorRequest(const ServiceMetrics &metrics, GuardWatch &watch,
                           const OperatorHosts &hosts, http::Request &request,
                           http::ResponseWriter &writer);

/// The private listener: its server, the guard watch behind it and the thread that serves
/// it, all owned here. Destroying it stops accepting, stops the watch and joins both
/// threads; the connections it accepted are served by the server's loops until those end.
class OperatorListener {
  public:
    /// Opens the private listener at \p where and serves it on a thread of its own,
    /// answering Host values that name \p where or one of \p alsoAnswered, with the guard's
    /// state computed in the background from \p db under \p limits; \p metrics and \p db
    /// must outlive the listener. Null, with the socket's error in \p ec, when it cannot be
    /// opened.
    static std::unique_ptr<OperatorListener> start(const ListenAddress &where,
                                                   const std::vector<HostEntry> &alsoAnswered,
                                                   const ServiceMetrics &metrics,
                                                   store::Db &db, const login::Thresholds &limits,
                                                   std::error_code &ec);
    ~OperatorListener();
    OperatorListener(const OperatorListener &) = delete;
    OperatorListener &operator=(const OperatorListener &) = delete;

    /// The port listened on.
    std::uint16_t port() const;

  private:
    OperatorListener() = default;

    std::unique_ptr<GuardWatch> watch_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

} // namespace qiro::ops
