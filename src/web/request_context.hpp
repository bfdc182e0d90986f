#pragma once

#include "http/request.hpp"
#include "web/request_log.hpp"
#include "web/tracked_response.hpp"

#include <functional>
#include <memory>

namespace qiro::session {
class RequestSession;
}
namespace qiro::render {
class Renderer;
}

namespace qiro::web {

class RequestContext;
class Pipeline;

/// One step of the request chain. It answers through the context's response, or
/// returns without writing to pass control on; wrapping stages call next().
using Stage = std::function<void(RequestContext &)>;

/// The per-request object handed to every stage and handler; it belongs to the
/// request's thread alone.
class RequestContext {
  public:
    RequestContext(const Pipeline *pipeline, http::Request &request, TrackedResponse &response,
                   RequestLog &log)
        : pipeline_(pipeline), request_(request), response_(response), log_(log) {}

    http::Request &request() { return request_; }
    TrackedResponse &response() { return response_; }
    RequestLog &log() { return log_; }

    /// Runs the rest of the chain at once and returns when it has finished.
    void next();
    /// True when the response's head has been written.
    bool headSent() const { return response_.headSent(); }

    /// The request's session, present from the session stage on (null before it).
    session::RequestSession *session() const { return session_.get(); }
    void setSession(std::shared_ptr<session::RequestSession> s) { session_ = std::move(s); }
    /// The request's renderer, present from the renderer stage on (null before it).
    render::Renderer *renderer() const { return renderer_.get(); }
    void setRenderer(std::shared_ptr<render::Renderer> r) { renderer_ = std::move(r); }

    /// Index of the stage now running, 0 to 6, where the last is the route table.
    std::size_t position = 0;

  private:
    const Pipeline *pipeline_;
    http::Request &request_;
    TrackedResponse &response_;
    RequestLog &log_;
    std::shared_ptr<session::RequestSession> session_;
    std::shared_ptr<render::Renderer> renderer_;
};

} // namespace qiro::web
