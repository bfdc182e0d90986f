#pragma once

#include "session/cookie_session_store.hpp"
#include "web/request_context.hpp"

#include <memory>
#include <string>

namespace qiro::session {

class RequestSession;

/// The request's session, attached by the session stage for the stages after it; null
/// before it and once it has finished.
RequestSession *requestSession(const web::RequestContext &ctx);

/// The pipeline's session stage for cookie \p cookieName: gives each request a
/// RequestSession in its context, registers the write-back with the response's
/// before-head hooks, runs the rest of the chain, and then takes the session out of the
/// context, also when a failure unwinds. The hook keeps the session's values until the
/// answer is done, so a failure answer written later still carries a changed session.
web::Stage makeSessionStage(std::string cookieName,
                            std::shared_ptr<const CookieSessionStore> store);

} // namespace qiro::session
