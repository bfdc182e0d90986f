#pragma once

// The service as one object: the request chain assembled once from
// what start-up fixed. main builds it over the MariaDB attempt log; harnesses that run
// the real chain in their own process build it over a log of their own.

#include "login/attempt_log.hpp"
#include "app/endpoint.hpp"
#include "app/handlers.hpp"
#include "ops/service_metrics.hpp"
#include "app/settings.hpp"
#include "http/response_writer.hpp"
#include "web/environment.hpp"
#include "web/form.hpp"
#include "web/pipeline.hpp"
#include "web/request_log.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qiro::app {

/// The request chain with its handlers.
class Service {
  public:
    /// Assembles the chain: request logger, failure guard, static files from "public",
    /// session, static files from "../public", renderer, then the routes (Handlers) over
    /// \p log (which must outlive the service), \p limits and \p sessionSecret. Null, with
    /// \p error saying why, when the templates cannot be loaded. Warns on standard error
    /// when a production start finds no templates at all. \p metrics, when given (it must
    /// outlive the service), counts every request and every login's outcome;
    /// \p formMaxBytes is the most bytes of a login's body that are read.
    static std::unique_ptr<Service> assemble(login::AttemptLog &log, const login::Thresholds &limits,
                                             std::string sessionSecret, std::string &error,
                                             ops::ServiceMetrics *metrics = nullptr,
                                             std::size_t formMaxBytes = web::MaxFormBytes,
                                             const web::Environment &env = {});

    /// Runs the chain for one request on the calling thread.
    void handle(http::Request &request, http::ResponseWriter &writer) const {
        pipeline_.handle(request, writer);
    }

  private:
    Service(login::AttemptLog &log, const login::Thresholds &limits, std::string sessionSecret,
            ops::ServiceMetrics *metrics, std::size_t formMaxBytes)
        : pipeline_(requestLog_),
          handlers_(log, limits, std::move(sessionSecret), metrics, formMaxBytes) {}

    web::RequestLog requestLog_;
    web::Pipeline pipeline_;
    Handlers handlers_;
};

} // namespace qiro::app
