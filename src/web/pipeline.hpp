#pragma once

#include "http/response_writer.hpp"
#include "web/request_context.hpp"
#include "web/request_log.hpp"
#include "web/request_observer.hpp"
#include "web/route_table.hpp"

#include <vector>

namespace qiro::web {

/// The fixed chain of stages every request passes: request log, failure guard, the
/// front static stage, the stages added by addStage, and the route table last.
class Pipeline {
  public:
    /// A pipeline holding the request log stage, the failure guard, \p frontStatic and an
    /// empty route table. \p log receives every line of the web front; \p observer, when
    /// given, is told of every request as its Completed line is written.
    Pipeline(RequestLog &log, Stage frontStatic, RequestObserver *observer = nullptr);

    /// Appends \p stage after those present and before the route table.
    void addStage(Stage stage);
    /// The route table, the last stage.
    RouteTable &routes() { return routes_; }

    /// Runs the chain for one request on the calling thread.
    void handle(http::Request &request, http::ResponseWriter &writer) const;
    /// The chain loop from ctx.position on: run, step, leave once a head is written.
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
/// The failure guard: calls next() while catching every failure, and answers 500.
Stage makeFailureGuard();

} // namespace qiro::web
