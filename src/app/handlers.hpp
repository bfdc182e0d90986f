#pragma once

// The service's route handlers: the login form, the login and logout posts, the user page
// and the report.

#include "app/login_endpoint.hpp"
#include "login/attempt_log.hpp"
#include "ops/service_metrics.hpp"
#include "web/form.hpp"
#include "web/request_context.hpp"
#include "web/route_table.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace qiro::app {

/// The handlers over what start-up fixed. Each expects the session and the renderer
/// attached to the context by the stages before the routes.
class Handlers {
  public:
    /// \p log must outlive the handlers; \p sessionSecret is the key that signs the
    /// session cookie, which also ties a login to the account's credentials; \p metrics,
    /// when given, counts each login's outcome; \p formMaxBytes is the most bytes of a
    /// login's body that are read (a longer one is the attempt of no login name). With
    /// limits.TrustedDevices, device cookies are signed with \p sessionSecret too.
    Handlers(login::AttemptLog &log, const login::Thresholds &limits, std::string sessionSecret,
             ops::ServiceMetrics *metrics = nullptr, std::size_t formMaxBytes = web::MaxFormBytes)
        : log_(log),
          devices_(limits.TrustedDevices > 0 ? std::make_unique<DeviceCookies>(sessionSecret)
                                             : nullptr),
          policy_(log, limits, devices_.get()), sessionSecret_(std::move(sessionSecret)),
          metrics_(metrics), formMaxBytes_(formMaxBytes) {}

    /// Registers GET /, POST /login, GET /mypage, GET /report and POST /logout on
    /// \p routes, in the order they are tried. The handlers must outlive the table.
    void registerRoutes(web::RouteTable &routes) const;

    /// GET /: the login form with the notice kept for it, read once.
    void index(web::RequestContext &ctx) const;
    /// POST /login: decides the attempt, logs the account in or keeps a notice; redirects.
    void login(web::RequestContext &ctx) const;
    /// POST /logout: the account leaves the session (notices stay); redirects to the form.
    void logout(web::RequestContext &ctx) const;
    /// GET /mypage: the account's page with its previous login, or back to the form.
    void mypage(web::RequestContext &ctx) const;
    /// GET /report: the banned addresses and locked accounts as JSON; 503 on a store failure.
    void report(web::RequestContext &ctx) const;

  private:
    login::AttemptLog &log_;
    std::unique_ptr<DeviceCookies> devices_;
    LoginEndpoint policy_;
    std::string sessionSecret_;
    ops::ServiceMetrics *metrics_;
    std::size_t formMaxBytes_;
};

} // namespace qiro::app
