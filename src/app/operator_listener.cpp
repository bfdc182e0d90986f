/*
 * Answers HTTP requests for metrics, health, readiness and a dashboard on a second port, and reads
 * the address that port is bound to. startOperatorListener joins a GuardWatch and an http::Server;
 * from then on each request goes through handleOperatorRequest, which chooses the body by path and
 * sends it with answer. The guard's figures in scrape and dashboardJSON come from one snapshot
 * taken with watch.latest(), which may be null, so both build an answer without it too. Only
 * /readyz has the watch probe while the client waits.
 */
#include "app/operator_listener.hpp"

#include "app/dashboard_assets.hpp"
#include "app/guard_watch.hpp"
#include "app/settings.hpp"
#include "http/diagnostic.hpp"
#include "http/fields.hpp"
#include "metrics/exposition.hpp"
#include "render/json.hpp"
#include "tmpl/value.hpp"

#include <arpa/inet.h>

#include <thread>

namespace qiro::app {

namespace {

namespace bh = boost::beast::http;

void answer(http::ResponseWriter &writer, int status, std::string_view type,
            std::string_view body) {
    // Headers go in before writeHead, so that they are part of the head it writes. "no-store"
    // keeps a cache in between from repeating an old readiness answer or old figures.
    writer.headers().set(bh::field::content_type, type);
    writer.headers().set(bh::field::cache_control, "no-store");
    writer.writeHead(status);
    // The write error is dropped: the body is the last step of the answer, and the status has been
    // given by then.
    std::error_code ec;
    writer.write(body, ec);
}

constexpr std::string_view PlainText = "text/plain; charset=utf-8";

// A value as one word of a shell command line: as it is when it holds only characters
// no shell reads specially, else in single quotes.
std::string shellWord(std::string_view v) {
    // An empty value counts as not plain and comes out as '', since without quotes the word would
    // vanish from the command line.
    bool plain = !v.empty();
    for (char c : v) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == ':' || c == '-' || c == '_' || c == '@' || c == '/' ||
                    c == '+' || c == ',';
        plain = plain && safe;
    }
    if (plain)
        return std::string(v);
    std::string out = "'";
    for (char c : v) {
        // Nothing can be escaped inside single quotes, so the quoted text is closed, an escaped
        // quote added and the quotes opened again: a'b becomes 'a'\''b'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

tmpl::Value failureList(const std::vector<FailureCount> &counts) {
    tmpl::List list;
    for (const FailureCount &c : counts)
        list.push_back(
            tmpl::Map{{"key", tmpl::Value(c.Key)}, {"failures", tmpl::Value(c.Failures)}});
    return tmpl::Value(std::move(list));
}

// Without a snapshot the object holds just the login and request totals and "ready" as false. The
// other keys are then absent, so a reader must look at "ready" first.
std::string dashboardJSON(const ServiceMetrics &metrics, const GuardWatch &watch) {
    std::shared_ptr<const GuardSnapshot> s = watch.latest();
    tmpl::Map m;
    tmpl::Map logins;
    for (std::size_t i = 0; i < LoginOutcomes; ++i) {
        auto outcome = static_cast<LoginOutcome>(i);
        logins.emplace(std::string(outcomeName(outcome)),
                       tmpl::Value(static_cast<std::int64_t>(metrics.logins(outcome))));
    }
    m.emplace("logins", tmpl::Value(std::move(logins)));
    m.emplace("requests_total", tmpl::Value(static_cast<std::int64_t>(metrics.requestsTotal())));
    // Whole microseconds, the fraction cut off: 1.5 seconds are sent as 1500000.
    m.emplace("request_micros_total",
              tmpl::Value(static_cast<std::int64_t>(metrics.requestSecondsTotal() * 1e6)));
    m.emplace("ready", tmpl::Value(s != nullptr));
    if (s) {
        tmpl::List banned;
        for (const std::string &ip : s->Banned)
            banned.push_back(
                tmpl::Map{{"address", tmpl::Value(ip)},
                          {"command", tmpl::Value("qiro-admin unban " + shellWord(ip))}});
        tmpl::List locked;
        for (const std::string &login : s->Locked)
            locked.push_back(
                tmpl::Map{{"login", tmpl::Value(login)},
                          {"command", tmpl::Value("qiro-admin unlock " + shellWord(login))}});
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
    // encodeJSON reports an error as true; whatever it had put into out by then is discarded for
    // an empty object, so the client still gets valid JSON.
    if (render::encodeJSON(tmpl::Value(std::move(m)), out))
        return "{}";
    return out;
}

// Pool figures are read from the store handle at this moment, while the guard's are as old as the
// last snapshot. With no snapshot those fields keep the defaults of ScrapeFigures.
std::string scrape(const ServiceMetrics &metrics, const GuardWatch &watch) {
    store::Db &db = watch.db();
    ScrapeFigures f;
    f.PoolOpen = db.openConnections();
    f.PoolIdle = db.idleConnections();
    f.PoolOpened = db.connectionsOpened();
    if (std::shared_ptr<const GuardSnapshot> s = watch.latest()) {
        f.DatabaseUp = s->DatabaseProblem.empty();
        f.HasGuardState = s->HasState;
        f.BannedAddresses = static_cast<std::int64_t>(s->Banned.size());
        f.LockedAccounts = static_cast<std::int64_t>(s->Locked.size());
        f.GuardStateTime = std::chrono::duration<double>(s->At.time_since_epoch()).count();
    }
    std::string out;
    out.reserve(32768);
    metrics.writeText(out, f);
    return out;
}

} // namespace

std::string ListenAddress::text() const {
    // Host is kept without brackets, so a colon in it marks IPv6, and the brackets are put back to
    // set the port apart: "::1" and 9464 give "[::1]:9464".
    bool v6 = Host.find(':') != std::string::npos;
    return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

bool parseListenAddress(std::string_view text, ListenAddress &out) {
    // The last colon is the one before the port, as an IPv6 host has colons of its own. "::1:9464"
    // without brackets splits into "::1" and "9464", and the host is then refused as IPv4.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (v6)
        host = host.substr(1, host.size() - 2);
    // inet_pton needs a terminated string, which a view into the text is not. The address bytes in
    // buf are not used; only whether the host parses counts, so no host names pass.
    std::string hostText(host);
    unsigned char buf[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, hostText.c_str(), buf) != 1)
        return false;
    // Five digits at most keep the value at 99999 or less, so the sum below cannot overflow before
    // the range check. Leading zeros are accepted: "00080" is port 80.
    if (port.empty() || port.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    // Written only after every check has passed, so a refused text leaves out untouched.
    out.Host = std::move(hostText);
    out.Port = static_cast<std::uint16_t>(value);
    return true;
}

bool loadMetricsAddress(std::optional<ListenAddress> &out, std::string &error) {
    std::string text = getEnv("QIRO_METRICS_ADDR", "");
    // Cleared first, so that a refused setting leaves no earlier address in out. A true result
    // with out empty means that no listener is wanted.
    out.reset();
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

void handleOperatorRequest(const ServiceMetrics &metrics, GuardWatch &watch, http::Request &request,
                           http::ResponseWriter &writer) {
    const std::string &path = request.Path;
    // The path is judged before the method, so an unknown path gets 404 whatever the method, and
    // 405 is kept for paths that exist.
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
        // A value here is the text of the problem, and none means ready. /healthz makes no such
        // check, so a database failure makes the service unready but not unhealthy.
        if (std::optional<std::string> problem = watch.probe(std::chrono::seconds(1))) {
            answer(writer, 503, PlainText, "not ready: " + *problem + "\n");
            return;
        }
        answer(writer, 200, PlainText, "ready\n");
        return;
    }
    if (path == "/dashboard.json") {
        watch.noteDashboardView();
        answer(writer, 200, "application/json", dashboardJSON(metrics, watch));
        return;
    }
    // "/" stands for /index.html, which must therefore be among the assets, as the result is used
    // unchecked. Another path gets this far only if the lookup above found its asset.
    const DashboardAsset *asset = dashboardAsset(path == "/" ? "/index.html" : path);
    answer(writer, 200, asset->Type, asset->Body);
}

std::error_code startOperatorListener(const ListenAddress &where, const ServiceMetrics &metrics,
                                      store::Db &db, const Thresholds &limits) {
    // The watch and the server live as long as the listener's thread: the process.
    auto watch = std::make_shared<GuardWatch>(db, limits);
    // The handler holds the watch by shared pointer but the metrics by reference, which is why the
    // metrics must outlive the serving.
    auto server = std::make_shared<http::Server>(
        [&metrics, watch](http::Request &request, http::ResponseWriter &writer) {
            handleOperatorRequest(metrics, *watch, request, writer);
        });
    // Listening happens on the caller's thread, so that start-up gets the socket's error, and
    // before the watch is started, so that a failure leaves no background work behind.
    if (std::error_code ec = server->listen(where.Host, where.Port))
        return ec;
    watch->start();
    // The detached thread's copy of server keeps the server, its handler and through that the
    // watch alive after this function returns. The address is copied as text because where belongs
    // to the caller.
    std::thread([server, text = where.text()] {
        if (std::error_code ec = server->run())
            http::logDiagnostic("qiro-web: the private listener on " + text +
                                " stopped: " + ec.message());
    }).detach();
    return {};
}

} // namespace qiro::app
