/*
 * Builds the pipeline stage that gives a request its session and arranges for the write-back. The
 * context and the response hook refer to the same RequestSession, so values changed by later
 * stages are what the hook encodes.
 */
#include "session/session_stage.hpp"

#include "session/request_session.hpp"

namespace qiro::session {

namespace {

// Takes the session out of the context when the stage is left, by return or by unwinding.
class ContextRelease {
  public:
    explicit ContextRelease(web::RequestContext &ctx) : ctx_(ctx) {}
    ~ContextRelease() { ctx_.attach<RequestSession>(nullptr); }
    // A copy would detach the session a second time, at the end of its own scope.
    ContextRelease(const ContextRelease &) = delete;
    ContextRelease &operator=(const ContextRelease &) = delete;

  private:
    web::RequestContext &ctx_;
};

} // namespace

RequestSession *requestSession(const web::RequestContext &ctx) {
    return ctx.find<RequestSession>();
}

web::Stage makeSessionStage(std::string cookieName,
                            std::shared_ptr<const CookieSessionStore> store) {
    return
        [cookieName = std::move(cookieName), store = std::move(store)](web::RequestContext &ctx) {
            auto session =
                std::make_shared<RequestSession>(cookieName, ctx.request(), ctx.log(), store);
            ctx.attach(session);
            ContextRelease release(ctx);
            // Registered before next, since a later stage may already send the head. The captured
            // pointer keeps the session alive after the release.
            ctx.response().before([session](web::TrackedResponse &r) { session->writeBack(r); });
            ctx.next();
        };
}

} // namespace qiro::session
