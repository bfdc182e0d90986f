// The shipped nginx site, filled in as an operator fills it in, run by the real nginx on
// loopback in front of the real service (production mode) and database. Every spelling of
// a target that nginx or the service may take for the report or the login meets the
// site's rules: the report is refused outside the operator network and served inside it,
// and the login is rate limited per client address, whatever the spelling. The site also
// flags the session cookie, sends the hardening headers on every answer, refuses a body
// over its limit, and its pages pass its policy in Chromium.
//
// nginx listens on free loopback ports with plain HTTP in place of the site's TLS and
// port-80 listeners; the test's clients connect from addresses of their own in 127.0.0.0/8,
// so nginx sees each as a client of its own.

#include "login/password_hash.hpp"
#include "integration/server_fixture.hpp"
#include "store/private_server.hpp"
#include "support/programs.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <tuple>

using namespace qiro::login;

using qiro::testing::Answer;
using qiro::testing::Client;
using qiro::testing::findProgram;
using qiro::testing::readFile;
using qiro::testing::ServerProcess;

namespace {

// Replaces every \p from in \p text; false when there was none, so that a template that
// no longer holds a line the test fills in fails the test instead of going unfilled.
bool replaceAll(std::string &text, const std::string &from, const std::string &to) {
    bool found = false;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
        found = true;
    }
    return found;
}

// Two different ports on 127.0.0.1 that nothing listens on right now; zeros when the
// system gave none.
std::pair<std::uint16_t, std::uint16_t> freeLoopbackPorts() {
    std::uint16_t ports[2] = {0, 0};
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        // Both stay bound until both are known, so the system cannot give one twice.
        fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fds[i] >= 0 && ::bind(fds[i], reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(fds[i], reinterpret_cast<sockaddr *>(&a), &len) == 0)
            ports[i] = ntohs(a.sin_port);
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    return {ports[0], ports[1]};
}

