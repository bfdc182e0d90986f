// The login flow in a real headless Chromium, with the browser's own cookie handling:
// the server and a database of its own are started here, the browser script drives them.

#include "login/operator_text.hpp"
#include "login/password_hash.hpp"
#include "integration/server_fixture.hpp"
#include "store/private_server.hpp"
#include "support/test_db.hpp"

#include "render/json.hpp"
#include "tmpl/value.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace qiro::login;

namespace {

TEST(Browser, LoginFlowInChromium) {
    qiro::testing::SharedServerEnvironment mariadb;
    mariadb.SetUp();
    qiro::testing::TestDatabase database;
    const qiro::store::Config &c = database.config();
    {
        qiro::store::Db db(c);
        ASSERT_FALSE(db.exec("INSERT INTO users (login, password_hash, salt) VALUES ('alice', ?, "
                             "'browser-salt')",
                             {std::string_view(
                                 qiro::login::calcPassHash("alice-password", "browser-salt"))}));
    }
    qiro::testing::ServerProcess::Options o;
    o.Env = {{"QIRO_DB_HOST", c.Host},     {"QIRO_DB_PORT", c.Port},
             {"QIRO_DB_USER", c.User},     {"QIRO_DB_PASSWORD", c.Password},
             {"QIRO_DB_NAME", c.Database}, {"QIRO_ENV", "production"}};
    qiro::testing::ServerProcess server(o);
    ASSERT_TRUE(server.waitReady()) << server.err();

    std::string script = std::string(QIRO_SOURCE_DIR) + "/tests/browser/run.sh";
    std::string command = "QIRO_E2E_BASE_URL=http://127.0.0.1:8080 QIRO_E2E_LOGIN=alice "
                          "QIRO_E2E_PASSWORD=alice-password '" +
                          script + "' 2>&1";
    std::string output;
    int status = qiro::testing::runCommand(command, &output);
    EXPECT_EQ(status, 0) << output << "\nserver log:\n" << server.out() << server.err();
    mariadb.TearDown();
}

/// The rows of a query of a text and a count, as a list of [text, count] pairs.
qiro::tmpl::Value countedRows(qiro::store::Db &db, std::string_view sql) {
    qiro::tmpl::List out;
    qiro::store::Error err;
    qiro::store::Rows rows = db.query(sql, {}, err);
    EXPECT_FALSE(err) << err.Message;
    while (rows.next()) {
        std::string key;
        std::int64_t n = 0;
        EXPECT_FALSE(rows.scan({&key, &n}));
        // The page shows the keys as the service writes them for it.
        out.push_back(
            qiro::tmpl::List{qiro::tmpl::Value(qiro::login::shownText(key)), qiro::tmpl::Value(n)});
    }
    return qiro::tmpl::Value(std::move(out));
}

// The operator's dashboard in Chromium: after bans, a lock and some successes, the
// page's chart and lists show what the database holds, the page is laid out for a phone
// and a desktop in both colour schemes, and screenshots are kept under the build
// directory's test-artefacts/.
TEST(Browser, DashboardShowsWhatTheDatabaseHolds) {
    qiro::testing::SharedServerEnvironment mariadb;
    mariadb.SetUp();
    qiro::testing::TestDatabase database;
    const qiro::store::Config &c = database.config();
    qiro::store::Db db(c);
    for (const char *login : {"alice", "bob"})
        ASSERT_FALSE(db.exec(
            "INSERT INTO users (login, password_hash, salt) VALUES (?, ?, 's')",
            {std::string_view(login),
             std::string_view(qiro::login::calcPassHash(std::string(login) + "-password", "s"))}));
    std::uint16_t port = qiro::testing::freeLoopbackPort();
    qiro::testing::ServerProcess::Options o;
    o.Env =
        qiro::testing::serverEnv(c, {{"QIRO_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}});
    qiro::testing::ServerProcess server(o);
    ASSERT_TRUE(server.waitReady()) << server.err();

    auto post = [](const std::string &login, const std::string &password, const std::string &from) {
        std::string body = "login=" + qiro::testing::urlEncode(login) +
                           "&password=" + qiro::testing::urlEncode(password);
        auto a = qiro::testing::fetch(
            "POST /login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + from +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(a);
        ASSERT_EQ(a->Status, 302);
    };
    // A banned address with markup and a quote in it, one with a right-to-left override, a
    // banned plain one, bob locked by failures from three addresses, and two successes of
    // alice.
    const std::string hostile = "<img src=x onerror=alert(1)>'";
    const std::string reversing = "192.0.2.50\xe2\x80\xae";
    for (int i = 0; i < 10; ++i) {
        post("mallory", "x", hostile);
        post("mallory", "x", reversing);
    }
    for (int i = 0; i < 12; ++i)
        post(i % 2 ? "carol" : "dave", "x", "203.0.113.7");
    for (const char *from : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
        post("bob", "wrong", from);
    // A typed login longer than a phone's column is wide, with no blank to wrap at.
    post("a-typed-login-far-longer-than-any-column-of-a-phone-is-wide", "x", "192.0.2.8");
    post("alice", "alice-password", "192.0.2.9");
    post("alice", "alice-password", "192.0.2.9");

    // What the page must show, read from the service's report and the database itself.
    qiro::tmpl::Map expect;
    auto report = qiro::testing::fetch("GET /report HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->Body,
              "{\"banned_ips\":[\"192.0.2.50\xe2\x80\xae\",\"203.0.113.7\",\"\\u003cimg src=x "
              "onerror=alert(1)\\u003e'\"],\"locked_users\":[\"bob\"]}");
    // The page shows the override escaped, and each command names its value's bytes.
    expect["banned"] = qiro::tmpl::List{
        qiro::tmpl::List{"192.0.2.50\\xe2\\x80\\xae",
                         "qiro-admin unban --hex -- 3139322e302e322e3530e280ae"},
        qiro::tmpl::List{"203.0.113.7", "qiro-admin unban -- 203.0.113.7"},
        qiro::tmpl::List{qiro::tmpl::Value(hostile),
                         R"(qiro-admin unban -- '<img src=x onerror=alert(1)>'\''')"}};
    expect["locked"] = qiro::tmpl::List{qiro::tmpl::List{"bob", "qiro-admin unlock -- bob"}};
    std::int64_t failed = 0, succeeded = 0;
    ASSERT_FALSE(db.queryRow("SELECT CAST(SUM(succeeded = 0) AS SIGNED), CAST(SUM(succeeded) AS "
                             "SIGNED) FROM login_log",
                             {}, {&failed, &succeeded}));
    EXPECT_EQ(failed, 36);
    expect["failed"] = failed;
    expect["succeeded"] = succeeded;
    expect["top_addresses"] = countedRows(
        db, "SELECT ip, COUNT(1) AS n FROM login_log WHERE succeeded = 0 GROUP BY ip ORDER BY "
            "n DESC, ip LIMIT 10");
    expect["top_logins"] = countedRows(
        db, "SELECT login, COUNT(1) AS n FROM login_log WHERE succeeded = 0 GROUP BY login "
            "ORDER BY n DESC, login LIMIT 10");
    std::string json;
    ASSERT_FALSE(qiro::render::encodeJSON(qiro::tmpl::Value(std::move(expect)), json));
    std::string expectPath = "/tmp/qiro-test-dashboard-" + std::to_string(::getpid()) + ".json";
    std::ofstream(expectPath) << json;

    std::filesystem::path artefacts =
        std::filesystem::path(QIRO_SERVER_BINARY).parent_path() / "test-artefacts";
    std::filesystem::create_directories(artefacts);
    std::string shot = (artefacts / "dashboard.png").string();
    std::filesystem::remove(shot);
    std::string script = std::string(QIRO_SOURCE_DIR) + "/tests/browser/run.sh";
    std::string command = "QIRO_DASH_URL=http://127.0.0.1:" + std::to_string(port) +
                          "/ QIRO_DASH_EXPECT='" + expectPath + "' QIRO_DASH_SCREENSHOT='" + shot +
                          "' '" + script + "' dashboard.mjs 2>&1";
    std::string output;
    int status = qiro::testing::runCommand(command, &output);
    EXPECT_EQ(status, 0) << output << "\nserver log:\n" << server.err();
    EXPECT_TRUE(std::filesystem::exists(shot)) << output;
    std::filesystem::remove(expectPath);
    mariadb.TearDown();
}

} // namespace
