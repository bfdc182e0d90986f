/*
 * Drives the operator endpoint without opening a socket: requests are built in memory, passed to
 * handleOperatorRequest and read back from a memory writer. Around that, the parsers of the listen
 * address and of the extra host names are tested directly, then through the environment variables
 * that feed them. The request tests share one idle database handle and, unless they bring their
 * own, one watch that has computed nothing yet. The setting tests change the process environment,
 * so they set their variable before each load and remove it at the end.
 */
#include "ops/operator_listener.hpp"

#include "ops/dashboard_assets.hpp"
#include "login/login_policy.hpp"
#include "http/fields.hpp"
#include "http/memory_response_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qiro::login;

namespace qiro::ops {
namespace {

// An address is a literal IPv4 address or a bracketed IPv6 one, then a port from 1 to 65535. Names
// are refused, and so are port spellings that a lenient number parser would take: "+80", " 80" and
// "009464", although the last has the value 9464.
TEST(OperatorListener, AddressSyntax) {
    struct Case {
        const char *Text;
        bool Valid;
        const char *Host;
        std::uint16_t Port;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", true, "127.0.0.1", 9464},
        {"0.0.0.0:1", true, "0.0.0.0", 1},
        {"[::1]:65535", true, "::1", 65535},
        {"[fe80::1:2]:9464", true, "fe80::1:2", 9464},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:+80", false, "", 0},
        {"127.0.0.1: 80", false, "", 0},
        {"127.0.0.1:009464", false, "", 0},
        {"9464", false, "", 0},
        {":9464", false, "", 0},
        {"localhost:9464", false, "", 0},
        {"::1:9464", false, "", 0},
        {"[127.0.0.1]:9464", false, "", 0},
        {"256.0.0.1:9464", false, "", 0},
    };
    for (const Case &c : cases) {
        ListenAddress a;
        ASSERT_EQ(parseListenAddress(c.Text, a), c.Valid) << c.Text;
        // For a refused text only the return value is checked; nothing is expected of the address
        // left in a.
        if (!c.Valid)
            continue;
        EXPECT_EQ(a.Host, c.Host);
        EXPECT_EQ(a.Port, c.Port);
        // Accepted text must print back unchanged. For "[::1]:65535" the Host is "::1" without
        // brackets, so text() has to put them back.
        EXPECT_EQ(a.text(), c.Text);
    }
}

// Unset and empty both mean success with no address, while a malformed value makes the load fail
// with a message that names the variable and quotes the value.
TEST(OperatorListener, SettingUnsetEmptyOrBad) {
    std::optional<ListenAddress> where;
    std::string error;
    ::unsetenv("QIRO_METRICS_ADDR");
    EXPECT_TRUE(loadMetricsAddress(where, error));
    EXPECT_FALSE(where);
    ::setenv("QIRO_METRICS_ADDR", "", 1);
    EXPECT_TRUE(loadMetricsAddress(where, error));
    EXPECT_FALSE(where);
    ::setenv("QIRO_METRICS_ADDR", "[::1]:9464", 1);
    EXPECT_TRUE(loadMetricsAddress(where, error));
    // An assertion, because the next line dereferences the optional.
    ASSERT_TRUE(where);
    EXPECT_EQ(where->Port, 9464);
    ::setenv("QIRO_METRICS_ADDR", "localhost:9464", 1);
    EXPECT_FALSE(loadMetricsAddress(where, error));
    EXPECT_EQ(error, "QIRO_METRICS_ADDR: invalid address \"localhost:9464\" (IPv4:port or "
                     "[IPv6]:port, the port from 1 to 65535)");
    ::unsetenv("QIRO_METRICS_ADDR");
}

// What the tests look at in a response, copied out of the writer so that it outlives the call.
// Type is empty when no Content-Type was sent.
struct Reply {
    int Status;
    std::string Type;
    std::string Body;
};

// The scrape reads the pool's figures: a handle that has not contacted any server.
store::Db &idleDb() {
    // Static because callers keep the reference. It is complete before the static watch in ask()
    // is constructed from it, so it is also destroyed after that watch.
    static store::Db db{store::Config{}};
    return db;
}

// One request to a listener on 127.0.0.1:9464; \p host null sends no Host field. \p given
// and \p counted, when set, are the watch and the counters it reads.
Reply ask(const char *method, const char *path, const char *host = "127.0.0.1:9464",
          unsigned version = 11, GuardWatch *given = nullptr,
          const ServiceMetrics *counted = nullptr) {
    static GuardWatch idle(idleDb(), Thresholds{});
    GuardWatch &watch = given ? *given : idle;
    // New for each call, so requests without their own counters start from zero and leave nothing
    // behind for the next test.
    ServiceMetrics none;
    const ServiceMetrics &metrics = counted ? *counted : none;
    http::Request request;
    request.Method = method;
    request.Path = path;
    request.Version = version;
    // A null host and an empty one are different cases: "" sends a Host field with no value, which
    // is refused, while null leaves the field out.
    if (host)
        request.headers().set(boost::beast::http::field::host, host);
    http::MemoryResponseWriter writer;
    // The listener's own address is fixed here and no extra hosts are allowed, so acceptance
    // depends only on the Host field and version the caller chose.
    handleOperatorRequest(metrics, watch, OperatorHosts{{"127.0.0.1", 9464}, {}}, request, writer);
    auto type = writer.sentHeaders().find(boost::beast::http::field::content_type);
    return {writer.status(), type == writer.sentHeaders().end() ? "" : std::string(type->value()),
            writer.body()};
}

TEST(OperatorListener, RoutesAndMethods) {
    struct Case {
        const char *Method, *Path;
        int Status;
        const char *Type;
    };
    // A known path with a wrong method gives 405, an unknown path 404. Paths match exactly, so
    // "/metrics/" is not "/metrics". HEAD must report the same type as GET.
    const Case cases[] = {
        {"GET", "/healthz", 200, "text/plain; charset=utf-8"},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
        {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
        {"GET", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/dashboard.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/dashboard.css", 200, "text/css; charset=utf-8"},
        {"GET", "/favicon.svg", 200, "image/svg+xml"},
        {"GET", "/dashboard.json", 200, "application/json"},
        {"POST", "/metrics", 405, "text/plain; charset=utf-8"},
        {"DELETE", "/", 405, "text/plain; charset=utf-8"},
        {"GET", "/metrics/", 404, "text/plain; charset=utf-8"},
        {"GET", "/index.html/x", 404, "text/plain; charset=utf-8"},
        {"GET", "/login", 404, "text/plain; charset=utf-8"},
    };
    for (const Case &c : cases) {
        Reply r = ask(c.Method, c.Path);
        EXPECT_EQ(r.Status, c.Status) << c.Method << ' ' << c.Path;
        EXPECT_EQ(r.Type, c.Type) << c.Method << ' ' << c.Path;
    }
    EXPECT_EQ(ask("GET", "/healthz").Body, "ok\n");
    // Before the first look at the database the dashboard says so, and nothing else.
    EXPECT_NE(ask("GET", "/dashboard.json").Body.find("\"ready\":false"), std::string::npos);
}

// The dashboard's data tells which options of the rules are in force, 0 for each one off,
// and counts the refusals by reason.
TEST(OperatorListener, TheDashboardShowsTheOptionsAndTheRefusals) {
    // The search text runs to the closing brace, so an added, dropped or reordered option fails
    // here as well as a wrong value.
    EXPECT_NE(ask("GET", "/dashboard.json")
                  .Body.find("\"options\":{\"ban_cooloff_seconds\":0,\"ban_ipv6_prefix\":0,"
                             "\"lock_cooloff_seconds\":0,\"trusted_addresses\":0,"
                             "\"trusted_devices\":0}"),
              std::string::npos);
    // The durations are set in larger units but shown in seconds: 15 minutes become 900 and 48
    // hours 172800. Of the trusted addresses only the number is shown, so two default entries are
    // enough.
    Thresholds limits;
    limits.LockCooloff = std::chrono::minutes(15);
    limits.BanCooloff = std::chrono::hours(48);
    limits.TrustedDevices = 5;
    limits.BanIPv6Prefix = 64;
    limits.TrustedAddresses.resize(2);
    GuardWatch watch(idleDb(), limits);
    ServiceMetrics metrics;
    // One result object is reused for three lock refusals: the first is by device, the other two
    // fall in a running cool-off. By reason that makes device 1, cooloff 2 and locked 0.
    LoginResult refused;
    refused.Err = ErrLockedUser;
    refused.ByDevice = true;
    metrics.loginEnded(refused);
    refused.ByDevice = false;
    refused.CooloffRunning = true;
    metrics.loginEnded(refused);
    metrics.loginEnded(refused);
    std::string body = ask("GET", "/dashboard.json", "127.0.0.1:9464", 11, &watch, &metrics).Body;
    EXPECT_NE(body.find("\"options\":{\"ban_cooloff_seconds\":172800,\"ban_ipv6_prefix\":64,"
                        "\"lock_cooloff_seconds\":900,\"trusted_addresses\":2,"
                        "\"trusted_devices\":5}"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("\"refusals\":{\"banned\":0,\"cooloff\":2,\"device\":1,\"locked\":0}"),
              std::string::npos)
        << body;
    // The refusals object holds "locked":0, so this match has to come from the count by outcome,
    // where all three attempts are locked whatever their reason.
    EXPECT_NE(body.find("\"locked\":3"), std::string::npos) << body;
}

// A page of another site whose name resolves to the listener (DNS rebinding) names its
// own host: it gets 421 on every path, while Prometheus, a browser on the listener's
// address and HAProxy's check (HTTP/1.0 without Host) are answered.
TEST(OperatorListener, AnswersOnlyItsOwnHost) {
    struct Case {
        const char *Host;
        bool Accepted;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", true},       {"localhost:9464", true},
        {"LocalHost:9464", true},       {"evil.example", false},
        {"evil.example:9464", false},   {"127.0.0.1", false},
        {"127.0.0.1:9465", false},      {"127.0.0.2:9464", false},
        {"[::1]:9464", false},          {"", false},
        {"127.0.0.1:9464.evil", false}, {"127.0.0.1:9464 x", false},
        {"127.0.0.1:9464:9464", false},
    };
    // The list includes a path that does not exist: the host is checked before the route, so a
    // foreign host gets 421 there too, not 404.
    for (const char *path : {"/dashboard.json", "/metrics", "/healthz", "/readyz", "/", "/nope"}) {
        for (const Case &c : cases) {
            Reply r = ask("GET", path, c.Host);
            if (c.Accepted) {
                // Accepted means only that the host check passed; the status may still be a 404,
                // as for "/nope".
                EXPECT_NE(r.Status, 421) << path << " Host: " << c.Host;
                continue;
            }
            EXPECT_EQ(r.Status, 421) << path << " Host: " << c.Host;
            EXPECT_EQ(r.Type, "text/plain; charset=utf-8");
            EXPECT_EQ(r.Body, "421 misdirected request\n");
        }
    }
    EXPECT_EQ(ask("GET", "/dashboard.json", "127.0.0.1:9464").Status, 200);
    // Version 10 stands for HTTP/1.0, which does not require a Host field.
    EXPECT_EQ(ask("GET", "/healthz", nullptr, 10).Status, 200);
    EXPECT_EQ(ask("HEAD", "/metrics", "evil.example").Status, 421);
}

// Here accepts() is called directly, which allows bindings other than the one ask() uses.
TEST(OperatorListener, HostsOfOtherBindingsAndOfTheSetting) {
    struct Case {
        ListenAddress Own;
        std::vector<HostEntry> Extra;
        const char *Host;
        bool Accepted;
    };
    // An entry without a port admits its host on any port, while one with a port admits that port
    // alone.
    const std::vector<HostEntry> extra = {{"ops.example", std::nullopt},
                                          {"10.1.2.3", std::uint16_t{8443}}};
    const Case cases[] = {
        {{"::1", 9464}, {}, "[::1]:9464", true},
        {{"::1", 9464}, {}, "[0:0::1]:9464", true},
        {{"::1", 9464}, {}, "localhost:9464", true},
        {{"::1", 9464}, {}, "127.0.0.1:9464", false},
        {{"::1", 9464}, {}, "[::2]:9464", false},
        {{"10.0.0.5", 9464}, {}, "10.0.0.5:9464", true},
        {{"10.0.0.5", 9464}, {}, "localhost:9464", false},
        {{"0.0.0.0", 9464}, {}, "192.0.2.7:9464", true},
        {{"0.0.0.0", 9464}, {}, "localhost:9464", true},
        {{"0.0.0.0", 9464}, {}, "[::1]:9464", false},
        {{"0.0.0.0", 9464}, {}, "rebound.example:9464", false},
        {{"::", 9464}, {}, "[fe80::1]:9464", true},
        {{"::", 9464}, {}, "192.0.2.7:9464", true},
        {{"::", 9464}, {}, "192.0.2.7:80", false},
        {{"127.0.0.1", 80}, {}, "127.0.0.1", true},
        {{"127.0.0.1", 9464}, extra, "OPS.example", true},
        {{"127.0.0.1", 9464}, extra, "ops.example:1234", true},
        {{"127.0.0.1", 9464}, extra, "ops.example.evil", false},
        {{"127.0.0.1", 9464}, extra, "10.1.2.3:8443", true},
        {{"127.0.0.1", 9464}, extra, "10.1.2.3:9464", false},
        {{"127.0.0.1", 9464}, extra, "10.1.2.3", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ((OperatorHosts{c.Own, c.Extra}.accepts(c.Host)), c.Accepted)
            << c.Own.text() << " Host: " << c.Host;
}

TEST(OperatorListener, HostSettingSyntax) {
    struct Case {
        const char *Text;
        std::vector<std::pair<std::string, int>> Entries; // port 0: none
    };
    // Blanks around a comma are dropped. Unlike ListenAddress, an entry keeps the brackets of an
    // IPv6 host: "[::1]:9464" gives Host "[::1]" and port 9464.
    const Case good[] = {
        {"ops.example", {{"ops.example", 0}}},
        {"ops.example:9464, [::1]:9464 ,10.0.0.1",
         {{"ops.example", 9464}, {"[::1]", 9464}, {"10.0.0.1", 0}}},
        {"a_b-c.d", {{"a_b-c.d", 0}}},
    };
    for (const Case &c : good) {
        std::vector<HostEntry> out;
        ASSERT_TRUE(parseHostList(c.Text, out)) << c.Text;
        // The sizes must agree before the loop indexes both lists.
        ASSERT_EQ(out.size(), c.Entries.size()) << c.Text;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].Host, c.Entries[i].first);
            EXPECT_EQ(out[i].Port.value_or(0), c.Entries[i].second);
        }
    }
    // One bad item refuses the whole list, and an empty item is bad, so a trailing comma is an
    // error. IPv6 needs brackets here too, and a URL is not a host.
    for (const char *bad : {"ops.example,", ",", "a,,b", "ops.example:0", "ops.example:65536",
                            "ops.example:", "::1", "[::1", "[::g]:9464", "[]", "ops example",
                            "ops/x", "http://ops.example", "ops.example:94a"}) {
        // The list starts with one entry to show that a failed parse neither appends to the output
        // nor clears it.
        std::vector<HostEntry> out{{"kept", std::nullopt}};
        EXPECT_FALSE(parseHostList(bad, out)) << bad;
        EXPECT_EQ(out.size(), 1u);
    }

    std::vector<HostEntry> hosts;
    std::string error;
    ::unsetenv("QIRO_METRICS_HOSTS");
    // Unset and empty are both valid and mean no extra hosts, so only the listener's own names are
    // accepted.
    EXPECT_TRUE(loadMetricsHosts(hosts, error));
    EXPECT_TRUE(hosts.empty());
    ::setenv("QIRO_METRICS_HOSTS", "", 1);
    EXPECT_TRUE(loadMetricsHosts(hosts, error));
    EXPECT_TRUE(hosts.empty());
    ::setenv("QIRO_METRICS_HOSTS", "ops.example:9464", 1);
    EXPECT_TRUE(loadMetricsHosts(hosts, error));
    EXPECT_EQ(hosts.size(), 1u);
    ::setenv("QIRO_METRICS_HOSTS", "ops.example,", 1);
    EXPECT_FALSE(loadMetricsHosts(hosts, error));
    EXPECT_EQ(error, "QIRO_METRICS_HOSTS: invalid value \"ops.example,\" (host or host:port "
                     "values separated by commas; a host is a name, an IPv4 address or an "
                     "[IPv6] address, a port from 1 to 65535)");
    ::unsetenv("QIRO_METRICS_HOSTS");
}

// The page names only assets that the listener serves: no other host, no missing file.
TEST(OperatorListener, ThePageNeedsNothingFromOutside) {
    // The asset is stored as "/index.html", while the requests above fetch the page as "/".
    std::string_view page = dashboardAsset("/index.html")->Body;
    for (std::string_view attr : {"src=\"", "href=\""}) {
        for (std::size_t at = page.find(attr); at != std::string_view::npos;
             at = page.find(attr, at + 1)) {
            std::size_t start = at + attr.size();
            // The value runs from behind the opening quote to the next quote. It is looked up as
            // it stands, so a relative link or a query string would fail even if the file exists.
            std::string_view url = page.substr(start, page.find('"', start) - start);
            EXPECT_NE(dashboardAsset(url), nullptr) << url;
        }
    }
    EXPECT_EQ(page.find("://"), std::string_view::npos);
    // The script names one URL: the SVG namespace, which no browser fetches.
    std::string_view script = dashboardAsset("/dashboard.js")->Body;
    std::size_t urls = 0;
    for (std::size_t at = script.find("://"); at != std::string_view::npos;
         at = script.find("://", at + 1))
        ++urls;
    // The count and the next check work together: there is exactly one URL, and it is the
    // namespace.
    EXPECT_EQ(urls, 1u);
    EXPECT_NE(script.find("\"http://www.w3.org/2000/svg\""), std::string_view::npos);
}

} // namespace
} // namespace qiro::ops