/// nginx serving deploy/qiro-site.conf.in, filled with \p operatorNetwork, from a
/// directory of its own that goes away with it.
class Nginx {
  public:
    /// With \p probe, the site gets one more server, on probePort(), that answers every
    /// request with the network the site counts its client by ($qiro_client_net), the
    /// client taken from X-Forwarded-For.
    Nginx(std::string binary, std::string operatorNetwork, bool probe = false)
        : binary_(std::move(binary)), network_(std::move(operatorNetwork)), probe_(probe) {}
    ~Nginx() {
        stop();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    /// Fills the site in, starts nginx and waits until it accepts connections; the reason
    /// when it does not.
    std::string start() {
        char dirTemplate[] = "/tmp/qiro-nginx-XXXXXX";
        if (!::mkdtemp(dirTemplate))
            return "mkdtemp failed";
        dir_ = dirTemplate;
        // Run as root, nginx's workers take another user, who must reach the temp paths.
        ::chmod(dir_.c_str(), 0755);
        std::uint16_t redirectPort;
        std::tie(port_, redirectPort) = freeLoopbackPorts();
        if (port_ == 0 || redirectPort == 0)
            return "no free loopback port";

        std::string site = readFile(std::string(QIRO_SOURCE_DIR) + "/deploy/qiro-site.conf.in");
        const std::pair<std::string, std::string> fills[] = {
            {"@SERVER_NAME@", "login.example.org"},
            {"@OPERATOR_NETWORK@", network_},
            {"@TLS_CERT@", dir_ + "/cert.pem"},
            {"@TLS_KEY@", dir_ + "/key.pem"},
            // No privileged port and no address beyond loopback; plain HTTP on what is the
            // TLS server in production.
            {"listen 80;", "listen 127.0.0.1:" + std::to_string(redirectPort) + ";"},
            {"listen [::]:80;", ""},
            {"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port_) + ";"},
            {"listen [::]:443 ssl;", ""},
        };
        for (const auto &[from, to] : fills)
            if (!replaceAll(site, from, to))
                return "the site template no longer holds \"" + from + "\"";
        if (probe_) {
            probePort_ = freeLoopbackPorts().first;
            site += "server {\n  listen 127.0.0.1:" + std::to_string(probePort_) +
                    ";\n  set_real_ip_from 127.0.0.0/8;\n  real_ip_header X-Forwarded-For;\n"
                    "  location / { return 200 \"$qiro_client_net\"; }\n}\n";
        }
        for (std::size_t at = site.find("listen "); at != std::string::npos;
             at = site.find("listen ", at + 1))
            if (site.compare(at, 17, "listen 127.0.0.1:") != 0)
                return "a listener the test did not fill in: " + site.substr(at, 40);
        std::ofstream(dir_ + "/site.conf") << site;
        std::ofstream(dir_ + "/nginx.conf")
            << "daemon off;\nworker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
            << "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
            << "  access_log " << dir_ << "/access.log;\n"
            << "  client_body_temp_path " << dir_ << "/body;\n"
            << "  proxy_temp_path " << dir_ << "/proxy;\n"
            << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
            << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
            << "  scgi_temp_path " << dir_ << "/scgi;\n"
            << "  include " << dir_ << "/site.conf;\n}\n";
        // A throw-away certificate: the TLS server's directives must load.
        std::string certCommand = "openssl req -x509 -newkey ec -pkeyopt "
                                  "ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=x "
                                  "-keyout " +
                                  dir_ + "/key.pem -out " + dir_ + "/cert.pem >" + dir_ +
                                  "/openssl.txt 2>&1";
        if (std::system(certCommand.c_str()) != 0)
            return "openssl could not make a certificate: " + readFile(dir_ + "/openssl.txt");

        const std::string out = dir_ + "/stderr.txt", conf = dir_ + "/nginx.conf",
                          errorLog = dir_ + "/error.log", prefix = dir_ + "/";
        pid_ = ::fork();
        if (pid_ < 0)
            return "fork failed";
        if (pid_ == 0) {
            // nginx goes with the test process, however that ends; its own process group
            // lets stop() reach the workers too.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::setpgid(0, 0);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::execl(binary_.c_str(), binary_.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(),
                    "-e", errorLog.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "nginx ended at start: " + log();
            }
            try {
                Client probe(port_);
                return {};
            } catch (const std::exception &) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return "nginx did not listen within 10 s: " + log();
    }

    std::uint16_t port() const { return port_; }
    std::uint16_t probePort() const { return probePort_; }
    std::string log() const {
        return readFile(dir_ + "/stderr.txt") + readFile(dir_ + "/error.log");
    }

  private:
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    std::string binary_, network_, dir_;
    bool probe_ = false;
    std::uint16_t port_ = 0;
    std::uint16_t probePort_ = 0;
    pid_t pid_ = -1;
};

/// A request as the test sends it: to nginx's port or to the service's, from \p From.
struct Ask {
    std::uint16_t Port;
    const char *From; ///< the client's address; null for the system's choice
};

std::optional<Answer> ask(Ask to, const std::string &method, const std::string &target) {
    Client c(to.Port, "127.0.0.1", to.From);
    if (!c.send(method + " " + target + " HTTP/1.1\r\nHost: login.example.org\r\n\r\n"))
        return std::nullopt;
    return c.readAnswer(method == "HEAD");
}

/// Spellings of the report's target: each one nginx's normalised path ($uri: escapes
/// decoded, dot segments resolved, slashes merged, no query) takes for "/report" or
/// "/report/" in some letter case. Direct is what the service answers to the spelling
/// itself: 200 where it routes it to the report.
struct ReportCase {
    const char *Method;
    const char *Target;
    int Direct;
};
const ReportCase ReportCases[] = {
    {"GET", "/report", 200},
    {"GET", "/report/", 200},   // the route's path with one "/" added
    {"GET", "/report%2F", 200}, // the slash escaped: the service decodes before routing
    {"HEAD", "/report%2f", 200},
    {"GET", "/report?x=1", 200},
    {"GET", "/report/?x=1", 200},
    {"GET", "/%72eport/", 200},                       // an escaped letter
    {"GET", "http://login.example.org/report/", 200}, // the absolute form
    {"GET", "/x/../report", 404}, // dot segments and doubled slashes: only nginx resolves
    {"GET", "/x/..%2Freport/", 404},
    {"GET", "/./report/", 404},
    {"GET", "//report", 404},
    {"GET", "/REPORT", 404}, // the service routes by exact case; the site refuses any
    {"GET", "/Report/", 404},
};

/// Spellings of the login's target, as for the report; Routed: the service takes the
/// spelling for its login (and so writes an attempt row for it).
struct LoginCase {
    const char *Target;
    bool Routed;
};
const LoginCase LoginCases[] = {
    {"/login", true},           {"/login/", true},   {"/login%2F", true},
    {"/login/?next=%2F", true}, {"/%6Cogin", true},  {"http://login.example.org/login/", true},
    {"/x/../login", false},     {"//login/", false}, {"/LOGIN", false},
};

class Proxy : public qiro::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        nginxBinary_ = findProgram("nginx");
        if (nginxBinary_.empty())
            GTEST_SKIP() << "nginx is not installed (scripts/setup installs Debian's nginx): "
                            "the shipped site is not checked";
        database_ = std::make_unique<qiro::testing::TestDatabase>();
        const qiro::store::Config &c = database_->config();
        ServerProcess::Options o;
        o.Env = {{"QIRO_DB_HOST", c.Host},          {"QIRO_DB_PORT", c.Port},
                 {"QIRO_DB_USER", c.User},          {"QIRO_DB_PASSWORD", c.Password},
                 {"QIRO_DB_NAME", c.Database},      {"QIRO_ENV", "production"},
                 {"QIRO_USER_LOCK_THRESHOLD", "3"}, {"QIRO_IP_BAN_THRESHOLD", "10"}};
        server_ = std::make_unique<ServerProcess>(o);
        ASSERT_TRUE(server_->waitReady()) << server_->err();
        // A server that finds port 8080 taken ends quietly, and the probe then reaches the
        // process that holds it: the test's answers must come from this one.
        ASSERT_TRUE(qiro::testing::fetch("GET /proxy-test-probe HTTP/1.1\r\nHost: x\r\n\r\n"));
        for (int i = 0; i < 100 && server_->out().find("/proxy-test-probe") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE(server_->out().find("/proxy-test-probe"), std::string::npos)
            << "port 8080 is served by another process";
    }

    /// nginx running the site with \p operatorNetwork; null (and the test failed) when it
    /// did not start.
    std::unique_ptr<Nginx> startNginx(const std::string &operatorNetwork) {
        auto nginx = std::make_unique<Nginx>(nginxBinary_, operatorNetwork);
        if (std::string error = nginx->start(); !error.empty()) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        return nginx;
    }

    /// The account alice, password "alice-password".
    void addAlice() {
        qiro::store::Db db(database_->config());
        ASSERT_FALSE(db.exec("INSERT INTO users (login, password_hash, salt) VALUES ('alice', ?, "
                             "'s')",
                             {std::string_view(qiro::login::calcPassHash("alice-password", "s"))}));
    }

    /// Attempt rows written for the client address \p ip.
    std::int64_t rowsOf(const std::string &ip) {
        qiro::store::Db db(database_->config());
        std::int64_t n = -1;
        EXPECT_FALSE(db.queryRow("SELECT COUNT(*) FROM login_log WHERE ip = ?",
                                 {std::string_view(ip)}, {&n}));
        return n;
    }

    std::string nginxBinary_;
    std::unique_ptr<qiro::testing::TestDatabase> database_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(Proxy, EverySpellingOfTheReportIsRefusedOutsideTheOperatorNetwork) {
    auto nginx = startNginx("192.0.2.0/24");
    ASSERT_TRUE(nginx);
    for (const ReportCase &c : ReportCases) {
        SCOPED_TRACE(std::string(c.Method) + " " + c.Target);
        auto direct = ask({qiro::app::ServicePort, nullptr}, c.Method, c.Target);
        ASSERT_TRUE(direct);
        EXPECT_EQ(direct->Status, c.Direct);
        auto proxied = ask({nginx->port(), "127.0.0.2"}, c.Method, c.Target);
        ASSERT_TRUE(proxied) << nginx->log();
        EXPECT_EQ(proxied->Status, 403) << proxied->Body;
    }
    // The host's own loopback address reads the report under any network.
    auto local = ask({nginx->port(), "127.0.0.1"}, "GET", "/report/");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->Status, 200);
}

TEST_F(Proxy, TheOperatorNetworkReadsTheReportUnderEverySpelling) {
    auto nginx = startNginx("127.0.0.0/8");
    ASSERT_TRUE(nginx);
    auto report = ask({8080, nullptr}, "GET", "/report");
    ASSERT_TRUE(report);
    ASSERT_EQ(report->Status, 200);
    ASSERT_EQ(report->Body.rfind("{", 0), 0u) << report->Body;
    for (const ReportCase &c : ReportCases) {
        SCOPED_TRACE(std::string(c.Method) + " " + c.Target);
        auto proxied = ask({nginx->port(), "127.0.0.2"}, c.Method, c.Target);
        ASSERT_TRUE(proxied) << nginx->log();
        EXPECT_EQ(proxied->Status, c.Direct) << proxied->Body;
        if (c.Direct == 200 && std::string_view(c.Method) == "GET") {
            EXPECT_EQ(proxied->Body, report->Body);
        }
    }
}

TEST_F(Proxy, EverySpellingOfTheLoginIsRateLimitedPerAddress) {
    auto nginx = startNginx("192.0.2.0/24");
    ASSERT_TRUE(nginx);
    const std::string body = "login=nobody&password=guess";
    const std::string spoofed = "198.51.100.7";
    // Each spelling from an address of its own, so that each meets a fresh limit: 15
    // attempts sent at once, well within the two seconds the limit takes to free a place,
    // get the first and a burst of 10 through and 429 for the other 4.
    int octet = 10;
    for (const LoginCase &c : LoginCases) {
        SCOPED_TRACE(c.Target);
        const std::string from = "127.0.0." + std::to_string(octet++);
        const std::string request =
            std::string("POST ") + c.Target +
            " HTTP/1.1\r\nHost: login.example.org\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nX-Forwarded-For: " +
            spoofed + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 15; ++i) {
            clients.push_back(std::make_unique<Client>(nginx->port(), "127.0.0.1", from.c_str()));
            ASSERT_TRUE(clients.back()->send(request));
        }
        int answered = 0, limited = 0;
        for (auto &client : clients) {
            auto a = client->readAnswer();
            ASSERT_TRUE(a) << nginx->log();
            ++(a->Status == 429 ? limited : answered);
        }
        EXPECT_EQ(answered, 11);
        EXPECT_EQ(limited, 4);
        // The service saw each attempt it answered as one from nginx's client address.
        EXPECT_EQ(rowsOf(from), c.Routed ? 11 : 0);
    }
    EXPECT_EQ(rowsOf(spoofed), 0) << "the client's own X-Forwarded-For reached the service";
}

