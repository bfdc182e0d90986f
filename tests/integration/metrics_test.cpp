// The private listener of the real server: the scrape passes Prometheus's own checker
// and its counters move by exactly the traffic sent; health and readiness follow the
// database; bad and hung clients of the private port get their answers without holding
// up the public one; a bad QIRO_METRICS_ADDR stops start-up.

#include "login/password_hash.hpp"
#include "integration/server_fixture.hpp"
#include "store/private_server.hpp"
#include "support/admin_process.hpp"
#include "support/programs.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

using namespace qiro::login;

namespace qiro::testing {
namespace {

/// One request to 127.0.0.1:\p port, naming that address in Host unless \p host is given.
Answer ask(std::uint16_t port, const std::string &method, const std::string &path,
           const std::string &host = "") {
    Client c(port);
    std::string named = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    EXPECT_TRUE(c.send(method + " " + path + " HTTP/1.1\r\nHost: " + named +
                       "\r\nConnection: close\r\n\r\n"));
    return c.readAnswer(method == "HEAD").value_or(Answer{});
}

/// The texts of every \p key ("command") in \p json, their JSON escapes undone.
std::vector<std::string> textsOf(const std::string &json, const std::string &key) {
    std::vector<std::string> out;
    std::string opener = "\"" + key + "\":\"";
    for (std::size_t at = json.find(opener); at != std::string::npos; at = json.find(opener, at)) {
        std::string text;
        for (at += opener.size(); at < json.size() && json[at] != '"'; ++at) {
            if (json[at] != '\\') {
                text += json[at];
                continue;
            }
            char e = json[++at];
            if (e == 'u') {
                text += static_cast<char>(std::stoi(json.substr(at + 1, 4), nullptr, 16));
                at += 4;
            } else {
                text += e;
            }
        }
        out.push_back(text);
    }
    return out;
}

/// The samples of a scrape: the series (name and labels as written) to its value.
using Samples = std::map<std::string, double>;

Samples samplesOf(const std::string &text) {
    Samples out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

/// How much \p series grew from \p before to \p after (a series absent counts as 0).
double moved(const Samples &before, const Samples &after, const std::string &series) {
    auto value = [&](const Samples &s) {
        auto it = s.find(series);
        return it == s.end() ? 0.0 : it->second;
    };
    return value(after) - value(before);
}

/// Runs promtool's check of the exposition format on \p text: its status and output.
std::pair<int, std::string> promtoolCheck(const std::string &text) {
    std::string path = "/tmp/qiro-test-scrape-" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path) << text;
    std::string output;
    int status = runCommand("promtool check metrics < '" + path + "' 2>&1", &output);
    ::unlink(path.c_str());
    return {status, output};
}

std::string loginRequest(const std::string &login, const std::string &password,
                         const std::string &from) {
    std::string body = "login=" + urlEncode(login) + "&password=" + urlEncode(password);
    return "POST /login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + from +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class Metrics : public SharedServerSuite {
  protected:
    void SetUp() override {
        database_ = std::make_unique<TestDatabase>();
        store::Db db(database_->config());
        for (const char *login : {"alice", "bob"})
            ASSERT_FALSE(db.exec(
                "INSERT INTO users (login, password_hash, salt) VALUES (?, ?, "
                "'s')",
                {std::string_view(login),
                 std::string_view(login::calcPassHash(std::string(login) + "-password", "s"))}));
        port_ = freeLoopbackPort();
        const store::Config &c = database_->config();
        ServerProcess::Options o;
        o.Env = serverEnv(c, {{"QIRO_USER_LOCK_THRESHOLD", "3"},
                              {"QIRO_IP_BAN_THRESHOLD", "10"},
                              {"QIRO_METRICS_ADDR", "127.0.0.1:" + std::to_string(port_)}});
        o.Env.insert(o.Env.end(), options_.begin(), options_.end());
        server_ = std::make_unique<ServerProcess>(o);
        ASSERT_TRUE(server_->waitReady()) << server_->err();
    }

    std::string scrapeText() {
        Answer a = ask(port_, "GET", "/metrics");
        EXPECT_EQ(a.Status, 200);
        EXPECT_EQ(a.header("Content-Type").value_or(""),
                  "text/plain; version=0.0.4; charset=utf-8");
        return a.Body;
    }

    /// Scrapes until \p series has \p value (the background figures follow within a few
    /// seconds); the last scrape's samples.
    Samples waitFor(const std::string &series, double value) {
        Samples s;
        for (int i = 0; i < 200; ++i) {
            s = samplesOf(scrapeText());
            if (s.count(series) && s[series] == value)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return s;
    }

    std::unique_ptr<TestDatabase> database_;
    std::unique_ptr<ServerProcess> server_;
    std::uint16_t port_ = 0;
    /// Options of the rules the server runs with: none, unless a fixture of its own sets
    /// them before SetUp.
    std::vector<std::pair<std::string, std::optional<std::string>>> options_;
};

/// A login posted Times times from the address From.
struct Send {
    std::string Login, Password, From;
    int Times;
};

/// Posts each of \p logins in turn; the number of posts answered with the redirect.
template <std::size_t N> int postAll(const Send (&logins)[N]) {
    int posts = 0;
    for (const Send &s : logins)
        for (int i = 0; i < s.Times; ++i)
            posts +=
                fetch(loginRequest(s.Login, s.Password, s.From)).value_or(Answer{}).Status == 302;
    return posts;
}

/// Checks that each series of \p expected grew by its value from \p before to \p after.
template <std::size_t N>
void expectMoved(const Samples &before, const Samples &after,
                 const std::pair<const char *, double> (&expected)[N]) {
    for (const auto &[series, n] : expected)
        EXPECT_EQ(moved(before, after, series), n) << series;
}

TEST_F(Metrics, CountersMoveByExactlyTheTrafficSent) {
    Samples before = samplesOf(scrapeText());
    // Distinct addresses where one must not ban; bob's three failures lock him, so his
    // right password is then refused as locked; ten failures ban 203.0.113.9.
    const Send logins[] = {
        {"alice", "alice-password", "192.0.2.1", 2},
        {"bob", "wrong", "192.0.2.2", 1},
        {"bob", "wrong", "192.0.2.3", 1},
        {"bob", "wrong", "192.0.2.4", 1},
        {"bob", "bob-password", "192.0.2.5", 1},
        {"nobody", "x", "198.51.100.1", 1},
        {"nobody", "x", "198.51.100.2", 1},
        {"ghost", "x", "203.0.113.9", 10},
        {"alice", "alice-password", "203.0.113.9", 1},
    };
    int posts = postAll(logins);
    ASSERT_EQ(posts, 19);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(ask(8080, "GET", "/").Status, 200);
    ASSERT_EQ(ask(8080, "GET", "/no-such-page").Status, 404);
    ASSERT_EQ(ask(8080, "GET", "/no-such-page").Status, 404);
    ASSERT_EQ(ask(8080, "GET", "/css/style.css").Status, 200);
    ASSERT_EQ(ask(8080, "GET", "/report").Status, 200);

    std::string text = scrapeText();
    auto [status, output] = promtoolCheck(text);
    EXPECT_EQ(status, 0) << "promtool check metrics:\n" << output;
    Samples after = samplesOf(text);

    const std::pair<const char *, double> expected[] = {
        {"qiro_login_attempts_total{outcome=\"success\"}", 2},
        {"qiro_login_attempts_total{outcome=\"wrong_password\"}", 3},
        {"qiro_login_attempts_total{outcome=\"locked\"}", 1},
        {"qiro_login_attempts_total{outcome=\"unknown_login\"}", 12},
        {"qiro_login_attempts_total{outcome=\"banned\"}", 1},
        {"qiro_login_attempts_total{outcome=\"store_failure\"}", 0},
        // Without options each refusal's reason is its outcome.
        {"qiro_login_refusals_total{reason=\"banned\"}", 1},
        {"qiro_login_refusals_total{reason=\"locked\"}", 1},
        {"qiro_login_refusals_total{reason=\"device\"}", 0},
        {"qiro_login_refusals_total{reason=\"cooloff\"}", 0},
        {"qiro_http_requests_total{route=\"login\",code=\"302\"}", posts},
        {"qiro_http_request_duration_seconds_count{route=\"login\"}", posts},
        {"qiro_http_request_duration_seconds_bucket{route=\"login\",le=\"+Inf\"}", posts},
        {"qiro_http_requests_total{route=\"index\",code=\"200\"}", 4},
        {"qiro_http_requests_total{route=\"not_found\",code=\"404\"}", 2},
        {"qiro_http_requests_total{route=\"static\",code=\"200\"}", 1},
        {"qiro_http_requests_total{route=\"report\",code=\"200\"}", 1},
        {"qiro_http_request_duration_seconds_count{route=\"mypage\"}", 0},
        // Every attempt is decided by one statement, and by a second where its address or
        // account has no state row yet (the eight addresses' first attempts); nothing else
        // on the server runs one.
        {"qiro_store_operations_total{operation=\"modify_row\",result=\"ok\"}", posts + 8},
    };
    expectMoved(before, after, expected);

    // The guard's counts come from the background look at the database.
    Samples later = waitFor("qiro_banned_addresses", 1);
    EXPECT_EQ(later["qiro_banned_addresses"], 1);
    EXPECT_EQ(later["qiro_locked_accounts"], 1);
    EXPECT_EQ(later["qiro_database_up"], 1);
    EXPECT_GE(later["qiro_store_connections_open"], later["qiro_store_connections_idle"]);
    EXPECT_GE(later["qiro_store_connections_opened_total"], 1);
    EXPECT_GT(later["process_resident_memory_bytes"], 1e6);
    EXPECT_GE(later["process_threads"], 3);
    EXPECT_GT(later["process_open_fds"], 3);
    EXPECT_EQ(later.count("qiro_build_info{version=\"" QIRO_VERSION_TEXT "\"}"), 1u);
}

class MetricsWithOptions : public Metrics {
  protected:
    MetricsWithOptions() {
        options_ = {{"QIRO_LOCK_COOLOFF", "15m"},
                    {"QIRO_TRUSTED_ADDRESSES", "192.0.2.0/24, 2001:db8::/32"}};
    }
};

// A lock whose cool-off runs counts as such, a ban without one as a ban; a trusted address
// is never banned; the dashboard shows the options in force.
TEST_F(MetricsWithOptions, RefusalsByReasonAndTheOptionsInForce) {
    Samples before = samplesOf(scrapeText());
    // Bob's lock will end, the ban of 203.0.113.9 not; 192.0.2.50 is trusted.
    const Send logins[] = {
        {"bob", "wrong", "198.51.100.1", 3}, {"bob", "bob-password", "198.51.100.2", 1},
        {"ghost", "x", "203.0.113.9", 10},   {"alice", "alice-password", "203.0.113.9", 1},
        {"ghost", "x", "192.0.2.50", 11},
    };
    ASSERT_EQ(postAll(logins), 26);
    const std::pair<const char *, double> expected[] = {
        {"qiro_login_attempts_total{outcome=\"locked\"}", 1},
        {"qiro_login_attempts_total{outcome=\"banned\"}", 1},
        {"qiro_login_attempts_total{outcome=\"unknown_login\"}", 21},
        {"qiro_login_refusals_total{reason=\"cooloff\"}", 1},
        {"qiro_login_refusals_total{reason=\"banned\"}", 1},
        {"qiro_login_refusals_total{reason=\"locked\"}", 0},
        {"qiro_login_refusals_total{reason=\"device\"}", 0},
    };
    expectMoved(before, samplesOf(scrapeText()), expected);
    std::string json = ask(port_, "GET", "/dashboard.json").Body;
    EXPECT_NE(json.find("\"options\":{\"ban_cooloff_seconds\":0,\"ban_ipv6_prefix\":0,"
                        "\"lock_cooloff_seconds\":900,\"trusted_addresses\":2,"
                        "\"trusted_devices\":0}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"refusals\":{\"banned\":1,\"cooloff\":1,\"device\":0,\"locked\":0}"),
              std::string::npos)
        << json;
}

TEST_F(Metrics, OpenConnectionsAreCounted) {
    Samples base = waitFor("qiro_http_connections_open", 0);
    ASSERT_EQ(base["qiro_http_connections_open"], 0);
    {
        Client a, b, c;
        // A request on each, so that each connection has surely been accepted.
        for (Client *cl : {&a, &b, &c}) {
            ASSERT_TRUE(cl->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_TRUE(cl->readAnswer());
        }
        EXPECT_EQ(waitFor("qiro_http_connections_open", 3)["qiro_http_connections_open"], 3);
    }
    EXPECT_EQ(waitFor("qiro_http_connections_open", 0)["qiro_http_connections_open"], 0);
}

TEST_F(Metrics, HealthReadinessAndTheDocumentedNames) {
    Answer health = ask(port_, "GET", "/healthz");
    EXPECT_EQ(health.Status, 200);
    EXPECT_EQ(health.Body, "ok\n");
    Answer ready = ask(port_, "GET", "/readyz");
    EXPECT_EQ(ready.Status, 200);
    EXPECT_EQ(ready.Body, "ready\n");

    // Every family of the scrape is documented for the operator, and every metric that
    // the documentation, the alert rules and the Grafana dashboard name is scraped.
    waitFor("qiro_database_up", 1);
    std::set<std::string> families;
    std::istringstream lines(scrapeText());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("# TYPE ", 0) == 0)
            families.insert(line.substr(7, line.find(' ', 7) - 7));
    std::regex name("\\b((?:qiro|process)_[a-z_]+)");
    auto named = [&](const std::string &file) {
        std::set<std::string> out;
        std::string text = readFile(std::string(QIRO_SOURCE_DIR) + "/" + file);
        for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
            std::string n = (*it)[1];
            for (const char *suffix : {"_bucket", "_sum", "_count"})
                if (n.size() > std::strlen(suffix) &&
                    n.compare(n.size() - std::strlen(suffix), std::string::npos, suffix) == 0 &&
                    families.count(n.substr(0, n.size() - std::strlen(suffix))))
                    n = n.substr(0, n.size() - std::strlen(suffix));
            out.insert(n);
        }
        EXPECT_FALSE(out.empty()) << file;
        return out;
    };
    std::set<std::string> documented = named("docs/metrics.md");
    for (const std::string &f : families)
        EXPECT_TRUE(documented.count(f)) << f << " is not in docs/metrics.md";
    for (const char *file : {"docs/metrics.md", "deploy/prometheus/qiro-rules.yml",
                             "deploy/grafana/qiro-dashboard.json"})
        for (const std::string &n : named(file))
            EXPECT_TRUE(families.count(n)) << file << " names " << n << ", which is not scraped";
}

// A private port taken by clients that send half a request, or ask and never read,
// leaves the public port answering logins, and the private one answering others.
TEST_F(Metrics, HungAndMalformedClientsOfThePrivatePortHoldNothingUp) {
    Client bad(port_);
    ASSERT_TRUE(bad.send("GET / HTTP/1.1\r\nHost x\r\n\r\n"));
    EXPECT_EQ(bad.readAnswer().value_or(Answer{}).Status, 400);
    EXPECT_EQ(ask(port_, "GET", "/no-such-thing").Status, 404);
    EXPECT_EQ(ask(port_, "POST", "/metrics").Status, 405);

    std::vector<std::unique_ptr<Client>> hung;
    for (int i = 0; i < 20; ++i) {
        hung.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(hung.back()->send(
            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Half: "));
    }
    // A scraper that asks 300 times and reads nothing: its answers fill the socket's
    // buffers and its connection's thread waits on the write.
    Client greedy(port_);
    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    ASSERT_TRUE(greedy.send(many));

    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(
            fetch(loginRequest("alice", "alice-password", "192.0.2.77")).value_or(Answer{}).Status,
            302);
    EXPECT_EQ(ask(8080, "GET", "/").Status, 200);
    EXPECT_EQ(ask(port_, "GET", "/healthz").Status, 200);
    Samples s = samplesOf(scrapeText());
    EXPECT_EQ(s["qiro_login_attempts_total{outcome=\"success\"}"], 20);
}

// The dashboard's commands, pasted into a shell as they stand, lift exactly the entries
// they are shown beside: addresses that read as options, one with a right-to-left
// override, one that is not UTF-8, and the lock of an account whose users row is gone.
TEST_F(Metrics, TheDashboardsCommandsLiftExactlyTheirEntries) {
    const std::string addresses[] = {"--all", "-h",
                                     "10.0.0.1\xe2\x80\xae"
                                     "9",
                                     "\xff\xfe"};
    for (const std::string &from : addresses)
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(fetch(loginRequest("ghost", "x", from)).value_or(Answer{}).Status, 302);
    for (const char *from : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
        ASSERT_EQ(fetch(loginRequest("bob", "wrong", from)).value_or(Answer{}).Status, 302);
    store::Db db(database_->config());
    ASSERT_FALSE(db.exec("DELETE FROM users WHERE login = 'bob'"));

    const std::vector<std::string> commands = {
        "qiro-admin unban -- --all",
        "qiro-admin unban -- -h",
        "qiro-admin unban --hex -- 31302e302e302e31e280ae39",
        "qiro-admin unban --hex -- fffe",
        "qiro-admin unlock --id 2",
    };
    // The background look follows within a few seconds.
    std::string json;
    for (int i = 0; i < 200 && textsOf(json, "command") != commands; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        json = ask(port_, "GET", "/dashboard.json").Body;
    }
    ASSERT_EQ(textsOf(json, "command"), commands) << json;
    // The page shows the values escaped (the banned, then the locked): no override
    // reaches it raw.
    std::vector<std::string> shown = textsOf(json, "shown");
    ASSERT_GE(shown.size(), 5u) << json;
    EXPECT_EQ(
        std::vector<std::string>(shown.begin(), shown.begin() + 5),
        (std::vector<std::string>{"--all", "-h", "10.0.0.1\\xe2\\x80\\xae9", "\\xff\\xfe", "bob"}));

    const store::Config &c = database_->config();
    std::string admin = QIRO_ADMIN_BINARY;
    std::string script = "/tmp/qiro-test-paste-" + std::to_string(::getpid()) + ".sh";
    for (const std::string &command : commands) {
        std::ofstream(script) << "export QIRO_DB_HOST='" << c.Host << "' QIRO_DB_PORT='" << c.Port
                              << "' QIRO_DB_USER='" << c.User << "' QIRO_DB_PASSWORD='"
                              << c.Password << "' QIRO_DB_NAME='" << c.Database
                              << "' QIRO_USER_LOCK_THRESHOLD=3 "
                              << "QIRO_IP_BAN_THRESHOLD=10\nPATH='"
                              << admin.substr(0, admin.rfind('/')) << "':\"$PATH\"\n"
                              << command << "\n";
        std::string output;
        EXPECT_EQ(runCommand("sh '" + script + "' 2>&1 </dev/null", &output), 0) << command << "\n"
                                                                                 << output;
    }
    ::unlink(script.c_str());
    auto report = runAdmin({"report"}, adminDbEnv(c));
    EXPECT_EQ(report.Out, "{\"banned_ips\":[],\"locked_users\":[]}\n");
}

// A page of another site whose name was made to resolve to the listener (DNS rebinding)
// sends its own name as Host, and reads nothing.
TEST_F(Metrics, OnlyRequestsForTheListenersOwnAddressAreAnswered) {
    std::string port = std::to_string(port_);
    for (const char *path : {"/dashboard.json", "/metrics", "/healthz", "/readyz", "/"}) {
        Answer rebound = ask(port_, "GET", path, "evil.example:" + port);
        EXPECT_EQ(rebound.Status, 421) << path;
        EXPECT_EQ(rebound.Body, "421 misdirected request\n") << path;
        EXPECT_EQ(rebound.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
        EXPECT_EQ(ask(port_, "GET", path, "localhost:" + port).Status, 200) << path;
    }
    // HAProxy's check: HTTP/1.0 without Host.
    Client check(port_);
    ASSERT_TRUE(check.send("GET /readyz HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(check.readAnswer().value_or(Answer{}).Status, 200);
}

TEST(MetricsDatabase, DownMeansNotReadyAndStoreFailures) {
    std::uint16_t port = freeLoopbackPort();
    ServerProcess::Options o;
    o.Env = {{"QIRO_DB_HOST", "127.0.0.1"},
             {"QIRO_DB_PORT", std::to_string(freeLoopbackPort())},
             {"QIRO_ENV", "production"},
             {"QIRO_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}};
    ServerProcess server(o);
    ASSERT_TRUE(server.waitReady()) << server.err();
    Answer ready = ask(port, "GET", "/readyz");
    EXPECT_EQ(ready.Status, 503);
    EXPECT_EQ(ready.Body.rfind("not ready: the database failed: ", 0), 0u) << ready.Body;
    EXPECT_EQ(ask(port, "GET", "/healthz").Status, 200);
    ASSERT_EQ(fetch(loginRequest("alice", "pw", "192.0.2.1")).value_or(Answer{}).Status, 302);
    Samples s;
    for (int i = 0; i < 100; ++i) {
        s = samplesOf(ask(port, "GET", "/metrics").Body);
        if (s.count("qiro_database_up"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(s["qiro_login_attempts_total{outcome=\"store_failure\"}"], 1);
    EXPECT_EQ(s["qiro_database_up"], 0);
    EXPECT_EQ(s.count("qiro_banned_addresses"), 0u); // never computed: not guessed
    EXPECT_GE(s["qiro_store_operations_total{operation=\"query_row\",result=\"connect_failed\"}"],
              1);
}

TEST(MetricsStartup, BadAddressOrTakenPortStopsIt) {
    struct Case {
        std::string Value;
        int Status;
        std::string Line;
    };
    // A port held open here, so that the listener cannot have it.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
    std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const std::string syntax = " (IPv4:port or [IPv6]:port, the port from 1 to 65535)\n";
    const Case cases[] = {
        {"9464", 2, "qiro-web: QIRO_METRICS_ADDR: invalid address \"9464\"" + syntax},
        {"localhost:9464", 2,
         "qiro-web: QIRO_METRICS_ADDR: invalid address \"localhost:9464\"" + syntax},
        {"127.0.0.1:99999", 2,
         "qiro-web: QIRO_METRICS_ADDR: invalid address \"127.0.0.1:99999\"" + syntax},
        {taken, 1,
         "qiro-web: cannot listen on " + taken + " (QIRO_METRICS_ADDR): Address already in use\n"},
    };
    for (const Case &c : cases) {
        ServerProcess::Options o;
        o.Env = {{"QIRO_METRICS_ADDR", c.Value},
                 {"QIRO_DB_HOST", "127.0.0.1"},
                 {"QIRO_DB_PORT", std::to_string(freeLoopbackPort())}};
        ServerProcess server(o);
        EXPECT_EQ(server.waitExit(), c.Status) << c.Value;
        EXPECT_EQ(server.err(), c.Line);
    }
    ::close(holder);

    ServerProcess::Options o;
    o.Env = {{"QIRO_METRICS_ADDR", "127.0.0.1:9464"},
             {"QIRO_METRICS_HOSTS", "ops.example:9464,"},
             {"QIRO_DB_HOST", "127.0.0.1"},
             {"QIRO_DB_PORT", std::to_string(freeLoopbackPort())}};
    ServerProcess server(o);
    EXPECT_EQ(server.waitExit(), 2);
    EXPECT_EQ(server.err(), "qiro-web: QIRO_METRICS_HOSTS: invalid value \"ops.example:9464,\" "
                            "(host or host:port values separated by commas; a host is a name, an "
                            "IPv4 address or an [IPv6] address, a port from 1 to 65535)\n");
}

} // namespace
} // namespace qiro::testing
