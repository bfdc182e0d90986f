#pragma once

// The login rule: who may log in, decided for one attempt at a time, and the failure
// kinds it ends with.

#include "login/account_cache.hpp"
#include "login/attempt.hpp"
#include "login/attempt_log.hpp"
#include "login/rules.hpp"
#include "login/user.hpp"

#include <optional>
#include <string>
#include <system_error>

namespace qiro::login {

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
    /// With trusted devices on, after a success: the device the answer's device cookie
    /// names (the attempt's own, or a new one); empty otherwise.
    std::string Device;
    /// A refusal by a trusted device's own failures (ErrLockedUser beside it).
    bool ByDevice = false;
    /// A ban or lock refused the attempt while a cool-off runs for it (it will end).
    bool CooloffRunning = false;
};

/// The rule over one attempt log and one pair of thresholds, both fixed at start-up.
class LoginPolicy {
  public:
    /// \p log must outlive the policy. Without \p devices no device is trusted or made,
    /// whatever limits.TrustedDevices says (the caller cannot set device cookies).
    LoginPolicy(AttemptLog &log, Thresholds limits, bool devices = false)
        : log_(log), limits_(std::move(limits)), devices_(devices) {}

    /// Decides one login attempt and records it in the log, whatever the outcome. Ban test first, then lock
    /// test, then existence, then the password, decided in one step with the row
    /// (AttemptLog::decideAttempt). A store failure of the lookup or of the decision
    /// refuses the attempt: that failure comes back.
    /// The account a lookup answered is kept for the next attempt with the same login
    /// name, which is then decided in one step with the account read again
    /// (AttemptLog::decideKnownAttempt), and from a fresh lookup when it changed.
    LoginResult attemptLogin(const LoginAttempt &attempt) const;

    const Thresholds &limits() const { return limits_; }

  private:
    /// The options' part of an attempt from \p addr for \p account (none: no account), with
    /// \p claim what its device cookie says.
    AttemptExtras extrasFor(const std::string &addr, const std::optional<User> &account,
                            const std::optional<DeviceClaim> &claim) const;
    /// \p result with what the answer carries beside it: the device of a success, and how
    /// a refusal came about.
    LoginResult finish(LoginResult result, const AttemptExtras &extras) const;

    AttemptLog &log_;
    Thresholds limits_;
    bool devices_;
    mutable AccountCache accounts_;
};

/// The account whose id the session holds (\p userId: decimal text, or none), read from
/// \p log. Any failure, and no such account, give none; a store failure is noted on the
/// operator's log.
std::optional<User> getCurrentUser(AttemptLog &log, const std::optional<std::string> &userId);

} // namespace qiro::login

template <> struct std::is_error_code_enum<qiro::login::LoginErrc> : std::true_type {};