// The login's rate limit counts an IPv6 client by its /64, whichever way nginx writes the
// address, and an IPv4 one (mapped or not) by itself.
TEST_F(Proxy, TheLoginLimitCountsAnIPv6ClientByItsSlash64) {
    auto nginx = std::make_unique<Nginx>(nginxBinary_, "192.0.2.0/24", true);
    ASSERT_EQ(nginx->start(), "");
    struct Case {
        const char *Address;
        std::string Network;
    };
    const Case cases[] = {
        {"2001:db8:1:2::5", "2001:db8:1:2"},
        {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2"},
        {"2001:db8:1::5", "2001:db8:1:0"},
        {"2001:db8::1", "2001:db8:0:0"},
        {"2001::5:1:2:3:4", "2001:0:0:5"},
        {"2001::1", "2001:0:0:0"},
        {"::5:6:1:2:3:4", "0:0:5:6"},
        {"::5:1:2:3:4", "0:0:0:5"},
        {"::1", "0:0:0:0"},
        {"2001:db8:0:1::", "2001:db8:0:1"},
        {"192.0.2.7", std::string("\xc0\x00\x02\x07", 4)},
        {"::ffff:192.0.2.7", std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x07", 16)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Address);
        Client client(nginx->probePort());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "X-Forwarded-For: " +
                                std::string(c.Address) + "\r\n\r\n"));
        auto a = client.readAnswer();
        ASSERT_TRUE(a) << nginx->log();
        EXPECT_EQ(a->Body, c.Network);
    }
}

