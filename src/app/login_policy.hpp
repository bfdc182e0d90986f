#pragma once

// The login rule: who may log in, decided for one attempt at a time, and the failure
// kinds it ends with.

#include "app/account_cache.hpp"
#include "app/attempt_log.hpp"
#include "app/device_cookie.hpp"
#include "app/settings.hpp"
#include "app/user.hpp"
#include "http/request.hpp"
#include "web/form.hpp"

#include <optional>
#include <string>
#include <system_error>

namespace qiro::app {

/// Why a login attempt failed; the texts are never shown to users.
enum class LoginErrc { BannedIP = 1, LockedUser, UserNotFound, WrongPassword };
const std::error_category &loginCategory();
std::error_code make_error_code(LoginErrc e);

extern const std::error_code ErrBannedIP;      ///< "Banned IP"
extern const std::error_code ErrLockedUser;    ///< "Locked user"
extern const std::error_code ErrUserNotFound;  ///< "Not found user"
extern const std::error_code ErrWrongPassword; ///< "Wrong password"

/// Outcome of attemptLogin: the account on success, else the failure (a failure kind,
/// or a store failure of the account lookup, with its detail in Message).
struct LoginResult {
    std::optional<User> Account;
    std::error_code Err;
    std::string Message;
    /// With trusted devices on, after a success: the Set-Cookie value of the device cookie
    /// the answer carries; empty otherwise.
    std::string DeviceCookie;
    /// A refusal by a trusted device's own failures (ErrLockedUser beside it).
    bool ByDevice = false;
    /// A ban or lock refused the attempt while a cool-off runs for it (it will end).
    bool CooloffRunning = false;
};

/// The client address of a login attempt: the whole X-Forwarded-For value when it is
/// non-empty, else the peer as host:port.
std::string remoteAddr(const http::Request &request);

/// The rule over one attempt log and one pair of thresholds, both fixed at start-up.
class LoginPolicy {
  public:
    /// \p log, and \p devices when given, must outlive the policy. Without \p devices no
    /// device cookie is read or set, whatever limits.TrustedDevices says.
    LoginPolicy(AttemptLog &log, Thresholds limits, const DeviceCookies *devices = nullptr)
        : log_(log), limits_(std::move(limits)), devices_(devices) {}

    /// Decides one login attempt from the posted "login" and "password" (the body is read
    /// here) and records it in the log, whatever the outcome. Ban test first, then lock
    /// test, then existence, then the password, decided in one step with the row
    /// (AttemptLog::decideAttempt). A store failure of the lookup or of the decision
    /// refuses the attempt: that failure comes back.
    /// The account a lookup answered is kept for the next attempt with the same login
    /// name, which is then decided in one step with the account read again
    /// (AttemptLog::decideKnownAttempt), and from a fresh lookup when it changed.
    LoginResult attemptLogin(http::Request &request) const;
    /// The same for the fields \p form already read from \p request's body (the request's
    /// headers and peer are still read here; its body is not).
    LoginResult attemptLogin(const http::Request &request, const web::Form &form) const;

    const Thresholds &limits() const { return limits_; }

  private:
    /// The options' part of an attempt from \p addr for \p account (none: no account), with
    /// \p claim what its device cookie says.
    AttemptExtras extrasFor(const std::string &addr, const std::optional<User> &account,
                            const std::optional<DeviceClaim> &claim) const;
    /// \p result with what the answer carries beside it: the device cookie of a success,
    /// and how a refusal came about.
    LoginResult finish(LoginResult result, const AttemptExtras &extras) const;

    AttemptLog &log_;
    Thresholds limits_;
    const DeviceCookies *devices_;
    mutable AccountCache accounts_;
};

/// The account whose id the session holds (\p userId: decimal text, or none), read from
/// \p log. Any failure, and no such account, give none; a store failure is noted on the
/// operator's log.
std::optional<User> getCurrentUser(AttemptLog &log, const std::optional<std::string> &userId);

} // namespace qiro::app

template <> struct std::is_error_code_enum<qiro::app::LoginErrc> : std::true_type {};
