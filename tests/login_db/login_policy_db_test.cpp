#include "login/login_policy.hpp"

#include "login/password_hash.hpp"
#include "login_db/mariadb_attempt_log.hpp"
#include "support/login_scenarios.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

using namespace qiro;
using namespace qiro::login;

namespace {

// The scenarios' accounts, with ids from 1 in their order.
void insertScenarioAccounts(store::Db &db) {
    std::int64_t id = 1;
    for (const auto &a : qiro::testing::scenarioAccounts())
        ASSERT_FALSE(db.exec("INSERT INTO users (id, login, password_hash, salt) VALUES "
                             "(?, ?, ?, ?)",
                             {id++, std::string_view(a.Login),
                              std::string_view(calcPassHash(a.Password, a.Salt)),
                              std::string_view(a.Salt)}));
}

// The rules' scenarios over MariaDB, decided by the rule itself (the endpoint's run goes
// through the request): the same table as the unit run over the log in memory.
TEST(LoginPolicyOverMariaDb, Scenarios) {
    qiro::testing::TestDatabase tdb;
    store::Db db(tdb.config());
    ASSERT_NO_FATAL_FAILURE(insertScenarioAccounts(db));
    for (const auto &sc : qiro::testing::loginScenarios()) {
        SCOPED_TRACE(sc.Name);
        ASSERT_FALSE(db.exec("DELETE FROM login_log"));
        login_db::MariaDbAttemptLog log(db);
        qiro::testing::runScenario(log, sc);
        std::int64_t rows = 0;
        ASSERT_FALSE(db.queryRow("SELECT COUNT(1) FROM login_log", {}, {&rows}));
        EXPECT_EQ(rows, static_cast<std::int64_t>(sc.Steps.size())) << "one row per attempt";
    }
}

// A port of this host that refuses connections: one the system handed out, closed again.
std::string closedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string port = std::to_string(a.local_endpoint().port());
    a.close();
    return port;
}

// The reads a standby may serve go to the reads handle, and only they do: with it
// unreachable the rules still decide and record every attempt (the account lookup and the
// decision on the writer), while the user page's lookups and the report's lists fail; with
// it on the same server, reading causally, they answer what the single handle answers.
TEST(MariaDbAttemptLogReads, TheUserPageAndTheReportReadThroughTheReadsHandle) {
    qiro::testing::TestDatabase tdb;
    store::Db db(tdb.config());
    ASSERT_NO_FATAL_FAILURE(insertScenarioAccounts(db));
    store::Config away = tdb.config();
    away.Host = "127.0.0.1";
    away.Port = closedPort();
    away.CausalReads = true;
    away.Wait = std::chrono::milliseconds(0);
    store::Db unreachable(away);
    store::Config here = tdb.config();
    here.CausalReads = true;
    store::Db causal(here);

    Thresholds limits;
    limits.UserLock = 3;
    limits.IPBan = 2;
    {
        login_db::MariaDbAttemptLog split(db, &unreachable);
        LoginPolicy policy(split, limits);
        LoginAttempt right = qiro::testing::scenarioAttempt({"alice", "alice-pw", "", {}},
                                                            std::chrono::system_clock::now());
        EXPECT_FALSE(policy.attemptLogin(right).Err);
        EXPECT_FALSE(policy.attemptLogin(right).Err);
        LoginAttempt wrong = qiro::testing::scenarioAttempt({"bob", "x", "198.51.100.9", {}},
                                                            std::chrono::system_clock::now());
        EXPECT_EQ(policy.attemptLogin(wrong).Err, ErrWrongPassword);
        EXPECT_EQ(policy.attemptLogin(wrong).Err, ErrWrongPassword);
        EXPECT_EQ(policy.attemptLogin(wrong).Err, ErrBannedIP);

        User user;
        std::optional<LoginRecord> last;
        std::vector<DeviceRecord> devices;
        ReportLists report;
        EXPECT_EQ(split.findUserById(std::string("1"), user), store::Errc::ConnectFailed);
        EXPECT_EQ(split.findLastLogin(1, last), store::Errc::ConnectFailed);
        EXPECT_EQ(split.findDevices(1, devices), store::Errc::ConnectFailed);
        EXPECT_EQ(split.readReport(limits, report), store::Errc::ConnectFailed);
    }
    std::int64_t rows = 0;
    ASSERT_FALSE(db.queryRow("SELECT COUNT(1) FROM login_log", {}, {&rows}));
    EXPECT_EQ(rows, 5);

    login_db::MariaDbAttemptLog one(db);
    login_db::MariaDbAttemptLog split(db, &causal);
    User viaOne, viaSplit;
    ASSERT_FALSE(one.findUserById(std::string("1"), viaOne));
    ASSERT_FALSE(split.findUserById(std::string("1"), viaSplit));
    EXPECT_EQ(viaSplit.Login, "alice");
    EXPECT_EQ(viaSplit.PasswordHash, viaOne.PasswordHash);
    std::optional<LoginRecord> lastOne, lastSplit;
    ASSERT_FALSE(one.findLastLogin(1, lastOne));
    ASSERT_FALSE(split.findLastLogin(1, lastSplit));
    ASSERT_TRUE(lastSplit.has_value());
    ASSERT_TRUE(lastOne.has_value());
    EXPECT_EQ(lastSplit->IP, lastOne->IP);
    EXPECT_EQ(lastSplit->CreatedAt, lastOne->CreatedAt);
    ReportLists reportOne, reportSplit;
    ASSERT_FALSE(one.readReport(limits, reportOne));
    ASSERT_FALSE(split.readReport(limits, reportSplit));
    EXPECT_EQ(reportSplit.BannedIPs, std::vector<std::string>{"198.51.100.9"});
    EXPECT_EQ(reportSplit.BannedIPs, reportOne.BannedIPs);
    EXPECT_EQ(reportSplit.LockedUsers, reportOne.LockedUsers);
}

} // namespace