// The site never passes the private listener's paths on, in any spelling nginx takes for
// them: the answer is nginx's own 404, not the service's.
TEST_F(Proxy, ThePrivateListenersPathsStayOffTheSite) {
    auto nginx = startNginx("127.0.0.0/8");
    ASSERT_TRUE(nginx);
    for (const char *target : {"/metrics", "/healthz", "/readyz/", "/dashboard.json", "/METRICS",
                               "/x/../readyz", "/dashboard.js?v=1"}) {
        SCOPED_TRACE(target);
        auto proxied = ask({nginx->port(), "127.0.0.2"}, "GET", target);
        ASSERT_TRUE(proxied) << nginx->log();
        EXPECT_EQ(proxied->Status, 404);
        EXPECT_NE(proxied->Body.find("<center>nginx"), std::string::npos) << proxied->Body;
    }
    // Other paths still reach the service.
    auto page = ask({nginx->port(), "127.0.0.2"}, "GET", "/metricsx");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Body, "404 page not found\n");
}

// What the site adds to every answer of its TLS server.
const std::pair<const char *, std::string> Hardening[] = {
    {"Strict-Transport-Security", "max-age=31536000"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "default-src 'none'; style-src 'self'; img-src 'self'; "
                                "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
};

/// A login form posted to \p to; none when it could not be sent or had no answer.
std::optional<Answer> postLogin(Ask to, const std::string &body) {
    Client c(to.Port, "127.0.0.1", to.From);
    if (!c.send("POST /login HTTP/1.1\r\nHost: login.example.org\r\nConnection: close\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body))
        return std::nullopt;
    return c.readAnswer();
}

// The session cookie leaves the site Secure, HttpOnly and SameSite=Lax while the service
// writes it without flags; every answer, nginx's own refusals too, carries HSTS,
// X-Frame-Options and the policy; and a body over the site's limit never reaches the
// service, which would store the attempt.
TEST_F(Proxy, TheSiteFlagsTheCookieHardensEveryAnswerAndCapsTheBody) {
    auto nginx = startNginx("192.0.2.0/24");
    ASSERT_TRUE(nginx);
    addAlice();
    const std::string login = "login=alice&password=alice-password";
    auto direct = postLogin({qiro::app::ServicePort, nullptr}, login);
    ASSERT_TRUE(direct);
    ASSERT_EQ(direct->header("Location"), "/mypage");
    auto proxied = postLogin({nginx->port(), "127.0.0.40"}, login);
    ASSERT_TRUE(proxied) << nginx->log();
    ASSERT_EQ(proxied->header("Location"), "/mypage");
    const std::string prefix = std::string(qiro::app::SessionCookieName) + "=";
    const std::string own = direct->header("Set-Cookie").value_or("");
    const std::string flagged = proxied->header("Set-Cookie").value_or("");
    EXPECT_EQ(own.rfind(prefix, 0), 0u) << own;
    EXPECT_EQ(flagged.rfind(prefix, 0), 0u) << flagged;
    for (const char *flag : {"; Secure", "; HttpOnly", "; SameSite"}) {
        EXPECT_EQ(own.find(flag), std::string::npos) << "the service's own: " << own;
        EXPECT_NE(flagged.find(flag), std::string::npos) << flagged;
    }
    EXPECT_NE(flagged.find("; SameSite=Lax"), std::string::npos) << flagged;
    // The service's attributes come through as it wrote them, the flags after them.
    EXPECT_EQ(flagged.find("; Path=/; Expires="), own.find("; Path=/; Expires=")) << flagged;

    const std::string under = "login=nobody&pad=" + std::string(16 * 1024 - 17, 'p');
    ASSERT_EQ(under.size(), 16u * 1024);
    auto fits = postLogin({nginx->port(), "127.0.0.41"}, under);
    ASSERT_TRUE(fits) << nginx->log();
    EXPECT_EQ(fits->Status, 302);
    EXPECT_EQ(rowsOf("127.0.0.41"), 1);
    auto over = postLogin({nginx->port(), "127.0.0.42"}, under + "p");
    ASSERT_TRUE(over) << nginx->log();
    EXPECT_EQ(over->Status, 413);
    EXPECT_EQ(rowsOf("127.0.0.42"), 0) << "the body reached the service";

    auto page = ask({nginx->port(), "127.0.0.43"}, "GET", "/");
    auto style = ask({nginx->port(), "127.0.0.43"}, "GET", "/css/style.css");
    auto report = ask({nginx->port(), "127.0.0.43"}, "GET", "/report");
    auto hidden = ask({nginx->port(), "127.0.0.43"}, "GET", "/metrics");
    const std::pair<const char *, const std::optional<Answer> &> answers[] = {
        {"the login form", page},     {"a style sheet", style},   {"a login", proxied},
        {"a refused report", report}, {"a private path", hidden}, {"a body over the limit", over},
    };
    for (const auto &[what, a] : answers) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(a) << nginx->log();
        for (const auto &[name, value] : Hardening)
            EXPECT_EQ(a->header(name), value) << name;
    }
    EXPECT_EQ(page->Status, 200);
    EXPECT_EQ(report->Status, 403);
    for (const auto &[name, value] : Hardening)
        EXPECT_FALSE(direct->header(name)) << name << " is the site's, not the service's";
}

// The pages, the login flow through them included, break no rule of the site's policy in
// Chromium, and the Secure cookie still logs in over the test's plain HTTP on loopback
// (which the browser treats as a secure context).
TEST_F(Proxy, ThePagesPassTheSitesPolicyInChromium) {
    if (findProgram("chromium").empty() || findProgram("node").empty())
        GTEST_SKIP() << "no chromium or node: the browser's view of the site is not checked";
    auto nginx = startNginx("192.0.2.0/24");
    ASSERT_TRUE(nginx);
    addAlice();
    std::string script = std::string(QIRO_SOURCE_DIR) + "/tests/browser/run.sh";
    std::string command = "QIRO_E2E_BASE_URL=http://localhost:" + std::to_string(nginx->port()) +
                          " QIRO_E2E_LOGIN=alice QIRO_E2E_PASSWORD=alice-password "
                          "QIRO_E2E_EXPECT_CSP=1 '" +
                          script + "' 2>&1";
    std::string output;
    int status = qiro::testing::runCommand(command, &output);
    EXPECT_EQ(status, 0) << output << "\nnginx:\n" << nginx->log();
    EXPECT_NE(output.find("login_flow: PASS"), std::string::npos) << output;
}

} // namespace
