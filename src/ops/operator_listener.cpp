/*
 * Answers the operator's private HTTP requests: metrics, health and readiness checks, and the
 * dashboard with its JSON data. Two environment settings are parsed into a listen address and a
 * list of further accepted hosts. OperatorListener::start builds a GuardWatch and a server around
 * them, and each request then passes a host, a path and a method check before its body is built.
 * Counters are read live from ServiceMetrics, while guard figures come from the watch's latest
 * snapshot, so of these paths only /readyz puts a question to the database and waits for it. The
 * server's handler holds a plain pointer to the watch, which sets the order of start-up and
 * shutdown.
 */
#include "ops/operator_listener.hpp"

#include "ops/dashboard_assets.hpp"
#include "ops/guard_watch.hpp"
#include "login/operator_text.hpp"
#include "login/rules.hpp"
#include "login_db/db_settings.hpp"
#include "http/diagnostic.hpp"
#include "http/fields.hpp"
#include "metrics/exposition.hpp"
#include "render/json.hpp"
#include "text/ascii.hpp"
#include "text/setting.hpp"
#include "tmpl/value.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <thread>

namespace qiro::ops {

namespace {

namespace bh = boost::beast::http;

void answer(http::ResponseWriter &writer, int status, std::string_view type,
            std::string_view body) {
    // All header fields go in before writeHead; callers that need another one, such as Allow, must
    // set it before calling here.
    writer.headers().set(bh::field::content_type, type);
    writer.headers().set(bh::field::cache_control, "no-store");
    writer.writeHead(status);
    // A failed write is dropped: the status has already been given, so no other answer could
    // replace this one.
    std::error_code ec;
    writer.write(body, ec);
}

constexpr std::string_view PlainText = "text/plain; charset=utf-8";

// A port in decimal digits only, 1 to 65535.
bool parsePort(std::string_view text, std::uint16_t &out) {
    // Five digits at most keep the sum below 100000, so it cannot overflow. Leading zeros count
    // towards the five: "00080" is port 80, "000080" is refused.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Zero and 65536 to 99999 get past the length check and are refused here, before the narrowing
    // cast could wrap them.
    if (value < 1 || value > 65535)
        return false;
    out = static_cast<std::uint16_t>(value);
    return true;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" (a Host field's value, an entry of
// QIRO_METRICS_HOSTS) into the host, an IPv6 one kept in its brackets, and the port.
bool splitHostPort(std::string_view text, std::string_view &host,
                   std::optional<std::uint16_t> &port) {
    // One past the host's last character. For "[::1]:9100" it becomes 5, which leaves the host
    // "[::1]" and the rest ":9100".
    std::size_t end = 0;
    if (!text.empty() && text.front() == '[') {
        end = text.find(']');
        if (end == std::string_view::npos)
            return false;
        ++end;
    } else {
        // Without brackets the host ends at the first colon, so a bare "::1" has an empty host and
        // is refused below. With no colon, npos is cut down to the length and the whole text is
        // the host.
        end = std::min(text.find(':'), text.size());
    }
    host = text.substr(0, end);
    std::string_view rest = text.substr(end);
    port.reset();
    if (host.empty())
        return false;
    if (rest.empty())
        return true;
    std::uint16_t value = 0;
    // Whatever follows the host must be a colon and a valid port: "host:" and "[::1]x" both fail.
    // By then the host has been written, so callers must not use it after a false result.
    if (rest.front() != ':' || !parsePort(rest.substr(1), value))
        return false;
    port = value;
    return true;
}

// A host of QIRO_METRICS_HOSTS: "[IPv6]", or a name or an IPv4 address (letters,
// digits, '.', '-' and '_', at most 253 of them).
bool isHostSyntax(std::string_view host) {
    // The host must not be empty, and one that opens with a bracket must also end with one;
    // splitHostPort ensures both. "[]" leaves an empty string, which inet_pton refuses.
    if (host.front() == '[') {
        unsigned char buf[16];
        std::string inner(host.substr(1, host.size() - 2));
        return inet_pton(AF_INET6, inner.c_str(), buf) == 1;
    }
    if (host.size() > 253)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    });
}

// The command that lifts the lock of \p a: by the login while an account row has the id,
// since that is how the operator knows the account; by the id once the row is gone, as
// the login then finds no account, or another one made since under the same login.
std::string unlockCommand(const LockedAccount &a) {
    if (a.Removed)
        return "qiro-admin unlock --id " + std::to_string(a.UserId);
    return "qiro-admin unlock " + login::adminOperand(a.Login);
}

// Keeps the order of the counts, highest first as the watch read them, and gives each key both raw
// and as display text.
tmpl::Value failureList(const std::vector<FailureCount> &counts) {
    tmpl::List list;
    for (const FailureCount &c : counts)
        list.push_back(tmpl::Map{{"key", tmpl::Value(c.Key)},
                                 {"shown", tmpl::Value(login::shownText(c.Key))},
                                 {"failures", tmpl::Value(c.Failures)}});
    return tmpl::Value(std::move(list));
}

// \p count of each of the \p values values of \p Enum, under the label the scrape gives
// it (\p label).
template <typename Enum, typename Label, typename Count>
tmpl::Value countsByLabel(std::size_t values, Label label, Count count) {
    tmpl::Map out;
    // Casts each index to the enum, so its values must run from 0 to values - 1 without gaps.
    for (std::size_t i = 0; i < values; ++i) {
        auto v = static_cast<Enum>(i);
        out.emplace(std::string(label(v)), tmpl::Value(static_cast<std::int64_t>(count(v))));
    }
    return tmpl::Value(std::move(out));
}

// The options of the rules in force, each 0 when off.
tmpl::Value optionsInForce(const login::Thresholds &limits) {
    // Whole seconds only, the fraction cut: 90,500,000 microseconds become 90.
    auto seconds = [](std::chrono::microseconds d) {
        return tmpl::Value(
            static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    };
    return tmpl::Value(
        tmpl::Map{{"ban_cooloff_seconds", seconds(limits.BanCooloff)},
                  {"lock_cooloff_seconds", seconds(limits.LockCooloff)},
                  {"trusted_devices", tmpl::Value(limits.TrustedDevices)},
                  {"ban_ipv6_prefix", tmpl::Value(static_cast<std::int64_t>(limits.BanIPv6Prefix))},
                  {"trusted_addresses",
                   tmpl::Value(static_cast<std::int64_t>(limits.TrustedAddresses.size()))}});
}

std::string dashboardJSON(const ServiceMetrics &metrics, const GuardWatch &watch) {
    // The one pointer is held for the whole answer: every list comes from the same computation,
    // and the snapshot stays alive if the watch replaces it meanwhile.
    std::shared_ptr<const GuardSnapshot> s = watch.latest();
    tmpl::Map m;
    m.emplace("logins",
              countsByLabel<LoginOutcome>(LoginOutcomes, outcomeName, [&](LoginOutcome outcome) {
                  return metrics.logins(outcome);
              }));
    m.emplace("refusals",
              countsByLabel<RefusalReason>(RefusalReasons, reasonName, [&](RefusalReason reason) {
                  return metrics.refusals(reason);
              }));
    m.emplace("options", optionsInForce(watch.limits()));
    m.emplace("requests_total", tmpl::Value(static_cast<std::int64_t>(metrics.requestsTotal())));
    // Sent as whole microseconds, so 1.25 s becomes 1250000.
    m.emplace("request_micros_total",
              tmpl::Value(static_cast<std::int64_t>(metrics.requestSecondsTotal() * 1e6)));
    // False until the watch has finished its first computation; the answer then holds the counters
    // and options but none of the keys added below.
    m.emplace("ready", tmpl::Value(s != nullptr));
    if (s) {
        tmpl::List banned;
        for (const std::string &ip : s->Banned)
            banned.push_back(
                tmpl::Map{{"address", tmpl::Value(ip)},
                          {"shown", tmpl::Value(login::shownText(ip))},
                          {"command", tmpl::Value("qiro-admin unban " + login::adminOperand(ip))}});
        tmpl::List locked;
        for (const LockedAccount &a : s->Locked)
            locked.push_back(tmpl::Map{{"login", tmpl::Value(a.Login)},
                                       {"shown", tmpl::Value(login::shownText(a.Login))},
                                       {"user_id", tmpl::Value(a.UserId)},
                                       {"command", tmpl::Value(unlockCommand(a))}});
        tmpl::List minutes;
        for (const MinuteCount &c : s->Minutes)
            minutes.push_back(tmpl::Map{{"minute", tmpl::Value(c.Minute)},
                                        {"succeeded", tmpl::Value(c.Succeeded)},
                                        {"failed", tmpl::Value(c.Failed)}});
        m.emplace("at", tmpl::Value::time(s->At));
        m.emplace("database_problem", tmpl::Value(s->DatabaseProblem));
        m.emplace("state_problem", tmpl::Value(s->StateProblem));
        m.emplace("banned", tmpl::Value(std::move(banned)));
        m.emplace("locked", tmpl::Value(std::move(locked)));
        m.emplace("minutes", tmpl::Value(std::move(minutes)));
        m.emplace("top_addresses", failureList(s->TopAddresses));
        m.emplace("top_logins", failureList(s->TopLogins));
        m.emplace("hour_truncated", tmpl::Value(s->HourTruncated));
    }
    std::string out;
    // When encoding reports an error, any partial text is dropped for an empty object, which is
    // still valid JSON.
    if (render::encodeJSON(tmpl::Value(std::move(m)), out))
        return "{}";
    return out;
}

std::string scrape(const ServiceMetrics &metrics, const GuardWatch &watch) {
    store::Db &db = watch.db();
    ScrapeFigures f;
    f.PoolOpen = db.openConnections();
    f.PoolIdle = db.idleConnections();
    f.PoolOpened = db.connectionsOpened();
    // Before the first snapshot the guard fields keep the defaults of ScrapeFigures.
    if (std::shared_ptr<const GuardSnapshot> s = watch.latest()) {
        f.DatabaseUp = s->DatabaseProblem.empty();
        // Tells empty lists that were really read from lists that no computation has filled yet;
        // both give counts of 0.
        f.HasGuardState = s->HasState;
        f.BannedAddresses = static_cast<std::int64_t>(s->Banned.size());
        f.LockedAccounts = static_cast<std::int64_t>(s->Locked.size());
        f.GuardStateTime = std::chrono::duration<double>(s->At.time_since_epoch()).count();
    }
    std::string out;
    // A starting capacity that spares regrowth, not a limit on the text.
    out.reserve(32768);
    metrics.writeText(out, f);
    return out;
}

} // namespace

std::string ListenAddress::text() const {
    // Only an IPv6 address holds a colon. Its brackets were removed in parsing and come back here,
    // so "::1" with port 9100 reads "[::1]:9100".
    bool v6 = Host.find(':') != std::string::npos;
    return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

bool parseListenAddress(std::string_view text, ListenAddress &out) {
    // The last colon separates the port, since an IPv6 host has colons of its own.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view host = text.substr(0, colon);
    bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (v6)
        host = host.substr(1, host.size() - 2);
    std::string hostText(host);
    unsigned char buf[16];
    // Takes numeric addresses only, so "localhost:9100" is refused. The brackets decide the
    // family: "::1:9100" without them is tried as IPv4 and fails.
    if (inet_pton(v6 ? AF_INET6 : AF_INET, hostText.c_str(), buf) != 1)
        return false;
    std::uint16_t port = 0;
    if (!parsePort(text.substr(colon + 1), port))
        return false;
    // Written only once both parts are valid; a false result leaves the caller's address as it
    // was.
    out.Host = std::move(hostText);
    out.Port = port;
    return true;
}

bool parseHostList(std::string_view text, std::vector<HostEntry> &out) {
    // Collected apart, so that one bad entry leaves the caller's list untouched.
    std::vector<HostEntry> entries;
    for (;;) {
        std::size_t comma = text.find(',');
        std::string_view item = text::trimBlanks(text.substr(0, comma));
        HostEntry e;
        std::optional<std::uint16_t> port;
        std::string_view host;
        // An empty item has no host and fails the whole list, which rules out "a,,b" and a
        // trailing comma.
        if (!splitHostPort(item, host, port) || !isHostSyntax(host))
            return false;
        e.Host = std::string(host);
        e.Port = port;
        entries.push_back(std::move(e));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    out = std::move(entries);
    return true;
}

bool loadMetricsAddress(std::optional<ListenAddress> &out, std::string &error) {
    std::string text = text::getEnv("QIRO_METRICS_ADDR", "");
    out.reset();
    // An empty setting is no error: the result is true with no address, so callers must look at
    // both.
    if (text.empty())
        return true;
    ListenAddress where;
    if (!parseListenAddress(text, where)) {
        error = "QIRO_METRICS_ADDR: invalid address \"" + text +
                "\" (IPv4:port or [IPv6]:port, the port from 1 to 65535)";
        return false;
    }
    out = std::move(where);
    return true;
}

bool loadMetricsHosts(std::vector<HostEntry> &out, std::string &error) {
    std::string text = text::getEnv("QIRO_METRICS_HOSTS", "");
    out.clear();
    // Handled before parsing, because parseHostList would refuse an empty text as an empty item.
    if (text.empty())
        return true;
    if (!parseHostList(text, out)) {
        error = "QIRO_METRICS_HOSTS: invalid value \"" + text +
                "\" (host or host:port values separated by commas; a host is a name, an IPv4 "
                "address or an [IPv6] address, a port from 1 to 65535)";
        return false;
    }
    return true;
}

bool OperatorHosts::accepts(std::string_view value) const {
    std::string_view host;
    std::optional<std::uint16_t> given;
    if (!splitHostPort(value, host, given))
        return false;
    // No port in Host means the scheme's default.
    std::uint16_t port = given.value_or(80);
    // An entry without a port matches any port; one with a port must match exactly, so "ops:9100"
    // does not accept a bare "ops", which counts as port 80. Both sides keep IPv6 brackets and are
    // compared as text, so an IPv6 entry matches only the same spelling.
    for (const HostEntry &e : Extra)
        if (text::equalsIgnoreCase(e.Host, host) && (!e.Port || *e.Port == port))
            return true;
    // From here on only the listener's own address counts, and its port must match.
    if (port != Own.Port)
        return false;
    bool v6 = Own.Host.find(':') != std::string::npos;
    unsigned char own[16], named[16];
    // Own.Host must be a numeric address without brackets, the form parseListenAddress stores; the
    // tests below work on its bytes.
    inet_pton(v6 ? AF_INET6 : AF_INET, Own.Host.c_str(), own);
    std::size_t size = v6 ? 16 : 4;
    bool wildcard = std::all_of(own, own + size, [](unsigned char b) { return b == 0; });
    bool loopback = v6 ? std::equal(own, own + 16, in6addr_loopback.s6_addr) : own[0] == 127;
    if (text::equalsIgnoreCase(host, "localhost"))
        return loopback || wildcard;
    int family = 0;
    // Brackets mark IPv6 and must go before inet_pton sees the text. "[]" is too short for this
    // branch and fails as IPv4.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        family = AF_INET6;
    } else {
        family = AF_INET;
    }
    // Any name other than localhost stops here, unless an Extra entry has already accepted it.
    if (inet_pton(family, std::string(host).c_str(), named) != 1)
        return false;
    // Bound to every address, the listener is reached under any of the host's addresses;
    // a page's own name never passes, which is all a rebinding page can send.
    if (wildcard)
        return family == AF_INET || v6;
    // Compares bytes rather than text, so "[0:0:0:0:0:0:0:1]" matches a listener on ::1.
    return family == (v6 ? AF_INET6 : AF_INET) && std::equal(own, own + size, named);
}

void handleOperatorRequest(const ServiceMetrics &metrics, GuardWatch &watch,
                           const OperatorHosts &hosts, http::Request &request,
                           http::ResponseWriter &writer) {
    // Only requests for this listener's own address are answered: a page of another
    // site that has its name resolved to this address (DNS rebinding) sends its own name
    // and would otherwise read the dashboard from the operator's browser. An HTTP/1.0
    // request without Host (HAProxy's check) names nothing to mistake; the server has
    // already refused one of HTTP/1.1.
    std::string_view host = request.header("Host");
    // Separates a missing Host from an empty one: a field sent with no value still goes through
    // accepts, which refuses it.
    bool absent = host.empty() && request.headers().count(bh::field::host) == 0;
    if (!absent && !hosts.accepts(host)) {
        answer(writer, 421, PlainText, "421 misdirected request\n");
        return;
    }
    const std::string &path = request.Path;
    // Must name every path handled below: one missing here gets a 404 before its branch is
    // reached, and the last branch uses the asset without a null check.
    bool known = path == "/" || path == "/metrics" || path == "/healthz" || path == "/readyz" ||
                 path == "/dashboard.json" || dashboardAsset(path) != nullptr;
    if (!known) {
        answer(writer, 404, PlainText, "404 page not found\n");
        return;
    }
    if (request.Method != "GET" && request.Method != "HEAD") {
        writer.headers().set(bh::field::allow, "GET, HEAD");
        answer(writer, 405, PlainText, "405 method not allowed\n");
        return;
    }
    if (path == "/metrics") {
        answer(writer, 200, metrics::TextContentType, scrape(metrics, watch));
        return;
    }
    if (path == "/healthz") {
        answer(writer, 200, PlainText, "ok\n");
        return;
    }
    if (path == "/readyz") {
        // Holds this request for up to a second. Checks that overlap share one outstanding probe,
        // so frequent polling does not pile up statements. /healthz above leaves the database out,
        // so it still answers when the database is down.
        if (std::optional<std::string> problem = watch.probe(std::chrono::seconds(1))) {
            answer(writer, 503, PlainText, "not ready: " + *problem + "\n");
            return;
        }
        answer(writer, 200, PlainText, "ready\n");
        return;
    }
    if (path == "/dashboard.json") {
        // Wakes the watch if nobody was looking, but does not wait for it: this answer may still
        // carry older hour figures, and a later request gets the fresh ones.
        watch.noteDashboardView();
        answer(writer, 200, "application/json", dashboardJSON(metrics, watch));
        return;
    }
    const DashboardAsset *asset = dashboardAsset(path == "/" ? "/index.html" : path);
    answer(writer, 200, asset->Type, asset->Body);
}

std::unique_ptr<OperatorListener>
OperatorListener::start(const ListenAddress &where, const std::vector<HostEntry> &alsoAnswered,
                        const ServiceMetrics &metrics, store::Db &db,
                        const login::Thresholds &limits, std::error_code &ec) {
    std::unique_ptr<OperatorListener> listener(new OperatorListener);
    listener->watch_ = std::make_unique<GuardWatch>(db, limits);
    // The handler keeps metrics by reference and the watch by plain pointer, so the caller's
    // metrics must outlive the listener and the watch must outlive the server. The accepted hosts
    // are copied.
    listener->server_ = std::make_unique<http::Server>(
        [&metrics, watch = listener->watch_.get(), hosts = OperatorHosts{where, alsoAnswered}](
            http::Request &request, http::ResponseWriter &writer) {
            handleOperatorRequest(metrics, *watch, hosts, request, writer);
        });
    // Listening happens on the calling thread, so a port already in use is reported through ec.
    // Neither thread has started yet, and the half-built listener is simply destroyed.
    if ((ec = listener->server_->listen(where.Host, where.Port)))
        return nullptr;
    listener->watch_->start();
    // Runs the server until it stops. The thread holds a plain pointer to it, which stays valid
    // because the destructor joins the thread first.
    listener->thread_ = std::thread([server = listener->server_.get(), text = where.text()] {
        if (std::error_code ec = server->run())
            http::logDiagnostic("qiro-web: the private listener on " + text +
                                " stopped: " + ec.message());
    });
    return listener;
}

OperatorListener::~OperatorListener() {
    // Must come before the join, which waits for run to return.
    server_->stop();
    if (thread_.joinable())
        thread_.join();
    // Then the members go in reverse order: the server before the watch its requests read.
}

std::uint16_t OperatorListener::port() const { return server_->port(); }

} // namespace qiro::ops
