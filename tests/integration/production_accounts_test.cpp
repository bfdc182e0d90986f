// The production set-up's database accounts, as docs/operating.md gives them, hold what the
// service and qiro-admin do: a fresh server, the documented lines, then both programs
// under those accounts and nothing else.

#include "integration/server_fixture.hpp"
#include "store/private_server.hpp"
#include "support/admin_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using qiro::testing::fetch;
using qiro::testing::ServerProcess;

namespace {

// The SQL block between the markers of the operating page, its accounts at the address
// the private server sees its clients by (it resolves no names).
std::string documentedAccounts() {
    std::ifstream in(std::string(QIRO_SOURCE_DIR) + "/docs/operating.md");
    std::stringstream text;
    text << in.rdbuf();
    std::string page = text.str();
    std::size_t from = page.find("<!-- production accounts -->");
    std::size_t to = page.find("<!-- end of production accounts -->");
    if (from == std::string::npos || to == std::string::npos)
        return "";
    std::string block = page.substr(from, to - from);
    std::size_t open = block.find("```sql\n"), close = block.rfind("```");
    if (open == std::string::npos || close <= open)
        return "";
    block = block.substr(open + 7, close - open - 7);
    return std::regex_replace(block, std::regex("@'localhost'"), "@'127.0.0.1'");
}

std::string schema() {
    std::ifstream in(std::string(QIRO_SOURCE_DIR) + "/db/schema.sql");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string login(const std::string &name, const std::string &password, const std::string &ip) {
    std::string body = "login=" + name + "&password=" + password;
    auto a = fetch("POST /login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + ip +
                   "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    return a ? a->header("Location").value_or("") : "";
}

TEST(ProductionAccounts, TheDocumentedGrantsAreWhatTheServiceAndTheToolNeed) {
    std::string accounts = documentedAccounts();
    ASSERT_NE(accounts.find("GRANT"), std::string::npos) << "no accounts block in the page";
    qiro::testing::PrivateServer db;
    db.start();
    std::string out;
    // The private server comes with a database and an account of its own: both go, so that
    // the documented lines run on a server as an administrator finds it.
    ASSERT_EQ(db.adminSql("DROP DATABASE qiro_qualifier; DROP USER 'qiro'@'%'; "
                          "DROP USER 'qiro'@'localhost';",
                          &out),
              0)
        << out;
    // The first line makes the database, the schema goes in, then the accounts.
    std::size_t first = accounts.find(";\n") + 2;
    ASSERT_EQ(db.adminSql(accounts.substr(0, first), &out), 0) << out;
    ASSERT_EQ(db.adminSql("USE qiro_qualifier;\n" + schema(), &out), 0) << out;
    ASSERT_EQ(db.adminSql(accounts.substr(first), &out), 0) << out;
    // An older derived part, so that the service installs its own under its account.
    ASSERT_EQ(db.adminSql("USE qiro_qualifier; CREATE OR REPLACE FUNCTION qiro_state_version() "
                          "RETURNS INT DETERMINISTIC NO SQL RETURN 1;",
                          &out),
              0)
        << out;

    const std::string port = db.config().Port;
    auto as = [&](const std::string &user, const std::string &password) {
        return std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"QIRO_DB_HOST", "127.0.0.1"},   {"QIRO_DB_PORT", port},
            {"QIRO_DB_USER", user},          {"QIRO_DB_PASSWORD", password},
            {"QIRO_DB_NAME", "qiro_qualifier"}};
    };
    auto operatorEnv = as("qiro_admin", "operator-password");
    auto added = qiro::testing::runAdmin({"user", "add", "alice", "--password-stdin"},
                                         operatorEnv, "alice-password\n");
    ASSERT_EQ(added.Status, 0) << added.Err;

    ServerProcess::Options o;
    o.Env = as("qiro", "service-password");
    o.Env.push_back({"QIRO_ENV", "production"});
    ServerProcess server(o);
    ASSERT_TRUE(server.waitReady()) << server.err();
    EXPECT_EQ(login("alice", "alice-password", "10.0.0.1"), "/mypage");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(login("alice", "wrong", "10.0.0.2"), "/");
    EXPECT_EQ(login("alice", "alice-password", "10.0.0.1"), "/");
    auto report = fetch("GET /report HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->Body, "{\"banned_ips\":[],\"locked_users\":[\"alice\"]}");

    for (std::vector<std::string> args :
         {std::vector<std::string>{"unlock", "alice"}, {"status", "--login", "alice"},
          {"state", "check"}, {"state", "rebuild"}, {"report"},
          {"prune", "--keep-days", "1"}, {"user", "list"}}) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        auto run = qiro::testing::runAdmin(args, operatorEnv);
        EXPECT_EQ(run.Status, 0) << run.Err << run.Out;
    }
    EXPECT_EQ(login("alice", "alice-password", "10.0.0.1"), "/mypage");
    // The service installed its derived part and wrote every row without a refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.err().find("denied"), std::string::npos) << server.err();
    EXPECT_EQ(server.err().find("failed"), std::string::npos) << server.err();
}

} // namespace
