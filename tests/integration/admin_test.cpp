// The operator tool against the running service: after unban and unlock the service
// itself accepts the next correct login, user pages stay as they were, and pruning a
// large log changes neither the report nor any user page.

#include "app/endpoint.hpp"
#include "login_db/login_state.hpp"
#include "login/password_hash.hpp"
#include "integration/server_fixture.hpp"
#include "session/signed_cookie_codec.hpp"
#include "store/private_server.hpp"
#include "support/admin_process.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

using namespace qiro::login;
using namespace qiro::login_db;

namespace {

using qiro::testing::Answer;
using qiro::testing::fetch;
using qiro::testing::ServerProcess;

const std::string Secret = "admin-test-secret";
constexpr int Accounts = 50;

class AdminFlow : public qiro::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        database_ = std::make_unique<qiro::testing::TestDatabase>();
        db_ = std::make_unique<qiro::store::Db>(database_->config());
        for (int i = 1; i <= Accounts; ++i) {
            std::string login = "user" + std::to_string(i), salt = "salt" + std::to_string(i);
            ASSERT_FALSE(
                db_->exec("INSERT INTO users (login, password_hash, salt) VALUES (?, ?, ?)",
                          {std::string_view(login),
                           std::string_view(qiro::login::calcPassHash(login + "-password", salt)),
                           std::string_view(salt)}));
        }
        ServerProcess::Options o;
        o.Env = qiro::testing::adminDbEnv(database_->config());
        o.Env.insert(o.Env.end(), {{"QIRO_ENV", "production"},
                                   {"QIRO_USER_LOCK_THRESHOLD", "3"},
                                   {"QIRO_IP_BAN_THRESHOLD", "10"},
                                   {"QIRO_SESSION_SECRET", Secret}});
        server_ = std::make_unique<ServerProcess>(o);
        ASSERT_TRUE(server_->waitReady()) << server_->err();
    }

    qiro::testing::AdminRun admin(const std::vector<std::string> &args) {
        auto env = qiro::testing::adminDbEnv(database_->config());
        env.insert(env.end(), {{"QIRO_USER_LOCK_THRESHOLD", "3"}, {"QIRO_IP_BAN_THRESHOLD", "10"}});
        return qiro::testing::runAdmin(args, env);
    }

    /// Where the service sends a login from \p ip: "/mypage" on success, "/" otherwise.
    std::string login(int account, const std::string &password, const std::string &ip) {
        std::string body = "login=user" + std::to_string(account) + "&password=" + password;
        auto a = fetch("POST /login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + ip +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_TRUE(a);
        return a ? a->header("Location").value_or("") : "";
    }
    std::string rightPassword(int account) {
        return "user" + std::to_string(account) + "-password";
    }

    /// The user page of \p account, through a session cookie made with the server's key.
    std::string page(int account) {
        qiro::session::SignedCookieCodec codec(Secret);
        std::string value;
        EXPECT_FALSE(codec.encodeValue(qiro::app::SessionCookieName,
                                       {{"user_id", std::to_string(account)}}, value));
        auto a = fetch("GET /mypage HTTP/1.1\r\nHost: x\r\nCookie: " +
                       std::string(qiro::app::SessionCookieName) + "=" + value + "\r\n\r\n");
        EXPECT_TRUE(a && a->Status == 200);
        return a ? a->Body : "";
    }
    std::string report() {
        auto a = fetch("GET /report HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(a && a->Status == 200);
        return a ? a->Body : "";
    }

    std::unique_ptr<qiro::testing::TestDatabase> database_;
    std::unique_ptr<qiro::store::Db> db_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(AdminFlow, AfterUnlockAndUnbanTheServiceAcceptsTheNextCorrectLogin) {
    ASSERT_EQ(login(1, rightPassword(1), "10.0.0.1"), "/mypage");
    ASSERT_EQ(login(1, rightPassword(1), "10.0.0.2"), "/mypage");
    for (int i = 0; i < 3; ++i)
        login(1, "wrong", "10.0.0.3");
    ASSERT_EQ(login(1, rightPassword(1), "10.0.0.4"), "/");
    std::string before = page(1);
    ASSERT_NE(before.find("10.0.0.1"), std::string::npos) << before;

    auto unlocked = admin({"unlock", "user1"});
    ASSERT_EQ(unlocked.Status, 0) << unlocked.Err;
    EXPECT_EQ(page(1), before);
    EXPECT_EQ(login(1, rightPassword(1), "10.0.0.4"), "/mypage");

    // Guesses at logins that do not exist lock no account.
    for (int i = 0; i < 10; ++i)
        login(100 + i, "wrong", "10.9.9.9");
    ASSERT_EQ(login(4, rightPassword(4), "10.9.9.9"), "/");
    ASSERT_EQ(report(), "{\"banned_ips\":[\"10.9.9.9\"],\"locked_users\":[]}");
    std::vector<std::string> pages{page(1), page(2), page(3), page(4)};

    auto unbanned = admin({"unban", "10.9.9.9"});
    ASSERT_EQ(unbanned.Status, 0) << unbanned.Err;
    EXPECT_EQ((std::vector<std::string>{page(1), page(2), page(3), page(4)}), pages);
    EXPECT_EQ(login(4, rightPassword(4), "10.9.9.9"), "/mypage");
    EXPECT_EQ(report(), "{\"banned_ips\":[],\"locked_users\":[]}");
}

// A session written at a login is bound to the credentials of that moment: after the
// password changes, the cookie no longer opens the user page, while a new login does. A
// cookie with the account alone, as sessions were written before they carried the check,
// is read as it always was.
TEST_F(AdminFlow, APasswordChangeEndsTheSessionsWrittenBeforeIt) {
    auto signIn = [&](const std::string &password) {
        std::string form = "login=user5&password=" + password;
        auto a = fetch("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                       "application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(form.size()) + "\r\n\r\n" + form);
        EXPECT_TRUE(a && a->header("Location") == "/mypage");
        std::string cookie = a ? a->header("Set-Cookie").value_or("") : "";
        return cookie.substr(0, cookie.find(';'));
    };
    auto mypage = [](const std::string &cookie) {
        auto a = fetch("GET /mypage HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n");
        EXPECT_TRUE(a);
        return a ? a->Status : 0;
    };
    std::string before = signIn(rightPassword(5));
    ASSERT_EQ(mypage(before), 200);
    page(5); // the cookie without the check opens the page (page() expects 200)

    auto changed =
        qiro::testing::runAdmin({"user", "passwd", "user5", "--password-stdin"},
                                qiro::testing::adminDbEnv(database_->config()), "a-new-password\n");
    ASSERT_EQ(changed.Status, 0) << changed.Err;
    EXPECT_EQ(mypage(before), 302) << "the session from before the change has ended";
    EXPECT_EQ(mypage(signIn("a-new-password")), 200);
    page(5);
}

TEST_F(AdminFlow, PruningALargeLogChangesNoReportAndNoUserPage) {
    // 100,000 rows over the last 60 days, oldest first: 400 addresses (the first 20 never
    // succeed), accounts 41-50 never succeed, a sixth of the attempts name no account, and
    // logins are now and then typed in capitals.
    std::mt19937 rng(11);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int rows = 100000;
    auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 60);
    for (int done = 0; done < rows;) {
        std::string sql =
            "INSERT INTO login_log (created_at, user_id, login, ip, succeeded) VALUES ";
        for (int i = 0; i < 1000; ++i, ++done) {
            int address = pick(400);
            int account = pick(6) == 0 ? 0 : 1 + pick(Accounts);
            bool succeeded = account != 0 && account <= 40 && address >= 20 && pick(10) < 3;
            auto at = start + std::chrono::hours(24 * 60) * done / rows;
            std::string login =
                account == 0 ? "ghost" : (pick(5) == 0 ? "USER" : "user") + std::to_string(account);
            sql += std::string(i ? "," : "") + "('" + qiro::store::formatTime(at) + "'," +
                   (account ? std::to_string(account) : "NULL") + ",'" + login + "','10.1." +
                   std::to_string(address / 100) + "." + std::to_string(address % 100) + "'," +
                   (succeeded ? "1" : "0") + ")";
        }
        ASSERT_FALSE(db_->exec(sql));
    }
    std::string reportBefore = report();
    std::vector<std::string> pagesBefore;
    for (int i = 1; i <= Accounts; ++i)
        pagesBefore.push_back(page(i));
    ASSERT_NE(reportBefore, "{\"banned_ips\":[],\"locked_users\":[]}");

    auto dry = admin({"prune", "--keep-days", "30", "--dry-run"});
    ASSERT_EQ(dry.Status, 0) << dry.Err;
    auto pruned = admin({"prune", "--keep-days", "30"});
    ASSERT_EQ(pruned.Status, 0) << pruned.Err;
    long removed = -1;
    ASSERT_EQ(std::sscanf(pruned.Out.c_str(), "removed %ld rows", &removed), 1) << pruned.Out;
    EXPECT_EQ(dry.Out, "would remove " + std::to_string(removed) +
                           " rows older than 30 days (dry run: nothing removed)\n");
    // Most of the older half can go; what stays is what the rules need.
    EXPECT_GT(removed, 30000);
    EXPECT_LT(removed, 50000);

    EXPECT_EQ(report(), reportBefore);
    for (int i = 1; i <= Accounts; ++i)
        EXPECT_EQ(page(i), pagesBefore[static_cast<std::size_t>(i - 1)]) << "user" << i;
}

// A database left by an earlier version (another version of the login state, a routine
// of this one missing) is brought up to date by the service as it starts.
TEST(Upgrade, TheServiceInstallsItsLoginStateAtStart) {
    qiro::testing::TestDatabase database;
    qiro::store::Db db(database.config());
    for (const char *sql : {"CREATE OR REPLACE FUNCTION qiro_state_version() RETURNS INT "
                            "DETERMINISTIC NO SQL RETURN 1",
                            "DROP FUNCTION qiro_settle"})
        ASSERT_FALSE(db.exec(sql)) << sql;
    ServerProcess::Options o;
    o.Env = qiro::testing::adminDbEnv(database.config());
    o.Env.push_back({"QIRO_ENV", "production"});
    ServerProcess server(o);
    ASSERT_TRUE(server.waitReady()) << server.err();
    std::int64_t version = 0;
    for (int i = 0; i < 200 && version != qiro::login_db::builtInStateVersion(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Fails while the routine is being replaced; asked again.
        (void)db.queryRow("SELECT qiro_state_version()", {}, {&version});
    }
    EXPECT_EQ(version, qiro::login_db::builtInStateVersion());
    std::int64_t settle = 0;
    EXPECT_FALSE(db.queryRow("SELECT COUNT(1) FROM information_schema.ROUTINES WHERE "
                             "ROUTINE_SCHEMA = DATABASE() AND ROUTINE_NAME = 'qiro_settle'",
                             {}, {&settle}));
    EXPECT_EQ(settle, 1);
}

} // namespace
