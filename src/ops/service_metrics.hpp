#pragma once

// The service's own figures: what each layer reports through its observer, kept in
// atomics (metrics/instruments.hpp) and written out for a scrape of the private listener.

#include "http/connection_observer.hpp"
#include "metrics/instruments.hpp"
#include "store/observer.hpp"
#include "web/request_observer.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qiro::login {
struct LoginResult;
} // namespace qiro::login

namespace qiro::ops {

using login::LoginResult;

/// How a login ends, one per value of qiro_login_attempts_total's "outcome".
enum class LoginOutcome {
    Success,
    WrongPassword,
    UnknownLogin,
    Banned,
    Locked,
    StoreFailure,
};
inline constexpr std::size_t LoginOutcomes = 6;

/// The outcome label of \p result.
LoginOutcome loginOutcomeOf(const LoginResult &result);
/// "success", "wrong_password", "unknown_login", "banned", "locked", "store_failure".
std::string_view outcomeName(LoginOutcome outcome);

/// Why a ban or a lock refused a login, one per value of qiro_login_refusals_total's
/// "reason"; each refusal has exactly one.
enum class RefusalReason {
    Banned,  ///< the address's ban, no cool-off running for it
    Locked,  ///< the account's lock, no cool-off running for it
    Device,  ///< the failures of the trusted device it came from
    Cooloff, ///< a ban or a lock that its cool-off will end
};
inline constexpr std::size_t RefusalReasons = 4;

/// The reason of \p result when a ban or a lock refused it; none for any other outcome.
std::optional<RefusalReason> refusalReasonOf(const LoginResult &result);
/// "banned", "locked", "device", "cooloff".
std::string_view reasonName(RefusalReason reason);

/// The route label of a request on the public port: the page its method and path reach
/// ("index", "login", "mypage", "report", "logout"), else "not_found" for a 404 and
/// "static" for every other answer (the static stages answered it).
std::string_view routeOf(std::string_view method, std::string_view path, int status);

/// The figures that the scrape reads from elsewhere at the time it is taken.
struct ScrapeFigures {
    std::size_t PoolOpen = 0;
    std::size_t PoolIdle = 0;
    std::uint64_t PoolOpened = 0;
    /// From the guard's state, computed in the background; none while never computed.
    bool HasGuardState = false;
    std::int64_t BannedAddresses = 0;
    std::int64_t LockedAccounts = 0;
    /// Whether the last background probe of the database answered within 1 s.
    bool DatabaseUp = false;
    /// When the guard's state was last computed, in Unix seconds.
    double GuardStateTime = 0;
};

/// The observers of the three layers, and the login counters. One instance serves the
/// whole process; every observation is a few relaxed atomic additions.
class ServiceMetrics : public http::ConnectionObserver,
                       public web::RequestObserver,
                       public store::Observer {
  public:
    void connectionOpened() override { connections_.add(); }
    void connectionClosed() override { connections_.sub(); }
    void requestEnded(const http::Request &request, int status,
                      std::chrono::nanoseconds elapsed) override;
    void operationEnded(store::Operation op, const store::Error &outcome,
                        std::chrono::nanoseconds elapsed) override;
    /// Counts a login that ended with \p result: its outcome, and a refusal's reason.
    void loginEnded(const LoginResult &result);

    /// Requests answered and their total time so far, over every route: the dashboard's
    /// request rate and mean latency.
    std::uint64_t requestsTotal() const;
    double requestSecondsTotal() const;
    /// Logins that ended with \p outcome so far.
    std::uint64_t logins(LoginOutcome outcome) const {
        return logins_[static_cast<std::size_t>(outcome)].value();
    }
    /// Logins refused for \p reason so far.
    std::uint64_t refusals(RefusalReason reason) const {
        return refusals_[static_cast<std::size_t>(reason)].value();
    }

    /// Appends the whole scrape, in the text format 0.0.4.
    void writeText(std::string &out, const ScrapeFigures &figures) const;

    static constexpr std::size_t Routes = 7;
    static constexpr std::size_t Statuses = 600;
    static constexpr std::size_t Operations = 6;
    static constexpr std::size_t Results = 10;

  private:
    metrics::Gauge connections_;
    std::array<metrics::Counter, LoginOutcomes> logins_;
    std::array<metrics::Counter, RefusalReasons> refusals_;
    std::array<std::array<metrics::Counter, Statuses>, Routes> requests_;
    std::array<metrics::Histogram, Routes> requestTime_;
    std::array<std::array<metrics::Counter, Results>, Operations> operations_;
    std::array<metrics::Histogram, Operations> operationTime_;
};

} // namespace qiro::ops
