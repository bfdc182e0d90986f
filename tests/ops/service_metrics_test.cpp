/*
 * Follows what the service reports from the choice of a label to the text a scrape returns. Free
 * functions map a request or a login result to its label; ServiceMetrics counts under these labels
 * as requests, logins, connections and store operations are reported. writeText then prints the
 * counts together with the figures passed in for that scrape. Each test that counts has its own
 * ServiceMetrics, so totals start at zero and can be compared exactly.
 */
#include "ops/service_metrics.hpp"

#include "login/login_policy.hpp"

#include <gtest/gtest.h>

using namespace qiro::login;

namespace qiro::ops {
namespace {

// The status takes part in the choice: an unknown path is "static" when it was answered with 200
// or 304, but "not_found" with 404. Paths nobody serves thus share one label, and clients cannot
// create new series by inventing paths.
TEST(ServiceMetrics, RoutesAreThePagesThenStaticOrNotFound) {
    struct Case {
        const char *Method, *Path;
        int Status;
        const char *Route;
    };
    const Case cases[] = {
        {"GET", "/", 200, "index"},
        {"HEAD", "/", 200, "index"},
        {"POST", "/login", 302, "login"},
        {"POST", "/login/", 302, "login"},
        {"GET", "/mypage", 302, "mypage"},
        {"GET", "/report", 503, "report"},
        {"POST", "/logout", 302, "logout"},
        {"GET", "/css/style.css", 200, "static"},
        {"GET", "/css/style.css", 304, "static"},
        {"GET", "/nothing", 404, "not_found"},
        {"GET", "/login", 404, "not_found"}, // the login page is POST only
        {"GET", "/reportx", 404, "not_found"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(routeOf(c.Method, c.Path, c.Status), c.Route) << c.Method << ' ' << c.Path;
}

TEST(ServiceMetrics, EachWayALoginEndsHasItsOutcome) {
    struct Case {
        LoginResult Result;
        const char *Outcome;
    };
    // A code from the store's own errors, none of the login errors, so it has to end up as
    // "store_failure".
    store::Error lost{store::make_error_code(store::Errc::BrokenConnection), "gone", 0};
    auto result = [](std::optional<User> account, std::error_code err, std::string message) {
        LoginResult r;
        r.Account = std::move(account);
        r.Err = err;
        r.Message = std::move(message);
        return r;
    };
    // Success is an account with no error; the other rows have an error and no account.
    const Case cases[] = {
        {result(User{}, {}, {}), "success"},
        {result(std::nullopt, ErrWrongPassword, {}), "wrong_password"},
        {result(std::nullopt, ErrUserNotFound, {}), "unknown_login"},
        {result(std::nullopt, ErrBannedIP, {}), "banned"},
        {result(std::nullopt, ErrLockedUser, {}), "locked"},
        {result(std::nullopt, lost.Code, lost.Message), "store_failure"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(outcomeName(loginOutcomeOf(c.Result)), c.Outcome);
}

// A refusal by a ban or a lock counts under exactly one reason, beside its outcome, which
// stays what it was before the options.
TEST(ServiceMetrics, EachRefusalCountsUnderOneReason) {
    struct Case {
        std::error_code Err;
        bool ByDevice, CooloffRunning;
        std::optional<RefusalReason> Reason;
    };
    // A running cool-off takes precedence over the plain reason for bans and locks alike, and
    // ByDevice turns a lock into Device. Results that are not refusals have no reason.
    const Case cases[] = {
        {ErrBannedIP, false, false, RefusalReason::Banned},
        {ErrLockedUser, false, false, RefusalReason::Locked},
        {ErrLockedUser, true, false, RefusalReason::Device},
        {ErrBannedIP, false, true, RefusalReason::Cooloff},
        {ErrLockedUser, false, true, RefusalReason::Cooloff},
        {ErrWrongPassword, false, false, std::nullopt},
        {ErrUserNotFound, false, false, std::nullopt},
        {{}, false, false, std::nullopt},
    };
    ServiceMetrics m;
    for (const Case &c : cases) {
        LoginResult r;
        r.Err = c.Err;
        r.ByDevice = c.ByDevice;
        r.CooloffRunning = c.CooloffRunning;
        // The row without an error needs an account to count as a success.
        if (!c.Err)
            r.Account = User{};
        EXPECT_EQ(refusalReasonOf(r), c.Reason) << c.Err.message();
        m.loginEnded(r);
    }
    std::string text;
    m.writeText(text, ScrapeFigures{});
    // By outcome, banned is 2 (one plain, one cool-off) and locked is 3 (plain, device, cool-off);
    // by reason, the two cool-offs are counted together. The line feed closing each sample makes
    // the number exact, so 1 cannot match 10.
    for (const char *line : {
             "# TYPE qiro_login_refusals_total counter\n",
             "qiro_login_refusals_total{reason=\"banned\"} 1\n",
             "qiro_login_refusals_total{reason=\"locked\"} 1\n",
             "qiro_login_refusals_total{reason=\"device\"} 1\n",
             "qiro_login_refusals_total{reason=\"cooloff\"} 2\n",
             "qiro_login_attempts_total{outcome=\"banned\"} 2\n",
             "qiro_login_attempts_total{outcome=\"locked\"} 3\n",
             "qiro_login_attempts_total{outcome=\"success\"} 1\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    EXPECT_EQ(m.refusals(RefusalReason::Cooloff), 2u);
}

// What the layers report comes out under the labels a dashboard queries.
TEST(ServiceMetrics, ObservationsShowInTheScrape) {
    ServiceMetrics m;
    http::Request get;
    get.Method = "GET";
    get.Path = "/";
    // The two index requests of 2 ms and 4 ms give a count of 2 and a sum of 0.006 seconds. Only
    // the first fits the bucket up to 0.0025.
    m.requestEnded(get, 200, std::chrono::milliseconds(2));
    m.requestEnded(get, 200, std::chrono::milliseconds(4));
    get.Path = "/missing";
    m.requestEnded(get, 404, std::chrono::milliseconds(1));
    LoginResult locked;
    locked.Err = ErrLockedUser;
    m.loginEnded(locked);
    // Open connections are a gauge: two opened and one closed leave 1.
    m.connectionOpened();
    m.connectionOpened();
    m.connectionClosed();
    // An empty error is reported as "ok". A query that finds no row has its own result, "no_rows",
    // apart from real failures.
    m.operationEnded(store::Operation::ModifyRow, {}, std::chrono::milliseconds(1));
    m.operationEnded(store::Operation::QueryRow,
                     {store::make_error_code(store::Errc::NoRows), {}, 0},
                     std::chrono::milliseconds(1));
    // At 60 seconds this lies above the bucket for 10, which must therefore stay at 0.
    m.operationEnded(store::Operation::Exec,
                     {store::make_error_code(store::Errc::PoolExhausted), {}, 0},
                     std::chrono::seconds(60));
    std::string text;
    // The figures are filled by position. The connection numbers 3, 1 and 7 and the guard counts 2
    // and 5 all differ, so swapping any of them would show in the lines below.
    m.writeText(text, ScrapeFigures{3, 1, 7, true, 2, 5, true, 1.5});
    for (const char *line : {
             "qiro_http_requests_total{route=\"index\",code=\"200\"} 2\n",
             "qiro_http_requests_total{route=\"not_found\",code=\"404\"} 1\n",
             "qiro_http_request_duration_seconds_count{route=\"index\"} 2\n",
             "qiro_http_request_duration_seconds_sum{route=\"index\"} 0.006\n",
             "qiro_http_request_duration_seconds_bucket{route=\"index\",le=\"0.0025\"} 1\n",
             "qiro_login_attempts_total{outcome=\"locked\"} 1\n",
             "qiro_login_attempts_total{outcome=\"success\"} 0\n",
             "qiro_http_connections_open 1\n",
             "qiro_store_operations_total{operation=\"modify_row\",result=\"ok\"} 1\n",
             "qiro_store_operations_total{operation=\"query_row\",result=\"no_rows\"} 1\n",
             "qiro_store_operations_total{operation=\"exec\",result=\"pool_exhausted\"} 1\n",
             "qiro_store_operation_duration_seconds_bucket{operation=\"exec\",le=\"10\"} 0\n",
             "qiro_store_connections_open 3\n",
             "qiro_store_connections_idle 1\n",
             "qiro_store_connections_opened_total 7\n",
             "qiro_banned_addresses 2\n",
             "qiro_locked_accounts 5\n",
             "qiro_database_up 1\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    // A route never seen has its histogram but no request line.
    EXPECT_EQ(text.find("qiro_http_requests_total{route=\"report\""), std::string::npos);
    EXPECT_NE(text.find("qiro_http_request_duration_seconds_count{route=\"report\"} 0\n"),
              std::string::npos);
    // The total spans all routes: two for index and one not found.
    EXPECT_EQ(m.requestsTotal(), 3u);
}

// With default figures the count of banned addresses is left out, not written as 0, which would
// read as nobody being banned. The database line is still written, as down.
TEST(ServiceMetrics, GuardCountsAreLeftOutUntilComputed) {
    ServiceMetrics m;
    std::string text;
    m.writeText(text, ScrapeFigures{});
    EXPECT_EQ(text.find("qiro_banned_addresses"), std::string::npos);
    EXPECT_NE(text.find("qiro_database_up 0\n"), std::string::npos);
}

} // namespace
} // namespace qiro::ops
