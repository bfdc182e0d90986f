#pragma once

#include "http/request.hpp"
#include "web/request_log.hpp"
#include "web/tracked_response.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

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
        for (std::size_t i = 0; i < attached_; ++i)
            if (attachments_[i].Type == typeKey<T>())
                return static_cast<T *>(attachments_[i].Object.get());
        return nullptr;
    }
    /// Attaches \p object as the request's T for the stages after this one, in place of
    /// one attached before; null takes it out. At most MaxAttachments types at once:
    /// one more throws std::length_error.
    template <class T> void attach(std::shared_ptr<T> object) {
        std::size_t at = 0;
        while (at < attached_ && attachments_[at].Type != typeKey<T>())
            ++at;
        if (!object) {
            if (at == attached_)
                return;
            // Keeps the slots before attached_ filled.
            attachments_[at] = std::move(attachments_[attached_ - 1]);
            attachments_[--attached_] = {};
            return;
        }
        if (at == attached_) {
            if (attached_ == MaxAttachments)
                throw std::length_error("RequestContext: too many attached objects");
            ++attached_;
        }
        attachments_[at] = {typeKey<T>(), std::move(object)};
    }

    /// How many objects of distinct types a request may carry at once.
    static constexpr std::size_t MaxAttachments = 4;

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
        static char key;
        return &key;
    }
    struct Attachment {
        const void *Type = nullptr;
        std::shared_ptr<void> Object;
    };
    // A fixed set of slots, so that a request allocates nothing for them.
    std::array<Attachment, MaxAttachments> attachments_;
    std::size_t attached_ = 0;
};

} // namespace qiro::web
