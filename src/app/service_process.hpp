#pragma once

// The serving process as one object: the figures, the store handle, the attempt log, the
// service, the public listener, the private listener and the start-up thread, each owned
// here and torn down in the reverse order, so that no thread outlives what it uses.

#include "app/service.hpp"
#include "app/settings.hpp"
#include "http/server.hpp"
#include "login_db/mariadb_attempt_log.hpp"
#include "ops/operator_listener.hpp"
#include "ops/service_metrics.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace qiro::app {

/// What start-up ended with when it did not get to serving.
struct OpenFailure {
    /// The process's exit status: 2 for a setting or a template, 1 for a listener.
    int Status = 0;
    /// The line that says why, without "qiro-web: " and the line end.
    std::string Line;
};

class ServiceProcess {
  public:
    /// Builds the service over \p settings and opens its listeners: the public one at
    /// settings.Listen (its port 0: a free one), the private one when
    /// settings.MetricsAddress is set. The
    /// start-up thread (reaching the database, installing its login state) starts here.
    /// Null, with \p failure set, when a part cannot be made or a listener opened.
    static std::unique_ptr<ServiceProcess> open(Settings settings, OpenFailure &failure);
    /// Stops serving and joins every thread it started: the start-up thread, the private
    /// listener's threads, the public listener's loops.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    /// Serves until stop(); 0 once stopped, 1 with a line on standard error when serving
    /// ended for good (accepting failed).
    int run();
    /// Makes run() return; callable from any thread.
    void stop();

    /// The public listener's port.
    std::uint16_t port() const { return server_->port(); }
    /// The private listener's port; 0 when it is off.
    std::uint16_t operatorPort() const { return operator_ ? operator_->port() : 0; }

  private:
    ServiceProcess() = default;

    // In the order they are made; each goes before what it uses.
    ops::ServiceMetrics metrics_;
    Settings settings_;
    std::unique_ptr<store::Db> db_;
    /// QIRO_DB_READ_HOST's handle; none when the reads go to db_.
    std::unique_ptr<store::Db> reads_;
    std::unique_ptr<login_db::MariaDbAttemptLog> log_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<http::Server> server_;
    std::unique_ptr<ops::OperatorListener> operator_;
    std::thread startup_;
};

} // namespace qiro::app
