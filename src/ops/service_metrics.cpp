/*
 * Turns login results, finished requests and store operations into small array indexes, counts
 * them, and writes the counts out as Prometheus text. The index that picks a counter also picks
 * its label from the name tables, so tables, enums and arrays must keep the same order. Label
 * values come from these fixed tables and from bounded status codes, so a client's path never
 * becomes a label. writeText walks the same arrays and adds the figures its caller gathered and
 * the process figures it reads itself.
 */
#include "ops/service_metrics.hpp"

#include "login/login_policy.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process.hpp"
#include "web/route_table.hpp"

namespace qiro::ops {

namespace {

// Indexed by LoginOutcome, so the order must follow the enum. The array size catches a surplus
// name at compile time, but a missing one would leave an empty label.
constexpr std::array<std::string_view, LoginOutcomes> OutcomeNames = {
    "success", "wrong_password", "unknown_login", "banned", "locked", "store_failure"};
// Same order as RefusalReason, whose value is the index.
constexpr std::array<std::string_view, RefusalReasons> ReasonNames = {"banned", "locked", "device",
                                                                      "cooloff"};

// The pages as main registers them, in the order routeOf tries them; then the two labels
// of everything else.
const std::array<web::RouteEntry, 5> &pages() {
    // A page's position here is its route index, so these entries must line up with the first five
    // RouteNames: "/report" at 3 is "report". Being a function-local static, the table is built
    // once, on first use, even when several threads arrive together.
    static const std::array<web::RouteEntry, 5> Pages = {{{"GET", "/", {}},
                                                          {"POST", "/login", {}},
                                                          {"GET", "/mypage", {}},
                                                          {"GET", "/report", {}},
                                                          {"POST", "/logout", {}}}};
    return Pages;
}
constexpr std::array<std::string_view, ServiceMetrics::Routes> RouteNames = {
    "index", "login", "mypage", "report", "logout", "static", "not_found"};
// Positions in RouteNames just after the five pages. Adding a page shifts both, and
// ServiceMetrics::Routes must grow with it.
constexpr std::size_t StaticRoute = 5;
constexpr std::size_t NotFoundRoute = 6;

// operationEnded uses the store::Operation value as the index here, so the order must follow that
// enum.
constexpr std::array<std::string_view, ServiceMetrics::Operations> OperationNames = {
    "exec", "query_row", "modify_row", "query", "pinned", "transaction"};
// Index 0 is success, then the store's error kinds in the order of store::Errc.
constexpr std::array<std::string_view, ServiceMetrics::Results> ResultNames = {
    "ok",       "no_rows",    "broken_connection", "connect_failed",  "server",
    "argument", "conversion", "column_count",      "result_finished", "pool_exhausted"};

// The first matching page wins, and the status counts only when no page matches. A 404 sent by a
// page therefore stays under that page's label, while a 404 on an unmatched path is "not_found"
// and a 200 there is "static".
std::size_t routeIndex(std::string_view method, std::string_view path, int status) {
    const auto &entries = pages();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (web::RouteTable::matches(entries[i], method, path))
            return i;
    return status == 404 ? NotFoundRoute : StaticRoute;
}

std::size_t resultIndex(const store::Error &e) {
    if (!e)
        return 0;
    // Error values are only meaningful within their category: another category's 2 must not be
    // taken for the store's 2. All foreign errors share one fallback index.
    if (e.Code.category() != store::storeCategory())
        return static_cast<std::size_t>(store::Errc::Server) + 1;
    auto v = static_cast<std::size_t>(e.Code.value());
    // A store code from 1 to 9 is itself the index. Zero and larger values take the fallback, and
    // so does a negative one, which the unsigned conversion makes huge, so the index never leaves
    // the array.
    return v >= 1 && v < ServiceMetrics::Results
               ? v
               : static_cast<std::size_t>(store::Errc::Server) + 1;
}

} // namespace

// Success needs both no error and an account. Whatever matches none of the four login errors ends
// as StoreFailure, including a result with neither error nor account.
LoginOutcome loginOutcomeOf(const login::LoginResult &result) {
    if (!result.Err && result.Account)
        return LoginOutcome::Success;
    if (result.Err == login::ErrWrongPassword)
        return LoginOutcome::WrongPassword;
    if (result.Err == login::ErrUserNotFound)
        return LoginOutcome::UnknownLogin;
    if (result.Err == login::ErrBannedIP)
        return LoginOutcome::Banned;
    if (result.Err == login::ErrLockedUser)
        return LoginOutcome::Locked;
    return LoginOutcome::StoreFailure;
}

std::string_view outcomeName(LoginOutcome outcome) {
    return OutcomeNames[static_cast<std::size_t>(outcome)];
}

// The tests run from the most specific reason down, so each refusal gets one reason. A ban with
// both ByDevice and CooloffRunning set counts as Device, with only CooloffRunning as Cooloff, and
// with neither as Banned.
std::optional<RefusalReason> refusalReasonOf(const login::LoginResult &result) {
    bool banned = result.Err == login::ErrBannedIP;
    if (!banned && result.Err != login::ErrLockedUser)
        return std::nullopt;
    if (result.ByDevice)
        return RefusalReason::Device;
    if (result.CooloffRunning)
        return RefusalReason::Cooloff;
    return banned ? RefusalReason::Banned : RefusalReason::Locked;
}

std::string_view reasonName(RefusalReason reason) {
    return ReasonNames[static_cast<std::size_t>(reason)];
}

// A refused login is counted twice, in separate families: a banned address in its cool-off adds
// one to outcome "banned" and one to reason "cooloff". The refusals thus add up to the "banned"
// and "locked" outcomes together.
void ServiceMetrics::loginEnded(const login::LoginResult &result) {
    logins_[static_cast<std::size_t>(loginOutcomeOf(result))].add();
    if (std::optional<RefusalReason> reason = refusalReasonOf(result))
        refusals_[static_cast<std::size_t>(*reason)].add();
}

// Uses the same lookup as requestEnded, so the label given here is the one the request is counted
// under.
std::string_view routeOf(std::string_view method, std::string_view path, int status) {
    return RouteNames[routeIndex(method, path, status)];
}

void ServiceMetrics::requestEnded(const http::Request &request, int status,
                                  std::chrono::nanoseconds elapsed) {
    std::size_t route = routeIndex(request.Method, request.Path, status);
    // A status outside 0 to 599 goes to cell 0 and shows up as code "0": 404 keeps its own cell,
    // while 700 or -1 lands in 0. The request is still counted and timed.
    std::size_t code = status >= 0 && static_cast<std::size_t>(status) < Statuses
                           ? static_cast<std::size_t>(status)
                           : 0;
    requests_[route][code].add();
    requestTime_[route].observe(elapsed);
}

void ServiceMetrics::operationEnded(store::Operation op, const store::Error &outcome,
                                    std::chrono::nanoseconds elapsed) {
    // Used unchecked as an index into both arrays, so the enum's values must stay below
    // Operations.
    auto i = static_cast<std::size_t>(op);
    operations_[i][resultIndex(outcome)].add();
    operationTime_[i].observe(elapsed);
}

// Summed from the duration histograms, not the 4200 status cells, which works because requestEnded
// observes each request exactly once. Requests may finish during the loop, so the total is not an
// exact snapshot.
std::uint64_t ServiceMetrics::requestsTotal() const {
    std::uint64_t n = 0;
    for (const metrics::Histogram &h : requestTime_)
        n += h.count();
    return n;
}

double ServiceMetrics::requestSecondsTotal() const {
    // Adds whole nanoseconds and divides once at the end, so no rounding builds up: 1,500,000,000
    // gives 1.5. Sixty-four bits hold over 500 years of summed time.
    std::uint64_t nanos = 0;
    for (const metrics::Histogram &h : requestTime_)
        nanos += h.sumNanos();
    return static_cast<double>(nanos) / 1e9;
}

// Each family is declared before its samples, as the text format requires. Counters are read one
// by one while other threads may still add to them, so figures in one scrape can differ by
// requests in flight.
void ServiceMetrics::writeText(std::string &out, const ScrapeFigures &figures) const {
    metrics::TextWriter w(out);

    w.family("qiro_build_info", "gauge", "The running build; always 1.");
    w.sample("qiro_build_info", {{"version", QIRO_VERSION}}, std::int64_t{1});

    w.family("qiro_login_attempts_total", "counter", "Login attempts answered, by how they ended.");
    // Written even at zero, so each outcome's series exists from the first scrape and its first
    // increase is visible.
    for (std::size_t i = 0; i < LoginOutcomes; ++i)
        w.sample("qiro_login_attempts_total", {{"outcome", OutcomeNames[i]}}, logins_[i].value());
    w.family("qiro_login_refusals_total", "counter",
             "Login attempts refused by a ban or a lock, by reason.");
    for (std::size_t i = 0; i < RefusalReasons; ++i)
        w.sample("qiro_login_refusals_total", {{"reason", ReasonNames[i]}}, refusals_[i].value());

    w.family("qiro_http_requests_total", "counter",
             "Requests answered on the public port, by route and status code.");
    // Only cells that have counted something are written, since most of the 7 by 600 never will.
    // The value is read once, so the number tested is the number written.
    for (std::size_t r = 0; r < Routes; ++r)
        for (std::size_t c = 0; c < Statuses; ++c)
            if (std::uint64_t n = requests_[r][c].value()) {
                std::string code = std::to_string(c);
                w.sample("qiro_http_requests_total", {{"route", RouteNames[r]}, {"code", code}}, n);
            }
    w.family("qiro_http_request_duration_seconds", "histogram",
             "Time from a request's head read to its answer's end, by route.");
    for (std::size_t r = 0; r < Routes; ++r)
        w.histogram("qiro_http_request_duration_seconds", {{"route", RouteNames[r]}},
                    requestTime_[r]);
    w.family("qiro_http_connections_open", "gauge", "Client connections open on the public port.");
    w.sample("qiro_http_connections_open", {}, connections_.value());

    w.family("qiro_store_operations_total", "counter",
             "Database operations, by kind and result (ok, no_rows or the failure).");
    // Zero cells are left out here too: a result appears only after it has first occurred for that
    // operation.
    for (std::size_t o = 0; o < Operations; ++o)
        for (std::size_t r = 0; r < Results; ++r)
            if (std::uint64_t n = operations_[o][r].value())
                w.sample("qiro_store_operations_total",
                         {{"operation", OperationNames[o]}, {"result", ResultNames[r]}}, n);
    w.family("qiro_store_operation_duration_seconds", "histogram",
             "Time of a database operation, the wait for a connection included, by kind.");
    for (std::size_t o = 0; o < Operations; ++o)
        w.histogram("qiro_store_operation_duration_seconds", {{"operation", OperationNames[o]}},
                    operationTime_[o]);
    w.family("qiro_store_connections_opened_total", "counter",
             "Database connections opened since start.");
    w.sample("qiro_store_connections_opened_total", {}, figures.PoolOpened);
    w.family("qiro_store_connections_open", "gauge", "Database connections open now.");
    w.sample("qiro_store_connections_open", {}, static_cast<std::uint64_t>(figures.PoolOpen));
    w.family("qiro_store_connections_idle", "gauge",
             "Database connections open and waiting in the pool.");
    w.sample("qiro_store_connections_idle", {}, static_cast<std::uint64_t>(figures.PoolIdle));
    w.family("qiro_database_up", "gauge",
             "1 when the database answered the last background probe within 1 s, else 0.");
    w.sample("qiro_database_up", {}, std::int64_t{figures.DatabaseUp ? 1 : 0});

    // Left out until the guard's state has been computed once, because zeros would read as "nobody
    // banned or locked". The timestamp lets a reader tell how old the counts are.
    if (figures.HasGuardState) {
        w.family("qiro_banned_addresses", "gauge", "Client addresses banned now.");
        w.sample("qiro_banned_addresses", {}, figures.BannedAddresses);
        w.family("qiro_locked_accounts", "gauge", "Accounts locked now.");
        w.sample("qiro_locked_accounts", {}, figures.LockedAccounts);
        w.family("qiro_guard_state_timestamp_seconds", "gauge",
                 "When the ban and lock counts were computed, in Unix seconds.");
        w.sample("qiro_guard_state_timestamp_seconds", {}, figures.GuardStateTime);
    }

    metrics::ProcessFigures p = metrics::readProcessFigures();
    // A negative figure is skipped together with its family header, so no bogus value is exported.
    // Zero is still written.
    auto figure = [&](std::string_view name, std::string_view type, std::string_view help,
                      double v) {
        if (v < 0)
            return;
        w.family(name, type, help);
        w.sample(name, {}, v);
    };
    figure("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           p.ResidentBytes);
    figure("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
           p.VirtualBytes);
    figure("process_threads", "gauge", "Threads of the process.", p.Threads);
    figure("process_open_fds", "gauge", "Open file descriptors.", p.OpenFds);
    figure("process_max_fds", "gauge", "Limit of open file descriptors.", p.MaxFds);
    figure("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
           p.CpuSeconds);
    figure("process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.", p.StartTimeSeconds);
}

} // namespace qiro::ops
