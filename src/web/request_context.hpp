#pragma once

#include "http/request.hpp"
#include "web/request_log.hpp"
#include "web/tracked_response.hpp"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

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

    /// The object of type T a stage before this one attached (the session stage its
    /// session, the renderer stage its renderer), or null when none is attached.
    template <class T> T *find() const {
        for (const Attachment &a : attachments_)
            if (a.Type == typeKey<T>())
                return static_cast<T *>(a.Object.get());
        return nullptr;
    }
    /// Attaches \p object as the request's T for the stages after this one, in place of
    /// one attached before; null takes it out.
    template <class T> void attach(std::shared_ptr<T> object) {
        for (auto it = attachments_.begin(); it != attachments_.end(); ++it)
            if (it->Type == typeKey<T>()) {
                attachments_.erase(it);
                break;
            }
        if (object)
            attachments_.push_back({typeKey<T>(), std::move(object)});
    }

    /// Index of the stage now running in the pipeline's list; the route table comes after
    /// the last stage.
    std::size_t Position = 0;

  private:
    const Pipeline *pipeline_;
    http::Request &request_;
    TrackedResponse &response_;
    RequestLog &log_;

    // One address per type names it without RTTI.
    template <class T> static const void *typeKey() {
        static const char key = 0;
        return &key;
    }
    struct Attachment {
        const void *Type;
        std::shared_ptr<void> Object;
    };
    std::vector<Attachment> attachments_;
};

} // namespace qiro::web
