/*
 * Checks the operator listener's parts without opening a socket: the address parser, the
 * environment setting that uses it, the routing and the dashboard page. For routing, ask() builds
 * a request, passes it to handleOperatorRequest with a writer that keeps the answer in memory, and
 * reduces the result to status, type and body. The page test instead reads the embedded assets
 * directly and looks up each URL it finds among them.
 */
#include "app/operator_listener.hpp"

#include "app/dashboard_assets.hpp"
#include "http/fields.hpp"
#include "http/memory_response_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qiro::app {
namespace {

TEST(OperatorListener, AddressSyntax) {
    struct Case {
        const char *Text;
        bool Valid;
        const char *Host;
        std::uint16_t Port;
    };
    // Only literal addresses pass, and IPv6 needs its brackets: "::1:9464" is itself a valid IPv6
    // address, so its port could not be told apart. The port is judged as text too, since "009464"
    // is refused although its number is in range.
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
        // A fresh address for each row keeps a value parsed earlier from satisfying a later
        // comparison.
        ListenAddress a;
        ASSERT_EQ(parseListenAddress(c.Text, a), c.Valid) << c.Text;
        if (!c.Valid)
            continue;
        EXPECT_EQ(a.Host, c.Host);
        EXPECT_EQ(a.Port, c.Port);
        // The text form must give back the input: the host is stored as "::1" without brackets, so
        // text() has to add them again for "[::1]:65535".
        EXPECT_EQ(a.text(), c.Text);
    }
}

TEST(OperatorListener, SettingUnsetEmptyOrBad) {
    // The environment belongs to the whole process, so the variable is cleared before the first
    // check and again at the end, where later tests could see it.
    std::optional<ListenAddress> where;
    std::string error;
    ::unsetenv("QIRO_METRICS_ADDR");
    EXPECT_TRUE(loadMetricsAddress(where, error));
    EXPECT_FALSE(where);
    ::setenv("QIRO_METRICS_ADDR", "", 1);
    // An empty value counts as unset: the call succeeds and leaves no address. A false return is
    // kept for a value that is present but malformed.
    EXPECT_TRUE(loadMetricsAddress(where, error));
    EXPECT_FALSE(where);
    ::setenv("QIRO_METRICS_ADDR", "[::1]:9464", 1);
    EXPECT_TRUE(loadMetricsAddress(where, error));
    ASSERT_TRUE(where);
    EXPECT_EQ(where->Port, 9464);
    ::setenv("QIRO_METRICS_ADDR", "localhost:9464", 1);
    EXPECT_FALSE(loadMetricsAddress(where, error));
    EXPECT_EQ(error, "QIRO_METRICS_ADDR: invalid address \"localhost:9464\" (IPv4:port or "
                     "[IPv6]:port, the port from 1 to 65535)");
    ::unsetenv("QIRO_METRICS_ADDR");
}

struct Reply {
    int Status;
    std::string Type;
    std::string Body;
};

Reply ask(const char *method, const char *path) {
    // The scrape reads the pool's figures: a handle that has not contacted any server.
    static store::Db db{store::Config{}};
    // Declared after db, so it is destroyed before it. Both serve every call of ask(), while the
    // metrics start from zero each time.
    static GuardWatch watch(db, Thresholds{});
    ServiceMetrics metrics;
    http::Request request;
    request.Method = method;
    request.Path = path;
    http::MemoryResponseWriter writer;
    handleOperatorRequest(metrics, watch, request, writer);
    auto type = writer.sentHeaders().find(boost::beast::http::field::content_type);
    // An answer without a Content-Type is reported as "", so the end iterator is not dereferenced.
    return {writer.status(), type == writer.sentHeaders().end() ? "" : std::string(type->value()),
            writer.body()};
}

TEST(OperatorListener, RoutesAndMethods) {
    struct Case {
        const char *Method, *Path;
        int Status;
        const char *Type;
    };
    // Paths match exactly, so "/metrics/" is a 404. A known path with a method other than GET or
    // HEAD is a 405.
    const Case cases[] = {
        {"GET", "/healthz", 200, "text/plain; charset=utf-8"},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
        {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
        {"GET", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/dashboard.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/dashboard.css", 200, "text/css; charset=utf-8"},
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

// The page names only assets that the listener serves: no other host, no missing file.
TEST(OperatorListener, ThePageNeedsNothingFromOutside) {
    std::string_view page = dashboardAsset("/index.html")->Body;
    for (std::string_view attr : {"src=\"", "href=\""}) {
        for (std::size_t at = page.find(attr); at != std::string_view::npos;
             at = page.find(attr, at + 1)) {
            // For src="/dashboard.js" the match starts at the s and attr is 5 characters long, so
            // start lands on the slash; the URL then runs up to the closing quote.
            std::size_t start = at + attr.size();
            std::string_view url = page.substr(start, page.find('"', start) - start);
            EXPECT_NE(dashboardAsset(url), nullptr) << url;
        }
    }
    EXPECT_EQ(page.find("://"), std::string_view::npos);
    // The script names one URL: the SVG namespace, which no browser fetches.
    std::string_view script = dashboardAsset("/dashboard.js")->Body;
    // Counting every "://" and then finding the namespace proves that the single occurrence is the
    // namespace and not some other address.
    std::size_t urls = 0;
    for (std::size_t at = script.find("://"); at != std::string_view::npos;
         at = script.find("://", at + 1))
        ++urls;
    EXPECT_EQ(urls, 1u);
    EXPECT_NE(script.find("\"http://www.w3.org/2000/svg\""), std::string_view::npos);
}

} // namespace
} // namespace qiro::app
