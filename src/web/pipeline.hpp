#pragma once

#include "http/response_writer.hpp"
#include "web/request_context.hpp"
#include "web/request_log.hpp"
#include "web/request_observer.hpp"
#include "web/route_table.hpp"

#include <vector>

namespace qiro::web {

/// The chain of stages every request passes: the stages in the order addStage was given
/// them, and the route table last. The service's chain is assembled in app/service.cpp.
class Pipeline {
  public:
    /// A pipeline without stages and with an empty route table. \p log receives every
    /// line of the web front.
    explicit Pipeline(RequestLog &log) : log_(log) {}

    /// Appends \p stage after those present and before the route table.
    void addStage(Stage stage);
    /// The route table, the last stage.
    RouteTable &routes() { return routes_; }

    /// Runs the chain for one request on the calling thread.
    void handle(http::Request &request, http::ResponseWriter &writer) const;
    /// The chain loop from ctx.Position on: run, step, leave once a head is written.
    void runFrom(RequestContext &ctx) const;
    /// Number of stages, the route table included.
    std::size_t size() const { return stages_.size() + 1; }

    RequestLog &log() const { return log_; }

  private:
    RequestLog &log_;
    std::vector<Stage> stages_;
    RouteTable routes_;
};

/// The request log stage: logs the Started line, calls next(), logs the Completed line
/// and tells \p observer (may be null).
Stage makeRequestLogStage(RequestObserver *observer = nullptr);
/// The failure guard: calls next() while catching every failure, and answers 500; with
/// \p development (the "development" environment mode), with the failure page.
Stage makeFailureGuard(bool development = true);

} // namespace qiro::web
