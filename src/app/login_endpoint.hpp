#pragma once

// POST /login's side of the rule: the attempt made from the posted form and the request,
// and the device cookie a success sets.

#include "app/device_cookie.hpp"
#include "http/request.hpp"
#include "login/login_policy.hpp"
#include "web/form.hpp"

#include <string>

namespace qiro::app {

/// The client address of a login attempt: the whole X-Forwarded-For value when it is
/// non-empty, else the peer as host:port.
std::string remoteAddr(const http::Request &request);

/// What a login attempt came to, and what its answer carries.
struct LoginAnswer : login::LoginResult {
    /// With trusted devices on, after a success: the Set-Cookie value of the device cookie
    /// the answer carries; empty otherwise.
    std::string DeviceCookie;
};

/// The rule over the attempts that requests make.
class LoginEndpoint {
  public:
    /// \p log, and \p devices when given, must outlive the endpoint. Without \p devices no
    /// device cookie is read or set, whatever limits.TrustedDevices says.
    LoginEndpoint(login::AttemptLog &log, login::Thresholds limits,
                  const DeviceCookies *devices = nullptr)
        : devices_(devices), policy_(log, std::move(limits), devices != nullptr) {}

    /// Decides the attempt that \p request posts (its body is read here): the form's
    /// "login" and "password", the client address, the device cookie.
    LoginAnswer attemptLogin(http::Request &request) const;
    /// The same for the fields \p form already read from \p request's body.
    LoginAnswer attemptLogin(const http::Request &request, const web::Form &form) const;

    const login::Thresholds &limits() const { return policy_.limits(); }

  private:
    const DeviceCookies *devices_;
    login::LoginPolicy policy_;
};

} // namespace qiro::app
